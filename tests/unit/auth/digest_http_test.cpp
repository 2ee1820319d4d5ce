// HTTP digest operations: client responses (RFC 2617 known answer through
// the response API), server challenges and their verification.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include <re.h>

#include "auth_test_util.hpp"

namespace {

using zt::test::md5_hex;
using zt::test::pl_of;
using zt::test::sha256_hex;
using zt::test::str;
using zt::test::unhex;

// The "%H" conversion calls fn with obj, so one helper serves each print function. If printing
// yields no string the result is empty, and mem_deref() accepts the null pointer.
template <typename T>
std::string print(int (*fn)(struct re_printf *, const T *), const T *obj)
{
	char *s = nullptr;
	EXPECT_EQ(re_sdprintf(&s, "%H", fn, obj), 0);
	std::string out = s ? s : "";
	mem_deref(s);
	return out;
}

const std::string kRfc2617Chall =
	R"(Digest realm="testrealm@host.com", qop="auth,auth-int", )"
	R"(nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", opaque="5ccc069c403ebaf9f0171e9517f40e41")";

// Takes one response through the whole circle: computed from the challenge, compared with the
// published value, printed, decoded again and accepted by the server-side check.
TEST(HttpDigestClient, Rfc2617KnownAnswerThroughTheResponseApi)
{
	httpauth_digest_chall ch;
	struct pl cv = pl_of(kRfc2617Chall);
	ASSERT_EQ(httpauth_digest_challenge_decode(&ch, &cv), 0);

	const std::string get = "GET";
	struct pl met = pl_of(get);
	httpauth_digest_enc_resp *resp = nullptr;
	ASSERT_EQ(httpauth_digest_response(&resp, &ch, &met, "/dir/index.html",
					   "Mufasa", "Circle Of Life", "auth",
					   nullptr),
		  0);
	// The response hash covers the cnonce and the nonce count, so both are pinned to the published
	// example before comparing. 0x0a4f113b prints as "0a4f113b" and the count 1 as "00000001".
	ASSERT_EQ(httpauth_digest_response_set_cnonce(resp, &ch, &met, "Mufasa",
						      "Circle Of Life", nullptr,
						      0x0a4f113b, 1),
		  0);
	EXPECT_STREQ(resp->response, "6629fae49393a05397450978507c4ef1");

	// Printed, parsed back and checked with the server-side check.
	const std::string text = print(httpauth_digest_response_print, resp);
	EXPECT_NE(text.find(R"(opaque="5ccc069c403ebaf9f0171e9517f40e41")"),
		  std::string::npos)
		<< text;
	EXPECT_NE(text.find(R"(qop=auth, nc=00000001, cnonce="0a4f113b")"),
		  std::string::npos)
		<< text;
	// The decoded fields point into text rather than copying it, so text must outlive r.
	httpauth_digest_resp r;
	struct pl rv = pl_of(text);
	ASSERT_EQ(httpauth_digest_response_decode(&r, &rv), 0);
	// HA1 is the hash of user:realm:password. The check takes it as 16 raw bytes, hence unhex() on
	// the 32 digits, and it comes from OpenSSL directly so that an error in the module's own
	// hashing cannot cancel itself out.
	auto ha1 = unhex(md5_hex("Mufasa:testrealm@host.com:Circle Of Life"));
	EXPECT_EQ(httpauth_digest_response_auth(&r, &met, ha1.data()), 0);
	mem_deref(resp);
}

