// System hold: the platform (a cellular or system call on the device) asks
// to hold or resume the current call. Java leaves the request in a shared
// block; the feature tick sends the re-INVITE, or, when the call cannot be
// re-negotiated, only silences its local audio, and reports the state.
#include "sip_core_baresip_api.h"
#include "sip_core_baresip_product.hpp"

#include <zintaro/sip_core.h>

#include "sip_core_internal.h"

namespace {

constexpr uint64_t kAnswerMs = 4000;

enum : int {
	kStateNone = -3,
	kStateActive = 0,
	kStateHeld = 1,
	kStatePending = 2,
	kStateFailed = 3,
};
enum : uint32_t {
	kCommandNone = 0,
	kCommandHold = 1,
	kCommandResume = 2
};

struct system_hold_record {
	struct call *call; // reference; NULL once the held call closed
	uint64_t instance;
	uint64_t generation;
	uint64_t call_id;
	uint64_t deadline;
	bool active;
	bool pending;
	bool desired; // true: held
	bool answer;
	bool borrowed;
	bool confirmed;
	unsigned failure;
};

struct system_hold_shared_t {
	std::mutex lock;
	uint64_t generation;
	uint64_t call_id;
	uint32_t command;
	int state = kStateNone;
};

system_hold_record hold;
system_hold_shared_t shared;

void publish(int state)
{
	std::lock_guard<std::mutex> guard(shared.lock);
	shared.state = state;
}

void note(const char *stage)
{
	char line[64];
	(void)std::snprintf(line, sizeof(line), "SYSTEM_HOLD stage=%s", stage);
	sip_core_baresip_note_send(line);
}

const struct sdp_media *audio_media(const struct call *call)
{
	struct audio *au = call != nullptr ? call_audio(call) : nullptr;
	return au != nullptr ? stream_sdpmedia(audio_strm(au)) : nullptr;
}

enum sdp_dir local_direction(const struct call *call)
{
	const struct sdp_media *m = audio_media(call);
	return m != nullptr ? sdp_media_ldir(m) : SDP_INACTIVE;
}

// Held by us or by another feature: our own side is not sendrecv. A call
// that only the peer holds is still offered our hold, so that the peer
// learns of it and a later resume of its own does not bring back a call
// that we keep silent.
bool held_already(const struct call *call)
{
	const struct sdp_media *m = audio_media(call);
	return call_is_onhold(call) || m == nullptr ||
	       sdp_media_ldir(m) != SDP_SENDRECV;
}

void stop_audio(struct call *call)
{
	if (call != nullptr && call_audio(call) != nullptr)
		audio_stop(call_audio(call));
}

bool established(const struct call *call)
{
	return call != nullptr && call_state(call) == CALL_STATE_ESTABLISHED;
}

void release_call()
{
	hold.call = static_cast<struct call *>(mem_deref(hold.call));
	hold.instance = 0;
}

// Drops the hold whole: the shared block forgets the pair and any queued
// command and reads "none" again.
void reset_all()
{
	release_call();
	hold = system_hold_record{};
	std::lock_guard<std::mutex> guard(shared.lock);
	shared.generation = 0;
	shared.call_id = 0;
	shared.command = kCommandNone;
	shared.state = kStateNone;
}

// Sends the re-INVITE that puts the held call on hold (sendonly) or takes
// it off (sendrecv). A resume after a failed one finds the call's own hold
// already lifted, so the offer is sent again as it stands.
void submit(bool held)
{
	hold.pending = true;
	hold.desired = held;
	hold.answer = false;
	hold.failure = 0;
	hold.deadline = tmr_jiffies() + kAnswerMs;
	int err;
	if (call_is_onhold(hold.call) != held)
		err = call_hold(hold.call, held);
	else
		err = call_modify(hold.call);
	if (err != 0)
		hold.failure = 500;
	note(held ? "HOLD_SUBMITTED" : "RESUME_SUBMITTED");
}

void hold_request(struct call *current, uint64_t generation, uint64_t call_id)
{
	struct call *call = current;
	if (consult_active()) {
		struct call *audio = consult_audio_call(current);
		if (audio != nullptr)
			call = audio;
	}
	hold = system_hold_record{};
	hold.call = static_cast<struct call *>(mem_ref(call));
	hold.instance = call_product_instance_id_v1(call);
	hold.generation = generation;
	hold.call_id = call_id;
	hold.active = true;
	stop_audio(call);

	const uint32_t blind_phase = blind_transfer_phase();
	if (held_already(call)) {
		// The hold is borrowed and never re-negotiated by us.
		hold.borrowed = true;
		const bool held = established(call) &&
				  (!consult_active() || consult_held());
		hold.confirmed = held;
		publish(held ? kStateHeld : kStateFailed);
	}
	else if (established(call) && call_sdp_change_allowed(call) &&
		 blind_phase != 1 && blind_phase != 2) {
		submit(true);
	}
	else {
		hold.borrowed = true;
		publish(kStateFailed);
	}
}

// The call whose audio restarts once the hold is gone: the held call while
// it lives, else the current one.
struct call *audio_call(struct call *current)
{
	if (hold.call != nullptr && call_present(hold.call, hold.instance) &&
	    call_state(hold.call) != CALL_STATE_TERMINATED)
		return hold.call;
	return current;
}

void resume_request(struct call *current)
{
	const bool terminated = hold.call == nullptr ||
				!call_present(hold.call, hold.instance) ||
				call_state(hold.call) == CALL_STATE_TERMINATED;
	if (!terminated && !hold.borrowed) {
		if (established(hold.call) &&
		    call_sdp_change_allowed(hold.call))
			submit(false);
		else
			publish(kStateFailed);
		return;
	}
	struct call *audio = audio_call(current);
	if (audio != nullptr)
		audio = static_cast<struct call *>(mem_ref(audio));
	hold.active = false;
	release_call();
	hold = system_hold_record{};
	if (audio != nullptr) {
		(void)call_update_media(audio);
		mem_deref(audio);
	}
	publish(kStateActive);
}

void pending_step()
{
	if (!hold.pending)
		return;
	if (hold.answer && hold.failure == 0) {
		hold.pending = false;
		hold.confirmed = hold.desired;
		if (!hold.desired)
			hold.active = false;
		publish(hold.desired ? kStateHeld : kStateActive);
		if (hold.call != nullptr)
			(void)call_update_media(hold.call);
		if (hold.desired) {
			note("HELD");
		}
		else {
			note("ACTIVE");
			release_call();
			hold = system_hold_record{};
		}
		return;
	}
	if (hold.failure != 0 || tmr_jiffies() >= hold.deadline) {
		hold.pending = false;
		hold.confirmed = false;
		publish(kStateFailed);
		// The microphone stays off while the hold is still active.
		stop_audio(hold.call);
		note("FAILED_LOCAL_AUDIO_HELD");
	}
}

} // namespace

