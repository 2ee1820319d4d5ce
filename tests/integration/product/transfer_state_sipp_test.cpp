// What a running transfer means for the reports that come back and for a
// system hold, whole on 127.0.0.1: kamailio as the registrar, sipp as the
// caller that is transferred, the product layer with the backend and the
// core on the virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blind_peer_fixture.hpp"

namespace zt::test {
namespace {

// Our re-INVITEs that reached sipp (its Contact user is carol).
size_t our_invites(const std::string &wire)
{
	return count(wire, "INVITE sip:carol@");
}

class TransferState : public BlindPeer {
      protected:
	// An attended transfer of the answered call to 200, with `refers`
	// REFERs (each in a subscription slot of its own) in its dialog.
	void attended(unsigned refers)
	{
		struct call *c = sip_core_baresip_blind_current(core);
		ASSERT_NE(nullptr, c);
		char user[65], uri[768];
		ASSERT_TRUE(blind_target(call_get_ua(c), "200", 3, user, uri));
		const std::string referred =
			std::string(uri) +
			"?Replaces=c1%40h%3Bto-tag%3Da%3Bfrom-tag%3Db";
		ASSERT_EQ(0, blind_begin(c, 1, user, referred.c_str(),
					 core->call));
		blind.attended = true;
		for (unsigned i = 0; i < refers; ++i)
			ASSERT_EQ(0, blind_subscribe()) << i;
	}
	uint32_t phase()
	{
		return u32(btr1().data() + 12);
	}
	uint32_t code()
	{
		return u32(btr1().data() + 16);
	}
};

struct Report {
	const char *scenario;
	unsigned refers;
	uint32_t phase, code;
};

void PrintTo(const Report &r, std::ostream *os)
{
	*os << r.scenario;
}

class TransferReport : public TransferState,
		       public ::testing::WithParamInterface<Report> {};

// sipp answers each report as the scenario expects (200 or 481) and
// fails otherwise; the snapshot shows what the report did.
TEST_P(TransferReport, MatchesOneSubscription)
{
	const Report &r = GetParam();
	answered(r.scenario);
	ASSERT_FALSE(HasFatalFailure());
	attended(r.refers);
	ASSERT_FALSE(HasFatalFailure());
	ASSERT_TRUE(step([&] { return phase() == r.phase && code() == r.code; },
			 10000))
		<< phase() << " " << code() << "\n"
		<< messages();
	ASSERT_TRUE(sipp_done()) << messages();
	EXPECT_EQ(0, sipp.exit_code()) << messages();
	EXPECT_EQ(r.phase, phase());
	EXPECT_EQ(r.code, code());
}

INSTANTIATE_TEST_SUITE_P(
	Peer, TransferReport,
	::testing::Values(
		// Without an id a report belongs to the one open subscription.
		Report{"attended_report_without_id.xml", 1, 2, 180},
		// ... and to none when two are open: 481, nothing changes.
		Report{"attended_two_refers_report_without_id.xml", 2, 1, 100},
		// A subscription refreshed for 1 s and then left silent ends
		// the transfer with 408.
		Report{"attended_subscription_expires.xml", 1, 4, 408}),
	[](const auto &info) {
		const std::string n = info.param.scenario;
		return n.substr(0, n.size() - 4);
	});

// An attended transfer that the referee reports failed hands our call its
// media back: queued at the failure, offered (sendrecv) no earlier than
// 1.5 s later, ready once answered; no new transfer starts meanwhile.
TEST_F(TransferState, AttendedFailureRefreshesTheCall)
{
	answered("attended_failure_restored.xml");
	ASSERT_FALSE(HasFatalFailure());
	attended(1);
	ASSERT_FALSE(HasFatalFailure());
	ASSERT_TRUE(step([&] { return phase() == 4; })) << messages();
	EXPECT_EQ(486u, code());
	const uint64_t failed = tmr_jiffies();
	EXPECT_TRUE(notes.has("BLIND_RESTORE stage=REFRESH_QUEUED code=0"));
	const std::string target = "201";
	EXPECT_EQ(-12, sip_core_baresip_blind_start(
			       generation_, call_id_,
			       reinterpret_cast<const uint8_t *>(target.data()),
			       static_cast<uint32_t>(target.size())));
	uint64_t offered = 0;
	ASSERT_TRUE(step([&] {
		if (offered == 0 &&
		    notes.has("BLIND_RESTORE stage=REFRESH_OFFER code=0"))
			offered = tmr_jiffies();
		return notes.has("BLIND_RESTORE stage=READY code=200");
	})) << [&] {
		std::string all;
		for (const std::string &l : notes.lines)
			all += l + "\n";
		return all;
	}() << messages();
	EXPECT_GE(offered, failed + 1500);
	EXPECT_LE(offered, failed + 1500 + 200);
	// The notes come in this order.
	std::vector<std::string> restore;
	for (const std::string &l : notes.lines)
		if (l.rfind("BLIND_RESTORE", 0) == 0)
			restore.push_back(l);
	const std::vector<std::string> want = {
		"BLIND_RESTORE stage=REFRESH_QUEUED code=0",
		"BLIND_RESTORE stage=REFRESH_OFFER code=0",
		"BLIND_RESTORE stage=READY code=200"};
	EXPECT_EQ(want, restore);
	ASSERT_TRUE(sipp_done()) << messages();
	EXPECT_EQ(0, sipp.exit_code()) << messages();
	EXPECT_EQ(1u, our_invites(slurp(trace))) << messages();
}

// Once the account hears only its registrar, a REFER in the call's dialog
// that comes from the peer directly is refused 481 before anything else,
// and no transfer begins.
class ForeignOrigin : public TransferState {
      protected:
	void TearDown() override
	{
		conf_config()->sip.reg_filt = 0;
		TransferState::TearDown();
	}
};

TEST_F(ForeignOrigin, ReferIsRefused)
{
	answered("refer_foreign_origin.xml");
	ASSERT_FALSE(HasFatalFailure());
	conf_config()->sip.reg_filt = 1u << SIP_TRANSP_UDP;
	ASSERT_TRUE(sipp_done()) << messages();
	EXPECT_EQ(0, sipp.exit_code()) << messages();
	EXPECT_TRUE(notes.has("BLIND_REFER reject=DIALOG_OR_ORIGIN"));
	const std::vector<uint8_t> s = btr1();
	EXPECT_EQ(0u, u32(s.data() + 8)); // nothing published
}

struct Running {
	const char *scenario;
	bool attended; // else the application's plain transfer
	uint32_t phase;
};

void PrintTo(const Running &r, std::ostream *os)
{
	*os << r.scenario;
}

class HoldDuringTransfer : public TransferState,
			   public ::testing::WithParamInterface<Running> {};

// The REFER is on its way: a re-INVITE now would cross it, so the system
// hold only silences the call and reports failed (3).
TEST_P(HoldDuringTransfer, OnlySilencesTheCall)
{
	const Running &r = GetParam();
	answered(r.scenario);
	ASSERT_FALSE(HasFatalFailure());
	if (r.attended) {
		attended(1);
		ASSERT_FALSE(HasFatalFailure());
	}
	else {
		const std::string target = "200";
		ASSERT_EQ(0, sip_core_baresip_blind_start(
				     generation_, call_id_,
				     reinterpret_cast<const uint8_t *>(
					     target.data()),
				     static_cast<uint32_t>(target.size())));
	}
	ASSERT_TRUE(step([&] {
		return phase() == r.phase &&
		       slurp(trace).find("REFER sip:") != std::string::npos;
	})) << messages();

	ASSERT_EQ(0, sip_core_baresip_system_hold(generation_, call_id_, 1));
	ASSERT_TRUE(step([&] {
		return sip_core_baresip_system_hold_state(generation_,
							  call_id_) != 2;
	}));
	EXPECT_EQ(3, sip_core_baresip_system_hold_state(generation_, call_id_));
	EXPECT_TRUE(system_hold_active());
	EXPECT_FALSE(notes.has("SYSTEM_HOLD stage=HOLD_SUBMITTED"));
	EXPECT_EQ(r.phase, phase());
	// A while later still no offer went out.
	step([] { return false; }, 1000);

	ASSERT_EQ(sip_core_call_hangup(core, generation_, call_id_),
		  SIP_CORE_RESULT_OK);
	ASSERT_TRUE(sipp_done()) << messages();
	EXPECT_EQ(0, sipp.exit_code()) << messages();
	EXPECT_EQ(0u, our_invites(slurp(trace))) << messages();
}

INSTANTIATE_TEST_SUITE_P(
	Peer, HoldDuringTransfer,
	::testing::Values(Running{"refer_unanswered.xml", false, 1},
			  Running{"attended_ringing_silent.xml", true, 2}),
	[](const auto &info) {
		const std::string n = info.param.scenario;
		return n.substr(0, n.size() - 4);
	});

} // namespace
} // namespace zt::test
