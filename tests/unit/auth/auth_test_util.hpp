// Helpers shared by the digest authentication tests: independent hashing
// (OpenSSL directly, not the module's helpers), header splitting and a
// credential handler with scripted answers.
#pragma once

#include <openssl/evp.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <re.h>

#include "sip_test_util.hpp"

namespace zt::test {

// Writes two lowercase digits per byte, high nibble first, so 0x4f becomes "4f". Case matters,
// because digest authentication hashes such hex text again.
inline std::string hex_hash(const EVP_MD *md, std::string_view text)
{
	unsigned char out[EVP_MAX_MD_SIZE];
	unsigned int len = 0;
	EVP_Digest(text.data(), text.size(), out, &len, md, nullptr);
	static const char *hx = "0123456789abcdef";
	std::string s;
	for (unsigned i = 0; i < len; ++i) {
		s += hx[out[i] >> 4];
		s += hx[out[i] & 0xf];
	}
	return s;
}

inline std::string md5_hex(std::string_view t)
{
	return hex_hash(EVP_md5(), t);
}
inline std::string sha256_hex(std::string_view t)
{
	return hex_hash(EVP_sha256(), t);
}

// Takes digits in pairs: "4f0a" gives 0x4f, 0x0a, and an odd last digit is dropped. A pair that
// starts with no hex digit makes std::stoi throw.
inline std::vector<uint8_t> unhex(const std::string &h)
{
	std::vector<uint8_t> out;
	for (size_t i = 0; i + 1 < h.size(); i += 2)
		out.push_back(static_cast<uint8_t>(
			std::stoi(h.substr(i, 2), nullptr, 16)));
	return out;
}

// Decoded Authorization value: name -> value (quotes removed).
inline std::map<std::string, std::string> params_of(
	const httpauth_digest_resp &r)
{
	std::map<std::string, std::string> m;
	auto put = [&](const char *k, const struct pl &pl) {
		// An absent parameter has a null pointer and gets no key, which keeps it distinct from one
		// present but empty.
		if (pl.p)
			m[k] = str(pl);
	};
	put("realm", r.realm);
	put("nonce", r.nonce);
	put("response", r.response);
	put("username", r.username);
	put("uri", r.uri);
	put("nc", r.nc);
	put("cnonce", r.cnonce);
	put("qop", r.qop);
	put("algorithm", r.algorithm);
	return m;
}

// Splits "Name: value\r\n" lines.
struct HeaderLine {
	std::string name;
	std::string value;
};

inline std::vector<HeaderLine> header_lines(std::string_view text)
{
	std::vector<HeaderLine> out;
	size_t pos = 0;
	while (pos < text.size()) {
		size_t end = text.find("\r\n", pos);
		// A last line without CRLF runs to the end of the text; pos then passes size() and the
		// loop stops.
		if (end == std::string_view::npos)
			end = text.size();
		std::string_view line = text.substr(pos, end - pos);
		// Lines without ": ", such as the blank one after the headers, are skipped. Only the first
		// ": " splits, so a value may contain more.
		size_t colon = line.find(": ");
		if (colon != std::string_view::npos)
			out.push_back({std::string(line.substr(0, colon)),
				       std::string(line.substr(colon + 2))});
		pos = end + 2;
	}
	return out;
}

// Copies from the start of the buffer to its end, whatever the read position is.
inline std::string mbuf_text(const struct mbuf *mb)
{
	return std::string(reinterpret_cast<const char *>(mb->buf), mb->end);
}

// Credential handler with scripted answers; records the realms asked for.
struct Credentials {
	std::string user = "alice";
	std::string pass = "s3cret";
	int err = 0;
	bool give_user = true;
	bool give_pass = true;
	char *shared_pass = nullptr; // when set, handed out by reference
	std::vector<std::string> realms;

	// The realm is recorded before a scripted error returns, so refused lookups count too. With
	// give_user or give_pass off, that output is left untouched and the result is still 0.
	static int handler(char **user, char **pass, const char *realm,
			   void *arg)
	{
		auto *c = static_cast<Credentials *>(arg);
		c->realms.emplace_back(realm);
		if (c->err)
			return c->err;
		if (c->give_user && str_dup(user, c->user.c_str()))
			return ENOMEM;
		// The extra reference lets the receiver release its password while the test's own pointer
		// stays valid.
		if (c->shared_pass)
			*pass = static_cast<char *>(mem_ref(c->shared_pass));
		else if (c->give_pass && str_dup(pass, c->pass.c_str()))
			return ENOMEM;
		return 0;
	}
};

} // namespace zt::test
