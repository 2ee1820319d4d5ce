// SIP client digest authentication: learning realms from 401 and 407
// responses, ranking and re-challenge rules, and the headers written into
// requests, parsed back and recomputed here independently.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <re.h>
extern "C" {
#include "sip/sip.h"
}

#include "auth_test_util.hpp"

namespace {

using zt::test::Credentials;
using zt::test::Decoded;
using zt::test::header_lines;
using zt::test::HeaderLine;
using zt::test::mbuf_text;
using zt::test::md5_hex;
using zt::test::params_of;
using zt::test::pl_of;
using zt::test::sha256_hex;

// Builds a complete SIP response as text. The WWW-Authenticate lines come before the
// Proxy-Authenticate lines and each list keeps its order, which the ranking and header-order
// checks rely on. The status code is independent of the lists, so a 401 without any challenge can
// be built too.
std::string response(const std::vector<std::string> &www,
		     const std::vector<std::string> &proxy = {},
		     int scode = 401)
{
	std::string s = "SIP/2.0 " + std::to_string(scode) +
			" Challenge\r\n"
			"Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\n"
			"To: <sip:alice@example.com>;tag=t\r\n"
			"From: <sip:alice@example.com>;tag=f\r\n"
			"Call-ID: c1\r\n"
			"CSeq: 1 REGISTER\r\n";
	for (const auto &v : www)
		s += "WWW-Authenticate: " + v + "\r\n";
	for (const auto &v : proxy)
		s += "Proxy-Authenticate: " + v + "\r\n";
	return s + "Content-Length: 0\r\n\r\n";
}

// Writes no algorithm, which means MD5. The text ends after the closing quote, so a caller can
// append more, as with ", stale=true".
std::string md5_qop(const std::string &realm, const std::string &nonce)
{
	return "Digest realm=\"" + realm + "\", nonce=\"" + nonce +
	       "\", qop=\"auth\"";
}

// One client state with a scripted credential handler.
struct Client {
	// The state keeps a plain pointer to this member as its handler argument. A Client must
	// therefore stay where it was built and must not be copied; a copy would also release auth a
	// second time.
	Credentials creds;
	sip_auth *auth = nullptr;

	Client()
	{
		// The last argument is false because creds is not a libre memory object, so the state must
		// not take a reference to it.
		EXPECT_EQ(sip_auth_alloc(&auth, Credentials::handler, &creds,
					 false),
			  0);
	}
	~Client()
	{
		// Runs before the creds member is destroyed, so the handler argument outlives the state.
		// Tests that release auth themselves set it to null, which mem_deref accepts.
		mem_deref(auth);
	}

	// Parses the text as a SIP message and hands it to the state. The result is the errno from
	// sip_auth_authenticate, or -1 if the text was no valid message, a value that no table
	// expects.
	int challenge(const std::string &text)
	{
		Decoded d(text);
		EXPECT_EQ(d.err, 0);
		if (d.err)
			return -1;
		return sip_auth_authenticate(auth, d.msg);
	}

	// Encodes into a buffer that already holds "X"; returns what follows.
	int encode(std::string *out, const char *met = "REGISTER",
		   const char *uri = "sip:example.com")
	{
		// The leading "X" stands for request text already written. It shows that encoding appends
		// at the current position and that a refusal leaves earlier bytes alone.
		struct mbuf *mb = mbuf_alloc(64);
		(void)mbuf_write_str(mb, "X");
		int err = sip_auth_encode(mb, auth, met, uri);
		std::string all = mbuf_text(mb);
		mem_deref(mb);
		EXPECT_EQ(all.substr(0, 1), "X");
		if (out)
			*out = all.substr(1);
		// Returned rather than checked, because many tests expect a refusal; headers() is the
		// variant that insists on success.
		return err;
	}