// Every challenge in the table must decode; a refusal is expected only from the step that builds
// the response.
TEST(HttpDigestClient, ChoicesAndRefusals)
{
	const std::string get = "GET";
	struct pl met = pl_of(get);
	struct Case {
		const char *name;
		std::string chall;
		const char *qop;
		const char *charset;
		int err;
		// Compared only in rows whose err is 0.
		const char *chosen_qop; // nullptr: none
	};
	// The first row lists auth after auth-int and still expects auth, so the choice does not
	// follow the order of the offer.
	const std::vector<Case> cases = {
		{"qop auth preferred",
		 R"(Digest realm="r", nonce="n", qop="auth-int, auth")",
		 nullptr, nullptr, 0, "auth"},
		{"auth-int when only that",
		 R"(Digest realm="r", nonce="n", qop="auth-int")", nullptr,
		 nullptr, 0, "auth-int"},
		{"no qop offered", R"(Digest realm="r", nonce="n")", nullptr,
		 nullptr, 0, nullptr},
		{"wanted qop not offered",
		 R"(Digest realm="r", nonce="n", qop="auth")", "auth-int",
		 nullptr, EPROTONOSUPPORT, nullptr},
		{"wanted qop unknown",
		 R"(Digest realm="r", nonce="n", qop="auth")", "auth-conf",
		 nullptr, EPROTONOSUPPORT, nullptr},
		{"qop wanted, none offered", R"(Digest realm="r", nonce="n")",
		 "auth", nullptr, EPROTONOSUPPORT, nullptr},
		{"no usable qop",
		 R"(Digest realm="r", nonce="n", qop="auth-conf")", nullptr,
		 nullptr, EPROTONOSUPPORT, nullptr},
		{"unsupported algorithm",
		 R"(Digest realm="r", nonce="n", algorithm=SHA-512-256)",
		 nullptr, nullptr, EPROTONOSUPPORT, nullptr},
		{"challenge charset other",
		 R"(Digest realm="r", nonce="n", charset=ISO-8859-1)", nullptr,
		 nullptr, EPROTONOSUPPORT, nullptr},
		{"wanted charset other", R"(Digest realm="r", nonce="n")",
		 nullptr, "ISO-8859-1", EPROTONOSUPPORT, nullptr},
		{"charset UTF-8", R"(Digest realm="r", nonce="n")", nullptr,
		 "utf-8", 0, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		httpauth_digest_chall ch;
		struct pl cv = pl_of(c.chall);
		ASSERT_EQ(httpauth_digest_challenge_decode(&ch, &cv), 0);
		// Starts null in each round, so a row that is refused can reach the same mem_deref() as
		// one that succeeds.
		httpauth_digest_enc_resp *resp = nullptr;
		ASSERT_EQ(httpauth_digest_response_full(&resp, &ch, &met, "/",
							"u", "p", c.qop, "",
							c.charset, false),
			  c.err);
		if (!c.err) {
			if (c.chosen_qop)
				EXPECT_STREQ(resp->qop, c.chosen_qop);
			else
				EXPECT_EQ(resp->qop, nullptr);
		}
		mem_deref(resp);
	}

	httpauth_digest_chall ch;
	const std::string cs = R"(Digest realm="r", nonce="n")";
	struct pl cv = pl_of(cs);
	ASSERT_EQ(httpauth_digest_challenge_decode(&ch, &cv), 0);
	httpauth_digest_enc_resp *resp = nullptr;
	// A quote inside the URI or the user name would end the quoted string early in the printed
	// header, so both are refused, as are a missing user and a missing result pointer. Each call
	// is expected to fail, which is why resp is reused without a release in between.
	EXPECT_EQ(httpauth_digest_response(&resp, &ch, &met, "/a\"b", "u", "p",
					   nullptr, nullptr),
		  EINVAL);
	EXPECT_EQ(httpauth_digest_response(&resp, &ch, &met, "/", "u\"", "p",
					   nullptr, nullptr),
		  EINVAL);
	EXPECT_EQ(httpauth_digest_response(&resp, &ch, &met, "/", nullptr, "p",
					   nullptr, nullptr),
		  EINVAL);
	EXPECT_EQ(httpauth_digest_response(nullptr, &ch, &met, "/", "u", "p",
					   nullptr, nullptr),
		  EINVAL);
}

TEST(HttpDigestClient, MakeResponseAndEncode)
{
	httpauth_digest_chall ch;
	struct pl cv = pl_of(kRfc2617Chall);
	ASSERT_EQ(httpauth_digest_challenge_decode(&ch, &cv), 0);
	httpauth_digest_resp *resp = nullptr;
	ASSERT_EQ(httpauth_digest_make_response(&resp, &ch, "/dir/index.html",
						"GET", "Mufasa",
						"Circle Of Life", nullptr),
		  0);
	// The leading "X" shows that encoding appends at the buffer's current position: had it started
	// at 0, the X would be overwritten and the prefix check below would fail.
	struct mbuf *mb = mbuf_alloc(64);
	(void)mbuf_write_str(mb, "X");
	ASSERT_EQ(httpauth_digest_response_encode(resp, mb), 0);
	std::string text = zt::test::mbuf_text(mb).substr(1);
	mem_deref(mb);
	mem_deref(resp);

	const std::string prefix = "Authorization: ";
	ASSERT_EQ(text.substr(0, prefix.size()), prefix);
	ASSERT_EQ(text.substr(text.size() - 2), "\r\n");
	// Cuts the value out from between the 15 characters of the prefix and the 2 of the closing
	// CRLF, as the decoder takes the bare value.
	const std::string value =
		text.substr(prefix.size(), text.size() - prefix.size() - 2);
	httpauth_digest_resp r;
	struct pl rv = pl_of(value);
	ASSERT_EQ(httpauth_digest_response_decode(&r, &rv), 0);
	// The challenge offers auth and auth-int; auth is taken, and the count of a first use is 1,
	// written as eight digits.
	EXPECT_EQ(str(r.qop), "auth");
	EXPECT_EQ(str(r.nc), "00000001");
	const std::string get = "GET";
	struct pl met = pl_of(get);
	auto ha1 = unhex(md5_hex("Mufasa:testrealm@host.com:Circle Of Life"));
	EXPECT_EQ(httpauth_digest_response_auth(&r, &met, ha1.data()), 0);
}

struct ServerCase {
	const char *name;
	const char *algo;
	const char *qop;
	bool userhash;
};

// Each row plays both sides: the server's challenge is printed and decoded, the client's answer is
// printed, and the server verifies it. The accepted call comes first, and each later one changes a
// single input, so its EAUTH can be put down to that input.
TEST(HttpDigestServer, ChallengeAnswerVerify)
{
	const std::vector<ServerCase> cases = {
		{"MD5 auth", "MD5", "auth", false},
		{"SHA-256 auth", "SHA-256", "auth", false},
		{"SHA-256-sess auth-int", "SHA-256-sess", "auth-int", false},
		{"MD5-sess", "MD5-sess", "auth", false},
		{"SHA-256 with userhash", "SHA-256", "auth", true},
	};
	const std::string post = "POST";
	struct pl met = pl_of(post);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		httpauth_digest_chall_req *req = nullptr;
		ASSERT_EQ(httpauth_digest_chall_request_full(
				  &req, "api", "/d", "etag1", "opq", false,
				  c.algo, c.qop, "UTF-8", c.userhash),
			  0);
		const std::string chall =
			print(httpauth_digest_chall_req_print, req);
		// Matching at position 0 compares only the beginning, so whatever is printed after the
		// charset is left open.
		EXPECT_EQ(
			chall.rfind(
				std::string("Digest realm=\"api\", qop=\"") +
					c.qop + "\", nonce=\"" + req->nonce +
					"\", algorithm=" + c.algo +
					", opaque=\"opq\", domain=\"/d\", charset=UTF-8",
				0),
			0u)
			<< chall;
		// 64 hex digits of a SHA-256 hash followed by 16 digits of time, the layout
		// ExpiredNonceMarksStale builds by hand.
		EXPECT_EQ(strlen(req->nonce), 80u);

		httpauth_digest_chall ch;
		struct pl cv = pl_of(chall);
		ASSERT_EQ(httpauth_digest_challenge_decode(&ch, &cv), 0);
		httpauth_digest_enc_resp *resp = nullptr;
		ASSERT_EQ(httpauth_digest_response_full(
				  &resp, &ch, &met, "/x", "user", "pw", nullptr,
				  "body", "UTF-8", c.userhash),
			  0);
		const std::string answer =
			print(httpauth_digest_response_print, resp);
		mem_deref(resp);
		struct pl av = pl_of(answer);

		EXPECT_EQ(httpauth_digest_verify(req, &av, &met, "etag1",
						 "user", "pw", "body"),
			  0)
			<< answer;
		EXPECT_EQ(httpauth_digest_verify(req, &av, &met, "etag1",
						 "user", "other", "body"),
			  EAUTH);
		// The etag went into the nonce when the challenge was made, so another etag no longer
		// matches it although user and password are right.
		EXPECT_EQ(httpauth_digest_verify(req, &av, &met, "etag2",
						 "user", "pw", "body"),
			  EAUTH);
		EXPECT_EQ(httpauth_digest_verify(req, &av, &met, "etag1",
						 "someone", "pw", "body"),
			  EAUTH);
		// Only auth-int hashes the body. Under auth a changed body would still verify, so the
		// other rows cannot expect a refusal here.
		if (std::string(c.qop) == "auth-int")
			EXPECT_EQ(httpauth_digest_verify(req, &av, &met,
							 "etag1", "user", "pw",
							 "other body"),
				  EAUTH);
		mem_deref(req);
	}
}

