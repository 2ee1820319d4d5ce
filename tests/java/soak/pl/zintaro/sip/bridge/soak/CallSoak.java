package pl.zintaro.sip.bridge.soak;

import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayDeque;
import java.util.Deque;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

import javax.management.ObjectName;

import pl.zintaro.sip.bridge.NativeRuntimeFrameCallback;
import pl.zintaro.sip.bridge.NativeSipBridge;

/**
 * One registered account of the production library in this JVM, calling a
 * call driver (build/zt_call_driver) through a registrar on 127.0.0.1 on the
 * driver's numbered schedule: the two take turns to dial (this side the even
 * calls), every tenth call is refused with 486 and every tenth cancelled
 * while it rings. It drives the library as an application does: runtime
 * frames on the callback, call and caller-id frames pulled after the notice,
 * the caller id of each incoming call asked for, each answered call recorded
 * and its recording pulled to the end.
 *
 * <p>One JSON line per call on standard output, with the process's native
 * memory: RssAnon less what the JVM itself has committed (native memory
 * tracking must be on: -XX:NativeMemoryTracking=summary), so that the
 * library's memory shows without the Java heap, metaspace and code cache.
 *
 * <pre>
 * CallSoak LOGIN PASSWORD REGISTRAR_PORT PEER CALLS TALK_MS GAP_MS RING_MS
 * </pre>
 *
 * The library is loaded from -Dzintaro.jni.library; audio goes to and from
 * the WAV files that QUORVANEX_AUDIO_INPUT and QUORVANEX_AUDIO_OUTPUT name.
 */
public final class CallSoak implements NativeRuntimeFrameCallback {
    private static final int RUNTIME_FRAME = 72;
    private static final int KIND_RESPONSE = 1;
    private static final int KIND_EVENT = 2;
    private static final int OP_CREATE = 1;
    private static final int OP_START = 4;
    private static final int OP_STOP = 5;
    private static final int CORE_RUNNING = 2;
    private static final int CORE_FAILED = 4;
    private static final int INCOMING = 1;
    private static final int RINGING = 3;
    private static final int ACTIVE = 6;
    private static final int ENDED = 8;
    private static final int FAILED = 9;
    private static final int END_REJECTED_HERE = 1;
    private static final int END_HUNG_UP_HERE = 2;
    private static final int END_CALLER_CANCELLED = 3;
    private static final int END_REMOTE_HANGUP = 4;
    private static final int END_BUSY = 5;
    /** The application confirms both the number and the account. */
    private static final int DIAL_POLICY = 3;
    private static final long WAIT_MILLIS = 20_000;
    private static final int RECORDING_BLOCK = 640;
    private static final int RECORDING_ENDED = -5;

    private enum Kind {
        TALK, REJECT, CANCEL
    }

    /** What the callback hands to the soak's thread: a runtime frame, or the notice that call frames wait. */
    private final LinkedBlockingQueue<byte[]> pushed = new LinkedBlockingQueue<>();
    private static final byte[] CALL_FRAMES_WAIT = new byte[0];
    /** Frames pulled and not yet looked at, in order. */
    private final Deque<byte[]> frames = new ArrayDeque<>();

    private final String login;
    private final String password;
    private final int registrarPort;
    private final String peer;
    private final int calls;
    private final int talkMillis;
    private final int gapMillis;
    private final int ringMillis;
    /** Whether each answered call is recorded (-Dzintaro.soak.record=false leaves recording out). */
    private final boolean record = !"false".equals(System.getProperty("zintaro.soak.record"));

    private long handle;
    private long generation;
    private long nextRequest = 100;
    private long callId;
    private long lastEnded;
    private long droppedEvents;
    private long registeredFds;
    private long registeredThreads;

    private CallSoak(String[] args) {
        login = args[0];
        password = args[1];
        registrarPort = Integer.parseInt(args[2]);
        peer = args[3];
        calls = Integer.parseInt(args[4]);
        talkMillis = Integer.parseInt(args[5]);
        gapMillis = Integer.parseInt(args[6]);
        ringMillis = Integer.parseInt(args[7]);
    }

    // --- callback (runtime worker thread) ----------------------------------------------------

    @Override
    public boolean onNativeFrame(byte[] frame) {
        pushed.add(frame.clone());
        return true;
    }

