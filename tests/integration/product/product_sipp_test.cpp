// sipp calls the product's session socket: the call slots answer, mute,
// send a digit and hang up, or refuse the ringing call busy. The digit
// is checked on the wire at the test's media socket.
#include "product_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "child_process.hpp"

namespace zt::test {
namespace {

// sipp as the test's child; its exit status tells whether the scenario
// ran to its end.
class Sipp {
      public:
	// A test left early by a failed ASSERT still has sipp running, and this ends it. Once exited()
	// has collected the child, pid_ is -1 and nothing is stopped a second time.
	~Sipp()
	{
		if (pid_ > 0)
			(void)stop_peer(pid_);
	}
	// `extra` goes in front of the target (keys, call counts); a later
	// option of sipp's replaces an earlier one.
	bool start(const std::string &scenario, uint16_t target_port,
		   uint16_t media_port, const std::string &log,
		   const std::vector<std::string> &extra = {})
	{
		// Each start takes its own free port for sipp's signalling, so two instances can run side
		// by side in one test.
		const std::string port = std::to_string(free_udp_port());
		std::vector<std::string> argv = {
			ZT_SIPP,
			"-sf",
			std::string(ZT_PRODUCT_SIPP_DIR) + "/" + scenario,
			"-i",
			"127.0.0.1",
			"-p",
			port,
			"-m",
			"1",
			"-s",
			"bob",
			"-key",
			"mport",
			std::to_string(media_port),
			"-timeout",
			"20s",
			"-timeout_error",
			"-nostdin"};
		// With extra {"-m", "2"} the list holds "-m 1" and later "-m 2", so sipp ends after two
		// calls instead of one. The target has to stay the last argument.
		argv.insert(argv.end(), extra.begin(), extra.end());
		argv.push_back("127.0.0.1:" + std::to_string(target_port));
		PeerIo io;
		io.in_path = "/dev/null";
		io.out_path = log;
		io.truncate = true;
		io.err_to_out = true;
		pid_ = spawn_peer(argv, io);
		return pid_ > 0;
	}
	// True once sipp has exited; its status is then in status().
	bool exited()
	{
		// A sipp that was never started, or failed to start, counts as exited too. status_ is
		// still -1 then, which is not a normal exit on Linux, so expect_done() fails instead of
		// waiting.
		if (pid_ <= 0)
			return true;
		if (peer_ended(pid_)) {
			// Collects the wait status of the ended child. pid_ is cleared right after, since the
			// system may give that number to another process and the destructor must not stop it.
			status_ = stop_peer(pid_, 0);
			pid_ = -1;
			return true;
		}
		return false;
	}
	int status() const
	{
		return status_;
	}

      private:
	pid_t pid_ = -1;
	// The raw wait status, not an exit code: read it with WIFEXITED and WEXITSTATUS.
	int status_ = -1;
};

class SippCall : public ProductFixture {
      protected:
	void SetUp() override
	{
		ASSERT_EQ(::access(ZT_SIPP, X_OK), 0) << "sipp is required";
		ProductFixture::SetUp();
		start();
		log = ::testing::TempDir() + "zt_product_sipp.log";
	}
	void run_sipp(const char *scenario)
	{
		// A failed ASSERT leaves only this helper, not the test. The test then stops at its own
		// check of the incoming call, or fails in expect_sipp_done().
		ASSERT_TRUE(sipp.start(scenario, ua_port(), media.port(), log));
	}
	void expect_sipp_done()
	{
		expect_done(sipp, log);
	}
	void expect_done(Sipp &s, const std::string &path)
	{
		// The loop has to keep running while we wait, because the product's side of the dialog
		// runs on it: a plain blocking wait for sipp would leave its last messages unanswered.
		ASSERT_TRUE(loop.run_until([&] { return s.exited(); }, 5000));
		// Both halves are needed: a sipp killed by a signal has no exit status to read, and a
		// scenario that met something unexpected exits with a non-zero one.
		EXPECT_TRUE(WIFEXITED(s.status()) &&
			    WEXITSTATUS(s.status()) == 0)
			<< slurp_log(path);
	}
	static std::string slurp_log(const std::string &path)
	{
		std::string text;
		if (FILE *f = std::fopen(path.c_str(), "r")) {
			char buf[4096];
			size_t n;
			while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
				text.append(buf, n);
			std::fclose(f);
		}
		return text;
	}
	void *cctx() const
	{
		return real_call_api.context;
	}

