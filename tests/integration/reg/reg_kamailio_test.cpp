// User-agent registration against kamailio as registrar on 127.0.0.1
// (started by each test, stopped by its PID; its 200s carry a Date
// header).  The same table runs in a binary with the registration Date
// hook and in one without it.  REGISTER client timers run on the virtual
// clock; datagrams of the group's port are recorded by the socket wraps.
#include "ua_fixture.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <cctype>

extern "C" {
#include "core.h"
}

#include "kamailio_registrar.hpp"
#include "reg_hooks.hpp"
#include "sip_wire.hpp"

namespace {

using zt::test::KamailioRegistrar;
using zt::test::SipWire;
namespace hooks = zt::test::uahooks;
namespace reghooks = zt::test::reghooks;

constexpr const char *kPassword = "zt-test-password";
constexpr unsigned kWaitMs = 10000;

std::string header(const std::string &msg, const std::string &name)
{
	return zt::test::parse_peer_msg(msg).header(name);
}

size_t count_of(const std::string &text, const std::string &needle)
{
	size_t n = 0;
	for (size_t p = text.find(needle); p != std::string::npos;
	     p = text.find(needle, p + 1))
		++n;
	return n;
}

// Bindings listed by a response, over all its Contact lines.
size_t contacts(const std::string &msg)
{
	size_t n = 0;
	for (size_t p = msg.find("\r\nContact:"); p != std::string::npos;
	     p = msg.find("\r\nContact:", p + 1))
		n += count_of(msg.substr(p + 2,
					 msg.find("\r\n", p + 2) - p - 2),
			      "<sip:");
	return n;
}

bool unregisters(const std::string &req)
{
	return header(req, "Contact").find(";expires=0") != std::string::npos;
}

// Its helpers are public: the table's rows drive it from outside.
class RegFixture : public zt::test::UaFixture {
      public:
	using UaFixture::events;
	using UaFixture::events_of;
	using UaFixture::loop;

      protected:
	void SetUp() override
	{
		UaFixture::SetUp();
		hooks::admit_all(false);
		reghooks::date_calls().clear();
		exits = 0;
		ASSERT_TRUE(KamailioRegistrar::installed())
			<< "kamailio is required for these tests";
		ASSERT_TRUE(kamailio.start({"WITH_DATE"}))
			<< "kamailio did not start, see " << kamailio.log();
		tmr_test_clock_enable(1000);
	}

	void TearDown() override
	{
		uag_set_exit_handler(nullptr, nullptr);
		UaFixture::TearDown();
		SipWire::get().watch(0);
		SipWire::get().clear();
		if (tmr_test_clock_active())
			tmr_test_clock_disable();
		kamailio.stop();
	}

      public:
	void start_group(const std::string &conf_extra = "")
	{
		start(conf_extra);
		SipWire::get().clear();
		SipWire::get().watch(ua_port());
		events.clear();
		hooks::trace().clear();
	}

	std::string registrar() const
	{
		return "127.0.0.1:" + std::to_string(kamailio.port());
	}

	std::string aor(const std::string &params,
			const std::string &host = "") const
	{
		std::string a = "<sip:alice@" +
				(host.empty() ? registrar() : host) + ">";
		if (params.find("auth_pass=") == std::string::npos)
			a += ";auth_pass=" + std::string(kPassword);
		if (params.find("regint=") == std::string::npos)
			a += ";regint=600";
		return a + params;
	}

	struct ua *new_ua(const std::string &params,
			  const std::string &host = "")
	{
		struct ua *u = nullptr;
		EXPECT_EQ(ua_alloc(&u, aor(params, host).c_str()), 0);
		return u;
	}

	std::vector<std::string> registers()
	{
		std::vector<std::string> out;
		for (const auto &s : SipWire::get().sends())
			if (s.data.rfind("REGISTER ", 0) == 0)
				out.push_back(s.data);
		return out;
	}

