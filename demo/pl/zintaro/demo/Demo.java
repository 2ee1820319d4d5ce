package pl.zintaro.demo;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.lang.management.ManagementFactory;
import java.net.BindException;
import java.net.DatagramSocket;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.SocketException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

import pl.zintaro.demo.Peer.Call;
import pl.zintaro.demo.Peer.DemoFailure;
import pl.zintaro.sip.bridge.NativeSipBridge;

/**
 * The loopback demo: two processes of the library, each a JVM with its own
 * runtime, register with the registrar on 127.0.0.1 and call each other.
 * The caller (login 1001) plays a 440 Hz tone, the callee (1002) a 1 kHz
 * tone, both from WAV files; each side checks it heard the other's tone in
 * the file its side received.
 *
 * <pre>
 * Demo port                          a free UDP port on 127.0.0.1
 * Demo caller REGISTRAR_PORT WORK    the caller; starts the callee itself
 * Demo callee REGISTRAR_PORT         (started by the caller)
 * </pre>
 *
 * The library is loaded from -Dzintaro.jni.library; each side's audio
 * files are named by QUORVANEX_AUDIO_INPUT and QUORVANEX_AUDIO_OUTPUT.
 */
public final class Demo {
    static final String CALLER = "1001";
    static final String CALLEE = "1002";
    static final double CALLER_TONE = 440;
    static final double CALLEE_TONE = 1000;
    /** How long the caller keeps the call up once answered. */
    static final int TALK_SECONDS = 4;
    /** The tones outlast the call by far. */
    static final int TONE_SECONDS = 60;
    private static final long STEP_WAIT_MILLIS = 15_000;

    private static String side = "demo";

    private Demo() {}

    static void say(String line) {
        System.out.println(side + ": " + line);
        System.out.flush();
    }

    public static void main(String[] args) {
        int code;
        try {
            code = switch (args.length > 0 ? args[0] : "") {
                case "port" -> freePort();
                case "caller" -> caller(Integer.parseInt(args[1]), Path.of(args[2]));
                case "callee" -> callee(Integer.parseInt(args[1]));
                default -> throw new DemoFailure("usage: Demo port | caller PORT WORK | callee PORT");
            };
        } catch (DemoFailure | IOException e) {
            say("FAILED: " + e.getMessage());
            code = 1;
        } catch (InterruptedException e) {
            say("FAILED: interrupted");
            code = 1;
        }
        System.exit(code);
    }

