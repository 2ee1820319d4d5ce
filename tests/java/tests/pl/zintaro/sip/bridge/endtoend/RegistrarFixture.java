package pl.zintaro.sip.bridge.endtoend;

import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;

import pl.zintaro.sip.bridge.support.Library;

/**
 * For test classes whose library account registers with kamailio: the
 * library loaded, the audio files prepared and one registrar per class,
 * stopped when the class is done.
 */
abstract class RegistrarFixture {
    static KamailioRegistrar registrar;

    @BeforeAll
    static void startRegistrar() throws Exception {
        Library.load();
        AudioFiles.prepare();
        registrar = new KamailioRegistrar();
    }

    @AfterAll
    static void stopRegistrar() {
        if (registrar != null) {
            registrar.close();
            registrar = null;
        }
    }
}
