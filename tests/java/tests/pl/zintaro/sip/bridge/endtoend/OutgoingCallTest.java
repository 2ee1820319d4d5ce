package pl.zintaro.sip.bridge.endtoend;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

import pl.zintaro.demo.Peer;
import pl.zintaro.demo.Wav;
import pl.zintaro.sip.bridge.NativeSipBridge;
import pl.zintaro.sip.bridge.support.Frames;
import pl.zintaro.sip.bridge.support.Library;
import pl.zintaro.sip.bridge.support.PeerGuard;
import pl.zintaro.sip.bridge.support.RecordingCallback;

/**
 * The production library calling out to sipp, which is also its registrar
 * and sends every RTP packet straight back (-rtp_echo). The account has a
 * display name; Java records the call while it runs.
 */
class OutgoingCallTest {
    private static final String DISPLAY_NAME = "Zintaro Caller";
    /** The recorder's rate: stereo 16 kHz, 640 values (20 ms) a block. */
    private static final int RECORDING_RATE = 16000;
    private static final int BLOCK = 640;

    @BeforeAll
    static void prepare() throws IOException {
        Library.load();
        AudioFiles.prepare();
    }

    /**
     * sipp on a free port as the registrar and echoing far end of the
     * given number of its calls (each REGISTER and each INVITE is one),
     * every message kept in a file; stopped by its process handle.
     */
    private static final class Far implements AutoCloseable {
        final int sipPort;
        final int mediaPort;
        final Path log;
        final Path messages;
        private final Process process;

        Far(int calls) throws IOException, InterruptedException {
            sipPort = KamailioRegistrar.freePort();
            mediaPort = KamailioRegistrar.freePort();
            log = Files.createTempFile("zt_java_sipp_", ".log");
            messages = Path.of(log + ".messages");
            List<String> argv = List.of(System.getProperty("zintaro.sipp"), "-sf",
                    Path.of(System.getProperty("zintaro.sipp.scenarios"), "uas_registrar_echo.xml").toString(),
                    "-i", "127.0.0.1", "-p", Integer.toString(sipPort), "-mp", Integer.toString(mediaPort),
                    "-rtp_echo", "-m", Integer.toString(calls),
                    // The REGISTER that ends the binding shares the first one's
                    // Call-ID: sipp must not keep that call as dead.
                    "-deadcall_wait", "1", "-timeout", "30s", "-timeout_error", "-nostdin", "-trace_msg",
                    "-message_file", messages.toString());
            process = new ProcessBuilder(PeerGuard.command(argv)).redirectErrorStream(true)
                    .redirectOutput(log.toFile()).start();
            long end = System.nanoTime() + 10_000_000_000L;
            while (!KamailioRegistrar.bound(sipPort) && System.nanoTime() < end && process.isAlive()) {
                Thread.sleep(50);
            }
            if (!process.isAlive() || !KamailioRegistrar.bound(sipPort)) {
                process.destroyForcibly().onExit().join();
                fail("sipp does not listen; see " + log);
            }
        }

        /** sipp ran all its calls and each held (the display name in every INVITE's From). */
        void awaitDone() throws InterruptedException {
            assertTrue(process.waitFor(20, TimeUnit.SECONDS), "sipp finished");
            assertEquals(0, process.exitValue(), "sipp's scenario held (display name in From); see " + log);
        }

        @Override
        public void close() throws IOException {
            if (process.isAlive()) {
                process.destroyForcibly().onExit().join();
                return; // The logs stay for the failure.
            }
            if (process.exitValue() == 0) {
                Files.deleteIfExists(log);
                Files.deleteIfExists(messages);
            }
        }
    }

    @BeforeEach
    void displayName() {
        assertEquals(0, NativeSipBridge.nativeProductSetDisplayNameAccount(1,
                DISPLAY_NAME.getBytes(StandardCharsets.US_ASCII)));
    }

    @AfterEach
    void noDisplayName() {
        assertEquals(0, NativeSipBridge.nativeProductSetDisplayNameAccount(1, new byte[0]));
    }

    /**
     * Dials and follows the call until it is answered; frames of an earlier
     * call still queued (the answer to its hang-up) are passed over.
     */
    private static Peer.Call answered(Peer a, String target) throws InterruptedException {
        a.dial(target);
        Peer.Call call;
        long id = 0;
        while ((call = a.nextCall(10_000)) != null && call.state() != Peer.ACTIVE) {
            if (id == 0 && call.state() == Peer.DIALING) {
                id = call.callId();
            }
            assertTrue(call.callId() != id || call.state() < Peer.ENDED, "the call failed: " + call + "; notes "
                    + a.notes());
        }
        assertNotNull(call, "the call to " + target + " was answered");
        return call;
    }

