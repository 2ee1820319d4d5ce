package pl.zintaro.sip.bridge.endtoend;

import java.io.IOException;
import java.net.BindException;
import java.net.DatagramSocket;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.SocketException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.stream.Stream;

import pl.zintaro.sip.bridge.support.PeerGuard;

/**
 * kamailio on 127.0.0.1 with a configuration (by default the registrar
 * named by -Dzintaro.kamailio.cfg), on a free UDP port, in a directory of
 * its own; stopped by its own process id.
 */
public final class KamailioRegistrar implements AutoCloseable {
    private static final String BINARY = "/usr/sbin/kamailio";

    private final Path directory;
    private final Path log;
    private final String cfg;
    private Process process;
    private int port;

    public KamailioRegistrar(String... defines) throws IOException, InterruptedException {
        this(System.getProperty("zintaro.kamailio.cfg"), defines);
    }

    public KamailioRegistrar(String cfg, String... defines) throws IOException, InterruptedException {
        if (cfg == null || cfg.isEmpty()) {
            throw new IllegalStateException("no kamailio configuration is named");
        }
        this.cfg = cfg;
        directory = Files.createTempDirectory("zt_java_kamailio_");
        log = directory.resolve("kamailio.log");
        for (int attempt = 0; attempt < 3 && process == null; attempt++) {
            start(defines);
        }
        if (process == null) {
            close();
            throw new IllegalStateException("kamailio did not start; see " + log);
        }
    }

    static int freePort() throws SocketException {
        try (DatagramSocket s = new DatagramSocket(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0))) {
            return s.getLocalPort();
        }
    }

    /** Whether something holds the UDP port on 127.0.0.1. */
    static boolean bound(int port) {
        try (DatagramSocket probe = new DatagramSocket(new InetSocketAddress(InetAddress.getLoopbackAddress(), port))) {
            return probe.getLocalPort() != port;
        } catch (BindException e) {
            return true;
        } catch (SocketException e) {
            return false;
        }
    }

    private void start(String[] defines) throws IOException, InterruptedException {
        port = freePort();
        List<String> argv = new ArrayList<>(List.of(BINARY, "-f", cfg, "-l", "udp:127.0.0.1:" + port, "-Y",
                directory.toString(), "-w", directory.toString(), "-m", "32", "-M", "4", "-DD", "-E"));
        for (String d : defines) {
            argv.add("-A");
            argv.add(d);
        }
        Process p = new ProcessBuilder(PeerGuard.command(argv)).redirectErrorStream(true)
                .redirectOutput(log.toFile()).start();
        long end = System.nanoTime() + 15_000_000_000L;
        while (System.nanoTime() < end && p.isAlive()) {
            if (bound(port)) {
                process = p;
                return;
            }
            Thread.sleep(50);
        }
        stop(p);
    }

    private static void stop(Process p) {
        p.destroy();
        try {
            if (!p.waitFor(5, java.util.concurrent.TimeUnit.SECONDS)) {
                PeerGuard.kill(p);
                p.waitFor();
            }
        } catch (InterruptedException e) {
            PeerGuard.kill(p);
            Thread.currentThread().interrupt();
        }
    }

    public int port() {
        return port;
    }

    /** The lines the registrar logged for each REGISTER so far. */
    public List<String> registers() throws IOException {
        return logged("REGISTER user=");
    }

    /** Each line of the log so far that holds the text, from that text on. */
    public List<String> logged(String text) throws IOException {
        List<String> lines = new ArrayList<>();
        for (String l : Files.readAllLines(log, StandardCharsets.UTF_8)) {
            int at = l.indexOf(text);
            if (at >= 0) {
                lines.add(l.substring(at));
            }
        }
        return lines;
    }

    @Override
    public void close() {
        if (process != null) {
            stop(process);
            process = null;
        }
        try (Stream<Path> files = Files.walk(directory)) {
            files.sorted(Comparator.reverseOrder()).forEach(f -> f.toFile().delete());
        } catch (IOException e) {
            // Only a temporary directory is left behind.
        }
    }
}
