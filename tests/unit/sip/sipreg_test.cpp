// The REGISTER client against a scripted registrar on loopback, on the
// virtual clock.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <re.h>

extern "C" {
#include "sip/sip.h"
}

#include "re_loop.hpp"
#include "sip_request_peer.hpp"
#include "sip_test_stack.hpp"

namespace {

using zt::test::PeerRequest;
using zt::test::SipPeer;
using zt::test::SipTestStack;

struct Outcome {
	struct Call {
		int err;
		uint16_t scode;
	};
	std::vector<Call> calls;
	const Call &last() const
	{
		return calls.back();
	}
};

void on_response(int err, const struct sip_msg *msg, void *arg)
{
	static_cast<Outcome *>(arg)->calls.push_back(
		{err, msg ? msg->scode : uint16_t(0)});
}

int on_auth(char **user, char **pass, const char *realm, void *arg)
{
	(void)realm;
	(void)arg;
	int err = str_dup(user, "alice");
	err |= str_dup(pass, "secret");
	return err;
}

std::string challenge(const std::string &nonce, bool stale = false)
{
	return "WWW-Authenticate: Digest realm=\"zt\", nonce=\"" + nonce +
	       "\", qop=\"auth\"" + (stale ? ", stale=true" : "") + "\r\n";
}

class SipregTest : public ::testing::Test {
      protected:
	void SetUp() override
	{
		ASSERT_TRUE(loop.ok());
		tmr_test_clock_enable(1000);
		stack = std::make_unique<SipTestStack>("zt-test/1.0");
		ASSERT_TRUE(stack->ok());
		peer = std::make_unique<SipPeer>(loop);
	}
	void TearDown() override
	{
		mem_deref(reg);
		// Ends whatever the client still has in flight, as a closing user
		// agent does; the client lets go of the stack then.
		if (stack)
			sip_close(stack->sip(), true);
		peer.reset();
		stack.reset();
		tmr_test_clock_disable();
	}

	int alloc(uint32_t expires = 3600)
	{
		const std::string registrar = "sip:127.0.0.1:" +
					      std::to_string(peer->port());
		return sipreg_alloc(&reg, stack->sip(), registrar.c_str(),
				    "sip:alice@127.0.0.1", nullptr,
				    "sip:alice@127.0.0.1", expires, "alice",
				    nullptr, 0, 0, on_auth, nullptr, false,
				    on_response, &out, nullptr, nullptr);
	}

	// The Contact line by which the registrar confirms our binding.
	std::string our_contact(const std::string &params) const
	{
		return "Contact: <sip:alice@127.0.0.1:" +
		       std::to_string(stack->port()) + ">" + params + "\r\n";
	}

	// Registers through one MD5 challenge and a 200 that grants `grant`.
	void register_ok(const std::string &grant_params = ";expires=600")
	{
		ASSERT_EQ(sipreg_send(reg), 0);
		auto r = peer->next();
		ASSERT_TRUE(r);
		peer->reply(*r, 200, "OK", "reg", our_contact(grant_params));
		const size_t n = out.calls.size();
		ASSERT_TRUE(loop.run_until(
			[&] { return out.calls.size() == n + 1; }));
		ASSERT_EQ(out.last().scode, 200);
	}

	// Starts an attempt, answers its REGISTER with a challenge of
	// `nonce` and returns the authenticated REGISTER that follows (none
	// when either is missing); the first REGISTER goes to `first`.
	std::optional<PeerRequest> challenged(
		const std::string &nonce,
		std::optional<PeerRequest> *first = nullptr)
	{
		if (sipreg_send(reg) != 0)
			return std::nullopt;
		auto r = peer->next();
		if (!r)
			return std::nullopt;
		peer->reply(*r, 401, "Unauthorized", "reg", challenge(nonce));
		if (first != nullptr)
			*first = r;
		return peer->next();
	}

