// sipp on 127.0.0.1 as an independent peer of the user agent, with the
// production forms of the allow-list and inbound filter (no product hook
// linked).  Each scenario checks every message it receives; sipp is the
// test's child and is stopped by its PID.
#include "ua_fixture.hpp"

#include "child_process.hpp"

extern "C" {
#include "core.h"
}

namespace {

using zt::test::ChildProcess;
using zt::test::free_udp_port;
using zt::test::UaFixture;

// Runs one sipp process per scenario beside the group. The test's loop must keep turning while
// sipp works, since the group answers from it; finished() does that until the child exits.
class UaSipp : public UaFixture {
      protected:
	std::vector<std::string> args(const std::string &scenario,
				      uint16_t port)
	{
		log = std::string(ZT_SIPP_LOG_DIR) + "/ua_sipp_" + scenario +
		      "_" + std::to_string(getpid()) + ".log";
		std::remove(log.c_str());
		// sipp ends after one call, and with -timeout_error a scenario stuck for 15 seconds ends
		// as a failure, so the exit code alone tells the result. The media port is picked free,
		// like the SIP port.
		return {ZT_SIPP,
			"-sf",
			std::string(ZT_UA_SIPP_DIR) + "/" + scenario,
			"-i",
			"127.0.0.1",
			"-p",
			std::to_string(port),
			"-mp",
			std::to_string(free_udp_port()),
			"-m",
			"1",
			"-nostdin",
			"-timeout",
			"15s",
			"-timeout_error"};
	}

	bool finished(unsigned ms = 20000)
	{
		// The 20 second limit is longer than sipp's own 15, so a stalled scenario normally ends
		// through sipp and leaves its exit code and log.
		return loop.run_until([&] { return !sipp.running(); }, ms);
	}

	ChildProcess sipp;
	std::string log;
};

TEST_F(UaSipp, SippCallsUs)
{
	start();
	auto a = args("calls_us.xml", free_udp_port());
	// Here sipp is the caller and needs the group's address as its target, which is known only
	// after start().
	a.push_back("127.0.0.1:" + std::to_string(ua_port()));
	ASSERT_TRUE(sipp.start(a, log));

	ASSERT_TRUE(wait_event(BEVENT_CALL_INCOMING, 5000));
	ASSERT_EQ(ua_answer(ua, nullptr, VIDMODE_OFF), 0);

	ASSERT_TRUE(finished()) << log;
	EXPECT_EQ(sipp.exit_code(), 0) << "see " << log;
	// The counts are read after sipp has exited, when the scenario's hold and resume are both
	// over.
	EXPECT_EQ(events_of(BEVENT_CALL_HOLD).size(), 1u);
	EXPECT_EQ(events_of(BEVENT_CALL_RESUME).size(), 1u);
	ASSERT_TRUE(wait_event(BEVENT_CALL_CLOSED));
	EXPECT_TRUE(list_isempty(ua_calls(ua)));
}

TEST_F(UaSipp, WeCallSipp)
{
	start();
	const uint16_t port = free_udp_port();
	ASSERT_TRUE(sipp.start(args("we_call.xml", port), log));
	// The INVITE must not leave before sipp has bound its port, or it would reach nobody.
	ASSERT_TRUE(zt::test::wait_udp_bound(port, 3000));

	struct call *call = nullptr;
	const std::string uri = "sip:peer@127.0.0.1:" + std::to_string(port);
	ASSERT_EQ(ua_connect(ua, &call, nullptr, uri.c_str(), VIDMODE_OFF), 0);
	ASSERT_TRUE(wait_event(BEVENT_CALL_ESTABLISHED, 5000)) << log;
	EXPECT_EQ(events_of(BEVENT_CALL_RINGING).size(), 1u);
	EXPECT_EQ(events_of(BEVENT_CALL_PROGRESS).size(), 1u);

	ASSERT_EQ(call_hold(call, true), 0);
	// The loop has to run for the hold request to be sent and answered before the hangup ends the
	// call.
	loop.run_for(300);
	EXPECT_TRUE(call_is_onhold(call));
	ua_hangup(ua, call, 0, nullptr);

	ASSERT_TRUE(finished()) << log;
	EXPECT_EQ(sipp.exit_code(), 0) << "see " << log;
}

TEST_F(UaSipp, BusyAndRedirect)
{
	const struct {
		const char *scenario;
		enum bevent_ev ev;
		std::string text;
	} cases[] = {
		{"we_call_486.xml", BEVENT_CALL_CLOSED, "486 Busy Here"},
		{"we_call_302.xml", BEVENT_CALL_REDIRECT, "302,"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.scenario);
		// Each case gets its own group, with the recorded events and hook state cleared. The
		// framework's closing TearDown then finds started false and skips the shutdown.
		SetUp();
		start();
		const uint16_t port = free_udp_port();
		ASSERT_TRUE(sipp.start(args(c.scenario, port), log));
		ASSERT_TRUE(zt::test::wait_udp_bound(port, 3000));
		struct call *call = nullptr;
		const std::string uri = "sip:peer@127.0.0.1:" +
					std::to_string(port);
		ASSERT_EQ(ua_connect(ua, &call, nullptr, uri.c_str(),
				     VIDMODE_OFF),
			  0);
		ASSERT_TRUE(wait_event(c.ev, 5000)) << log;
		// Only the start of the text is compared: rfind at position 0 returns 0 exactly when the
		// text begins with the expected string, so "302," matches whatever follows the comma.
		EXPECT_EQ(events_of(c.ev)[0].text.rfind(c.text, 0), 0u)
			<< events_of(c.ev)[0].text;
		ASSERT_TRUE(finished()) << log;
		EXPECT_EQ(sipp.exit_code(), 0) << "see " << log;
		TearDown();
	}
}

} // namespace
