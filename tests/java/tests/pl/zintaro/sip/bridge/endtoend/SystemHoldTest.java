package pl.zintaro.sip.bridge.endtoend;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;

import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

import pl.zintaro.demo.CalleeProcess;
import pl.zintaro.demo.Peer;
import pl.zintaro.demo.Wav;
import pl.zintaro.sip.bridge.NativeSipBridge;
import pl.zintaro.sip.bridge.support.Library;

/**
 * The platform holds and resumes a call between two processes of the
 * production library (relayed by kamailio): this JVM (A) plays a 440 Hz
 * tone and puts the call on system hold; peer B, in a JVM of its own, plays
 * 1 kHz and writes what it receives to its own WAV file, which shows A's
 * tone gone while held and back after the resume.
 */
class SystemHoldTest {
    private static final String A_LOGIN = "700100301";
    private static final String B_LOGIN = "700100302";
    private static final double A_TONE = 440;
    private static final double B_TONE = 1000;

    /** Hold states as the native reports them. */
    private static final int NONE = -3;
    private static final int NOT_HELD = 0;
    private static final int HELD = 1;
    private static final int PENDING = 2;
    private static final int FAILED = 3;

    private static final long WAIT_NANOS = 15_000_000_000L;

    @BeforeAll
    static void prepare() throws IOException {
        Library.load();
        AudioFiles.prepare();
    }

    /** Polls the hold state of the call until it reads the wanted one; a failed hold or the deadline fails. */
    private static void awaitHoldState(long g, long id, int wanted, List<Integer> seen) throws InterruptedException {
        long end = System.nanoTime() + WAIT_NANOS;
        while (System.nanoTime() < end) {
            int s = NativeSipBridge.nativeSystemHoldState(g, id);
            if (seen.isEmpty() || seen.get(seen.size() - 1) != s) {
                seen.add(s);
            }
            if (s == wanted) {
                return;
            }
            if (s == FAILED) {
                break;
            }
            Thread.sleep(20);
        }
        throw new AssertionError("hold state never read " + wanted + "; saw " + seen);
    }

    /**
     * What B's received file holds between two points (seconds from its
     * start), once B's player has written that far.
     */
    private static Wav.Heard heard(Path file, double from, double to) throws IOException, InterruptedException {
        long end = System.nanoTime() + WAIT_NANOS;
        while (Wav.seconds(file) < to) {
            if (System.nanoTime() > end) {
                throw new AssertionError("B's received file stopped at " + Wav.seconds(file) + " s, short of " + to);
            }
            Thread.sleep(50);
        }
        return Wav.span(file, from, to);
    }

    @Test
    void heldCallLosesTheToneTillResumed() throws Exception {
        Wav.writeTone(Path.of(System.getenv("QUORVANEX_AUDIO_INPUT")), A_TONE, 60);
        Path peerDirectory = Files.createTempDirectory("zt_java_hold_b_");
        Path bReceived = peerDirectory.resolve("rx.wav");
        List<String> notes;
        try (KamailioRegistrar kamailio = new KamailioRegistrar(System.getProperty("zintaro.kamailio.relay"),
                new String[0]);
                CalleeProcess b = new CalleeProcess(kamailio.port(), B_LOGIN, peerDirectory, B_TONE)) {
            b.awaitRegistered();
            List<Integer> states = new ArrayList<>();
            List<Integer> holdStates = new ArrayList<>();
            try (Peer a = new Peer()) {
                a.register(A_LOGIN, kamailio.port());
                a.dial(B_LOGIN);
                Peer.Call call = LibraryCallTest.until(a, Peer.ACTIVE, states);
                long g = call.generation();
                long id = call.callId();
                assertEquals(NONE, NativeSipBridge.nativeSystemHoldState(g, id), "nothing was asked yet");

                double talking = Wav.seconds(bReceived);
                Wav.Heard before = heard(bReceived, talking + 0.5, talking + 2);
                assertTrue(before.holds(A_TONE), "B hears A before the hold: " + before);

                assertEquals(0, NativeSipBridge.nativeSystemHold(g, id, true));
                assertEquals(-12, NativeSipBridge.nativeSystemHold(g, id, true),
                        "a second request while the first is pending");
                awaitHoldState(g, id, HELD, holdStates);
                assertEquals(PENDING, holdStates.get(0), "pending until B answered the re-INVITE");
                // A stopped its tone before it sent the re-INVITE; the
                // margin covers B's jitter buffer and its file buffer.
                double held = Wav.seconds(bReceived);
                Wav.Heard whileHeld = heard(bReceived, held + 1, held + 3);
                assertFalse(whileHeld.holds(A_TONE), "B lost A's tone while held: " + whileHeld);
                assertEquals(HELD, NativeSipBridge.nativeSystemHoldState(g, id), "still held");

                assertEquals(0, NativeSipBridge.nativeSystemHold(g, id, false));
                awaitHoldState(g, id, NOT_HELD, holdStates);
                double resumed = Wav.seconds(bReceived);
                Wav.Heard afterResume = heard(bReceived, resumed + 1, resumed + 3);
                assertTrue(afterResume.holds(A_TONE), "B hears A again after the resume: " + afterResume);

                a.hangup(call);
                LibraryCallTest.until(a, Peer.ENDED, states);
                notes = a.notes();
            }
            assertEquals(List.of(PENDING, HELD, PENDING, NOT_HELD), holdStates, "hold states A read");
            assertEquals(0, b.awaitExit(), "B heard A's tone over the call; B said " + b.lines());
        } finally {
            try (Stream<Path> files = Files.walk(peerDirectory)) {
                files.sorted((x, y) -> y.compareTo(x)).forEach(f -> f.toFile().delete());
            }
        }
        List<String> hold = notes.stream().filter(n -> n.startsWith("SYSTEM_HOLD ")).toList();
        assertEquals(List.of("SYSTEM_HOLD stage=HOLD_SUBMITTED", "SYSTEM_HOLD stage=HELD",
                "SYSTEM_HOLD stage=RESUME_SUBMITTED", "SYSTEM_HOLD stage=ACTIVE"), hold, "A's notes: " + notes);
    }
}