	// Lets go of the client; a registered one unregisters first.
	void release_registered()
	{
		if (!reg)
			return;
		const bool was = sipreg_registered(reg);
		mem_deref(reg);
		reg = nullptr;
		if (!was)
			return;
		auto u = peer->next();
		ASSERT_TRUE(u);
		peer->reply(*u, 200, "OK", "reg");
		loop.run_for(20);
	}

	size_t advance_to(uint64_t t)
	{
		const size_t before = stack->sent.size();
		tmr_test_clock_advance(t - now_);
		now_ = t;
		return stack->sent.size() - before;
	}

	// Advances in steps of step_ms (100 ms is shorter than a
	// retransmission interval, so one send at most) until the stack sends;
	// returns the seconds waited, rounded up (0 when nothing was sent
	// within limit_s).
	uint64_t seconds_until_send(uint64_t limit_s, uint64_t step_ms = 100)
	{
		for (uint64_t ms = step_ms; ms <= limit_s * 1000; ms += step_ms)
			if (advance_to(now_ + step_ms))
				return (ms + 999) / 1000;
		return 0;
	}

	static std::string contact_expires(const PeerRequest &r)
	{
		auto c = r.header("Contact").value_or("");
		auto p = c.find(";expires=");
		return p == std::string::npos ? "" : c.substr(p + 9);
	}

