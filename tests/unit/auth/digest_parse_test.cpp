// The strict Digest parser: the accept/refuse table of both modes, the
// fields each mode keeps, and the server-side response check with the
// RFC 2617 and RFC 7616 known answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <re.h>
extern "C" {
#include "httpauth/httpauth.h"
}

#include "auth_test_util.hpp"

namespace {

using zt::test::md5_hex;
using zt::test::pl_of;
using zt::test::str;
using zt::test::unhex;

// Names one challenge text and the exact return value the decoder must give for it, 0 or an errno.
// The name is used as the trace label when a row fails.
struct ParseCase {
	const char *name;
	std::string value;
	int err;
};

// Refusals in this table are all EBADMSG, so a malformed value, a missing required parameter and a
// parameter that belongs to the other mode look alike to the caller.
TEST(DigestParse, ChallengeAcceptRefuseTable)
{
	// Quoting is fixed per parameter: realm, nonce, opaque, qop and domain must be quoted, while
	// algorithm, stale, charset and userhash must be bare tokens. Unknown names pass in both forms
	// and may repeat, but a known name may appear once, compared without case, so Realm after
	// realm is refused. Names that belong to a response, such as uri or nc, are refused instead of
	// being treated as unknown. Inside quotes a tab and bytes above 0x7f pass; other controls, DEL
	// and any backslash do not, so there is no escape syntax.
	const std::vector<ParseCase> cases = {
		{"minimal", R"(Digest realm="r", nonce="n")", 0},
		{"scheme in lower case", R"(digest realm="r",nonce="n")", 0},
		{"scheme in upper case", R"(DIGEST realm="r", nonce="n")", 0},
		{"blanks around = and ,",
		 "Digest  realm = \"r\"\t,\t nonce =\"n\"  ", 0},
		{"leading white space",
		 " \t\r\nDigest realm=\"r\", nonce=\"n\"", 0},
		{"line breaks as white space",
		 "Digest\r\n realm=\"r\",\r\n nonce=\"n\"", 0},
		{"empty quoted realm", R"(Digest realm="", nonce="n")", 0},
		{"tab inside quotes", "Digest realm=\"a\tb\", nonce=\"n\"", 0},
		{"UTF-8 inside quotes",
		 "Digest realm=\"r\xc3\xa9\", nonce=\"n\"", 0},
		{"all challenge parameters",
		 R"(Digest realm="r", nonce="n", opaque="o", stale=true, algorithm=SHA-256, )"
		 R"(qop="auth", domain="/d", charset=UTF-8, userhash=false)",
		 0},
		{"unknown parameters in both forms, repeated",
		 R"(Digest realm="r", x=1, x="2", nonce="n", x=3)", 0},
		{"parameter names without case",
		 R"(Digest REALM="r", Nonce="n")", 0},
		{"empty value", "", EBADMSG},
		{"only white space", " \t ", EBADMSG},
		{"scheme alone", "Digest", EBADMSG},
		{"scheme and blanks", "Digest   ", EBADMSG},
		{"other scheme", R"(Basic realm="r")", EBADMSG},
		{"scheme too short", "Dige", EBADMSG},
		{"no blank after scheme", R"(Digestrealm="r", nonce="n")",
		 EBADMSG},
		{"comma after scheme", R"(Digest, realm="r", nonce="n")",
		 EBADMSG},
		{"trailing comma", R"(Digest realm="r", nonce="n",)", EBADMSG},
		{"trailing comma and blank", R"(Digest realm="r", nonce="n", )",
		 EBADMSG},
		{"empty element", R"(Digest realm="r",, nonce="n")", EBADMSG},
		{"missing comma", R"(Digest realm="r" nonce="n")", EBADMSG},
		{"backslash inside quotes", R"(Digest realm="a\"b", nonce="n")",
		 EBADMSG},
		{"lone backslash inside quotes",
		 R"(Digest realm="a\b", nonce="n")", EBADMSG},
		{"CR inside quotes", "Digest realm=\"a\rb\", nonce=\"n\"",
		 EBADMSG},
		{"LF inside quotes", "Digest realm=\"a\nb\", nonce=\"n\"",
		 EBADMSG},
		{"DEL inside quotes", "Digest realm=\"a\x7f\", nonce=\"n\"",
		 EBADMSG},
		{"control inside quotes", "Digest realm=\"a\x01\", nonce=\"n\"",
		 EBADMSG},
		{"unterminated string", R"(Digest realm="r, nonce="n)",
		 EBADMSG},
		{"unquoted realm", R"(Digest realm=r, nonce="n")", EBADMSG},
		{"unquoted nonce", R"(Digest realm="r", nonce=n)", EBADMSG},
		{"unquoted opaque", R"(Digest realm="r", nonce="n", opaque=o)",
		 EBADMSG},
		{"quoted algorithm",
		 R"(Digest realm="r", nonce="n", algorithm="MD5")", EBADMSG},
		{"unquoted qop", R"(Digest realm="r", nonce="n", qop=auth)",
		 EBADMSG},
		{"quoted stale", R"(Digest realm="r", nonce="n", stale="true")",
		 EBADMSG},
		{"unquoted domain", R"(Digest realm="r", nonce="n", domain=x)",
		 EBADMSG},
		{"quoted charset",
		 R"(Digest realm="r", nonce="n", charset="UTF-8")", EBADMSG},
		{"quoted userhash",
		 R"(Digest realm="r", nonce="n", userhash="false")", EBADMSG},
		{"response parameter",
		 R"(Digest realm="r", nonce="n", response="00")", EBADMSG},
		{"uri parameter", R"(Digest realm="r", nonce="n", uri="/")",
		 EBADMSG},
		{"username parameter",
		 R"(Digest realm="r", nonce="n", username="u")", EBADMSG},
		{"cnonce parameter",
		 R"(Digest realm="r", nonce="n", cnonce="c")", EBADMSG},
		{"nc parameter", R"(Digest realm="r", nonce="n", nc=00000001)",
		 EBADMSG},
		{"duplicated nonce",
		 R"(Digest realm="r", nonce="n", nonce="n")", EBADMSG},
		{"duplicated realm in other case",
		 R"(Digest realm="r", nonce="n", Realm="r")", EBADMSG},
		{"no realm", R"(Digest nonce="n")", EBADMSG},
		{"no nonce", R"(Digest realm="r")", EBADMSG},
		{"name up to the end", R"(Digest realm="r", nonce="n", foo)",
		 EBADMSG},
		{"name then blanks up to the end",
		 R"(Digest realm="r", nonce="n", foo  )", EBADMSG},
		{"no equals sign", R"(Digest realm "r", nonce="n")", EBADMSG},
		{"empty token value",
		 R"(Digest realm="r", nonce="n", algorithm=)", EBADMSG},
		{"empty token value before comma",
		 R"(Digest realm="r", algorithm=, nonce="n")", EBADMSG},
		{"separator inside a token value",
		 R"(Digest realm="r", nonce="n", algorithm=MD5/x)", EBADMSG},
		{"separator as a name", R"(Digest realm="r", nonce="n", @="x")",
		 EBADMSG},
		{"garbage after quoted value",
		 R"(Digest realm="r"x, nonce="n")", EBADMSG},
	};

