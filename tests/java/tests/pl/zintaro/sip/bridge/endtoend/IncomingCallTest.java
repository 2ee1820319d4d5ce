package pl.zintaro.sip.bridge.endtoend;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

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
 * sipp calls the production library directly on the port it opened (found
 * among this process's own sockets; no listen port is configured). An
 * account registered with kamailio takes the call, which Java answers or
 * refuses; with the registration switched off the account takes no calls
 * and the library itself turns the INVITE away.
 */
class IncomingCallTest extends RegistrarFixture {
    /**
     * The library's SIP port, found before the call: once a call runs, its
     * media socket is among this process's own too.
     */
    private static int sipPort;

    interface Side {
        void run(long handle) throws Exception;
    }

    /**
     * sipp runs the scenario against the runtime while the library's side
     * runs; the scenario must hold. Then the runtime is checked once more
     * and destroyed.
     */
    static void sippCalls(long h, String scenario, Side during, Side after) throws Exception {
        Path log = Files.createTempFile("zt_java_sipp_", ".log");
        Process peer = null;
        try {
            sipPort = LocalPeer.sipPort();
            peer = LocalPeer.sipp(scenario, sipPort, log);
            during.run(h);
            assertTrue(peer.waitFor(20, TimeUnit.SECONDS), "sipp finished");
            assertEquals(0, peer.exitValue(), "sipp's scenario held; see " + log);
            after.run(h);
        } finally {
            if (peer != null && peer.isAlive()) {
                peer.destroyForcibly().waitFor();
            }
            assertEquals(0, NativeSipBridge.nativeRuntimeDestroy(h));
            Files.deleteIfExists(log);
        }
    }

    interface Answer {
        void run(long handle, long generation, long callId, List<CallFrame> seen) throws Exception;
    }

    /** A call to the registered account, which Java handles; it must end. */
    static void registeredCall(String scenario, Answer answer) throws Exception {
        long h = LocalPeer.startRegistered(new RecordingCallback(), registrar.port());
        List<CallFrame> seen = new ArrayList<>();
        sippCalls(h, scenario, handle -> {
            CallFrame incoming = LocalPeer.awaitCallState(handle, LocalPeer.INCOMING, seen);
            assertEquals(1, incoming.direction(), "incoming");
            answer.run(handle, incoming.generation(), incoming.callId(), seen);
        }, handle -> LocalPeer.awaitCallState(handle, LocalPeer.ENDED, seen));
    }

    /** A call to the account whose registration is off: sipp's scenario expects 486 "Busy Here". */
    static void callWithoutRegistration() throws Exception {
        long h = LocalPeer.startUnregistered(new RecordingCallback());
        sippCalls(h, "busy.xml", handle -> {}, handle -> assertEquals(List.of(), LocalPeer.callFramesSettled(handle),
                "no call reached Java"));
    }

    /** The next caller-id frame within the wait. */
    static byte[] callerIdFrame(long h) throws InterruptedException {
        long end = System.nanoTime() + RecordingCallback.WAIT_MILLIS * 1_000_000L;
        while (System.nanoTime() < end) {
            byte[] f = NativeSipBridge.nativeRuntimeCallerIdNextFrame(h);
            if (f != null) {
                return f;
            }
            Thread.sleep(20);
        }
        throw new AssertionError("no caller-id frame");
    }

    /**
     * While the accepted call is active a second sipp calls: the library
     * answers 486 "Busy Here" (busy.xml checks the reason phrase) and Java
     * gets a busy notice naming that caller; the first call stays up.
     */
    static void secondCallWhileActive(long h, long g, long id, List<CallFrame> seen) throws Exception {
        assertEquals(0, NativeSipBridge.nativeRuntimeCallAccept(h, 10, g, id));
        LocalPeer.awaitCallState(h, LocalPeer.ACTIVE, seen);
        Path log = Files.createTempFile("zt_java_sipp_second_", ".log");
        Process second = LocalPeer.sipp("busy.xml", sipPort, log);
        try {
            assertTrue(second.waitFor(20, TimeUnit.SECONDS), "the second sipp finished");
            assertEquals(0, second.exitValue(), "the second call got 486 Busy Here; see " + log);
        } finally {
            if (second.isAlive()) {
                second.destroyForcibly().waitFor();
            }
        }
        Files.deleteIfExists(log);
        ByteBuffer notice = ByteBuffer.wrap(callerIdFrame(h)).order(ByteOrder.LITTLE_ENDIAN);
        assertEquals("ZNI1", new String(notice.array(), 0, 4, StandardCharsets.US_ASCII));
        assertEquals(2, notice.getShort(6), "a busy notice");
        assertEquals(0, notice.getLong(8), "no request");
        assertEquals(486, notice.getInt(20));
        assertEquals(1, notice.getInt(52), "the account the call was for");
        assertEquals(1, notice.getInt(128), "the caller's identity is present");
        assertEquals("carol", new String(notice.array(), 168, notice.getInt(160), StandardCharsets.US_ASCII));
        List<CallFrame> after = LocalPeer.callFramesSettled(h);
        assertTrue(after.stream().noneMatch(c -> c.callId() != id || c.state() == LocalPeer.ENDED),
                "the first call goes on alone: " + after);
        assertEquals(0, NativeSipBridge.nativeRuntimeCallHangup(h, 11, g, id));
    }

    @TestFactory
    Stream<DynamicTest> sippCallsTheLibrary() {
        return Stream.of(
                DynamicTest.dynamicTest("accepted, active, hung up by Java (BYE)", () -> registeredCall("answered.xml",
                        (h, g, id, seen) -> {
                            assertEquals(0, NativeSipBridge.nativeRuntimeCallAccept(h, 10, g, id));
                            LocalPeer.awaitCallState(h, LocalPeer.ACTIVE, seen);
                            assertEquals(0, NativeSipBridge.nativeRuntimeCallHangup(h, 11, g, id));
                        })),
                DynamicTest.dynamicTest("accepted and hung up by Java before the caller's late ACK: BYE after the ACK",
                        () -> registeredCall("answered_late_ack.xml", (h, g, id, seen) -> {
                            assertEquals(0, NativeSipBridge.nativeRuntimeCallAccept(h, 10, g, id));
                            assertEquals(0, NativeSipBridge.nativeRuntimeCallHangup(h, 11, g, id));
                        })),
                DynamicTest.dynamicTest("a second call while one is active: 486 Busy Here, a busy notice",
                        () -> registeredCall("answered.xml", IncomingCallTest::secondCallWhileActive)),
                DynamicTest.dynamicTest("rejected while ringing (486 Busy Here)", () -> registeredCall("busy.xml",
                        (h, g, id, seen) -> assertEquals(0, NativeSipBridge.nativeRuntimeCallReject(h, 10, g, id)))),
                DynamicTest.dynamicTest("registration off: 486 Busy Here from the library, no call frame",
                        IncomingCallTest::callWithoutRegistration));
    }
}
