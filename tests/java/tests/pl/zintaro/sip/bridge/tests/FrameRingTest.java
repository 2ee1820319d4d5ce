package pl.zintaro.sip.bridge.tests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;

import pl.zintaro.sip.bridge.NativeSipBridge;
import pl.zintaro.sip.bridge.support.Frames;
import pl.zintaro.sip.bridge.support.RecordingCallback;

class FrameRingTest {
    private static final String IDENTITY = "0123abcd-4567-89ef-0123-456789abcdef";

    @Test
    void aFullCallRingFailsTheCallbackForGood() throws InterruptedException {
        try (Runtime rt = new Runtime()) {
            for (int i = 1; i <= 64; i++) {
                assertEquals(0, NativeSipBridge.nativeRuntimeCallStatus(rt.handle, rt.id()));
                final int queued = i;
                assertTrue(rt.callback.await(r -> r.available() >= queued));
            }
            int runtimeFrames = rt.callback.frames().size();
            // The 65th finds the ring full: refused, and no notice.
            assertEquals(0, NativeSipBridge.nativeRuntimeCallStatus(rt.handle, rt.id()));
            rt.barrier();
            assertEquals(64, rt.callback.available());

            // Only safety commands are taken now, and nothing reaches Java.
            assertEquals(-3, NativeSipBridge.nativeRuntimeStatus(rt.handle, rt.id()));
            assertEquals(-3, NativeSipBridge.nativeRuntimeCallStatus(rt.handle, rt.id()));
            assertEquals(0, NativeSipBridge.nativeRuntimeStop(rt.handle, rt.id(), rt.generation));
            rt.barrier();
            assertEquals(runtimeFrames, rt.callback.frames().size());
            assertEquals(64, rt.callback.available());

            // What was queued before the failure can still be pulled, in order.
            for (int i = 1; i <= 64; i++) {
                byte[] frame = NativeSipBridge.nativeRuntimeCallNextFrame(rt.handle);
                assertNotNull(frame);
                assertEquals(i, Frames.header(frame).requestId());
            }
            assertNull(NativeSipBridge.nativeRuntimeCallNextFrame(rt.handle));
        }
    }

    @Test
    void aFalseFrameAnswerStopsDeliveryButKeepsQueuedFrames() throws InterruptedException {
        try (Runtime rt = new Runtime()) {
            assertEquals(0, NativeSipBridge.nativeRuntimeCallStatus(rt.handle, rt.id()));
            assertTrue(rt.callback.await(r -> r.available() >= 1));
            rt.callback.acceptFrames(false);
            long refused = rt.id();
            assertEquals(0, NativeSipBridge.nativeRuntimeStatus(rt.handle, refused));
            rt.callback.awaitResponse(refused);
            rt.barrier();
            int frames = rt.callback.frames().size();
            assertEquals(-3, NativeSipBridge.nativeRuntimeStatus(rt.handle, rt.id()));
            assertEquals(0, NativeSipBridge.nativeRuntimeAccountClear(rt.handle, rt.id(), rt.generation));
            rt.barrier();
            assertEquals(frames, rt.callback.frames().size());
            assertNotNull(NativeSipBridge.nativeRuntimeCallNextFrame(rt.handle));
        }
    }

    @Test
    void aFullCallSetRingCollapsesIntoOneLossFrame() throws InterruptedException {
        try (Runtime rt = new Runtime()) {
            assertEquals(0, NativeSipBridge.nativeRuntimeCallSetV2(rt.handle, rt.id(),
                    Frames.callSetRequest(1, 101, 5, IDENTITY)));
            assertTrue(rt.callback.await(r -> r.available() >= 1));
            for (int i = 1; i <= 32; i++) {
                assertEquals(0, NativeSipBridge.nativeRuntimeCallSetV2(rt.handle, rt.id(),
                        Frames.callSetRequest(2, 200 + i, 5, IDENTITY)));
                final int expected = i + 1;
                assertTrue(rt.callback.await(r -> r.available() >= expected));
            }

            byte[] frame = NativeSipBridge.nativeRuntimeCallSetNextFrameV2(rt.handle);
            assertNotNull(frame);
            assertEquals(Frames.CALL_SET_SIZE, frame.length);
            Frames.CallSet loss = Frames.callSet(frame);
            assertEquals(4, loss.kind());
            assertEquals(0, loss.response());
            assertEquals(232, loss.operation());
            assertEquals(5, loss.connectionId());
            assertTrue(loss.lossWatermark() >= 1);
            assertNull(NativeSipBridge.nativeRuntimeCallSetNextFrameV2(rt.handle));

            // The collapse did not fail the callback: frames still flow.
            long request = rt.id();
            assertEquals(0, NativeSipBridge.nativeRuntimeCallSetV2(rt.handle, request,
                    Frames.callSetRequest(2, 300, 5, IDENTITY)));
            assertTrue(rt.callback.await(r -> r.available() >= 34));
            Frames.CallSet answer = Frames.callSet(NativeSipBridge.nativeRuntimeCallSetNextFrameV2(rt.handle));
            assertEquals(2, answer.kind());
            assertEquals(1, answer.response());
            assertEquals(0, answer.result());
            // No event happened meanwhile: every lost answer carried this sequence.
            assertTrue(answer.eventSequence() >= 1);
            assertTrue(loss.lossWatermark() >= answer.eventSequence());
            long status = rt.id();
            assertEquals(0, NativeSipBridge.nativeRuntimeStatus(rt.handle, status));
            rt.callback.awaitResponse(status);
        }
    }

    /** Throws from the notice of queued frames. */
    static final class ThrowingNotice extends RecordingCallback {
        @Override
        public boolean onNativeCallFramesAvailable() {
            super.onNativeCallFramesAvailable();
            throw new IllegalStateException("notice");
        }
    }

    @Test
    void anExceptionFromTheNoticeFailsTheCallbackForGood() throws InterruptedException {
        try (Runtime rt = new Runtime(new ThrowingNotice())) {
            assertEquals(0, NativeSipBridge.nativeRuntimeCallStatus(rt.handle, rt.id()));
            assertTrue(rt.callback.await(r -> r.available() >= 1));
            rt.barrier();
            assertEquals(-3, NativeSipBridge.nativeRuntimeStatus(rt.handle, rt.id()));
            assertEquals(0, NativeSipBridge.nativeRuntimeCallHangup(rt.handle, rt.id(), rt.generation, 1));
            rt.barrier();
            assertEquals(1, rt.callback.available());
            assertNotNull(NativeSipBridge.nativeRuntimeCallNextFrame(rt.handle));
        }
    }

    /** Throws from the runtime frame method once it is told to. */
    static final class ThrowingFrames extends RecordingCallback {
        volatile boolean fail;

        @Override
        public boolean onNativeFrame(byte[] frame) {
            boolean accepted = super.onNativeFrame(frame);
            if (fail) {
                throw new IllegalStateException("frame");
            }
            return accepted;
        }
    }

    @Test
    void anExceptionFromAFrameFailsTheCallbackForGood() throws InterruptedException {
        ThrowingFrames cb = new ThrowingFrames();
        try (Runtime rt = new Runtime(cb)) {
            cb.fail = true;
            long request = rt.id();
            assertEquals(0, NativeSipBridge.nativeRuntimeStatus(rt.handle, request));
            cb.awaitResponse(request);
            rt.barrier();
            assertEquals(-3, NativeSipBridge.nativeRuntimeCallStatus(rt.handle, rt.id()));
        }
    }
}
