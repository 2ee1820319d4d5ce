package pl.zintaro.sip.bridge.support;

/** Loads the test build of the library named by -Dzintaro.jni.library. */
public final class Library {
    private static boolean loaded;

    private Library() {}

    public static synchronized void load() {
        if (loaded) {
            return;
        }
        String path = System.getProperty("zintaro.jni.library");
        if (path == null || path.isEmpty()) {
            throw new IllegalStateException("-Dzintaro.jni.library is not set");
        }
        System.load(path);
        loaded = true;
    }
}
