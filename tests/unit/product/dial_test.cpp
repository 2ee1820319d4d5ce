// The outgoing call through the product layer: the dial string rules, the
// INVITE the session interposer shapes (sent to a loopback peer acting as
// the account's outbound proxy), its refusals, the lines toward a transfer
// target and the internal-routing header.
#include "product_fixture.hpp"
#include "failing_calls.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sip_core_baresip_trace.h"
#include "sip_core_internal.h"

namespace zt::test {
namespace {

constexpr const char *kKey = "v1;0123456789abcdef01234567";

size_t count_of(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t p = text.find(what); p != std::string::npos;
	     p = text.find(what, p + 1))
		n++;
	return n;
}

int net_header_found(const struct pl *name, const struct pl *, void *arg)
{
	if (pl_strcasecmp(name, "X-Quorvanex-Net") == 0)
		*static_cast<bool *>(arg) = true;
	return 0;
}

bool net_custom_header(const struct call *call)
{
	bool found = false;
	(void)custom_hdrs_apply(call_get_custom_hdrs(call), net_header_found,
				&found);
	return found;
}

std::string request_line(const std::string &msg)
{
	return msg.substr(0, msg.find("\r\n"));
}

class DialFixture : public ProductFixture {
      protected:
	void SetUp() override
	{
		ProductFixture::SetUp();
		start();
		dialer = agent("<sip:carol@127.0.0.1>");
	}
	void TearDown() override
	{
		for (struct call *c : calls)
			ua_hangup(call_get_ua(c), c, 0, nullptr);
		loop.run_for(20);
		internal_route = internal_route_t{};
		blind = blind_record_t{};
		consult = consult_record_t{};
		for (auto &name : product_display_name)
			name[0] = '\0';
		ProductFixture::TearDown();
	}
	// A second user agent bound as account 2 whose requests all go to
	// the loopback peer.
	struct ua *agent(const std::string &aor)
	{
		struct ua *u = nullptr;
		const std::string text = aor + ";outbound=\"sip:127.0.0.1:" +
					 std::to_string(peer.port()) +
					 "\";regint=0";
		EXPECT_EQ(real_api.ua_alloc(ctx(), &u, text.c_str()), 0);
		if (u == nullptr)
			return nullptr;
		struct account *acc = real_api.ua_account(ctx(), u);
		EXPECT_EQ(real_api.account_set_video_codecs(ctx(), acc, ""), 0);
		EXPECT_EQ(real_api.ua_update_account(ctx(), u), 0);
		real_accounts_api.ua_bind(ctx(), u, 2, 1);
		return u;
	}
	int dial(const std::string &target, struct call **out = nullptr,
		 struct ua *u = nullptr)
	{
		struct call *c = reinterpret_cast<struct call *>(0x1);
		const int err = real_call_api.call_dial(
			real_call_api.context, u != nullptr ? u : dialer,
			reinterpret_cast<const uint8_t *>(target.data()),
			static_cast<uint32_t>(target.size()), &c);
		if (err == 0 && c != nullptr)
			calls.push_back(c);
		else
			EXPECT_EQ(c, nullptr);
		if (out != nullptr)
			*out = c;
		return err;
	}
	std::string invite()
	{
		std::string text;
		EXPECT_TRUE(recv_request("INVITE", &text));
		return text;
	}