	zt::test::ReLoop loop;
	std::unique_ptr<SipTestStack> stack;
	std::unique_ptr<SipPeer> peer;
	struct sipreg *reg = nullptr;
	Outcome out;
	uint64_t now_ = 0;
};

TEST_F(SipregTest, AllocRefusesMissingArgumentsAndSendsNothing)
{
	const char *uri = "sip:127.0.0.1";
	struct Case {
		const char *name;
		bool regp, sip;
		const char *reg_uri, *to, *from, *cuser;
	};
	const Case cases[] = {
		{"no out pointer", false, true, uri, uri, uri, "a"},
		{"no stack", true, false, uri, uri, uri, "a"},
		{"no registrar", true, true, nullptr, uri, uri, "a"},
		{"no To", true, true, uri, nullptr, uri, "a"},
		{"no From", true, true, uri, uri, nullptr, "a"},
		{"no Contact user", true, true, uri, uri, uri, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct sipreg *r = nullptr;
		EXPECT_EQ(sipreg_alloc(c.regp ? &r : nullptr,
				       c.sip ? stack->sip() : nullptr,
				       c.reg_uri, c.to, nullptr, c.from, 60,
				       c.cuser, nullptr, 0, 0, nullptr, nullptr,
				       false, nullptr, nullptr, nullptr,
				       nullptr),
			  EINVAL);
		EXPECT_EQ(r, nullptr);
	}
	ASSERT_EQ(alloc(), 0);
	EXPECT_EQ(stack->sent.size(), 0u); // allocation sends nothing
	EXPECT_EQ(sipreg_send(nullptr), EINVAL);

	for (auto [rwait, err] :
	     {std::pair{4u, EINVAL}, {5u, 0}, {95u, 0}, {96u, EINVAL}})
		EXPECT_EQ(sipreg_set_rwait(reg, rwait), err) << rwait;
}

// The REGISTER's own form: Contact with our address and expiry, the
// dialog's headers, Content-Length 0.
TEST_F(SipregTest, RegisterForm)
{
	const std::string registrar = "sip:127.0.0.1:" +
				      std::to_string(peer->port());
	ASSERT_EQ(sipreg_alloc(&reg, stack->sip(), registrar.c_str(),
			       "sip:alice@127.0.0.1", "Alice",
			       "sip:alice@127.0.0.1", 1800, "alice", nullptr, 0,
			       0, on_auth, nullptr, false, on_response, &out,
			       "+sip.instance=\"<urn:uuid:1>\"",
			       "X-Extra: %d\r\n", 42),
		  0);
	ASSERT_EQ(sipreg_set_contact_params(reg, "ob"), 0);
	ASSERT_EQ(sipreg_send(reg), 0);
	auto r = peer->next();
	ASSERT_TRUE(r);
	EXPECT_EQ(r->method, "REGISTER");
	EXPECT_EQ(r->ruri, registrar);
	EXPECT_EQ(r->header("Contact").value_or(""),
		  "<sip:alice@127.0.0.1:" + std::to_string(stack->port()) +
			  ";ob>;expires=1800;+sip.instance=\"<urn:uuid:1>\"");
	EXPECT_EQ(r->header("X-Extra").value_or(""), "42");
	EXPECT_EQ(r->header("User-Agent").value_or(""), "zt-test/1.0");
	EXPECT_EQ(r->count("Authorization"), 0u);
	EXPECT_EQ(r->count("Supported"), 0u); // no reg-id
	EXPECT_NE(r->text.find("Content-Length: 0\r\n\r\n"), std::string::npos);

	// With a reg-id the REGISTER asks for outbound and names its flow.
	struct sipreg *flow = nullptr;
	Outcome flow_out;
	ASSERT_EQ(sipreg_alloc(&flow, stack->sip(), registrar.c_str(),
			       "sip:alice@127.0.0.1", nullptr,
			       "sip:alice@127.0.0.1", 600, "alice", nullptr, 0,
			       2, on_auth, nullptr, false, on_response,
			       &flow_out, nullptr, nullptr),
		  0);
	ASSERT_EQ(sipreg_send(flow), 0);
	auto f = peer->next();
	ASSERT_TRUE(f);
	EXPECT_EQ(f->header("Supported").value_or(""), "gruu, outbound, path");
	EXPECT_EQ(f->header("Contact").value_or(""),
		  "<sip:alice@127.0.0.1:" + std::to_string(stack->port()) +
			  ">;expires=600;reg-id=2");
	mem_deref(flow);
}

TEST_F(SipregTest, ChallengeThenRefreshAtNinetyPercentOfTheGrant)
{
	ASSERT_EQ(alloc(), 0);
	std::optional<PeerRequest> r1;
	auto r2 = challenged("n1", &r1);
	ASSERT_TRUE(r1);
	ASSERT_TRUE(r2);
	EXPECT_TRUE(out.calls.empty()); // answered within the attempt
	EXPECT_EQ(r2->callid, r1->callid);
	EXPECT_EQ(r2->cseq, r1->cseq + 1);
	auto auth = r2->header("Authorization").value_or("");
	EXPECT_NE(auth.find("username=\"alice\""), std::string::npos) << auth;
	EXPECT_NE(auth.find("nonce=\"n1\""), std::string::npos) << auth;

	peer->reply(*r2, 200, "OK", "reg", our_contact(";expires=600"));
	ASSERT_TRUE(loop.run_until([&] { return out.calls.size() == 1; }));
	EXPECT_EQ(out.last().err, 0);
	EXPECT_EQ(out.last().scode, 200);
	EXPECT_TRUE(sipreg_registered(reg));
	EXPECT_FALSE(sipreg_failed(reg));
	EXPECT_EQ(sipreg_proxy_expires(reg), 600u);

	EXPECT_EQ(advance_to(539999), 0u);
	EXPECT_EQ(advance_to(540000), 1u);
	auto r3 = peer->next();
	ASSERT_TRUE(r3);
	EXPECT_EQ(r3->cseq, r2->cseq + 1);
}

// A re-challenge with the same nonce fails the attempt; the retry starts
// with an empty digest state.
TEST_F(SipregTest, SameNonceTwiceIsAFailureAndTheRetryStartsAfresh)
{
	ASSERT_EQ(alloc(), 0);
	auto r2 = challenged("n1");
	ASSERT_TRUE(r2);
	peer->reply(*r2, 401, "Unauthorized", "reg", challenge("n1"));
	ASSERT_TRUE(loop.run_until([&] { return out.calls.size() == 1; }));
	EXPECT_EQ(out.last().err, 0);
	EXPECT_EQ(out.last().scode, 401);
	EXPECT_TRUE(sipreg_failed(reg));
	EXPECT_FALSE(sipreg_registered(reg));

	const uint64_t waited = seconds_until_send(61);
	EXPECT_GE(waited, 30u);
	EXPECT_LE(waited, 60u);
	auto r3 = peer->next();
	ASSERT_TRUE(r3);
	peer->reply(*r3, 401, "Unauthorized", "reg", challenge("n2"));
	auto r4 = peer->next();
	ASSERT_TRUE(r4);
	ASSERT_EQ(r4->count("Authorization"), 1u);
	EXPECT_NE(r4->header("Authorization")->find("nonce=\"n2\""),
		  std::string::npos);
}

TEST_F(SipregTest, IntervalTooBriefResendsWithMinExpires)
{
	ASSERT_EQ(alloc(60), 0);
	ASSERT_EQ(sipreg_send(reg), 0);
	auto r1 = peer->next();
	ASSERT_TRUE(r1);
	EXPECT_EQ(contact_expires(*r1), "60");
	peer->reply(*r1, 423, "Interval Too Brief", "reg",
		    "Min-Expires: 120\r\n");
	auto r2 = peer->next();
	ASSERT_TRUE(r2);
	EXPECT_EQ(contact_expires(*r2), "120");
	EXPECT_EQ(r2->cseq, r1->cseq + 1);
	EXPECT_TRUE(out.calls.empty());

	// Without a usable Min-Expires the 423 is a failure.
	peer->reply(*r2, 423, "Interval Too Brief", "reg",
		    "Min-Expires: 0\r\n");
	ASSERT_TRUE(loop.run_until([&] { return out.calls.size() == 1; }));
	EXPECT_EQ(out.last().scode, 423);
	EXPECT_TRUE(sipreg_failed(reg));
}

TEST_F(SipregTest, ForbiddenIsAFailureReportedAsZero)
{
	ASSERT_EQ(alloc(), 0);
	ASSERT_EQ(sipreg_send(reg), 0);
	auto r = peer->next();
	ASSERT_TRUE(r);
	peer->reply(*r, 403, "Forbidden", "reg");
	ASSERT_TRUE(loop.run_until([&] { return out.calls.size() == 1; }));
	EXPECT_EQ(out.last().err, 0);
	EXPECT_EQ(out.last().scode, 403);
	EXPECT_TRUE(sipreg_failed(reg));
}

// Timeouts back off: 30-60, 60-120, 120-240, 240-480, 480-960, 900-1800 s.
TEST_F(SipregTest, ConsecutiveTimeoutsBackOff)
{
	ASSERT_EQ(alloc(), 0);
	ASSERT_EQ(sipreg_send(reg), 0);
	const std::pair<uint64_t, uint64_t> bounds[] = {
		{30, 60},   {60, 120},	{120, 240},
		{240, 480}, {480, 960}, {900, 1800}};
	for (size_t i = 0; i < 6; ++i) {
		SCOPED_TRACE(i);
		advance_to(now_ + 32000); // the transaction times out
		ASSERT_EQ(out.calls.size(), i + 1);
		EXPECT_EQ(out.last().err, ETIMEDOUT);
		const uint64_t waited = seconds_until_send(1801);
		EXPECT_GE(waited, bounds[i].first);
		EXPECT_LE(waited, bounds[i].second);
	}
	peer->drain(10);
}

// Each retry wait is the back-off times a factor drawn anew from 0.5 to 1.0,
// so that clients which failed together do not retry together.  From the
// sixth failure on the back-off is at its 1800 s cap and each wait is one
// draw from 900 to 1800 s: over many failures both halves of that range
// occur and the mean lies near the middle.
TEST_F(SipregTest, RetryWaitsSpreadOverTheJitterRange)
{
	ASSERT_EQ(alloc(), 0);
	ASSERT_EQ(sipreg_send(reg), 0);
	constexpr size_t kBeforeCap = 5;
	constexpr size_t kDraws = 200;
	std::vector<uint64_t> waits;
	for (size_t i = 0; i < kBeforeCap + kDraws; ++i) {
		advance_to(now_ + 32000); // the transaction times out
		ASSERT_EQ(out.calls.size(), i + 1);
		// Whole seconds: far finer than the spread looked for.
		const uint64_t waited = seconds_until_send(1801, 1000);
		ASSERT_GT(waited, 0u) << "no retry within 1801 s";
		if (i >= kBeforeCap)
			waits.push_back(waited);
	}
	peer->drain(10);

	size_t low = 0, high = 0;
	uint64_t sum = 0;
	for (uint64_t w : waits) {
		EXPECT_GE(w, 900u);
		EXPECT_LE(w, 1801u);
		(w < 1350 ? low : high)++;
		sum += w;
	}
	// Each half expects 100 draws; a quarter of the draws in either half
	// is seven standard deviations away.
	EXPECT_GE(low, kDraws / 4);
	EXPECT_GE(high, kDraws / 4);
	// The mean of 200 draws: 1350 s with a standard deviation of 18 s.
	const uint64_t mean = sum / kDraws;
	EXPECT_GE(mean, 1350u - 90u);
	EXPECT_LE(mean, 1350u + 90u);
}

// A new send releases the pending REGISTER: the old one stops and its
// late answer reaches nobody.
TEST_F(SipregTest, SendWhilePendingReplacesThePendingRegister)
{
	ASSERT_EQ(alloc(), 0);
	ASSERT_EQ(sipreg_send(reg), 0);
	auto r1 = peer->next();
	ASSERT_TRUE(r1);
	ASSERT_EQ(sipreg_send(reg), 0);
	auto r2 = peer->next();
	ASSERT_TRUE(r2);
	EXPECT_EQ(r2->cseq, r1->cseq + 1);
	EXPECT_NE(r2->branch, r1->branch);
	EXPECT_EQ(advance_to(500), 1u); // only the new one is retransmitted
	auto again = peer->next();
	ASSERT_TRUE(again);
	EXPECT_EQ(again->branch, r2->branch);

	peer->reply(*r1, 200, "OK", "reg", our_contact(";expires=600"));
	loop.run_for(30);
	EXPECT_TRUE(out.calls.empty());
	peer->reply(*r2, 200, "OK", "reg", our_contact(";expires=600"));
	ASSERT_TRUE(loop.run_until([&] { return out.calls.size() == 1; }));
	EXPECT_EQ(out.last().scode, 200);
}

// Which expiry a 2xx grants: our Contact's expires parameter, else the
// Expires header, else 3600; when no Contact is ours, the requested one.
TEST_F(SipregTest, GrantedExpiryFromTheMatchingContact)
{
	const std::string me = "sip:alice@127.0.0.1:" +
			       std::to_string(stack->port());
	struct Case {
		const char *name;
		std::string extra;
		uint32_t granted;
	};
	const Case cases[] = {
		{"contact parameter",
		 "Contact: <" + me + ">;expires=600\r\nExpires: 300\r\n", 600},
		{"Expires header", "Contact: <" + me + ">\r\nExpires: 300\r\n",
		 300},
		{"default", "Contact: <" + me + ">\r\n", 3600},
		{"other user",
		 "Contact: <sip:bob@127.0.0.1:" + std::to_string(stack->port()) +
			 ">;expires=600\r\nExpires: 300\r\n",
		 1800},
		{"other host",
		 "Contact: <sip:alice@127.0.0.2:" +
			 std::to_string(stack->port()) + ">;expires=600\r\n",
		 1800},
		{"other transport",
		 "Contact: <" + me + ";transport=tcp>;expires=600\r\n", 1800},
		{"second contact is ours",
		 "Contact: <sip:x@192.0.2.1>;expires=10, <" + me +
			 ">;expires=700\r\n",
		 700},
		{"no contact", "Expires: 300\r\n", 1800},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		release_registered();
		ASSERT_EQ(alloc(1800), 0);
		ASSERT_EQ(sipreg_send(reg), 0);
		auto r = peer->next();
		ASSERT_TRUE(r);
		const size_t n = out.calls.size();
		peer->reply(*r, 200, "OK", "reg", c.extra);
		ASSERT_TRUE(loop.run_until(
			[&] { return out.calls.size() == n + 1; }));
		EXPECT_EQ(sipreg_proxy_expires(reg), c.granted);
		EXPECT_TRUE(sipreg_registered(reg));
	}
}

// Releasing a registered client sends one REGISTER with expiry 0; its
// answer frees the client without calling the creator's handler.
TEST_F(SipregTest, ReleaseUnregistersOnce)
{
	ASSERT_EQ(alloc(), 0);
	register_ok();
	const size_t calls = out.calls.size();
	mem_deref(reg);
	reg = nullptr;
	auto u = peer->next();
	ASSERT_TRUE(u);
	EXPECT_EQ(contact_expires(*u), "0");
	peer->reply(*u, 401, "Unauthorized", "reg", challenge("n9"));
	auto u2 = peer->next(); // still answers a challenge on the way out
	ASSERT_TRUE(u2);
	EXPECT_EQ(contact_expires(*u2), "0");
	EXPECT_EQ(u2->count("Authorization"), 1u);
	peer->reply(*u2, 200, "OK", "reg");
	loop.run_for(30);
	EXPECT_EQ(out.calls.size(), calls);
	EXPECT_EQ(advance_to(4000000), 0u);
	EXPECT_EQ(list_count(&stack->sip()->reql), 0u);
}

// A client that never registered goes without a word.
TEST_F(SipregTest, ReleaseUnregisteredSendsNothing)
{
	ASSERT_EQ(alloc(), 0);
	mem_deref(reg);
	reg = nullptr;
	EXPECT_EQ(stack->sent.size(), 0u);
	EXPECT_EQ(advance_to(4000000), 0u);
}

// The refresh follows the grant at 90 percent, short grants included (a
// registrar capping the expiry at 10 s drops a binding refreshed later);
// a grant of none retries after 54 s instead of at once, and one beyond
// what milliseconds in 32 bits hold is capped.
TEST_F(SipregTest, RefreshTimerFollowsTheGrant)
{
	struct Case {
		const char *name;
		const char *params;
		uint32_t reported;
		uint64_t refresh_ms;
		bool registered;
	};
	const Case cases[] = {
		{"zero", ";expires=0", 0, 54000, false},
		{"one second", ";expires=1", 1, 900, true},
		{"ten seconds", ";expires=10", 10, 9000, true},
		{"sixty seconds", ";expires=60", 60, 54000, true},
		{"largest", ";expires=4294967295", 4294967295u,
		 30ull * 86400 * 900, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		release_registered();
		ASSERT_EQ(alloc(), 0);
		register_ok(c.params);
		EXPECT_EQ(sipreg_proxy_expires(reg), c.reported);
		EXPECT_EQ(sipreg_registered(reg), c.registered);
		const uint64_t start = now_;
		EXPECT_EQ(advance_to(start + c.refresh_ms - 1), 0u);
		EXPECT_EQ(advance_to(start + c.refresh_ms), 1u);
		auto r = peer->next();
		ASSERT_TRUE(r);
		EXPECT_EQ(contact_expires(*r), "3600");
		peer->reply(*r, 200, "OK", "reg", our_contact(";expires=600"));
		const size_t n = out.calls.size();
		ASSERT_TRUE(loop.run_until(
			[&] { return out.calls.size() == n + 1; }));
	}
}

TEST_F(SipregTest, UnregisterWithFallbackInterval)
{
	ASSERT_EQ(alloc(), 0);
	register_ok();
	ASSERT_EQ(sipreg_set_fbregint(reg, 120), 0);
	sipreg_unregister(reg);
	auto u = peer->next();
	ASSERT_TRUE(u);
	EXPECT_EQ(contact_expires(*u), "0");
	peer->reply(*u, 200, "OK", "reg");
	ASSERT_TRUE(loop.run_until([&] { return out.calls.size() == 2; }));
	EXPECT_EQ(out.last().scode, 200);

	// Fallback REGISTERs (still expiry 0) every 120 s.
	const uint64_t start = now_;
	EXPECT_EQ(advance_to(start + 119999), 0u);
	EXPECT_EQ(advance_to(start + 120000), 1u);
	auto f = peer->next();
	ASSERT_TRUE(f);
	EXPECT_EQ(contact_expires(*f), "0");

	// A 4xx ends the fallback registrations.
	peer->reply(*f, 404, "Not Found", "reg");
	ASSERT_TRUE(loop.run_until([&] { return out.calls.size() == 3; }));
	EXPECT_EQ(advance_to(now_ + 4000000), 0u);
}

// A refresh that cannot be sent is a failure the owner hears of, and the
// client tries again after the failure wait instead of going quiet.
TEST_F(SipregTest, RefreshThatCannotBeSentIsRetried)
{
	ASSERT_EQ(alloc(), 0);
	register_ok(); // 600 s: the refresh falls due after 540 s
	const size_t calls = out.calls.size();
	stack->send_error = ENETUNREACH;
	advance_to(now_ + 540000);
	ASSERT_TRUE(
		loop.run_until([&] { return out.calls.size() == calls + 1; }));
	EXPECT_NE(out.last().err, 0);
	EXPECT_EQ(out.last().scode, 0);
	EXPECT_TRUE(sipreg_failed(reg));
	stack->send_error = 0;

	const uint64_t waited = seconds_until_send(61);
	EXPECT_GE(waited, 30u);
	EXPECT_LE(waited, 60u);
	auto r = peer->next();
	ASSERT_TRUE(r);
	EXPECT_EQ(contact_expires(*r), "3600");
	peer->reply(*r, 200, "OK", "reg", our_contact(";expires=600"));
	ASSERT_TRUE(
		loop.run_until([&] { return out.calls.size() == calls + 2; }));
	EXPECT_EQ(out.last().scode, 200);
	EXPECT_FALSE(sipreg_failed(reg));
}

// Released while its first REGISTER is out and never registered: a final
// answer of 300 or more ends the client there, challenge or not, without
// a word to the owner and without another REGISTER.
TEST_F(SipregTest, ReleasedMidExchangeEndsOnAFinalFailure)
{
	for (const uint16_t scode : {300, 401, 404, 503}) {
		SCOPED_TRACE(scode);
		out.calls.clear();
		ASSERT_EQ(alloc(), 0);
		ASSERT_EQ(sipreg_send(reg), 0);
		auto r = peer->next();
		ASSERT_TRUE(r);
		mem_deref(reg);
		reg = nullptr;
		const size_t sent = stack->sent.size();
		peer->reply(*r, scode, "No", "reg",
			    scode == 401 ? challenge("n7") : "");
		loop.run_for(30);
		EXPECT_EQ(stack->sent.size(), sent);
		EXPECT_TRUE(out.calls.empty());
		EXPECT_EQ(advance_to(now_ + 4000000), 0u);
		EXPECT_EQ(list_count(&stack->sip()->reql), 0u);
	}
}

// A 403 forgets the credentials: the next attempt goes out without an
// Authorization line and waits for a new challenge.
TEST_F(SipregTest, ForbiddenForgetsTheCredentials)
{
	ASSERT_EQ(alloc(), 0);
	register_ok();
	auto r2 = challenged("n3");
	ASSERT_TRUE(r2);
	ASSERT_EQ(r2->count("Authorization"), 1u);
	// With the credentials of the challenge kept, the next request would
	// carry them unasked.
	peer->reply(*r2, 403, "Forbidden", "reg");
	ASSERT_TRUE(loop.run_until([&] { return out.last().scode == 403; }));
	ASSERT_GT(seconds_until_send(61), 0u);
	auto r3 = peer->next();
	ASSERT_TRUE(r3);
	EXPECT_EQ(r3->count("Authorization"), 0u);
}

} // namespace