	// The response the registrar gave to a REGISTER we sent.
	std::string response_to(const std::string &req)
	{
		const std::string callid = header(req, "Call-ID");
		const std::string cseq = header(req, "CSeq");
		std::string found;
		for (const auto &r : SipWire::get().recvs())
			if (r.data.rfind("SIP/2.0 2", 0) == 0 &&
			    header(r.data, "Call-ID") == callid &&
			    header(r.data, "CSeq") == cseq)
				found = r.data;
		return found;
	}

	size_t count(enum bevent_ev ev) const
	{
		return events_of(ev).size();
	}

	bool wait_count(enum bevent_ev ev, size_t n, unsigned ms = kWaitMs)
	{
		return loop.run_until([&] { return count(ev) >= n; }, ms);
	}

	struct reg *first_reg(struct ua *u)
	{
		struct list *l = ua_regl(u);
		return l && l->head ? static_cast<struct reg *>(l->head->data)
				    : nullptr;
	}

	std::vector<std::pair<std::string, std::string>> event_texts() const
	{
		std::vector<std::pair<std::string, std::string>> out;
		for (const auto &e : events)
			out.emplace_back(bevent_str(e.ev), e.text);
		return out;
	}

	// The last REGISTER removed our binding and was answered.
	bool wait_unregistered()
	{
		return loop.run_until(
			[&] {
				const auto sent = registers();
				return !sent.empty() &&
				       unregisters(sent.back()) &&
				       !response_to(sent.back()).empty();
			},
			kWaitMs);
	}

	// A group with a registered user agent and the exit handler set.
	struct ua *registered_ua();

	static void on_exit(void *arg)
	{
		++*static_cast<int *>(arg);
		hooks::trace().emplace_back("exit-handler");
	}

