// System hold and call waiting on whole calls, on 127.0.0.1: kamailio as
// the registrar, sipp as the held peer and as the callers, the product
// layer with the backend and the core on the virtual clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "product_core_fixture.hpp"
#include "sip_core_baresip_backend_internal.h"
#include "sip_core_baresip_product.hpp"
#include "sip_core_internal.h"

namespace zt::test {
namespace {

uint32_t u32(const uint8_t *p)
{
	return p[0] | p[1] << 8 | p[2] << 16 |
	       static_cast<uint32_t>(p[3]) << 24;
}
uint64_t u64(const uint8_t *p)
{
	return u32(p) | static_cast<uint64_t>(u32(p + 4)) << 32;
}

// One sipp peer with its own message trace and log.
struct Peer {
	ChildProcess process;
	std::string trace;
	std::string log;
	std::string messages() const
	{
		return slurp(trace) + slurp(log);
	}
};

class SysholdSipp : public ProductKamailio {
      protected:
	void SetUp() override
	{
		ASSERT_EQ(::access(ZT_SIPP, X_OK), 0) << "sipp is required";
		ProductKamailio::SetUp();
		sip_core_baresip_registration_failure_handler(NoteLines::on,
							      &notes);
	}
	void TearDown() override
	{
		for (auto &p : peers)
			p->process.stop();
		sip_core_baresip_set_busy_incoming_handler(nullptr, nullptr);
		for (uint32_t a = 1; a <= 10; a++)
			(void)sip_core_baresip_waiting_policy(a, 0);
		sip_core_baresip_internal_attach(nullptr, nullptr, nullptr);
		sip_core_baresip_registration_failure_handler(nullptr, &notes);
		ProductKamailio::TearDown();
	}
	// sipp with the scenario; extra keys go before the target address.
	Peer &sipp(const std::string &scenario,
		   const std::vector<std::string> &extra = {})
	{
		peers.push_back(std::make_unique<Peer>());
		Peer &p = *peers.back();
		const std::string n = std::to_string(peers.size());
		p.trace = (dir / ("sipp_messages" + n + ".log")).string();
		p.log = (dir / ("sipp" + n + ".log")).string();
		std::vector<std::string> command =
			sipp_command(scenario, p.trace, "60s");
		command.insert(command.end() - 1, extra.begin(), extra.end());
		EXPECT_TRUE(p.process.start(command, p.log));
		return p;
	}
	void registered()
	{
		ASSERT_TRUE(kam.start());
		create();
		sip_core_baresip_internal_attach(core, on_owner, this);
		ASSERT_EQ(start("alice", kam.port()), SIP_CORE_RESULT_OK);
		ASSERT_TRUE(
			run([&] { return state() == SIP_CORE_STATE_RUNNING; }));
	}
	// Registered core with one answered incoming call from sipp.
	Peer &answered(const std::string &scenario,
		       const std::vector<std::string> &extra = {})
	{
		registered();
		Peer &p = sipp(scenario, extra);
		EXPECT_TRUE(accept_incoming(&generation_, &call_id_))
			<< p.messages();
		return p;
	}
	bool done(Peer &p)
	{
		return step([&] { return !p.process.running(); }, 60000);
	}
	int hold_state()
	{
		return sip_core_baresip_system_hold_state(generation_,
							  call_id_);
	}
	// Holds (or resumes) and waits until the state leaves "pending".
	int request(bool held, uint64_t *waited = nullptr)
	{
		EXPECT_EQ(0, sip_core_baresip_system_hold(generation_, call_id_,
							  held));
		EXPECT_EQ(2, hold_state());
		const uint64_t asked = tmr_jiffies();
		EXPECT_TRUE(step([&] { return hold_state() != 2; }));
		if (waited != nullptr)
			*waited = tmr_jiffies() - asked;
		return hold_state();
	}
	struct call *current()
	{
		return sip_core_baresip_system_current(core);
	}
	static enum sdp_dir ldir(const struct call *c)
	{
		const struct sdp_media *m =
			stream_sdpmedia(audio_strm(call_audio(c)));
		return m != nullptr ? sdp_media_ldir(m) : SDP_INACTIVE;
	}
	void hang_up()
	{
		const auto c = call();
		ASSERT_EQ(SIP_CORE_RESULT_OK,
			  sip_core_call_hangup(core, c.runtime_generation,
					       c.call_id));
	}
	std::vector<uint8_t> waiting_snapshot()
	{
		std::vector<uint8_t> s(768);
		sip_core_baresip_waiting_snapshot(s.data());
		return s;
	}
	uint32_t waiting_state()
	{
		return u32(waiting_snapshot().data() + 20);
	}
	uint32_t waiting_code()
	{
		return u32(waiting_snapshot().data() + 24);
	}
	static void on_owner(void *arg)
	{
		static_cast<SysholdSipp *>(arg)->owner_notices++;
	}
	static void on_busy(const sip_core_incoming_identity_t *identity,
			    void *arg)
	{
		auto *t = static_cast<SysholdSipp *>(arg);
		t->busy_notices++;
		t->busy_user.assign(reinterpret_cast<const char *>(
					    identity->candidates[0].user),
				    identity->candidates[0].user_size);
	}

