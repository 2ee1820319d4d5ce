// Two instances of these modules on 127.0.0.1: the test's user agent and
// the peer program (its own process and port, driven through stdin,
// printing its events, stopped by PID).  Calls both ways, the tone of
// the file source reaching the other side's file player, hold and
// resume, RFC 4733 digits, INFO digits, and the RTCP hook before each
// RTCP event.
#include "ua_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "audio_fixture.hpp"
#include "peer_process.hpp"

extern "C" {
#include "core.h"
}

namespace {

using zt::test::UaFixture;
namespace hooks = zt::test::uahooks;
using zt::test::PeerProcess;

class TwoInstances : public UaFixture {
      protected:
	void start_both(const std::string &acc_params = "",
			bool peer_admit_all = false)
	{
		start("", acc_params);
		hooks::admit_all(peer_admit_all);
		const std::string tag = std::to_string(getpid());
		peer_tone = ::testing::TempDir() + "peer-tone-" + tag + ".wav";
		peer_out = ::testing::TempDir() + "peer-out-" + tag + ".wav";
		zt::audio_test::write_tone_wav(peer_tone, 500, 8000, 2.0);
		std::vector<std::string> args = {ZT_UA_PEER, "--user",
						 "alice",    "--source",
						 peer_tone,  "--player",
						 peer_out};
		if (peer_admit_all)
			args.push_back("--admit-all");
		ASSERT_TRUE(peer_proc.start(args));
		ASSERT_TRUE(loop.run_until(
			[&] { return peer_proc.count("READY ") > 0; }, 10000));
		for (const auto &l : peer_proc.lines)
			if (l.rfind("READY ", 0) == 0)
				peer_port = std::stoi(l.substr(6));
		ASSERT_GT(peer_port, 0);
	}

	void TearDown() override
	{
		peer_proc.stop();
		UaFixture::TearDown();
		std::remove(peer_tone.c_str());
		std::remove(peer_out.c_str());
	}

	bool peer_saw(const std::string &line, unsigned ms = 10000)
	{
		return loop.run_until([&] { return peer_proc.count(line) > 0; },
				      ms);
	}

	struct call *call_out()
	{
		struct call *call = nullptr;
		const std::string uri = "sip:alice@127.0.0.1:" +
					std::to_string(peer_port);
		EXPECT_EQ(ua_connect(ua, &call, nullptr, uri.c_str(),
				     VIDMODE_OFF),
			  0);
		EXPECT_TRUE(peer_saw("EV CALL_INCOMING"));
		peer_proc.cmd("answer");
		EXPECT_TRUE(wait_event(BEVENT_CALL_ESTABLISHED, 10000));
		EXPECT_TRUE(peer_saw("EV CALL_ESTABLISHED"));
		return call;
	}

	std::vector<std::string> call_events() const
	{
		std::vector<std::string> out;
		for (const auto &e : events) {
			switch (e.ev) {
			case BEVENT_CALL_RTPESTAB:
			case BEVENT_CALL_RTCP:
			case BEVENT_CREATE:
				break;
			default:
				out.emplace_back(bevent_str(e.ev));
			}
		}
		return out;
	}

