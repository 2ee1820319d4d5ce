package pl.zintaro.sip.bridge.tests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

import pl.zintaro.sip.bridge.NativeSipBridge;
import pl.zintaro.sip.bridge.support.Frames;
import pl.zintaro.sip.bridge.support.Library;
import pl.zintaro.sip.bridge.support.RecordingCallback;

class LifecycleTest {
    @BeforeAll
    static void load() {
        Library.load();
    }

    @Test
    void runKatAlwaysAnswersNotSupported() {
        assertEquals(-95, NativeSipBridge.nativeRunKat());
        try (Runtime rt = new Runtime()) {
            assertTrue(rt.handle > 0);
            assertEquals(-95, NativeSipBridge.nativeRunKat());
        }
    }

    @Test
    void creationIsRefusedWithoutCallbackOrWithMediaNat() {
        assertEquals(0, NativeSipBridge.nativeRuntimeCreate(null, 0));
        RecordingCallback cb = new RecordingCallback();
        assertEquals(0, NativeSipBridge.nativeRuntimeCreate(cb, 1));
        assertEquals(0, NativeSipBridge.nativeRuntimeCreate(cb, -1));
        assertTrue(cb.frames().isEmpty());
    }

    @Test
    void oneRuntimeAtATimeAndEachNewOneHasALargerHandle() {
        long first;
        try (Runtime rt = new Runtime()) {
            first = rt.handle;
            RecordingCallback other = new RecordingCallback();
            assertEquals(0, NativeSipBridge.nativeRuntimeCreate(other, 0));
            assertTrue(other.frames().isEmpty());
            assertEquals(-1, NativeSipBridge.nativeRuntimeDestroy(0));
            assertEquals(-1, NativeSipBridge.nativeRuntimeDestroy(-first));
            assertEquals(-1, NativeSipBridge.nativeRuntimeDestroy(first + 1));
        }
        assertEquals(-1, NativeSipBridge.nativeRuntimeDestroy(first));
        try (Runtime again = new Runtime()) {
            assertTrue(again.handle > first);
        }
    }

    @Test
    void framesArePulledOnlyWithTheirRuntimesHandle() throws InterruptedException {
        try (Runtime rt = new Runtime()) {
            assertNull(NativeSipBridge.nativeRuntimeCallNextFrame(rt.handle));
            long request = rt.id();
            assertEquals(0, NativeSipBridge.nativeRuntimeCallStatus(rt.handle, request));
            assertTrue(rt.callback.await(r -> r.available() >= 1));
            assertNull(NativeSipBridge.nativeRuntimeCallNextFrame(rt.handle + 1));
            assertNull(NativeSipBridge.nativeRuntimeCallerIdNextFrame(rt.handle));
            assertNull(NativeSipBridge.nativeRuntimeCallSetNextFrameV2(rt.handle));
            byte[] frame = NativeSipBridge.nativeRuntimeCallNextFrame(rt.handle);
            assertEquals(Frames.CALL_SIZE, frame.length);
            Frames.Header h = Frames.header(frame);
            assertEquals("ZNC1", h.magic());
            assertEquals(1, h.kind());
            assertEquals(request, h.requestId());
            assertEquals(7, h.operation());
            assertNull(NativeSipBridge.nativeRuntimeCallNextFrame(rt.handle));
        }
    }

    /** Pulls a call frame from inside each notice. */
    static final class PullingCallback extends RecordingCallback {
        volatile long handle;
        volatile int pulled;

        @Override
        public boolean onNativeCallFramesAvailable() {
            if (NativeSipBridge.nativeRuntimeCallNextFrame(handle) != null) {
                pulled++;
            }
            return super.onNativeCallFramesAvailable();
        }
    }

    @Test
    void aCallbackMayPullFramesFromInside() throws InterruptedException {
        // The rings are never locked while Java runs.
        PullingCallback cb = new PullingCallback();
        try (Runtime rt = new Runtime(cb)) {
            cb.handle = rt.handle;
            assertEquals(0, NativeSipBridge.nativeRuntimeCallStatus(rt.handle, rt.id()));
            assertTrue(cb.await(r -> r.available() >= 1));
            assertEquals(1, cb.pulled);
            assertNull(NativeSipBridge.nativeRuntimeCallNextFrame(rt.handle));
        }
    }

    /** Calls back into the library from inside the runtime frame method. */
    static final class ReentrantCallback extends RecordingCallback {
        volatile long handle;
        volatile long createdInside = -99;
        volatile int destroyedInside = -99;
        volatile byte[] pulledInside = new byte[0];

        @Override
        public boolean onNativeFrame(byte[] frame) {
            if (Frames.header(frame).operation() == 1) {
                // The create frame arrives while the creation still runs.
                createdInside = NativeSipBridge.nativeRuntimeCreate(new RecordingCallback(), 0);
                pulledInside = NativeSipBridge.nativeRuntimeCallNextFrame(1);
            } else if (handle != 0) {
                destroyedInside = NativeSipBridge.nativeRuntimeDestroy(handle);
            }
            return super.onNativeFrame(frame);
        }
    }

    @Test
    void creationAndDestructionAreRefusedFromInsideACallback() throws InterruptedException {
        ReentrantCallback cb = new ReentrantCallback();
        try (Runtime rt = new Runtime(cb)) {
            assertEquals(0, cb.createdInside);
            assertNull(cb.pulledInside);
            cb.handle = rt.handle;
            long request = rt.id();
            assertEquals(0, NativeSipBridge.nativeRuntimeStatus(rt.handle, request));
            cb.awaitResponse(request);
            assertEquals(-3, cb.destroyedInside);
            // The runtime is still there and serves commands.
            cb.handle = 0;
            long next = rt.id();
            assertEquals(0, NativeSipBridge.nativeRuntimeStatus(rt.handle, next));
            cb.awaitResponse(next);
        }
    }
}
