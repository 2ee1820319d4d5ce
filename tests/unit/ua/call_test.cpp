// Call object: instance ids, creation arguments, line numbers, the
// caller snapshot (decode rules and consistency of stored snapshots) and
// the capability root with doubles of the call owner.
#include "ua_fixture.hpp"

#include <cstring>

extern "C" {
#include "core.h"
}

namespace zt::test::uahooks {
// Switches of the doubled call owner: the first two set what its begin and release return, the
// third counts release calls. They are globals and outlive a test, so a test that sets an error
// must put back 0.
extern int owner_begin_result;
extern int owner_release_result;
extern int owner_release_calls;
} // namespace zt::test::uahooks

namespace {

using zt::test::UaFixture;
namespace hooks = zt::test::uahooks;

// A decoded INVITE built from header lines.
struct Msg {
	// From is left to the caller, so a case can omit it, repeat it or use its short form.
	// Content-Length follows the given headers directly, so each of them must end in CRLF.
	explicit Msg(const std::string &headers,
		     const std::string &method = "INVITE")
	{
		const std::string text =
			method +
			" sip:bob@127.0.0.1 SIP/2.0\r\n"
			"Via: SIP/2.0/UDP 127.0.0.1:5070;branch="
			"z9hG4bKx\r\n"
			"To: <sip:bob@127.0.0.1>\r\n"
			"Call-ID: c1\r\nCSeq: 1 " +
			method + "\r\n" + headers + "Content-Length: 0\r\n\r\n";
		mb = mbuf_alloc(text.size());
		mbuf_write_mem(mb,
			       reinterpret_cast<const uint8_t *>(text.data()),
			       text.size());
		// Writing left the position at the end of the buffer; the decoder reads from the position
		// onwards.
		mb->pos = 0;
		// The error is kept for the test to check, because fatal gtest assertions cannot be used
		// in a constructor.
		err = sip_msg_decode(&msg, mb);
	}
	// Drops the references to the message and its buffer. A copied Msg would drop them a second
	// time, so use instances in place.
	~Msg()
	{
		mem_deref(msg);
		mem_deref(mb);
	}
	struct mbuf *mb = nullptr;
	struct sip_msg *msg = nullptr;
	int err = 0;
};

// privacy is the expected verdict: 0 for unknown, 1 for withheld, 2 for presented. Only 2 comes
// with a user. method stands last with a default, so most rows can leave it out.
struct CallerCase {
	const char *name;
	std::string headers;
	uint32_t privacy;
	std::string user;
	std::string method = "INVITE";
};

std::string from(const std::string &user, const std::string &scheme = "sip")
{
	return "From: <" + scheme + ":" + user + "@example.com>;tag=f\r\n";
}

TEST(CallerSnapshot, DecodeRules)
{
	const std::string digits64(64, '7');
	const std::string digits65(65, '7');
	// The rows fix how the headers combine. A malformed or unknown Privacy value gives 0, not 1.
	// The token header is recognised but withholds nothing alone: it gives 0, while header with id
	// gives 1. none keeps what From says, so 123 is presented and anonymous stays withheld.
	const std::vector<CallerCase> cases = {
		{"anonymous", from("anonymous"), 1, ""},
		{"anonymous any case", from("AnOnYmOuS"), 1, ""},
		{"plus and five digits", from("+48123"), 2, "+48123"},
		{"star and hash", from("*21#"), 2, "*21#"},
		{"64 digits", from(digits64), 2, digits64},
		{"65 digits", from(digits65), 0, ""},
		{"lone plus", from("+"), 0, ""},
		{"plus not first", from("12+3"), 0, ""},
		{"letter", from("12a3"), 0, ""},
		{"sips", from("123", "sips"), 2, "123"},
		{"SIP upper case", from("123", "SIP"), 2, "123"},
		{"tel scheme", "From: <tel:+48123>;tag=f\r\n", 0, ""},
		{"compact form", "f: <sip:555@example.com>;tag=f\r\n", 2,
		 "555"},
		{"two From", from("1") + from("2"), 0, ""},
		{"From and f", from("1") + "f: <sip:2@example.com>;tag=g\r\n",
		 0, ""},
		{"not INVITE", from("123"), 0, "", "OPTIONS"},
		{"privacy id", from("123") + "Privacy: id\r\n", 1, ""},
		{"privacy user", from("123") + "Privacy: user\r\n", 1, ""},
		{"privacy header", from("123") + "Privacy: header\r\n", 0, ""},
		{"privacy session", from("123") + "Privacy: session\r\n", 0,
		 ""},
		{"privacy none", from("123") + "Privacy: none\r\n", 2, "123"},
		{"privacy none anonymous",
		 from("anonymous") + "Privacy: none\r\n", 1, ""},
		{"privacy NONE case", from("123") + "Privacy: NoNe\r\n", 2,
		 "123"},
		{"user then critical",
		 from("123") + "Privacy: user;critical\r\n", 1, ""},
		{"blanks around tokens",
		 from("123") + "Privacy:  header ;\tid \r\n", 1, ""},
		{"critical alone", from("123") + "Privacy: critical\r\n", 0,
		 ""},
		{"critical not last",
		 from("123") + "Privacy: id;critical;user\r\n", 0, ""},
		{"empty token", from("123") + "Privacy: id;;user\r\n", 0, ""},
		{"trailing semicolon", from("123") + "Privacy: id;\r\n", 0, ""},
		{"blank between tokens", from("123") + "Privacy: id user\r\n",
		 0, ""},
		{"unknown token", from("123") + "Privacy: foo\r\n", 0, ""},
		{"repeated token", from("123") + "Privacy: id;id\r\n", 0, ""},
		{"none not alone", from("123") + "Privacy: none;id\r\n", 0, ""},
		{"two Privacy headers",
		 from("123") + "Privacy: none\r\nPrivacy: none\r\n", 0, ""},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Msg m(c.headers, c.method);
		ASSERT_EQ(m.err, 0);
		call_product_caller_snapshot_v1 snap;
		// Filled with a non-zero pattern, so a byte the decoder fails to set shows up in the
		// checks below.
		memset(&snap, 0xa5, sizeof(snap));
		// Returns 0 even for a caller it cannot use; the verdict is in privacy, not in the return
		// value.
		ASSERT_EQ(call_product_caller_decode_v1(&snap, m.msg), 0);
		EXPECT_EQ(snap.privacy, c.privacy);
		EXPECT_EQ(snap.user_size, c.user.size());
		// Built from the explicit size, so the check does not depend on a terminator after the
		// user.
		EXPECT_EQ(std::string(reinterpret_cast<char *>(snap.user),
				      snap.user_size),
			  c.user);
		// For "+48123" the size is 6, so bytes 6 and up must be 0. A stored snapshot with a stray
		// byte there is refused, as StoredConsistency shows.
		for (size_t i = snap.user_size; i < sizeof(snap.user); i++)
			ASSERT_EQ(snap.user[i], 0) << i;
	}
}

TEST(CallerSnapshot, DecodeArguments)
{
	call_product_caller_snapshot_v1 snap;
	memset(&snap, 0xa5, sizeof(snap));
	EXPECT_EQ(call_product_caller_decode_v1(nullptr, nullptr), EINVAL);
	EXPECT_EQ(call_product_caller_decode_v1(&snap, nullptr), EINVAL);
	// A refused decode must not leave old caller data in the output.
	EXPECT_EQ(snap.privacy, 0u); // wiped
	EXPECT_EQ(snap.user_size, 0u);
}

TEST(CallerSnapshot, StoredConsistency)
{
	// size is kept apart from user so that a row can declare a length its text does not have.
	struct Stored {
		const char *name;
		uint32_t privacy, size;
		std::string user;
		int off_byte; // index of a stray non-zero byte, or -1
		int err;
	};
	const Stored cases[] = {
		{"empty", 0, 0, "", -1, 0},
		{"withheld", 1, 0, "", -1, 0},
		{"presented", 2, 3, "123", -1, 0},
		{"withheld with stray byte", 1, 0, "", 5, EBADMSG},
		{"unknown with size", 0, 1, "1", -1, EBADMSG},
		{"presented byte after size", 2, 3, "123", 10, EBADMSG},
		{"presented empty", 2, 0, "", -1, EBADMSG},
		{"presented bad user", 2, 3, "1a3", -1, EBADMSG},
		{"presented size 65", 2, 65, "", -1, EBADMSG},
		{"privacy 3", 3, 0, "", -1, EBADMSG},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		call_product_caller_snapshot_v1 st{}, out;
		st.privacy = c.privacy;
		st.user_size = c.size;
		// Copies the real length of the text, not the declared size, so the row that declares 65
		// copies nothing and is refused for its size.
		memcpy(st.user, c.user.data(), c.user.size());
		// Set after the copy, at an index past the declared size: byte 10 for a user of 3.
		if (c.off_byte >= 0)
			st.user[c.off_byte] = '9';
		memset(&out, 0xa5, sizeof(out));
		EXPECT_EQ(product_caller_copy(&out, &st), c.err);
		if (c.err) {
			// Compares the whole struct, so neither the fill pattern nor part of the refused
			// caller may remain.
			const call_product_caller_snapshot_v1 zero{};
			EXPECT_EQ(memcmp(&out, &zero, sizeof(out)), 0);
		}
		else {
			EXPECT_EQ(out.privacy, c.privacy);
			EXPECT_EQ(out.user_size, c.size);
		}
	}

	call_product_caller_snapshot_v1 out;
	memset(&out, 0xa5, sizeof(out));
	// A missing call is an error too, and the output is still cleared.
	EXPECT_EQ(call_product_caller_get_v1(&out, nullptr), EINVAL);
	EXPECT_EQ(out.privacy, 0u);
	EXPECT_EQ(call_product_caller_get_v1(nullptr, nullptr), EINVAL);
}

class CallObject : public UaFixture {
      protected:
	// Creates a call directly on the given list, so line numbers start at 1 there whatever calls
	// the user agent has. Returns the error instead of asserting, because one test expects a
	// failure.
	int alloc(struct call **callp, struct list *lst)
	{
		struct call_prm prm {};
		sa_set_str(&prm.laddr, "127.0.0.1", 0);
		prm.af = AF_INET;
		prm.use_rtp = true;
		return call_alloc(callp, conf_config(), lst, "Bob",
				  "sip:bob@127.0.0.1", ua_account(ua), ua, &prm,
				  nullptr, nullptr, nullptr, nullptr, nullptr);
	}
};

TEST_F(CallObject, IdsGrowAndAFailedCreationSpendsOne)
{
	start();
	struct list lst = LIST_INIT;
	struct call *a = nullptr, *b = nullptr;

	ASSERT_EQ(alloc(&a, &lst), 0);
	ASSERT_EQ(alloc(&b, &lst), 0);
	const uint64_t n = call_product_instance_id_v1(a);
	// Zero is what a null call reports, so a real call must never have it.
	EXPECT_GE(n, 1u);
	EXPECT_EQ(call_product_instance_id_v1(b), n + 1);
	EXPECT_EQ(call_linenum(a), 1u);
	EXPECT_EQ(call_linenum(b), 2u);
	// Both lines must be free again before the loop below, which needs the full range from 1 to
	// 255.
	mem_deref(a);
	mem_deref(b);

	// fill lines 1..255; the 256th has no line and spends an id
	std::vector<struct call *> calls;
	for (int i = 0; i < 255; i++) {
		struct call *c = nullptr;
		ASSERT_EQ(alloc(&c, &lst), 0);
		calls.push_back(c);
	}
	EXPECT_EQ(call_linenum(calls.back()), 255u);
	// The failed creation below uses up last + 1, although no call comes out of it.
	const uint64_t last = call_product_instance_id_v1(calls.back());
	struct call *none = nullptr;
	EXPECT_EQ(alloc(&none, &lst), ENOENT);
	EXPECT_EQ(none, nullptr);

	// a freed line is taken again, with a new id
	mem_deref(calls[9]);
	calls.erase(calls.begin() + 9);
	struct call *c = nullptr;
	ASSERT_EQ(alloc(&c, &lst), 0);
	EXPECT_EQ(call_linenum(c), 10u);
	EXPECT_EQ(call_product_instance_id_v1(c), last + 2);
	calls.push_back(c);

	for (auto *x : calls)
		mem_deref(x);
	EXPECT_TRUE(list_isempty(&lst));
}

TEST_F(CallObject, CreationArgumentsAndDefaults)
{
	start();
	struct list lst = LIST_INIT;
	struct call_prm prm {};
	struct call *call = nullptr;
	struct config *cfg = conf_config();
	struct account *acc = ua_account(ua);

	// Each of these five calls lacks exactly one argument: the parameters, the configuration, the
	// peer address, the account or the user agent. Everything else is valid, so the EINVAL can
	// only be due to that one.
	EXPECT_EQ(call_alloc(&call, cfg, &lst, nullptr, "sip:a@b", acc, ua,
			     nullptr, nullptr, nullptr, nullptr, nullptr,
			     nullptr),
		  EINVAL);
	EXPECT_EQ(call_alloc(&call, nullptr, &lst, nullptr, "sip:a@b", acc, ua,
			     &prm, nullptr, nullptr, nullptr, nullptr, nullptr),
		  EINVAL);
	EXPECT_EQ(call_alloc(&call, cfg, &lst, nullptr, nullptr, acc, ua, &prm,
			     nullptr, nullptr, nullptr, nullptr, nullptr),
		  EINVAL);
	EXPECT_EQ(call_alloc(&call, cfg, &lst, nullptr, "sip:a@b", nullptr, ua,
			     &prm, nullptr, nullptr, nullptr, nullptr, nullptr),
		  EINVAL);
	EXPECT_EQ(call_alloc(&call, cfg, &lst, nullptr, "sip:a@b", acc, nullptr,
			     &prm, nullptr, nullptr, nullptr, nullptr, nullptr),
		  EINVAL);

	ASSERT_EQ(alloc(&call, &lst), 0);
	EXPECT_EQ(call_state(call), CALL_STATE_IDLE);
	// -1 means that no delay is set, which keeps it distinct from a delay of 0.
	EXPECT_EQ(call_answer_delay(call), -1);
	EXPECT_STREQ(call_statename(call), "IDLE");
	EXPECT_FALSE(call_product_busy_rejectable_v1(call));
	EXPECT_EQ(call_product_dialog_v1(call), nullptr);
	mem_deref(call);

	// accessors without call
	EXPECT_EQ(call_product_instance_id_v1(nullptr), 0u);
	EXPECT_EQ(call_state(nullptr), CALL_STATE_UNKNOWN);
	EXPECT_EQ(call_answer_delay(nullptr), -1);
	EXPECT_STREQ(call_state_name(CALL_STATE_UNKNOWN), "UNKNOWN");
	EXPECT_STREQ(call_state_name(static_cast<enum call_state>(9)), "???");
	EXPECT_FALSE(call_product_busy_rejectable_v1(nullptr));
	EXPECT_EQ(call_product_dialog_v1(nullptr), nullptr);
	EXPECT_EQ(call_msg_src(nullptr, nullptr), EINVAL);
}

// Walks one call through the life of its root: refused arguments, a refusal by the owner, a
// successful begin, a failed release and the retry during destruction. The reference count of the
// SIP stack shows at each stage whether the root still holds it.
TEST_F(CallObject, CapabilityRoot)
{
	start();
	struct list lst = LIST_INIT;
	struct call *call = nullptr;
	ASSERT_EQ(alloc(&call, &lst), 0);
	struct sip *sip = uag_sip();

	// One argument is missing or zero in each of these four calls.
	EXPECT_EQ(product_call_tx_root_begin(nullptr, sip, 1, 1), EINVAL);
	EXPECT_EQ(product_call_tx_root_begin(call, nullptr, 1, 1), EINVAL);
	EXPECT_EQ(product_call_tx_root_begin(call, sip, 0, 1), EINVAL);
	EXPECT_EQ(product_call_tx_root_begin(call, sip, 1, 0), EINVAL);
	EXPECT_EQ(product_call_tx_root_release(nullptr), EINVAL);
	EXPECT_EQ(product_call_tx_root_release(call), 0); // nothing held

	// the owner refuses: nothing held, the stack reference dropped
	const uint32_t refs = mem_nrefs(sip);
	hooks::owner_begin_result = EBUSY;
	EXPECT_EQ(product_call_tx_root_begin(call, sip, 1, 1), EBUSY);
	// Back at the starting count, so a refused begin leaks no reference to the stack.
	EXPECT_EQ(mem_nrefs(sip), refs);
	hooks::owner_begin_result = 0;

	ASSERT_EQ(product_call_tx_root_begin(call, sip, 7, 1), 0);
	EXPECT_EQ(mem_nrefs(sip), refs + 1);
	// A call holds one root at a time; a second begin fails even with the same values.
	EXPECT_EQ(product_call_tx_root_begin(call, sip, 7, 1), EINVAL);

	// a failed release keeps lease, root and stack reference ...
	hooks::owner_release_result = EBUSY;
	// Cleared here so that the count below covers just the explicit release and the one tried by
	// the destructor.
	hooks::owner_release_calls = 0;
	EXPECT_EQ(product_call_tx_root_release(call), EBUSY);
	EXPECT_EQ(mem_nrefs(sip), refs + 1);

	// ... and the destructor keeps the call alive
	mem_deref(call);
	// One call came from the explicit release, the other from the destructor. That one failed too,
	// so the destructor took a new reference and the call is still in the list.
	EXPECT_EQ(hooks::owner_release_calls, 2);
	EXPECT_FALSE(list_isempty(&lst));

	// Must come before the last mem_deref, so that the destructor's second attempt succeeds and
	// the call can go. It also leaves the switch at 0 for later tests.
	hooks::owner_release_result = 0;
	mem_deref(call); // the reference the destructor took
	EXPECT_TRUE(list_isempty(&lst));
	EXPECT_EQ(mem_nrefs(sip), refs);
}

} // namespace
