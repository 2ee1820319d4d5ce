package pl.zintaro.sip.bridge.endtoend;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.lang.reflect.Field;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.stream.Stream;

import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.DynamicTest;
import org.junit.jupiter.api.TestFactory;

import pl.zintaro.demo.CalleeProcess;
import pl.zintaro.demo.Peer;
import pl.zintaro.demo.Wav;
import pl.zintaro.sip.bridge.NativeSipBridge;
import pl.zintaro.sip.bridge.support.Library;

/**
 * A call between two processes of the production library through kamailio
 * (registrar and relay): this JVM (A) registers and dials, peer B in a JVM
 * of its own registers, answers and checks it heard A's tone. A keeps a
 * wire trace meanwhile and reads its RTP statistics during the call.
 */
class LibraryCallTest {
    /** Logins long enough never to turn up by chance in a trace line's time or port. */
    private static final String A_LOGIN = "700100201";
    private static final String B_LOGIN = "700100202";
    /** A PCMU packet of 20 ms: 12 header bytes and 160 samples. */
    private static final int RTP_PACKET = 172;
    /** Its G.711 payload. */
    private static final int PAYLOAD = 160;

    @BeforeAll
    static void prepare() throws IOException {
        Library.load();
        AudioFiles.prepare();
    }

    /** The descriptor number inside a FileDescriptor (java.io opened to this module). */
    private static int descriptor(FileOutputStream out) throws IOException, ReflectiveOperationException {
        Field fd = FileDescriptor.class.getDeclaredField("fd");
        fd.setAccessible(true);
        return fd.getInt(out.getFD());
    }

    private static Set<Path> received(Path directory) throws IOException {
        Set<Path> files = new HashSet<>();
        try (DirectoryStream<Path> d = Files.newDirectoryStream(directory, "rx*.wav")) {
            d.forEach(files::add);
        }
        return files;
    }

    /** Pulls A's call frames until one shows the state; each frame's state is kept. */
    static Peer.Call until(Peer a, int state, List<Integer> states) throws InterruptedException {
        Peer.Call c;
        while ((c = a.nextCall(10_000)) != null) {
            states.add(c.state());
            if (c.state() == state) {
                return c;
            }
        }
        throw new AssertionError("A's call never reached state " + state + "; saw " + states);
    }

    static void call(String... registrarDefines) throws Exception {
        Path input = Path.of(System.getenv("QUORVANEX_AUDIO_INPUT"));
        Path own = input.getParent();
        Wav.writeTone(input, 440, 60);
        Set<Path> before = received(own);
        Path peerDirectory = Files.createTempDirectory("zt_java_peer_b_");
        Path trace = Files.createTempFile("zt_java_trace_", ".log");
        try (KamailioRegistrar kamailio = new KamailioRegistrar(System.getProperty("zintaro.kamailio.relay"),
                registrarDefines);
                CalleeProcess b = new CalleeProcess(kamailio.port(), B_LOGIN, peerDirectory, 1000);
                FileOutputStream traceOut = new FileOutputStream(trace.toFile(), true)) {
            b.awaitRegistered();
            assertEquals(0, NativeSipBridge.nativeProductDiagnosticsTraceFd(descriptor(traceOut)));
            List<Integer> states = new ArrayList<>();
            long[] stats;
            long[] closed;
            boolean inviteComplete;
            try (Peer a = new Peer()) {
                a.register(A_LOGIN, kamailio.port());
                a.dial(B_LOGIN);
                Peer.Call active = until(a, Peer.ACTIVE, states);
                Thread.sleep(2000);
                inviteComplete = NativeSipBridge.nativeProductDiagnosticsInviteComplete();
                stats = NativeSipBridge.nativeProductDiagnosticsRtpStats();
                a.hangup(active);
                until(a, Peer.ENDED, states);
                closed = NativeSipBridge.nativeProductDiagnosticsRtpStats();
            } finally {
                assertEquals(0, NativeSipBridge.nativeProductDiagnosticsTraceFd(-1), "trace detached, all written");
            }
            assertEquals(0, b.awaitExit(), "B heard A's 440 Hz tone; B said " + b.lines());

            assertTrue(states.indexOf(Peer.DIALING) >= 0 && states.indexOf(Peer.DIALING) < states.indexOf(
                    Peer.ACTIVE), "A dialled, then the call was answered: " + states);
            List<String> bSaid = b.lines();
            for (String line : List.of("callee: registered as " + B_LOGIN, "callee: incoming",
                    "callee: call from " + A_LOGIN + "; accepting", "callee: answered", "callee: hung up")) {
                assertTrue(bSaid.stream().anyMatch(l -> l.startsWith(line)), line + " in " + bSaid);
            }
            assertTrue(kamailio.registers().stream().anyMatch(l -> l.startsWith("REGISTER user=" + A_LOGIN + " ")),
                    "A registered");

            Set<Path> added = received(own);
            added.removeAll(before);
            assertEquals(1, added.size(), "one received file of this call: " + added);
            Wav.Heard heard = Wav.whole(added.iterator().next());
            assertTrue(heard.holds(1000), "A heard B's 1 kHz tone, not " + heard);

            assertTrue(inviteComplete, "the traced INVITE transaction completed (final answer and ACK)");
            assertNotNull(stats);
            assertTrue(stats[1] > 50 && stats[3] > 50, "packets sent and received: " + stats[1] + ", " + stats[3]);
            assertEquals(RTP_PACKET * stats[1], stats[2], "bytes sent");
            assertEquals(RTP_PACKET * stats[3], stats[4], "bytes received");
            // The call's close took the final snapshot with the media stream's own counters: its packets and
            // payload bytes beside what the sockets saw (a packet may be counted by the stream just before its
            // send), and no errors.
            assertNotNull(closed);
            assertEquals(1, closed[0], "final snapshot");
            assertEquals(0, closed[19], "taken at the close");
            assertTrue(closed[8] >= closed[1] && closed[8] <= closed[1] + 1,
                    "stream sent " + closed[8] + ", sockets " + closed[1]);
            assertEquals(PAYLOAD * closed[8], closed[9], "payload bytes sent");
            assertTrue(Math.abs(closed[10] - closed[3]) <= 1,
                    "stream received " + closed[10] + ", sockets " + closed[3]);
            assertEquals(PAYLOAD * closed[10], closed[11], "payload bytes received");
            assertEquals(0, closed[12], "send errors");
            assertEquals(0, closed[13], "receive errors");

            String text = Files.readString(trace, StandardCharsets.US_ASCII);
            assertTrue(text.contains(" INVITE"), "the trace holds the INVITE exchange");
            List<String> relayed = kamailio.logged("RELAY-IN to=" + B_LOGIN);
            assertEquals(1, relayed.size(), relayed.toString());
            String callId = relayed.get(0).substring(relayed.get(0).indexOf(" ci=") + 4).trim();
            assertFalse(callId.isEmpty());
            for (String secret : List.of(A_LOGIN, B_LOGIN, "127.0.0.1", callId)) {
                assertFalse(text.contains(secret), "the trace never shows " + secret);
            }
        } finally {
            Files.deleteIfExists(trace);
            try (Stream<Path> files = Files.walk(peerDirectory)) {
                files.sorted((x, y) -> y.compareTo(x)).forEach(f -> f.toFile().delete());
            }
        }
    }

    @TestFactory
    Stream<DynamicTest> callBetweenLibraryProcesses() {
        return Stream.of(DynamicTest.dynamicTest("registered with MD5 digests", () -> call()),
                DynamicTest.dynamicTest("registered with SHA-256 digests", () -> call("WITH_SHA256")));
    }
}
