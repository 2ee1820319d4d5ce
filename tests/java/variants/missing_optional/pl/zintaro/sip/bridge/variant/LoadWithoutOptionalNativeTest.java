package pl.zintaro.sip.bridge.variant;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;

import pl.zintaro.sip.bridge.NativeSipBridge;
import pl.zintaro.sip.bridge.support.Frames;
import pl.zintaro.sip.bridge.support.Library;
import pl.zintaro.sip.bridge.support.RecordingCallback;

class LoadWithoutOptionalNativeTest {
    @Test
    void loadsAndRegistersTheOptionalNativesAfterTheMissingOne() throws InterruptedException {
        Library.load();
        assertEquals(-95, NativeSipBridge.nativeRunKat());
        RecordingCallback cb = new RecordingCallback();
        long handle = NativeSipBridge.nativeRuntimeCreate(cb, 0);
        assertTrue(handle > 0);
        try {
            // Registered after the missing one, so registration went on.
            assertEquals(0, NativeSipBridge.nativeRuntimeAccountSlotStatus(handle, 1, 2));
            byte[] answer = cb.awaitResponse(1);
            assertEquals(19, Frames.header(answer).operation());
            assertEquals(-1, NativeSipBridge.nativeRecordingStop(0));
        } finally {
            assertEquals(0, NativeSipBridge.nativeRuntimeDestroy(handle));
        }
    }
}
