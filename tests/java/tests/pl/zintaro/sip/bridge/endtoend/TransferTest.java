package pl.zintaro.sip.bridge.endtoend;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.function.Predicate;
import java.util.function.Supplier;

import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

import pl.zintaro.demo.Peer;
import pl.zintaro.demo.Wav;
import pl.zintaro.sip.bridge.NativeSipBridge;
import pl.zintaro.sip.bridge.support.Library;

/**
 * Transfers between processes of the production library through kamailio
 * (registrar and relay, which logs the Referred-By and Replaces headers of
 * every INVITE it hands to a registered user): this JVM is A and calls B;
 * B and C are peer JVMs that answer every call and print their call frames
 * and transfer snapshots. A drives the transfer natives and follows its own
 * snapshots until they show the outcome.
 */
class TransferTest {
    private static final String A = "700100301";
    private static final String B = "700100302";
    private static final String C = "700100303";
    private static final long WAIT_NANOS = 30_000_000_000L;

    /** Blind-transfer phases and consultation phases and outcomes the rows reach. */
    private static final int BLIND_SUCCEEDED = 3;
    private static final int BLIND_FAILED = 4;
    private static final int CONSULT_HELD = 2;
    private static final int CONSULT_TALKING = 5;
    private static final int CONSULT_RETURNED = 11;
    private static final int CONSULT_TRANSFERRED = 13;
    private static final int ACTION_RETURN = 2;
    private static final int ACTION_TRANSFER = 3;

    @BeforeAll
    static void prepare() throws IOException {
        Library.load();
        AudioFiles.prepare();
        Wav.writeTone(Path.of(System.getenv("QUORVANEX_AUDIO_INPUT")), 440, 60);
    }

    private static byte[] ascii(String s) {
        return s.getBytes(StandardCharsets.US_ASCII);
    }

    private static ByteBuffer le(byte[] snapshot) {
        return ByteBuffer.wrap(snapshot).order(ByteOrder.LITTLE_ENDIAN);
    }

    private static long revision(byte[] snapshot) {
        return le(snapshot).getLong(24);
    }

    /**
     * Reads a snapshot until a publication newer than `after` satisfies
     * `done`; fails at once on one that satisfies `failed`, or after the wait.
     */
    private static ByteBuffer awaitSnapshot(Supplier<byte[]> read, long after, Predicate<ByteBuffer> done,
            Predicate<ByteBuffer> failed, Peer a) throws InterruptedException {
        List<String> seen = new ArrayList<>();
        long end = System.nanoTime() + WAIT_NANOS;
        long last = after;
        while (System.nanoTime() < end) {
            byte[] s = read.get();
            if (revision(s) > last) {
                last = revision(s);
                String line = s[0] == 'B' ? PeerJvm.blindLine(s) : PeerJvm.consultLine(s);
                seen.add(line);
                if (done.test(le(s))) {
                    return le(s);
                }
                if (failed.test(le(s))) {
                    throw new AssertionError("A's transfer failed: " + seen + "; notes " + a.notes());
                }
            }
            Thread.sleep(20);
        }
        throw new AssertionError("A's snapshots never reached the outcome: " + seen);
    }

    private static ByteBuffer awaitBlind(long after, int phase, Peer a) throws InterruptedException {
        return awaitSnapshot(NativeSipBridge::nativeBlindTransferSnapshot, after, s -> s.getInt(12) == phase,
                s -> s.getInt(12) == BLIND_FAILED, a);
    }

    /** A consultation phase; a failed, ended or unknown outcome (3, 2 unless awaited, 5) stops the wait. */
    private static ByteBuffer awaitConsult(long after, int phase, Peer a) throws InterruptedException {
        return awaitSnapshot(NativeSipBridge::nativeConsultSnapshot, after, s -> s.getInt(8) == phase,
                s -> s.getInt(12) == 3 || s.getInt(12) == 5 || (s.getInt(12) == 2 && phase != CONSULT_RETURNED), a);
    }

    /** Pulls A's call frames until one shows the state; every frame pulled is kept. */
    private static Peer.Call awaitCall(Peer a, int state, List<Peer.Call> seen) throws InterruptedException {
        long end = System.nanoTime() + WAIT_NANOS;
        while (System.nanoTime() < end) {
            Peer.Call c = a.nextCall(100);
            if (c != null) {
                seen.add(c);
                if (c.state() == state) {
                    return c;
                }
            }
        }
        throw new AssertionError("A's call never reached state " + state + "; saw " + seen);
    }

