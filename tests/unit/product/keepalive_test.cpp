// Registrar keepalive and path probe against a scripted registrar on
// 127.0.0.1 with the timers on the virtual clock; quiet mode after a
// timed-out registration; registration results and the registrar's Date.
#include "route_fixture.hpp"

#include <regex>
#include <string>
#include <vector>

namespace zt::test {
namespace {

// Lets a user agent register with a scripted UDP peer acting as registrar, moves the virtual clock
// and checks which probes, REGISTERs or bare CRLFs arrive there. Most tests begin with
// registered(), because the probe's texts and path are learned from a REGISTER that went out. Two
// fixture lists record the outcome: backend holds event codes, with 2 awaited after a success and
// 3 counted for failures, and notes holds diagnostic lines. The last tests skip the network and
// feed events or stored values straight to the result functions.
std::string escape(const std::string &s)
{
	static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
	return std::regex_replace(s, special, R"(\$&)");
}

class Keepalive : public RouteFixture {
      protected:
	void SetUp() override
	{
		RouteFixture::SetUp();
		start();
	}

	// Registers, keeping the REGISTER that went out.
	void registered()
	{
		// The ASSERT macros leave the function with a plain return, so this helper has to stay
		// void.
		ASSERT_EQ(real_api.ua_register(ctx(), ua), 0);
		ASSERT_TRUE(
			next_request(registrar, "REGISTER", &last_register));
		answer(registrar, last_register, 200, "OK");
		ASSERT_TRUE(wait_backend(2));
		ASSERT_EQ(real_context.product_keepalive_active, 1u);
	}

	// Probes at the registrar now (drained).
	std::vector<std::string> probes()
	{
		// Draining removes what has arrived, so each call reports only probes since the previous
		// one. Other traffic, such as an INVITE, is dropped along with it.
		std::vector<std::string> out;
		for (auto &d : registrar.drain(30))
			if (d.data.rfind("OPTIONS ", 0) == 0)
				out.push_back(d.data);
		return out;
	}

