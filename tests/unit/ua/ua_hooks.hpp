// Product hooks of the user-agent test binaries.  The "hooks" binary
// defines every hook the call and user-agent modules consult, each
// switchable and recording its arguments; the "nohooks" binary defines
// none, and the "matchonly" binary only the Replaces match hook.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct call;
struct ua;
struct sipsess_sock;

namespace zt::test::uahooks {

// Which hooks this binary links (set by the build).
bool hooks_linked();
bool match_hook_linked();
// Outbound allow-list and inbound filter: admit every form (only where
// the allow-list hooks are linked), or back to the production forms.
void admit_all(bool on);

struct State {
	// sip_product_replaces_match_v1: answer this call (nullptr: none)
	struct call *match_result = nullptr;
	std::vector<std::string> match_values;
	// sip_product_replaces_prepare_v1
	bool prepare_result = true;
	int prepare_calls = 0;
	// sip_product_replaces_requirement_v1
	bool requirement_result = false;
	int requirement_calls = 0;
	// sip_product_blind_audio_allowed_v1
	bool audio_allowed = true;
	int audio_allowed_calls = 0;
	// sip_product_media_rtcp_v1 and sip_product_consult_answer_v1: the
	// order of calls is kept in the shared trace
	int rtcp_calls = 0;
	int answer_calls = 0;
	std::vector<uint16_t> answer_scodes;

	// __wrap_sipsess_connect
	struct sipsess_sock *connect_sock = nullptr;
	int connect_calls = 0;
	bool connect_sock_was_null = true;
	bool connect_aref = false;
	bool connect_refer_handler = false;
	std::string connect_callid;
	std::string connect_to;
};

State &state();
void reset();

// Events and hook calls in the order they happened.
std::vector<std::string> &trace();

} // namespace zt::test::uahooks
