package pl.zintaro.sip.bridge.endtoend;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.lang.management.ManagementFactory;
import java.net.URISyntaxException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

import pl.zintaro.demo.Peer;
import pl.zintaro.demo.Wav;
import pl.zintaro.sip.bridge.NativeSipBridge;
import pl.zintaro.sip.bridge.support.PeerGuard;

/**
 * A peer running the production library in a JVM of its own (this JVM's
 * options and classes), registered at a registrar on 127.0.0.1 and playing
 * a tone from a directory of its own. It answers every incoming call and
 * reports, one line each on its standard output:
 *
 * <pre>
 * REGISTERED
 * CALL state=S generation=G id=I      every call frame
 * FROM user=U                         the caller of an incoming call
 * BTR1 direction=D phase=P code=C flags=F user=U by=B     each new blind-transfer snapshot
 * CTR1 phase=P outcome=O reason=R code=C flags=F user=U    each new consultation snapshot
 * RTP sent=S received=R               packets of the followed call, on "rtp"
 * </pre>
 *
 * Its standard input takes "hangup" (the call of the last frame), "rtp"
 * and "exit". The test side starts it, reads its lines and stops it by its own
 * process.
 */
public final class PeerJvm implements AutoCloseable {
    private static final long LINE_WAIT_NANOS = 20_000_000_000L;

    private final Process process;
    private final Writer input;
    private final String name;
    private final List<String> lines = new ArrayList<>();
    private final Path directory;

    /** Starts the peer with the login at the registrar's port, playing the tone. */
    public PeerJvm(String name, int registrarPort, String login, double tone) throws IOException {
        this.name = name;
        directory = Files.createTempDirectory("zt_java_peer_" + name + "_");
        Wav.writeTone(directory.resolve("tx.wav"), tone, 60);
        List<String> argv = new ArrayList<>();
        argv.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        argv.addAll(ManagementFactory.getRuntimeMXBean().getInputArguments());
        argv.addAll(List.of("-cp", classes(), PeerJvm.class.getName(), Integer.toString(registrarPort), login));
        ProcessBuilder pb = new ProcessBuilder(PeerGuard.command(argv)).redirectErrorStream(true);
        pb.environment().put("QUORVANEX_AUDIO", "aufile");
        pb.environment().put("QUORVANEX_AUDIO_INPUT", directory.resolve("tx.wav").toString());
        pb.environment().put("QUORVANEX_AUDIO_OUTPUT", directory.resolve("rx.wav").toString());
        process = pb.start();
        input = new OutputStreamWriter(process.getOutputStream(), StandardCharsets.US_ASCII);
        Thread relay = new Thread(this::relay, "peer-" + name);
        relay.setDaemon(true);
        relay.start();
    }

