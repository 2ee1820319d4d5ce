package pl.zintaro.sip.bridge.production;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;

import java.util.Arrays;

import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

import pl.zintaro.sip.bridge.NativeSipBridge;
import pl.zintaro.sip.bridge.support.Library;

/**
 * The production library loads, registers every native and reaches the
 * product layer: with no call the features have nothing to act on,
 * the device choice reaches the desktop audio routing (aufile mode here).
 */
class FeatureStandInsTest {
    @BeforeAll
    static void load() {
        Library.load();
    }

    static byte[] ones(int n) {
        byte[] b = new byte[n];
        Arrays.fill(b, (byte) '1');
        return b;
    }

    @Test
    void idleFeaturesAnswerWithoutACall() {
        byte[] target = "123".getBytes(java.nio.charset.StandardCharsets.US_ASCII);
        assertEquals(-1, NativeSipBridge.nativeBlindTransferStart(1, 1, ones(65)));
        // The waiting policy is stored (and switched off again); no system
        // hold exists for any pair, no waiting call has been published.
        assertEquals(0, NativeSipBridge.nativeWaitingPolicy(1, true));
        assertEquals(0, NativeSipBridge.nativeWaitingPolicy(1, false));
        assertEquals(-3, NativeSipBridge.nativeSystemHoldState(1, 1));
        assertEquals(0, NativeSipBridge.nativeProductSetDisplayNameAccount(1, target));
        assertEquals(-4, NativeSipBridge.nativeRecordingStart(1, 1));
        assertEquals(-3, NativeSipBridge.nativeRecordingPull(1, new short[640], new long[4]));
        long[] stats = new long[20];
        Arrays.fill(stats, 5);
        assertEquals(-3, NativeSipBridge.nativeRecordingStats(1, stats));
        assertArrayEquals(new long[20], stats);
        assertArrayEquals(new byte[768], NativeSipBridge.nativeWaitingSnapshot());
        assertArrayEquals(new long[20], NativeSipBridge.nativeProductDiagnosticsRtpStats());
        assertFalse(NativeSipBridge.nativeProductDiagnosticsInviteComplete());
        assertEquals(22, NativeSipBridge.nativeProductDiagnosticsTraceFd(-2));
    }

    @Test
    void blindTransferReachesTheTransferFeature() {
        // Nothing published yet: the snapshot names only its layout
        // ("BTR1", then version 1 and size 256 as 16-bit values, little-endian).
        byte[] snapshot = NativeSipBridge.nativeBlindTransferSnapshot();
        java.nio.ByteBuffer b = java.nio.ByteBuffer.wrap(snapshot).order(java.nio.ByteOrder.LITTLE_ENDIAN);
        assertEquals(256, snapshot.length);
        assertEquals(0x31525442, b.getInt(0));
        assertEquals(1, b.getShort(4));
        assertEquals(256, b.getShort(6));
        // A well-formed number is taken for the tick to act on.
        byte[] target = "123".getBytes(java.nio.charset.StandardCharsets.US_ASCII);
        assertEquals(0, NativeSipBridge.nativeBlindTransferStart(1, 1, target));
    }

    @Test
    void consultationReachesTheConsultFeature() {
        // Nothing published yet: "CTR1", version 1 and size 256, the rest zero.
        byte[] snapshot = NativeSipBridge.nativeConsultSnapshot();
        java.nio.ByteBuffer b = java.nio.ByteBuffer.wrap(snapshot).order(java.nio.ByteOrder.LITTLE_ENDIAN);
        assertEquals(256, snapshot.length);
        assertEquals(0x31525443, b.getInt(0));
        assertEquals(1, b.getShort(4));
        assertEquals(256, b.getShort(6));
        assertArrayEquals(new byte[248], Arrays.copyOfRange(snapshot, 8, 256));
        // No consultation to act on; a target that is no number is refused.
        assertEquals(-3, NativeSipBridge.nativeConsultAction(1, 1, 1, 2));
        assertEquals(-1, NativeSipBridge.nativeConsultStart(1, 1, "12a".getBytes(java.nio.charset.StandardCharsets.US_ASCII)));
    }

    @Test
    void internalSettingsReachTheRoutingFeature() {
        byte[] ext = "123".getBytes(java.nio.charset.StandardCharsets.US_ASCII);
        byte[] city = "+48221234567".getBytes(java.nio.charset.StandardCharsets.US_ASCII);
        byte[] local = "10.1.2.3".getBytes(java.nio.charset.StandardCharsets.US_ASCII);
        // "123" is no IPv4 address: refused whole, nothing stored.
        assertEquals(22, NativeSipBridge.nativeInternalSettings(1, true, true, ext, city, ext, 24, 0, 0));
        assertEquals(0, NativeSipBridge.nativeInternalSettings(1, true, true, ext, city, local, 24, 7, 1));
        assertEquals(0, NativeSipBridge.nativeInternalSettingsAccount(2, 1, true, true, ext, city));
        // Account 11 does not exist.
        assertEquals(22, NativeSipBridge.nativeInternalSettingsAccount(11, 1, true, true, ext, city));
    }

    @Test
    void theDeviceChoiceReachesTheAudioRouting() {
        // 95: the routing serves no device choice while audio goes to files.
        assertEquals(95, NativeSipBridge.nativeDesktopAudioDevices(ones(511), new byte[0]));
        assertEquals(-1, NativeSipBridge.nativeDesktopAudioDevices(ones(512), new byte[0]));
    }
}