TEST(HttpDigestServer, ExpiredNonceMarksStale)
{
	httpauth_digest_chall_req *req = nullptr;
	ASSERT_EQ(httpauth_digest_chall_request(&req, "api", "etag", "auth"),
		  0);
	EXPECT_STREQ(req->algorithm, "MD5");

	// A nonce of this server, made 400 s ago.
	const uint64_t t = static_cast<uint64_t>(time(nullptr)) - 400;
	// Sixteen digits and the terminating null.
	char ts[17];
	(void)snprintf(ts, sizeof(ts), "%016llx",
		       static_cast<unsigned long long>(t));
	// The time goes into the hash in decimal and is appended in hex: for t = 1000 the hash covers
	// "1000:etag" and the suffix is "00000000000003e8". Both must agree with each other and with
	// the etag of req, or the nonce would be refused as foreign instead of expired.
	const std::string old = sha256_hex(std::to_string(t) + ":etag") + ts;
	// No algorithm is named, which means MD5 in digest authentication and so matches the default
	// of req checked above.
	const std::string chall = R"(Digest realm="api", qop="auth", nonce=")" +
				  old + "\"";
	httpauth_digest_chall ch;
	struct pl cv = pl_of(chall);
	ASSERT_EQ(httpauth_digest_challenge_decode(&ch, &cv), 0);
	const std::string get = "GET";
	struct pl met = pl_of(get);
	httpauth_digest_enc_resp *resp = nullptr;
	ASSERT_EQ(httpauth_digest_response(&resp, &ch, &met, "/", "u", "p",
					   nullptr, nullptr),
		  0);
	const std::string answer = print(httpauth_digest_response_print, resp);
	mem_deref(resp);
	struct pl av = pl_of(answer);

	// User, password and etag are all correct, so age alone causes the refusal. EAUTH is also the
	// result for a wrong password; the stale flag tells the two apart, and the next printed
	// challenge passes it on to the client.
	EXPECT_EQ(httpauth_digest_verify(req, &av, &met, "etag", "u", "p",
					 nullptr),
		  EAUTH);
	EXPECT_TRUE(req->stale);
	EXPECT_NE(
		print(httpauth_digest_chall_req_print, req).find(", stale=true"),
		std::string::npos);
	mem_deref(req);
}