	struct ua *dialer = nullptr;
	std::vector<struct call *> calls;
};

TEST_F(DialFixture, TargetsOutsideTheDialRulesAreRefused)
{
	const std::string longest(64, '1');
	const struct {
		const char *name;
		std::string target;
	} cases[] = {
		{"empty", ""},
		{"hash alone", "#"},
		{"65 symbols", longest + "1"},
		{"letter", "12a"},
		{"plus alone", "+"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(dial(c.target), EINVAL);
	}
	struct call *out = reinterpret_cast<struct call *>(0x1);
	const uint8_t digits[] = {'1', '2'};
	EXPECT_EQ(real_call_api.call_dial(nullptr, nullptr, digits, 2, &out),
		  EINVAL);
	EXPECT_EQ(out, nullptr);
	EXPECT_EQ(real_call_api.call_dial(nullptr, dialer, nullptr, 2, &out),
		  EINVAL);
	EXPECT_EQ(real_call_api.call_dial(nullptr, dialer, digits, 2, nullptr),
		  EINVAL);
	// Nothing was sent for any of them.
	std::string text;
	EXPECT_FALSE(recv_request("INVITE", &text, 100));
	EXPECT_TRUE(features::route_notes().empty());
}

TEST_F(DialFixture, RequestUriNamesTheUserAndAlwaysAPort)
{
	struct ua *on5080 = agent("<sip:dave@127.0.0.1:5080>");
	const struct {
		const char *target;
		struct ua *agent;
		const char *uri;
	} cases[] = {
		{"123#", dialer, "sip:123@127.0.0.1:5060"},
		{"1#2", dialer, "sip:1%232@127.0.0.1:5060"},
		{"*21#", dialer, "sip:*21@127.0.0.1:5060"},
		{"+48123456789", dialer, "sip:+48123456789@127.0.0.1:5060"},
		{"123", on5080, "sip:123@127.0.0.1:5080"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.target);
		struct call *call = nullptr;
		ASSERT_EQ(dial(c.target, &call, c.agent), 0);
		ASSERT_NE(call, nullptr);
		EXPECT_STREQ(call_peeruri(call), c.uri);
		EXPECT_EQ(request_line(invite()),
			  std::string("INVITE ") + c.uri + " SIP/2.0");
	}
}

TEST_F(DialFixture, InviteCarriesOnlyTheProductsLines)
{
	// The call module would add its own lines; none of them may leave.
	struct pl name;
	struct pl value;
	pl_set_str(&name, "X-Custom");
	pl_set_str(&value, "yes");
	ASSERT_EQ(ua_add_custom_hdr(dialer, &name, &value), 0);
	std::snprintf(product_display_name[1], sizeof(product_display_name[1]),
		      "%s", "Front Desk");

	ASSERT_EQ(dial("200"), 0);
	const std::string text = invite();
	EXPECT_EQ(header(text, "Allow"), "");
	EXPECT_EQ(header(text, "Supported"), "");
	EXPECT_EQ(header(text, "Require"), "");
	EXPECT_EQ(header(text, "X-Custom"), "");
	EXPECT_EQ(header(text, "X-Quorvanex-Net"), "");
	EXPECT_EQ(header(text, "From").rfind("\"Front Desk\" <sip:carol@", 0),
		  0u)
		<< header(text, "From");
	EXPECT_EQ(features::route_notes(),
		  std::vector<std::string>{"ROUTE_OUT net=N reason=NO_CORE"});
}

TEST_F(DialFixture, DisplayNameOfAnUnboundAgentIsTheDefaultEntry)
{
	real_accounts_api.ua_bind(ctx(), dialer, 0, 0);
	std::snprintf(product_display_name[0], sizeof(product_display_name[0]),
		      "%s", "Default");
	std::snprintf(product_display_name[1], sizeof(product_display_name[1]),
		      "%s", "Second");
	ASSERT_EQ(dial("200"), 0);
	EXPECT_EQ(header(invite(), "From").rfind("\"Default\" <", 0), 0u);
}

// The internal-routing decision of the dial and the interposer, on a
// zeroed core (no city reroute unless a case sets it). A routing header
// that cannot be added fails the dial with that error before any INVITE.
TEST_F(DialFixture, RoutingHeaderOnlyForAnInternalDialWithAKey)
{
	static sip_core_t core{};
	const struct {
		const char *name;
		const char *target;
		bool profile;
		bool enabled;
		const char *key;
		uint32_t key_reason;
		bool city_route;
		size_t headers;
		const char *note;
		int header_error = 0; // adding the header fails with this
	} cases[] = {
		{"header cannot be added", "1234", true, true, kKey, 0, false,
		 0, "ROUTE_OUT net=N reason=HEADER_ERROR", ENOMEM},
		{"four-digit extension", "1234", true, true, kKey, 0, false, 1,
		 "ROUTE_OUT net=T reason=ADDED"},
		{"seven digits", "1234567", true, true, kKey, 0, false, 0,
		 "ROUTE_OUT net=N reason=NOT_INTERNAL"},
		{"star in a short target", "12*4", true, true, kKey, 0, false,
		 0, "ROUTE_OUT net=N reason=NOT_INTERNAL"},
		{"city reroute", "1234", true, true, kKey, 0, true, 0,
		 "ROUTE_OUT net=N reason=CITY_ROUTE"},
		{"no key", "1234", true, true, "", ROUTE_NO_PUBLIC_IP, false, 0,
		 "ROUTE_OUT net=N reason=NO_PUBLIC_IP"},
		{"switched off", "1234", true, false, kKey, 0, false, 0,
		 "ROUTE_OUT net=N reason=OFF"},
		{"no profile", "1234", false, true, kKey, 0, false, 0,
		 "ROUTE_OUT net=N reason=CUSTOM"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		features::reset();
		internal_route = internal_route_t{};
		internal_route.core = &core;
		core.call.route_used = c.city_route ? 1 : 0;
		core.call.runtime_generation = 7;
		core.call.call_id = 9;
		features::script().internal_profile = c.profile;
		features::script().internal_enabled = c.enabled;
		features::script().net_key = c.key;
		features::script().key_reason = c.key_reason;
		if (c.header_error != 0)
			fail_next_custom_header(c.header_error);

		struct call *call = nullptr;
		ASSERT_EQ(dial(c.target, &call), c.header_error);
		if (c.header_error != 0) {
			std::string sent;
			EXPECT_FALSE(recv_request("INVITE", &sent, 200));
			EXPECT_EQ(features::route_notes(),
				  std::vector<std::string>{c.note});
			EXPECT_EQ(internal_route.close_argument, nullptr);
			continue;
		}
		const std::string text = invite();
		EXPECT_EQ(count_of(text, "X-Quorvanex-Net"), c.headers);
		if (c.headers != 0) {
			EXPECT_EQ(header(text, "X-Quorvanex-Net"), kKey);
		}
		EXPECT_EQ(features::route_notes(),
			  std::vector<std::string>{c.note});
		EXPECT_EQ(internal_route.generation, 7u);
		EXPECT_EQ(internal_route.call_id, 9u);
		// The internal call's close handler is kept behind the
		// routing one.
		const bool routed = c.profile && c.enabled;
		EXPECT_EQ(internal_route.instance,
			  routed ? call_product_instance_id_v1(call) : 0u);
		EXPECT_EQ(internal_route.close_argument,
			  routed ? static_cast<void *>(call) : nullptr);
		// The agent's custom header lives only around the connect
		// (the call took its copy while it was there).
		EXPECT_EQ(net_custom_header(call), c.headers != 0);
	}
}

// The routing close handler stands in front of the call's own: a refusal
// of the routed INVITE passes through it and still closes the call.
TEST_F(DialFixture, RoutedCallClosesThroughTheRoutingHandler)
{
	static sip_core_t core{};
	internal_route.core = &core;
	features::script().internal_profile = true;
	features::script().internal_enabled = true;
	features::script().net_key = kKey;
	struct call *call = nullptr;
	ASSERT_EQ(dial("1234", &call), 0);
	const std::string text = invite();
	ASSERT_EQ(internal_route.close_argument, static_cast<void *>(call));
	features::log().clear();

	const std::string busy =
		"SIP/2.0 486 Busy Here\r\nVia: " + header(text, "Via") +
		"\r\nFrom: " + header(text, "From") +
		"\r\nTo: " + header(text, "To") +
		";tag=busy\r\nCall-ID: " + header(text, "Call-ID") +
		"\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
	ASSERT_TRUE(peer.send_to(ua_port(), busy));
	ASSERT_TRUE(loop.run_until([] {
		const auto &l = features::log();
		return std::find(l.begin(), l.end(), "raw:16") != l.end();
	}));
	const auto &l = features::log();
	const auto routed = std::find(l.begin(), l.end(), "internal_close");
	ASSERT_NE(routed, l.end());
	EXPECT_LT(routed - l.begin(),
		  std::find(l.begin(), l.end(), "raw:16") - l.begin());
	EXPECT_EQ(internal_route.close_handler, nullptr);
	calls.clear(); // closed by the refusal
}

TEST_F(DialFixture, SecondDialWhileTheTraceFollowsACallFailsTheTrace)
{
	char path[] = "/tmp/zt-dial-trace-XXXXXX";
	const int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	::unlink(path);
	ASSERT_EQ(fchmod(fd, 0600), 0);
	ASSERT_EQ(sip_core_baresip_z003_trace_fd_set(fd), 0);

	struct call *first = nullptr;
	struct call *second = nullptr;
	ASSERT_EQ(dial("201", &first), 0);
	EXPECT_EQ(z003_trace_followed(), call_product_instance_id_v1(first));
	ASSERT_EQ(dial("202", &second), 0);
	EXPECT_EQ(z003_trace_followed(), call_product_instance_id_v1(first));
	EXPECT_EQ(sip_core_baresip_z003_trace_fd_set(-1), EIO);
	::close(fd);
}

// --- The session interposer's refusals --------------------------------------

int no_auth(char **, char **, const char *, void *)
{
	return EAUTH;
}
int offer_desc(struct mbuf **desc, const struct sa *, const struct sa *, void *)
{
	static const char sdp[] = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n"
				  "c=IN IP4 127.0.0.1\r\nt=0 0\r\n"
				  "m=audio 9 RTP/AVP 0\r\n";
	*desc = mbuf_alloc(sizeof(sdp));
	if (*desc == nullptr)
		return ENOMEM;
	const int err = mbuf_write_str(*desc, sdp);
	(*desc)->pos = 0;
	return err;
}
int no_answer(const struct sip_msg *, void *)
{
	return 0;
}
void no_progress(const struct sip_msg *, void *)
{}
void no_estab(const struct sip_msg *, void *)
{}
std::vector<int> closed;
void on_close(int err, const struct sip_msg *, void *)
{
	closed.push_back(err);
}

struct ConnectArgs {
	struct sipsess *sess = nullptr;
	struct sipsess **sessp = nullptr;
	struct sipsess_sock *sock = nullptr;
	const char *to = "sip:x@127.0.0.1";
	const char *from = "sip:carol@127.0.0.1";
	const char *cuser = "carol";
	const char *ctype = "application/sdp";
	sip_auth_h *authh = no_auth;
	void *aarg = reinterpret_cast<void *>(0x1);
	bool aref = true;
	sipsess_desc_h *desch = offer_desc;
	sipsess_answer_h *answerh = no_answer;
	sipsess_progr_h *progrh = no_progress;
	sipsess_estab_h *estabh = no_estab;
	sipsess_close_h *closeh = on_close;
	void *arg = nullptr;
	const char *fmt = "%s";
};

int connect(ConnectArgs &a)
{
	return __wrap_sipsess_connect(a.sessp, a.sock, a.to, "caller", a.from,
				      a.cuser, nullptr, 0, a.ctype, a.authh,
				      a.aarg, a.aref, nullptr, a.desch, nullptr,
				      a.answerh, a.progrh, a.estabh, nullptr,
				      nullptr, a.closeh, a.arg, a.fmt,
				      "Allow: INVITE\r\n");
}

TEST_F(DialFixture, InterposerRefusesWhatIsNotAProductInvite)
{
	struct call *call = nullptr;
	ASSERT_EQ(dial("300", &call), 0);
	(void)invite();
	features::route_notes().clear();
	const struct {
		const char *name;
		void (*bend)(ConnectArgs &);
	} cases[] = {
		{"no session out pointer",
		 [](ConnectArgs &a) { a.sessp = nullptr; }},
		{"session out pointer not empty",
		 [](ConnectArgs &a) {
			 a.sess = reinterpret_cast<struct sipsess *>(0x1);
		 }},
		{"a socket of the caller's own",
		 [](ConnectArgs &a) {
			 a.sock = z004_authenticated_call_socket;
		 }},
		{"no To URI", [](ConnectArgs &a) { a.to = nullptr; }},
		{"no From URI", [](ConnectArgs &a) { a.from = nullptr; }},
		{"no contact user", [](ConnectArgs &a) { a.cuser = nullptr; }},
		{"another content type",
		 [](ConnectArgs &a) { a.ctype = "text/plain"; }},
		{"no content type", [](ConnectArgs &a) { a.ctype = nullptr; }},
		{"no authentication handler",
		 [](ConnectArgs &a) { a.authh = nullptr; }},
		{"no authentication argument",
		 [](ConnectArgs &a) { a.aarg = nullptr; }},
		{"authentication argument not referenced",
		 [](ConnectArgs &a) { a.aref = false; }},
		{"no description handler",
		 [](ConnectArgs &a) { a.desch = nullptr; }},
		{"no answer handler",
		 [](ConnectArgs &a) { a.answerh = nullptr; }},
		{"no progress handler",
		 [](ConnectArgs &a) { a.progrh = nullptr; }},
		{"no established handler",
		 [](ConnectArgs &a) { a.estabh = nullptr; }},
		{"no close handler",
		 [](ConnectArgs &a) { a.closeh = nullptr; }},
		{"no call", [](ConnectArgs &a) { a.arg = nullptr; }},
		{"no header format", [](ConnectArgs &a) { a.fmt = nullptr; }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ConnectArgs a;
		a.sessp = &a.sess;
		a.arg = call;
		c.bend(a);
		EXPECT_EQ(connect(a), EACCES);
	}
	// A well-formed INVITE without the product's session socket.
	ConnectArgs a;
	a.sessp = &a.sess;
	a.arg = call;
	struct sipsess_sock *sock = z004_authenticated_call_socket;
	z004_authenticated_call_socket = nullptr;
	EXPECT_EQ(connect(a), EACCES);
	z004_authenticated_call_socket = sock;
	std::string text;
	EXPECT_FALSE(recv_request("INVITE", &text, 100));
	EXPECT_TRUE(features::route_notes().empty());
}

// The INVITE toward a blind-transfer target, sent straight through the
// interposer for a call the transfer names as its target.
TEST_F(DialFixture, TransferTargetGetsReferredByAndReplacesButNoRoutingKey)
{
	static sip_core_t core{};
	struct call *call = nullptr;
	ASSERT_EQ(dial("400", &call), 0);
	(void)invite();
	internal_route.core = &core;
	features::script().internal_profile = true;
	features::script().internal_enabled = true;
	internal_route.internal_dial = true;
	internal_route.net_reason = ROUTE_NOT_INTERNAL;
	std::snprintf(internal_route.net, sizeof(internal_route.net), "%s",
		      kKey);
	blind.target = call;
	std::snprintf(blind.referred_by, sizeof(blind.referred_by), "%s",
		      "sip:alice@example.com");
	std::snprintf(blind.replaces, sizeof(blind.replaces), "%s",
		      "abc@h;to-tag=1;from-tag=2");
	features::route_notes().clear();

	const std::string to = "sip:target@127.0.0.1:" +
			       std::to_string(peer.port());
	ConnectArgs a;
	a.sessp = &a.sess;
	a.arg = call;
	a.to = to.c_str();
	// The session keeps a reference to the authentication argument.
	void *auth_argument = mem_zalloc(1, nullptr);
	a.aarg = auth_argument;
	closed.clear();
	const int err = connect(a);
	mem_deref(auth_argument);
	ASSERT_EQ(err, 0);
	ASSERT_NE(a.sess, nullptr);
	const std::string text = invite();
	EXPECT_EQ(header(text, "Referred-By"), "<sip:alice@example.com>");
	EXPECT_EQ(header(text, "Replaces"), "abc@h;to-tag=1;from-tag=2");
	EXPECT_EQ(header(text, "Require"), "replaces");
	EXPECT_EQ(header(text, "Allow"), "");
	EXPECT_EQ(count_of(text, "X-Quorvanex-Net"), 0u);
	EXPECT_EQ(features::route_notes(),
		  std::vector<std::string>{
			  "ROUTE_OUT net=N reason=NOT_INTERNAL"});
	mem_deref(a.sess);
	loop.run_for(20);
}

// --- Lines toward a transfer target --------------------------------------------

TEST(TransferLines, ReferredByOnlyWhenItCannotBreakItsLine)
{
	using namespace std::string_literals;
	const std::string kReplaces = "Replaces: r@h;to-tag=a;from-tag=b\r\n"
				      "Require: replaces\r\n";
	const struct {
		const char *name;
		std::string referred_by;
		std::string replaces;
		std::string lines;
	} cases[] = {
		{"clean URI", "sip:alice@example.com", "",
		 "Referred-By: <sip:alice@example.com>\r\n"},
		{"clean URI and Replaces", "sip:alice@example.com",
		 "r@h;to-tag=a;from-tag=b",
		 "Referred-By: <sip:alice@example.com>\r\n" + kReplaces},
		{"neither", "", "", ""},
		{"Replaces alone", "", "r@h;to-tag=a;from-tag=b", kReplaces},
		{"CR", "sip:a@b\rX: y", "", ""},
		{"LF", "sip:a@b\nX: y", "", ""},
		{"CRLF then Replaces", "sip:a@b\r\nX: y",
		 "r@h;to-tag=a;from-tag=b", kReplaces},
		{"NUL", "sip:a@b\0c"s, "", ""},
		{"control byte", "sip:a\x01@b", "", ""},
		{"DEL", "sip:a\x7f@b", "", ""},
		{"blank", "sip:a@b c", "", ""},
		{"tab", "sip:a@b\tc", "", ""},
		{"closing bracket", "sip:a@b>;x=1", "", ""},
		{"opening bracket", "<sip:a@b", "", ""},
		{"quote", "sip:\"a\"@b", "", ""},
		{"high byte", "sip:\xc3\xa9@b", "", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		char out[1024];
		std::memset(out, 'x', sizeof(out));
		ASSERT_TRUE(product_transfer_lines(out, sizeof(out),
						   c.referred_by, c.replaces));
		EXPECT_EQ(std::string(out), c.lines);
	}
}

TEST(TransferLines, LinesThatDoNotFitAreRefusedAndWiped)
{
	char out[32];
	std::memset(out, 'x', sizeof(out));
	EXPECT_FALSE(product_transfer_lines(out, sizeof(out),
					    "sip:alice@example.com",
					    "r@h;to-tag=a;from-tag=b"));
	for (const char c : out)
		EXPECT_EQ(c, '\0');
}

} // namespace
} // namespace zt::test
