// Text rules of the transfer: sipfrag bodies, cancel tokens, user classes,
// the URI note and target validation against the account's registrar.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sip_core_baresip_api.h"
#include "sip_core_baresip_product.hpp"

namespace {

// Checks the text rules of the transfer by feeding tables of strings to the parsers and comparing
// class, status, note or refusal reason. Most parsers are called directly. Target validation also
// reports through log notes, which a NoteLog collects: it registers itself as the handler when
// built and unregisters when destroyed, so it must live across the calls whose notes a test reads.
// BlindTarget keeps such a log with an account and host rules, and its check() turns the outcome
// into one word for the tables.
struct NoteLog {
	std::vector<std::string> lines;
	static void on(const char *line, void *ctx)
	{
		// The handler is a plain function, so the object comes back through the context pointer;
		// the line is copied into a string.
		static_cast<NoteLog *>(ctx)->lines.emplace_back(line);
	}
	NoteLog()
	{
		sip_core_baresip_registration_failure_handler(on, this);
	}
	~NoteLog()
	{
		// Without this the handler would keep the address of a dead object.
		sip_core_baresip_registration_failure_handler(nullptr, this);
	}
};

// Both outputs may be null, for callers that only ask whether the body is valid.
bool fragment(const std::string &body, uint16_t *status = nullptr,
	      bool *answer = nullptr)
{
	return blind_fragment_body(
		reinterpret_cast<const uint8_t *>(body.data()), body.size(),
		status, answer);
}

TEST(BlindFragment, AcceptsOnlyTheReportShapes)
{
	struct Row {
		std::string body;
		bool ok;
		uint16_t status;
		bool answer;
	};
	// The status line without its text takes 14 bytes, 12 up to the space and 2 for the line end,
	// so the padded line is exactly 160 long.
	const std::string pad(160 - 14, 'x');
	// A report is a status line from 100 to 699, then at most a CSeq line and one blank line. Only
	// a 200 with CSeq method INVITE counts as an answer; BYE or 486 is valid but no answer. The
	// header name may be in any case, the method may not.
	const std::vector<Row> rows = {
		{"SIP/2.0 100 \r\n", true, 100, false},		   // 14 bytes
		{"SIP/2.0 10 \r\n", false, 0, false},		   // 13 bytes
		{"SIP/2.0 200 " + pad + "\r\n", true, 200, false}, // 160
		{"SIP/2.0 200 " + pad + "x\r\n", false, 0, false}, // 161
		{"SIP/2.0 099 Early\r\n", false, 0, false},
		{"SIP/2.0 699 Last\r\n", true, 699, false},
		{"SIP/2.0 700 Beyond\r\n", false, 0, false},
		{"SIP/2.0 180 Ringing\r\n\r\n", true, 180, false},
		{"SIP/2.0 200 OK\r\nCSeq: 1 INVITE\r\n", true, 200, true},
		{"SIP/2.0 200 OK\r\ncseq:\t7 INVITE\r\n\r\n", true, 200, true},
		{"SIP/2.0 200 OK\r\nCSeq: 7 BYE\r\n", true, 200, false},
		{"SIP/2.0 486 Busy\r\nCSeq: 7 INVITE\r\n", true, 486, false},
		{"SIP/2.0 200 OK\r\nCSeq: 7 invite\r\n", false, 0, false},
		{"SIP/2.0 200 OK\r\nCSeq: 7INVITE\r\n", false, 0, false},
		{"SIP/2.0 200 OK\r\nCSeq: x INVITE\r\n", false, 0, false},
		{"SIP/2.0 200 OK\r\nCSeq: 99999999999 INVITE\r\n", false, 0,
		 false},
		{"SIP/2.0 200 OK\r\nCSeq: 7 INVITE", false, 0, false},
		{"SIP/2.0 200 OK\r\nFrom: <sip:a@b>\r\n", false, 0, false},
		{"SIP/2.0 200 OK\r\nCSeq: 7 INVITE\r\nX: y\r\n", false, 0,
		 false},
		{"SIP/2.0 200 OK\r\n\r\n\r\n", false, 0, false},
		{"SIP/2.0 200 O\x01K\r\n", false, 0, false},
		{"SIP/2.0 200 OK\n\r\n", false, 0, false},
		{"SIP/2.0 200 OK", false, 0, false},
		{"SIP/1.0 200 OK\r\n", false, 0, false},
		{"SIP/2.0 200OK\r\n\r\n", false, 0, false},
	};
	for (const Row &r : rows) {
		// Start values no row expects together, so a refused body must set the status to 0 and the
		// answer to false.
		uint16_t status = 1;
		bool answer = true;
		EXPECT_EQ(r.ok, fragment(r.body, &status, &answer)) << r.body;
		EXPECT_EQ(r.status, status) << r.body;
		EXPECT_EQ(r.answer, answer) << r.body;
	}
}

TEST(BlindCancelToken, OnlyTheExactProvisionalBodyCarriesOne)
{
	const std::string hex = "0123456789abcdef0123456789abcdef";
	const std::string good =
		"SIP/2.0 100 quorVanex-cancel-subscribe-v2=" + hex + "\r\n";
	// 12 bytes of status, 30 of mark, 32 digits and 2 for the line end.
	ASSERT_EQ(76u, good.size());
	struct Row {
		std::string body;
		bool ok;
	};
	std::string upper = good;
	// The digits start at offset 42, so this turns the ninth one into a capital.
	upper[50] = 'A';
	std::string mark = good;
	// Offset 12 is the first letter of the mark, which is compared with its case.
	mark[12] = 'Q';
	const std::vector<Row> rows = {
		{good, true},
		{"SIP/2.0 100 quorVanex-cancel-subscribe-v2=" + hex.substr(1) +
			 "\r\n",
		 false}, // 75 bytes
		{"SIP/2.0 100 quorVanex-cancel-subscribe-v2=" + hex + "0\r\n",
		 false}, // 77 bytes
		{upper, false},
		{mark, false},
		{"SIP/2.0 100 quorVanex-cancel-subscribe-v2=" + hex + "\n\n",
		 false},
	};
	for (const Row &r : rows) {
		char token[33] = "";
		EXPECT_EQ(r.ok, blind_cancel_token_body(
					reinterpret_cast<const uint8_t *>(
						r.body.data()),
					r.body.size(), token))
			<< r.body;
		if (r.ok) {
			EXPECT_EQ(hex, token);
		}
	}
	// The body with the token is also an ordinary progress report, so the general check must let
	// it through.
	EXPECT_TRUE(fragment(good));
}

TEST(BlindUser, Classes)
{
	struct Row {
		std::string user;
		blind_user_class kind;
	};
	// The limits are 15 digits and 64 characters. One digit more is still its own class,
	// NUMBER_LONG, but with a leading plus it falls to OTHER, as a space or a percent sign does.
	const std::vector<Row> rows = {
		{"", BLIND_USER_NONE},
		{"+48123456789", BLIND_USER_NUMBER},
		{"123456789012345", BLIND_USER_NUMBER},
		{"1234567890123456", BLIND_USER_NUMBER_LONG},
		{"+1234567890123456", BLIND_USER_OTHER},
		{"alice", BLIND_USER_ALPHA},
		{"alice7", BLIND_USER_ALNUM},
		{"front.desk", BLIND_USER_IDENTIFIER},
		{"a_b-c", BLIND_USER_IDENTIFIER},
		{"al ice", BLIND_USER_OTHER},
		{"a%41", BLIND_USER_OTHER},
		{std::string(64, 'a'), BLIND_USER_ALPHA},
		{std::string(65, 'a'), BLIND_USER_OTHER},
	};
	for (const Row &r : rows) {
		EXPECT_EQ(r.kind, blind_user_kind(r.user)) << r.user;
	}
}

TEST(BlindUriNote, LayoutAndHeaderFlags)
{
	struct Row {
		std::string uri;
		std::string note;
	};
	// Header names are percent-decoded and compared in any case, so "Re%70laces" counts as
	// Replaces and also sets encoded. A piece without an equals sign counts as other.
	const std::vector<Row> rows = {
		{"sip:200@pbx.example", "user=NUMBER layout=NUMBER headers=N "
					"replaces=N require=N route=N from=N "
					"other=N encoded=N"},
		{"sip:pbx.example", "user=NONE layout=NONE headers=N "
				    "replaces=N require=N route=N from=N "
				    "other=N encoded=N"},
		{"sip:12ab@h", "user=ALNUM layout=DIGITS_LETTERS headers=N "
			       "replaces=N require=N route=N from=N other=N "
			       "encoded=N"},
		{"sip:ab12@h", "user=ALNUM layout=LETTERS_DIGITS headers=N "
			       "replaces=N require=N route=N from=N other=N "
			       "encoded=N"},
		{"sip:a1b@h", "user=ALNUM layout=MIXED headers=N replaces=N "
			      "require=N route=N from=N other=N encoded=N"},
		{"sip:bob@h", "user=ALPHA layout=OTHER headers=N replaces=N "
			      "require=N route=N from=N other=N encoded=N"},
		{"sip:200@h?Re%70laces=x%40y&require=100rel",
		 "user=NUMBER layout=NUMBER headers=T replaces=T require=T "
		 "route=N from=N other=N encoded=T"},
		{"sip:200@h?Route=a&FROM=b&Subject=c",
		 "user=NUMBER layout=NUMBER headers=T replaces=N require=N "
		 "route=T from=T other=T encoded=N"},
		{"sip:200@h?broken", "user=NUMBER layout=NUMBER headers=T "
				     "replaces=N require=N route=N from=N "
				     "other=T encoded=N"},
	};
	for (const Row &r : rows) {
		EXPECT_EQ("BLIND_REFER uri stage=RX " + r.note,
			  blind_uri_note(r.uri, "RX"))
			<< r.uri;
	}
	NoteLog notes;
	const std::string uri = "sip:200@h";
	// Takes pointer and length and writes the same note to the log instead of returning it.
	blind_uri_categories(uri.data(), uri.size(), "TX");
	ASSERT_EQ(1u, notes.lines.size());
	EXPECT_EQ(0u, notes.lines[0].find("BLIND_REFER uri stage=TX user="));
}

class BlindTarget : public ::testing::Test {
      protected:
	NoteLog notes;
	// 64 characters, the longest user allowed, and the terminating zero.
	char user[65] = {};
	char uri[768] = {};
	// Port 0 means none was configured; the accepted targets then carry 5060.
	blind_account_uri_t account{"pbx.example", 0};
	blind_host_rules_t rules{false, "sip.operator.example", "192.0.2.10"};

