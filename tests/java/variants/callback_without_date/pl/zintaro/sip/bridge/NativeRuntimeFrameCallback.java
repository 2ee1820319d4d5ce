package pl.zintaro.sip.bridge;

/** Receives what the native runtime reports; called on native threads. */
public interface NativeRuntimeFrameCallback {
    /** A 72-byte runtime frame; false stops all later frames. */
    boolean onNativeFrame(byte[] frame);

    /** Call, caller-id or call-set frames wait to be pulled; false stops all later frames. */
    boolean onNativeCallFramesAvailable();

    /** One diagnostic note line. */
    void onNativeRegistrationFailure(String note);

}