    private static String classes() {
        try {
            return Path.of(PeerJvm.class.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
        } catch (URISyntaxException e) {
            throw new IllegalStateException(e);
        }
    }

    /** Echoes the peer's lines (the test's console shows JNI warnings of every JVM) and keeps them. */
    private void relay() {
        try (BufferedReader r = new BufferedReader(
                new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
            String line;
            while ((line = r.readLine()) != null) {
                System.out.println(name + ": " + line);
                System.out.flush();
                synchronized (this) {
                    lines.add(line);
                    notifyAll();
                }
            }
        } catch (IOException e) {
            // The peer is gone; its lines so far stay.
        }
        synchronized (this) {
            notifyAll();
        }
    }

    public synchronized List<String> lines() {
        return new ArrayList<>(lines);
    }

    /** Whether the peer printed a line starting with the prefix so far. */
    public synchronized boolean said(String prefix) {
        return lines.stream().anyMatch(l -> l.startsWith(prefix));
    }

    /** The first line starting with the prefix, once printed; fails after the wait or when the peer ended. */
    public synchronized String await(String prefix) throws InterruptedException {
        long end = System.nanoTime() + LINE_WAIT_NANOS;
        while (true) {
            for (String l : lines) {
                if (l.startsWith(prefix)) {
                    return l;
                }
            }
            long left = (end - System.nanoTime()) / 1_000_000L;
            if (left <= 0 || !process.isAlive() && lines.stream().noneMatch(l -> l.startsWith(prefix))) {
                throw new AssertionError(name + " never said \"" + prefix + "\"; it said " + lines);
            }
            wait(Math.min(left, 100));
        }
    }

    /** The RTP packets the peer's followed call received so far, as the peer reports on "rtp". */
    public long rtpReceived() throws IOException, InterruptedException {
        long end = System.nanoTime() + LINE_WAIT_NANOS;
        int before = lines().size();
        command("rtp");
        synchronized (this) {
            while (true) {
                for (String l : lines.subList(before, lines.size())) {
                    if (l.startsWith("RTP ")) {
                        return Long.parseLong(l.substring(l.indexOf("received=") + 9));
                    }
                }
                if (!process.isAlive() || System.nanoTime() > end) {
                    throw new AssertionError(name + " reported no RTP counts; it said " + lines);
                }
                wait(100);
            }
        }
    }

    /** Asks until the peer received more than `packets` RTP packets; fails after the wait. */
    public void awaitReceived(long packets) throws IOException, InterruptedException {
        long end = System.nanoTime() + LINE_WAIT_NANOS;
        long last;
        while ((last = rtpReceived()) <= packets) {
            if (System.nanoTime() > end) {
                throw new AssertionError(name + " received " + last + " RTP packets, not more than " + packets);
            }
            Thread.sleep(200);
        }
    }

    public void command(String line) throws IOException {
        input.write(line + "\n");
        input.flush();
    }

    @Override
    public void close() {
        try {
            if (process.isAlive()) {
                command("exit");
                if (!process.waitFor(10, TimeUnit.SECONDS)) {
                    process.destroy();
                    if (!process.waitFor(5, TimeUnit.SECONDS)) {
                        process.destroyForcibly().waitFor();
                    }
                }
            }
        } catch (IOException e) {
            process.destroyForcibly();
        } catch (InterruptedException e) {
            process.destroyForcibly();
            Thread.currentThread().interrupt();
        }
        try (Stream<Path> files = Files.walk(directory)) {
            files.sorted(Comparator.reverseOrder()).forEach(f -> f.toFile().delete());
        } catch (IOException e) {
            // Only a temporary directory is left behind.
        }
    }

    // --- The peer process itself ------------------------------------------------------------

    private static ByteBuffer le(byte[] b) {
        return ByteBuffer.wrap(b).order(ByteOrder.LITTLE_ENDIAN);
    }

    private static String text(byte[] b, int offset, int size) {
        return new String(b, offset, Math.max(0, Math.min(size, 64)), StandardCharsets.UTF_8);
    }

    static String blindLine(byte[] s) {
        ByteBuffer b = le(s);
        return String.format("BTR1 direction=%d phase=%d code=%d flags=%d user=%s by=%s", b.getInt(8), b.getInt(12),
                b.getInt(16), b.getInt(20), text(s, 64, b.getInt(56)), new String(s, 128,
                        Math.max(0, Math.min(b.getInt(60), 128)), StandardCharsets.UTF_8));
    }

    static String consultLine(byte[] s) {
        ByteBuffer b = le(s);
        return String.format("CTR1 phase=%d outcome=%d reason=%d code=%d flags=%d user=%s", b.getInt(8),
                b.getInt(12), b.getInt(16), b.getInt(56), b.getInt(20), text(s, 64, b.getInt(60)));
    }

    private static void say(String line) {
        System.out.println(line);
        System.out.flush();
    }

    public static void main(String[] args) throws Exception {
        System.load(System.getProperty("zintaro.jni.library"));
        ConcurrentLinkedQueue<String> commands = new ConcurrentLinkedQueue<>();
        Thread reader = new Thread(() -> {
            try (BufferedReader r = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.US_ASCII))) {
                String line;
                while ((line = r.readLine()) != null) {
                    commands.add(line.trim());
                }
            } catch (IOException e) {
                // Treated as the end of the input.
            }
            commands.add("exit");
        }, "peer-commands");
        reader.setDaemon(true);
        reader.start();
        try (Peer peer = new Peer()) {
            peer.register(args[1], Integer.parseInt(args[0]));
            say("REGISTERED");
            Peer.Call last = null;
            long blindRevision = 0;
            long consultRevision = 0;
            while (true) {
                String c = commands.poll();
                if ("exit".equals(c)) {
                    break;
                }
                if ("hangup".equals(c) && last != null) {
                    peer.hangup(last);
                }
                if ("rtp".equals(c)) {
                    long[] stats = NativeSipBridge.nativeProductDiagnosticsRtpStats();
                    say("RTP sent=" + (stats == null ? -1 : stats[1]) + " received=" + (stats == null ? -1 : stats[3]));
                }
                Peer.Call call = peer.nextCall(50);
                if (call != null) {
                    last = call;
                    say("CALL state=" + call.state() + " generation=" + call.generation() + " id=" + call.callId());
                    if (call.state() == Peer.INCOMING) {
                        String from = peer.callerUser(call);
                        say("FROM user=" + from);
                        peer.accept(call);
                    }
                }
                byte[] blind = NativeSipBridge.nativeBlindTransferSnapshot();
                if (blind != null && le(blind).getLong(24) != blindRevision) {
                    blindRevision = le(blind).getLong(24);
                    say(blindLine(blind));
                }
                byte[] consult = NativeSipBridge.nativeConsultSnapshot();
                if (consult != null && le(consult).getLong(24) != consultRevision) {
                    consultRevision = le(consult).getLong(24);
                    say(consultLine(consult));
                }
            }
        }
        say("STOPPED");
        System.exit(0);
    }
}