	// Really encodes, so with qop each call uses up one nonce count. Two calls in a row on the
	// same realm give nc=00000001 and then 00000002, and tests that check nc depend on how often
	// this was called.
	std::vector<HeaderLine> headers(const char *met = "REGISTER",
					const char *uri = "sip:example.com")
	{
		std::string text;
		EXPECT_EQ(encode(&text, met, uri), 0);
		return header_lines(text);
	}
};

// Parses one written header back and recomputes its response from the
// credentials, independently of the module.
std::map<std::string, std::string> verify_header(const HeaderLine &h,
						 const std::string &method,
						 const std::string &uri,
						 const std::string &user,
						 const std::string &pass)
{
	httpauth_digest_resp r;
	struct pl v = pl_of(h.value);
	EXPECT_EQ(httpauth_digest_response_decode(&r, &v), 0) << h.value;
	// From here on p[...] inserts an empty entry for a missing key, so whether a parameter was
	// written has to be asked with count().
	auto p = params_of(r);
	// Compared exactly, so the header must carry the name in this spelling even when the challenge
	// said sha-256. Otherwise MD5 would be used here and the response would not match.
	const bool sha = p["algorithm"] == "SHA-256";
	auto H = [&](const std::string &t) {
		return sha ? sha256_hex(t) : md5_hex(t);
	};
	// The realm comes from the header itself, while user and password come from the test, so a
	// header for the wrong account cannot verify.
	const std::string ha1 = H(user + ":" + p["realm"] + ":" + pass);
	const std::string ha2 = H(method + ":" + uri);
	std::string expect;
	if (p.count("qop")) {
		// The cnonce is chosen by the module and not known in advance, so its form is checked: 16
		// lower-case hex digits.
		EXPECT_TRUE(std::regex_match(p["cnonce"],
					     std::regex("[0-9a-f]{16}")));
		// "auth" is written out instead of taken from the header, so a header that picked auth-int
		// would fail the comparison.
		expect = H(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" +
			   p["cnonce"] + ":auth:" + ha2);
	}
	else {
		expect = H(ha1 + ":" + p["nonce"] + ":" + ha2);
	}
	EXPECT_EQ(p["response"], expect) << h.value;
	EXPECT_EQ(p["username"], user);
	EXPECT_EQ(p["uri"], uri);
	return p;
}

TEST(SipAuthAlloc, ArgumentsHandlerAndReference)
{
	// There is nowhere to store the state, so this is refused before anything else matters.
	EXPECT_EQ(sip_auth_alloc(nullptr, nullptr, nullptr, false), EINVAL);

	// Without a credential handler every new realm is refused.
	sip_auth *auth = nullptr;
	ASSERT_EQ(sip_auth_alloc(&auth, nullptr, nullptr, false), 0);
	Decoded d(response({md5_qop("r", "n")}));
	EXPECT_EQ(sip_auth_authenticate(auth, d.msg), EAUTH);
	mem_deref(auth);

	// A held argument lives as long as the state.
	char *arg = nullptr;
	ASSERT_EQ(str_dup(&arg, "account"), 0);
	// With the last argument true the state takes its own reference: the count goes from 1 to 2
	// and falls back to 1 when the state is released.
	ASSERT_EQ(sip_auth_alloc(&auth, nullptr, arg, true), 0);
	EXPECT_EQ(mem_nrefs(arg), 2u);
	mem_deref(auth);
	EXPECT_EQ(mem_nrefs(arg), 1u);
	mem_deref(arg);

	// Null state or message gives EINVAL, while resetting a null state must simply return.
	EXPECT_EQ(sip_auth_authenticate(nullptr, d.msg), EINVAL);
	Client c;
	EXPECT_EQ(sip_auth_authenticate(c.auth, nullptr), EINVAL);
	sip_auth_reset(nullptr);
}

// What one written header must contain. It names no nonce or response, as verify_header recomputes
// the response from whatever the header holds.
struct Expect {
	std::string name; // Authorization or Proxy-Authorization
	std::string realm;
	std::string algorithm;
	bool qop;
};

// One response and its outcome, given to a client that knows no realm yet.
struct ChallengeCase {
	const char *name;
	std::vector<std::string> www;
	std::vector<std::string> proxy;
	int scode;
	int err;
	// In the order of writing: realms as they were learnt, WWW before proxy. Empty for refused
	// rows, since a refused response must leave nothing behind.
	std::vector<Expect> expect; // headers written afterwards
};

// A realm is identified by its exact text together with its kind, WWW or proxy: "r" and "R" are
// two realms, and "r" from both kinds yields two headers. Several challenges for one realm
// compete, and the strongest is answered.
TEST(SipAuthChallenge, RankingAndRefusalTable)
{
	const std::string md5 = R"(Digest realm="r", nonce="n1")";
	const std::string sha =
		R"(Digest realm="r", nonce="n2", algorithm=SHA-256)";
	// The algorithm outranks qop, so SHA-256 without qop beats MD5 with it, and between equal
	// algorithms the one with qop wins. Two equally strong challenges must agree in nonce, opaque
	// and stale, or the response is EBADMSG. Unsupported challenges are skipped and give
	// EPROTONOSUPPORT just when nothing usable remains. A malformed Digest challenge fails the
	// whole response even beside a good one. The order of checks shows in the last row: qop=""
	// alone is EBADMSG, but with MD5-sess the challenge is skipped before its qop is looked at.
	const std::vector<ChallengeCase> cases = {
		{"MD5 without qop",
		 {md5},
		 {},
		 401,
		 0,
		 {{"Authorization", "r", "MD5", false}}},
		{"MD5 written out",
		 {md5 + ", algorithm=md5"},
		 {},
		 401,
		 0,
		 {{"Authorization", "r", "MD5", false}}},
		{"SHA-256 with qop",
		 {sha + R"(, qop="auth")"},
		 {},
		 401,
		 0,
		 {{"Authorization", "r", "SHA-256", true}}},
		{"MD5 and SHA-256 with qop: SHA-256 answers",
		 {md5 + R"(, qop="auth")", sha + R"(, qop="auth")"},
		 {},
		 401,
		 0,
		 {{"Authorization", "r", "SHA-256", true}}},
		{"stronger first, weaker ignored",
		 {sha, md5 + R"(, qop="auth")"},
		 {},
		 401,
		 0,
		 {{"Authorization", "r", "SHA-256", false}}},
		{"qop raises the strength",
		 {md5, md5 + R"(, qop="auth")"},
		 {},
		 401,
		 0,
		 {{"Authorization", "r", "MD5", true}}},
		{"identical twice",
		 {md5, md5},
		 {},
		 401,
		 0,
		 {{"Authorization", "r", "MD5", false}}},
		{"equal strength, other nonce",
		 {md5, R"(Digest realm="r", nonce="n9")"},
		 {},
		 401,
		 EBADMSG,
		 {}},
		{"equal strength, other opaque",
		 {md5 + R"(, opaque="a")", md5 + R"(, opaque="b")"},
		 {},
		 401,
		 EBADMSG,
		 {}},
		{"equal strength, one opaque",
		 {md5, md5 + R"(, opaque="b")"},
		 {},
		 401,
		 EBADMSG,
		 {}},
		{"equal strength, other stale",
		 {md5, md5 + ", stale=true"},
		 {},
		 401,
		 EBADMSG,
		 {}},
		{"realms compared exactly",
		 {md5, R"(Digest realm="R", nonce="n1")"},
		 {},
		 401,
		 0,
		 {{"Authorization", "r", "MD5", false},
		  {"Authorization", "R", "MD5", false}}},
		{"same realm as WWW and proxy",
		 {md5},
		 {md5},
		 407,
		 0,
		 {{"Authorization", "r", "MD5", false},
		  {"Proxy-Authorization", "r", "MD5", false}}},
		{"proxy only",
		 {},
		 {sha},
		 407,
		 0,
		 {{"Proxy-Authorization", "r", "SHA-256", false}}},
		{"other schemes beside Digest",
		 {R"(Basic realm="r")", md5, "Negotiate"},
		 {},
		 401,
		 0,
		 {{"Authorization", "r", "MD5", false}}},
		{"qop list with blanks",
		 {md5 + R"(, qop=" auth-int , auth ")"},
		 {},
		 401,
		 0,
		 {{"Authorization", "r", "MD5", true}}},
		{"charset UTF-8 without case",
		 {md5 + ", charset=utf-8"},
		 {},
		 401,
		 0,
		 {{"Authorization", "r", "MD5", false}}},
		{"userhash false",
		 {md5 + ", userhash=FALSE"},
		 {},
		 401,
		 0,
		 {{"Authorization", "r", "MD5", false}}},
		{"MD5-sess only",
		 {md5 + ", algorithm=MD5-sess"},
		 {},
		 401,
		 EPROTONOSUPPORT,
		 {}},
		{"SHA-256-sess only",
		 {md5 + ", algorithm=SHA-256-sess"},
		 {},
		 401,
		 EPROTONOSUPPORT,
		 {}},
		{"SHA-512-256 only",
		 {md5 + ", algorithm=SHA-512-256"},
		 {},
		 401,
		 EPROTONOSUPPORT,
		 {}},
		{"auth-int only",
		 {md5 + R"(, qop="auth-int")"},
		 {},
		 401,
		 EPROTONOSUPPORT,
		 {}},
		{"charset ISO-8859-1",
		 {md5 + ", charset=ISO-8859-1"},
		 {},
		 401,
		 EPROTONOSUPPORT,
		 {}},
		{"userhash true",
		 {md5 + ", userhash=true"},
		 {},
		 401,
		 EPROTONOSUPPORT,
		 {}},
		{"only Basic",
		 {R"(Basic realm="r")"},
		 {},
		 401,
		 EPROTONOSUPPORT,
		 {}},
		{"ignored ones beside one supported",
		 {md5 + ", userhash=true", sha},
		 {},
		 401,
		 0,
		 {{"Authorization", "r", "SHA-256", false}}},
		{"401 without challenge", {}, {}, 401, EBADMSG, {}},
		{"407 without challenge", {}, {}, 407, EBADMSG, {}},
		{"other status without challenge", {}, {}, 403, 0, {}},
		{"empty qop", {md5 + R"(, qop="")"}, {}, 401, EBADMSG, {}},
		{"qop with empty element",
		 {md5 + R"(, qop="auth,,auth-int")"},
		 {},
		 401,
		 EBADMSG,
		 {}},
		{"qop with trailing comma",
		 {md5 + R"(, qop="auth,")"},
		 {},
		 401,
		 EBADMSG,
		 {}},
		{"qop with auth twice",
		 {md5 + R"(, qop="auth, AUTH")"},
		 {},
		 401,
		 EBADMSG,
		 {}},
		{"qop not a token list",
		 {md5 + R"(, qop="auth auth-int")"},
		 {},
		 401,
		 EBADMSG,
		 {}},
		{"userhash not a boolean",
		 {md5 + ", userhash=1"},
		 {},
		 401,
		 EBADMSG,
		 {}},
		{"stale not a boolean",
		 {md5 + ", stale=yes"},
		 {},
		 401,
		 EBADMSG,
		 {}},
		{"scheme followed by comma",
		 {R"(Digest, realm="r", nonce="n")"},
		 {},
		 401,
		 EBADMSG,
		 {}},
		{"scheme alone", {"Digest"}, {}, 401, EBADMSG, {}},
		{"malformed Digest after a good one",
		 {md5, R"(Digest realm=r, nonce="n")"},
		 {},
		 401,
		 EBADMSG,
		 {}},
		{"malformed proxy challenge stops the pass",
		 {md5},
		 {R"(Digest realm="p")"},
		 407,
		 EBADMSG,
		 {}},
		{"unsupported algorithm skips qop checks",
		 {md5 + R"(, algorithm=MD5-sess, qop="")", sha},
		 {},
		 401,
		 0,
		 {{"Authorization", "r", "SHA-256", false}}},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// A new client for each row, because a realm left from an earlier row would turn the
		// challenge into a re-challenge with other rules.
		Client cl;
		EXPECT_EQ(cl.challenge(response(c.www, c.proxy, c.scode)),
			  c.err);
		// Also called after refused rows: with no realm stored, encoding succeeds and writes
		// nothing.
		auto hs = cl.headers();
		// ASSERT, since the loop below indexes both lists with the same i.
		ASSERT_EQ(hs.size(), c.expect.size());
		for (size_t i = 0; i < hs.size(); ++i) {
			EXPECT_EQ(hs[i].name, c.expect[i].name);
			auto p = verify_header(hs[i], "REGISTER",
					       "sip:example.com", "alice",
					       "s3cret");
			EXPECT_EQ(p["realm"], c.expect[i].realm);
			EXPECT_EQ(p["algorithm"], c.expect[i].algorithm);
			EXPECT_EQ(p.count("qop") == 1, c.expect[i].qop);
		}
	}
}

// The handler is asked for the user and password of a new realm, and any failure there must keep
// that realm from being stored.
TEST(SipAuthChallenge, CredentialHandlerOutcomes)
{
	{
		Client c;
		c.creds.err = ENOENT;
		// The handler's own error code reaches the caller unchanged.
		EXPECT_EQ(c.challenge(response({md5_qop("r", "n")})), ENOENT);
		EXPECT_EQ(c.creds.realms, std::vector<std::string>{"r"});
		EXPECT_TRUE(c.headers().empty());
	}
	{
		Client c;
		// The handler reports success but supplies no password; that counts as a refusal, EAUTH,
		// and not as an empty password.
		c.creds.give_pass = false;
		EXPECT_EQ(c.challenge(response({md5_qop("r", "n")})), EAUTH);
		EXPECT_TRUE(c.headers().empty());
	}
	{
		Client c;
		c.creds.give_user = false;
		EXPECT_EQ(c.challenge(response({md5_qop("r", "n")})), EAUTH);
	}
	{
		// A password the handler shares with its owner (an account keeps
		// it) must still be intact after the state is done with it.
		Client c;
		ASSERT_EQ(str_dup(&c.creds.shared_pass, "kept"), 0);
		EXPECT_EQ(c.challenge(response({md5_qop("r", "n")})), 0);
		// Goes through both ways of letting go of a realm, reset and release. Either one wiping
		// the shared text instead of dropping its reference would show in the string comparison
		// below.
		sip_auth_reset(c.auth);
		mem_deref(c.auth);
		// Keeps the destructor of Client from releasing the state again.
		c.auth = nullptr;
		EXPECT_STREQ(c.creds.shared_pass, "kept");
		// Exactly one reference means the state neither kept one nor dropped one too many.
		EXPECT_EQ(mem_nrefs(c.creds.shared_pass), 1u);
		mem_deref(c.creds.shared_pass);
	}
}

// A first challenge that must be accepted, a second for the same realm, and the result of the
// second.
struct RechallengeCase {
	const char *name;
	std::string first;
	std::string second;
	int err;
};

// A realm that was already answered takes a new challenge just when it says stale=true, carries
// another nonce and is not weaker than before. Without the first two the credentials were
// evidently rejected, so EAUTH stops a client from repeating them; a weaker offer gives
// EPROTONOSUPPORT.
TEST(SipAuthChallenge, KnownRealmChallengedAgain)
{
	const std::string md5q = R"(Digest realm="r", nonce="n1", qop="auth")";
	const std::string shaq =
		R"(Digest realm="r", nonce="n1", qop="auth", algorithm=SHA-256)";
	// The second row drops qop yet counts as stronger, because going from MD5 to SHA-256 outweighs
	// it. The last two rows are the opposite steps: SHA-256 to MD5, and the same algorithm without
	// qop.
	const std::vector<RechallengeCase> cases = {
		{"stale with a new nonce", md5q,
		 R"(Digest realm="r", nonce="n2", qop="auth", stale=true)", 0},
		{"stale, new nonce, stronger", md5q,
		 R"(Digest realm="r", nonce="n2", algorithm=SHA-256, stale=TRUE)",
		 0},
		{"no stale", md5q,
		 R"(Digest realm="r", nonce="n2", qop="auth")", EAUTH},
		{"stale false", md5q,
		 R"(Digest realm="r", nonce="n2", qop="auth", stale=false)",
		 EAUTH},
		{"stale with the same nonce", md5q,
		 R"(Digest realm="r", nonce="n1", qop="auth", stale=true)",
		 EAUTH},
		{"stale but MD5 after SHA-256", shaq,
		 R"(Digest realm="r", nonce="n2", qop="auth", stale=true)",
		 EPROTONOSUPPORT},
		{"stale but without qop after qop", md5q,
		 R"(Digest realm="r", nonce="n2", stale=true)",
		 EPROTONOSUPPORT},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Client cl;
		ASSERT_EQ(cl.challenge(response({c.first})), 0);
		// This header uses up count 1 of nonce n1, which makes the nc check after the second
		// challenge meaningful.
		auto before = cl.headers();
		ASSERT_EQ(before.size(), 1u);
		EXPECT_EQ(verify_header(before[0], "REGISTER",
					"sip:example.com", "alice",
					"s3cret")["nc"],
			  "00000001");

		EXPECT_EQ(cl.challenge(response({c.second})), c.err);
		auto after = cl.headers();
		ASSERT_EQ(after.size(), 1u);
		auto p = verify_header(after[0], "REGISTER", "sip:example.com",
				       "alice", "s3cret");
		if (c.err == 0) {
			// New nonce, nonce count starts again.
			EXPECT_EQ(p["nonce"], "n2");
			// The row that moves to SHA-256 has no qop, so its header carries no nc to compare.
			if (p.count("qop"))
				EXPECT_EQ(p["nc"], "00000001");
		}
		else {
			// The old realm still answers, its count going on.
			EXPECT_EQ(p["nonce"], "n1");
			// Count 2 directly after count 1 shows that the refused challenge neither reset nor
			// advanced the counter.
			EXPECT_EQ(p["nc"], "00000002");
		}
		// The credential handler was asked once, for the first challenge.
		EXPECT_EQ(cl.creds.realms.size(), 1u);
	}
}

// A response is taken as a whole: its challenges are all applied or none is.
TEST(SipAuthChallenge, RefusedResponseChangesNothing)
{
	Client cl;
	ASSERT_EQ(cl.challenge(response({md5_qop("a", "n1")})), 0);

	// A new realm "b" beside a refused re-challenge of "a": neither is
	// taken.
	EXPECT_EQ(cl.challenge(
			  response({md5_qop("b", "m1"), md5_qop("a", "n2")})),
		  EAUTH);
	auto hs = cl.headers();
	// Realm "b" stands first in the response and is fine by itself, so a state that stored realms
	// while reading would now write two headers.
	ASSERT_EQ(hs.size(), 1u);
	auto p = verify_header(hs[0], "REGISTER", "sip:example.com", "alice",
			       "s3cret");
	EXPECT_EQ(p["realm"], "a");
	EXPECT_EQ(p["nonce"], "n1");

	// Both accepted together: "a" stale with a new nonce and new "b".
	EXPECT_EQ(cl.challenge(response({md5_qop("b", "m1"),
					 md5_qop("a", "n2") + ", stale=true"})),
		  0);
	hs = cl.headers();
	// Realm "a" still comes first although the response listed "b" before it: a stale realm is
	// renewed in its place and a new one goes to the end.
	ASSERT_EQ(hs.size(), 2u);
	EXPECT_EQ(verify_header(hs[0], "REGISTER", "sip:example.com", "alice",
				"s3cret")["nonce"],
		  "n2");
	EXPECT_EQ(verify_header(hs[1], "REGISTER", "sip:example.com", "alice",
				"s3cret")["realm"],
		  "b");
}

TEST(SipAuthChallenge, ResetForgetsEveryRealm)
{
	Client cl;
	ASSERT_EQ(cl.challenge(response({md5_qop("r", "n1")},
					{md5_qop("p", "x")}, 407)),
		  0);
	EXPECT_EQ(cl.headers().size(), 2u);

	sip_auth_reset(cl.auth);
	std::string text;
	// With no realms left, encoding is still a success that adds nothing.
	EXPECT_EQ(cl.encode(&text), 0);
	EXPECT_TRUE(text.empty());

	// The same realm with a new nonce is a fresh realm again.
	EXPECT_EQ(cl.challenge(response({md5_qop("r", "n2")})), 0);
	// The challenge had no stale flag and would be EAUTH for a known realm. Its success, and the
	// count starting at 1 again, prove that nothing was remembered.
	auto hs = cl.headers();
	ASSERT_EQ(hs.size(), 1u);
	EXPECT_EQ(verify_header(hs[0], "REGISTER", "sip:example.com", "alice",
				"s3cret")["nc"],
		  "00000001");
	// Asked three times: for "r", for "p", and for "r" again after the reset, so the credentials
	// were dropped together with the realm.
	EXPECT_EQ(cl.creds.realms.size(), 3u);
}

TEST(SipAuthEncode, HeadersParseBackAndRecompute)
{
	struct Case {
		const char *name;
		std::string chall;
		bool proxy;
	};
	// The last row mixes several variations: a realm with a blank, a lower-case algorithm name,
	// and a qop list out of which auth must be picked.
	const std::vector<Case> cases = {
		{"MD5", R"(Digest realm="r", nonce="n")", false},
		{"MD5 qop",
		 R"(Digest realm="r", nonce="n", qop="auth", opaque="op")",
		 false},
		{"SHA-256", R"(Digest realm="r", nonce="n", algorithm=SHA-256)",
		 true},
		{"SHA-256 qop",
		 R"(Digest realm="r x", nonce="n", algorithm=sha-256, qop="auth,auth-int")",
		 true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Client cl;
		// The user name has punctuation that is allowed in the header. The password has a quote, a
		// colon, a blank and a backslash, which do no harm because it is hashed and not written.
		cl.creds.user = "bob.smith_1+x~y";
		cl.creds.pass = "p\"a:s s\\w";
		ASSERT_EQ(cl.challenge(c.proxy ? response({}, {c.chall}, 407)
					       : response({c.chall})),
			  0);
		// Encodes three times from one challenge, so nc must run from 00000001 to 00000003 while
		// each response still verifies with its own count.
		for (int round = 1; round <= 3; ++round) {
			// Method and URI differ from the defaults, which shows that both arguments really
			// enter the hash.
			auto hs = cl.headers(
				"INVITE", "sip:bob@example.com;transport=udp");
			ASSERT_EQ(hs.size(), 1u);
			EXPECT_EQ(hs[0].name, c.proxy ? "Proxy-Authorization"
						      : "Authorization");
			auto p = verify_header(
				hs[0], "INVITE",
				"sip:bob@example.com;transport=udp",
				cl.creds.user, cl.creds.pass);
			if (p.count("qop"))
				EXPECT_EQ(p["nc"],
					  "0000000" + std::to_string(round));
		}
	}
}

TEST(SipAuthEncode, ExactHeaderForm)
{
	Client cl;
	ASSERT_EQ(
		cl.challenge(response(
			{R"(Digest realm="r", nonce="n", qop="auth", opaque="o")"})),
		0);
	std::string text;
	ASSERT_EQ(cl.encode(&text), 0);
	// regex_match has to cover the whole text, so parameter order, spacing, quoting and the final
	// line break are all fixed. The unquoted qop, nc and algorithm are what the strict response
	// parser demands. Just the response and cnonce digits are left open.
	EXPECT_TRUE(std::regex_match(
		text,
		std::regex(
			"Authorization: Digest username=\"alice\", realm=\"r\", nonce=\"n\", "
			"uri=\"sip:example.com\", response=\"[0-9a-f]{32}\", opaque=\"o\", "
			"cnonce=\"[0-9a-f]{16}\", qop=auth, nc=00000001, algorithm=MD5\r\n")))
		<< text;

	// Without qop in the challenge, cnonce, qop and nc are left out, and a missing opaque is
	// omitted rather than written empty.
	Client plain;
	ASSERT_EQ(plain.challenge(response(
			  {},
			  {R"(Digest realm="r", nonce="n", algorithm=SHA-256)"},
			  407)),
		  0);
	ASSERT_EQ(plain.encode(&text), 0);
	EXPECT_TRUE(std::regex_match(
		text,
		std::regex(
			"Proxy-Authorization: Digest username=\"alice\", realm=\"r\", nonce=\"n\", "
			"uri=\"sip:example.com\", response=\"[0-9a-f]{64}\", algorithm=SHA-256\r\n")))
		<< text;
}

TEST(SipAuthEncode, ArgumentsRefused)
{
	Client cl;
	ASSERT_EQ(cl.challenge(response({md5_qop("r", "n")})), 0);

	// One character either side of the limits. A method may have 32 characters; a URI may have
	// 1024, made of the 4 of "sip:" and 1020 more.
	const std::string long_method(33, 'A'), max_method(32, 'A');
	const std::string long_uri = "sip:" + std::string(1021, 'a'),
			  max_uri = "sip:" + std::string(1020, 'a');
	struct Case {
		const char *name;
		std::string met;
		std::string uri;
		int err;
	};
	// The method must be a plain token. The URI is placed between quotes in the header, so a quote
	// or backslash would break the string, and a line break would start another header line, like
	// the "X: y" here.
	const std::vector<Case> cases = {
		{"longest method", max_method, "sip:a", 0},
		{"longest URI", "REGISTER", max_uri, 0},
		{"empty method", "", "sip:a", EINVAL},
		{"method too long", long_method, "sip:a", EINVAL},
		{"method with blank", "REG ISTER", "sip:a", EINVAL},
		{"method with separator", "REG:ISTER", "sip:a", EINVAL},
		{"empty URI", "REGISTER", "", EINVAL},
		{"URI too long", "REGISTER", long_uri, EINVAL},
		{"URI with blank", "REGISTER", "sip:a b", EINVAL},
		{"URI with quote", "REGISTER", "sip:a\"b", EINVAL},
		{"URI with backslash", "REGISTER", "sip:a\\b", EINVAL},
		{"URI with line break", "REGISTER", "sip:a\r\nX: y", EINVAL},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string text;
		EXPECT_EQ(cl.encode(&text, c.met.c_str(), c.uri.c_str()),
			  c.err);
		// Success always writes something here as one realm is known, and a refusal leaves
		// nothing, not even part of a header.
		EXPECT_EQ(text.empty(), c.err != 0);
	}

	struct mbuf *mb = mbuf_alloc(8);
	EXPECT_EQ(sip_auth_encode(nullptr, cl.auth, "A", "b"), EINVAL);
	EXPECT_EQ(sip_auth_encode(mb, nullptr, "A", "b"), EINVAL);
	EXPECT_EQ(sip_auth_encode(mb, cl.auth, nullptr, "b"), EINVAL);
	EXPECT_EQ(sip_auth_encode(mb, cl.auth, "A", nullptr), EINVAL);
	// One check covers all the calls above: none of them wrote into the buffer.
	EXPECT_EQ(mb->end, 0u);
	mem_deref(mb);

	// No realm: nothing written, no error.
	Client empty;
	std::string text;
	EXPECT_EQ(empty.encode(&text), 0);
	EXPECT_TRUE(text.empty());
}

// These values pass the challenge step and are refused when a header is to be written. EAUTH
// points at the credentials, EBADMSG at the challenge text.
TEST(SipAuthEncode, RealmsUnfitForAHeaderWriteNothing)
{
	struct Case {
		const char *name;
		std::string user;
		std::string pass;
		std::string chall;
		int err;
	};
	const std::string ok = R"(Digest realm="r", nonce="n", qop="auth")";
	// The limits are 256 characters for the user, and 1024 for the password and the nonce. The
	// encoder is stricter than the parser: an empty realm, a tab or UTF-8 bytes decode without
	// error but may not be written back. CR and LF are refused in a password although it is merely
	// hashed.
	const std::vector<Case> cases = {
		{"user with at sign", "alice@example.com", "p", ok, EAUTH},
		{"user with blank", "alice smith", "p", ok, EAUTH},
		{"user with quote", "al\"ice", "p", ok, EAUTH},
		{"empty user", "", "p", ok, EAUTH},
		{"user of 257 characters", std::string(257, 'u'), "p", ok,
		 EAUTH},
		{"user of 256 characters", std::string(256, 'u'), "p", ok, 0},
		{"empty password", "alice", "", ok, EAUTH},
		{"password with CR", "alice", "a\rb", ok, EAUTH},
		{"password with LF", "alice", "a\nb", ok, EAUTH},
		{"password of 1025 characters", "alice", std::string(1025, 'p'),
		 ok, EAUTH},
		{"password of 1024 characters", "alice", std::string(1024, 'p'),
		 ok, 0},
		{"empty realm", "alice", "p", R"(Digest realm="", nonce="n")",
		 EBADMSG},
		{"realm with tab", "alice", "p",
		 "Digest realm=\"a\tb\", nonce=\"n\"", EBADMSG},
		{"realm with UTF-8", "alice", "p",
		 "Digest realm=\"\xc3\xa9\", nonce=\"n\"", EBADMSG},
		{"empty nonce", "alice", "p", R"(Digest realm="r", nonce="")",
		 EBADMSG},
		{"nonce of 1025 characters", "alice", "p",
		 R"(Digest realm="r", nonce=")" + std::string(1025, 'n') + "\"",
		 EBADMSG},
		{"opaque with tab", "alice", "p",
		 "Digest realm=\"r\", nonce=\"n\", opaque=\"\t\"", EBADMSG},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Client cl;
		cl.creds.user = c.user;
		cl.creds.pass = c.pass;
		// Has to succeed for the bad credentials and texts as well; the check happens at encoding,
		// so a failure here would mean it moved.
		ASSERT_EQ(cl.challenge(response({c.chall})), 0);
		std::string text;
		EXPECT_EQ(cl.encode(&text), c.err);
		EXPECT_EQ(text.empty(), c.err != 0);
	}

	// One unfit realm stops the others too: all or nothing.
	Client cl;
	// The good realm comes first, so its header could already be in the buffer when the second
	// realm fails. The empty result shows that nothing of it stays.
	ASSERT_EQ(
		cl.challenge(response({md5_qop("good", "n"),
				       "Digest realm=\"b\tad\", nonce=\"n\""})),
		0);
	std::string text;
	EXPECT_EQ(cl.encode(&text), EBADMSG);
	EXPECT_TRUE(text.empty());
}

TEST(SipAuthEncode, OutputBoundOf16KiB)
{
	// Realms "r00".."rNN" whose headers differ only in nonce length, so the
	// bound can be hit exactly by spreading the remainder over the nonces.
	auto chall = [](size_t i, size_t nonce_len) {
		// Two digits keep realm names equally long for up to 100 realms, so headers with equal
		// nonces have equal size. The buffer takes "r", the digits and the terminating zero.
		char realm[8];
		(void)snprintf(realm, sizeof(realm), "r%02zu", i);
		return std::string("Digest realm=\"") + realm + "\", nonce=\"" +
		       std::string(nonce_len, 'n') + "\"";
	};
	// Leaves 124 characters of room below the nonce limit of 1024, into which the remainder can be
	// spread.
	const size_t base = 900;

	Client one;
	ASSERT_EQ(one.challenge(response({chall(0, base)})), 0);
	std::string text;
	ASSERT_EQ(one.encode(&text), 0);
	// Measured from a real header instead of being assumed. With user alice and the default method
	// and URI it is 1046 bytes, which gives count = 15, 15 * 1046 = 15690 and rest = 694.
	const size_t per = text.size();
	const size_t count = 16384 / per;
	const size_t rest = 16384 - count * per;
	// The nonces together must be able to take the remainder plus one more byte: 695 against 15 *
	// 124 = 1860. Otherwise the loop below would end with bytes left over and miss the bound.
	ASSERT_LE(rest + 1, count * (1024 - base));

	// First exactly 16384 bytes, then 16385, so both sides of the limit are tested.
	for (size_t extra : {0u, 1u}) {
		SCOPED_TRACE(extra);
		std::vector<std::string> www;
		size_t left = rest + extra;
		for (size_t i = 0; i < count; ++i) {
			// Fills the nonces from the front. For 694 the first five get 124 more characters
			// each, the sixth gets the remaining 74 and the rest stay at 900.
			const size_t add = std::min(left, 1024 - base);
			left -= add;
			www.push_back(chall(i, base + add));
		}
		Client cl;
		ASSERT_EQ(cl.challenge(response(www)), 0);
		std::string out;
		if (extra == 0) {
			EXPECT_EQ(cl.encode(&out), 0);
			// The buffer also holds the "X" from encode(), 16385 bytes in all, so the bound
			// applies to what one call adds and not to the total in the buffer.
			EXPECT_EQ(out.size(), 16384u);
		}
		else {
			// One byte more and the whole set is refused; headers that would still have fitted are
			// not left in the buffer.
			EXPECT_EQ(cl.encode(&out), EOVERFLOW);
			EXPECT_TRUE(out.empty());
		}
	}
}

} // namespace