    @Override
    public boolean onNativeCallFramesAvailable() {
        pushed.add(CALL_FRAMES_WAIT);
        return true;
    }

    @Override
    public void onNativeRegistrationFailure(String note) {
        // Notes are the application's log; the soak only needs them to be delivered.
    }

    @Override
    public void onNativeRegistrationDate(int accountSlot, String date) {
        // The registrar's clock is of no interest here.
    }

    // --- frames -----------------------------------------------------------------------------

    private static ByteBuffer le(byte[] f) {
        return ByteBuffer.wrap(f).order(ByteOrder.LITTLE_ENDIAN);
    }

    private static boolean isRuntime(byte[] f) {
        return f.length == RUNTIME_FRAME;
    }

    private static int kind(byte[] f) {
        return le(f).getShort(6);
    }

    private static long requestId(byte[] f) {
        return le(f).getLong(8);
    }

    private static int operation(byte[] f) {
        return le(f).getInt(16);
    }

    private static int result(byte[] f) {
        return le(f).getInt(20);
    }

    private static long frameGeneration(byte[] f) {
        return le(f).getLong(24);
    }

    private static int runtimeState(byte[] f) {
        return le(f).getInt(56);
    }

    private static long frameCallId(byte[] f) {
        return le(f).getLong(32);
    }

    private static int callState(byte[] f) {
        return le(f).getInt(64);
    }

    private static int endReason(byte[] f) {
        return le(f).getInt(80);
    }

    private void pullCallFrames() {
        byte[] f;
        while ((f = NativeSipBridge.nativeRuntimeCallNextFrame(handle)) != null) {
            frames.add(f);
        }
    }

    /** The next runtime or call frame before the deadline (System.nanoTime), or null. */
    private byte[] next(long deadline) throws InterruptedException {
        while (frames.isEmpty()) {
            long left = deadline - System.nanoTime();
            if (left <= 0) {
                return null;
            }
            byte[] p = pushed.poll(left, TimeUnit.NANOSECONDS);
            if (p == null) {
                return null;
            }
            if (p == CALL_FRAMES_WAIT) {
                pullCallFrames();
            } else {
                frames.add(p);
            }
        }
        byte[] f = frames.poll();
        noteFrame(f);
        return f;
    }

    private void noteFrame(byte[] f) {
        if (frameGeneration(f) != 0) {
            generation = frameGeneration(f);
        }
        droppedEvents = Math.max(droppedEvents, le(f).getLong(isRuntime(f) ? 48 : 56));
    }

    private static long in(long millis) {
        return System.nanoTime() + millis * 1_000_000L;
    }

    private byte[] awaitResponse(long request, int op) throws InterruptedException {
        long deadline = in(WAIT_MILLIS);
        byte[] f;
        while ((f = next(deadline)) != null) {
            if (kind(f) == KIND_RESPONSE && requestId(f) == request && operation(f) == op) {
                return f;
            }
        }
        return null;
    }

    // --- process figures --------------------------------------------------------------------

