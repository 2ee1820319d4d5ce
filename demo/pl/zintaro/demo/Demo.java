package pl.zintaro.demo;

import java.io.IOException;
import java.net.BindException;
import java.net.DatagramSocket;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.SocketException;
import java.nio.file.Path;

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
 * Demo callee REGISTRAR_PORT LOGIN   (started by the caller)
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
                case "callee" -> callee(Integer.parseInt(args[1]), args[2]);
                default -> throw new DemoFailure("usage: Demo port | caller PORT WORK | callee PORT LOGIN");
            };
        } catch (IOException | RuntimeException e) {
            say("FAILED: " + (e instanceof DemoFailure ? e.getMessage() : e.toString()));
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

    private static int callee(int registrarPort, String login) throws IOException, InterruptedException {
        side = "callee";
        loadLibrary();
        Path received = audioFile("QUORVANEX_AUDIO_OUTPUT");
        try (Peer peer = new Peer()) {
            peer.register(login, registrarPort);
            say("registered as " + login);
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

    private static int caller(int registrarPort, Path work) throws IOException, InterruptedException {
        side = "caller";
        loadLibrary();
        Path received = audioFile("QUORVANEX_AUDIO_OUTPUT");
        Wav.writeTone(audioFile("QUORVANEX_AUDIO_INPUT"), CALLER_TONE, TONE_SECONDS);
        awaitRegistrar(registrarPort);
        say("registrar (kamailio) on 127.0.0.1:" + registrarPort);
        try (CalleeProcess callee = new CalleeProcess(registrarPort, CALLEE, work.resolve("callee"), CALLEE_TONE)) {
            callee.awaitRegistered();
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
            boolean calleeHeard = callee.awaitExit() == 0;
            if (heard && calleeHeard) {
                say("each side heard the other");
                return 0;
            }
            say("FAILED: " + (heard ? "" : "the caller did not hear the callee; ")
                    + (calleeHeard ? "" : "the callee failed or did not hear the caller"));
            return 1;
        }
    }
}