	// SCOPED_TRACE adds the row's name to a failure, and EXPECT lets the remaining rows run.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// The struct goes in uninitialised, so the decoder cannot count on the caller having
		// cleared it. Just the return code is checked here; the contents are covered by
		// ChallengeFields.
		httpauth_digest_chall ch;
		struct pl v = pl_of(c.value);
		EXPECT_EQ(httpauth_digest_challenge_decode(&ch, &v), c.err);
	}
}

// Checks that decoded fields are the text between the quotes, without normalising: stale=TRUE
// stays "TRUE" and the qop list comes back as one string, "auth, auth-int". Comparing without case
// and splitting the list are therefore left to whoever uses the struct.
TEST(DigestParse, ChallengeFields)
{
	// Kept in a named string because a pl is just a pointer and a length; the decoded fields are
	// read further down, so the text must outlive them.
	const std::string v =
		R"(Digest realm="the realm", nonce="abc", opaque="op", stale=TRUE, )"
		R"(algorithm=SHA-256, qop="auth, auth-int", domain="/a /b", charset=UTF-8, )"
		R"(userhash=false, extra="ignored")";
	httpauth_digest_chall ch;
	struct pl pl = pl_of(v);
	// ASSERT stops the test here, since the fields below mean nothing after a failed decode.
	ASSERT_EQ(httpauth_digest_challenge_decode(&ch, &pl), 0);
	EXPECT_EQ(str(ch.realm), "the realm");
	EXPECT_EQ(str(ch.nonce), "abc");
	EXPECT_EQ(str(ch.opaque), "op");
	EXPECT_EQ(str(ch.stale), "TRUE");
	EXPECT_EQ(str(ch.algorithm), "SHA-256");
	EXPECT_EQ(str(ch.qop), "auth, auth-int");
	EXPECT_EQ(str(ch.domain), "/a /b");
	EXPECT_EQ(str(ch.charset), "UTF-8");
	EXPECT_EQ(str(ch.userhash), "false");

	// Optional fields that were not written stay unset.
	const std::string bare = R"(Digest realm="r", nonce="n")";
	// The same struct is decoded into again on purpose. It still holds "op", "SHA-256" and the qop
	// list from the first text, so the null checks below fail if the decoder does not clear old
	// fields.
	pl = pl_of(bare);
	ASSERT_EQ(httpauth_digest_challenge_decode(&ch, &pl), 0);
	EXPECT_EQ(ch.opaque.p, nullptr);
	EXPECT_EQ(ch.algorithm.p, nullptr);
	EXPECT_EQ(ch.qop.p, nullptr);

	// Null arguments give EINVAL, which keeps a caller's mistake apart from EBADMSG for bad text.
	EXPECT_EQ(httpauth_digest_challenge_decode(nullptr, &pl), EINVAL);
	EXPECT_EQ(httpauth_digest_challenge_decode(&ch, nullptr), EINVAL);
}

