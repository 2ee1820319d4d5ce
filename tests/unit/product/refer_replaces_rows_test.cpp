// The Replaces header of a received attended REFER's Refer-To is decoded and
// checked by the same rules as the Replaces a consultation writes and an
// incoming INVITE is matched by: anything those rules refuse is refused
// here too (the REFER is then answered 403).
#include <gtest/gtest.h>

#include <string>

#include "sip_core_baresip_product.hpp"

namespace {

struct Row {
	const char *name;
	std::string headers;
	bool ok;
	std::string replaces; // decoded, when taken
};

TEST(ReferReplacesRows, DecodedValueFollowsTheReplacesRules)
{
	const std::string tags = "%3Bto-tag%3Da%3Bfrom-tag%3Db";
	const std::string call_id_255(255, 'c');
	const std::string tag_127(127, 't');
	const Row rows[] = {
		{"plain", "?Replaces=abc%40h" + tags, true,
		 "abc@h;to-tag=a;from-tag=b"},
		{"names in any case",
		 "?Replaces=abc%3BTO-TAG%3Da%3BFrom-Tag%3Db", true,
		 "abc;TO-TAG=a;From-Tag=b"},
		{"every tag mark",
		 "?Replaces=abc%3Bto-tag%3D-.!%25*_%2B%60'~%3Bfrom-tag%3Db",
		 true, "abc;to-tag=-.!%*_+`'~;from-tag=b"},
		{"longest parts",
		 "?Replaces=" + call_id_255 + "%3Bto-tag%3D" + tag_127 +
			 "%3Bfrom-tag%3D" + std::string(111, 'f'),
		 true,
		 call_id_255 + ";to-tag=" + tag_127 +
			 ";from-tag=" + std::string(111, 'f')},
		// Refused forms.
		{"early-only flag", "?Replaces=abc" + tags + "%3Bearly-only",
		 false, ""},
		{"early-only with a value",
		 "?Replaces=abc" + tags + "%3Bearly-only%3D1", false, ""},
		{"another parameter", "?Replaces=abc" + tags + "%3Bx%3Dy",
		 false, ""},
		{"tag repeated", "?Replaces=abc" + tags + "%3Bto-tag%3Dc",
		 false, ""},
		{"empty tag", "?Replaces=abc%3Bto-tag%3D%3Bfrom-tag%3Db", false,
		 ""},
		{"missing from-tag", "?Replaces=abc%3Bto-tag%3Da", false, ""},
		{"empty call-id", "?Replaces=%3Bto-tag%3Da%3Bfrom-tag%3Db",
		 false, ""},
		{"decoded space in the call-id", "?Replaces=ab%20c" + tags,
		 false, ""},
		{"decoded space in a tag",
		 "?Replaces=abc%3Bto-tag%3Da%20b%3Bfrom-tag%3Db", false, ""},
		{"percent sign in the call-id", "?Replaces=ab%25c" + tags,
		 false, ""},
		{"angle bracket in the call-id", "?Replaces=ab%3Cc" + tags,
		 false, ""},
		{"question mark in the call-id", "?Replaces=ab%3Fc" + tags,
		 false, ""},
		{"ampersand in the call-id", "?Replaces=ab%26c" + tags, false,
		 ""},
		{"at sign in a tag",
		 "?Replaces=abc%3Bto-tag%3Da%40b%3Bfrom-tag%3Db", false, ""},
		{"slash in a tag",
		 "?Replaces=abc%3Bto-tag%3Da%3Bfrom-tag%3Db%2Fc", false, ""},
		{"call-id of 256 bytes",
		 "?Replaces=" + std::string(256, 'c') + tags, false, ""},
		{"tag of 128 bytes",
		 "?Replaces=abc%3Bto-tag%3D" + std::string(128, 't') +
			 "%3Bfrom-tag%3Db",
		 false, ""},
		{"512 bytes",
		 "?Replaces=" + call_id_255 + "%3Bto-tag%3D" + tag_127 +
			 "%3Bfrom-tag%3D" + std::string(112, 'f'),
		 false, ""},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		std::string out = "stale";
		EXPECT_EQ(r.ok, blind_refer_replaces(r.headers, &out));
		if (r.ok) {
			EXPECT_EQ(r.replaces, out);
		}
	}
}

} // namespace