    private static void hangUp(Peer a, Peer.Call call) throws InterruptedException {
        a.hangup(call);
        Peer.Call c;
        while ((c = a.nextCall(10_000)) != null && c.state() != Peer.ENDED) {
            // Ending, then ended.
        }
        assertNotNull(c, "the call ended");
    }

    /** One channel of interleaved stereo samples. */
    private static short[] channel(short[] stereo, int count, int which) {
        short[] out = new short[count / 2];
        for (int i = 0; i < out.length; i++) {
            out[i] = stereo[2 * i + which];
        }
        return out;
    }

    @Test
    void registersCallsWithDisplayNameAndRecordsTheEcho() throws Exception {
        Wav.writeTone(Path.of(System.getenv("QUORVANEX_AUDIO_INPUT")), 440, 60);
        // 3 s of recording: 150 blocks.
        short[] recording = new short[150 * BLOCK];
        int recorded = 0;
        long[] stats;
        int mediaPort;
        // The REGISTER, the call and the REGISTER that ends the binding.
        try (Far far = new Far(3)) {
            mediaPort = far.mediaPort;
            try (Peer a = new Peer()) {
                // Registered only if the 200 with the received parameter was taken.
                a.register("700100301", far.sipPort);
                Peer.Call call = answered(a, "5550100");
                long session = NativeSipBridge.nativeRecordingStart(call.generation(), call.callId());
                assertTrue(session > 0, "recording started: " + session);
                short[] pcm = new short[16 * BLOCK];
                long[] info = new long[4];
                long stop = System.nanoTime() + 10_000_000_000L;
                while (recorded < recording.length && System.nanoTime() < stop) {
                    int blocks = NativeSipBridge.nativeRecordingPull(session, pcm, info);
                    assertTrue(blocks >= 0, "pull: " + blocks);
                    int values = Math.min(blocks * BLOCK, recording.length - recorded);
                    System.arraycopy(pcm, 0, recording, recorded, values);
                    recorded += values;
                    Thread.sleep(40);
                }
                stats = NativeSipBridge.nativeProductDiagnosticsRtpStats();
                assertEquals(0, NativeSipBridge.nativeRecordingStop(session));
                hangUp(a, call);
            }
            far.awaitDone();
        }

        assertEquals(recording.length, recorded, "3 s recorded");
        Wav.Heard local = Wav.analyse(channel(recording, recorded, 0), RECORDING_RATE);
        Wav.Heard remote = Wav.analyse(channel(recording, recorded, 1), RECORDING_RATE);
        assertTrue(local.holds(440), "left: our own tone, not " + local);
        assertTrue(remote.holds(440), "right: the echo of our tone, not " + remote);
        // Media went to the address of the answer, whatever the registrar said of ours.
        assertEquals(mediaPort, stats[16], "first transmit peer's port");
        assertTrue(stats[3] > 0 && stats[4] == 172 * stats[3], "echo received: " + stats[3]);
    }

    /** The core's state in a runtime frame. */
    private static final int STATE_FAILED = 4;

    /** The runtime frames from index {@code from} on. */
    private static List<byte[]> framesFrom(RecordingCallback cb, int from) {
        List<byte[]> all = cb.frames();
        return all.subList(Math.min(from, all.size()), all.size());
    }