// Holds just the five parameters a response must have, so a row can append one more and test that
// alone. The two-digit response value is enough because decoding checks neither its length nor its
// digits; that comes with httpauth_digest_response_auth.
const std::string kResp =
	R"(Digest username="u", realm="r", nonce="n", uri="/x", response="00")";

// Adds the digest size to the expected result.
struct RespCase {
	const char *name;
	std::string value;
	int err;
	// Length in bytes, not hex digits: 16 for MD5 and 32 for SHA-256. The 0 in refused rows is a
	// filler that the loop does not compare.
	size_t hash_length;
};

// Response mode shares the grammar but not the quoting: qop is a quoted list in a challenge and a
// bare token here, nc is a token and cnonce is quoted. The parameters stale and domain, fine in a
// challenge, are refused here.
TEST(DigestParse, ResponseAcceptRefuseTable)
{
	// The algorithm is already resolved while decoding, without regard to case, and MD5 is taken
	// when none is written. SHA-512-256 is well formed but has no hash here, so it gives
	// EPROTONOSUPPORT and not EBADMSG. The -sess names do decode; it is the later response check
	// that turns them down.
	const std::vector<RespCase> cases = {
		{"minimal, MD5 by default", kResp, 0, 16},
		{"MD5", kResp + ", algorithm=MD5", 0, 16},
		{"MD5-sess without case", kResp + ", algorithm=md5-SESS", 0,
		 16},
		{"SHA-256", kResp + ", algorithm=SHA-256", 0, 32},
		{"SHA-256-sess", kResp + ", algorithm=sha-256-sess", 0, 32},
		{"SHA-512-256", kResp + ", algorithm=SHA-512-256",
		 EPROTONOSUPPORT, 0},
		{"qop token, nc token, cnonce quoted",
		 kResp + R"(, qop=auth, nc=00000001, cnonce="c")", 0, 16},
		{"opaque accepted", kResp + R"(, opaque="o")", 0, 16},
		{"charset and userhash",
		 kResp + ", charset=UTF-8, userhash=false", 0, 16},
		{"quoted qop", kResp + R"(, qop="auth")", EBADMSG, 0},
		{"quoted nc", kResp + R"(, nc="00000001")", EBADMSG, 0},
		{"unquoted cnonce", kResp + ", cnonce=c", EBADMSG, 0},
		{"unquoted response",
		 R"(Digest username="u", realm="r", nonce="n", uri="/x", response=00)",
		 EBADMSG, 0},
		{"unquoted uri",
		 R"(Digest username="u", realm="r", nonce="n", uri=/x, response="00")",
		 EBADMSG, 0},
		{"stale refused", kResp + ", stale=true", EBADMSG, 0},
		{"domain refused", kResp + R"(, domain="/")", EBADMSG, 0},
		{"duplicated username", kResp + R"(, username="v")", EBADMSG,
		 0},
		{"no username",
		 R"(Digest realm="r", nonce="n", uri="/x", response="00")",
		 EBADMSG, 0},
		{"no realm",
		 R"(Digest username="u", nonce="n", uri="/x", response="00")",
		 EBADMSG, 0},
		{"no nonce",
		 R"(Digest username="u", realm="r", uri="/x", response="00")",
		 EBADMSG, 0},
		{"no uri",
		 R"(Digest username="u", realm="r", nonce="n", response="00")",
		 EBADMSG, 0},
		{"no response",
		 R"(Digest username="u", realm="r", nonce="n", uri="/x")",
		 EBADMSG, 0},
		{"trailing comma", kResp + ",", EBADMSG, 0},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		httpauth_digest_resp r;
		struct pl v = pl_of(c.value);
		// Must be ASSERT, as the struct is read next. A wrong code therefore ends the whole test
		// and the later rows do not run.
		ASSERT_EQ(httpauth_digest_response_decode(&r, &v), c.err);
		// A refused decode promises nothing about the struct, so fields are looked at just for
		// accepted rows. They all build on kResp, which is why "u" and "/x" hold for each.
		if (!c.err) {
			EXPECT_EQ(r.hash_length, c.hash_length);
			EXPECT_NE(r.hashh, nullptr);
			EXPECT_EQ(str(r.username), "u");
			EXPECT_EQ(str(r.uri), "/x");
		}
	}

	httpauth_digest_resp r;
	struct pl v = pl_of(kResp);
	EXPECT_EQ(httpauth_digest_response_decode(nullptr, &v), EINVAL);
	EXPECT_EQ(httpauth_digest_response_decode(&r, nullptr), EINVAL);
}