	std::string last_register;
};

TEST_F(Keepalive, ProbeTwentyFiveSecondsAfterRegistration)
{
	registered();
	advance(24900);
	EXPECT_TRUE(probes().empty());
	// Taken just before the probe is due; an unchanged count afterwards shows that the probe
	// bypassed the recorded send path.
	const size_t seen = route_wire_sent().size();
	advance(100);
	const auto got = probes();
	ASSERT_EQ(got.size(), 1u);

	// The probe is the stored REGISTER's URI, Via and From, sent beside
	// the SIP stack: the interposers never see it.
	const std::string uri =
		last_register.substr(9, last_register.find(" SIP/2.0") - 9);
	std::string via = header(last_register, "Via");
	// Cuts the Via at its first parameter. The REGISTER's branch must not be expected again, since
	// the probe carries a fresh one.
	via = via.substr(0, via.find(';'));
	const std::string want =
		"OPTIONS " + escape(uri) + " SIP/2.0\r\nVia: " + escape(via) +
		";branch=z9hG4bK-[0-9a-f]{16};rport\r\nMax-Forwards: 70\r\n"
		"From: " +
		escape(header(last_register, "From")) + "\r\nTo: <" +
		escape(uri) +
		">\r\nCall-ID: path-[0-9a-f]{32}\r\nCSeq: 1 OPTIONS\r\n"
		"Content-Length: 0\r\n\r\n";
	// regex_match must cover the whole datagram, so an additional header or a trailing byte fails
	// too.
	EXPECT_TRUE(std::regex_match(got[0], std::regex(want))) << got[0];
	EXPECT_EQ(route_wire_sent().size(), seen);

	// Any status proves the path: a 404 keeps the registration.
	answer(registrar, got[0], 404, "Not Found");
	// The answer has to be handled before the clock moves on, otherwise the repeat due after 5 s
	// would still go out.
	ASSERT_TRUE(loop.run_until(
		[] { return real_context.product_probe_attempt == 0; }));
	// Passes the 5 s mark at which an unanswered probe is repeated. The 19000 added below
	// completes the 25000 of a regular interval.
	advance(6000);
	EXPECT_TRUE(probes().empty());
	EXPECT_EQ(std::count(backend.begin(), backend.end(), 3u), 0);
	advance(19000);
	EXPECT_EQ(probes().size(), 1u);
	EXPECT_TRUE(real_api.ua_isregistered(ctx(), ua));
}

TEST_F(Keepalive, TwoUnansweredProbesFailTheRegistration)
{
	registered();
	advance(25000);
	ASSERT_EQ(probes().size(), 1u);
	advance(4900);
	EXPECT_TRUE(probes().empty());
	advance(100);
	ASSERT_EQ(probes().size(), 1u); // attempt 2 at 5 s
	// Attempt 2 gets 1500 ms: nothing is reported after 1400, the failure comes with the next 100.
	// Counted from the registration, the probes go out at 25000 and 30000 and the failure follows
	// at 31500.
	advance(1400);
	EXPECT_EQ(std::count(backend.begin(), backend.end(), 3u), 0);
	advance(100);
	EXPECT_EQ(std::count(backend.begin(), backend.end(), 3u), 1);
	EXPECT_EQ(real_context.product_keepalive_active, 0u);
	EXPECT_EQ(sip_core_baresip_registration_result_take(), -17);
	// More than two regular intervals, so a keepalive still running would show itself.
	advance(60000);
	EXPECT_TRUE(probes().empty());
}

TEST_F(Keepalive, KeepaliveNow)
{
	// Nothing is registered yet, so there is no path to probe.
	EXPECT_EQ(sip_core_baresip_product_keepalive_now_v1(), -3);
	registered();
	advance(25000);
	const auto first = probes();
	ASSERT_EQ(first.size(), 1u);
	answer(registrar, first[0], 200, "OK");
	ASSERT_TRUE(loop.run_until(
		[] { return real_context.product_probe_attempt == 0; }));
	// Ten seconds after the last probe the call is accepted but sends nothing; ten seconds later
	// it does send. Both return 0, so the return value does not tell whether a probe went out.
	advance(10000);
	EXPECT_EQ(sip_core_baresip_product_keepalive_now_v1(), 0);
	EXPECT_TRUE(probes().empty());
	advance(10000);
	EXPECT_EQ(sip_core_baresip_product_keepalive_now_v1(), 0);
	EXPECT_EQ(probes().size(), 1u);
}

TEST_F(Keepalive, NoProbeDuringACall)
{
	registered();
	struct call *call = nullptr;
	const std::string target = "sip:bob@127.0.0.1:" +
				   std::to_string(registrar.port());
	ASSERT_EQ(ua_connect(ua, &call, nullptr, target.c_str(), VIDMODE_OFF),
		  0);
	// The INVITE stays unanswered for less than its time-out.
	advance(25000);
	// The call must still exist at the moment a probe would be due, or the silence would prove
	// nothing.
	ASSERT_EQ(list_count(ua_calls(ua)), 1u);
	EXPECT_TRUE(probes().empty());
	ua_hangup(ua, call, 0, nullptr);
	loop.run_for(20);
	advance(25000);
	EXPECT_EQ(probes().size(), 1u);
}

TEST_F(Keepalive, TimedOutRegistrationWaitsForThePathWithBackoff)
{
	ASSERT_EQ(real_api.ua_register(ctx(), ua), 0);
	std::string req;
	ASSERT_TRUE(next_request(registrar, "REGISTER", &req));
	// SIP gives a non-INVITE transaction 64 times 500 ms, that is 32 s, so 40 s is enough for it
	// to end.
	advance(40000); // the REGISTER transaction times out
	// The failure never reaches the backend; a note tells what happened.
	EXPECT_EQ(std::count(backend.begin(), backend.end(), 3u), 0);
	const auto failure = std::find_if(
		notes.begin(), notes.end(), [](const std::string &n) {
			return n.rfind("REGISTER_FAILURE", 0) == 0;
		});
	ASSERT_NE(failure, notes.end());
	EXPECT_EQ(failure->rfind("REGISTER_FAILURE code=-15 prior=N "
				 "challenges=0 credentials=N",
				 0),
		  0u)
		<< *failure;
	EXPECT_NE(real_context.product_probe_quiet, 0u);

	// Each entry into quiet mode waits longer; re-registration comes
	// only after an answered probe and not before the back-off.
	const uint64_t backoff[] = {15000, 30000, 60000};
	std::string again;
	for (uint64_t wait : backoff) {
		registrar.drain(30);
		const uint64_t now = tmr_jiffies();
		// The moment quiet mode began is known only to lie within the last 40 s, so the earliest
		// registration time is checked against a window. For a wait of 15000 it runs from now -
		// 25000 to now + 15000.
		const uint64_t not_before =
			real_context.product_probe_register_not_before_ms;
		// Entered during the REGISTER's time-out just simulated.
		ASSERT_GE(not_before, now - 40000 + wait) << wait;
		ASSERT_LE(not_before, now + wait) << wait;
		const uint64_t entered = now;
		uint64_t registered_at = 0;
		uint64_t answered_at = 0;
		// The limit turns a REGISTER that never comes into a failed check instead of an endless
		// loop.
		while (registered_at == 0 && tmr_jiffies() - entered < 200000) {
			// Times are noted in steps of 500 ms, so the limit of 1000 between answer and REGISTER
			// below is two steps.
			advance(500);
			for (auto &d : registrar.drain(1)) {
				if (d.data.rfind("OPTIONS ", 0) == 0) {
					answer(registrar, d.data, 405,
					       "Method Not Allowed");
					// Overwritten by every probe, so it ends as the time of the last one answered
					// before the REGISTER.
					answered_at = tmr_jiffies();
				}
				if (d.data.rfind("REGISTER ", 0) == 0) {
					registered_at = tmr_jiffies();
					// Kept for use after the loop, where the final 200 must answer the REGISTER
					// that is still open.
					again = d.data;
				}
			}
		}
		ASSERT_NE(registered_at, 0u) << wait;
		EXPECT_GE(registered_at, not_before);
		EXPECT_NE(answered_at, 0u);
		EXPECT_LE(registered_at - answered_at, 1000u);
		// The first two REGISTERs time out and enter quiet mode again; the third stays open to be
		// answered. Together with the entry before the loop that makes the retry index 3.
		if (wait != backoff[2])
			advance(40000); // times out again
	}
	EXPECT_EQ(real_context.product_probe_retry_index, 3u);
	EXPECT_EQ(std::count(backend.begin(), backend.end(), 3u), 0);

	// A successful registration ends quiet mode; the next wait is 15 s.
	answer(registrar, again, 200, "OK");
	ASSERT_TRUE(wait_backend(2));
	EXPECT_EQ(real_context.product_probe_quiet, 0u);
	EXPECT_EQ(real_context.product_probe_retry_index, 0u);
}

// Unregistering is no registration: the un-REGISTER is not learned as the
// registrar path. Whether the registrar answers it or it times out, no path
// probe follows, no quiet mode, and nothing registers the account again; a
// time-out reaches the backend as a plain registration failure.
class Unregistration : public Keepalive,
		       public ::testing::WithParamInterface<bool> {};

TEST_P(Unregistration, NeverProbesNorRegistersAgain)
{
	const bool answered = GetParam();
	registered();
	// Clears leftovers of the registration, so the next REGISTER read is the one that unregisters.
	registrar.drain(30);
	const auto failures = [&] {
		return std::count(backend.begin(), backend.end(), 3u);
	};
	real_api.ua_unregister(ctx(), ua);
	std::string unregister;
	ASSERT_TRUE(next_request(registrar, "REGISTER", &unregister));
	// Confirms by its zero lifetime that this REGISTER removes the binding.
	ASSERT_NE(header(unregister, "Contact").find(";expires=0"),
		  std::string::npos)
		<< unregister;
	if (answered) {
		answer(registrar, unregister, 200, "OK");
		ASSERT_TRUE(wait_backend(2));
	}
	else {
		advance(40000); // the transaction times out
		// Unlike a registration that times out, this one is reported to the backend.
		EXPECT_EQ(failures(), 1);
		EXPECT_EQ(sip_core_baresip_registration_result_take(), -15);
	}
	EXPECT_EQ(real_context.product_keepalive_active, 0u);
	EXPECT_EQ(real_context.product_probe_quiet, 0u);

	// Two minutes in which any probe would be answered at once.
	std::vector<std::string> after;
	for (uint64_t t = 0; t < 120000; t += 500) {
		advance(500);
		for (auto &d : registrar.drain(1)) {
			// A retransmission is the same message byte for byte, while a new REGISTER would
			// differ and be counted.
			if (d.data == unregister)
				continue; // a retransmission
			// Probes are answered because a return from quiet mode needs an answered probe;
			// silence could hide a wrongful registration.
			if (d.data.rfind("OPTIONS ", 0) == 0)
				answer(registrar, d.data, 200, "OK");
			after.push_back(d.data.substr(0, d.data.find('\r')));
		}
	}
	// The text after << is evaluated only when the check fails, so front() is not called on an
	// empty vector.
	EXPECT_TRUE(after.empty()) << after.front();
	EXPECT_FALSE(real_api.ua_isregistered(ctx(), ua));
	EXPECT_EQ(failures(), answered ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Keepalive, Unregistration,
			 ::testing::Values(true, false), [](const auto &info) {
				 return std::string(info.param ? "Answered"
							       : "TimedOut");
			 });

TEST_F(Keepalive, CrlfOnlyToDistinctExtraRegistrars)
{
	UdpPeer other;
	ASSERT_EQ(sip_core_baresip_internal_settings(0, 0, 0, "", "",
						     "192.168.1.20", 24, 77, 1),
		  0);
	registered();
	struct Agent {
		uint32_t slot;
		const char *user;
		UdpPeer *at;
	};
	// Two accounts share one registrar and the third uses the primary's, which covers both reasons
	// for leaving out a CRLF.
	const Agent agents[] = {{2, "bob", &other},
				{3, "carol", &other},
				{4, "dave", &registrar}};
	for (const auto &a : agents) {
		struct ua *x = add_agent(a.slot, a.user, *a.at);
		ASSERT_NE(x, nullptr);
		ASSERT_EQ(real_api.ua_register(ctx(), x), 0);
		std::string req;
		ASSERT_TRUE(next_request(*a.at, "REGISTER", &req)) << a.user;
		answer(*a.at, req, 200, "OK", ";received=198.51.100.4");
		ASSERT_TRUE(wait_backend(2)) << a.user;
	}
	// Each extra account learned its own public address; the primary's
	// learning never saw their traffic.
	for (const auto &a : agents) {
		// The table is indexed by slot minus one.
		const product_account_entry_t &e = product_accounts[a.slot - 1];
		EXPECT_TRUE(e.registered_valid) << a.user;
		EXPECT_EQ(sa_in(&e.registered), 0xc6336404u) << a.user;
	}
	EXPECT_FALSE(internal_route.registered_valid);
	// The extra accounts' REGISTERs never became the primary's.
	EXPECT_NE(std::string(real_context.product_probe_from).find("alice"),
		  std::string::npos);

	auto crlfs = [](UdpPeer &p) {
		size_t n = 0;
		for (auto &d : p.drain(30)) {
			// Probes from the primary keepalive may arrive at the same peer, so they are allowed
			// here but not counted.
			EXPECT_TRUE(d.data == "\r\n\r\n" ||
				    d.data.rfind("OPTIONS ", 0) == 0);
			n += d.data == "\r\n\r\n";
		}
		return n;
	};
	// One CRLF per distinct registrar; none where the primary's own
	// keepalive already goes.
	advance(25000);
	EXPECT_EQ(crlfs(other), 1u);
	EXPECT_EQ(crlfs(registrar), 0u);

	// Without the primary keepalive that registrar gets its CRLF too;
	// keepalive-now runs the extra tick at once.
	product_keepalive_stop();
	// The result speaks for the primary keepalive only: it is -3, yet the extra accounts' CRLFs go
	// out, as the next two checks show.
	EXPECT_EQ(sip_core_baresip_product_keepalive_now_v1(), -3);
	EXPECT_EQ(crlfs(other), 1u);
	EXPECT_EQ(crlfs(registrar), 1u);
	advance(25000);
	EXPECT_EQ(crlfs(other), 1u);
	EXPECT_EQ(crlfs(registrar), 1u);
}

TEST_F(Keepalive, FailedDuplicateKeepsThePreviousSocket)
{
	registered();
	const int fd = real_context.product_keepalive_socket_fd;
	struct sockaddr_in to {};
	to.sin_family = AF_INET;
	to.sin_port = htons(9);
	to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	const std::string other_register =
		"REGISTER sip:other.example SIP/2.0\r\nVia: SIP/2.0/UDP "
		"127.0.0.1:1;branch=z9hG4bKx\r\nFrom: <sip:x@other.example>"
		";tag=1\r\nTo: <sip:x@other.example>\r\nCall-ID: c\r\n"
		"CSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n";
	const auto *p =
		reinterpret_cast<const uint8_t *>(other_register.data());
	// A closed descriptor cannot be duplicated: the texts are learned,
	// the socket and destination stay.
	product_keepalive_note_register_socket(
		1000, p, other_register.size(),
		reinterpret_cast<const struct sockaddr *>(&to), sizeof(to));
	EXPECT_EQ(real_context.product_keepalive_socket_fd, fd);
	// The new URI shows that the message itself was read and learned, although the descriptor
	// stayed.
	EXPECT_STREQ(real_context.product_probe_uri, "sip:other.example");
	// A REGISTER without a From is not learned at all; nor is a
	// destination of an unusable length.
	const std::string no_from =
		"REGISTER sip:third.example SIP/2.0\r\nVia: SIP/2.0/UDP "
		"127.0.0.1:1;branch=z9hG4bKx\r\nTo: <sip:x@o>\r\nCall-ID: c\r\n"
		"CSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n";
	// The descriptor is a usable one here, so only the absent From can stop the learning.
	product_keepalive_note_register_socket(
		registrar.fd(),
		reinterpret_cast<const uint8_t *>(no_from.data()),
		no_from.size(), reinterpret_cast<const struct sockaddr *>(&to),
		sizeof(to));
	// Eight bytes are too few for a sockaddr_in, which takes 16.
	product_keepalive_note_register_socket(
		registrar.fd(), p, other_register.size(),
		reinterpret_cast<const struct sockaddr *>(&to), 8);
	// The message without From names sip:third.example, which would appear here had it been
	// learned.
	EXPECT_STREQ(real_context.product_probe_uri, "sip:other.example");
	EXPECT_EQ(real_context.product_keepalive_socket_fd, fd);
}

struct DateCase {
	const char *name;
	int profile;
	// Inserted into the answer as it stands, so each header line must bring its own CRLF.
	std::string headers;
	bool delivered;
};

const std::string kDate = "Wed, 16 Dec 2026 19:00:00 GMT";

class RegistrarDate : public Keepalive,
		      public ::testing::WithParamInterface<DateCase> {};

TEST_P(RegistrarDate, DeliveredOnlyInItsExactForm)
{
	std::vector<std::pair<uint32_t, std::string>> dates;
	// Captures nothing, so it converts to the plain function pointer the API takes; the vector
	// travels through arg.
	auto handler = [](uint32_t slot, const char *date, void *arg) {
		static_cast<std::vector<std::pair<uint32_t, std::string>> *>(
			arg)
			->emplace_back(slot, date);
	};
	sip_core_baresip_registration_date_handler(handler, &dates);
	ASSERT_EQ(sip_core_baresip_internal_settings(GetParam().profile, 0, 0,
						     "", "", "", 0, 0, 0),
		  0);
	ASSERT_EQ(real_api.ua_register(ctx(), ua), 0);
	std::string req;
	ASSERT_TRUE(next_request(registrar, "REGISTER", &req));
	answer(registrar, req, 200, "OK", "", GetParam().headers);
	// Once the backend has seen the success the answer has been processed, so an empty list then
	// means that nothing was delivered.
	ASSERT_TRUE(wait_backend(2));
	// The handler holds a pointer to a local vector and is removed before that vector goes out of
	// scope.
	sip_core_baresip_registration_date_handler(nullptr, &dates);
	ASSERT_EQ(dates.size(), GetParam().delivered ? 1u : 0u);
	if (GetParam().delivered) {
		EXPECT_EQ(dates[0].first, 1u);
		EXPECT_EQ(dates[0].second, kDate);
	}
}

// Apart from the exact form, each row spoils one condition. The tab row keeps the full 29
// characters, so length alone does not decide, and a repeated header is refused even when both
// values agree.
INSTANTIATE_TEST_SUITE_P(
	Keepalive, RegistrarDate,
	::testing::Values(
		DateCase{"Exact", 1, "Date: " + kDate + "\r\n", true},
		DateCase{"NoProfile", 0, "Date: " + kDate + "\r\n", false},
		DateCase{"TwentyEight", 1, "Date: " + kDate.substr(1) + "\r\n",
			 false},
		DateCase{"TwoDates", 1,
			 "Date: " + kDate + "\r\nDate: " + kDate + "\r\n",
			 false},
		DateCase{"ControlCharacter", 1,
			 "Date: Wed, 16 Dec 2026 19:00:00\tGMT\r\n", false},
		DateCase{"None", 1, "", false}),
	[](const auto &info) { return std::string(info.param.name); });

// --- Results -----------------------------------------------------------------

TEST_F(Keepalive, FailureResultFromWireCodeOrText)
{
	// The texts the registration module's "%m" writes.
	char eauth[64], timedout[64], noaddr[64], noent[64], refused[64];
	(void)re_snprintf(eauth, sizeof(eauth), "%m", 217);
	(void)re_snprintf(timedout, sizeof(timedout), "%m", ETIMEDOUT);
	(void)re_snprintf(noaddr, sizeof(noaddr), "%m", EDESTADDRREQ);
	(void)re_snprintf(noent, sizeof(noent), "%m", ENOENT);
	(void)re_snprintf(refused, sizeof(refused), "%m", ECONNREFUSED);
	struct Case {
		uint32_t wire;
		const char *text;
		int32_t result;
		int err;
	};
	// A failure status on the wire comes first, then the text, either as a status or as an errno
	// message. A 2xx is no failure, so 200 with "299 odd" ends as -7, and four digits as in "4040"
	// are not read as a status.
	const Case cases[] = {
		{403, "403 Forbidden", 403, 0},
		{480, "something", 480, 0},
		{0, eauth, 401, 217},
		{0, timedout, -15, ETIMEDOUT},
		{0, noaddr, -16, EDESTADDRREQ},
		{0, noent, -16, ENOENT},
		{0, "503 Service Unavailable", 503, 0},
		{200, "299 odd", -7, 0},
		{0, "4040 Not", -7, 0},
		{0, refused, -7, ECONNREFUSED},
		{0, nullptr, -7, 0},
	};
	for (const auto &c : cases) {
		notes.clear();
		// The rows share this state, so it is reset before each one, as each expects a note of its
		// own.
		registration_diag.terminal = 0;
		latest_register_response_code.store(c.wire);
		registration_result_event(BEVENT_REGISTER_FAIL, nullptr,
					  c.text);
		EXPECT_EQ(latest_registration_result.load(), c.result)
			<< (c.text ? c.text : "(none)");
		ASSERT_EQ(notes.size(), 1u);
		// The closing space ends the number, so a code that merely begins with the same digits
		// does not match.
		const std::string want = "REGISTER_FAILURE code=" +
					 std::to_string(c.result) + " ";
		EXPECT_EQ(notes[0].rfind(want, 0), 0u) << notes[0];
		EXPECT_NE(notes[0].find("start_step=REGISTER errno=" +
					std::to_string(c.err) + " "),
			  std::string::npos)
			<< notes[0];
	}

	// OK: the status of the text, and the note's prior flag afterwards.
	registration_result_event(BEVENT_REGISTER_OK, nullptr, "200 OK");
	EXPECT_EQ(latest_registration_result.load(), 200);
	registration_result_event(BEVENT_REGISTER_OK, nullptr, "302 Moved");
	// A success event stores only a 2xx status; with 302 the value becomes 0.
	EXPECT_EQ(latest_registration_result.load(), 0);
	notes.clear();
	// The clock has stood still since the last success event, so this step alone gives the age of
	// 1500 in the note.
	advance(1500);
	registration_result_event(BEVENT_REGISTER_FAIL, nullptr, timedout);
	ASSERT_EQ(notes.size(), 1u);
	EXPECT_NE(notes[0].find("prior=T "), std::string::npos) << notes[0];
	EXPECT_NE(notes[0].find("success_age_ms=1500"), std::string::npos)
		<< notes[0];

	// REGISTERING clears both values; UNREGISTERING keeps them.
	latest_register_response_code.store(401);
	registration_result_event(BEVENT_UNREGISTERING, nullptr, nullptr);
	// Still the -15 from the time-out above.
	EXPECT_EQ(latest_registration_result.load(), -15);
	registration_result_event(BEVENT_REGISTERING, nullptr, nullptr);
	EXPECT_EQ(latest_registration_result.load(), 0);
	EXPECT_EQ(latest_register_response_code.load(), 0u);
}

TEST_F(Keepalive, ExtraAccountResult)
{
	UdpPeer other;
	struct ua *b = add_agent(2, "bob", other);
	ASSERT_NE(b, nullptr);
	// A reference to the entry of slot 2, so each event's effect is visible without another
	// lookup.
	const product_account_entry_t &e = product_accounts[1];
	struct Case {
		enum bevent_ev ev;
		const char *text;
		int32_t want;
	};
	// A success without a readable status counts as 200, while a failure whose text is no valid
	// failure status, such as 700 or 40x, becomes -7.
	const Case cases[] = {
		{BEVENT_REGISTER_OK, "200 OK", 200},
		{BEVENT_REGISTER_OK, "202", 202},
		{BEVENT_REGISTER_OK, "whatever", 200},
		{BEVENT_REGISTER_FAIL, "403 Forbidden", 403},
		{BEVENT_REGISTER_FAIL, "700 Odd", -7},
		{BEVENT_REGISTER_FAIL, "40x", -7},
		{BEVENT_REGISTER_FAIL, nullptr, -7},
	};
	// A value that no row yields, so it survives only if events of an extra account leave the
	// primary's result alone.
	latest_registration_result.store(55);
	for (const auto &c : cases) {
		registration_result_event(c.ev, b, c.text);
		EXPECT_EQ(e.last_result, c.want) << (c.text ? c.text : "-");
	}
	EXPECT_EQ(latest_registration_result.load(), 55);
}

TEST_F(Keepalive, TakeAndClear)
{
	struct Case {
		int32_t result;
		uint32_t wire;
		int32_t want;
	};
	// A specific result wins over the wire status, so 403 beats 401 and -17 beats 200. The general
	// -7 gives way to a failure status on the wire, and an empty result takes a final status such
	// as 200 but not 150.
	const Case cases[] = {
		{403, 401, 403}, {-17, 200, -17}, {-15, 0, -15},
		{-16, 0, -16},	 {-7, 401, 401},  {-7, 0, -7},
		{0, 200, 200},	 {0, 0, 0},	  {0, 150, 0},
	};
	for (const auto &c : cases) {
		latest_registration_result.store(c.result);
		latest_register_response_code.store(c.wire);
		EXPECT_EQ(sip_core_baresip_registration_result_take(), c.want)
			<< c.result << "/" << c.wire;
		// Taking empties both values, so a second take cannot report the same outcome again.
		EXPECT_EQ(latest_registration_result.load(), 0);
		EXPECT_EQ(latest_register_response_code.load(), 0u);
	}
	latest_registration_result.store(403);
	latest_register_response_code.store(403);
	// Both were set to 403, so either one left behind would come back from the take below.
	sip_core_baresip_registration_result_clear();
	EXPECT_EQ(sip_core_baresip_registration_result_take(), 0);
}

} // namespace
} // namespace zt::test
