package pl.zintaro.demo;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.lang.management.ManagementFactory;
import java.net.URISyntaxException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

import pl.zintaro.demo.Peer.DemoFailure;

/**
 * The callee side of the demo in a JVM of its own, started with this JVM's
 * options and the classes of this one, its audio files in a directory of
 * its own (it plays the given tone). Its lines are printed as they come and
 * kept.
 */
public final class CalleeProcess implements AutoCloseable {
    private static final long REGISTER_WAIT_NANOS = 20_000_000_000L;

    private final Process process;
    private final List<String> lines = new ArrayList<>();
    private boolean registered;

    public CalleeProcess(int registrarPort, String login, Path directory, double tone) throws IOException {
        Wav.writeTone(directory.resolve("tx.wav"), tone, Demo.TONE_SECONDS);
        List<String> argv = new ArrayList<>();
        argv.add(ProcessHandle.current().info().command().orElse(Path.of(System.getProperty("java.home"), "bin",
                "java").toString()));
        argv.addAll(ManagementFactory.getRuntimeMXBean().getInputArguments());
        argv.addAll(List.of("-cp", classes(), Demo.class.getName(), "callee", Integer.toString(registrarPort),
                login));
        ProcessBuilder pb = new ProcessBuilder(argv).redirectErrorStream(true);
        pb.environment().put("QUORVANEX_AUDIO", "aufile");
        pb.environment().put("QUORVANEX_AUDIO_INPUT", directory.resolve("tx.wav").toString());
        pb.environment().put("QUORVANEX_AUDIO_OUTPUT", directory.resolve("rx.wav").toString());
        process = pb.start();
        Thread relay = new Thread(this::relay, "callee-output");
        relay.setDaemon(true);
        relay.start();
    }

    /** Where this class was loaded from (a test runner's own class path says nothing of it). */
    private static String classes() {
        try {
            return Path.of(Demo.class.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
        } catch (URISyntaxException e) {
            throw new DemoFailure("cannot locate the demo's classes: " + e.getMessage());
        }
    }

    private void relay() {
        try (BufferedReader r = new BufferedReader(
                new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
            String line;
            while ((line = r.readLine()) != null) {
                System.out.println(line);
                System.out.flush();
                synchronized (this) {
                    lines.add(line);
                    registered |= line.startsWith("callee: registered");
                    notifyAll();
                }
            }
        } catch (IOException e) {
            // The callee is gone; its exit status tells the rest.
        }
    }

    /** Every line the callee printed so far. */
    public synchronized List<String> lines() {
        return new ArrayList<>(lines);
    }

    /** Returns once the callee reported its registration; fails when it stopped or took too long. */
    public synchronized void awaitRegistered() throws InterruptedException {
        long end = System.nanoTime() + REGISTER_WAIT_NANOS;
        while (!registered) {
            long left = (end - System.nanoTime()) / 1_000_000L;
            if (!process.isAlive() || left <= 0) {
                throw new DemoFailure("the callee did not register");
            }
            wait(Math.min(left, 100));
        }
    }

    /** The callee's exit status once it finished on its own. */
    public int awaitExit() throws InterruptedException {
        if (!process.waitFor(30, TimeUnit.SECONDS)) {
            throw new DemoFailure("the callee did not finish");
        }
        return process.exitValue();
    }

    @Override
    public void close() {
        if (!process.isAlive()) {
            return;
        }
        process.destroy();
        try {
            if (!process.waitFor(5, TimeUnit.SECONDS)) {
                process.destroyForcibly().waitFor();
            }
        } catch (InterruptedException e) {
            process.destroyForcibly();
            Thread.currentThread().interrupt();
        }
    }
}
