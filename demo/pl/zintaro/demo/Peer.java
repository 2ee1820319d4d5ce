package pl.zintaro.demo;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

import pl.zintaro.sip.bridge.NativeRuntimeFrameCallback;
import pl.zintaro.sip.bridge.NativeSipBridge;

/**
 * One runtime of the library with its account registered at a registrar on
 * 127.0.0.1, driven the way an application would: commands with rising
 * request ids, runtime frames pushed to the callback, call frames pulled.
 */
public final class Peer implements NativeRuntimeFrameCallback, AutoCloseable {
    public static final int INCOMING = 1;
    public static final int DIALING = 2;
    public static final int RINGING = 3;
    public static final int EARLY_MEDIA = 4;
    public static final int ACTIVE = 6;
    public static final int ENDED = 8;
    public static final int FAILED = 9;
    private static final int CORE_RUNNING = 2;
    private static final int CORE_IDLE = 0;
    /** The password the demo's registrar accepts from every user. */
    public static final String PASSWORD = "zt-test-password";
    private static final long WAIT_NANOS = 15_000_000_000L;

    /** The fields of a call frame the demo reads. */
    public record Call(long generation, long callId, int state, int direction, int endReason) {}

    private final List<byte[]> runtimeFrames = new ArrayList<>();
    private final List<String> notes = new ArrayList<>();
    private long handle;
    private long generation;
    private long requestId;

    private static ByteBuffer le(byte[] frame) {
        return ByteBuffer.wrap(frame).order(ByteOrder.LITTLE_ENDIAN);
    }

    @Override
    public synchronized boolean onNativeFrame(byte[] frame) {
        runtimeFrames.add(frame.clone());
        notifyAll();
        return true;
    }

    @Override
    public synchronized boolean onNativeCallFramesAvailable() {
        notifyAll();
        return true;
    }

    @Override
    public synchronized void onNativeRegistrationFailure(String note) {
        notes.add(note);
    }

    @Override
    public void onNativeRegistrationDate(int accountSlot, String date) {
        // The registrar's clock is of no interest here.
    }

    /** The diagnostic notes the library sent so far. */
    public synchronized List<String> notes() {
        return new ArrayList<>(notes);
    }

    public long handle() {
        return handle;
    }

    /** The runtime frame answering a request, once it came. */
    private synchronized byte[] awaitResponse(long id) throws InterruptedException {
        long end = System.nanoTime() + WAIT_NANOS;
        while (true) {
            for (byte[] f : runtimeFrames) {
                ByteBuffer b = le(f);
                if (b.getShort(6) == 1 && b.getLong(8) == id) {
                    return f;
                }
            }
            long left = (end - System.nanoTime()) / 1_000_000L;
            if (left <= 0) {
                throw new DemoFailure("no answer from the library to request " + id);
            }
            wait(left);
        }
    }

    /** Waits for a spontaneous runtime event reporting the core state. */
    private synchronized boolean awaitCoreState(int state, int from) throws InterruptedException {
        long end = System.nanoTime() + WAIT_NANOS;
        while (true) {
            for (byte[] f : runtimeFrames.subList(from, runtimeFrames.size())) {
                ByteBuffer b = le(f);
                if (b.getInt(16) == 6 && b.getInt(56) == state) {
                    return true;
                }
            }
            long left = (end - System.nanoTime()) / 1_000_000L;
            if (left <= 0) {
                return false;
            }
            wait(left);
        }
    }

    private synchronized int frameCount() {
        return runtimeFrames.size();
    }

    private void command(String what, int result) {
        if (result != 0) {
            throw new DemoFailure(what + " refused: " + result);
        }
    }

    private void answered(String what) throws InterruptedException {
        int result = le(awaitResponse(requestId)).getInt(20);
        if (result != 0) {
            throw new DemoFailure(what + " failed: " + result);
        }
    }