	NoteLines notes;
	std::vector<std::unique_ptr<Peer>> peers;
	uint64_t generation_ = 0, call_id_ = 0;
	int owner_notices = 0;
	int busy_notices = 0;
	std::string busy_user;
};

// Re-INVITEs of ours that reached sipp (its Contact user is carol).
size_t our_invites(const std::string &wire)
{
	return count(wire, "INVITE sip:carol@");
}

TEST_F(SysholdSipp, HoldAndResumeRenegotiateTheCall)
{
	Peer &p = answered("hold_resume.xml");
	ASSERT_FALSE(HasFatalFailure());
	struct call *c = current();
	ASSERT_NE(nullptr, c);
	EXPECT_TRUE(audio_started(call_audio(c)));

	ASSERT_EQ(0, sip_core_baresip_system_hold(generation_, call_id_, 1));
	// Nothing more is taken while the first request is open.
	EXPECT_EQ(-12, sip_core_baresip_system_hold(generation_, call_id_, 0));
	EXPECT_EQ(-12, sip_core_baresip_system_hold(generation_, call_id_, 1));
	ASSERT_TRUE(step([&] { return hold_state() != 2; })) << p.messages();
	EXPECT_EQ(1, hold_state()) << p.messages();
	EXPECT_TRUE(system_hold_active());
	EXPECT_EQ(SDP_SENDONLY, ldir(c));
	EXPECT_TRUE(notes.has("SYSTEM_HOLD stage=HOLD_SUBMITTED"));
	EXPECT_TRUE(notes.has("SYSTEM_HOLD stage=HELD"));
	// A hold while held answers "held" at once, without an offer.
	EXPECT_EQ(1, request(true));

	EXPECT_EQ(0, request(false)) << p.messages();
	EXPECT_FALSE(system_hold_active());
	EXPECT_EQ(SDP_SENDRECV, ldir(c));
	EXPECT_TRUE(audio_started(call_audio(c)));
	EXPECT_TRUE(notes.has("SYSTEM_HOLD stage=RESUME_SUBMITTED"));
	EXPECT_TRUE(notes.has("SYSTEM_HOLD stage=ACTIVE"));
	// A resume while not held answers "active" at once.
	EXPECT_EQ(0, request(false));
	// Another pair is unknown.
	EXPECT_EQ(-3, sip_core_baresip_system_hold_state(generation_,
							 call_id_ + 1));

	hang_up();
	ASSERT_TRUE(done(p)) << p.messages();
	EXPECT_EQ(0, p.process.exit_code()) << p.messages();
	EXPECT_EQ(2u, our_invites(slurp(p.trace))) << p.messages();
}

struct Failure {
	const char *scenario;
	// The failure shows at once (488) or after the 4 s deadline.
	bool timed;
};

void PrintTo(const Failure &f, std::ostream *os)
{
	*os << f.scenario;
}

class SysholdFailure : public SysholdSipp,
		       public ::testing::WithParamInterface<Failure> {};

TEST_P(SysholdFailure, LeavesTheLocalAudioStopped)
{
	Peer &p = answered(GetParam().scenario);
	ASSERT_FALSE(HasFatalFailure());
	struct call *c = current();
	ASSERT_NE(nullptr, c);
	uint64_t waited = 0;
	EXPECT_EQ(3, request(true, &waited)) << p.messages();
	if (GetParam().timed) {
		EXPECT_GE(waited, 4000u);
		EXPECT_LE(waited, 4200u);
	}
	else {
		EXPECT_LT(waited, 4000u);
	}
	EXPECT_TRUE(notes.has("SYSTEM_HOLD stage=FAILED_LOCAL_AUDIO_HELD"));
	EXPECT_TRUE(system_hold_active());
	// The microphone stays off: whatever audio runs is the hold source.
	step([] { return false; }, 500);
	EXPECT_EQ(3, hold_state());
	EXPECT_NE(0u, hold_music_mode(c));

	hang_up();
	ASSERT_TRUE(done(p)) << p.messages();
	EXPECT_EQ(0, p.process.exit_code()) << p.messages();
	EXPECT_EQ(1u, our_invites(slurp(p.trace))) << p.messages();
}

INSTANTIATE_TEST_SUITE_P(Peer, SysholdFailure,
			 ::testing::Values(Failure{"hold_refused.xml", false},
					   Failure{"hold_unanswered.xml",
						   true}),
			 [](const auto &info) {
				 const std::string n = info.param.scenario;
				 return n.substr(0, n.size() - 4);
			 });

TEST_F(SysholdSipp, ARingingCallIsOnlySilenced)
{
	registered();
	Peer &p = sipp("busy.xml");
	ASSERT_TRUE(step([&] {
		return call().state == SIP_CORE_CALL_STATE_INCOMING;
	})) << p.messages();
	generation_ = call().runtime_generation;
	call_id_ = call().call_id;
	ASSERT_NE(nullptr, current());
	EXPECT_EQ(3, request(true));
	EXPECT_TRUE(system_hold_active());
	// Resuming a hold that never re-negotiated just ends it.
	EXPECT_EQ(0, request(false));
	EXPECT_FALSE(system_hold_active());

	hang_up();
	ASSERT_TRUE(done(p)) << p.messages();
	EXPECT_EQ(0, p.process.exit_code()) << p.messages();
	EXPECT_EQ(0u, our_invites(slurp(p.trace))) << p.messages();
}

TEST_F(SysholdSipp, TheHeldCallsCloseLeavesHeld)
{
	Peer &p = answered("hold_resume.xml");
	ASSERT_FALSE(HasFatalFailure());
	EXPECT_EQ(1, request(true)) << p.messages();
	hang_up();
	ASSERT_TRUE(step([&] { return !p.process.running(); }, 60000));
	EXPECT_EQ(1, hold_state());
}

// An RTP datagram of PCMU: version 2, sequence, SSRC, 160 bytes.
std::string pcmu(uint16_t seq, uint32_t ssrc)
{
	std::string d(12 + 160, '\xff');
	d[0] = '\x80';
	d[1] = 0;
	d[2] = static_cast<char>(seq >> 8);
	d[3] = static_cast<char>(seq);
	for (int i = 0; i < 4; i++)
		d[8 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
	return d;
}

// The peer announces 127.0.0.3:P but sends from its LAN address
// 127.0.0.2:P: a system hold plays the melody there and nothing to the
// announced address; the resume brings the microphone back to it.
class SysholdMusic : public SysholdSipp {
      protected:
	// A microphone file that outlasts the call, also when a loaded
	// machine stretches it.
	SysholdMusic()
	{
		tone_seconds = 60;
	}
};

TEST_F(SysholdMusic, HoldMusicGoesToTheLearnedLanPeer)
{
	constexpr uint32_t kSsrc = 4000000001u;
	UdpPeer lan("127.0.0.2", 0);
	ASSERT_GE(lan.fd(), 0);
	const uint16_t port = lan.port();
	UdpPeer announced("127.0.0.3", port);
	ASSERT_GE(announced.fd(), 0) << "port " << port << " taken";
	Peer &p = answered("hold_music.xml",
			   {"-key", "lanport", std::to_string(port)});
	ASSERT_FALSE(HasFatalFailure());
	struct call *c = current();
	ASSERT_NE(nullptr, c);
	uint16_t rtp_port = 0;
	for (const hold_music_path &h : hold_music_paths)
		if (h.call == c)
			rtp_port = sa_port(&h.local);
	ASSERT_NE(0u, rtp_port);
	EXPECT_TRUE(hears(announced, 25))
		<< "talking: the microphone goes to the announced address";
	for (uint16_t seq = 100; seq < 105; seq++) {
		ASSERT_TRUE(lan.send_to(rtp_port, pcmu(seq, kSsrc)));
		step([] { return false; }, 20);
	}
	ASSERT_TRUE(step([&] { return hold_music_direct(c); }, 200));

	EXPECT_EQ(1, request(true)) << p.messages();
	ASSERT_TRUE(step([&] {
		return notes.has(
			"HOLD_MUSIC source=MELODY direct=T reason=DIRECT");
	}));
	(void)pcmu_heard(lan, 0);
	(void)pcmu_heard(announced, 0);
	EXPECT_TRUE(hears(lan, 25)) << "the melody, to the LAN peer";
	EXPECT_EQ(0u, pcmu_heard(announced, 0))
		<< "nothing to the announced address while held";

	EXPECT_EQ(0, request(false)) << p.messages();
	ASSERT_TRUE(step([&] {
		return notes.has(
			"HOLD_MUSIC source=CAPTURE direct=N reason=NO_RTP");
	}));

	hang_up();
	ASSERT_TRUE(done(p)) << p.messages();
	EXPECT_EQ(0, p.process.exit_code()) << p.messages();
}

// --- Call waiting ----------------------------------------------------------

class WaitingSipp : public SysholdSipp {
      protected:
	// A registered core with one answered call from the first sipp.
	Peer &first()
	{
		return answered("answered.xml");
	}
	// The second caller, seen ringing as the waiting call.
	Peer &second(const std::string &scenario)
	{
		Peer &p = sipp(scenario);
		EXPECT_TRUE(step([&] { return waiting_state() == 1; }))
			<< p.messages();
		return p;
	}
	uint64_t token()
	{
		return u64(waiting_snapshot().data() + 8);
	}
	uint64_t waiting_generation()
	{
		return u64(waiting_snapshot().data());
	}
};

TEST_F(WaitingSipp, AcceptedCallWaitsForTheFirstCallsEnd)
{
	ASSERT_EQ(0, sip_core_baresip_waiting_policy(1, 1));
	Peer &a = first();
	ASSERT_FALSE(HasFatalFailure());
	const int before = owner_notices;
	Peer &b = second("answered.xml");
	ASSERT_FALSE(HasFatalFailure());
	EXPECT_GT(owner_notices, before);
	std::vector<uint8_t> s = waiting_snapshot();
	EXPECT_EQ(generation_, u64(s.data()));
	EXPECT_GE(u64(s.data() + 8), 1u);
	EXPECT_EQ(1u, u32(s.data() + 16));
	EXPECT_EQ(180u, u32(s.data() + 24));
	EXPECT_EQ(3u, u32(s.data() + 196));
	EXPECT_EQ(1u, u32(s.data() + 320)); // the identity is present
	EXPECT_EQ(0u, u32(s.data() + 348)); // reserved
	EXPECT_EQ(0u, u32(s.data() + 764)); // account
	// sipp logs what it received on its own time: wait for its line.
	EXPECT_TRUE(step(
		[&] {
			return slurp(b.trace).find("SIP/2.0 180") !=
			       std::string::npos;
		},
		2000))
		<< b.messages();
	// The core still has only the first call.
	EXPECT_EQ(call_id_, call().call_id);
	EXPECT_EQ(SIP_CORE_CALL_STATE_ACTIVE, call().state);
	// The account's user agent is busy for the slots.
	EXPECT_EQ(1,
		  sip_core_baresip_waiting_ua_in_use(call_get_ua(current())));

	const uint64_t t = token();
	EXPECT_EQ(-3, sip_core_baresip_waiting_action(generation_, t + 1, 1));
	EXPECT_EQ(-3, sip_core_baresip_waiting_action(generation_ + 1, t, 1));
	ASSERT_EQ(0, sip_core_baresip_waiting_action(generation_, t, 1));
	EXPECT_EQ(-3, sip_core_baresip_waiting_action(generation_, t, 0));
	step([] { return false; }, 1000);
	EXPECT_EQ(1u, waiting_state());
	hang_up();
	ASSERT_TRUE(step([&] { return waiting_state() == 3; })) << b.messages();
	s = waiting_snapshot();
	EXPECT_EQ(180u, u32(s.data() + 24));
	const auto c = call();
	EXPECT_EQ(SIP_CORE_CALL_STATE_INCOMING, c.state);
	EXPECT_NE(call_id_, c.call_id);
	EXPECT_EQ(c.call_id, u64(s.data() + 176));
	ASSERT_TRUE(done(a)) << a.messages();
	EXPECT_EQ(0, a.process.exit_code()) << a.messages();

	// The core answers and ends the promoted call like any other.
	ASSERT_EQ(SIP_CORE_RESULT_OK,
		  sip_core_call_accept(core, c.runtime_generation, c.call_id));
	ASSERT_TRUE(step([&] {
		return call().state == SIP_CORE_CALL_STATE_ACTIVE;
	})) << b.messages();
	hang_up();
	ASSERT_TRUE(done(b)) << b.messages();
	EXPECT_EQ(0, b.process.exit_code()) << b.messages();
}

struct Ending {
	const char *name;
	const char *scenario;
	// 0 nothing, 1 reject, 2 accept while the first call stays.
	uint32_t action;
	uint32_t code;
	uint64_t after_ms; // since the admission or the accept (0: any)
	// The first call outlives the waiting one (a first call without
	// media is ended by the media watchdog after 30 s).
	bool first_stays = true;
};

void PrintTo(const Ending &e, std::ostream *os)
{
	*os << e.name;
}

class WaitingEnding : public WaitingSipp,
		      public ::testing::WithParamInterface<Ending> {};

TEST_P(WaitingEnding, SnapshotTellsWhy)
{
	const Ending &e = GetParam();
	ASSERT_EQ(0, sip_core_baresip_waiting_policy(1, 1));
	Peer &a = first();
	ASSERT_FALSE(HasFatalFailure());
	Peer &b = second(e.scenario);
	ASSERT_FALSE(HasFatalFailure());
	const uint64_t since = tmr_jiffies();
	if (e.action != 0) {
		ASSERT_EQ(0, sip_core_baresip_waiting_action(
				     generation_, token(), e.action == 2));
	}
	ASSERT_TRUE(step([&] { return waiting_state() == 2; }, 60000))
		<< b.messages();
	EXPECT_EQ(e.code, waiting_code());
	const uint64_t waited = tmr_jiffies() - since;
	if (e.after_ms != 0) {
		EXPECT_GE(waited, e.after_ms);
		EXPECT_LE(waited, e.after_ms + 200);
	}
	ASSERT_TRUE(done(b)) << b.messages();
	EXPECT_EQ(0, b.process.exit_code()) << b.messages();
	if (!e.first_stays) {
		EXPECT_EQ(call_id_, call().call_id);
		ASSERT_TRUE(done(a)) << a.messages();
		return;
	}
	// The first call never noticed.
	EXPECT_EQ(call_id_, call().call_id);
	EXPECT_EQ(SIP_CORE_CALL_STATE_ACTIVE, call().state);
	EXPECT_EQ(0,
		  sip_core_baresip_waiting_ua_in_use(call_get_ua(current())));
	hang_up();
	ASSERT_TRUE(done(a)) << a.messages();
}

INSTANTIATE_TEST_SUITE_P(
	Outcome, WaitingEnding,
	::testing::Values(Ending{"rejected", "busy.xml", 1, 486, 0},
			  Ending{"not_promoted", "busy.xml", 2, 408, 5000},
			  Ending{"ring_timeout", "busy.xml", 0, 408, 45000,
				 false},
			  Ending{"caller_cancel", "cancel.xml", 0, 487, 0}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(WaitingSipp, PolicyOffRefusesAsBusyWithTheNotice)
{
	Peer &a = first();
	ASSERT_FALSE(HasFatalFailure());
	sip_core_baresip_set_busy_incoming_handler(on_busy, this);
	Peer &b = sipp("busy.xml");
	ASSERT_TRUE(done(b)) << b.messages();
	EXPECT_EQ(0, b.process.exit_code()) << b.messages();
	EXPECT_EQ(1, busy_notices);
	EXPECT_EQ("carol", busy_user);
	for (uint8_t byte : waiting_snapshot())
		ASSERT_EQ(0, byte);
	hang_up();
	ASSERT_TRUE(done(a)) << a.messages();
}

TEST_F(WaitingSipp, AThirdCallerIsBusy)
{
	ASSERT_EQ(0, sip_core_baresip_waiting_policy(1, 1));
	Peer &a = first();
	ASSERT_FALSE(HasFatalFailure());
	Peer &b = second("busy.xml");
	ASSERT_FALSE(HasFatalFailure());
	const uint64_t t = token();
	Peer &c = sipp("busy.xml");
	ASSERT_TRUE(done(c)) << c.messages();
	EXPECT_EQ(0, c.process.exit_code()) << c.messages();
	// The waiting call is still the one that rings.
	EXPECT_EQ(1u, waiting_state());
	EXPECT_EQ(t, token());
	ASSERT_EQ(0, sip_core_baresip_waiting_action(generation_, t, 0));
	ASSERT_TRUE(done(b)) << b.messages();
	hang_up();
	ASSERT_TRUE(done(a)) << a.messages();
}

TEST_F(WaitingSipp, DetachRefusesTheWaitingCallAndZeroesTheSnapshot)
{
	ASSERT_EQ(0, sip_core_baresip_waiting_policy(1, 1));
	Peer &a = first();
	ASSERT_FALSE(HasFatalFailure());
	Peer &b = second("busy.xml");
	ASSERT_FALSE(HasFatalFailure());
	sip_core_baresip_internal_attach(nullptr, nullptr, nullptr);
	for (uint8_t byte : waiting_snapshot())
		ASSERT_EQ(0, byte);
	ASSERT_TRUE(done(b)) << b.messages();
	EXPECT_EQ(0, b.process.exit_code()) << b.messages();
	hang_up();
	ASSERT_TRUE(done(a)) << a.messages();
}

// An accepted waiting call the core does not take as its own incoming
// call on the waiting account: the snapshot says 500, the caller hears
// 486 "Busy Here", and the core is not left with a call.
enum class Refusal {
	NoNewCall,	// the core's call ids are spent: no incoming call
	AnotherAccount, // the agent counts as account 2, the core's slot is 1
};

struct RefusedRow {
	const char *name;
	Refusal refusal;
};

void PrintTo(const RefusedRow &r, std::ostream *os)
{
	*os << r.name;
}

class WaitingRefused : public WaitingSipp,
		       public ::testing::WithParamInterface<RefusedRow> {
      protected:
	void TearDown() override
	{
		if (entry != nullptr)
			entry->id = 1;
		WaitingSipp::TearDown();
	}
	product_account_entry_t *entry = nullptr;
};

TEST_P(WaitingRefused, PromotionEndsTheWaitingCall)
{
	const RefusedRow &r = GetParam();
	Peer &a = first();
	ASSERT_FALSE(HasFatalFailure());
	uint32_t account = 1;
	if (r.refusal == Refusal::AnotherAccount) {
		entry = product_account_find(call_get_ua(current()));
		ASSERT_NE(nullptr, entry);
		ASSERT_EQ(1u, entry->id);
		entry->id = account = 2;
	}
	ASSERT_EQ(0, sip_core_baresip_waiting_policy(account, 1));
	Peer &b = second("busy.xml");
	ASSERT_FALSE(HasFatalFailure());
	EXPECT_EQ(account, u32(waiting_snapshot().data() + 16));
	ASSERT_EQ(0, sip_core_baresip_waiting_action(generation_, token(), 1));
	hang_up();
	if (r.refusal == Refusal::NoNewCall)
		core->call.last_call_id = UINT64_MAX;
	ASSERT_TRUE(step([&] { return waiting_state() == 2; })) << b.messages();
	EXPECT_EQ(500u, waiting_code());
	EXPECT_EQ(0u, u64(waiting_snapshot().data() + 176));
	ASSERT_TRUE(done(b)) << b.messages();
	EXPECT_EQ(0, b.process.exit_code()) << b.messages();
	EXPECT_NE(std::string::npos,
		  slurp(b.trace).find("SIP/2.0 486 Busy Here"))
		<< b.messages();
	ASSERT_TRUE(done(a)) << a.messages();
	// Whatever the core took of the refused call has ended with it.
	ASSERT_TRUE(step([&] {
		const uint32_t st = call().state;
		return st == SIP_CORE_CALL_STATE_ENDED ||
		       st == SIP_CORE_CALL_STATE_FAILED ||
		       st == SIP_CORE_CALL_STATE_NONE;
	})) << call().state;
	EXPECT_EQ(nullptr, current());
}

INSTANTIATE_TEST_SUITE_P(
	Core, WaitingRefused,
	::testing::Values(RefusedRow{"no_new_call", Refusal::NoNewCall},
			  RefusedRow{"another_account",
				     Refusal::AnotherAccount}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace zt::test
