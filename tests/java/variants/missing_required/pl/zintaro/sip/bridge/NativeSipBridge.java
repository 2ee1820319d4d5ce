package pl.zintaro.sip.bridge;

/** A broken bridge class: nativeRuntimeStop, a required native, is missing. */
public final class NativeSipBridge {
    private NativeSipBridge() {}

    // Required natives.
    public static native int nativeRunKat();
    public static native int nativeRuntimeCallSetV2(long handle, long requestId, byte[] frame);
    public static native byte[] nativeRuntimeCallSetNextFrameV2(long handle);
    public static native long nativeRuntimeCreate(NativeRuntimeFrameCallback callback, int mediaNatMode);
    public static native int nativeRuntimeAccountSet(long handle, long requestId, long expectedGeneration,
            byte[] login, byte[] password, byte[] server, int port, int transport);
    public static native int nativeRuntimeAccountClear(long handle, long requestId, long expectedGeneration);
    public static native int nativeRuntimeStart(long handle, long requestId, long expectedGeneration);
    public static native int nativeRuntimeStatus(long handle, long requestId);
    public static native int nativeRuntimeProductKeepalive(long handle);
    public static native int nativeRuntimeRebindNetwork(long handle, long networkHandle);
    public static native int nativeRuntimeCallStatus(long handle, long requestId);
    public static native int nativeRuntimeCallDial(long handle, long requestId, long expectedGeneration,
            byte[] target, int policyFlags);
    public static native int nativeRuntimeCallDialZ016(long handle, long requestId, long expectedGeneration,
            byte[] selected, byte[] owner, byte[] infolinia, byte[] onnet, int policyFlags);
    public static native int nativeRuntimeCallAccept(long handle, long requestId, long expectedGeneration, long callId);
    public static native int nativeRuntimeCallReject(long handle, long requestId, long expectedGeneration, long callId);
    public static native int nativeRuntimeCallHangup(long handle, long requestId, long expectedGeneration, long callId);
    public static native int nativeRuntimeCallSetMuted(long handle, long requestId, long expectedGeneration,
            long callId, int muted);
    public static native int nativeRuntimeCallSendDtmf(long handle, long requestId, long expectedGeneration,
            long callId, int symbol);
    public static native int nativeRuntimeCallSendDtmfOne(long handle, long requestId, long expectedGeneration,
            long callId);
    public static native int nativeRuntimeCallCallerId(long handle, long requestId, long expectedGeneration,
            long callId);
    public static native int nativeRuntimeCallForgetCallerId(long handle, long requestId, long expectedGeneration,
            long callId);
    public static native byte[] nativeRuntimeCallNextFrame(long handle);
    public static native byte[] nativeRuntimeCallerIdNextFrame(long handle);
    public static native int nativeRuntimeDestroy(long handle);
    public static native int nativeProductDiagnosticsTraceFd(int fd);
    public static native boolean nativeProductDiagnosticsInviteComplete();
    public static native long[] nativeProductDiagnosticsRtpStats();
    public static native int nativeInternalSettings(int profile, boolean enabled, boolean confirmed, byte[] extension,
            byte[] city, byte[] localAddress, int prefix, long network, int netSource);
    public static native int nativeBlindTransferStart(long generation, long callId, byte[] target);
    public static native byte[] nativeBlindTransferSnapshot();
    public static native int nativeBlindTransferCancel(long generation, long callId, long transferId);
    public static native int nativeConsultStart(long generation, long callId, byte[] target);
    public static native int nativeConsultDial(long generation, long callId, long transferId, byte[] target);
    public static native int nativeWaitingPolicy(int account, boolean notify);
    public static native int nativeWaitingAction(long generation, long token, boolean accept);
    public static native byte[] nativeWaitingSnapshot();
    public static native int nativeSystemHold(long generation, long callId, boolean held);
    public static native int nativeSystemHoldState(long generation, long callId);
    public static native int nativeDesktopAudioDevices(byte[] input, byte[] output);
    public static native int nativeConsultAction(long generation, long callId, long transferId, int action);
    public static native byte[] nativeConsultSnapshot();

    // Optional natives.
    public static native boolean nativeVerifyEd25519(byte[] publicKey, byte[] message, byte[] signature);
    public static native int nativeRuntimeAccountSlotSet(long handle, long requestId, long expectedGeneration,
            int accountId, int flags, byte[] login, byte[] password, byte[] server, int port, int transport);
    public static native int nativeRuntimeAccountSlotRemove(long handle, long requestId, long expectedGeneration,
            int accountId);
    public static native int nativeRuntimeAccountSlotStatus(long handle, long requestId, int accountId);
    public static native int nativeRuntimePrimaryRegister(long handle, long requestId, boolean enabled);
    public static native int nativeRuntimeCallDialAccount(long handle, long requestId, long expectedGeneration,
            int accountId, byte[] target, int policyFlags);
    public static native int nativeRuntimeCallAccount(long handle, long callId);
    public static native int nativeProductSetDisplayNameAccount(int accountId, byte[] name);
    public static native int nativeInternalSettingsAccount(int accountId, int profile, boolean enabled,
            boolean confirmed, byte[] extension, byte[] city);
    public static native long nativeRecordingStart(long generation, long callId);
    public static native int nativeRecordingPull(long session, short[] pcm, long[] info);
    public static native int nativeRecordingStop(long session);
    public static native int nativeRecordingStats(long session, long[] out);
}
