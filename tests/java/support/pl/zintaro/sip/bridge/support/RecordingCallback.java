package pl.zintaro.sip.bridge.support;

import java.util.ArrayList;
import java.util.List;
import java.util.function.Predicate;

import pl.zintaro.sip.bridge.NativeRuntimeFrameCallback;

/** Records every callback; the answers to frames and notices are set by the test. */
public class RecordingCallback implements NativeRuntimeFrameCallback {
    /** Bound on every wait for the native worker; a test that hits it fails. */
    public static final long WAIT_MILLIS = 10_000;

    public record Date(int slot, String text) {}

    private final List<byte[]> frames = new ArrayList<>();
    private final List<String> notes = new ArrayList<>();
    private final List<Date> dates = new ArrayList<>();
    private final List<String> threads = new ArrayList<>();
    private int available;
    private volatile boolean acceptFrames = true;
    private volatile boolean acceptAvailable = true;

    public void acceptFrames(boolean accept) {
        acceptFrames = accept;
    }

    public void acceptAvailable(boolean accept) {
        acceptAvailable = accept;
    }

    @Override
    public synchronized boolean onNativeFrame(byte[] frame) {
        frames.add(frame.clone());
        notifyAll();
        return acceptFrames;
    }

    @Override
    public synchronized boolean onNativeCallFramesAvailable() {
        available++;
        notifyAll();
        return acceptAvailable;
    }

    @Override
    public synchronized void onNativeRegistrationFailure(String note) {
        notes.add(note);
        threads.add(Thread.currentThread().getName());
        notifyAll();
    }

    @Override
    public synchronized void onNativeRegistrationDate(int accountSlot, String date) {
        dates.add(new Date(accountSlot, date));
        notifyAll();
    }

    public synchronized List<byte[]> frames() {
        return new ArrayList<>(frames);
    }

    public synchronized List<String> notes() {
        return new ArrayList<>(notes);
    }

    public synchronized List<Date> dates() {
        return new ArrayList<>(dates);
    }

    public synchronized int available() {
        return available;
    }

    /** Waits until the condition holds over this recorder; false at the bound. */
    public synchronized boolean await(Predicate<RecordingCallback> condition) throws InterruptedException {
        long end = System.nanoTime() + WAIT_MILLIS * 1_000_000L;
        while (!condition.test(this)) {
            long left = (end - System.nanoTime()) / 1_000_000L;
            if (left <= 0) {
                return false;
            }
            wait(left);
        }
        return true;
    }

    /** Waits for the runtime frame answering this request id. */
    public byte[] awaitResponse(long requestId) throws InterruptedException {
        byte[][] found = new byte[1][];
        boolean ok = await(r -> {
            for (byte[] f : r.frames) {
                Frames.Header h = Frames.header(f);
                if (h.kind() == 1 && h.requestId() == requestId) {
                    found[0] = f;
                    return true;
                }
            }
            return false;
        });
        if (!ok) {
            throw new AssertionError("no response frame for request " + requestId);
        }
        return found[0];
    }
}
