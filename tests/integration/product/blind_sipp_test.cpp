// Blind transfer of an answered call, whole, on 127.0.0.1: kamailio as the
// registrar, sipp as the caller that is transferred (it answers the REFER
// and reports progress with NOTIFYs in either order), the product layer
// with the backend and the core on the virtual clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "blind_peer_fixture.hpp"

namespace zt::test {
namespace {

// Distinct REFER requests in a message trace (retransmissions and answers
// repeat a CSeq number).
size_t refer_cseqs(const std::string &wire)
{
	std::set<unsigned long> seen;
	for (size_t p = wire.find("CSeq:"); p != std::string::npos;
	     p = wire.find("CSeq:", p + 1)) {
		const std::string line =
			wire.substr(p + 5, wire.find("\r\n", p) - p - 5);
		char method[16] = "";
		unsigned long number = 0;
		if (std::sscanf(line.c_str(), "%lu %15s", &number, method) ==
			    2 &&
		    std::strcmp(method, "REFER") == 0)
			seen.insert(number);
	}
	return seen.size();
}

enum class Start {
	Plain,		// the application's blind transfer
	Attended,	// a REFER whose Refer-To carries Replaces
	AttendedCancel, // ... cancelled once its token is known
	HangUp,		// the user hangs up while the REFER is unanswered
	HangUpAfter,	// the user hangs up after the failure
	CancelTimeout,	// attended, cancelled, the cancel never answered
	Silent,		// attended, accepted, never reported final
	Stale,		// a start naming a call that is not current
};

bool attended(Start s)
{
	return s == Start::Attended || s == Start::AttendedCancel ||
	       s == Start::CancelTimeout || s == Start::Silent;
}

struct Outcome {
	const char *scenario;
	Start start;
	uint32_t phase;
	uint32_t code;
	// REFER requests on the wire.
	size_t refers;
};

void PrintTo(const Outcome &o, std::ostream *os)
{
	*os << o.scenario;
}

class BlindSipp : public BlindPeer,
		  public ::testing::WithParamInterface<Outcome> {};

TEST_P(BlindSipp, TransferOutcome)
{
	const Outcome &o = GetParam();
	answered(o.scenario);
	ASSERT_FALSE(HasFatalFailure());
	const std::string target = "200";
	const uint64_t started = tmr_jiffies();
	if (attended(o.start)) {
		struct call *c = sip_core_baresip_blind_current(core);
		ASSERT_NE(nullptr, c);
		char user[65], uri[768];
		ASSERT_TRUE(blind_target(call_get_ua(c), target.data(),
					 target.size(), user, uri));
		const std::string referred =
			std::string(uri) +
			"?Replaces=c1%40h%3Bto-tag%3Da%3Bfrom-tag%3Db";
		ASSERT_EQ(0, blind_begin(c, 1, user, referred.c_str(),
					 core->call));
		blind.attended = true;
		ASSERT_EQ(0, blind_subscribe());
	}
	else {
		// A stale start names the call after the current one.
		const uint64_t named = call_id_ +
				       (o.start == Start::Stale ? 1 : 0);
		ASSERT_EQ(0, sip_core_baresip_blind_start(
				     generation_, named,
				     reinterpret_cast<const uint8_t *>(
					     target.data()),
				     static_cast<uint32_t>(target.size())));
	}
	if (o.start == Start::AttendedCancel ||
	    o.start == Start::CancelTimeout) {
		ASSERT_TRUE(step([&] { return u32(btr1().data() + 20) == 1; }))
			<< messages();
		const std::vector<uint8_t> s = btr1();
		uint64_t id = 0;
		std::memcpy(&id, s.data() + 32, 8);
		ASSERT_EQ(0, sip_core_baresip_blind_cancel(generation_,
							   call_id_, id));
		EXPECT_EQ(-3, sip_core_baresip_blind_cancel(generation_,
							    call_id_, id));
		if (o.start == Start::CancelTimeout) {
			// Pending at once, failed after 8 s (within a tick).
			const uint64_t asked = tmr_jiffies();
			ASSERT_TRUE(step(
				[&] { return u32(btr1().data() + 20) == 3; }));
			ASSERT_TRUE(step(
				[&] { return u32(btr1().data() + 20) == 4; }));
			const uint64_t waited = tmr_jiffies() - asked;
			EXPECT_GE(waited, 8000u);
			EXPECT_LE(waited, 8200u);
			EXPECT_EQ(1u, u32(btr1().data() + 12));
			EXPECT_TRUE(
				notes.has("BLIND_CANCEL stage=SUBMIT code=0"));
			ASSERT_EQ(sip_core_call_hangup(core, generation_,
						       call_id_),
				  SIP_CORE_RESULT_OK);
		}
	}
	if (o.start == Start::HangUp) {
		ASSERT_TRUE(step([&] {
			return slurp(trace).find("REFER sip:") !=
			       std::string::npos;
		}));
		ASSERT_EQ(sip_core_call_hangup(core, generation_, call_id_),
			  SIP_CORE_RESULT_OK);
	}
	ASSERT_TRUE(step(
		[&] {
			const uint32_t phase = u32(btr1().data() + 12);
			return phase >= 3;
		},
		60000))
		<< messages();
	if (o.start == Start::Silent) {
		// The transfer's own deadline, 45 s after its start, within
		// one tick.
		EXPECT_GE(tmr_jiffies() - started, 45000u);
		EXPECT_LE(tmr_jiffies() - started, 45200u);
	}
	if (o.start == Start::HangUpAfter || o.start == Start::Silent) {
		ASSERT_EQ(sip_core_call_hangup(core, generation_, call_id_),
			  SIP_CORE_RESULT_OK);
	}
	const std::vector<uint8_t> s = btr1();
	EXPECT_EQ(1u, u32(s.data() + 8));
	EXPECT_EQ(o.phase, u32(s.data() + 12));
	EXPECT_EQ(o.code, u32(s.data() + 16));
	EXPECT_EQ(generation_, s[40] | s[41] << 8);
	EXPECT_EQ(o.refers != 0,
		  notes.has("BLIND_TRANSFER direction=1 phase=1 code=100"));
	char final_note[64];
	std::snprintf(final_note, sizeof(final_note),
		      "BLIND_TRANSFER direction=1 phase=%u code=%u", o.phase,
		      o.code);
	EXPECT_TRUE(notes.has(final_note));
	if (o.start == Start::AttendedCancel) {
		EXPECT_TRUE(notes.has("BLIND_CANCEL stage=SUBMIT code=0"));
	}
	ASSERT_TRUE(sipp_done()) << messages();
	EXPECT_EQ(0, sipp.exit_code()) << messages();
	const std::string wire = slurp(trace);
	EXPECT_EQ(o.refers, refer_cseqs(wire)) << wire;
	if (o.refers == 0)
		return;
	EXPECT_NE(
		std::string::npos,
		wire.find(
			std::string(
				attended(o.start)
					? "Refer-To: \"200\" <sip:200@127.0.0.1:"
					: "Refer-To: <sip:200@127.0.0.1:") +
			std::to_string(kam.port())))
		<< wire;
	EXPECT_NE(std::string::npos, wire.find("Referred-By: <sip:alice@"))
		<< wire;
	// The call ends either way: by the transfer, or by the caller.
	EXPECT_TRUE(call_ended()) << call().state;
}

INSTANTIATE_TEST_SUITE_P(
	Peer, BlindSipp,
	::testing::Values(
		Outcome{"refer_accepted.xml", Start::Plain, 3, 202, 1},
		Outcome{"refer_notify_first.xml", Start::Plain, 3, 202, 1},
		Outcome{"refer_forbidden.xml", Start::Plain, 4, 403, 1},
		Outcome{"refer_challenged.xml", Start::Plain, 3, 202, 3},
		Outcome{"refer_challenged_thrice.xml", Start::Plain, 4, 401, 3},
		Outcome{"refer_remote_bye.xml", Start::Plain, 3, 202, 1},
		Outcome{"refer_unanswered.xml", Start::HangUpAfter, 4, 408, 1},
		Outcome{"refer_unanswered.xml", Start::HangUp, 4, 487, 1},
		Outcome{"attended_final_failure.xml", Start::Attended, 4, 486,
			1},
		Outcome{"attended_active_final.xml", Start::Attended, 4, 500,
			1},
		Outcome{"attended_cancel.xml", Start::AttendedCancel, 4, 487,
			1},
		Outcome{"attended_cancel_notify_first.xml",
			Start::AttendedCancel, 4, 487, 1},
		Outcome{"attended_cancel_unanswered.xml", Start::CancelTimeout,
			4, 487, 1},
		Outcome{"call_only.xml", Start::Stale, 4, 481, 0},
		Outcome{"attended_silent.xml", Start::Silent, 4, 408, 1}),
	[](const auto &info) {
		const std::string n = info.param.scenario;
		return n.substr(0, n.size() - 4) +
		       (info.param.start == Start::HangUp ? "_hang_up" : "");
	});

} // namespace
} // namespace zt::test
