// Event and Subscription-State header values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <re.h>

namespace {

// A pl with a null pointer, as for an absent parameter, becomes an empty string, so the tables
// cannot tell absent from empty.
std::string s(const pl &p)
{
	return p.p ? std::string(p.p, p.l) : std::string();
}

// The pl borrows the string's memory, so the string must outlive it; callers keep theirs in a
// named local for that reason.
pl pl_of(const std::string &v)
{
	return pl{v.data(), v.size()};
}

// When err is non-zero, event and id are not compared.
struct EventCase {
	const char *in;
	int err;
	const char *event;
	const char *id;
};

TEST(SipeventMsg, EventDecodeTable)
{
	// The accepted rows cover surrounding spaces, an upper-case parameter name and an unknown
	// parameter that is ignored; the refused ones lack an event name or have text after it without
	// a semicolon.
	const EventCase cases[] = {
		{"refer", 0, "refer", ""},
		{"refer;id=93809824", 0, "refer", "93809824"},
		{"  refer ; id=7;x=1", 0, "refer", "7"},
		{"presence;ID=5", 0, "presence", "5"},
		{"", EBADMSG, "", ""},
		{";id=3", EBADMSG, "", ""},
		{"refer junk", EBADMSG, "", ""},
	};
	for (const auto &c : cases) {
		const std::string in = c.in;
		const pl p = pl_of(in);
		sipevent_event se;
		EXPECT_EQ(c.err, sipevent_event_decode(&se, &p)) << c.in;
		if (c.err)
			continue;
		EXPECT_EQ(c.event, s(se.event)) << c.in;
		EXPECT_EQ(c.id, s(se.id)) << c.in;
	}
	EXPECT_EQ(EINVAL, sipevent_event_decode(nullptr, nullptr));
}

// A reason of -1 stands both for no reason and for an unknown one such as "weird".
struct SubstateCase {
	const char *in;
	int err;
	int state;
	int reason;
	const char *expires;
	const char *retry_after;
};

TEST(SipeventMsg, SubstateDecodeTable)
{
	const SubstateCase cases[] = {
		{"active;expires=60", 0, SIPEVENT_ACTIVE, -1, "60", ""},
		{"pending", 0, SIPEVENT_PENDING, -1, "", ""},
		{"terminated;reason=noresource", 0, SIPEVENT_TERMINATED,
		 SIPEVENT_NORESOURCE, "", ""},
		{"Terminated;reason=giveup;retry-after=30", 0,
		 SIPEVENT_TERMINATED, SIPEVENT_GIVEUP, "", "30"},
		{"terminated;reason=weird", 0, SIPEVENT_TERMINATED, -1, "", ""},
		{"sleeping", EBADMSG, 0, 0, "", ""},
		{"", EBADMSG, 0, 0, "", ""},
	};
	for (const auto &c : cases) {
		const std::string in = c.in;
		const pl p = pl_of(in);
		sipevent_substate ss;
		EXPECT_EQ(c.err, sipevent_substate_decode(&ss, &p)) << c.in;
		if (c.err)
			continue;
		EXPECT_EQ(c.state, static_cast<int>(ss.state)) << c.in;
		// "no reason" is stored as -1, outside the C enum's values:
		// read the stored bits, not the enum
		int reason = 0;
		// The copy below is only valid if the enum occupies exactly as many bytes as an int.
		static_assert(sizeof reason == sizeof ss.reason);
		std::memcpy(&reason, &ss.reason, sizeof reason);
		EXPECT_EQ(c.reason, reason) << c.in;
		EXPECT_EQ(c.expires, s(ss.expires)) << c.in;
		EXPECT_EQ(c.retry_after, s(ss.retry_after)) << c.in;
	}
}

TEST(SipeventMsg, NamesRoundTripAndOutOfRange)
{
	// Stepping with ++ relies on the states having consecutive values from active to terminated.
	for (int st = SIPEVENT_ACTIVE; st <= SIPEVENT_TERMINATED; ++st) {
		const std::string n =
			sipevent_substate_name(static_cast<sipevent_subst>(st));
		const pl p = pl_of(n);
		sipevent_substate ss;
		ASSERT_EQ(0, sipevent_substate_decode(&ss, &p));
		EXPECT_EQ(st, static_cast<int>(ss.state));
	}
	EXPECT_STREQ("noresource", sipevent_reason_name(SIPEVENT_NORESOURCE));
	// 42 and -1 match no enumerator, so the name functions must return their fallback text.
	EXPECT_STREQ("???",
		     sipevent_reason_name(static_cast<sipevent_reason>(42)));
	EXPECT_STREQ("???",
		     sipevent_substate_name(static_cast<sipevent_subst>(-1)));
}

} // namespace
