package pl.zintaro.sip.bridge.endtoend;

import java.io.IOException;
import java.net.DatagramSocket;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.SocketException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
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

    /**
     * A UDP port on 127.0.0.1 that nothing holds now, for a peer to bind.
     * Between this probe and the peer's own bind the port is free for anyone,
     * so it is drawn where nobody else draws: above both the kernel's range
     * for sockets bound to port 0 and the media layer's random RTP range
     * (1024-49152), in turn through that range by the count the native test
     * helpers share (a file under /tmp, read and written under its lock),
     * 8 apart: a peer given a media port binds the few after it too (sipp's
     * RTCP and video ports). With no room above the kernel's range, the
     * kernel picks.
     */
    static int freePort() throws IOException {
        int kernelHigh = 60999;
        try {
            String[] range = Files.readString(Path.of("/proc/sys/net/ipv4/ip_local_port_range")).trim().split("\\s+");
            kernelHigh = Integer.parseInt(range[1]);
        } catch (IOException | RuntimeException e) {
            // the usual range stands
        }
        int low = Math.max(kernelHigh, 49152) + 1;
        if (low + 256 > 65536) {
            return probe(0);
        }
        int apart = 8;
        int slots = (65536 - low) / apart;
        for (int i = 0; i < slots; i++) {
            int want = low + (int) Long.remainderUnsigned(sharedCount(), slots) * apart;
            if (probe(want) == want) {
                return want;
            }
        }
        return probe(0);
    }

    private static long sharedCount() throws IOException {
        try (FileChannel c = FileChannel.open(Path.of("/tmp/zt-test-port-count"), StandardOpenOption.READ,
                StandardOpenOption.WRITE, StandardOpenOption.CREATE)) {
            FileLock lock = c.lock();
            try {
                ByteBuffer b = ByteBuffer.allocate(4).order(ByteOrder.LITTLE_ENDIAN);
                long v = c.read(b, 0) == 4 ? Integer.toUnsignedLong(b.getInt(0)) : ProcessHandle.current().pid();
                b.clear();
                b.putInt(0, (int) (v + 1));
                c.write(b, 0);
                return v;
            } finally {
                lock.release();
            }
        }
    }

    private static int probe(int want) {
        try (DatagramSocket s = new DatagramSocket(new InetSocketAddress(InetAddress.getLoopbackAddress(), want))) {
            return s.getLocalPort();
        } catch (SocketException e) {
            return 0;
        }
    }

    /** How the kernel's socket tables write 127.0.0.1 and any address, as IPv4 and as IPv6. */
    private static final List<String> LOCAL_ADDRESSES = List.of("0100007F", "00000000",
            "0000000000000000FFFF00000100007F", "00000000000000000000000000000000");

    /**
     * Whether a UDP socket of any process is bound to 127.0.0.1 (or every
     * address) on the port, read from the kernel's socket tables. Binding the
     * port to find out would hold it for a moment, and a peer binding it in
     * that moment would fail to start.
     */
    static boolean bound(int port) {
        for (String table : List.of("/proc/net/udp", "/proc/net/udp6")) {
            List<String> lines;
            try {
                lines = Files.readAllLines(Path.of(table), StandardCharsets.US_ASCII);
            } catch (IOException e) {
                continue;
            }
            // "  sl: ADDRESS:PORT REMOTE:PORT ...", in hexadecimal; the first line holds the titles.
            for (String line : lines.subList(Math.min(1, lines.size()), lines.size())) {
                String[] columns = line.trim().split("\\s+");
                if (columns.length < 2) {
                    continue;
                }
                int sep = columns[1].indexOf(':');
                if (sep > 0 && LOCAL_ADDRESSES.contains(columns[1].substring(0, sep))
                        && Integer.parseInt(columns[1].substring(sep + 1), 16) == port) {
                    return true;
                }
            }
        }
        return false;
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

    /**
     * Each line of the log so far that holds the text, from that text on. The
     * log is read byte for byte: kamailio quotes what it received, which need
     * not be UTF-8.
     */
    public List<String> logged(String text) throws IOException {
        List<String> lines = new ArrayList<>();
        for (String l : Files.readAllLines(log, StandardCharsets.ISO_8859_1)) {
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
