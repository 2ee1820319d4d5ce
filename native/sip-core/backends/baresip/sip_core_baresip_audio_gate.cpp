// The audio gate: whether a call may start its audio streams now. The call
// module asks before every stream update, and the hold-music step before it
// restarts a held call's audio.
#include "sip_core_baresip_product.hpp"

#include <zintaro/sip_core.h>

#include "sip_core_internal.h"

namespace {

constexpr uint32_t kCallMuted = 0x020;

} // namespace

bool audio_gate_decide(const audio_gate_view &v)
{
	if (!v.present || v.terminated)
		return false;
	if (v.waiting_call || (v.admitting && !v.current))
		return false;
	if (v.system_hold && !v.sendonly)
		return false;
	if (v.completion_leg)
		return false;
	if (v.consult_original && !v.hold_music_direct)
		return false;
	if (v.replaced_original)
		return false;
	if (v.blind_original_incoming)
		return false;
	return true;
}

extern "C" bool sip_product_blind_audio_allowed_v1(struct call *call)
{
	audio_gate_view v{};
	v.present = call != nullptr;
	if (!v.present)
		return false;
	v.terminated = call_state(call) == CALL_STATE_TERMINATED;

	// The targets of transfers follow the muting of the core's call before
	// anything else is decided.
	sip_core_t *core = internal_route.core;
	if (call == consult.target || replacement_target(call) ||
	    call == blind.target) {
		const bool muted = core != nullptr &&
				   (core->call.flags & kCallMuted) != 0;
		if (call_audio(call) != nullptr)
			audio_mute(call_audio(call), muted);
	}

	v.waiting_call = waiting_call(call);
	v.admitting = waiting_admitting();
	v.current = core != nullptr &&
		    sip_core_baresip_system_current(core) == call;
	v.system_hold = system_hold_active();
	struct audio *au = call_audio(call);
	const struct sdp_media *m =
		au != nullptr ? stream_sdpmedia(audio_strm(au)) : nullptr;
	v.sendonly = m != nullptr && sdp_media_ldir(m) == SDP_SENDONLY;
	v.completion_leg = consult_completion_call(call);
	v.consult_original = consult_active() && consult_original_call(call);
	v.hold_music_direct = v.consult_original && hold_music_direct(call);
	v.replaced_original = replacement_original(call);
	v.blind_original_incoming = blind.original == call &&
				    blind.direction == 2 && blind.phase <= 2;
	return audio_gate_decide(v);
}
