// Whether an incoming call's Referred-By names a referrer of this account:
// the real rule the media return path asks, the host, port and user rules
// of a transfer target without the refusal note.
#include <gtest/gtest.h>

#include <string>

#include "feature_fixture.hpp"
#include "sip_core_baresip_product.hpp"

namespace {

constexpr const char *kName = "sip.quorvanex.pl";
constexpr const char *kAddress = "192.0.2.10";

struct Row {
	const char *name;
	const char *host; // the account's host as its local URI writes it
	unsigned port;	  // the account's port (0: none)
	bool profile;	  // an internal-routing profile is set
	std::string uri;
	bool allowed;
};

TEST(ReferrerRuleRows, HostPortAndUserOfTheReferrer)
{
	const Row rows[] = {
		{"same host", "127.0.0.1", 5070, false, "sip:carol@127.0.0.1",
		 true},
		{"same host and port", "127.0.0.1", 5070, false,
		 "sip:carol@127.0.0.1:5070", true},
		{"default port", "pbx.example.org", 0, false,
		 "sip:carol@pbx.example.org:5060", true},
		{"name in another case with a trailing dot", "pbx.example.org",
		 0, false, "sip:carol@PBX.Example.ORG.", true},
		{"another port", "127.0.0.1", 5070, false,
		 "sip:carol@127.0.0.1:5071", false},
		{"another host", "127.0.0.1", 5070, false,
		 "sip:carol@127.0.0.2", false},
		{"another domain", "pbx.example.org", 0, false,
		 "sip:carol@example.org", false},
		// Two spellings of one IPv6 address are the same host.
		{"IPv6 literal written out", "[2001:db8::1]", 0, false,
		 "sip:carol@[2001:DB8:0:0::1]", true},
		{"IPv6 literal of a bare account host", "2001:db8::1", 0, false,
		 "sip:carol@[2001:db8:0::1]", true},
		{"another IPv6 address", "[2001:db8::1]", 0, false,
		 "sip:carol@[2001:db8::2]", false},
		// The registrar's name and its address are one host, only with a
		// profile.
		{"registrar address for its name", kName, 0, true,
		 "sip:carol@192.0.2.10", true},
		{"registrar name for its address", kAddress, 0, true,
		 "sip:carol@SIP.Quorvanex.PL", true},
		{"registrar pair without a profile", kName, 0, false,
		 "sip:carol@192.0.2.10", false},
		{"another address for the registrar name", kName, 0, true,
		 "sip:carol@192.0.2.11", false},
		// The user must be one a transfer could name.
		{"number", "127.0.0.1", 0, false, "sip:+48221234567@127.0.0.1",
		 true},
		{"identifier", "127.0.0.1", 0, false, "sip:carol.b_2@127.0.0.1",
		 true},
		{"letters and digits", "127.0.0.1", 0, false,
		 "sip:carol2@127.0.0.1", true},
		{"sixteen digits", "127.0.0.1", 0, false,
		 "sip:1234567890123456@127.0.0.1", false},
		{"other characters", "127.0.0.1", 0, false,
		 "sip:car$ol@127.0.0.1", false},
		{"escaped user", "127.0.0.1", 0, false,
		 "sip:car%20ol@127.0.0.1", false},
		{"64 bytes", "127.0.0.1", 0, false,
		 "sip:" + std::string(64, 'a') + "@127.0.0.1", true},
		{"65 bytes", "127.0.0.1", 0, false,
		 "sip:" + std::string(65, 'a') + "@127.0.0.1", false},
	};
	zt::test::FeatureNotes notes;
	sip_core_baresip_registration_failure_handler(
		zt::test::FeatureNotes::on, &notes);
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		const blind_account_uri_t account{r.host, r.port};
		const blind_host_rules_t rules{r.profile, kName, kAddress};
		EXPECT_EQ(r.allowed,
			  blind_referrer_allowed_for(account, rules, r.uri));
	}
	sip_core_baresip_registration_failure_handler(nullptr, &notes);
	// Asked for every incoming call: a refusal here is no REFER refusal.
	EXPECT_TRUE(notes.lines.empty()) << notes.lines.front();
}

// The rule as an incoming call's media return path asks it: through the
// user agent, whose account gives the host and port the rows above pass
// in themselves.
class ReferrerOfAnAgent : public zt::test::FeatureTest {};

TEST_F(ReferrerOfAnAgent, AccountHostAndPortCount)
{
	const struct {
		const char *aor;
		const char *uri;
		bool allowed;
	} rows[] = {
		{"<sip:bob@127.0.0.1:5070>;regint=0",
		 "sip:carol@127.0.0.1:5070", true},
		{"<sip:bob@127.0.0.1:5070>;regint=0", "sip:carol@127.0.0.1",
		 true},
		{"<sip:bob@127.0.0.1:5070>;regint=0",
		 "sip:carol@127.0.0.1:5060", false},
		{"<sip:bob@127.0.0.1>;regint=0", "sip:carol@127.0.0.1:5060",
		 true},
		{"<sip:bob@127.0.0.1>;regint=0", "sip:carol@127.0.0.1:5070",
		 false},
		{"<sip:bob@127.0.0.1:5070>;regint=0",
		 "sip:carol@127.0.0.2:5070", false},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(std::string(r.aor) + " " + r.uri);
		struct ua *ua = nullptr;
		ASSERT_EQ(ua_alloc(&ua, r.aor), 0);
		EXPECT_EQ(r.allowed, blind_referrer_allowed(ua, r.uri));
		(void)ua_destroy(ua);
	}
	EXPECT_FALSE(blind_referrer_allowed(nullptr, "sip:carol@127.0.0.1"));
}

} // namespace