	PeerProcess peer_proc;
	int peer_port = 0;
	std::string peer_tone, peer_out;
};

TEST_F(TwoInstances, WeCallTheToneArrivesHoldResumeDigits)
{
	start_both();
	struct call *call = call_out();
	ASSERT_NE(call, nullptr);

	const std::vector<std::string> want = {
		"CALL_OUTGOING", "CALL_LOCAL_SDP",  "CALL_RINGING",
		"CALL_ANSWERED", "CALL_REMOTE_SDP", "CALL_ESTABLISHED",
	};
	EXPECT_EQ(call_events(), want);
	EXPECT_EQ(peer_proc.count("EV CALL_INCOMING sip:bob@127.0.0.1"), 1u);

	// the tone plays for a while
	loop.run_for(1200);

	// hold, the same offer again, resume: HOLD once, RESUME once
	ASSERT_EQ(call_hold(call, true), 0);
	ASSERT_TRUE(peer_saw("EV CALL_HOLD"));
	ASSERT_EQ(call_modify(call), 0);
	loop.run_for(300);
	EXPECT_EQ(peer_proc.count("EV CALL_HOLD"), 1u);
	ASSERT_EQ(call_hold(call, false), 0);
	ASSERT_TRUE(peer_saw("EV CALL_RESUME"));
	loop.run_for(300);
	EXPECT_EQ(peer_proc.count("EV CALL_HOLD"), 1u);
	EXPECT_EQ(peer_proc.count("EV CALL_RESUME"), 1u);

	// RFC 4733 digits
	ASSERT_EQ(call_send_digit(call, '5'), 0);
	loop.run_for(200);
	ASSERT_EQ(call_send_digit(call, 0x04), 0);
	ASSERT_TRUE(peer_saw("EV CALL_DTMF_START 5"));
	ASSERT_TRUE(peer_saw("EV CALL_DTMF_END"));

	ua_hangup(ua, call, 0, nullptr);
	ASSERT_TRUE(peer_saw("EV CALL_CLOSED"));
	peer_proc.cmd("quit");
	peer_proc.stop();

	// the peer's player recorded our 1 kHz tone
	const auto rx = zt::audio_test::read_wav(peer_out);
	ASSERT_GT(rx.size(), 8000u);
	size_t good = 0, windows = 0;
	for (size_t off = 0; off + 160 <= rx.size(); off += 160) {
		if (zt::audio_test::rms(&rx[off], 160) < 1000)
			continue;
		++windows;
		if (zt::audio_test::goertzel_ratio(&rx[off], 160, 1000) > 0.9)
			++good;
	}
	EXPECT_GT(windows, 25u); // at least half a second of tone
	EXPECT_GT(good, windows * 9 / 10);
}

// A forced stop of all user agents ends an established call with BYE
// before the stack closes.
TEST_F(TwoInstances, ForcedStopAllEndsTheCallWithBye)
{
	start_both();
	struct call *call = call_out();
	ASSERT_NE(call, nullptr);
	ua = nullptr; // destroyed by the stop

	ua_stop_all(true);
	EXPECT_FALSE(uag_delayed_close());
	EXPECT_TRUE(list_isempty(uag_list()));
	// the peer's session ends on our BYE
	ASSERT_TRUE(peer_saw("EV CALL_CLOSED Connection reset by peer"));
	EXPECT_EQ(peer_proc.count("EV CALL_CLOSED"), 1u);
}

TEST_F(TwoInstances, PeerCallsUs)
{
	start_both();
	const std::string uri = "sip:bob@127.0.0.1:" +
				std::to_string(ua_port());
	peer_proc.cmd("dial " + uri);
	ASSERT_TRUE(wait_event(BEVENT_CALL_INCOMING, 10000));
	ASSERT_TRUE(peer_saw("EV CALL_RINGING"));
	ASSERT_EQ(ua_answer(ua, nullptr, VIDMODE_OFF), 0);
	ASSERT_TRUE(wait_event(BEVENT_CALL_ESTABLISHED, 10000));
	ASSERT_TRUE(peer_saw("EV CALL_ESTABLISHED"));

	const std::vector<std::string> want = {
		"CALL_REMOTE_SDP",
		"CALL_INCOMING",
		"CALL_LOCAL_SDP",
		"CALL_ESTABLISHED",
	};
	EXPECT_EQ(call_events(), want);

	// the peer's hold reaches us once, its resume once
	peer_proc.cmd("hold");
	ASSERT_TRUE(wait_event(BEVENT_CALL_HOLD));
	ASSERT_TRUE(peer_saw("OK hold 0"));
	// The peer can send its next re-INVITE only once our 200 to the
	// hold has reached it; give the loopback exchange time to finish.
	loop.run_for(500);
	peer_proc.cmd("resume");
	ASSERT_TRUE(peer_saw("OK resume 0"));
	ASSERT_TRUE(wait_event(BEVENT_CALL_RESUME));
	loop.run_for(200);
	EXPECT_EQ(events_of(BEVENT_CALL_HOLD).size(), 1u);
	EXPECT_EQ(events_of(BEVENT_CALL_RESUME).size(), 1u);

	// its digits arrive as DTMF events
	peer_proc.cmd("dtmf 7");
	loop.run_for(200);
	peer_proc.cmd("release");
	ASSERT_TRUE(wait_event(BEVENT_CALL_DTMF_END));
	ASSERT_EQ(events_of(BEVENT_CALL_DTMF_START).size(), 1u);
	EXPECT_EQ(events_of(BEVENT_CALL_DTMF_START)[0].text, "7");

	// RTCP: the hook comes first for every RTCP event
	ASSERT_TRUE(wait_event(BEVENT_CALL_RTCP, 10000));
	if (hooks::hooks_linked()) {
		const auto &t = hooks::trace();
		for (size_t i = 0; i < t.size(); i++) {
			if (t[i] == "event:CALL_RTCP") {
				EXPECT_TRUE(i > 0 && t[i - 1] == "hook:rtcp")
					<< i;
			}
		}
		EXPECT_GE(hooks::state().rtcp_calls,
			  static_cast<int>(events_of(BEVENT_CALL_RTCP).size()));
	}

	peer_proc.cmd("hangup");
	ASSERT_TRUE(wait_event(BEVENT_CALL_CLOSED, 10000));
}

TEST_F(TwoInstances, InfoDigits)
{
	const bool admit = hooks::hooks_linked();
	start_both(";dtmfmode=info", admit);
	struct call *call = call_out();
	ASSERT_NE(call, nullptr);
	// the production allow-list refuses INFO: not sent, reported
	ASSERT_EQ(call_send_digit(call, '#'), admit ? 0 : EACCES);
	if (admit) {
		ASSERT_TRUE(peer_saw("EV CALL_DTMF_START #"));
		ASSERT_TRUE(peer_saw("EV CALL_DTMF_END"));
	}
	else {
		// the production allow-list keeps INFO off the wire; the
		// call goes on
		loop.run_for(400);
		EXPECT_EQ(peer_proc.count("EV CALL_DTMF_START"), 0u);
		EXPECT_EQ(call_state(call), CALL_STATE_ESTABLISHED);
	}
	EXPECT_EQ(call_send_digit(call, 'x'), EINVAL);
	ua_hangup(ua, call, 0, nullptr);
}

} // namespace
