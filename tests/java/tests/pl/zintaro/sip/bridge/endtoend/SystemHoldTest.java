package pl.zintaro.sip.bridge.endtoend;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.function.BooleanSupplier;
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
 * tone gone while held and back after the resume. A also records a call
 * that it holds and resumes.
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

    /** The recorder's blocks: 20 ms of 16 kHz stereo, 640 values. */
    private static final int RECORDING_RATE = 16000;
    private static final int BLOCK = 640;
    private static final int BLOCKS_PER_SECOND = 50;
    /** Block flags: no local audio, and suppressed local audio (held). */
    private static final long NO_LOCAL = 1;
    private static final long SUPPRESSED_LOCAL = 4;
    /** A block carries A's own side when it has neither flag. */
    private static final long NOT_LOCAL = NO_LOCAL | SUPPRESSED_LOCAL;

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

    /** A row's part of the call between A and B, from its answer to its end. */
    @FunctionalInterface
    private interface OnCall<T> {
        T run(Peer a, Peer.Call call, List<Integer> states, Path peerDirectory) throws Exception;
    }

    /**
     * A calls B (through kamailio as the relay), A playing its tone, B in a
     * JVM of its own with its files in a new directory; {@code body} has the
     * answered call and ends it. B must have heard A's tone over the call.
     */
    private static <T> T withCall(String directoryPrefix, OnCall<T> body) throws Exception {
        Wav.writeTone(Path.of(System.getenv("QUORVANEX_AUDIO_INPUT")), A_TONE, 60);
        Path peerDirectory = Files.createTempDirectory(directoryPrefix);
        try (KamailioRegistrar kamailio = new KamailioRegistrar(System.getProperty("zintaro.kamailio.relay"),
                new String[0]);
                CalleeProcess b = new CalleeProcess(kamailio.port(), B_LOGIN, peerDirectory, B_TONE)) {
            b.awaitRegistered();
            T result;
            try (Peer a = new Peer()) {
                a.register(A_LOGIN, kamailio.port());
                a.dial(B_LOGIN);
                List<Integer> states = new ArrayList<>();
                Peer.Call call = LibraryCallTest.until(a, Peer.ACTIVE, states);
                result = body.run(a, call, states, peerDirectory);
            }
            assertEquals(0, b.awaitExit(), "B heard A's tone over the call; B said " + b.lines());
            return result;
        } finally {
            try (Stream<Path> files = Files.walk(peerDirectory)) {
                files.sorted((x, y) -> y.compareTo(x)).forEach(f -> f.toFile().delete());
            }
        }
    }

    @Test
    void heldCallLosesTheToneTillResumed() throws Exception {
        List<Integer> holdStates = new ArrayList<>();
        List<String> notes = withCall("zt_java_hold_b_", (a, call, states, peerDirectory) -> {
            Path bReceived = peerDirectory.resolve("rx.wav");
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
            return a.notes();
        });
        assertEquals(List.of(PENDING, HELD, PENDING, NOT_HELD), holdStates, "hold states A read");
        List<String> hold = notes.stream().filter(n -> n.startsWith("SYSTEM_HOLD ")).toList();
        assertEquals(List.of("SYSTEM_HOLD stage=HOLD_SUBMITTED", "SYSTEM_HOLD stage=HELD",
                "SYSTEM_HOLD stage=RESUME_SUBMITTED", "SYSTEM_HOLD stage=ACTIVE"), hold, "A's notes: " + notes);
    }

    /**
     * Pulls one recording block by block on a thread of its own until it
     * has ended and everything was handed out, keeping each block and its
     * flags.
     */
    private static final class Puller extends Thread {
        private final long session;
        private final List<short[]> blocks = new ArrayList<>();
        private final List<Long> flags = new ArrayList<>();
        private int result;
        private long lastInfo;

        Puller(long session) {
            super("recording-puller");
            this.session = session;
        }

        @Override
        public void run() {
            short[] pcm = new short[BLOCK];
            long[] info = new long[4];
            long end = System.nanoTime() + 4 * WAIT_NANOS;
            try {
                while (System.nanoTime() < end) {
                    int n = NativeSipBridge.nativeRecordingPull(session, pcm, info);
                    synchronized (this) {
                        result = n;
                        lastInfo = info[3];
                        if (n > 0) {
                            blocks.add(pcm.clone());
                            flags.add(info[2]);
                        }
                    }
                    if (n < 0) {
                        return;
                    }
                    if (n == 0) {
                        Thread.sleep(20);
                    }
                }
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }

        synchronized int blocks() {
            return blocks.size();
        }

        /** How many of the blocks from {@code from} to {@code to} have this flag. */
        synchronized int flagged(long flag, int from, int to) {
            int n = 0;
            for (int b = from; b < Math.min(to, flags.size()); b++) {
                n += (flags.get(b) & flag) != 0 ? 1 : 0;
            }
            return n;
        }

        /** The last block with this flag, or -1. */
        synchronized int lastFlagged(long flag) {
            for (int b = flags.size() - 1; b >= 0; b--) {
                if ((flags.get(b) & flag) != 0) {
                    return b;
                }
            }
            return -1;
        }

        /** The blocks from {@code from} on that carry A's own side. */
        synchronized List<Integer> local(int from) {
            List<Integer> out = new ArrayList<>();
            for (int b = Math.max(0, from); b < flags.size(); b++) {
                if ((flags.get(b) & NOT_LOCAL) == 0) {
                    out.add(b);
                }
            }
            return out;
        }

        /** The left channel of these blocks, one after the other. */
        synchronized short[] left(List<Integer> which) {
            short[] out = new short[which.size() * BLOCK / 2];
            int at = 0;
            for (int b : which) {
                for (int i = 0; i < BLOCK / 2; i++) {
                    out[at++] = blocks.get(b)[2 * i];
                }
            }
            return out;
        }

        synchronized int result() {
            return result;
        }

        synchronized long lastInfo() {
            return lastInfo;
        }

        /** One channel (0 left, 1 right) of the blocks from {@code from} to {@code to}. */
        synchronized short[] channel(int which, int from, int to) {
            int end = Math.min(to, blocks.size());
            short[] out = new short[Math.max(0, end - from) * BLOCK / 2];
            int at = 0;
            for (int b = from; b < end; b++) {
                for (int i = 0; i < BLOCK / 2; i++) {
                    out[at++] = blocks.get(b)[2 * i + which];
                }
            }
            return out;
        }
    }

    private static double dbfs(short[] s) {
        double sum = 0;
        for (short v : s) {
            sum += (double) v * v;
        }
        return sum == 0 ? Double.NEGATIVE_INFINITY : 10 * Math.log10(sum / s.length / (32768.0 * 32768.0));
    }

    /**
     * The RMS level of each whole second of both channels, one line a
     * second, with how many of its blocks had no local audio and how many
     * suppressed local audio.
     */
    private static String levels(Puller p) {
        StringBuilder b = new StringBuilder("second  left dBFS  right dBFS  no local  suppressed\n");
        for (int s = 0; (s + 1) * BLOCKS_PER_SECOND <= p.blocks(); s++) {
            int from = s * BLOCKS_PER_SECOND;
            int to = from + BLOCKS_PER_SECOND;
            b.append(String.format(Locale.ROOT, "%6d  %9.1f  %10.1f  %8d  %10d%n", s,
                    dbfs(p.channel(0, from, to)), dbfs(p.channel(1, from, to)), p.flagged(NO_LOCAL, from, to),
                    p.flagged(SUPPRESSED_LOCAL, from, to)));
        }
        return b.toString();
    }

    /** A recording pulled to its end, and when the hold and the resume were asked for (s from its start). */
    private record Recorded(Puller puller, double holdAt, double resumeAt) {
    }

    /**
     * Waits until the recording has handed out what {@code done} looks for;
     * how long that takes depends on the machine, what it shows does not.
     */
    private static void awaitRecorded(Puller p, String what, BooleanSupplier done)
            throws InterruptedException {
        long end = System.nanoTime() + WAIT_NANOS;
        while (!done.getAsBoolean()) {
            if (System.nanoTime() > end || !p.isAlive()) {
                throw new AssertionError(what + "; the recording handed out " + p.blocks() + " blocks:\n" + levels(p));
            }
            Thread.sleep(20);
        }
    }

    /** The held stretch as the recording shows it: two seconds at least. */
    private static final int HELD_BLOCKS = 2 * BLOCKS_PER_SECOND;
    /** A's side after the resume that is judged: two seconds of it. */
    private static final int AFTER_BLOCKS = 2 * BLOCKS_PER_SECOND;

    /**
     * A records the call while it holds it and resumes it, and records on
     * until the call's end: the left channel (A's own side) is suppressed
     * silence while held and carries A's tone again after the resume; the
     * right channel carries B's. Each step waits for the recording to hand
     * out the blocks it is judged by (their flags place them before, in and
     * after the held stretch), so a slow machine takes longer but sees the
     * same.
     */
    @Test
    void recordingKeepsTheLocalSideAcrossAHold() throws Exception {
        Recorded recorded = withCall("zt_java_hold_rec_b_", (a, call, states, peerDirectory) -> {
            long g = call.generation();
            long id = call.callId();
            List<Integer> holdStates = new ArrayList<>();
            long session = NativeSipBridge.nativeRecordingStart(g, id);
            assertTrue(session > 0, "recording started: " + session);
            long start = System.nanoTime();
            Puller puller = new Puller(session);
            puller.start();
            try {
                awaitRecorded(puller, "A's side recorded before the hold",
                        () -> puller.local(0).size() >= BLOCKS_PER_SECOND);
                double holdAt = (System.nanoTime() - start) / 1e9;
                assertEquals(0, NativeSipBridge.nativeSystemHold(g, id, true));
                awaitHoldState(g, id, HELD, holdStates);
                awaitRecorded(puller, "the held stretch is suppressed local audio",
                        () -> puller.flagged(SUPPRESSED_LOCAL, 0, Integer.MAX_VALUE) >= HELD_BLOCKS);
                double resumeAt = (System.nanoTime() - start) / 1e9;
                assertEquals(0, NativeSipBridge.nativeSystemHold(g, id, false));
                awaitHoldState(g, id, NOT_HELD, holdStates);
                awaitRecorded(puller, "A's side back after the resume",
                        () -> puller.local(puller.lastFlagged(SUPPRESSED_LOCAL) + 1).size() >= AFTER_BLOCKS);
                a.hangup(call);
                LibraryCallTest.until(a, Peer.ENDED, states);
                puller.join(WAIT_NANOS / 1_000_000);
                return new Recorded(puller, holdAt, resumeAt);
            } finally {
                puller.interrupt();
                puller.join();
                assertEquals(0, NativeSipBridge.nativeRecordingStop(session));
            }
        });

        Puller puller = recorded.puller();
        String table = levels(puller);
        System.out.printf(Locale.ROOT, "recording across a system hold (hold asked at %.1f s, resume at %.1f s):%n%s",
                recorded.holdAt(), recorded.resumeAt(), table);
        assertEquals(-5, puller.result(), "pulled to the end; " + table);
        assertEquals(3 + 256 * 2, puller.lastInfo(), "the recording ended with its call");
        // The first two seconds of A's side after the held stretch; the far
        // side over the whole recording.
        int heldEnd = puller.lastFlagged(SUPPRESSED_LOCAL) + 1;
        List<Integer> after = puller.local(heldEnd);
        after = after.subList(0, Math.min(AFTER_BLOCKS, after.size()));
        Wav.Heard localAfter = Wav.analyse(puller.left(after), RECORDING_RATE);
        Wav.Heard remote = Wav.analyse(puller.channel(1, 0, puller.blocks()), RECORDING_RATE);
        assertAll(
                () -> assertTrue(puller.flagged(SUPPRESSED_LOCAL, 0, heldEnd) >= HELD_BLOCKS,
                        "the held stretch is suppressed local audio; " + table),
                () -> assertTrue(localAfter.holds(A_TONE) && localAfter.seconds() >= 1.9,
                        "left after the resume: A's tone throughout, not " + localAfter + "; " + table),
                () -> assertTrue(remote.holds(B_TONE), "right: B's tone, not " + remote));
    }
}