	Sipp sipp;
	std::string log;
};

TEST_F(SippCall, AnsweredMutedDigitAndHangUp)
{
	run_sipp("answered.xml");
	struct call *c = wait_incoming(5000);
	ASSERT_NE(c, nullptr);
	const uint64_t id = call_product_instance_id_v1(c);
	ASSERT_EQ(real_call_api.call_accept(cctx(), ua, c), 0);
	ASSERT_TRUE(loop.run_until(
		[&] { return call_state(c) == CALL_STATE_ESTABLISHED; }, 3000));
	// The call and its id are still the right ones, but the call no longer rings, so it can't be
	// refused as busy any more. SippBusy gets 0 from the same check while the call rings.
	EXPECT_EQ(real_call_api.busy_candidate_validate(cctx(), ua, c, id, 486),
		  ESTALE);
	EXPECT_EQ(real_call_api.call_set_muted(cctx(), c, 1), 0);
	EXPECT_TRUE(audio_ismuted(call_audio(c)));

	AttachedTrace trace;
	z003_trace_follow(id);
	ASSERT_EQ(real_call_api.call_send_dtmf(cctx(), c, '1'), 0);
	std::vector<std::string> events;
	// Collects the RTP packets of the digit until one carries the end flag. 16 bytes are the
	// 12-byte RTP header plus the 4-byte event. Byte 1 holds the marker bit above the payload
	// type, so 0xe5 & 0x7f gives 101. Ordinary audio arrives on the same socket and is skipped.
	// The result of the wait is not checked here, as the assertions below cover a timeout.
	loop.run_until(
		[&] {
			UdpPeer::Datagram d;
			while (media.recv(d, 0))
				if (d.data.size() >= 16 &&
				    (static_cast<uint8_t>(d.data[1]) & 0x7f) ==
					    101)
					events.push_back(d.data);
			return !events.empty() &&
			       (static_cast<uint8_t>(events.back()[13]) &
				0x80) != 0;
		},
		2000);
	ASSERT_FALSE(events.empty());
	// Byte 12, the first after the RTP header, is the event code, and digit '1' has code 1. Each
	// packet of the event repeats it.
	for (const auto &e : events)
		EXPECT_EQ(static_cast<uint8_t>(e[12]), 1);
	EXPECT_NE(static_cast<uint8_t>(events.back()[13]) & 0x80, 0);
	// The digit goes out as a series of packets but is traced once.
	EXPECT_EQ(trace.lines("DTMF payload_type=").size(), 1u);

	ASSERT_EQ(real_call_api.call_hangup(cctx(), ua, c), 0);
	expect_sipp_done();
}

// Both refusals of a ringing call answer 486 "Busy Here".
class SippBusy : public SippCall,
		 public ::testing::WithParamInterface<const char *> {};

TEST_P(SippBusy, RingingCallRefused)
{
	run_sipp("busy.xml");
	struct call *c = wait_incoming(5000);
	ASSERT_NE(c, nullptr);
	const uint64_t id = call_product_instance_id_v1(c);
	// Both ways run against the same scenario, so sipp's exit status shows that they look alike on
	// the wire. The busy way first validates the call with its id and then acts on the same pair.
	if (std::string(GetParam()) == "reject") {
		ASSERT_EQ(real_call_api.call_reject(cctx(), ua, c), 0);
	}
	else {
		ASSERT_EQ(real_call_api.busy_candidate_validate(cctx(), ua, c,
								id, 486),
			  0);
		ASSERT_EQ(real_call_api.busy_action(cctx(), ua, c, id, 486), 0);
	}
	expect_sipp_done();
}

INSTANTIATE_TEST_SUITE_P(Refusals, SippBusy,
			 ::testing::Values("reject", "busy_action"));

// --- INVITE gate ------------------------------------------------------------

// What sipp puts in the crafted INVITE: From and To values and up to four
// further header lines (name, value).
struct Crafted {
	std::string from = "<sip:carol@127.0.0.1>";
	std::string to = "<sip:bob@127.0.0.1>";
	std::vector<std::pair<std::string, std::string>> headers = {};
};

// The scenario always gets h1 to h4 and v1 to v4, so unused places are filled with harmless
// headers. With Replaces as the only header, h1 is "Replaces" and h2 to h4 become X-Pad2 to X-Pad4
// with the value 1.
std::vector<std::string> crafted_keys(const Crafted &c)
{
	std::vector<std::string> k = {"-key", "from", c.from,
				      "-key", "to",   c.to};
	for (size_t i = 0; i < 4; i++) {
		const std::string n = std::to_string(i + 1);
		const bool given = i < c.headers.size();
		k.insert(k.end(),
			 {"-key", "h" + n,
			  given ? c.headers[i].first : "X-Pad" + n, "-key",
			  "v" + n, given ? c.headers[i].second : "1"});
	}
	return k;
}

// The length comes from user_size, so the text needs no terminating zero.
std::string user_of(const sip_core_identity_candidate_t &c)
{
	return std::string(reinterpret_cast<const char *>(c.user), c.user_size);
}

std::string display_of(const sip_core_identity_candidate_t &c)
{
	return std::string(reinterpret_cast<const char *>(c.display),
			   c.display_size);
}

class SippGate : public SippCall {
      protected:
	void SetUp() override
	{
		SippCall::SetUp();
		// The identity store outlives a single test. It is emptied before and after each one,
		// otherwise store_empty() and the count of held entries would see leftovers.
		product_identities_wipe();
		sip_core_baresip_set_busy_incoming_handler(record_busy, this);
		sip_core_baresip_registration_failure_handler(record_note,
							      &notes);
	}
	void TearDown() override
	{
		// The handlers hold pointers to this object and its notes, so they are taken off before
		// the fixture goes away.
		sip_core_baresip_set_busy_incoming_handler(nullptr, nullptr);
		sip_core_baresip_registration_failure_handler(nullptr, &notes);
		SippCall::TearDown();
		product_identities_wipe();
	}
	static void record_busy(const sip_core_incoming_identity_t *identity,
				void *argument)
	{
		// Keeps a copy, so the tests can look at the identity long after the callback has
		// returned.
		static_cast<SippGate *>(argument)->busy.push_back(*identity);
	}
	static void record_note(const char *note, void *context)
	{
		static_cast<std::vector<std::string> *>(context)->push_back(
			note);
	}
	void run_crafted(const char *scenario, const Crafted &c,
			 std::vector<std::string> extra = {})
	{
		const auto k = crafted_keys(c);
		extra.insert(extra.end(), k.begin(), k.end());
		ASSERT_TRUE(sipp.start(scenario, ua_port(), media.port(), log,
				       extra));
	}
	bool store_empty() const
	{
		// An entry with instance 0 is free.
		for (const auto &e : product_identities)
			if (e.instance != 0)
				return false;
		return true;
	}
	bool logged(const std::string &step) const
	{
		const auto &l = features::log();
		return std::find(l.begin(), l.end(), step) != l.end();
	}
	// Nothing reaches a call for a while.
	bool quiet_for(unsigned ms)
	{
		return wait_incoming(ms) == nullptr;
	}