// RFC 2617 section 3.5, the Authorization header the client sends.
const std::string kRfc2617 =
	R"(Digest username="Mufasa", realm="testrealm@host.com", )"
	R"(nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", uri="/dir/index.html", )"
	R"(qop=auth, nc=00000001, cnonce="0a4f113b", )"
	R"(response="6629fae49393a05397450978507c4ef1", )"
	R"(opaque="5ccc069c403ebaf9f0171e9517f40e41")";

// HA1 is the MD5 of user:realm:password. The 32 hex digits are turned back into 16 raw bytes
// because httpauth_digest_response_auth takes HA1 in binary form.
std::vector<uint8_t> rfc2617_ha1()
{
	return unhex(md5_hex("Mufasa:testrealm@host.com:Circle Of Life"));
}

// Swaps the first match and returns the text unchanged when there is none. A pattern must
// therefore match the header exactly, blanks included, or the row silently tests the valid header.
std::string replace(std::string s, const std::string &from,
		    const std::string &to)
{
	auto at = s.find(from);
	if (at != std::string::npos)
		s.replace(at, from.size(), to);
	return s;
}

// Each row decodes without error and is then judged by the response check, so the codes in the
// table belong to the second step alone.
TEST(DigestResponseAuth, Rfc2617KnownAnswerAndRefusals)
{
	const auto ha1 = rfc2617_ha1();
	// Pins the helper's MD5 to the published HA1 first, so a broken helper is not mistaken for a
	// failure of the module.
	ASSERT_EQ(md5_hex("Mufasa:testrealm@host.com:Circle Of Life"),
		  "939e7578ed9e3c518a452acee763bce9");

	struct Case {
		const char *name;
		std::string value;
		std::string method;
		int err;
	};
	const std::string good_resp = "6629fae49393a05397450978507c4ef1";
	// Three kinds of refusal are kept apart. EAUTH means the answer does not match, which includes
	// a response of 31 digits or with a non-hex digit. EPROTONOSUPPORT means valid options the
	// check does not handle: SHA-256, -sess, auth-int and userhash=true. EBADMSG means fields that
	// contradict the rules, such as an nc that is not 8 hex digits, or qop and nc without their
	// partners. Changing nc to 00000002 gives EAUTH because the count is part of the hashed text.
	const std::vector<Case> cases = {
		{"RFC 2617 vector", kRfc2617, "GET", 0},
		{"upper-case hex",
		 replace(kRfc2617, good_resp,
			 "6629FAE49393A05397450978507C4EF1"),
		 "GET", 0},
		{"algorithm MD5 written", kRfc2617 + ", algorithm=MD5", "GET",
		 0},
		{"other method", kRfc2617, "POST", EAUTH},
		{"one digit changed",
		 replace(kRfc2617, good_resp,
			 "6629fae49393a05397450978507c4ef2"),
		 "GET", EAUTH},
		{"other nonce count",
		 replace(kRfc2617, "nc=00000001", "nc=00000002"), "GET", EAUTH},
		{"response too short",
		 replace(kRfc2617, good_resp, good_resp.substr(1)), "GET",
		 EAUTH},
		{"response not hex",
		 replace(kRfc2617, good_resp,
			 "x629fae49393a05397450978507c4ef1"),
		 "GET", EAUTH},
		{"SHA-256", kRfc2617 + ", algorithm=SHA-256", "GET",
		 EPROTONOSUPPORT},
		{"MD5-sess", kRfc2617 + ", algorithm=MD5-sess", "GET",
		 EPROTONOSUPPORT},
		{"userhash true", kRfc2617 + ", userhash=true", "GET",
		 EPROTONOSUPPORT},
		{"userhash not a boolean", kRfc2617 + ", userhash=yes", "GET",
		 EBADMSG},
		{"qop auth-int", replace(kRfc2617, "qop=auth", "qop=auth-int"),
		 "GET", EPROTONOSUPPORT},
		{"nc not 8 digits", replace(kRfc2617, "nc=00000001", "nc=1"),
		 "GET", EBADMSG},
		{"nc not hex", replace(kRfc2617, "nc=00000001", "nc=0000000g"),
		 "GET", EBADMSG},
		{"qop without cnonce",
		 replace(kRfc2617, R"(cnonce="0a4f113b", )", ""), "GET",
		 EBADMSG},
		{"nc without qop", replace(kRfc2617, "qop=auth, ", ""), "GET",
		 EBADMSG},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		httpauth_digest_resp r;
		struct pl v = pl_of(c.value);
		// Even nc=1 and userhash=yes must decode, because the parser checks their form as tokens
		// and not their meaning.
		ASSERT_EQ(httpauth_digest_response_decode(&r, &v), 0);
		struct pl met = pl_of(c.method);
		EXPECT_EQ(httpauth_digest_response_auth(&r, &met, ha1.data()),
			  c.err);
	}

	// Starts from a valid response, method and HA1, so that each call below has exactly one null
	// argument to be refused for.
	httpauth_digest_resp r;
	struct pl v = pl_of(kRfc2617);
	const std::string get = "GET";
	struct pl met = pl_of(get);
	ASSERT_EQ(httpauth_digest_response_decode(&r, &v), 0);
	EXPECT_EQ(httpauth_digest_response_auth(nullptr, &met, ha1.data()),
		  EINVAL);
	EXPECT_EQ(httpauth_digest_response_auth(&r, nullptr, ha1.data()),
		  EINVAL);
	EXPECT_EQ(httpauth_digest_response_auth(&r, &met, nullptr), EINVAL);
}