    /**
     * A logout right after an answered outgoing call, as the application
     * does it: the stop unregisters and the core goes idle without any
     * frame reporting a failure on the way (the ACK kept for the call's
     * 200 must not hold the SIP stack open until the stop's time limit).
     */
    @Test
    void stopRightAfterAnOutgoingCallGoesIdleWithoutFailure() throws Exception {
        Wav.writeTone(Path.of(System.getenv("QUORVANEX_AUDIO_INPUT")), 440, 60);
        // The REGISTER, the call and the REGISTER that ends the binding.
        try (Far far = new Far(3)) {
            RecordingCallback cb = new RecordingCallback();
            long h = NativeSipBridge.nativeRuntimeCreate(cb, 0);
            assertTrue(h > 0, "runtime created");
            try {
                long g = Frames.runtimeGeneration(cb.frames().get(0));
                assertEquals(0, NativeSipBridge.nativeRuntimeAccountSet(h, 1, g,
                        "700100302".getBytes(StandardCharsets.US_ASCII),
                        Peer.PASSWORD.getBytes(StandardCharsets.US_ASCII),
                        "127.0.0.1".getBytes(StandardCharsets.US_ASCII), far.sipPort, 1));
                assertEquals(0, NativeSipBridge.nativeRuntimePrimaryRegister(h, 2, true));
                assertEquals(0, NativeSipBridge.nativeRuntimeStart(h, 3, g));
                byte[] started = cb.awaitResponse(3);
                assertEquals(0, Frames.header(started).result(), "started");
                long running = Frames.runtimeGeneration(started);
                assertTrue(cb.await(r -> LocalPeer.reported(r, LocalPeer.STATE_RUNNING)), "registered");

                assertEquals(0, NativeSipBridge.nativeRuntimeCallDial(h, 4, running,
                        "5550100".getBytes(StandardCharsets.US_ASCII), 3));
                List<LocalPeer.CallFrame> seen = new ArrayList<>();
                LocalPeer.CallFrame active = LocalPeer.awaitCallState(h, LocalPeer.ACTIVE, seen);
                assertEquals(0, NativeSipBridge.nativeRuntimeCallHangup(h, 5, active.generation(), active.callId()));
                LocalPeer.awaitCallState(h, LocalPeer.ENDED, seen);

                int mark = cb.frames().size();
                long asked = System.nanoTime();
                assertEquals(0, NativeSipBridge.nativeRuntimeStop(h, 6, running));
                assertTrue(cb.await(r -> framesFrom(r, mark).stream().anyMatch(
                        f -> Frames.header(f).operation() == 6 && LocalPeer.state(f) == LocalPeer.STATE_IDLE)),
                        "core idle after the stop");
                System.out.printf("stop after an outgoing call: idle after %d ms%n",
                        (System.nanoTime() - asked) / 1_000_000L);
                for (byte[] f : framesFrom(cb, mark)) {
                    Frames.Header header = Frames.header(f);
                    assertTrue(LocalPeer.state(f) != STATE_FAILED && header.result() >= 0,
                            "no failure reported by the stop: " + header + " state " + LocalPeer.state(f));
                }
            } finally {
                assertEquals(0, NativeSipBridge.nativeRuntimeDestroy(h));
            }
            far.awaitDone();
        }
    }

    /** The INVITEs sipp received for a target, each as its header lines. */
    private static List<List<String>> invitesTo(Path messages, String target) throws IOException {
        List<List<String>> invites = new ArrayList<>();
        String text = Files.readString(messages, StandardCharsets.ISO_8859_1);
        for (String block : text.split("-{20,}")) {
            int at = block.indexOf("INVITE sip:" + target + "@");
            if (block.contains("message received") && at >= 0) {
                invites.add(List.of(block.substring(at).split("\r?\n")));
            }
        }
        return invites;
    }

    /**
     * With internal routing on (extension, subnet and a network), the
     * address the registrar reported makes the same-network key: a dial of a
     * three-digit extension carries it, a seven-digit number none.
     */
    @Test
    void internalDialCarriesTheNetworkKey() throws Exception {
        byte[] none = new byte[0];
        assertEquals(0, NativeSipBridge.nativeInternalSettings(1, true, true, "101".getBytes(StandardCharsets.US_ASCII),
                "+48221234567".getBytes(StandardCharsets.US_ASCII), "127.0.0.1".getBytes(StandardCharsets.US_ASCII), 8,
                1, 1));
        try (Far far = new Far(4)) {
            try (Peer a = new Peer()) {
                a.register("700100301", far.sipPort);
                hangUp(a, answered(a, "5550100"));
                hangUp(a, answered(a, "123"));
            }
            far.awaitDone();
            List<List<String>> internal = invitesTo(far.messages, "123");
            List<List<String>> external = invitesTo(far.messages, "5550100");
            assertEquals(1, internal.size());
            assertEquals(1, external.size());
            List<String> keys = internal.get(0).stream().filter(l -> l.startsWith("X-Quorvanex-Net:")).toList();
            assertEquals(1, keys.size(), internal.get(0).toString());
            assertTrue(keys.get(0).matches("X-Quorvanex-Net: v1;[0-9a-f]{24}"), keys.get(0));
            assertTrue(external.get(0).stream().noneMatch(l -> l.startsWith("X-Quorvanex-Net")),
                    external.get(0).toString());
        } finally {
            assertEquals(0, NativeSipBridge.nativeInternalSettings(0, false, false, none, none, none, 0, 0, 0));
        }
    }
}