	KamailioRegistrar kamailio;
	int exits = 0;
};

// One row of the registration table.
struct Case {
	const char *name;
	std::string params; // account parameters
	std::function<void(RegFixture &, struct ua *)> run;
	std::vector<std::pair<std::string, std::string>> events;
	bool registered;
	size_t date_calls; // with the hook linked
	enum {
		NO_CLIENT,
		PADDR_UNSET,
		PADDR_REGISTRAR
	} paddr;
};

void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

class Registration : public RegFixture,
		     public ::testing::WithParamInterface<Case> {};

void register_ok(RegFixture &f, struct ua *u, size_t nth)
{
	ASSERT_EQ(ua_register(u), 0);
	ASSERT_TRUE(f.wait_count(BEVENT_REGISTER_OK, nth))
		<< "see " << f.kamailio.log();
}

struct ua *RegFixture::registered_ua()
{
	start_group();
	uag_set_exit_handler(on_exit, &exits);
	struct ua *u = new_ua("");
	if (u)
		register_ok(*this, u, 1);
	return u;
}

const Case kCases[] = {
	{"ThroughDigestChallenge",
	 "",
	 [](RegFixture &f, struct ua *u) {
		 register_ok(f, u, 1);
		 const auto sent = f.registers();
		 ASSERT_EQ(sent.size(), 2u); // challenged, then answered
		 for (const auto &r : sent) {
			 EXPECT_NE(r.find("\r\nAllow: \r\n"), std::string::npos)
				 << r;
			 EXPECT_EQ(count_of(r, "\r\nAllow:"), 1u);
		 }
		 EXPECT_EQ(header(sent[0], "Authorization"), "");
		 EXPECT_NE(header(sent[1], "Authorization"), "");
		 if (!reghooks::date_hook_linked())
			 return;
		 const auto &calls = reghooks::date_calls();
		 ASSERT_EQ(calls.size(), 1u);
		 EXPECT_EQ(calls[0].ua, u);
		 EXPECT_EQ(calls[0].scode, 200);
		 EXPECT_EQ(calls[0].cseq_method, "REGISTER");
		 EXPECT_EQ(calls[0].date,
			   header(f.response_to(sent[1]), "Date"));
		 EXPECT_EQ(calls[0].date.size(), 29u) << calls[0].date;
		 // offered before the user agent hears of the registration
		 const auto &t = hooks::trace();
		 const auto hook = std::find(t.begin(), t.end(), "hook:date");
		 const auto ok =
			 std::find(t.begin(), t.end(), "event:REGISTER_OK");
		 EXPECT_TRUE(hook < ok);
	 },
	 {{"REGISTERING", ""}, {"REGISTER_OK", "200 OK"}},
	 true,
	 1,
	 Case::PADDR_REGISTRAR},

	{"RefreshAtNinetyPercent",
	 "",
	 [](RegFixture &f, struct ua *u) {
		 register_ok(f, u, 1);
		 const size_t before = f.registers().size();
		 tmr_test_clock_advance(539999);
		 f.loop.run_for(50);
		 EXPECT_EQ(f.registers().size(), before);
		 tmr_test_clock_advance(1);
		 ASSERT_TRUE(f.wait_count(BEVENT_REGISTER_OK, 2));
		 EXPECT_GT(f.registers().size(), before);
	 },
	 {{"REGISTERING", ""},
	  {"REGISTER_OK", "200 OK"},
	  {"REGISTER_OK", "200 OK"}},
	 true,
	 2,
	 Case::PADDR_REGISTRAR},

	{"WrongPassword",
	 ";auth_pass=not-the-password",
	 [](RegFixture &f, struct ua *u) {
		 ASSERT_EQ(ua_register(u), 0);
		 ASSERT_TRUE(f.wait_count(BEVENT_REGISTER_FAIL, 1));
		 EXPECT_EQ(reg_scode(f.first_reg(u)), 401);
	 },
	 {{"REGISTERING", ""}, {"REGISTER_FAIL", "401 Unauthorized"}},
	 false,
	 0,
	 Case::PADDR_UNSET},

	{"Unregister",
	 "",
	 [](RegFixture &f, struct ua *u) {
		 register_ok(f, u, 1);
		 EXPECT_TRUE(ua_isregistered(u));
		 ua_unregister(u);
		 ASSERT_TRUE(f.wait_count(BEVENT_REGISTER_OK, 2));
		 const auto sent = f.registers();
		 ASSERT_FALSE(sent.empty());
		 EXPECT_TRUE(unregisters(sent.back())) << sent.back();
		 EXPECT_EQ(header(f.response_to(sent.back()), "Contact"), "");
	 },
	 {{"REGISTERING", ""},
	  {"REGISTER_OK", "200 OK"},
	  {"UNREGISTERING", ""},
	  {"REGISTER_OK", "200 OK"}},
	 false,
	 1,
	 Case::PADDR_REGISTRAR},

	{"IntervalZeroSendsNothing",
	 ";regint=0",
	 [](RegFixture &f, struct ua *u) {
		 EXPECT_EQ(ua_register(u), 0);
		 f.loop.run_for(100);
		 EXPECT_TRUE(f.registers().empty());
		 EXPECT_TRUE(list_isempty(ua_regl(u)));
	 },
	 {},
	 false,
	 0,
	 Case::NO_CLIENT},

	{"TwoAgentsOfOneUser",
	 "",
	 [](RegFixture &f, struct ua *u) {
		 struct ua *other = f.new_ua("");
		 ASSERT_NE(other, nullptr);
		 f.events.clear();
		 EXPECT_STREQ(ua_local_cuser(u), "alice");
		 const std::string cuser = ua_local_cuser(other);
		 EXPECT_EQ(cuser.size(), 6u + 15u) << cuser;
		 EXPECT_EQ(cuser.rfind("alice-", 0), 0u) << cuser;
		 EXPECT_TRUE(std::all_of(cuser.begin() + 6, cuser.end(),
					 [](char ch) { return isalnum(ch); }))
			 << cuser;
		 register_ok(f, u, 1);
		 register_ok(f, other, 2);
		 EXPECT_TRUE(ua_isregistered(other));
		 const auto sent = f.registers();
		 ASSERT_FALSE(sent.empty());
		 EXPECT_NE(header(sent.back(), "Contact")
				   .find("<sip:" +
					 std::string(ua_local_cuser(other)) +
					 "@"),
			   std::string::npos);
		 const std::string last = f.response_to(sent.back());
		 EXPECT_EQ(contacts(last), 2u) << last;
	 },
	 {{"REGISTERING", ""},
	  {"REGISTER_OK", "200 OK"},
	  {"REGISTERING", ""},
	  {"REGISTER_OK", "200 OK"}},
	 true,
	 2,
	 Case::PADDR_REGISTRAR},

	{"UpdateAccountWhileRegistered",
	 "",
	 [](RegFixture &f, struct ua *u) {
		 register_ok(f, u, 1);
		 ASSERT_EQ(ua_update_account(u), 0);
		 EXPECT_EQ(list_count(ua_regl(u)), 1u);
		 EXPECT_FALSE(ua_isregistered(u)); // a fresh client
		 register_ok(f, u, 2);
		 std::string last;
		 for (const auto &r : f.registers())
			 if (!unregisters(r))
				 last = r;
		 const std::string resp = f.response_to(last);
		 EXPECT_EQ(contacts(resp), 1u) << resp;
	 },
	 {{"REGISTERING", ""},
	  {"REGISTER_OK", "200 OK"},
	  {"REGISTERING", ""},
	  {"REGISTER_OK", "200 OK"}},
	 true,
	 2,
	 Case::PADDR_REGISTRAR},

	{"FallbackClient",
	 "",
	 [](RegFixture &f, struct ua *u) {
		 ASSERT_EQ(ua_start_register(u, true), 0);
		 ASSERT_TRUE(f.wait_count(BEVENT_FALLBACK_OK, 1))
			 << "see " << f.kamailio.log();
		 EXPECT_EQ(reg_regint(f.first_reg(u)), 0u);
	 },
	 {{"FALLBACK_OK", "200 OK"}},
	 false,
	 0,
	 Case::PADDR_REGISTRAR},
};

TEST_P(Registration, Table)
{
	const Case &c = GetParam();
	start_group();
	struct ua *u = new_ua(c.params);
	ASSERT_NE(u, nullptr);
	events.clear();
	hooks::trace().clear();

	c.run(*this, u);
	if (HasFatalFailure())
		return;

	EXPECT_EQ(event_texts(), c.events);
	EXPECT_EQ(ua_isregistered(u), c.registered);
	EXPECT_EQ(reghooks::date_calls().size(),
		  reghooks::date_hook_linked() ? c.date_calls : 0u);

	struct reg *r = first_reg(u);
	if (c.paddr == Case::NO_CLIENT) {
		EXPECT_EQ(r, nullptr);
		return;
	}
	ASSERT_NE(r, nullptr);
	if (c.paddr == Case::PADDR_UNSET) {
		EXPECT_FALSE(sa_isset(reg_paddr(r), SA_ALL));
		return;
	}
	struct sa want;
	ASSERT_EQ(sa_set_str(&want, "127.0.0.1", kamailio.port()), 0);
	EXPECT_TRUE(sa_cmp(reg_paddr(r), &want, SA_ALL));
}

INSTANTIATE_TEST_SUITE_P(Kamailio, Registration, ::testing::ValuesIn(kCases),
			 [](const auto &info) { return info.param.name; });

// Without a registrar the transaction times out: status 999 and the
// failure event with the error text.
TEST_F(RegFixture, NoRegistrarListening)
{
	start_group();
	const std::string nobody = "127.0.0.1:" +
				   std::to_string(zt::test::free_udp_port());
	struct ua *u = new_ua("", nobody);
	ASSERT_NE(u, nullptr);
	events.clear();

	ASSERT_EQ(ua_register(u), 0);
	loop.run_for(50);
	ASSERT_EQ(registers().size(), 1u);
	tmr_test_clock_advance(64 * 500);
	ASSERT_TRUE(wait_count(BEVENT_REGISTER_FAIL, 1));

	const auto ev = events_of(BEVENT_REGISTER_FAIL);
	EXPECT_EQ(ev[0].text, std::string(strerror(ETIMEDOUT)));
	EXPECT_EQ(reg_scode(first_reg(u)), 999);
	EXPECT_FALSE(ua_isregistered(u));
	EXPECT_TRUE(reghooks::date_calls().empty());
}

// A REGISTER that cannot be sent: ua_register reports the error and the
// failure event carries its text.
TEST_F(RegFixture, SendFailureEndsRegistering)
{
	start_group();
	struct ua *u = new_ua("");
	ASSERT_NE(u, nullptr);
	events.clear();

	SipWire::get().fail_sends(ENETUNREACH);
	const int err = ua_register(u);
	loop.run_for(50);
	SipWire::get().fail_sends(0);

	const auto fail = events_of(BEVENT_REGISTER_FAIL);
	ASSERT_EQ(fail.size(), 1u);
	EXPECT_EQ(fail[0].text, std::string(strerror(ENETUNREACH)));
	EXPECT_EQ(err, ENETUNREACH);
	EXPECT_EQ(reg_scode(first_reg(u)), 0); // no answer was had
	EXPECT_FALSE(ua_isregistered(u));
	EXPECT_EQ(count(BEVENT_REGISTER_OK), 0u);
}

// SIP outbound: one client per outbound proxy with its reg-id, the
// instance id in the Contact and the outbound option tags.
TEST_F(RegFixture, OutboundTwoFlows)
{
	start_group();
	str_ncpy(conf_config()->sip.uuid,
		 "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
		 sizeof(conf_config()->sip.uuid));
	const std::string proxy = "sip:" + registrar();
	struct ua *u = new_ua(";sipnat=outbound;outbound=" + proxy +
			      ";outbound2=" + proxy);
	ASSERT_NE(u, nullptr);
	ASSERT_EQ(list_count(ua_regl(u)), 2u);
	unsigned id = 1;
	for (struct le *le = ua_regl(u)->head; le; le = le->next)
		EXPECT_EQ(reg_id(static_cast<struct reg *>(le->data)), id++);

	ASSERT_EQ(ua_register(u), 0);
	ASSERT_TRUE(loop.run_until([&] { return registers().size() >= 2; },
				   kWaitMs));
	bool flow[3] = {};
	for (const auto &r : registers()) {
		const std::string contact = header(r, "Contact");
		EXPECT_NE(contact.find("+sip.instance=\"<urn:uuid:0f1e2d3c-"
				       "4b5a-6978-8796-a5b4c3d2e1f0>\""),
			  std::string::npos)
			<< contact;
		EXPECT_EQ(header(r, "Supported"), "gruu, outbound, path");
		EXPECT_EQ(header(r, "Route"), "<" + proxy + ";lr>");
		for (unsigned i = 1; i <= 2; i++)
			if (contact.find(";reg-id=" + std::to_string(i)) !=
			    std::string::npos)
				flow[i] = true;
	}
	EXPECT_TRUE(flow[1]);
	EXPECT_TRUE(flow[2]);

	// both flows registered; the registrar's public GRUU becomes the
	// contact user shown to others
	ASSERT_TRUE(wait_count(BEVENT_REGISTER_OK, 2))
		<< "see " << kamailio.log();
	EXPECT_TRUE(ua_isregistered(u));
	EXPECT_STREQ(ua_cuser(u), "sip:alice@127.0.0.1;gr=urn:uuid:0f1e2d3c-"
				  "4b5a-6978-8796-a5b4c3d2e1f0");
	EXPECT_STREQ(ua_local_cuser(u), "alice");

	// without an instance id the user agent cannot use outbound
	conf_config()->sip.uuid[0] = '\0';
	struct ua *none = nullptr;
	EXPECT_EQ(ua_alloc(&none,
			   aor(";sipnat=outbound;outbound=" + proxy).c_str()),
		  ENOSYS);
	EXPECT_EQ(none, nullptr);
}

// Stopping the group gently unregisters, then the stack closes: the exit
// event, then the group's exit handler, once.
TEST_F(RegFixture, StopAllUnregistersThenExits)
{
	struct ua *u = registered_ua();
	ASSERT_NE(u, nullptr);
	ASSERT_TRUE(ua_isregistered(u));
	hooks::trace().clear();

	ua_stop_all(false);
	EXPECT_FALSE(uag_delayed_close());
	ASSERT_TRUE(loop.run_until([&] { return exits > 0; }, kWaitMs));
	loop.run_for(50);
	EXPECT_EQ(exits, 1);

	const auto sent = registers();
	ASSERT_FALSE(sent.empty());
	EXPECT_TRUE(unregisters(sent.back()));
	EXPECT_FALSE(response_to(sent.back()).empty()); // answered first

	const auto &t = hooks::trace();
	const auto unreg = std::find(t.begin(), t.end(), "event:UNREGISTERING");
	const auto exit_ev = std::find(t.begin(), t.end(), "event:EXIT");
	const auto handler = std::find(t.begin(), t.end(), "exit-handler");
	EXPECT_TRUE(unreg < exit_ev);
	EXPECT_TRUE(exit_ev < handler);
	EXPECT_NE(handler, t.end());
	EXPECT_EQ(count(BEVENT_EXIT), 1u);
}

// A user agent held elsewhere defers the close until it is released.
TEST_F(RegFixture, DelayedCloseWaitsForHeldUserAgent)
{
	struct ua *u = registered_ua();
	ASSERT_NE(u, nullptr);
	ASSERT_TRUE(ua_isregistered(u));
	mem_ref(u);

	ua_stop_all(false);
	EXPECT_TRUE(uag_delayed_close());
	loop.run_for(200);
	EXPECT_EQ(exits, 0);
	EXPECT_EQ(count(BEVENT_EXIT), 0u);
	EXPECT_TRUE(list_isempty(uag_list()));
	EXPECT_FALSE(unregisters(registers().back())); // still bound

	mem_deref(u); // the last reference: unregister, then close
	ASSERT_TRUE(loop.run_until([&] { return exits > 0; }, kWaitMs));
	EXPECT_EQ(exits, 1);
	EXPECT_EQ(count(BEVENT_EXIT), 1u);
	EXPECT_FALSE(uag_delayed_close());
	EXPECT_TRUE(unregisters(registers().back()));
}

// Stopping registration: the unregistering event, then the clients end.
// The REGISTER client has no silent stop, so a registered binding is
// still released with expiry 0; no further event follows.
TEST_F(RegFixture, StopRegisterEndsTheClients)
{
	struct ua *u = registered_ua();
	ASSERT_NE(u, nullptr);
	events.clear();

	ua_stop_register(u);
	EXPECT_FALSE(ua_isregistered(u));
	ASSERT_TRUE(wait_unregistered());
	loop.run_for(50);
	EXPECT_EQ(event_texts(),
		  (std::vector<std::pair<std::string, std::string>>{
			  {"UNREGISTERING", ""}}));

	// nothing to stop without clients
	struct ua *none = new_ua(";regint=0");
	ASSERT_NE(none, nullptr);
	events.clear();
	ua_stop_register(none);
	ua_unregister(none);
	EXPECT_TRUE(events.empty());
	EXPECT_EQ(ua_register(nullptr), EINVAL);
}

// A user agent held past the group's close touches nothing of the group:
// its last release unregisters on the stack it still references.
TEST_F(RegFixture, HeldUserAgentOutlivesClose)
{
	struct ua *u = registered_ua();
	ASSERT_NE(u, nullptr);
	ASSERT_TRUE(ua_isregistered(u));
	mem_ref(u);

	ua_stop_all(false);
	ASSERT_TRUE(uag_delayed_close());
	ua_close();
	EXPECT_FALSE(uag_delayed_close());
	EXPECT_EQ(uag_sip(), nullptr);

	mem_deref(u);
	ASSERT_TRUE(wait_unregistered());
	loop.run_for(50);
	EXPECT_EQ(exits, 0); // the group closed the stack itself
}

// ua_destroy reports the references still held elsewhere.
TEST_F(RegFixture, DestroyReturnsReferencesHeldElsewhere)
{
	start_group();
	struct ua *u = new_ua(";regint=0");
	ASSERT_NE(u, nullptr);
	mem_ref(u);
	mem_ref(u);
	EXPECT_EQ(ua_destroy(u), 2);
	EXPECT_EQ(count(BEVENT_SHUTDOWN), 1u);
	mem_deref(u);
	EXPECT_EQ(ua_destroy(u), 0);
}

// Incoming requests to a registered account may come only from its
// registrar when the registrar filter covers the transport.
struct OriginCase {
	const char *name;
	bool filter;
	bool refused;
};

void PrintTo(const OriginCase &c, std::ostream *os)
{
	*os << c.name;
}

class Origin : public RegFixture,
	       public ::testing::WithParamInterface<OriginCase> {};

TEST_P(Origin, InviteFromAnotherPort)
{
	const OriginCase &c = GetParam();
	hooks::admit_all(true);
	start_group();
	conf_config()->sip.reg_filt = c.filter ? 1u << SIP_TRANSP_UDP : 0;
	struct ua *u = new_ua("");
	ASSERT_NE(u, nullptr);
	register_ok(*this, u, 1);

	const uint16_t sipp_port = zt::test::free_udp_port();
	zt::test::ChildProcess sipp;
	ASSERT_TRUE(sipp.start(
		{ZT_SIPP, "-sf", std::string(ZT_REG_SIPP_DIR) + "/invite.xml",
		 "-i", "127.0.0.1", "-p", std::to_string(sipp_port), "-s",
		 ua_local_cuser(u), "-m", "1", "-nostdin", "-timeout", "10s",
		 "127.0.0.1:" + std::to_string(ua_port())}));

	if (c.refused) {
		ASSERT_TRUE(wait_count(BEVENT_SIPSESS_FAILED, 1, 8000));
		EXPECT_EQ(events_of(BEVENT_SIPSESS_FAILED)[0].text,
			  "403 Forbidden");
		EXPECT_EQ(count(BEVENT_CALL_INCOMING), 0u);
		EXPECT_TRUE(list_isempty(ua_calls(u)));
		// the refusal leaves only where the allow-list admits it
		bool sent = false;
		loop.run_until(
			[&] {
				for (const auto &s : SipWire::get().sends())
					if (s.data.rfind("SIP/2.0 403 Forbidden",
							 0) == 0 &&
					    sa_port(&s.dst) == sipp_port)
						sent = true;
				return sent;
			},
			1000);
		EXPECT_EQ(sent, hooks::hooks_linked());
		if (hooks::hooks_linked()) {
			// sipp saw the 403 it expects and acknowledged it
			ASSERT_TRUE(loop.run_until(
				[&] { return !sipp.running(); }, 8000));
			EXPECT_EQ(sipp.exit_code(), 0);
		}
	}
	else {
		ASSERT_TRUE(wait_count(BEVENT_CALL_INCOMING, 1, 8000));
		EXPECT_EQ(count(BEVENT_SIPSESS_FAILED), 0u);
	}
	sipp.stop();
}

INSTANTIATE_TEST_SUITE_P(Sipp, Origin,
			 ::testing::Values(OriginCase{"FilterOn", true, true},
					   OriginCase{"FilterOff", false,
						      false}),
			 [](const auto &info) { return info.param.name; });

} // namespace