    /** The three parties, registered, and A's call to B answered on both sides. */
    private static final class Parties implements AutoCloseable {
        final KamailioRegistrar kamailio;
        final PeerJvm b;
        final PeerJvm c;
        final Peer a = new Peer();
        final List<Peer.Call> frames = new ArrayList<>();
        Peer.Call call;

        Parties() throws Exception {
            kamailio = new KamailioRegistrar(System.getProperty("zintaro.kamailio.relay"), new String[0]);
            PeerJvm started = null;
            PeerJvm other = null;
            try {
                started = new PeerJvm("B", kamailio.port(), B, 1000);
                other = new PeerJvm("C", kamailio.port(), C, 1500);
                started.await("REGISTERED");
                other.await("REGISTERED");
                a.register(A, kamailio.port());
                a.dial(B);
                call = awaitCall(a, Peer.ACTIVE, frames);
                started.await("CALL state=" + Peer.ACTIVE + " ");
            } catch (Exception | AssertionError e) {
                a.close();
                for (PeerJvm p : new PeerJvm[] {other, started}) {
                    if (p != null) {
                        p.close();
                    }
                }
                kamailio.close();
                throw e;
            }
            b = started;
            c = other;
        }

        /** The INVITEs kamailio relayed to a user, as logged. */
        List<String> relayedTo(String user) throws IOException {
            return kamailio.logged("RELAY-IN to=" + user + " ");
        }

        @Override
        public void close() {
            a.close();
            c.close();
            b.close();
            kamailio.close();
        }
    }

    @Test
    void blindTransferMovesBToC() throws Exception {
        try (Parties p = new Parties()) {
            long before = revision(NativeSipBridge.nativeBlindTransferSnapshot());
            assertEquals(0, NativeSipBridge.nativeBlindTransferStart(p.call.generation(), p.call.callId(), ascii(C)));

            ByteBuffer s = awaitBlind(before, BLIND_SUCCEEDED, p.a);
            assertEquals(0x31525442, s.getInt(0), "BTR1");
            assertEquals(1, s.getInt(8), "we transfer");
            assertEquals(202, s.getInt(16), "the REFER was accepted");
            assertTrue(s.getLong(32) > 0, "transfer id");
            assertEquals(p.call.generation(), s.getLong(40));
            assertEquals(p.call.callId(), s.getLong(48));
            assertEquals(C, new String(s.array(), 64, s.getInt(56), StandardCharsets.US_ASCII));
            awaitCall(p.a, Peer.ENDED, p.frames);

            // B dialled C itself, naming A as the referrer; C answered B.
            p.c.await("FROM user=" + B);
            p.c.await("CALL state=" + Peer.ACTIVE + " ");
            p.b.await("BTR1 direction=2 phase=3 code=200 flags=0 user=" + C + " by=" + A);
            List<String> toC = p.relayedTo(C);
            assertEquals(1, toC.size(), toC.toString());
            assertTrue(toC.get(0).contains(" by=<sip:" + A + "@127.0.0.1"), "C is told A referred B: " + toC);
            assertTrue(toC.get(0).contains(" rp=<null> "), "a blind transfer replaces nothing: " + toC);
            assertFalse(p.b.said("CALL state=" + Peer.ENDED + " "), "B's call went on, now with C");

            p.b.command("hangup");
            p.c.await("CALL state=" + Peer.ENDED + " ");
        }
    }

