// Recording stand-ins for the feature steps of the product layer: each
// step appends its name to one log, and a few answer as a test sets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ua;
struct call;

namespace zt::test::features {

struct Script {
	bool quiet_stopping = false;
	bool socket_seen = false;
	// Name of the call feature that claims every event ("" none).
	std::string claimer;
	int hold_music_init_err = 0;
	bool network_set = false;
	// The consultation target that carries the digits: the call itself
	// (nullptr here), or busy.
	bool consult_target_busy = false;
	uint64_t network_revision = 0;
	// INVITE gate: internal routing answers the INVITE itself; the
	// account (1..10) with an internal-line profile (0: none); waiting
	// admits the INVITE, and the call limit seen at its start.
	bool internal_answers = false;
	uint32_t internal_profile_account = 0;
	bool waiting_admits = false;
	uint32_t limit_seen = 0;
	// Internal routing of outgoing calls: the account's profile and
	// switch, and the key it computes ("" none, with key_reason).
	bool internal_profile = false;
	bool internal_enabled = false;
	std::string net_key;
	uint32_t key_reason = 8;
	// Consultation, system hold and transfer state read by hold music.
	bool consult_active = false;
	struct call *consult_original = nullptr;
	// The call whose audio stands in for the original while a
	// consultation is active (nullptr: none).
	struct call *consult_audio = nullptr;
	unsigned consult_phase = 0;
	bool consult_held = false;
	bool consult_returning = false;
	bool system_hold_active = false;
	bool referrer_allowed = false;
	struct call *transferee_target = nullptr;
	// Every incoming call counts as the target of a replacement.
	bool replacing = false;
	// Feature states the media watchdog asks about.
	uint32_t blind_phase = 0;
	std::string auth_user;
	std::string auth_pass;
	// The allow-list refuses the watchdog's probe.
	bool probe_refused = false;
};

Script &script();
std::vector<std::string> &log();
// Terminal results with the start step and errno of the diagnostic.
struct Terminal {
	int32_t result;
	std::string step;
	int err;
};
std::vector<Terminal> &terminals();
// Per closed call: 1 when the media watchdog was hanging it up.
std::vector<int> &closed_timeouts();
struct ua *&waited_ua();
// "ROUTE_OUT net=%s reason=%s" lines, in order.
std::vector<std::string> &route_notes();
void reset();

} // namespace zt::test::features