// Without qop the response is H(HA1:nonce:HA2), with neither nonce count nor cnonce in it. A
// client that sends this older form must still be accepted.
TEST(DigestResponseAuth, WithoutQopTheRfc2069Form)
{
	const auto ha1 = rfc2617_ha1();
	const std::string ha1hex =
		md5_hex("Mufasa:testrealm@host.com:Circle Of Life");
	// HA1 goes into the outer hash as its 32 lower-case hex digits, although the function under
	// test receives the same value as 16 bytes.
	const std::string expect =
		md5_hex(ha1hex + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:" +
			md5_hex("GET:/dir/index.html"));
	const std::string v =
		R"(Digest username="Mufasa", realm="testrealm@host.com", )"
		R"(nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", uri="/dir/index.html", response=")" +
		expect + "\"";
	httpauth_digest_resp r;
	struct pl pl = pl_of(v);
	ASSERT_EQ(httpauth_digest_response_decode(&r, &pl), 0);
	const std::string get = "GET", put = "PUT";
	struct pl met = pl_of(get);
	EXPECT_EQ(httpauth_digest_response_auth(&r, &met, ha1.data()), 0);
	// The method is hashed into HA2, so an answer made for GET must fail for PUT with everything
	// else equal.
	struct pl other = pl_of(put);
	EXPECT_EQ(httpauth_digest_response_auth(&r, &other, ha1.data()), EAUTH);
}

