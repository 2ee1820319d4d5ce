package pl.zintaro.sip.bridge.variant;

import static org.junit.jupiter.api.Assertions.assertThrows;

import org.junit.jupiter.api.Test;

import pl.zintaro.sip.bridge.support.Library;

class LoadWithoutRequiredNativeTest {
    @Test
    void loadingFails() {
        assertThrows(LinkageError.class, Library::load);
    }
}
