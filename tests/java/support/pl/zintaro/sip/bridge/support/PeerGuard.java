package pl.zintaro.sip.bridge.support;

import java.util.ArrayList;
import java.util.List;

/**
 * Peers a test starts (kamailio, sipp, PulseAudio, peer JVMs) run under the
 * peer guard named by -Dzintaro.peer.guard: it keeps each peer in a process
 * group of its own and ends that group when this JVM dies, however it
 * dies, so that no peer outlives its test. Towards the test the guard's
 * process stands in for the peer: {@link Process#destroy()} reaches the
 * peer, and the exit value is the peer's.
 */
public final class PeerGuard {
    private PeerGuard() {}

    /** The command line that runs argv under the guard, watching this JVM. */
    public static List<String> command(List<String> argv) {
        String guard = System.getProperty("zintaro.peer.guard");
        if (guard == null || guard.isEmpty()) {
            throw new IllegalStateException("-Dzintaro.peer.guard is not set");
        }
        List<String> out = new ArrayList<>(
                List.of(guard, "--watch", Long.toString(ProcessHandle.current().pid()), "--"));
        out.addAll(argv);
        return out;
    }

    /**
     * Kills a guarded peer at once with everything it started (a SIGKILL of
     * the guard alone would end the peer but not the peer's own children).
     */
    public static void kill(Process guarded) {
        guarded.descendants().forEach(ProcessHandle::destroyForcibly);
        guarded.destroyForcibly();
    }
}
