package pl.zintaro.sip.bridge.variant;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;

import pl.zintaro.sip.bridge.NativeSipBridge;
import pl.zintaro.sip.bridge.support.Library;
import pl.zintaro.sip.bridge.support.RecordingCallback;

class CallbackWithoutDateTest {
    @Test
    void creationFailsAndLeavesNoRuntimeBehind() {
        Library.load();
        RecordingCallback cb = new RecordingCallback();
        assertEquals(0, NativeSipBridge.nativeRuntimeCreate(cb, 0));
        assertEquals(0, NativeSipBridge.nativeRuntimeCreate(cb, 0));
        assertTrue(cb.frames().isEmpty());
        for (long handle = 1; handle <= 3; handle++) {
            assertEquals(-1, NativeSipBridge.nativeRuntimeStatus(handle, 1));
            assertEquals(-1, NativeSipBridge.nativeRuntimeDestroy(handle));
        }
    }
}
