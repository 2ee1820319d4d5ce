package pl.zintaro.sip.bridge.tests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.concurrent.atomic.AtomicLong;

import pl.zintaro.sip.bridge.NativeSipBridge;
import pl.zintaro.sip.bridge.support.Frames;
import pl.zintaro.sip.bridge.support.Library;
import pl.zintaro.sip.bridge.support.RecordingCallback;

/** One live runtime with its recording callback, for a test. */
final class Runtime implements AutoCloseable {
    final RecordingCallback callback;
    final long handle;
    final long generation;
    private final AtomicLong requests = new AtomicLong();

    Runtime() {
        this(new RecordingCallback());
    }

    Runtime(RecordingCallback callback) {
        Library.load();
        this.callback = callback;
        handle = NativeSipBridge.nativeRuntimeCreate(callback, 0);
        assertTrue(handle > 0, "runtime created");
        // The create frame reaches Java before nativeRuntimeCreate returns.
        byte[] created = callback.frames().get(0);
        Frames.Header h = Frames.header(created);
        assertEquals("ZNR1", h.magic());
        assertEquals(1, h.operation());
        assertEquals(0, h.result());
        generation = Frames.runtimeGeneration(created);
    }

    long id() {
        return requests.incrementAndGet();
    }

    /**
     * Waits until the worker has handled everything queued before this
     * call: the keepalive notice goes through the same queue and raises
     * three notes on its way.
     */
    void barrier() throws InterruptedException {
        int before = callback.notes().size();
        assertEquals(0, NativeSipBridge.nativeRuntimeProductKeepalive(handle));
        assertTrue(callback.await(r -> r.notes().size() >= before + 3), "keepalive notes arrived");
    }

    int drainCallFrames() {
        int n = 0;
        while (NativeSipBridge.nativeRuntimeCallNextFrame(handle) != null) {
            n++;
        }
        while (NativeSipBridge.nativeRuntimeCallerIdNextFrame(handle) != null) {
            n++;
        }
        while (NativeSipBridge.nativeRuntimeCallSetNextFrameV2(handle) != null) {
            n++;
        }
        return n;
    }

    @Override
    public void close() {
        assertEquals(0, NativeSipBridge.nativeRuntimeDestroy(handle));
    }
}
