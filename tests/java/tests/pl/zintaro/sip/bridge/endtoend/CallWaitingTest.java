package pl.zintaro.sip.bridge.endtoend;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

import org.junit.jupiter.api.DynamicTest;
import org.junit.jupiter.api.TestFactory;

import pl.zintaro.sip.bridge.NativeSipBridge;
import pl.zintaro.sip.bridge.endtoend.LocalPeer.CallFrame;
import pl.zintaro.sip.bridge.support.RecordingCallback;

/**
 * Call waiting from Java: with the account's waiting policy on, a second
 * sipp calls the registered library while a first sipp's call is active.
 * The second call rings out of the core's sight and shows in the waiting
 * snapshot; Java accepts it (it becomes the call once the first has ended)
 * or rejects it (486 "Busy Here" at sipp).
 */
class CallWaitingTest extends RegistrarFixture {
    private static final int SNAPSHOT_SIZE = 768;
    private static final int RINGING = 1;
    private static final int ENDED = 2;
    private static final int PROMOTED = 3;

    /** The fields of the waiting snapshot the rows look at. */
    record Waiting(long generation, long token, int account, int state, int code, int privacy, long callId,
            int layout, int identityPresent, String callerUser) {
        static Waiting read() {
            byte[] s = NativeSipBridge.nativeWaitingSnapshot();
            assertEquals(SNAPSHOT_SIZE, s.length);
            ByteBuffer b = ByteBuffer.wrap(s).order(ByteOrder.LITTLE_ENDIAN);
            int userSize = Math.min(64, b.getInt(352));
            return new Waiting(b.getLong(0), b.getLong(8), b.getInt(16), b.getInt(20), b.getInt(24), b.getInt(28),
                    b.getLong(176), b.getInt(196), b.getInt(320),
                    new String(s, 360, userSize, StandardCharsets.US_ASCII));
        }
    }

    /** Polls the snapshot until it shows the state. */
    static Waiting awaitWaiting(int state) throws InterruptedException {
        long end = System.nanoTime() + RecordingCallback.WAIT_MILLIS * 1_000_000L;
        Waiting w;
        while ((w = Waiting.read()).state() != state) {
            if (System.nanoTime() > end) {
                throw new AssertionError("the waiting snapshot never showed state " + state + "; last " + w);
            }
            Thread.sleep(20);
        }
        return w;
    }

    /** One sipp caller, stopped by its process when the row ends. */
    static final class Caller implements AutoCloseable {
        final Process process;
        final Path log;

        Caller(String scenario, int port) throws IOException {
            log = Files.createTempFile("zt_java_sipp_waiting_", ".log");
            process = LocalPeer.sipp(scenario, port, log);
        }

        void assertHeld(String what) throws InterruptedException {
            assertTrue(process.waitFor(20, TimeUnit.SECONDS), what + ": sipp finished");
            assertEquals(0, process.exitValue(), what + ": sipp's scenario held; see " + log);
        }

        @Override
        public void close() throws IOException {
            if (process.isAlive()) {
                process.destroyForcibly();
            }
            Files.deleteIfExists(log);
        }
    }

    interface Outcome {
        void run(long handle, CallFrame first, Waiting waiting, Caller firstCaller, Caller secondCaller,
                List<CallFrame> seen) throws Exception;
    }

    /**
     * A registered runtime with waiting on for account 1; the first sipp's
     * call accepted and active; the second sipp (scenario) ringing as the
     * waiting call; then the outcome.
     */
    static void waitingCall(String secondScenario, Outcome outcome) throws Exception {
        long h = LocalPeer.startRegistered(new RecordingCallback(), registrar.port());
        try {
            for (byte b : NativeSipBridge.nativeWaitingSnapshot()) {
                assertEquals(0, b, "the snapshot is zero before its first publication");
            }
            assertEquals(0, NativeSipBridge.nativeWaitingPolicy(1, true));
            int port = LocalPeer.sipPort();
            List<CallFrame> seen = new ArrayList<>();
            try (Caller firstCaller = new Caller("answered.xml", port)) {
                CallFrame first = LocalPeer.awaitCallState(h, LocalPeer.INCOMING, seen);
                assertEquals(0, NativeSipBridge.nativeRuntimeCallAccept(h, 10, first.generation(), first.callId()));
                LocalPeer.awaitCallState(h, LocalPeer.ACTIVE, seen);
                try (Caller secondCaller = new Caller(secondScenario, port)) {
                    Waiting w = awaitWaiting(RINGING);
                    assertEquals(first.generation(), w.generation(), "admitted in the first call's generation");
                    assertTrue(w.token() > 0, "a token: " + w);
                    assertEquals(1, w.account());
                    assertEquals(180, w.code());
                    assertEquals(0, w.privacy(), "sipp asked for no privacy");
                    assertEquals(0, w.callId(), "no core call yet");
                    assertEquals(3, w.layout());
                    assertEquals(1, w.identityPresent());
                    assertEquals("carol", w.callerUser());
                    List<CallFrame> meanwhile = LocalPeer.callFramesSettled(h);
                    assertTrue(meanwhile.stream().allMatch(c -> c.callId() == first.callId()
                            && c.state() != LocalPeer.ENDED), "Java sees only the first call: " + meanwhile);
                    assertEquals(-3, NativeSipBridge.nativeWaitingAction(w.generation(), w.token() + 1, true),
                            "another token names no waiting call");
                    outcome.run(h, first, w, firstCaller, secondCaller, seen);
                }
            }
        } finally {
            assertEquals(0, NativeSipBridge.nativeWaitingPolicy(1, false));
            assertEquals(0, NativeSipBridge.nativeRuntimeDestroy(h));
        }
    }