	std::vector<sip_core_incoming_identity_t> busy;
	std::vector<std::string> notes;
};

// The refusal of a replacement goes out only in the forms the outbound
// allow-list admits, so the test follows the gate's note, not the wire.
TEST_F(SippGate, ReplacementRefusedBeforeAnythingElse)
{
	Crafted c;
	c.headers = {{"Replaces", "abc@127.0.0.1;to-tag=1;from-tag=2"}};
	run_crafted("gate_replaces.xml", c);
	expect_sipp_done();
	// Comparing the whole list also proves that there was exactly one note.
	EXPECT_EQ(notes, (std::vector<std::string>{
				 "CONSULT_REPLACES result=REJECTED"}));
	EXPECT_TRUE(logged("replaces"));
	// These two steps are logged for an INVITE that gets as far as ringing, as SippGateIdentity
	// shows. Their absence means that the refusal came first.
	EXPECT_FALSE(logged("internal_incoming"));
	EXPECT_FALSE(logged("waiting_can_admit"));
	EXPECT_TRUE(quiet_for(100));
	EXPECT_TRUE(store_empty());
	EXPECT_TRUE(busy.empty());
}

TEST_F(SippGate, AccountWithoutIncomingCallsAnswersBusy)
{
	// This binding is what sets the test apart: the same scenario and INVITE ring in
	// SecondCallerWhileOneRingsGetsBusyHere.
	real_accounts_api.ua_bind(ctx(), ua, 1, 0);
	run_crafted("gate_busy.xml", Crafted{});
	expect_sipp_done();
	EXPECT_FALSE(logged("internal_incoming"));
	EXPECT_FALSE(logged("waiting_can_admit"));
	EXPECT_TRUE(quiet_for(100));
	EXPECT_TRUE(store_empty());
	EXPECT_TRUE(busy.empty());
}

// The caller identity of a ringing call, read back through the call.
struct GateCase {
	const char *name;
	Crafted invite;
	uint32_t profile_account = 0; // account with an internal-line profile
	uint32_t shape = 0;
	uint32_t from_display = 0;
	// Indexed like the candidates: From, P-Asserted-Identity, Remote-Party-ID. An empty string
	// expects no user there.
	std::string users[3] = {};
	std::string display0 = {};
	uint32_t pai = 0;
	uint32_t rpid = 0;
	// In the rows 0 goes with no privacy header or privacy=off, 1 with "none", and 2 with a
	// withheld or anonymous identity.
	uint32_t privacy = 0;
	// One above the dialled number, 0 when none is kept: "+48 600 100 200" has the last nine
	// digits 600100200 and is expected as 600100201.
	uint32_t ddi = 0;
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of GateCase.
// Without it a failure would print the row as raw bytes.
void PrintTo(const GateCase &c, std::ostream *os)
{
	*os << c.name;
}

// The values follow the field order of GateCase, and those left out at the end of a row are
// expected as 0 or empty. In "privacy id then none" the later header doesn't lift the earlier one,
// so 2 stays.
const GateCase kGate[] = {
	{"plus From with display name",
	 {"\"Anna Nowak\" <sip:+48600100200@127.0.0.1>"},
	 0,
	 3,
	 1,
	 {"+48600100200", "", ""},
	 "\"Anna Nowak\""},
	{"asserted identity and privacy none",
	 {"<sip:100@127.0.0.1>",
	  "<sip:bob@127.0.0.1>",
	  {{"P-Asserted-Identity", "<sip:600100200@127.0.0.1>"},
	   {"Privacy", "none"}}},
	 0,
	 1,
	 0,
	 {"100", "600100200", ""},
	 "",
	 1,
	 0,
	 1},
	{"anonymous asserted identity",
	 {"<sip:100@127.0.0.1>",
	  "<sip:bob@127.0.0.1>",
	  {{"P-Asserted-Identity", "<sip:anonymous@127.0.0.1>"}}},
	 0,
	 1,
	 0,
	 {"100", "anonymous", ""},
	 "",
	 1,
	 0,
	 2},
	{"party id withheld",
	 {"<sip:100@127.0.0.1>",
	  "<sip:bob@127.0.0.1>",
	  {{"Remote-Party-ID", "<sip:333@127.0.0.1>;privacy=full"}}},
	 0,
	 1,
	 0,
	 {"100", "", "333"},
	 "",
	 0,
	 1,
	 2},
	{"party id presented",
	 {"<sip:100@127.0.0.1>",
	  "<sip:bob@127.0.0.1>",
	  {{"Remote-Party-ID", "<sip:333@127.0.0.1>;privacy=off"}}},
	 0,
	 1,
	 0,
	 {"100", "", "333"},
	 "",
	 0,
	 1,
	 0},
	{"privacy id then none",
	 {"<sip:100@127.0.0.1>",
	  "<sip:bob@127.0.0.1>",
	  {{"Privacy", "id"}, {"Privacy", "none"}}},
	 0,
	 1,
	 0,
	 {"100", "", ""},
	 "",
	 0,
	 0,
	 2},
	{"dialled number of a profile account",
	 {"<sip:100@127.0.0.1>", "<sip:+48 600 100 200@127.0.0.1>"},
	 1,
	 1,
	 0,
	 {"100", "", ""},
	 "",
	 0,
	 0,
	 0,
	 600100201},
	{"no dialled number without a profile",
	 {"<sip:100@127.0.0.1>", "<sip:+48600100200@127.0.0.1>"},
	 2,
	 1,
	 0,
	 {"100", "", ""}},
};

class SippGateIdentity : public SippGate,
			 public ::testing::WithParamInterface<GateCase> {};

TEST_P(SippGateIdentity, StoredForTheRingingCall)
{
	const GateCase &c = GetParam();
	// Set before sipp starts, because the gate decides when the INVITE arrives. The calls come in
	// on account 1, so the row with a profile on account 2 expects no dialled number.
	features::script().internal_profile_account = c.profile_account;
	run_crafted("gate_busy.xml", c.invite);
	struct call *call = wait_incoming(5000);
	ASSERT_NE(call, nullptr);
	EXPECT_TRUE(logged("internal_incoming"));
	EXPECT_TRUE(logged("waiting_can_admit"));

	sip_core_incoming_identity_t id{};
	// Read while the call still rings: its end frees the entry, as the check of the store below
	// shows.
	ASSERT_EQ(sip_core_baresip_read_identity(call, &id), 0);
	EXPECT_EQ(id.present, 1u);
	EXPECT_EQ(id.account_id, 1u);
	EXPECT_EQ(id.from_shape, c.shape);
	EXPECT_EQ(id.from_display, c.from_display);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(user_of(id.candidates[i]), c.users[i]) << i;
	EXPECT_EQ(display_of(id.candidates[0]), c.display0);
	EXPECT_EQ(id.pai_present, c.pai);
	EXPECT_EQ(id.rpid_present, c.rpid);
	EXPECT_EQ(id.privacy, c.privacy);
	EXPECT_EQ(id.ddi_number, c.ddi);
	EXPECT_EQ(id.reserved, 0u);

	ASSERT_EQ(real_call_api.call_reject(cctx(), ua, call), 0);
	expect_sipp_done();
	EXPECT_TRUE(store_empty());
	// Refusing a call that already rang gives no busy notice; that is kept for callers the gate
	// turned away.
	EXPECT_TRUE(busy.empty());
}

INSTANTIATE_TEST_SUITE_P(Gate, SippGateIdentity, ::testing::ValuesIn(kGate));

// A second caller while one rings: the library's own refusal never leaves,
// the gate answers "Busy Here" and the busy notice names that caller once.
TEST_F(SippGate, SecondCallerWhileOneRingsGetsBusyHere)
{
	run_crafted("gate_busy.xml", Crafted{});
	struct call *first = wait_incoming(5000);
	ASSERT_NE(first, nullptr);

	Sipp second;
	// A log of its own, since starting sipp truncates the file and the first sipp is still writing
	// to the other one.
	const std::string second_log = ::testing::TempDir() +
				       "zt_product_sipp_second.log";
	Crafted c;
	c.from = "\"Late\" <sip:+48500400300@127.0.0.1>";
	auto keys = crafted_keys(c);
	ASSERT_TRUE(second.start("gate_busy.xml", ua_port(), media.port(),
				 second_log, keys));
	expect_done(second, second_log);
	EXPECT_EQ(slurp_log(second_log).find("Max Calls"), std::string::npos);
	ASSERT_EQ(busy.size(), 1u);
	EXPECT_EQ(busy[0].present, 1u);
	EXPECT_EQ(busy[0].from_shape, 3u);
	EXPECT_EQ(user_of(busy[0].candidates[0]), "+48500400300");
	EXPECT_EQ(display_of(busy[0].candidates[0]), "\"Late\"");
	EXPECT_TRUE(quiet_for(100));

	// Only the ringing call holds an identity.
	sip_core_incoming_identity_t id{};
	ASSERT_EQ(sip_core_baresip_read_identity(first, &id), 0);
	EXPECT_EQ(user_of(id.candidates[0]), "carol");
	// The refused caller must not take up an entry, so one is held and not two.
	size_t held = 0;
	for (const auto &e : product_identities)
		held += e.instance != 0 ? 1 : 0;
	EXPECT_EQ(held, 1u);
	EXPECT_EQ(conf_config()->call.max_calls, 1u);

	ASSERT_EQ(real_call_api.call_reject(cctx(), ua, first), 0);
	expect_sipp_done();
	// The end of the first call adds no second notice.
	EXPECT_EQ(busy.size(), 1u);
}

// A waiting admission raises the call limit to 2 only around the library's
// handling of the INVITE, which then becomes a second call.
TEST_F(SippGate, WaitingAdmissionRaisesTheLimitAroundTheLibrary)
{
	// The second INVITE a second after the first, so that the admission
	// is switched on between the two.
	run_crafted("gate_busy.xml", Crafted{},
		    {"-m", "2", "-l", "2", "-r", "1"});
	struct call *first = wait_incoming(5000);
	ASSERT_NE(first, nullptr);
	features::script().waiting_admits = true;
	// The first INVITE went through the gate as well. Clearing the log makes sure that the steps
	// found below belong to the second.
	features::log().clear();
	struct call *second = wait_incoming(5000);
	ASSERT_NE(second, nullptr);
	// The limit as recorded during the library's handling. By now it is back at 1, which the next
	// line checks.
	EXPECT_EQ(features::script().limit_seen, 2u);
	EXPECT_EQ(conf_config()->call.max_calls, 1u);
	const auto &l = features::log();
	const auto begin = std::find(l.begin(), l.end(), "waiting_begin");
	const auto end = std::find(l.begin(), l.end(), "waiting_end");
	// Both must be found before their order means anything, as a missing step would compare as the
	// end of the log.
	EXPECT_TRUE(begin != l.end() && end != l.end() && begin < end);
	EXPECT_TRUE(busy.empty());
	// sipp was told to make two calls and exits only after both have ended.
	ASSERT_EQ(real_call_api.call_reject(cctx(), ua, first), 0);
	ASSERT_EQ(real_call_api.call_reject(cctx(), ua, second), 0);
	expect_sipp_done();
}

// With the limit raised, five callers ring at once; the store keeps the
// first four and never evicts for the fifth.
TEST_F(SippGate, FifthSimultaneousCallHasNoIdentity)
{
	conf_config()->call.max_calls = 5;
	// Ten calls a second puts the INVITEs about 100 ms apart, and "-l 5" lets all five stay open
	// together.
	run_crafted("gate_busy.xml", Crafted{},
		    {"-m", "5", "-l", "5", "-r", "10"});
	std::vector<struct call *> calls;
	for (int i = 0; i < 5; i++) {
		struct call *c = wait_incoming(5000);
		ASSERT_NE(c, nullptr) << i;
		calls.push_back(c);
	}
	// The gate must leave a limit set from outside as it found it, not put it back to 1.
	EXPECT_EQ(conf_config()->call.max_calls, 5u);
	sip_core_incoming_identity_t id{};
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(sip_core_baresip_read_identity(calls[i], &id), 0)
			<< i;
	// id still holds the fourth call's identity here, so present going to 0 shows that a failed
	// read clears the output.
	EXPECT_EQ(sip_core_baresip_read_identity(calls[4], &id), -1);
	EXPECT_EQ(id.present, 0u);
	for (struct call *c : calls)
		ASSERT_EQ(real_call_api.call_reject(cctx(), ua, c), 0);
	expect_sipp_done();
	EXPECT_TRUE(store_empty());
}

} // namespace
} // namespace zt::test
