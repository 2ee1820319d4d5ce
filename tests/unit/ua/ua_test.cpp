// User agent and group, call side: starting the group, contact users,
// extensions, dialling arguments, and the decisions on an incoming
// INVITE handed over by the product's gate, with their responses and
// events.
#include "ua_fixture.hpp"

#include <cctype>

extern "C" {
#include "core.h"
}

namespace zt::test::uahooks {
extern int uas_disabled_override;
}

namespace {

using zt::test::PeerMsg;
using zt::test::PeerReq;
using zt::test::UaFixture;
namespace hooks = zt::test::uahooks;

class Ua : public UaFixture {
      protected:
	void SetUp() override
	{
		UaFixture::SetUp();
		// responses leave as the allow-list's production forms
		// decide; tests that must see them on the wire admit all
		hooks::admit_all(false);
	}
	void admit_all()
	{
		hooks::admit_all(true);
	}
};

// The audio-source hook belongs to the product layer (hold music); these
// binaries link neither it nor a test stand-in of it, so every call here
// starts the configured source.
TEST(UaLinkedHooks, NoAudioSourceHook)
{
	EXPECT_EQ(&sip_product_audio_source_v1, nullptr);
}

TEST_F(Ua, InitRefusedWhenTheServerSwitchIsNotOne)
{
	const std::string conf = "module g711.so\nmodule aufile.so\n"
				 "net_af ipv4\nsip_listen 127.0.0.1\n"
				 "sip_transports udp\n";
	ASSERT_EQ(conf_configure_buf(
			  reinterpret_cast<const uint8_t *>(conf.data()),
			  conf.size()),
		  0);
	ASSERT_EQ(baresip_init(conf_config()), 0);

	hooks::uas_disabled_override = 0;
	EXPECT_EQ(ua_init("zt-test", true, false, false), EPROTO);
	hooks::uas_disabled_override = -1;
	EXPECT_EQ(uag_sip(), nullptr); // closed again: nothing listens
	EXPECT_EQ(uag_sipsess_sock(), nullptr);
	EXPECT_EQ(uag_sipevent_sock(), nullptr);

	// with the switch at 1 the group starts, still without own sockets
	ASSERT_EQ(ua_init("zt-test", true, false, false), 0);
	EXPECT_NE(uag_sip(), nullptr);
	EXPECT_EQ(uag_sipsess_sock(), nullptr);
	EXPECT_EQ(uag_sipevent_sock(), nullptr);
	ua_close();
	baresip_close();
	mod_close();
	conf_close();
}

// The stack carries UDP only: a configured transport beside it refuses
// the start and closes the group again; TLS and WSS are refused before a
// TLS context (and any key) would be made for them.
TEST_F(Ua, InitRefusesTransportsBesideUdp)
{
	const std::pair<const char *, int> rows[] = {
		{"udp,tcp", EACCES},
		{"udp,ws", EACCES},
		{"udp,tls", EPROTONOSUPPORT},
		{"udp,wss", EPROTONOSUPPORT},
	};
	for (const auto &[transports, err] : rows) {
		SCOPED_TRACE(transports);
		const std::string conf =
			"module g711.so\nnet_af ipv4\nsip_listen 127.0.0.1\n"
			"sip_transports " +
			std::string(transports) + "\n";
		ASSERT_EQ(conf_configure_buf(reinterpret_cast<const uint8_t *>(
						     conf.data()),
					     conf.size()),
			  0);
		ASSERT_EQ(baresip_init(conf_config()), 0);
		EXPECT_EQ(ua_init("zt-test", true, false, false), err);
		EXPECT_EQ(uag_sip(), nullptr);
		baresip_close();
		mod_close();
		conf_close();
	}
}

bool random_suffix(const std::string &cuser, const std::string &user)
{
	if (cuser.size() != user.size() + 16 || cuser.rfind(user + "-", 0))
		return false;
	for (size_t i = user.size() + 1; i < cuser.size(); i++)
		if (!isalnum(static_cast<unsigned char>(cuser[i])))
			return false;
	return true;
}

TEST_F(Ua, ContactUserAndExtensions)
{
	start();
	EXPECT_STREQ(ua_local_cuser(ua), "bob");
	EXPECT_STREQ(ua_cuser(ua), "bob");

	struct ua *second = nullptr;
	ASSERT_EQ(ua_alloc(&second, "<sip:bob@127.0.0.1>;regint=0"), 0);
	EXPECT_TRUE(random_suffix(ua_local_cuser(second), "bob"))
		<< ua_local_cuser(second);

	// "outbound" needs a UUID
	struct ua *ob = nullptr;
	EXPECT_EQ(ua_alloc(&ob, "<sip:carol@127.0.0.1>;sipnat=outbound"),
		  ENOSYS);
	EXPECT_EQ(ob, nullptr);

	// the Allow list is empty; no Supported line without extensions
	char buf[64] = "";
	EXPECT_EQ(re_snprintf(buf, sizeof(buf), "[%H][%H]", ua_print_allowed,
			      ua, ua_print_supported, ua),
		  4);
	EXPECT_STREQ(buf, "[][]");
	EXPECT_EQ(list_count(uag_list()), 2u);
}

TEST_F(Ua, RandomContactUserWhenConfigured)
{
	start("sip_cuser_random yes\n");
	EXPECT_TRUE(random_suffix(ua_local_cuser(ua), "bob"))
		<< ua_local_cuser(ua);
}

void failing_create(enum bevent_ev ev, struct bevent *event, void *arg)
{
	(void)arg;
	if (ev == BEVENT_CREATE)
		bevent_set_error(event, EPERM);
}

TEST_F(Ua, CreateEventAndItsFailure)
{
	start();
	ASSERT_FALSE(events_of(BEVENT_CREATE).empty());
	EXPECT_EQ(events_of(BEVENT_CREATE).back().text, "sip:bob@127.0.0.1");

	// a handler fails the creation event after its dispatch began: the
	// user agent ends through the normal path (its shutdown event)
	ASSERT_EQ(bevent_register(failing_create, nullptr), 0);
	events.clear();
	struct ua *other = nullptr;
	EXPECT_EQ(ua_alloc(&other, "<sip:carol@127.0.0.1>;regint=0"), EPERM);
	EXPECT_EQ(other, nullptr);
	bevent_unregister(failing_create);
	EXPECT_EQ(list_count(uag_list()), 1u);
	const std::vector<std::string> want = {"CREATE", "SHUTDOWN"};
	EXPECT_EQ(event_names(), want);
}

void count_exit(void *arg)
{
	++*static_cast<int *>(arg);
}

// The stack closes once per group life: a gentle stop asked for again,
// before the stack's exit and after it, neither reports the exit nor calls
// the group's exit handler a second time.  A user agent still referenced
// elsewhere keeps the stack open until the second stop; releasing it
// afterwards closes nothing more.  Each row is a new life of the group
// (closed and started again), which closes once more.
TEST_F(Ua, SecondGentleStopDoesNotCloseTheStackAgain)
{
	start();
	int exits = 0;
	uag_set_exit_handler(count_exit, &exits);
	int lives = 0;
	for (const bool held : {false, true}) {
		SCOPED_TRACE(held ? "agent still referenced" : "no agent held");
		if (lives++ != 0) {
			ua_close();
			ASSERT_EQ(ua_init("zt-test", true, false, false), 0);
			ASSERT_EQ(ua_alloc(&ua, "<sip:bob@127.0.0.1>;regint=0"),
				  0);
		}
		auto *ref = held ? static_cast<struct ua *>(mem_ref(ua))
				 : nullptr;
		ua = nullptr;
		ua_stop_all(false);
		if (held) {
			loop.run_for(50);
			EXPECT_EQ(exits, lives - 1) << "closed while held";
			EXPECT_TRUE(uag_delayed_close());
		}
		ua_stop_all(false);
		mem_deref(ref);
		loop.run_for(50);
		EXPECT_EQ(exits, lives);
		ua_stop_all(false);
		loop.run_for(50);
		EXPECT_EQ(exits, lives);
		EXPECT_EQ(events_of(BEVENT_EXIT).size(), size_t(lives));
	}
	uag_set_exit_handler(nullptr, nullptr);
}

TEST_F(Ua, DialArguments)
{
	start("", ";call_transfer=no");
	struct call *call = nullptr;
	EXPECT_EQ(ua_connect(nullptr, &call, nullptr, "sip:a@127.0.0.1",
			     VIDMODE_OFF),
		  EINVAL);
	EXPECT_EQ(ua_connect(ua, &call, nullptr, nullptr, VIDMODE_OFF), EINVAL);
	EXPECT_EQ(ua_connect(ua, &call, nullptr, "", VIDMODE_OFF), EINVAL);
	EXPECT_EQ(hooks::state().connect_calls, 0);
}

TEST_F(Ua, DialTextCarriesTheAccountUriParameters)
{
	start();
	struct ua *other = nullptr;
	ASSERT_EQ(ua_alloc(&other,
			   "<sip:carol@127.0.0.1;transport=udp;lr>;regint=0"),
		  0);
	struct call *call = nullptr;
	const std::string target = "sip:alice@127.0.0.1:" +
				   std::to_string(peer.port());
	(void)ua_connect(other, &call, nullptr, (target + ";lr").c_str(),
			 VIDMODE_OFF);
	// parameters the request URI lacks are appended, others kept once
	EXPECT_EQ(hooks::state().connect_to, target + ";lr;transport=udp");
	if (call)
		ua_hangup(other, call, 0, nullptr);
}

TEST_F(Ua, OutgoingInviteArguments)
{
	start();
	struct call *call = nullptr;
	const std::string target = "sip:alice@127.0.0.1:" +
				   std::to_string(peer.port());
	const int err =
		ua_connect(ua, &call, nullptr, target.c_str(), VIDMODE_OFF);
	auto &s = hooks::state();
	ASSERT_EQ(s.connect_calls, 1);
	EXPECT_TRUE(s.connect_sock_was_null); // the group has no socket
	EXPECT_TRUE(s.connect_aref);
	EXPECT_TRUE(s.connect_refer_handler);
	EXPECT_EQ(s.connect_callid.size(), 16u);
	for (char c : s.connect_callid)
		EXPECT_TRUE(isxdigit(static_cast<unsigned char>(c)));
	EXPECT_EQ(s.connect_to, target);
	if (!err) {
		EXPECT_EQ(call_state(call), CALL_STATE_OUTGOING);
		EXPECT_STREQ(call_id(call), s.connect_callid.c_str());
		ua_hangup(ua, call, 0, nullptr);
	}
	ASSERT_FALSE(events_of(BEVENT_CALL_OUTGOING).empty());
	EXPECT_EQ(events_of(BEVENT_CALL_OUTGOING)[0].text, target);
}

struct Refusal {
	const char *name;
	std::string conf; // extra configuration
	std::string acc;  // extra account parameters
	PeerReq req;
	uint16_t scode;
	std::string reason;
	std::string header;	  // expected header line, or empty
	bool requirement = false; // the requirement hook's answer
};

PeerReq with(PeerReq r, std::string PeerReq::*field, const std::string &v)
{
	r.*field = v;
	return r;
}

TEST_F(Ua, IncomingInviteRefusals)
{
	const PeerReq base;
	const std::vector<Refusal> cases = {
		{"branch without magic cookie", "", "",
		 with(base, &PeerReq::branch, "abc1"), 606, "Not Acceptable",
		 ""},
		{"no user agent", "", "",
		 with(base, &PeerReq::ruri_user, "nobody"), 404, "Not Found",
		 ""},
		{"unknown required extension", "", "",
		 with(base, &PeerReq::extra, "Require: foo\r\n"), 420,
		 "Bad Extension", "Unsupported: foo"},
		{"replaces required, hook declines", "", "",
		 with(base, &PeerReq::extra, "Require: replaces\r\n"), 420,
		 "Bad Extension", "Unsupported: replaces"},
		{"100rel required by the account", "", ";100rel=required", base,
		 421, "Extension required", "Require: 100rel"},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		start(c.conf, c.acc);
		admit_all();
		hooks::state().requirement_result = c.requirement;

		send(c.req);
		PeerMsg m;
		if (hooks::hooks_linked()) {
			ASSERT_TRUE(recv_status(m, c.scode));
			EXPECT_EQ(m.reason, c.reason);
			if (!c.header.empty()) {
				EXPECT_TRUE(m.has(c.header + "\r\n")) << m.text;
			}
		}
		else {
			loop.run_for(50);
		}
		const auto failed = events_of(BEVENT_SIPSESS_FAILED);
		ASSERT_EQ(failed.size(), 1u);
		EXPECT_EQ(failed[0].text,
			  std::to_string(c.scode) + " " + c.reason);
		EXPECT_TRUE(events_of(BEVENT_CALL_INCOMING).empty());
		EXPECT_EQ(uag_call_count(), 0u);
		TearDown();
	}
}

TEST_F(Ua, OriginCheckRefuses403)
{
	start();
	admit_all();
	uag_cfg()->reg_filt = 1u << SIP_TRANSP_UDP;
	send(PeerReq{});
	PeerMsg m;
	if (hooks::hooks_linked()) {
		ASSERT_TRUE(recv_status(m, 403));
		EXPECT_EQ(m.reason, "Forbidden");
	}
	else {
		loop.run_for(50);
	}
	ASSERT_EQ(events_of(BEVENT_SIPSESS_FAILED).size(), 1u);
	EXPECT_EQ(events_of(BEVENT_SIPSESS_FAILED)[0].text, "403 Forbidden");
	uag_cfg()->reg_filt = 0;
}

TEST_F(Ua, MaxCallsRefused)
{
	start("call_max_calls 1\n");
	admit_all();
	struct call *call = nullptr;
	ASSERT_EQ(ua_call_alloc(&call, ua, VIDMODE_OFF, nullptr, nullptr,
				nullptr, true),
		  0);
	send(PeerReq{});
	PeerMsg m;
	if (hooks::hooks_linked()) {
		ASSERT_TRUE(recv_status(m, 486));
		EXPECT_EQ(m.reason, "Max Calls");
	}
	else {
		// the production allow-list keeps this refusal off the wire
		// (the product's gate answers such INVITEs itself)
		EXPECT_TRUE(quiet(100));
	}
	ASSERT_EQ(events_of(BEVENT_SIPSESS_FAILED).size(), 1u);
	EXPECT_EQ(events_of(BEVENT_SIPSESS_FAILED)[0].text, "486 Max Calls");
	mem_deref(call);
}

TEST_F(Ua, WithoutAutomaticAcceptTheApplicationDecides)
{
	start("call_accept no\n");
	send(PeerReq{});
	ASSERT_TRUE(wait_event(BEVENT_SIPSESS_CONN))
		<< testing::PrintToString(event_names());
	EXPECT_EQ(events_of(BEVENT_SIPSESS_CONN)[0].text, "incoming call");
	EXPECT_TRUE(events_of(BEVENT_SIPSESS_FAILED).empty());
	EXPECT_EQ(uag_call_count(), 0u);
}

// Which user agent an incoming request addresses: among agents that do
// not register, the request URI's user against the account's user (case
// aside), only on the account's transport and address family; otherwise
// the first catch-all agent, or none.
TEST_F(Ua, AddressedAgentByUserTransportAndFamily)
{
	start();
	struct Agent {
		const char *aor;
		struct ua *ua = nullptr;
	};
	Agent agents[] = {
		{"<sip:carol@127.0.0.1;transport=tcp>;regint=0"},
		{"<sip:dave@[::1]>;regint=0"},
		{"<sip:erin@127.0.0.1;transport=udp>;regint=0"},
		{"<sip:any1@127.0.0.1>;regint=0;catchall=yes"},
		{"<sip:any2@127.0.0.1>;regint=0;catchall=yes"},
	};
	for (Agent &a : agents)
		ASSERT_EQ(ua_alloc(&a.ua, a.aor), 0) << a.aor;
	struct ua *carol = agents[0].ua;
	struct ua *dave = agents[1].ua;
	struct ua *erin = agents[2].ua;
	struct ua *any1 = agents[3].ua;

	struct Case {
		const char *name;
		const char *ruri;
		enum sip_transp tp;
		struct ua *want;
	};
	const Case cases[] = {
		{"the fixture's agent", "sip:bob@127.0.0.1", SIP_TRANSP_UDP,
		 ua},
		{"user compared without case", "sip:BoB@127.0.0.1",
		 SIP_TRANSP_UDP, ua},
		{"transport of the account", "sip:carol@127.0.0.1",
		 SIP_TRANSP_TCP, carol},
		{"another transport: catch-all", "sip:carol@127.0.0.1",
		 SIP_TRANSP_UDP, any1},
		{"udp named in the account", "sip:erin@127.0.0.1",
		 SIP_TRANSP_UDP, erin},
		{"family of the account", "sip:dave@[::1]", SIP_TRANSP_UDP,
		 dave},
		{"another family: catch-all", "sip:dave@127.0.0.1",
		 SIP_TRANSP_UDP, any1},
		{"host name has no family", "sip:dave@example.test",
		 SIP_TRANSP_UDP, dave},
		{"unknown user: first catch-all", "sip:nobody@127.0.0.1",
		 SIP_TRANSP_UDP, any1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		PeerReq r;
		const std::string text = r.text(peer.port(), ua_port());
		const size_t end = text.find(' ', 7);
		const std::string with_ruri = "INVITE " + std::string(c.ruri) +
					      text.substr(end);
		struct sip_msg *msg = zt::test::decode_sip_msg(with_ruri);
		ASSERT_NE(msg, nullptr);
		msg->tp = c.tp;
		EXPECT_EQ(uag_find_msg(msg), c.want);
		mem_deref(msg);
	}
	EXPECT_EQ(uag_find_msg(nullptr), nullptr);

	// Without a catch-all an unknown user finds none.
	mem_deref(agents[3].ua);
	mem_deref(agents[4].ua);
	struct sip_msg *msg = zt::test::decode_sip_msg(
		PeerReq{}.text(peer.port(), ua_port()));
	ASSERT_NE(msg, nullptr);
	pl_set_str(&msg->uri.user, "nobody");
	EXPECT_EQ(uag_find_msg(msg), nullptr);
	mem_deref(msg);
}

// The application accepts an incoming INVITE on the socket itself: a
// second accept of the same Call-ID is refused with EINVAL and answers
// nothing; an accept that fails answers 500 "Call Error".
struct AcceptTwice {
	struct ua *ua = nullptr;
	struct sipsess_sock *sock = nullptr;
	bool twice = true;
	std::vector<int> results;
};

void accept_twice(enum bevent_ev ev, struct bevent *event, void *arg)
{
	if (ev != BEVENT_SIPSESS_CONN)
		return;
	auto *a = static_cast<AcceptTwice *>(arg);
	const struct sip_msg *msg = bevent_get_msg(event);
	a->results.push_back(ua_accept_with_socket(a->ua, msg, a->sock));
	if (a->twice)
		a->results.push_back(
			ua_accept_with_socket(a->ua, msg, a->sock));
}

TEST_F(Ua, AcceptWithSocketRefusesADuplicateAndAnswersAFailure)
{
	struct Case {
		const char *name;
		std::string body;
		int first;
		uint16_t scode;
		const char *reason;
		size_t calls;
	};
	const Case cases[] = {
		{"usable offer", zt::test::audio_sdp(), 0, 180, "Ringing", 1},
		{"offer that does not decode", "v=0\r\nthis is not sdp\r\n", -1,
		 500, "Call Error", 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		start("call_accept no\n");
		admit_all();
		AcceptTwice a;
		a.ua = ua;
		a.sock = sock;
		a.twice = c.first == 0;
		ASSERT_EQ(bevent_register(accept_twice, &a), 0);
		PeerReq r;
		r.body = c.body;
		send(r);
		ASSERT_TRUE(loop.run_until([&] { return !a.results.empty(); }))
			<< testing::PrintToString(event_names());
		bevent_unregister(accept_twice);
		if (c.first == 0) {
			ASSERT_EQ(a.results.size(), 2u);
			EXPECT_EQ(a.results[0], 0);
			EXPECT_EQ(a.results[1], EINVAL);
		}
		else {
			ASSERT_EQ(a.results.size(), 1u);
			EXPECT_NE(a.results[0], 0);
		}
		EXPECT_EQ(uag_call_count(), c.calls);
		if (hooks::hooks_linked()) {
			PeerMsg m;
			ASSERT_TRUE(recv_status(m, c.scode));
			EXPECT_EQ(m.reason, c.reason);
			// One answer only (no 500 for a refused duplicate).
			EXPECT_TRUE(quiet(100));
		}
		TearDown();
	}
}

} // namespace
