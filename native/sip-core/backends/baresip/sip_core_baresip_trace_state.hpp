// The wire trace's shared state, for the trace writer and the sampled
// observers beside it. Everything here is guarded by z003_trace_lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string_view>

extern std::mutex z003_trace_lock;
extern int z003_trace_fd; // -1 while no trace is attached
extern uint32_t z003_trace_failed;

// Clears every sampling item at attach; at detach (`detach` true) only
// the dialog slots, the RTP send samples, the remembered call and the
// DTMF_WIRE once-flag.
void z003_samples_reset(bool detach);

// The monotonic clock through one replaceable reader (0 or -1, as
// clock_gettime); in milliseconds, false when it cannot be read.
int z003_monotonic_read(struct timespec *now);
bool z003_monotonic_ms(uint64_t *ms);
// Tests step the clock through this; NULL restores CLOCK_MONOTONIC.
void z003_monotonic_clock_set(int (*read)(struct timespec *now));

// Observers the event hub calls (declared for it in the product header):
// the closed call is no longer the remembered one; the first incoming
// call's ICE gathering; a received DTMF "1".
void z003_trace_unfollow(uint64_t call_instance_id);
void z003_ice_gathered_trace();
void z003_dtmf_rx_trace();
// The DTMF "1" line of the call adapter's send, once, for the dialled call.
void z016_dtmf_sent_write(uint64_t call_instance_id, const char *line,
			  size_t size);

// Classes of an address text (1 to 63 characters).
enum z013_ice_address_class {
	Z013_ICE_ADDRESS_UNKNOWN = 0,
	Z013_ICE_ADDRESS_LOCAL = 1,
	Z013_ICE_ADDRESS_PRIVATE = 2,
	Z013_ICE_ADDRESS_PUBLIC = 3,
	Z013_ICE_ADDRESS_IPV6 = 4,
};
z013_ice_address_class z013_ice_address_classify(const char *text);

// The SDP and INVITE-answer samples of one SIP datagram: its status (0
// for a request) and CSeq method. The caller holds the lock and a trace is
// attached.
void z003_trace_sdp(bool outgoing, std::string_view wire, unsigned status,
		    std::string_view cseq_method);

// The dialog observation of one SIP datagram (DIALOG_WIRE lines); the
// caller holds the lock and a trace is attached.
void z198_dialog_observe(bool outgoing, const uint8_t *packet, size_t size);
// Wipes the eight dialog slots and forgets the capacity line.
void z198_dialogs_wipe();
