// The decoder's quick paths for URIs and Content-Type against libre's own
// decoders: for every input, the same return value and, on success, the
// same fields at the same places of the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <re.h>

extern "C" {
#include "sip/sip.h"
}

#include "sip_test_util.hpp"

namespace {

using zt::test::Decoded;
using zt::test::pl_of;

// A field as an offset into the input (-1 when unset) and a length, so
// two results over the same text compare directly.
struct Span {
	long off;
	size_t len;
	bool operator==(const Span &o) const
	{
		return off == o.off && len == o.len;
	}
};

Span span(const struct pl &pl, const std::string &in)
{
	return {pl.p ? static_cast<long>(pl.p - in.data()) : -1L, pl.l};
}

std::string show(const Span &s)
{
	return std::to_string(s.off) + "+" + std::to_string(s.len);
}

// Empty when both decoders agree, else what differs.
std::string uri_difference(const std::string &in)
{
	struct uri ours;
	struct uri ref;
	std::memset(&ours, 0xa5, sizeof(ours));
	std::memset(&ref, 0x5a, sizeof(ref));
	const struct pl pl = pl_of(in);
	const int e_ours = sip_uri_decode(&ours, &pl);
	const int e_ref = uri_decode(&ref, &pl);

	if (e_ours != e_ref)
		return "result " + std::to_string(e_ours) + " vs " +
		       std::to_string(e_ref);
	if (e_ref)
		return {};

	std::string diff;
	const struct {
		const char *name;
		const struct pl &a;
		const struct pl &b;
	} fields[] = {
		{"scheme", ours.scheme, ref.scheme},
		{"user", ours.user, ref.user},
		{"password", ours.password, ref.password},
		{"host", ours.host, ref.host},
		{"path", ours.path, ref.path},
		{"params", ours.params, ref.params},
		{"headers", ours.headers, ref.headers},
	};
	for (const auto &f : fields) {
		const Span a = span(f.a, in);
		const Span b = span(f.b, in);
		if (!(a == b))
			diff += std::string(f.name) + " " + show(a) + " vs " +
				show(b) + "; ";
	}
	if (ours.af != ref.af)
		diff += "af " + std::to_string(ours.af) + " vs " +
			std::to_string(ref.af) + "; ";
	if (ours.port != ref.port)
		diff += "port " + std::to_string(ours.port) + " vs " +
			std::to_string(ref.port) + "; ";
	return diff;
}

// The forms the quick path takes and the ones next to them that it must
// hand over: passwords, IPv6, paths, odd ports, odd characters.
const std::vector<std::string> kUris = {
	"sip:1001@example.com",
	"sip:example.com",
	"sip:example.com:5060;lr",
	"sip:1001@192.168.1.20:5060;transport=udp",
	"sips:alice@atlanta.example.com?subject=project&priority=urgent",
	"sip:+48123456789@example.com;user=phone",
	"sip:%61lice@example.com",
	"sip:a.b-c_d!e~f*g'h(i)j&k=l+m$n,o@host",
	"SIP:Bob@Example.COM",
	"tel:+1-201-555-0123",
	"sip:127.0.0.1",
	"sip:127.0.0.1:70000",
	"sip:999.1.1.1",
	"sip:1.2.3",
	"sip:host:",
	"sip:host:0",
	"sip:host:123456",
	"sip:host:12ab",
	"sip:host:5060x;lr",
	"sip:alice:secret@host",
	"sip::@host",
	"sip:@host",
	"sip:user@",
	"sip:user@;lr",
	"sip:user@@host",
	"sip:user@host@other",
	"sip:host;maddr=a@b",
	"sip:host?h=a@b",
	"sip:[2001:db8::1]:5060;lr",
	"sip:user@[::1]",
	"sip:[fe80::1",
	"sip:host/path;p?h",
	"http://example.com/a/b",
	"sip:host;a=b?c=d?e",
	"sip:host?",
	"sip:host;",
	"sip:ho st",
	"sip:host ;lr",
	"sip: host",
	" sip:host",
	"sip:host\r\n",
	":host",
	"sip",
	"sip:",
	"1sip:host",
	"s+i.p-:host",
	"sip:user;x=y@host",
	"sip:user?x@host",
	"sip:user/x@host",
	"sip:h_st",
	"sip:ho\xc3\xa9st",
	std::string("sip:h\0st", 8),
};

TEST(SipUriQuickPath, SameFieldsAsLibreOnEveryForm)
{
	for (const auto &in : kUris)
		EXPECT_EQ(uri_difference(in), "") << "URI \"" << in << "\"";
}

// Random texts over the characters that steer the split, and random edits
// of the table's URIs; a fixed seed keeps a failure reproducible.
TEST(SipUriQuickPath, SameFieldsAsLibreOnGeneratedText)
{
	static const char kAlphabet[] = "sip:@;?=/[].:-_%aZ09 +,&\t\"<>";
	// The same texts every run, so a failure can be repeated.
	std::mt19937 rng(20261217); // NOLINT(cert-msc32-c,cert-msc51-cpp)
	std::uniform_int_distribution<size_t> pick(0, sizeof(kAlphabet) - 2);
	unsigned failures = 0;

	for (int i = 0; i < 60000 && failures < 10; i++) {
		std::string in;
		if (i % 2) {
			const size_t len = rng() % 32;
			in = (i % 4 == 1) ? "sip:" : "";
			for (size_t k = 0; k < len; k++)
				in += kAlphabet[pick(rng)];
		}
		else {
			in = kUris[rng() % kUris.size()];
			const int edits = 1 + static_cast<int>(rng() % 3);
			for (int k = 0; k < edits; k++) {
				const size_t at =
					in.empty() ? 0 : rng() % in.size();
				switch (rng() % 3) {
				case 0:
					in.insert(at, 1, kAlphabet[pick(rng)]);
					break;
				case 1:
					if (!in.empty())
						in.erase(at, 1);
					break;
				default:
					if (!in.empty())
						in[at] = kAlphabet[pick(rng)];
					break;
				}
			}
		}
		const std::string diff = uri_difference(in);
		if (!diff.empty()) {
			++failures;
			ADD_FAILURE() << "URI \"" << in << "\": " << diff;
		}
	}
}

// Content-Type through the message decoder against libre's decoder on the
// same header value.
TEST(SipUriQuickPath, ContentTypeSameAsLibre)
{
	const std::vector<std::string> values = {
		"application/sdp",
		"message/sipfrag;version=2.0",
		"message/sipfrag ; version=2.0",
		"application/sdp;",
		"Application/SDP",
		"multipart/mixed;boundary=\"a b\"",
		"application / sdp",
		"application/sdp x",
		"a/b/c",
		"text/plain+x.y-z_1",
		"x",
		"/sdp",
		"application/",
		"application/;charset=utf-8",
		"a;b/c",
		"app\"lication/sdp",
	};
	for (const auto &v : values) {
		const std::string text = "SIP/2.0 200 OK\r\nContent-Type: " +
					 v + "\r\nContent-Length: 0\r\n\r\n";
		Decoded d(text);
		ASSERT_NE(d.mb, nullptr);
		// Both decoders read the same bytes: the decoded buffer.
		const char *const base =
			reinterpret_cast<const char *>(d.mb->buf);
		struct msg_ctype ref;
		std::memset(&ref, 0, sizeof(ref));
		const struct pl val = {base + text.find(v), v.size()};
		const int e_ref = msg_ctype_decode(&ref, &val);
		const auto at = [base](const struct pl &pl) {
			return Span{pl.p ? static_cast<long>(pl.p - base) : -1L,
				    pl.l};
		};

		EXPECT_EQ(d.err, e_ref) << "Content-Type \"" << v << "\"";
		if (d.err || e_ref)
			continue;
		EXPECT_EQ(at(d.msg->ctyp.type), at(ref.type)) << v;
		EXPECT_EQ(at(d.msg->ctyp.subtype), at(ref.subtype)) << v;
		EXPECT_EQ(at(d.msg->ctyp.params), at(ref.params)) << v;
	}
}

// Each decoded message gets its own tag, also when decoding outruns one
// batch of the random source, and none is zero-filled.
TEST(SipUriQuickPath, MessageTagsStayDistinctAcrossBatches)
{
	std::vector<uint64_t> tags;
	for (int i = 0; i < 200; i++) {
		Decoded d("SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n");
		ASSERT_EQ(d.err, 0);
		tags.push_back(d.msg->tag);
	}
	std::vector<uint64_t> sorted = tags;
	std::sort(sorted.begin(), sorted.end());
	EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()),
		  sorted.end());
	EXPECT_EQ(std::count(tags.begin(), tags.end(), 0U), 0);
}

} // namespace
