package pl.zintaro.sip.bridge.devices;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

import pl.zintaro.sip.bridge.NativeSipBridge;
import pl.zintaro.sip.bridge.endtoend.KamailioRegistrar;
import pl.zintaro.sip.bridge.endtoend.LocalPeer;
import pl.zintaro.sip.bridge.endtoend.LocalPeer.CallFrame;
import pl.zintaro.sip.bridge.support.Library;
import pl.zintaro.sip.bridge.support.PeerGuard;
import pl.zintaro.sip.bridge.support.RecordingCallback;

/**
 * The production library in PulseAudio mode against a PulseAudio server of
 * the test's own (at PULSE_SERVER, two null sinks and two sine sources):
 * the source and sink chosen from Java carry the streams of a call that
 * sipp places directly to the library and Java answers, on an account
 * registered with kamailio so that it takes incoming calls.
 */
class DeviceChoiceTest {
    private static Path directory;
    private static Process server;

    static Path socket() {
        String address = System.getenv("PULSE_SERVER");
        if (address == null || !address.startsWith("unix:")) {
            throw new IllegalStateException("PULSE_SERVER names no unix socket");
        }
        return Path.of(address.substring(5));
    }

    static boolean accepts(Path socket) {
        try (SocketChannel c = SocketChannel.open(StandardProtocolFamily.UNIX)) {
            return c.connect(UnixDomainSocketAddress.of(socket));
        } catch (IOException e) {
            return false;
        }
    }

    @BeforeAll
    static void startServer() throws Exception {
        Library.load();
        Path socket = socket();
        directory = socket.getParent();
        // A fresh directory: the server keeps its state under it.
        if (Files.exists(directory)) {
            try (Stream<Path> files = Files.walk(directory)) {
                for (Path f : files.sorted(Comparator.reverseOrder()).toList()) {
                    Files.delete(f);
                }
            }
        }
        Files.createDirectories(directory);
        Files.writeString(Path.of(System.getenv("PULSE_CLIENTCONFIG")), "autospawn = no\n");
        ProcessBuilder pb = new ProcessBuilder(PeerGuard.command(List.of("pulseaudio", "-n", "--daemonize=no",
                "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr", "-L",
                "module-native-protocol-unix socket=" + socket + " auth-anonymous=1", "-L",
                "module-null-sink sink_name=zt_speaker_a", "-L", "module-null-sink sink_name=zt_speaker_b", "-L",
                "module-sine-source source_name=zt_mic_a frequency=440", "-L",
                "module-sine-source source_name=zt_mic_b frequency=1000")));
        pb.environment().put("HOME", directory.toString());
        pb.environment().put("XDG_RUNTIME_DIR", directory.toString());
        server = pb.redirectErrorStream(true).redirectOutput(directory.resolve("pulseaudio.log").toFile()).start();
        long end = System.nanoTime() + 10_000_000_000L;
        while (!accepts(socket)) {
            assertTrue(server.isAlive() && System.nanoTime() < end, "pulseaudio started; see its log in " + directory);
            Thread.sleep(50);
        }
    }

    @AfterAll
    static void stopServer() throws InterruptedException {
        if (server != null) {
            server.destroy();
            if (!server.waitFor(5, TimeUnit.SECONDS)) {
                server.destroyForcibly().waitFor();
            }
        }
    }

    /** The lines of `pactl list short WHAT`, split at tabs. */
    static List<String[]> pactl(String what) throws IOException, InterruptedException {
        Process p = new ProcessBuilder("pactl", "list", "short", what).redirectErrorStream(true).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(0, p.waitFor(), "pactl list short " + what + ": " + out);
        List<String[]> rows = new ArrayList<>();
        for (String line : out.split("\n")) {
            if (!line.isBlank()) {
                rows.add(line.split("\t"));
            }
        }
        return rows;
    }

    /** The index of the named sink or source. */
    static String index(String what, String name) throws IOException, InterruptedException {
        for (String[] row : pactl(what)) {
            if (row.length > 1 && row[1].equals(name)) {
                return row[0];
            }
        }
        throw new AssertionError("no " + what + " named " + name);
    }

    /** Whether some stream of the list (sink-inputs or source-outputs) is on the device. */
    static boolean streamOn(String streams, String device) throws IOException, InterruptedException {
        return pactl(streams).stream().anyMatch(row -> row.length > 1 && row[1].equals(device));
    }

    @Test
    void theChosenSourceAndSinkCarryTheCall() throws Exception {
        try (KamailioRegistrar registrar = new KamailioRegistrar()) {
            theChosenDevicesCarryACallTo(LocalPeer.startRegistered(new RecordingCallback(), registrar.port()));
        }
    }

    static void theChosenDevicesCarryACallTo(long h) throws Exception {
        byte[] mic = "zt_mic_b".getBytes(StandardCharsets.US_ASCII);
        byte[] speaker = "zt_speaker_b".getBytes(StandardCharsets.US_ASCII);
        Path log = Files.createTempFile("zt_java_sipp_", ".log");
        Process peer = null;
        try {
            assertEquals(0, NativeSipBridge.nativeDesktopAudioDevices(mic, speaker));
            String sink = index("sinks", "zt_speaker_b");
            String source = index("sources", "zt_mic_b");

            peer = LocalPeer.sipp("answered.xml", LocalPeer.sipPort(), log);
            List<CallFrame> seen = new ArrayList<>();
            CallFrame call = LocalPeer.awaitCallState(h, LocalPeer.INCOMING, seen);
            assertEquals(0, NativeSipBridge.nativeRuntimeCallAccept(h, 10, call.generation(), call.callId()));
            LocalPeer.awaitCallState(h, LocalPeer.ACTIVE, seen);

            long end = System.nanoTime() + RecordingCallback.WAIT_MILLIS * 1_000_000L;
            while (!(streamOn("sink-inputs", sink) && streamOn("source-outputs", source))) {
                assertTrue(System.nanoTime() < end, "streams on the chosen devices: playback "
                        + streamOn("sink-inputs", sink) + ", record " + streamOn("source-outputs", source));
                Thread.sleep(50);
            }
            // Nothing on the devices that were not chosen.
            assertTrue(!streamOn("sink-inputs", index("sinks", "zt_speaker_a")), "nothing on the other sink");
            assertTrue(!streamOn("source-outputs", index("sources", "zt_mic_a")), "nothing from the other source");

            assertEquals(0, NativeSipBridge.nativeRuntimeCallHangup(h, 11, call.generation(), call.callId()));
            assertTrue(peer.waitFor(20, TimeUnit.SECONDS), "sipp finished");
            assertEquals(0, peer.exitValue(), "sipp's scenario held; see " + log);
        } finally {
            if (peer != null && peer.isAlive()) {
                peer.destroyForcibly().waitFor();
            }
            assertEquals(0, NativeSipBridge.nativeRuntimeDestroy(h));
            Files.deleteIfExists(log);
        }
    }
}