	// "" when accepted, else the refusal reason of the note.
	std::string check(const std::string &text)
	{
		notes.lines.clear();
		// An accepted target must leave no note and a refused one exactly one. The two odd words
		// returned otherwise match no expected reason, so the table row fails.
		if (blind_target_for(account, rules, text, user, uri))
			return notes.lines.empty() ? "" : "NOTE?";
		if (notes.lines.size() != 1 ||
		    notes.lines[0].rfind("BLIND_REFER reject=", 0) != 0)
			return "NO_NOTE";
		// 19 is the length of "BLIND_REFER reject=".
		return notes.lines[0].substr(19);
	}
};

TEST_F(BlindTarget, RefusalsCarryTheirReason)
{
	struct Row {
		std::string text;
		std::string reason;
	};
	// Several texts break more than one rule or come close to it, so the reason also shows which
	// check speaks. With the right host, port 5070 is refused for the port; the address from the
	// rules is refused as a host because this account uses a name.
	const std::vector<Row> rows = {
		{"", "LENGTH"},
		{std::string(768, '1'), "LENGTH"},
		{"sip:200@pbx.example\x01", "URI_SYNTAX"},
		{"sip:200@pbx.example\x7f", "URI_SYNTAX"},
		{"<sip:200@pbx.example", "URI_SYNTAX"},
		{"no uri here", "URI_SYNTAX"},
		{"sips:200@pbx.example", "SCHEME"},
		{"tel:200", "SCHEME"},
		{"sip:200@pbx.example;transport=tcp", "URI_OPTIONS"},
		{"sip:200@pbx.example;transport=udp;transport=udp",
		 "URI_OPTIONS"},
		{"sip:200:secret@pbx.example", "URI_OPTIONS"},
		{"sip:200@pbx.example/path", "URI_OPTIONS"},
		{"sip:200@pbx.example:0", "PORT"},
		{"sip:200@pbx.example:65536", "PORT"},
		{"sip:200@pbx.example:5o60", "PORT"},
		{"sip:pbx.example:x", "PORT"},
		{"sip:200@other.example", "HOST"},
		{"sip:200@192.0.2.10", "HOST"},
		{"sip:200@pbx.example:5070", "PORT"},
		{"sip:pbx.example", "USER"},
		{"sip:al%20ice@pbx.example", "USER"},
		{"sip:" + std::string(65, 'a') + "@pbx.example", "USER"},
		{"sip:1234567890123456@pbx.example", "USER"},
	};
	for (const Row &r : rows) {
		EXPECT_EQ(r.reason, check(r.text)) << r.text;
	}
}

TEST_F(BlindTarget, AcceptedTargetsReferToTheAccountsRegistrar)
{
	struct Row {
		std::string text;
		std::string user;
		std::string uri;
	};
	// The result is rebuilt from the user and the account's own host and port. Display name,
	// parameters and headers are dropped, and case or a final dot in the host does not matter. A
	// URI with only digits as its host is read as that user.
	const std::vector<Row> rows = {
		{"+48600100200", "+48600100200",
		 "sip:+48600100200@pbx.example:5060"},
		{"sip:200@PBX.Example.", "200", "sip:200@pbx.example:5060"},
		{"\"Desk\" <sip:front.desk@pbx.example:5060;user=phone>",
		 "front.desk", "sip:front.desk@pbx.example:5060"},
		{"sip:alice@pbx.example;Transport=UDP;user=phone?X=1", "alice",
		 "sip:alice@pbx.example:5060"},
		{"sip:4711", "4711", "sip:4711@pbx.example:5060"},
		{"sip:4711;user=phone", "", ""}, // host number with params
	};
	for (const Row &r : rows) {
		const std::string reason = check(r.text);
		if (r.user.empty()) {
			// Any reason will do for this row.
			EXPECT_NE("", reason) << r.text;
			continue;
		}
		EXPECT_EQ("", reason) << r.text;
		EXPECT_EQ(r.user, user) << r.text;
		EXPECT_EQ(r.uri, uri) << r.text;
	}
}

TEST_F(BlindTarget, AddressesAndTheRegistrarPair)
{
	account = {"192.0.2.10", 5080};
	EXPECT_EQ("", check("sip:200@192.0.2.10:5080"));
	EXPECT_EQ("sip:200@192.0.2.10:5080", std::string(uri));
	EXPECT_EQ("PORT", check("sip:200@192.0.2.10:5060"));
	EXPECT_EQ("", check("sip:200@192.0.2.10")); // no port: the account's
	EXPECT_EQ("HOST", check("sip:200@sip.operator.example:5080"));
	// With the profile on, the operator's name may stand for the registrar's address; the same
	// text was refused one step earlier.
	rules.profile = true;
	EXPECT_EQ("", check("sip:200@SIP.operator.example:5080"));
	// The name only passes the check: the URI still carries the account's address and port.
	EXPECT_EQ("sip:200@192.0.2.10:5080", std::string(uri));

	account = {"::1", 0};
	// Addresses are compared by value, so another spelling of ::1 matches, and the result uses the
	// account's spelling in brackets.
	EXPECT_EQ("", check("sip:200@[0:0::1]"));
	EXPECT_EQ("sip:200@[::1]:5060", std::string(uri));

	account = {"", 0};
	// The number itself is fine; an account without a host has no registrar to refer to.
	EXPECT_EQ("LENGTH", check("200"));
}

} // namespace
