// The audio gate as a decision table: each rule that refuses, next to the
// row that differs only in what the rule looks at and is allowed.
#include <gtest/gtest.h>

#include "sip_core_baresip_product.hpp"

namespace {

// Runs a table of call states through audio_gate_decide and compares each answer with the expected
// one. A row starts from base(), a present and current call, and with() changes only the fields
// that the row is about, so a failing row points at the rule that moved. The rows share no state,
// and their names become the test names. The last test asks the exported hook about a null call.
struct Row {
	const char *name;
	audio_gate_view view;
	bool allowed;
};

audio_gate_view base()
{
	// The braces value-initialize the view, so a flag that a row does not set has a defined value.
	audio_gate_view v{};
	v.present = true;
	v.current = true;
	return v;
}

template <typename F>
audio_gate_view with(F change)
{
	audio_gate_view v = base();
	change(v);
	return v;
}

// gtest finds this by argument-dependent lookup and would otherwise print the row as raw bytes.
void PrintTo(const Row &r, std::ostream *os)
{
	*os << r.name;
}

class AudioGate : public ::testing::TestWithParam<Row> {};

TEST_P(AudioGate, Decides)
{
	EXPECT_EQ(GetParam().allowed, audio_gate_decide(GetParam().view));
}

INSTANTIATE_TEST_SUITE_P(
	Rules, AudioGate,
	::testing::Values(
		Row{"plain_call", base(), true},
		Row{"no_call",
		    with([](audio_gate_view &v) { v.present = false; }), false},
		Row{"terminated",
		    with([](audio_gate_view &v) { v.terminated = true; }),
		    false},
		Row{"waiting_call",
		    with([](audio_gate_view &v) { v.waiting_call = true; }),
		    false},
		Row{"other_call_while_admitting", with([](audio_gate_view &v) {
			    // Neither change refuses alone: the next two rows set one each and are allowed.
			    v.admitting = true;
			    v.current = false;
		    }),
		    false},
		Row{"current_call_while_admitting",
		    with([](audio_gate_view &v) { v.admitting = true; }), true},
		Row{"not_current_without_admission",
		    with([](audio_gate_view &v) { v.current = false; }), true},
		Row{"system_hold_sendrecv",
		    with([](audio_gate_view &v) { v.system_hold = true; }),
		    false},
		Row{"system_hold_sendonly", with([](audio_gate_view &v) {
			    v.system_hold = true;
			    v.sendonly = true;
		    }),
		    true},
		Row{"completion_leg",
		    with([](audio_gate_view &v) { v.completion_leg = true; }),
		    false},
		Row{"consult_original_not_direct",
		    with([](audio_gate_view &v) { v.consult_original = true; }),
		    false},
		Row{"consult_original_direct", with([](audio_gate_view &v) {
			    v.consult_original = true;
			    v.hold_music_direct = true;
		    }),
		    true},
		Row{"replaced_original", with([](audio_gate_view &v) {
			    v.replaced_original = true;
		    }),
		    false},
		Row{"blind_original_incoming_early",
		    with([](audio_gate_view &v) {
			    v.blind_original_incoming = true;
		    }),
		    false},
		Row{"direct_music_does_not_open_a_completion_leg",
		    with([](audio_gate_view &v) {
			    // The last two flags open a consult original, but completion_leg still refuses.
			    v.completion_leg = true;
			    v.consult_original = true;
			    v.hold_music_direct = true;
		    }),
		    false}),
	[](const ::testing::TestParamInfo<Row> &i) {
		// gtest needs unique names made of letters, digits and underscores.
		return std::string(i.param.name);
	});

TEST(AudioGateHook, NoCallGetsNoAudio)
{
	EXPECT_FALSE(sip_product_blind_audio_allowed_v1(nullptr));
}

} // namespace
