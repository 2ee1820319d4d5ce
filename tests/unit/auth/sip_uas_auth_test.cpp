// SIP server-side digest: nonce generation, the challenge header and the
// check of an Authorization header, with answers computed here.
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <re.h>

#include "auth_test_util.hpp"

namespace {

using zt::test::Decoded;
using zt::test::md5_hex;
using zt::test::str;
using zt::test::unhex;

// The server challenges with kRealm, and ha1_handler accepts only kUser with kPass. kUri serves
// twice, as the URI of the request line and as the default digest uri, so the two agree unless a
// row changes the digest field.
const char *kRealm = "example.com";
const std::string kUser = "alice", kPass = "pw", kUri = "sip:example.com";

// Each element becomes one Authorization line. An empty vector gives a request without
// credentials, which is what the nonce is generated from.
std::string request(const std::vector<std::string> &auth_values)
{
	std::string s = "REGISTER " + kUri +
			" SIP/2.0\r\n"
			"Via: SIP/2.0/UDP 192.0.2.7:5060;branch=z9hG4bK1\r\n"
			"To: <sip:alice@example.com>\r\n"
			"From: <sip:alice@example.com>;tag=f\r\n"
			"Call-ID: c1\r\n"
			"CSeq: 2 REGISTER\r\n";
	for (const auto &v : auth_values)
		s += "Authorization: " + v + "\r\n";
	return s + "Content-Length: 0\r\n\r\n";
}

// The message comes from text, not from a socket, so its source address has to be filled in by
// hand. The nonce hash covers that address. A failed ASSERT leaves only this helper, and the
// calling test runs on.
void set_source(Decoded &d)
{
	ASSERT_EQ(d.err, 0);
	ASSERT_EQ(sa_set_str(&d.msg->src, "192.0.2.7", 5060), 0);
}

// Supplies MD5(user:realm:password) as 16 raw bytes, not as 32 hex digits. An unknown user gives
// ENOENT here, which the "unknown user" row expects to come out of the check as EINVAL.
int ha1_handler(uint8_t *ha1, const struct pl *user, const char *realm,
		void *arg)
{
	(void)arg;
	if (str(*user) != kUser)
		return ENOENT;
	auto h = unhex(md5_hex(kUser + ":" + realm + ":" + kPass));
	std::copy(h.begin(), h.end(), ha1);
	return 0;
}

// The fields of one Authorization value; nullopt leaves a field out.
struct Fields {
	// With these defaults only the nonce is missing from a correct answer, so a test must set it.
	// An unset response is computed by value(), while algorithm and userhash stay out of the
	// header until a row sets them.
	std::optional<std::string> username = kUser,
				   realm = std::string(kRealm), nonce,
				   uri = kUri, response,
				   qop = std::string("auth"),
				   nc = std::string("00000001"),
				   cnonce = std::string("0a4f113b"), algorithm,
				   userhash;
	// The password and the method are not written to the header. They only enter the hash, so
	// changing one gives a well-formed value with a wrong response.
	std::string pass = kPass;
	std::string method = "REGISTER";

	// Digest response for qop: MD5(HA1:nonce:nc:cnonce:qop:HA2). A field that is left out counts
	// as empty text, so without qop, nc and cnonce the hashed text is HA1:nonce::::HA2. The
	// username and realm are dereferenced directly and must be set.
	std::string correct_response() const
	{
		const std::string ha1 =
			md5_hex(*username + ":" + *realm + ":" + pass);
		const std::string ha2 =
			md5_hex(method + ":" + uri.value_or(""));
		return md5_hex(ha1 + ":" + nonce.value_or("") + ":" +
			       nc.value_or("") + ":" + cnonce.value_or("") +
			       ":" + qop.value_or("") + ":" + ha2);
	}

