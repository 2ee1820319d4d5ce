package pl.zintaro.demo;

import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;

/**
 * The WAV files of the library's file audio mode: the tone a side plays as
 * its microphone, and what the other side's audio left in its received file.
 */
public final class Wav {
    /** Rate of the tones the demo writes (G.711's own). */
    public static final int RATE = 8000;
    private static final int HEADER = 44;
    /** Blocks quieter than this (RMS, dBFS) count as silence. */
    private static final double SILENCE_DBFS = -50;

    private Wav() {}

    /** Writes a 16-bit mono sine tone at half of full scale. */
    public static void writeTone(Path file, double frequency, int seconds) throws IOException {
        int samples = RATE * seconds;
        int data = samples * 2;
        ByteBuffer b = ByteBuffer.allocate(HEADER + data).order(ByteOrder.LITTLE_ENDIAN);
        b.put("RIFF".getBytes(StandardCharsets.US_ASCII)).putInt(36 + data);
        b.put("WAVEfmt ".getBytes(StandardCharsets.US_ASCII)).putInt(16).putShort((short) 1).putShort((short) 1);
        b.putInt(RATE).putInt(RATE * 2).putShort((short) 2).putShort((short) 16);
        b.put("data".getBytes(StandardCharsets.US_ASCII)).putInt(data);
        for (int i = 0; i < samples; i++) {
            b.putShort((short) Math.round(16384 * Math.sin(2 * Math.PI * frequency * i / RATE)));
        }
        Files.createDirectories(file.toAbsolutePath().getParent());
        Files.write(file, b.array());
    }

    /** What a stretch of received audio holds: its loudest frequency and level. */
    public record Heard(double frequency, double levelDbfs, double seconds) {
        public boolean holds(double expected) {
            return seconds > 0 && Math.abs(frequency - expected) <= 20;
        }

        @Override
        public String toString() {
            if (seconds == 0) {
                return "silence";
            }
            return String.format("%.0f Hz at %.1f dBFS over %.1f s", frequency, levelDbfs, seconds);
        }
    }

    /** The samples of a mono 16-bit file; a file still being written is read up to its last whole sample. */
    static short[] samples(Path file, long fromByte) throws IOException {
        try (RandomAccessFile f = new RandomAccessFile(file.toFile(), "r")) {
            byte[] header = new byte[HEADER];
            if (f.length() < HEADER) {
                return new short[0];
            }
            f.readFully(header);
            ByteBuffer h = ByteBuffer.wrap(header).order(ByteOrder.LITTLE_ENDIAN);
            if (h.getShort(22) != 1 || h.getShort(34) != 16 || h.getInt(24) != RATE) {
                throw new IOException(file + " is not 8 kHz mono 16-bit");
            }
            long start = Math.max(HEADER, fromByte);
            int n = (int) Math.max(0, (f.length() - start) / 2);
            byte[] raw = new byte[n * 2];
            f.seek(start);
            f.readFully(raw);
            short[] out = new short[n];
            ByteBuffer.wrap(raw).order(ByteOrder.LITTLE_ENDIAN).asShortBuffer().get(out);
            return out;
        }
    }

    /** The last second of a received file, or silence while it does not exist yet. */
    public static Heard lastSecond(Path file) throws IOException {
        if (!Files.exists(file)) {
            return new Heard(0, Double.NEGATIVE_INFINITY, 0);
        }
        return analyse(samples(file, Files.size(file) - 2L * RATE), RATE);
    }

    public static Heard whole(Path file) throws IOException {
        if (!Files.exists(file)) {
            return new Heard(0, Double.NEGATIVE_INFINITY, 0);
        }
        return analyse(samples(file, 0), RATE);
    }

    /** How much audio a file being written holds so far, in seconds (0 while it does not exist). */
    public static double seconds(Path file) throws IOException {
        if (!Files.exists(file)) {
            return 0;
        }
        return Math.max(0, Files.size(file) - HEADER) / 2.0 / RATE;
    }

    /** What a file holds between two points, in seconds from its first sample. */
    public static Heard span(Path file, double from, double to) throws IOException {
        if (!Files.exists(file) || to <= from) {
            return new Heard(0, Double.NEGATIVE_INFINITY, 0);
        }
        short[] s = samples(file, HEADER + 2L * Math.round(from * RATE));
        int n = (int) Math.min(s.length, Math.round((to - from) * RATE));
        return analyse(Arrays.copyOf(s, n), RATE);
    }

    /**
     * Goertzel power of 10 Hz steps from 100 Hz to 3.5 kHz over the 100 ms
     * blocks of mono samples at the rate that are not silent; the strongest
     * step is the tone heard.
     */
    public static Heard analyse(short[] s, int rate) {
        int block = rate / 10;
        int steps = 341;
        double[] power = new double[steps];
        double energy = 0;
        int loud = 0;
        for (int at = 0; at + block <= s.length; at += block) {
            double sum = 0;
            for (int i = at; i < at + block; i++) {
                sum += (double) s[i] * s[i];
            }
            if (dbfs(sum / block) < SILENCE_DBFS) {
                continue;
            }
            loud++;
            energy += sum;
            for (int k = 0; k < steps; k++) {
                power[k] += goertzel(s, at, block, 100 + 10 * k, rate);
            }
        }
        if (loud == 0) {
            return new Heard(0, Double.NEGATIVE_INFINITY, 0);
        }
        int best = 0;
        for (int k = 1; k < steps; k++) {
            if (power[k] > power[best]) {
                best = k;
            }
        }
        return new Heard(100 + 10 * best, dbfs(energy / ((double) loud * block)), loud / 10.0);
    }

    private static double dbfs(double meanSquare) {
        return 10 * Math.log10(meanSquare / (32768.0 * 32768.0) + 1e-20);
    }

    private static double goertzel(short[] s, int at, int n, double frequency, int rate) {
        double c = 2 * Math.cos(2 * Math.PI * frequency / rate);
        double q1 = 0;
        double q2 = 0;
        for (int i = at; i < at + n; i++) {
            double q0 = c * q1 - q2 + s[i];
            q2 = q1;
            q1 = q0;
        }
        return q1 * q1 + q2 * q2 - c * q1 * q2;
    }
}