    private static long statusField(String name) {
        try {
            for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
                if (line.startsWith(name + ":")) {
                    return Long.parseLong(line.substring(name.length() + 1).trim().split("\\s+")[0]);
                }
            }
        } catch (IOException | NumberFormatException e) {
            return -1;
        }
        return -1;
    }

    private static long openFds() {
        long n = 0;
        try (DirectoryStream<Path> fds = Files.newDirectoryStream(Path.of("/proc/self/fd"))) {
            for (Path ignored : fds) {
                ++n;
            }
        } catch (IOException e) {
            return -1;
        }
        return n - 1; // the directory stream's own descriptor
    }

    /**
     * The process's threads less the JIT compiler's, whose number HotSpot
     * raises and lowers on its own.
     */
    private static long threads() {
        long n = 0;
        try (DirectoryStream<Path> tasks = Files.newDirectoryStream(Path.of("/proc/self/task"))) {
            for (Path t : tasks) {
                try {
                    if (!Files.readString(t.resolve("comm")).contains("CompilerThre")) {
                        ++n;
                    }
                } catch (IOException endedMeanwhile) {
                    // A thread that ended while counting is not counted.
                }
            }
        } catch (IOException e) {
            return -1;
        }
        return n;
    }

    private static final Pattern NMT_TOTAL = Pattern.compile("Total: reserved=(\\d+)KB, committed=(\\d+)KB");

    /** What the JVM itself has committed (heap, metaspace, code, its threads, its own mallocs), in kB; -1 without tracking. */
    private static long jvmCommittedKb() {
        try {
            Object text = ManagementFactory.getPlatformMBeanServer().invoke(
                    new ObjectName("com.sun.management:type=DiagnosticCommand"), "vmNativeMemory",
                    new Object[] {new String[] {"summary"}}, new String[] {String[].class.getName()});
            Matcher m = NMT_TOTAL.matcher(String.valueOf(text));
            return m.find() ? Long.parseLong(m.group(2)) : -1;
        } catch (javax.management.JMException e) {
            return -1;
        }
    }

    /** The memory figures of the process, as JSON fields. */
    private static String memory() {
        long anon = statusField("RssAnon");
        long jvm = jvmCommittedKb();
        return String.format("\"rss_kb\":%d,\"rss_anon_kb\":%d,\"jvm_committed_kb\":%d,\"native_kb\":%d,"
                + "\"fds\":%d,\"threads\":%d", statusField("VmRSS"), anon, jvm, jvm < 0 ? -1 : anon - jvm,
                openFds(), threads());
    }

    private static void say(String line) {
        System.out.println(line);
        System.out.flush();
    }

    // --- the runtime ------------------------------------------------------------------------

    private static byte[] ascii(String s) {
        return s.getBytes(StandardCharsets.US_ASCII);
    }

    private boolean start() throws InterruptedException {
        handle = NativeSipBridge.nativeRuntimeCreate(this, 0);
        if (handle <= 0) {
            return fail("runtime not created");
        }
        byte[] created = awaitResponse(0, OP_CREATE);
        if (created == null || result(created) != 0) {
            return fail("no successful create frame");
        }
        int r = NativeSipBridge.nativeRuntimeAccountSet(handle, 1, generation, ascii(login), ascii(password),
                ascii("127.0.0.1"), registrarPort, 1);
        if (r == 0) {
            r = NativeSipBridge.nativeRuntimePrimaryRegister(handle, 2, true);
        }
        if (r == 0) {
            r = NativeSipBridge.nativeRuntimeStart(handle, 3, generation);
        }
        if (r != 0) {
            return fail("account, registration or start refused: " + r);
        }
        byte[] started = awaitResponse(3, OP_START);
        if (started == null || result(started) != 0) {
            return fail("start failed");
        }
        long deadline = in(WAIT_MILLIS);
        while (true) {
            byte[] f = next(deadline);
            if (f == null) {
                return fail("not registered in time");
            }
            if (isRuntime(f) && kind(f) == KIND_EVENT && runtimeState(f) == CORE_RUNNING) {
                break;
            }
            if (isRuntime(f) && runtimeState(f) == CORE_FAILED) {
                return fail("registration failed");
            }
        }
        // The first figures start the JVM's management beans, which keep
        // a descriptor of their own open.
        memory();
        registeredFds = openFds();
        registeredThreads = threads();
        say(String.format("{\"event\":\"registered\",\"login\":\"%s\",\"pid\":%d,%s}", login,
                ProcessHandle.current().pid(), memory()));
        return true;
    }

    private boolean fail(String why) {
        System.err.println("CallSoak[" + login + "]: " + why);
        return false;
    }

    private static Kind kindOf(int i) {
        if (i % 10 == 5) {
            return Kind.REJECT;
        }
        return i % 10 == 9 ? Kind.CANCEL : Kind.TALK;
    }

    private static int expectedEnd(Kind k, boolean caller) {
        return switch (k) {
            case REJECT -> caller ? END_BUSY : END_REJECTED_HERE;
            case CANCEL -> caller ? END_HUNG_UP_HERE : END_CALLER_CANCELLED;
            default -> caller ? END_HUNG_UP_HERE : END_REMOTE_HANGUP;
        };
    }

    /** One call of the schedule as it went. */
    private static final class Call {
        String outcome = "ok";
        int endReason;
        boolean ringing;
        boolean active;
        long session;
        long recordedBlocks;
        int recordingEnd;
    }

    /** Acts on each frame of the current call; false stops the wait early. */
    private interface OnFrame {
        boolean accept(byte[] f) throws InterruptedException;
    }

    /** Follows the call's frames until it ends (true) or the deadline passes or `on` says stop (false). */
    private boolean follow(Call c, long deadline, OnFrame on) throws InterruptedException {
        byte[] f;
        while ((f = next(deadline)) != null) {
            if (isRuntime(f)) {
                if (!on.accept(f)) {
                    return false;
                }
                continue;
            }
            // Late frames of a call already over are not this call's.
            if (frameCallId(f) != 0 && frameCallId(f) <= lastEnded) {
                continue;
            }
            if (callId == 0 && frameCallId(f) != 0) {
                callId = frameCallId(f);
            }
            int s = callState(f);
            c.ringing |= s == RINGING;
            if (s == ACTIVE && !c.active) {
                c.active = true;
                startRecording(c);
            }
            if (s == ENDED || s == FAILED) {
                c.endReason = endReason(f);
                lastEnded = Math.max(lastEnded, frameCallId(f));
                return true;
            }
            if (!on.accept(f)) {
                return false;
            }
        }
        return false;
    }

    private void startRecording(Call c) {
        if (!record) {
            return;
        }
        long s = NativeSipBridge.nativeRecordingStart(generation, callId);
        if (s > 0) {
            c.session = s;
        } else {
            c.outcome = "recording refused: " + s;
        }
    }

    /** Pulls the call's recording to its end and stops it. */
    private void finishRecording(Call c) throws InterruptedException {
        if (c.session <= 0) {
            return;
        }
        short[] pcm = new short[RECORDING_BLOCK * 16];
        long[] info = new long[4];
        long deadline = in(5_000);
        int r;
        while ((r = NativeSipBridge.nativeRecordingPull(c.session, pcm, info)) >= 0 && System.nanoTime() < deadline) {
            c.recordedBlocks += r;
            if (r == 0) {
                Thread.sleep(20);
            }
        }
        c.recordingEnd = (int) (info[3] >> 8);
        if (r != RECORDING_ENDED && "ok".equals(c.outcome)) {
            c.outcome = "recording not ended: " + r;
        }
        NativeSipBridge.nativeRecordingStop(c.session);
        c.session = 0;
    }

    private void hangUp() {
        NativeSipBridge.nativeRuntimeCallHangup(handle, nextRequest++, generation, callId);
    }

    private void finish(Call c, String outcome) throws InterruptedException {
        c.outcome = outcome;
        if (callId != 0) {
            hangUp();
        }
        follow(c, in(WAIT_MILLIS), f -> true);
    }

    private void place(Call c, Kind k) throws InterruptedException {
        Thread.sleep(gapMillis);
        callId = 0;
        long request = nextRequest++;
        int r = NativeSipBridge.nativeRuntimeCallDial(handle, request, generation, ascii(peer), DIAL_POLICY);
        if (r != 0) {
            c.outcome = "dial refused: " + r;
            return;
        }
        int[] failed = {0};
        boolean ended = follow(c, in(WAIT_MILLIS), f -> {
            if (requestId(f) == request && kind(f) == KIND_RESPONSE && result(f) != 0) {
                failed[0] = result(f);
                return false;
            }
            if (k == Kind.CANCEL && c.ringing) {
                return false;
            }
            return isRuntime(f) || callState(f) != ACTIVE;
        });
        if (ended) {
            return;
        }
        if (failed[0] != 0) {
            finish(c, "dial failed: " + failed[0]);
            return;
        }
        if (k == Kind.CANCEL) {
            if (!c.ringing) {
                finish(c, "never rang");
                return;
            }
            Thread.sleep(ringMillis);
        } else if (!c.active) {
            finish(c, "not answered in time");
            return;
        } else if (follow(c, in(talkMillis), f -> true)) {
            c.outcome = "ended early";
            return;
        }
        hangUp();
        if (!follow(c, in(WAIT_MILLIS), f -> true)) {
            c.outcome = "no end after hang-up";
        }
    }

    /**
     * Asks for the incoming call's caller id as an application does and
     * takes the answer; null when it came with the identity, else what
     * went wrong.
     */
    private String askCallerId() throws InterruptedException {
        long request = nextRequest++;
        if (NativeSipBridge.nativeRuntimeCallCallerId(handle, request, generation, callId) != 0) {
            return "caller id refused";
        }
        long deadline = in(WAIT_MILLIS);
        while (System.nanoTime() < deadline) {
            byte[] f = NativeSipBridge.nativeRuntimeCallerIdNextFrame(handle);
            if (f == null) {
                Thread.sleep(5);
                continue;
            }
            if (requestId(f) == request) {
                return result(f) != 0 || le(f).getInt(128) == 0 ? "no caller id" : null;
            }
        }
        return "no caller-id frame";
    }

    private void take(Call c, Kind k) throws InterruptedException {
        callId = 0;
        boolean ended = follow(c, in(WAIT_MILLIS + talkMillis), f -> {
            return isRuntime(f) || callState(f) != INCOMING;
        });
        if (ended) {
            c.outcome = "ended before it was seen";
            return;
        }
        if (callId == 0) {
            c.outcome = "no incoming call";
            return;
        }
        String callerId = askCallerId();
        // A call the caller cancels may be gone before the answer.
        if (callerId != null && k != Kind.CANCEL) {
            c.outcome = callerId;
        }
        int r = 0;
        if (k == Kind.REJECT) {
            r = NativeSipBridge.nativeRuntimeCallReject(handle, nextRequest++, generation, callId);
        } else if (k == Kind.TALK) {
            r = NativeSipBridge.nativeRuntimeCallAccept(handle, nextRequest++, generation, callId);
        }
        if (r != 0) {
            finish(c, "accept or reject refused: " + r);
            return;
        }
        if (!follow(c, in(WAIT_MILLIS + talkMillis + ringMillis), f -> true)) {
            finish(c, "no end in time");
        }
    }

    private boolean run() throws InterruptedException {
        boolean allOk = true;
        for (int i = 0; i < calls; ++i) {
            Kind k = kindOf(i);
            boolean caller = i % 2 == 0;
            Call c = new Call();
            if (caller) {
                place(c, k);
            } else {
                take(c, k);
            }
            finishRecording(c);
            if ("ok".equals(c.outcome) && c.endReason != expectedEnd(k, caller)) {
                c.outcome = "unexpected end reason";
            }
            allOk &= "ok".equals(c.outcome);
            long[] st = NativeSipBridge.nativeProductDiagnosticsRtpStats();
            say(String.format("{\"call\":%d,\"login\":\"%s\",\"role\":\"%s\",\"kind\":\"%s\",\"outcome\":\"%s\","
                    + "\"end_reason\":%d,\"recorded_blocks\":%d,\"rtp_tx\":%d,\"rtp_rx\":%d,%s,"
                    + "\"dropped_events\":%d}", i, login, caller ? "caller" : "callee",
                    k.name().toLowerCase(java.util.Locale.ROOT), c.outcome.replace('"', '\''), c.endReason,
                    c.recordedBlocks, st == null ? -1 : st[8], st == null ? -1 : st[10], memory(), droppedEvents));
        }
        return allOk;
    }

    private void idle() throws InterruptedException {
        // The last call's threads and sockets go within the second; late
        // frames are taken meanwhile.
        long deadline = in(1_000);
        while (System.nanoTime() < deadline) {
            next(deadline);
        }
        say(String.format("{\"event\":\"idle\",\"login\":\"%s\",%s,\"registered_fds\":%d,"
                + "\"registered_threads\":%d}", login, memory(), registeredFds, registeredThreads));
    }

    private boolean stop() throws InterruptedException {
        long request = nextRequest++;
        int r = NativeSipBridge.nativeRuntimeStop(handle, request, generation);
        if (r == 0) {
            awaitResponse(request, OP_STOP);
        }
        int d = NativeSipBridge.nativeRuntimeDestroy(handle);
        handle = 0;
        say(String.format("{\"event\":\"stopped\",\"stop\":%d,\"destroy\":%d,%s}", r, d, memory()));
        return r == 0 && d == 0;
    }

    public static void main(String[] args) throws InterruptedException {
        if (args.length != 8) {
            System.err.println("usage: CallSoak LOGIN PASSWORD REGISTRAR_PORT PEER CALLS TALK_MS GAP_MS RING_MS");
            System.exit(2);
        }
        System.load(System.getProperty("zintaro.jni.library"));
        CallSoak soak = new CallSoak(args);
        boolean ok = soak.start();
        if (ok) {
            ok = soak.run();
            soak.idle();
            ok &= soak.stop();
        }
        System.exit(ok ? 0 : 1);
    }
}