	std::string value() const
	{
		std::string v = "Digest ";
		bool first = true;
		auto add = [&](const char *k,
			       const std::optional<std::string> &val,
			       bool quoted) {
			// Returning before the separator is written keeps the commas right, even when the
			// leading fields are left out.
			if (!val)
				return;
			v += (first ? "" : ", ") + std::string(k) + "=" +
			     (quoted ? "\"" + *val + "\"" : *val);
			first = false;
		};
		add("username", username, true);
		add("realm", realm, true);
		add("nonce", nonce, true);
		add("uri", uri, true);
		// The response is computed at this point from the current fields, so changes made before
		// value() are covered by it. A response set by a row goes out untouched.
		add("response",
		    response ? response
			     : std::optional<std::string>(correct_response()),
		    true);
		add("qop", qop, false);
		add("nc", nc, false);
		add("cnonce", cnonce, true);
		add("algorithm", algorithm, false);
		add("userhash", userhash, false);
		return v;
	}
};

// Has the shape of a server nonce: 32 hex digits of hash, then the time as 16 hex digits, 48
// characters in all. The hash is that of "x", so it does not match a nonce made from time, source
// and realm.
std::string nonce_with_time(uint64_t t)
{
	char ts[17];
	(void)snprintf(ts, sizeof(ts), "%016llx",
		       static_cast<unsigned long long>(t));
	return md5_hex("x") + ts;
}

TEST(SipUasAuth, NonceFromTimeSourceAndRealm)
{
	Decoded d(request({}));
	set_source(d);
	// The clock may tick during the call, so the time in the nonce is checked against a reading
	// from before and one from after.
	const uint64_t before = static_cast<uint64_t>(time(nullptr));
	sip_uas_auth *auth = nullptr;
	ASSERT_EQ(sip_uas_auth_gen(&auth, d.msg, kRealm), 0);
	const uint64_t after = static_cast<uint64_t>(time(nullptr));

	const std::string nonce = auth->nonce;
	ASSERT_EQ(nonce.size(), 48u);
	const uint64_t t = std::stoull(nonce.substr(32), nullptr, 16);
	EXPECT_GE(t, before);
	EXPECT_LE(t, after);
	// The hash takes the time as decimal text, although the nonce carries the same time in hex.
	// The source address goes in without its port.
	EXPECT_EQ(nonce.substr(0, 32),
		  md5_hex(std::to_string(t) + "192.0.2.7" + kRealm));
	EXPECT_EQ(auth->realm, kRealm);
	EXPECT_FALSE(auth->stale);

	char buf[256];
	ASSERT_GT(re_snprintf(buf, sizeof(buf), "%H", sip_uas_auth_print, auth),
		  0);
	EXPECT_EQ(std::string(buf),
		  "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"" +
			  nonce + "\", algorithm=MD5, qop=\"auth\"\r\n");
	// The flag is set by hand, as only the printing is tested here. NonceAge covers how a check
	// sets it.
	auth->stale = true;
	ASSERT_GT(re_snprintf(buf, sizeof(buf), "%H", sip_uas_auth_print, auth),
		  0);
	EXPECT_EQ(std::string(buf),
		  "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"" +
			  nonce +
			  "\", algorithm=MD5, qop=\"auth\", stale=true\r\n");
	mem_deref(auth);

	EXPECT_EQ(sip_uas_auth_gen(nullptr, d.msg, kRealm), EINVAL);
	EXPECT_EQ(sip_uas_auth_gen(&auth, nullptr, kRealm), EINVAL);
	EXPECT_EQ(sip_uas_auth_gen(&auth, d.msg, nullptr), EINVAL);
}

struct CheckCase {
	const char *name;
	Fields f;
	int err;
};

// A server state with a fresh nonce, and the check of one request.
struct Server {
	sip_uas_auth *auth = nullptr;
	std::string nonce;
	Server()
	{
		Decoded d(request({}));
		set_source(d);
		EXPECT_EQ(sip_uas_auth_gen(&auth, d.msg, kRealm), 0);
		// A separate copy, because the message is gone after the constructor and NonceAge replaces
		// the string inside auth.
		nonce = auth->nonce;
	}
	~Server()
	{
		mem_deref(auth);
	}
	int check(const std::vector<std::string> &values)
	{
		Decoded d(request(values));
		EXPECT_EQ(d.err, 0);
		return sip_uas_auth_check(auth, d.msg, ha1_handler, nullptr);
	}
};

TEST(SipUasAuth, CheckTable)
{
	Server srv;
	// Starts from a correct answer to this server's nonce and applies one change, so a row's error
	// can be traced to that change.
	auto with = [&](auto change) {
		Fields f;
		f.nonce = srv.nonce;
		change(f);
		return f;
	};
	const std::vector<CheckCase> cases = {
		{"correct answer", with([](Fields &) {}), 0},
		{"algorithm MD5 written",
		 with([](Fields &f) { f.algorithm = "MD5"; }), 0},
		{"userhash false",
		 with([](Fields &f) { f.userhash = "false"; }), 0},
		{"wrong password", with([](Fields &f) { f.pass = "other"; }),
		 EACCES},
		{"answer for another method",
		 with([](Fields &f) { f.method = "INVITE"; }), EACCES},
		{"unknown user",
		 with([](Fields &f) { f.username = "mallory"; }), EINVAL},
		{"other realm",
		 with([](Fields &f) { f.realm = "example.org"; }), EINVAL},
		{"userhash true", with([](Fields &f) { f.userhash = "true"; }),
		 EPROTONOSUPPORT},
		{"userhash not a boolean",
		 with([](Fields &f) { f.userhash = "no"; }), EBADMSG},
		{"SHA-256", with([](Fields &f) { f.algorithm = "SHA-256"; }),
		 EPROTONOSUPPORT},
		{"MD5-sess", with([](Fields &f) { f.algorithm = "MD5-sess"; }),
		 EPROTONOSUPPORT},
		{"no qop", with([](Fields &f) {
			 // The three go together, as in an answer from a client that does not use qop.
			 f.qop.reset();
			 f.nc.reset();
			 f.cnonce.reset();
		 }),
		 EBADMSG},
		{"qop auth-int", with([](Fields &f) { f.qop = "auth-int"; }),
		 EBADMSG},
		{"nc of 7 digits", with([](Fields &f) { f.nc = "0000001"; }),
		 EBADMSG},
		{"nc not hex", with([](Fields &f) { f.nc = "0000000x"; }),
		 EBADMSG},
		{"no cnonce", with([](Fields &f) { f.cnonce.reset(); }),
		 EBADMSG},
		{"response of 31 characters",
		 with([](Fields &f) { f.response = std::string(31, 'a'); }),
		 EAUTH},
		{"response of 33 characters",
		 with([](Fields &f) { f.response = std::string(33, 'a'); }),
		 EAUTH},
		{"response not hex",
		 with([](Fields &f) { f.response = std::string(32, 'z'); }),
		 EINVAL},
		{"uri not the request URI",
		 with([](Fields &f) { f.uri = "sip:example.org"; }), EINVAL},
		{"nonce of 47 characters",
		 with([&](Fields &f) { f.nonce = srv.nonce.substr(1); }),
		 EINVAL},
		{"nonce not hex",
		 with([&](Fields &f) { f.nonce = "z" + srv.nonce.substr(1); }),
		 EBADMSG},
		{"another nonce", with([&](Fields &f) {
			 // Well formed and dated now, so neither shape nor age speaks against it. What differs
			 // is the hash part, which is not that of the nonce this server gave out.
			 f.nonce = nonce_with_time(time(nullptr));
		 }),
		 EINVAL},
		{"undecodable value", with([](Fields &f) { f.uri.reset(); }),
		 EINVAL},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(srv.check({c.f.value()}), c.err) << c.f.value();
		// Stale tells a client that only its nonce was too old. No row here fails by age, so the
		// mark must stay off.
		EXPECT_FALSE(srv.auth->stale);
	}

	Fields good = with([](Fields &) {});
	// The check wants exactly one answer: none at all and two correct ones both give EAUTH.
	EXPECT_EQ(srv.check({}), EAUTH);
	EXPECT_EQ(srv.check({good.value(), good.value()}), EAUTH);

	// This request would pass, so each EINVAL below comes from the argument left out.
	Decoded d(request({good.value()}));
	EXPECT_EQ(sip_uas_auth_check(nullptr, d.msg, ha1_handler, nullptr),
		  EINVAL);
	EXPECT_EQ(sip_uas_auth_check(srv.auth, nullptr, ha1_handler, nullptr),
		  EINVAL);
	EXPECT_EQ(sip_uas_auth_check(srv.auth, d.msg, nullptr, nullptr),
		  EINVAL);
}

TEST(SipUasAuth, NonceAge)
{
	// The rows keep 100 s away from the 300 s limit and from the present, so a slow run does not
	// change their outcome.
	const uint64_t now = static_cast<uint64_t>(time(nullptr));
	struct Case {
		const char *name;
		uint64_t t;
		int err;
		bool stale;
	};
	const std::vector<Case> cases = {
		{"200 s old", now - 200, 0, false},
		{"more than 300 s old", now - 400, EINVAL, true},
		{"from the future", now + 100, EINVAL, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Server srv;
		// The state's own nonce, dated as the case wants.
		mem_deref(srv.auth->nonce);
		const std::string n = nonce_with_time(c.t);
		// The old string is released first because this call overwrites the pointer to it.
		ASSERT_EQ(str_dup(&srv.auth->nonce, n.c_str()), 0);
		Fields f;
		f.nonce = n;
		EXPECT_EQ(srv.check({f.value()}), c.err);
		EXPECT_EQ(srv.auth->stale, c.stale);

		// The next check starts without the stale mark.
		EXPECT_EQ(srv.check({}), EAUTH);
		EXPECT_FALSE(srv.auth->stale);
	}
}

} // namespace