    private static int freePort() throws SocketException {
        try (DatagramSocket s = new DatagramSocket(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0))) {
            System.out.println(s.getLocalPort());
        }
        return 0;
    }

    private static Path audioFile(String variable) {
        String name = System.getenv(variable);
        if (name == null || name.isEmpty()) {
            throw new DemoFailure(variable + " is not set");
        }
        return Path.of(name);
    }

    private static void loadLibrary() {
        String path = System.getProperty("zintaro.jni.library");
        if (path == null || path.isEmpty()) {
            throw new DemoFailure("-Dzintaro.jni.library is not set");
        }
        System.load(path);
    }

    /** Waits until something holds the registrar's port on 127.0.0.1. */
    private static void awaitRegistrar(int port) throws InterruptedException {
        long end = System.nanoTime() + STEP_WAIT_MILLIS * 1_000_000L;
        while (System.nanoTime() < end) {
            try (DatagramSocket probe = new DatagramSocket(
                    new InetSocketAddress(InetAddress.getLoopbackAddress(), port))) {
                if (probe.getLocalPort() != port) {
                    return;
                }
            } catch (BindException taken) {
                return;
            } catch (SocketException e) {
                throw new DemoFailure("cannot probe port " + port + ": " + e.getMessage());
            }
            Thread.sleep(50);
        }
        throw new DemoFailure("no registrar listens on 127.0.0.1:" + port);
    }

    private static String stateName(int state) {
        return switch (state) {
            case Peer.INCOMING -> "incoming";
            case Peer.DIALING -> "dialling";
            case Peer.RINGING -> "ringing";
            case Peer.EARLY_MEDIA -> "early media";
            case 5 -> "accepting";
            case Peer.ACTIVE -> "answered";
            case 7 -> "ending";
            case Peer.ENDED -> "hung up";
            case Peer.FAILED -> "failed";
            default -> "state " + state;
        };
    }

    /**
     * Pulls call frames for up to the wait, printing each change of state,
     * until one shows a wanted state (or the wait is over: the last call
     * seen, or null when none came).
     */
    private static Call follow(Peer peer, Call last, long waitMillis, int... wanted) throws InterruptedException {
        long end = System.nanoTime() + waitMillis * 1_000_000L;
        Call current = last;
        while (true) {
            long left = (end - System.nanoTime()) / 1_000_000L;
            if (left <= 0) {
                return current;
            }
            Call c = peer.nextCall(left);
            if (c == null) {
                return current;
            }
            if (current == null || c.state() != current.state()) {
                say(stateName(c.state()) + (c.state() == Peer.ENDED ? " (end reason " + c.endReason() + ")" : ""));
            }
            current = c;
            for (int w : wanted) {
                if (c.state() == w) {
                    return c;
                }
            }
            if (c.state() == Peer.FAILED || c.state() == Peer.ENDED) {
                throw new DemoFailure("the call ended early (" + stateName(c.state()) + ", end reason "
                        + c.endReason() + ")");
            }
        }
    }

    /** One line of what the side hears right now. */
    private static void level(int second, Path received) throws IOException {
        long[] stats = NativeSipBridge.nativeProductDiagnosticsRtpStats();
        String rtp = stats == null ? "" : String.format("; RTP sent %d, received %d packets", stats[1], stats[3]);
        say(String.format("%2d s: hearing %s%s", second, Wav.lastSecond(received), rtp));
    }

    /** Prints what the side heard over the whole call; whether that is the tone expected. */
    private static boolean heard(Path received, double expected) throws IOException {
        Wav.Heard h = Wav.whole(received);
        boolean ok = h.holds(expected);
        say("heard " + h + (ok ? " - the other side's tone" : String.format(" - expected %.0f Hz", expected)));
        return ok;
    }

    private static int callee(int registrarPort) throws IOException, InterruptedException {
        side = "callee";
        loadLibrary();
        Path received = audioFile("QUORVANEX_AUDIO_OUTPUT");
        try (Peer peer = new Peer()) {
            peer.register(CALLEE, registrarPort);
            say("registered as " + CALLEE);
            Call call = follow(peer, null, 60_000, Peer.INCOMING);
            if (call == null || call.state() != Peer.INCOMING) {
                throw new DemoFailure("no call came");
            }
            String from = peer.callerUser(call);
            say("call from " + (from == null ? "an unknown caller" : from) + "; accepting");
            peer.accept(call);
            call = follow(peer, call, STEP_WAIT_MILLIS, Peer.ACTIVE);
            if (call.state() != Peer.ACTIVE) {
                throw new DemoFailure("the call was not answered");
            }
            for (int second = 1; second <= 30 && call.state() != Peer.ENDED; second++) {
                call = follow(peer, call, 1000, Peer.ENDED);
                if (call.state() != Peer.ENDED) {
                    level(second, received);
                }
            }
            if (call.state() != Peer.ENDED) {
                throw new DemoFailure("the caller did not hang up");
            }
        }
        say("stopped");
        return heard(received, CALLER_TONE) ? 0 : 1;
    }

    /** The callee: a second JVM like this one, its audio files in WORK/callee, its lines passed on. */
    private static Process startCallee(int registrarPort, Path work, CountDownLatch registered) throws IOException {
        Path own = work.resolve("callee");
        Wav.writeTone(own.resolve("tx.wav"), CALLEE_TONE, TONE_SECONDS);
        List<String> argv = new ArrayList<>();
        argv.add(ProcessHandle.current().info().command().orElse(Path.of(System.getProperty("java.home"), "bin",
                "java").toString()));
        argv.addAll(ManagementFactory.getRuntimeMXBean().getInputArguments());
        argv.addAll(List.of("-cp", System.getProperty("java.class.path"), Demo.class.getName(), "callee",
                Integer.toString(registrarPort)));
        ProcessBuilder pb = new ProcessBuilder(argv).redirectErrorStream(true);
        pb.environment().put("QUORVANEX_AUDIO", "aufile");
        pb.environment().put("QUORVANEX_AUDIO_INPUT", own.resolve("tx.wav").toString());
        pb.environment().put("QUORVANEX_AUDIO_OUTPUT", own.resolve("rx.wav").toString());
        Process p = pb.start();
        Thread relay = new Thread(() -> {
            try (BufferedReader r = new BufferedReader(
                    new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8))) {
                String line;
                while ((line = r.readLine()) != null) {
                    System.out.println(line);
                    System.out.flush();
                    if (line.startsWith("callee: registered")) {
                        registered.countDown();
                    }
                }
            } catch (IOException e) {
                // The callee is gone; its exit status tells the rest.
            }
        }, "callee-output");
        relay.setDaemon(true);
        relay.start();
        return p;
    }

    private static int caller(int registrarPort, Path work) throws IOException, InterruptedException {
        side = "caller";
        loadLibrary();
        Path received = audioFile("QUORVANEX_AUDIO_OUTPUT");
        Wav.writeTone(audioFile("QUORVANEX_AUDIO_INPUT"), CALLER_TONE, TONE_SECONDS);
        awaitRegistrar(registrarPort);
        say("registrar (kamailio) on 127.0.0.1:" + registrarPort);
        CountDownLatch calleeRegistered = new CountDownLatch(1);
        Process callee = startCallee(registrarPort, work, calleeRegistered);
        try {
            while (!calleeRegistered.await(100, TimeUnit.MILLISECONDS)) {
                if (!callee.isAlive()) {
                    throw new DemoFailure("the callee stopped before it registered");
                }
            }
            try (Peer peer = new Peer()) {
                peer.register(CALLER, registrarPort);
                say("registered as " + CALLER);
                say("calling " + CALLEE);
                peer.dial(CALLEE);
                Call call = follow(peer, null, STEP_WAIT_MILLIS, Peer.ACTIVE);
                if (call == null || call.state() != Peer.ACTIVE) {
                    throw new DemoFailure("the call was not answered");
                }
                for (int second = 1; second <= TALK_SECONDS; second++) {
                    call = follow(peer, call, 1000);
                    level(second, received);
                }
                say("hanging up");
                peer.hangup(call);
                call = follow(peer, call, STEP_WAIT_MILLIS, Peer.ENDED);
                if (call.state() != Peer.ENDED) {
                    throw new DemoFailure("the call did not end");
                }
            }
            say("stopped");
            boolean heard = heard(received, CALLEE_TONE);
            if (!callee.waitFor(30, TimeUnit.SECONDS)) {
                throw new DemoFailure("the callee did not finish");
            }
            boolean calleeHeard = callee.exitValue() == 0;
            if (heard && calleeHeard) {
                say("each side heard the other");
                return 0;
            }
            say("FAILED: " + (heard ? "" : "the caller did not hear the callee; ")
                    + (calleeHeard ? "" : "the callee failed or did not hear the caller"));
            return 1;
        } finally {
            if (callee.isAlive()) {
                callee.destroy();
                if (!callee.waitFor(5, TimeUnit.SECONDS)) {
                    callee.destroyForcibly().waitFor();
                }
            }
        }
    }
}