// RFC 7616 section 3.9.1: the same request answered with MD5 and SHA-256.
TEST(DigestCalc, Rfc7616KnownAnswers)
{
	struct Case {
		enum digest_algorithm alg;
		const char *response;
	};
	const Case cases[] = {
		{DIGEST_ALGORITHM_MD5, "8ca523f5e9506fed4657c9700eebdbec"},
		{DIGEST_ALGORITHM_SHA256,
		 "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
	};
	// Both algorithms share these inputs, so a difference in the result can come from alg alone.
	// They are named variables because the pl fields of digest_calc point into text that must stay
	// alive during the call.
	const std::string
		user = "Mufasa",
		realm = "http-auth@example.org", pass = "Circle of Life",
		method = "GET", uri = "/dir/index.html",
		nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v",
		nc = "00000001",
		cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
		qop = "auth";
	for (const auto &c : cases) {
		SCOPED_TRACE(c.response);
		// Value-initialised so that the field left out below, body, is an empty pl and not
		// garbage; qop=auth does not hash a body.
		digest_calc calc{};
		calc.alg = c.alg;
		calc.user = pl_of(user);
		calc.realm = pl_of(realm);
		calc.pass = pl_of(pass);
		calc.method = pl_of(method);
		calc.uri = pl_of(uri);
		calc.nonce = pl_of(nonce);
		calc.nc = pl_of(nc);
		calc.cnonce = pl_of(cnonce);
		calc.qop = pl_of(qop);
		// Two hex digits per digest byte plus the terminating zero: a 32-byte SHA-256 result uses
		// 65 characters.
		char out[2 * DIGEST_MAX_SIZE + 1];
		ASSERT_EQ(digest_calc_response(&calc, out), 0);
		EXPECT_STREQ(out, c.response);
	}

	// The RFC's SHA-256 Authorization header decodes to the SHA-256 hash.
	const std::string hdr =
		R"(Digest username="Mufasa", realm="http-auth@example.org", uri="/dir/index.html", )"
		R"(algorithm=SHA-256, nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", nc=00000001, )"
		R"(cnonce="f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", qop=auth, )"
		R"(response="753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1", )"
		R"(opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS")";
	httpauth_digest_resp r;
	struct pl pl = pl_of(hdr);
	ASSERT_EQ(httpauth_digest_response_decode(&r, &pl), 0);
	// 32 is the byte length behind the 64 hex digits of the response.
	EXPECT_EQ(r.hash_length, 32u);
}

// Covers the two forms the known answers leave out, both in one calculation: a -sess algorithm
// together with qop=auth-int.
TEST(DigestCalc, SessionAndIntegrityVariants)
{
	// -sess: HA1 = H(H(user:realm:pass):nonce:cnonce); auth-int: HA2 covers
	// the body's hash.  Recomputed here independently.
	const std::string ha1 =
		zt::test::sha256_hex(zt::test::sha256_hex("u:r:p") + ":n:c");
	const std::string ha2 =
		zt::test::sha256_hex("POST:/x:" + zt::test::sha256_hex("body"));
	// The nonce and cnonce enter twice: once inside the session HA1 and again in the outer hash
	// beside the nonce count and qop.
	const std::string expect =
		zt::test::sha256_hex(ha1 + ":n:00000001:c:auth-int:" + ha2);

	const std::string u = "u", r = "r", p = "p", m = "POST", uri = "/x",
			  n = "n", nc = "00000001", cn = "c", q = "auth-int",
			  body = "body";
	digest_calc calc{};
	calc.alg = DIGEST_ALGORITHM_SHA256_SESS;
	calc.user = pl_of(u);
	calc.realm = pl_of(r);
	calc.pass = pl_of(p);
	calc.method = pl_of(m);
	calc.uri = pl_of(uri);
	calc.nonce = pl_of(n);
	calc.nc = pl_of(nc);
	calc.cnonce = pl_of(cn);
	calc.qop = pl_of(q);
	calc.body = pl_of(body);
	char out[2 * DIGEST_MAX_SIZE + 1];
	ASSERT_EQ(digest_calc_response(&calc, out), 0);
	EXPECT_EQ(std::string(out), expect);

	// All other inputs are still the ones that just worked, so the algorithm alone causes the
	// refusal.
	calc.alg = DIGEST_ALGORITHM_UNSUPPORTED;
	EXPECT_EQ(digest_calc_response(&calc, out), EPROTONOSUPPORT);
}

} // namespace
