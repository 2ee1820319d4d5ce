package pl.zintaro.sip.bridge.tests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;

import org.junit.jupiter.api.Test;

import pl.zintaro.sip.bridge.support.RecordingCallback;

class NotesTest {
    @Test
    void notesAndDatesReachTheCallbackFromAnyThread() throws InterruptedException {
        try (Runtime rt = new Runtime()) {
            rt.barrier();
            assertTrue(rt.callback.await(r -> r.dates().size() >= 2));
            // Worker notes, a note with bytes from outside that are not
            // printable ASCII, and a note from a thread the VM never saw.
            assertEquals(List.of("TEST_NOTE origin=worker seq=1", "TEST_NOTE origin=wire text=caf???? seq=1",
                    "TEST_NOTE origin=native seq=1"),
                    rt.callback.notes().stream().map(n -> n.replaceAll("seq=[0-9]+", "seq=1")).toList());
            assertEquals(List.of(new RecordingCallback.Date(3, "Wed, 16 Dec 2026 13:58:32 GMT"),
                    new RecordingCallback.Date(1, "Wed, 16 Dec 2026 13:58:32 G??")), rt.callback.dates());
            rt.barrier();
            assertEquals(6, rt.callback.notes().size());
        }
    }

    @Test
    void aDestroyedRuntimesCallbackHearsNoMoreNotes() throws InterruptedException {
        RecordingCallback old;
        try (Runtime rt = new Runtime()) {
            old = rt.callback;
            rt.barrier();
        }
        int heard = old.notes().size();
        try (Runtime rt = new Runtime()) {
            rt.barrier();
            assertEquals(3, rt.callback.notes().size());
        }
        assertEquals(heard, old.notes().size());
    }

    /** Throws from the note and Date methods. */
    static final class ThrowingNotes extends RecordingCallback {
        @Override
        public void onNativeRegistrationFailure(String note) {
            super.onNativeRegistrationFailure(note);
            throw new IllegalStateException("note");
        }

        @Override
        public void onNativeRegistrationDate(int slot, String date) {
            super.onNativeRegistrationDate(slot, date);
            throw new IllegalStateException("date");
        }
    }

    @Test
    void anExceptionFromANoteIsClearedAndChangesNothing() throws InterruptedException {
        try (Runtime rt = new Runtime(new ThrowingNotes())) {
            rt.barrier();
            assertTrue(rt.callback.await(r -> r.dates().size() >= 2));
            long request = rt.id();
            assertEquals(0, pl.zintaro.sip.bridge.NativeSipBridge.nativeRuntimeStatus(rt.handle, request));
            rt.callback.awaitResponse(request);
        }
    }
}
