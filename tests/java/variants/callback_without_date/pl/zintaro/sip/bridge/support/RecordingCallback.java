package pl.zintaro.sip.bridge.support;

import java.util.ArrayList;
import java.util.List;

import pl.zintaro.sip.bridge.NativeRuntimeFrameCallback;

/** A callback of an application whose callback type has no Date method. */
public class RecordingCallback implements NativeRuntimeFrameCallback {
    private final List<byte[]> frames = new ArrayList<>();

    @Override
    public synchronized boolean onNativeFrame(byte[] frame) {
        frames.add(frame.clone());
        return true;
    }

    @Override
    public boolean onNativeCallFramesAvailable() {
        return true;
    }

    @Override
    public void onNativeRegistrationFailure(String note) {}

    public synchronized List<byte[]> frames() {
        return new ArrayList<>(frames);
    }
}