    @Test
    void consultTransferJoinsBAndCByReplaces() throws Exception {
        try (Parties p = new Parties()) {
            long generation = p.call.generation();
            long callId = p.call.callId();
            long before = revision(NativeSipBridge.nativeConsultSnapshot());
            assertEquals(0, NativeSipBridge.nativeConsultStart(generation, callId, ascii(C)), "hold B and dial C");

            ByteBuffer talking = awaitConsult(before, CONSULT_TALKING, p.a);
            long id = talking.getLong(32);
            assertTrue(id > 0);
            assertEquals(0b11011, talking.getInt(20) & 0b11011, "held, C answered, return and transfer possible");
            p.c.await("FROM user=" + A);

            long blindBefore = revision(NativeSipBridge.nativeBlindTransferSnapshot());
            assertEquals(0, NativeSipBridge.nativeConsultAction(generation, callId, id, ACTION_TRANSFER));
            ByteBuffer done = awaitConsult(revision(talking.array()), CONSULT_TRANSFERRED, p.a);
            assertEquals(0x31525443, done.getInt(0), "CTR1");
            assertEquals(4, done.getInt(12), "transferred");
            assertEquals(id, done.getLong(32));
            assertEquals(200, done.getInt(56), "B reported C's answer");
            ByteBuffer refer = le(NativeSipBridge.nativeBlindTransferSnapshot());
            assertTrue(refer.getLong(24) > blindBefore, "the REFER went through the blind transfer");
            assertEquals(1, refer.getInt(8));
            assertEquals(BLIND_SUCCEEDED, refer.getInt(12));
            awaitCall(p.a, Peer.ENDED, p.frames);

            // B's INVITE to C named the A-C dialog; C let it take that call's place.
            p.b.await("BTR1 direction=2 phase=3 code=200 flags=0 user=" + C + " by=" + A);
            p.c.await("BTR1 direction=2 phase=3 code=200 flags=8 user=" + B);
            List<String> toC = p.relayedTo(C);
            assertEquals(2, toC.size(), toC.toString());
            String consultCallId = toC.get(0).substring(toC.get(0).indexOf(" ci=") + 4).trim();
            assertTrue(toC.get(0).contains(" rp=<null> "), toC.toString());
            assertTrue(toC.get(1).contains(" rp=" + consultCallId + ";to-tag="), "Replaces names A's call to C: "
                    + toC);
            assertTrue(toC.get(1).contains(" by=<sip:" + A + "@127.0.0.1"), toC.toString());
            assertFalse(p.b.said("CALL state=" + Peer.ENDED + " "), "B's call went on, now with C");
            // A ended both of its calls: what B and C receive now, they receive from each other.
            p.b.awaitReceived(p.b.rtpReceived() + 25);
            p.c.awaitReceived(p.c.rtpReceived() + 25);

            p.b.command("hangup");
            p.c.await("CALL state=" + Peer.ENDED + " ");
        }
    }

    @Test
    void consultationReturnsToB() throws Exception {
        try (Parties p = new Parties()) {
            long generation = p.call.generation();
            long callId = p.call.callId();
            long before = revision(NativeSipBridge.nativeConsultSnapshot());
            assertEquals(0, NativeSipBridge.nativeConsultStart(generation, callId, new byte[0]), "hold B");
            ByteBuffer held = awaitConsult(before, CONSULT_HELD, p.a);
            long id = held.getLong(32);
            assertEquals(0, NativeSipBridge.nativeConsultDial(generation, callId, id, ascii(C)));
            ByteBuffer talking = awaitConsult(revision(held.array()), CONSULT_TALKING, p.a);
            p.c.await("CALL state=" + Peer.ACTIVE + " ");

            assertEquals(0, NativeSipBridge.nativeConsultAction(generation, callId, id, ACTION_RETURN));
            ByteBuffer back = awaitConsult(revision(talking.array()), CONSULT_RETURNED, p.a);
            assertEquals(2, back.getInt(12), "ended by the user");
            assertEquals(2, back.getInt(16), "return requested");
            assertEquals(0, back.getInt(20) & 1, "B no longer held");
            p.c.await("CALL state=" + Peer.ENDED + " ");

            // A's call with B is the one still up; a hang-up ends it on both sides.
            Peer.Call f;
            while ((f = p.a.nextCall(0)) != null) {
                p.frames.add(f);
            }
            assertFalse(p.frames.stream().anyMatch(c -> c.state() == Peer.ENDED), "A's call went on: " + p.frames);
            assertFalse(p.b.said("CALL state=" + Peer.ENDED + " "), "B's call went on");
            // B sends again once A took it off hold, and A hears it.
            long[] back0 = NativeSipBridge.nativeProductDiagnosticsRtpStats();
            p.b.awaitReceived(p.b.rtpReceived() + 25);
            long end = System.nanoTime() + WAIT_NANOS;
            long[] now = back0;
            while (System.nanoTime() < end && now[3] <= back0[3] + 25) {
                Thread.sleep(100);
                now = NativeSipBridge.nativeProductDiagnosticsRtpStats();
            }
            assertTrue(now[3] > back0[3] + 25, "A receives B's audio again: " + back0[3] + " -> " + now[3]);
            p.a.hangup(p.call);
            awaitCall(p.a, Peer.ENDED, p.frames);
            p.b.await("CALL state=" + Peer.ENDED + " ");
        }
    }
}