    /**
     * Accepted while the first call is up: it keeps ringing until Java ends
     * the first call, then the core takes it as a new incoming call, which
     * Java answers and hangs up.
     */
    static void accepted(long h, CallFrame first, Waiting w, Caller firstCaller, Caller secondCaller,
            List<CallFrame> seen) throws Exception {
        assertEquals(0, NativeSipBridge.nativeWaitingAction(w.generation(), w.token(), true));
        assertEquals(-3, NativeSipBridge.nativeWaitingAction(w.generation(), w.token(), false),
                "one action per waiting call");
        List<CallFrame> meanwhile = LocalPeer.callFramesSettled(h);
        assertEquals(RINGING, Waiting.read().state(), "it waits for the first call to end");
        assertTrue(meanwhile.stream().allMatch(c -> c.callId() == first.callId() && c.state() != LocalPeer.ENDED),
                "the first call goes on: " + meanwhile);

        assertEquals(0, NativeSipBridge.nativeRuntimeCallHangup(h, 11, first.generation(), first.callId()));
        firstCaller.assertHeld("the first call got its BYE");
        Waiting promoted = awaitWaiting(PROMOTED);
        assertEquals(180, promoted.code());
        assertEquals(w.token(), promoted.token());
        assertNotEquals(0, promoted.callId());
        assertNotEquals(first.callId(), promoted.callId());
        CallFrame second = LocalPeer.awaitCallState(h, LocalPeer.INCOMING, seen);
        assertEquals(promoted.callId(), second.callId(), "the promoted call reached Java as incoming");
        assertEquals(1, second.direction());

        assertEquals(0, NativeSipBridge.nativeRuntimeCallAccept(h, 12, second.generation(), second.callId()));
        assertEquals(second.callId(), LocalPeer.awaitCallState(h, LocalPeer.ACTIVE, seen).callId());
        assertEquals(0, NativeSipBridge.nativeRuntimeCallHangup(h, 13, second.generation(), second.callId()));
        secondCaller.assertHeld("the second call was answered, then got its BYE");
    }

    /** Rejected: sipp gets 486 "Busy Here" and the first call goes on untouched. */
    static void rejected(long h, CallFrame first, Waiting w, Caller firstCaller, Caller secondCaller,
            List<CallFrame> seen) throws Exception {
        assertEquals(0, NativeSipBridge.nativeWaitingAction(w.generation(), w.token(), false));
        secondCaller.assertHeld("the waiting call got 486 Busy Here");
        Waiting ended = awaitWaiting(ENDED);
        assertEquals(486, ended.code());
        assertEquals(w.token(), ended.token());
        assertEquals(-3, NativeSipBridge.nativeWaitingAction(w.generation(), w.token(), true),
                "an ended waiting call takes no action");
        List<CallFrame> after = LocalPeer.callFramesSettled(h);
        assertTrue(after.stream().allMatch(c -> c.callId() == first.callId() && c.state() != LocalPeer.ENDED),
                "the first call goes on alone: " + after);
        assertEquals(0, NativeSipBridge.nativeRuntimeCallHangup(h, 11, first.generation(), first.callId()));
        firstCaller.assertHeld("the first call got its BYE");
    }

    @TestFactory
    Stream<DynamicTest> secondCallerWaits() {
        return Stream.of(
                DynamicTest.dynamicTest("accepted: becomes the call once the first has ended",
                        () -> waitingCall("answered.xml", CallWaitingTest::accepted)),
                DynamicTest.dynamicTest("rejected: 486 Busy Here, the first call untouched",
                        () -> waitingCall("busy.xml", CallWaitingTest::rejected)));
    }
}