extern "C" int sip_core_baresip_system_hold(uint64_t generation,
					    uint64_t call_id, uint32_t held)
{
	if (generation == 0 || call_id == 0)
		return -1;
	std::lock_guard<std::mutex> guard(shared.lock);
	if (shared.command != kCommandNone || shared.state == kStatePending)
		return -12;
	shared.generation = generation;
	shared.call_id = call_id;
	shared.command = held != 0 ? kCommandHold : kCommandResume;
	shared.state = kStatePending;
	return 0;
}

extern "C" int sip_core_baresip_system_hold_state(uint64_t generation,
						  uint64_t call_id)
{
	std::lock_guard<std::mutex> guard(shared.lock);
	if (generation == 0 || generation != shared.generation ||
	    call_id != shared.call_id)
		return kStateNone;
	return shared.state;
}

void system_hold_tick(sip_core_t *core)
{
	if (core == nullptr) {
		const bool queued = [] {
			std::lock_guard<std::mutex> guard(shared.lock);
			return shared.command != kCommandNone;
		}();
		if (hold.active) {
			reset_all();
		}
		else if (queued) {
			std::lock_guard<std::mutex> guard(shared.lock);
			shared.command = kCommandNone;
			shared.state = kStateNone;
		}
		return;
	}
	const uint64_t generation = core->call.runtime_generation;
	const uint64_t call_id = core->call.call_id;
	if (hold.active &&
	    ((hold.call != nullptr && !call_present(hold.call, hold.instance)) ||
	     hold.generation != generation || hold.call_id != call_id))
		reset_all();

	uint32_t command;
	uint64_t want_generation;
	uint64_t want_call_id;
	{
		std::lock_guard<std::mutex> guard(shared.lock);
		command = shared.command;
		want_generation = shared.generation;
		want_call_id = shared.call_id;
		shared.command = kCommandNone;
	}
	if (command != kCommandNone) {
		struct call *current = sip_core_baresip_system_current(core);
		if (current == nullptr || want_generation != generation ||
		    want_call_id != call_id)
			publish(kStateNone);
		else if (command == kCommandHold && !hold.active)
			hold_request(current, generation, call_id);
		else if (command == kCommandResume && hold.active)
			resume_request(current);
		else if (command == kCommandHold)
			publish(hold.confirmed ? kStateHeld : kStateFailed);
		else
			publish(kStateActive);
	}
	pending_step();
}

void system_hold_reset()
{
	reset_all();
}

bool system_hold_active()
{
	return hold.active;
}

void system_hold_answer(struct call *call, const struct sip_msg *msg)
{
	if (!hold.pending || call == nullptr || call != hold.call ||
	    msg == nullptr || msg->scode < 200 || msg->scode >= 300)
		return;
	const enum sdp_dir want = hold.desired ? SDP_SENDONLY : SDP_SENDRECV;
	if (local_direction(call) == want)
		hold.answer = true;
}

void system_hold_modify_result(struct sip_dialog *dialog, int err,
			       uint16_t status)
{
	if (!hold.pending || hold.call == nullptr || dialog == nullptr ||
	    call_product_dialog_v1(hold.call) != dialog)
		return;
	if (err != 0 || status >= 300)
		hold.failure = status >= 300 ? status : 500;
}

void system_hold_call_closed(struct call *call)
{
	if (call == nullptr || call != hold.call)
		return;
	release_call();
	hold.pending = false;
	publish(hold.active ? kStateHeld : kStateActive);
}
