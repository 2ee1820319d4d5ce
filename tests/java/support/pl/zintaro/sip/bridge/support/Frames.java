package pl.zintaro.sip.bridge.support;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;

/** Little-endian readers of the frames and writers of call-set requests. */
public final class Frames {
    public static final int RUNTIME_SIZE = 72;
    public static final int CALL_SIZE = 104;
    public static final int CALLER_ID_SIZE = 576;
    public static final int CALL_SET_SIZE = 4096;

    private Frames() {}

    private static ByteBuffer le(byte[] frame) {
        return ByteBuffer.wrap(frame).order(ByteOrder.LITTLE_ENDIAN);
    }

    public static String magic(byte[] frame) {
        return new String(frame, 0, 4, StandardCharsets.US_ASCII);
    }

    /** Header shared by the runtime, call and caller-id frames. */
    public record Header(String magic, int version, int kind, long requestId, int operation, int result) {}

    public static Header header(byte[] frame) {
        ByteBuffer b = le(frame);
        return new Header(magic(frame), b.getShort(4) & 0xffff, b.getShort(6) & 0xffff, b.getLong(8), b.getInt(16),
                b.getInt(20));
    }

    /** Runtime frame: generation at offset 24. */
    public static long runtimeGeneration(byte[] frame) {
        return le(frame).getLong(24);
    }

    /** The fields of a call-set frame this harness looks at. */
    public record CallSet(int kind, int response, int operation, int result, long requestId, long lossWatermark,
            long connectionId, long eventSequence) {}

    public static CallSet callSet(byte[] frame) {
        ByteBuffer b = le(frame);
        if (!magic(frame).equals("ZNC2") || b.getInt(4) != CALL_SET_SIZE || b.getInt(8) != 2) {
            throw new IllegalArgumentException("not a call-set frame");
        }
        int kind = b.getInt(12);
        int response = b.getInt(16);
        int result = b.getInt(24);
        // A snapshot body follows bind and snapshot responses that succeeded
        // and every push: its event sequence sits 72 bytes into it.
        boolean snapshot = ((kind == 1 || kind == 2) && response == 1 && result == 0) || kind == 3;
        long sequence = snapshot ? b.getLong(100 + 72) : 0;
        return new CallSet(kind, response, b.getInt(20), result, b.getLong(28), b.getLong(36), b.getLong(44 + 8),
                sequence);
    }

    /** A bind (1) or snapshot (2) request with the given session. */
    public static byte[] callSetRequest(int kind, int operation, long connectionId, String identity) {
        byte[] frame = new byte[CALL_SET_SIZE];
        ByteBuffer b = le(frame);
        b.put(0, "ZNC2".getBytes(StandardCharsets.US_ASCII));
        b.putInt(4, CALL_SET_SIZE);
        b.putInt(8, 2);
        b.putInt(12, kind);
        b.putInt(16, 0);
        b.putInt(20, operation);
        b.putInt(44, 56);
        b.putInt(48, 2);
        b.putLong(52, connectionId);
        byte[] id = identity.getBytes(StandardCharsets.US_ASCII);
        if (id.length != 36) {
            throw new IllegalArgumentException("a session identity has 36 characters");
        }
        b.put(60, id);
        return frame;
    }
}