    /** Creates the runtime and registers the login with the registrar; returns once the core runs. */
    public void register(String login, int registrarPort) throws InterruptedException {
        handle = NativeSipBridge.nativeRuntimeCreate(this, 0);
        if (handle <= 0) {
            throw new DemoFailure("the runtime could not be created");
        }
        synchronized (this) {
            generation = le(runtimeFrames.get(0)).getLong(24);
        }
        byte[] user = login.getBytes(StandardCharsets.US_ASCII);
        byte[] password = PASSWORD.getBytes(StandardCharsets.US_ASCII);
        byte[] server = "127.0.0.1".getBytes(StandardCharsets.US_ASCII);
        command("account", NativeSipBridge.nativeRuntimeAccountSet(handle, ++requestId, generation, user, password,
                server, registrarPort, 1));
        answered("account");
        command("registration switch", NativeSipBridge.nativeRuntimePrimaryRegister(handle, ++requestId, true));
        answered("registration switch");
        int mark = frameCount();
        command("start", NativeSipBridge.nativeRuntimeStart(handle, ++requestId, generation));
        // A start begins a new generation of the core.
        generation = le(awaitResponse(requestId)).getLong(24);
        if (!awaitCoreState(CORE_RUNNING, mark)) {
            throw new DemoFailure("not registered within 15 s; notes: " + notes());
        }
    }

    /** Both dial-policy bits: the application confirms the number and the account. */
    private static final int DIAL_POLICY = 3;

    public void dial(String target) {
        command("dial", NativeSipBridge.nativeRuntimeCallDial(handle, ++requestId, generation,
                target.getBytes(StandardCharsets.US_ASCII), DIAL_POLICY));
    }

    public void accept(Call c) {
        command("accept", NativeSipBridge.nativeRuntimeCallAccept(handle, ++requestId, c.generation(), c.callId()));
    }

    public void hangup(Call c) {
        command("hang-up", NativeSipBridge.nativeRuntimeCallHangup(handle, ++requestId, c.generation(), c.callId()));
    }

    /**
     * The caller's user name as the library captured it from the INVITE
     * (the first candidate of the caller-id frame), or null.
     */
    public String callerUser(Call c) throws InterruptedException {
        command("caller id", NativeSipBridge.nativeRuntimeCallCallerId(handle, ++requestId, c.generation(),
                c.callId()));
        long end = System.nanoTime() + WAIT_NANOS;
        while (System.nanoTime() < end) {
            byte[] f = NativeSipBridge.nativeRuntimeCallerIdNextFrame(handle);
            if (f == null) {
                Thread.sleep(20);
                continue;
            }
            ByteBuffer b = le(f);
            if (b.getLong(8) != requestId) {
                continue;
            }
            if (b.getInt(20) != 0 || b.getInt(128) == 0) {
                return null;
            }
            int size = Math.min(64, b.getInt(160));
            return new String(f, 168, size, StandardCharsets.UTF_8);
        }
        return null;
    }

    /** The next call frame within the wait, or null. */
    public Call nextCall(long waitMillis) throws InterruptedException {
        long end = System.nanoTime() + waitMillis * 1_000_000L;
        while (true) {
            byte[] f = NativeSipBridge.nativeRuntimeCallNextFrame(handle);
            if (f != null) {
                ByteBuffer b = le(f);
                return new Call(b.getLong(24), b.getLong(32), b.getInt(64), b.getInt(68), b.getInt(80));
            }
            long left = (end - System.nanoTime()) / 1_000_000L;
            if (left <= 0) {
                return null;
            }
            synchronized (this) {
                wait(Math.min(left, 20));
            }
        }
    }

    /** Stops the SIP stack (unregistering) and destroys the runtime. */
    @Override
    public void close() {
        if (handle == 0) {
            return;
        }
        try {
            int mark = frameCount();
            if (NativeSipBridge.nativeRuntimeStop(handle, ++requestId, generation) == 0) {
                awaitResponse(requestId);
                awaitCoreState(CORE_IDLE, mark);
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        } finally {
            NativeSipBridge.nativeRuntimeDestroy(handle);
            handle = 0;
        }
    }

    /** A failure the demo reports in one line. */
    public static final class DemoFailure extends RuntimeException {
        private static final long serialVersionUID = 1L;

        public DemoFailure(String message) {
            super(message);
        }
    }
}
