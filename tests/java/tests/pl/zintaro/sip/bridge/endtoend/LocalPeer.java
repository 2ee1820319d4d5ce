package pl.zintaro.sip.bridge.endtoend;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.net.DatagramSocket;
import java.net.InetAddress;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;

import pl.zintaro.sip.bridge.NativeSipBridge;
import pl.zintaro.sip.bridge.support.Frames;
import pl.zintaro.sip.bridge.support.PeerGuard;
import pl.zintaro.sip.bridge.support.RecordingCallback;

/**
 * The library as a peer on 127.0.0.1 without a configured listen port, and
 * sipp calling it directly on the port the library opened.
 */
public final class LocalPeer {
    public static final int INCOMING = 1;
    public static final int ACTIVE = 6;
    public static final int ENDED = 8;

    /** The core's state in a spontaneous runtime event. */
    public static final int STATE_IDLE = 0;
    public static final int STATE_RUNNING = 2;

    /** The account's login; sipp addresses its INVITEs to this user. */
    public static final String LOGIN = "bob";
    /** The password the test registrar accepts from every user. */
    private static final String PASSWORD = "zt-test-password";

    private LocalPeer() {}

    static int state(byte[] frame) {
        return ByteBuffer.wrap(frame).order(ByteOrder.LITTLE_ENDIAN).getInt(56);
    }

    /** Whether a spontaneous runtime event (operation 6) reported this core state. */
    public static boolean reported(RecordingCallback cb, int state) {
        return cb.frames().stream().anyMatch(f -> Frames.header(f).operation() == 6 && state(f) == state);
    }

    /**
     * A started runtime whose account is registered with the registrar on
     * this port, so that its user agent takes incoming calls; its handle
     * once the core runs.
     */
    public static long startRegistered(RecordingCallback cb, int registrarPort) throws InterruptedException {
        long h = create(cb, registrarPort, true);
        if (!cb.await(r -> reported(r, STATE_RUNNING))) {
            NativeSipBridge.nativeRuntimeDestroy(h);
            throw new AssertionError("core running after registration");
        }
        return h;
    }

    /**
     * A started runtime whose primary registration is switched off, so that
     * its account takes no incoming calls; the server it names is never
     * contacted.
     */
    public static long startUnregistered(RecordingCallback cb) throws InterruptedException {
        return create(cb, 9, false);
    }

    private static long create(RecordingCallback cb, int port, boolean register) throws InterruptedException {
        long h = NativeSipBridge.nativeRuntimeCreate(cb, 0);
        assertTrue(h > 0, "runtime created");
        long g = Frames.runtimeGeneration(cb.frames().get(0));
        assertEquals(0, NativeSipBridge.nativeRuntimeAccountSet(h, 1, g, LOGIN.getBytes(StandardCharsets.US_ASCII),
                PASSWORD.getBytes(StandardCharsets.US_ASCII), "127.0.0.1".getBytes(StandardCharsets.US_ASCII), port,
                1));
        assertEquals(0, NativeSipBridge.nativeRuntimePrimaryRegister(h, 2, register));
        assertEquals(0, NativeSipBridge.nativeRuntimeStart(h, 3, g));
        assertEquals(0, Frames.header(cb.awaitResponse(3)).result(), "started");
        return h;
    }

    /** The 127.0.0.1 UDP port of a socket this process holds open. */
    public static int loopbackUdpPort() throws IOException {
        Set<String> inodes = new HashSet<>();
        try (DirectoryStream<Path> fds = Files.newDirectoryStream(Path.of("/proc/self/fd"))) {
            for (Path fd : fds) {
                try {
                    String target = Files.readSymbolicLink(fd).toString();
                    if (target.startsWith("socket:[")) {
                        inodes.add(target.substring(8, target.length() - 1));
                    }
                } catch (IOException closedMeanwhile) {
                    // The JVM's own descriptors come and go.
                }
            }
        }
        for (String line : Files.readAllLines(Path.of("/proc/self/net/udp"))) {
            String[] f = line.trim().split("\\s+");
            if (f.length > 9 && inodes.contains(f[9]) && f[1].startsWith("0100007F:")) {
                return Integer.parseInt(f[1].substring(9), 16);
            }
        }
        return 0;
    }

    public static int sipPort() throws IOException {
        int port = loopbackUdpPort();
        assertNotEquals(0, port, "the library listens on 127.0.0.1");
        return port;
    }

    public record CallFrame(long generation, long callId, int state, int direction) {
        static CallFrame of(byte[] f) {
            ByteBuffer b = ByteBuffer.wrap(f).order(ByteOrder.LITTLE_ENDIAN);
            return new CallFrame(b.getLong(24), b.getLong(32), b.getInt(64), b.getInt(68));
        }
    }

    /** Pulls call frames until one shows the state; every frame pulled is kept. */
    public static CallFrame awaitCallState(long handle, int state, List<CallFrame> seen)
            throws InterruptedException {
        long end = System.nanoTime() + RecordingCallback.WAIT_MILLIS * 1_000_000L;
        while (System.nanoTime() < end) {
            byte[] f;
            while ((f = NativeSipBridge.nativeRuntimeCallNextFrame(handle)) != null) {
                assertEquals("ZNC1", Frames.magic(f));
                CallFrame c = CallFrame.of(f);
                seen.add(c);
                if (c.state() == state) {
                    return c;
                }
            }
            Thread.sleep(20);
        }
        throw new AssertionError("no call frame with state " + state + "; saw " + seen);
    }

    /**
     * Every call frame handed over within half a second. A call that an
     * INVITE created queues its frames before the INVITE's final answer;
     * the half second only covers the worker's hand-over to Java.
     */
    public static List<CallFrame> callFramesSettled(long handle) throws InterruptedException {
        List<CallFrame> seen = new ArrayList<>();
        long end = System.nanoTime() + 500_000_000L;
        do {
            byte[] f;
            while ((f = NativeSipBridge.nativeRuntimeCallNextFrame(handle)) != null) {
                seen.add(CallFrame.of(f));
            }
            Thread.sleep(20);
        } while (System.nanoTime() < end);
        return seen;
    }

    /**
     * sipp (-Dzintaro.sipp) running one call of a scenario from
     * -Dzintaro.sipp.scenarios against the port; it sends no media, the
     * media port only has to be a real one.
     */
    public static Process sipp(String scenario, int target, Path log) throws IOException {
        try (DatagramSocket media = new DatagramSocket(0, InetAddress.getLoopbackAddress())) {
            List<String> argv = new ArrayList<>(List.of(System.getProperty("zintaro.sipp"), "-sf",
                    Path.of(System.getProperty("zintaro.sipp.scenarios"), scenario).toString(), "-i", "127.0.0.1",
                    "-p", "0", "-m", "1", "-s", LOGIN, "-key", "mport", Integer.toString(media.getLocalPort()),
                    "-timeout", "20s", "-timeout_error", "-nostdin", "127.0.0.1:" + target));
            return new ProcessBuilder(PeerGuard.command(argv)).redirectErrorStream(true)
                    .redirectOutput(log.toFile()).start();
        }
    }
}