// A quote or line break in the realm would end its quoted string or start a new header line, so
// neither may reach the printed challenge. A list of known qops is accepted as a whole.
TEST(HttpDigestServer, ChallengeRefusals)
{
	httpauth_digest_chall_req *req = nullptr;
	struct Case {
		const char *name;
		const char *realm;
		const char *algo;
		const char *qop;
		const char *charset;
		int err;
	};
	const std::vector<Case> cases = {
		{"realm with quote", "a\"b", "MD5", "auth", nullptr, EINVAL},
		{"realm with line break", "a\r\nX: y", "MD5", "auth", nullptr,
		 EINVAL},
		{"no realm", nullptr, "MD5", "auth", nullptr, EINVAL},
		{"unsupported algorithm", "r", "SHA-512-256", "auth", nullptr,
		 EPROTONOSUPPORT},
		{"unknown qop", "r", "MD5", "auth-conf", nullptr,
		 EPROTONOSUPPORT},
		{"qop list", "r", "MD5", "auth,auth-int", nullptr, 0},
		{"other charset", "r", "MD5", "auth", "ISO-8859-1",
		 EPROTONOSUPPORT},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(httpauth_digest_chall_request_full(
				  &req, c.realm, nullptr, "e", nullptr, false,
				  c.algo, c.qop, c.charset, false),
			  c.err);
		// Only an accepted row leaves an object to release. Clearing req afterwards keeps the
		// freed pointer from being carried into the next row.
		if (!c.err)
			mem_deref(req);
		req = nullptr;
	}
}

} // namespace
