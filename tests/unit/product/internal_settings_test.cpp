// The internal-line setters: every invalid value is refused with 22 and
// changes nothing; the revisions move only on a real change.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sip_core_baresip_api.h"
#include "sip_core_baresip_product.hpp"

namespace {

// Feeds good and bad arguments to the setter for account 1 and to the one for numbered accounts,
// then compares copies of the shared settings taken before and after. A test starts from arguments
// that are valid together and alters a few, so a refusal or a raised revision can be put down to
// those. The settings are globals that outlive a test, so the fixture zeroes them first. Revisions
// are judged by how far they move from a snapshot, not by absolute values.
struct Primary {
	int profile = 1;
	int enabled = 1;
	int confirmed = 1;
	const char *extension = "123";
	const char *city = "+48221234567";
	const char *local_ip = "192.168.1.20";
	unsigned prefix = 24;
	uint64_t network = 77;
	unsigned source = 1;

	int set() const
	{
		return sip_core_baresip_internal_settings(
			profile, enabled, confirmed, extension, city, local_ip,
			prefix, network, source);
	}
};

// Returns a copy made under the lock, so a later setter call cannot alter what a test holds for
// comparison.
internal_settings_t snapshot()
{
	std::lock_guard<std::mutex> lock(internal_settings_lock);
	return internal_settings;
}

// The account part is compared byte by byte, which includes whatever follows a string's end;
// local_ip is compared only up to its terminator. A new field outside account needs its own line
// here, or a change to it goes unnoticed.
bool same(const internal_settings_t &a, const internal_settings_t &b)
{
	return std::memcmp(&a.account, &b.account, sizeof(a.account)) == 0 &&
	       std::strcmp(a.local_ip, b.local_ip) == 0 &&
	       a.prefix == b.prefix && a.net_source == b.net_source &&
	       a.network == b.network &&
	       a.network_revision == b.network_revision &&
	       a.revision == b.revision;
}

class InternalSettings : public ::testing::Test {
      protected:
	void SetUp() override
	{
		std::lock_guard<std::mutex> lock(internal_settings_lock);
		// Written directly and not through the setters, because a setter call would itself move
		// the revisions that have to start at zero.
		internal_settings = internal_settings_t{};
		for (auto &a : internal_extra)
			a = internal_account_settings_t{};
	}
};

struct BadPrimary {
	const char *name;
	void (*change)(Primary &);
};

// Length rows sit just past the limit: the city has a plus and 16 digits, 17 characters in all,
// and the overlong address has 16 where dotted IPv4 text needs at most 15. Rows that leave network
// alone keep 77, so clearing only source gives a network without a source.
const BadPrimary kBadPrimary[] = {
	{"null extension", [](Primary &p) { p.extension = nullptr; }},
	{"null city", [](Primary &p) { p.city = nullptr; }},
	{"null local address", [](Primary &p) { p.local_ip = nullptr; }},
	{"extension of 7", [](Primary &p) { p.extension = "1234567"; }},
	{"extension not digits", [](Primary &p) { p.extension = "12a"; }},
	{"city of 17", [](Primary &p) { p.city = "+1234567890123456"; }},
	{"city with plus inside", [](Primary &p) { p.city = "48+22"; }},
	{"city with letter", [](Primary &p) { p.city = "+4822x"; }},
	{"local address of 16",
	 [](Primary &p) { p.local_ip = "192.168.100.2001"; }},
	{"local address not IPv4", [](Primary &p) { p.local_ip = "fe80::1"; }},
	{"local address a name", [](Primary &p) { p.local_ip = "router"; }},
	{"prefix 33", [](Primary &p) { p.prefix = 33; }},
	{"source 5", [](Primary &p) { p.source = 5; }},
	{"profile 2", [](Primary &p) { p.profile = 2; }},
	{"enabled -1", [](Primary &p) { p.enabled = -1; }},
	{"confirmed 2", [](Primary &p) { p.confirmed = 2; }},
	{"network without source", [](Primary &p) { p.source = 0; }},
	{"no network but prefix",
	 [](Primary &p) {
		 // Everything describing the network is cleared except prefix, which stays 24 and is the
		 // only reason for refusal.
		 p.network = 0;
		 p.source = 0;
		 p.local_ip = "";
	 }},
	{"no network but local address",
	 [](Primary &p) {
		 p.network = 0;
		 p.source = 0;
		 p.prefix = 0;
	 }},
	{"no network but source",
	 [](Primary &p) {
		 // Here source stays 1 while the other three fields are cleared.
		 p.network = 0;
		 p.local_ip = "";
		 p.prefix = 0;
	 }},
};

TEST_F(InternalSettings, InvalidPrimaryValuesAreRefusedAndChangeNothing)
{
	// A valid set is stored first, so a refused call that wiped or partly wrote the settings would
	// differ from it.
	ASSERT_EQ(Primary{}.set(), 0);
	const internal_settings_t before = snapshot();
	for (const auto &c : kBadPrimary) {
		Primary p;
		// Differs from the stored "123". If the setter stored the extension before refusing a
		// later argument, the comparison would show it.
		p.extension = "42";
		c.change(p);
		EXPECT_EQ(p.set(), 22) << c.name;
		EXPECT_TRUE(same(snapshot(), before)) << c.name;
	}
}

TEST_F(InternalSettings, NoNetworkNeedsAnEmptyDescription)
{
	Primary p;
	p.network = 0;
	p.source = 0;
	p.local_ip = "";
	p.prefix = 0;
	EXPECT_EQ(p.set(), 0);
	// The same call with only the prefix put back, so the refusal comes from that field alone.
	p.prefix = 24;
	EXPECT_EQ(p.set(), 22);
}

TEST_F(InternalSettings, RevisionsFollowWhatChanged)
{
	struct Step {
		const char *name;
		void (*change)(Primary &);
		// Expected increases, not totals. Over the whole table network_revision rises by 5 and
		// revision by 6, the city step making the difference.
		uint64_t network_raise;
		uint64_t revision_raise;
	};
	const Step steps[] = {
		{"first", [](Primary &) {}, 1, 1},
		{"equal again", [](Primary &) {}, 0, 0},
		{"city", [](Primary &p) { p.city = "221234567"; }, 0, 1},
		{"network", [](Primary &p) { p.network = 78; }, 1, 1},
		{"source", [](Primary &p) { p.source = 3; }, 1, 1},
		{"local address", [](Primary &p) { p.local_ip = "10.0.0.5"; },
		 1, 1},
		{"prefix", [](Primary &p) { p.prefix = 16; }, 1, 1},
		{"equal once more", [](Primary &) {}, 0, 0},
	};
	// Declared outside the loop, so changes add up from step to step. That is why "equal once
	// more" repeats the values left by the prefix step, and why the final checks see the last
	// value of each field.
	Primary p;
	for (const auto &s : steps) {
		const internal_settings_t before = snapshot();
		s.change(p);
		// Stops the test on a refusal, since later steps count from the state this one leaves.
		ASSERT_EQ(p.set(), 0) << s.name;
		const internal_settings_t after = snapshot();
		EXPECT_EQ(after.network_revision - before.network_revision,
			  s.network_raise)
			<< s.name;
		EXPECT_EQ(after.revision - before.revision, s.revision_raise)
			<< s.name;
	}
	const internal_settings_t s = snapshot();
	EXPECT_STREQ(s.account.city, "221234567");
	EXPECT_STREQ(s.local_ip, "10.0.0.5");
	EXPECT_EQ(s.prefix, 16u);
	EXPECT_EQ(s.net_source, 3u);
	EXPECT_EQ(s.network, 78u);
}

TEST_F(InternalSettings, AccountSetter)
{
	ASSERT_EQ(Primary{}.set(), 0);
	const internal_settings_t base = snapshot();

	// Ids outside 1..10 and invalid values: 22, nothing changes.
	EXPECT_EQ(sip_core_baresip_internal_settings_account(0, 1, 1, 1, "1",
							     ""),
		  22);
	EXPECT_EQ(sip_core_baresip_internal_settings_account(11, 1, 1, 1, "1",
							     ""),
		  22);
	EXPECT_EQ(sip_core_baresip_internal_settings_account(3, 1, 1, 1,
							     "1234567", ""),
		  22);
	// The second of the three flags is 2 here; flags accept only 0 and 1.
	EXPECT_EQ(sip_core_baresip_internal_settings_account(3, 1, 2, 1, "1",
							     ""),
		  22);
	EXPECT_EQ(sip_core_baresip_internal_settings_account(3, 1, 1, 1,
							     nullptr, ""),
		  22);
	EXPECT_TRUE(same(snapshot(), base));
	// Extra accounts start at id 2, so id 3 lives in element 1.
	EXPECT_FALSE(internal_extra[1].profile);

	// An extra slot: stored, revision once, equal values raise nothing.
	EXPECT_EQ(sip_core_baresip_internal_settings_account(3, 1, 1, 0, "77",
							     "+48221234500"),
		  0);
	EXPECT_TRUE(internal_extra[1].profile);
	EXPECT_STREQ(internal_extra[1].extension, "77");
	EXPECT_EQ(snapshot().revision, base.revision + 1);
	EXPECT_EQ(sip_core_baresip_internal_settings_account(3, 1, 1, 0, "77",
							     "+48221234500"),
		  0);
	EXPECT_EQ(snapshot().revision, base.revision + 1);
	EXPECT_EQ(snapshot().network_revision, base.network_revision);

	// Account 1 keeps the stored network description.
	EXPECT_EQ(sip_core_baresip_internal_settings_account(1, 1, 0, 1, "5",
							     ""),
		  0);
	// Id 1 goes to the same settings that the primary setter fills, not to the extra slots.
	const internal_settings_t after = snapshot();
	EXPECT_EQ(after.network, base.network);
	EXPECT_STREQ(after.local_ip, base.local_ip);
	EXPECT_EQ(after.network_revision, base.network_revision);
	EXPECT_FALSE(after.account.enabled);
	EXPECT_STREQ(after.account.extension, "5");
}

TEST_F(InternalSettings, EnabledForReadsTheSlotOrAccountOne)
{
	Primary p;
	p.enabled = 0;
	ASSERT_EQ(p.set(), 0);
	ASSERT_EQ(sip_core_baresip_internal_settings_account(4, 1, 1, 0, "",
							     ""),
		  0);
	ASSERT_EQ(sip_core_baresip_internal_settings_account(5, 0, 1, 0, "",
							     ""),
		  0);
	EXPECT_FALSE(internal_enabled_for(1));
	EXPECT_TRUE(internal_enabled_for(4));
	EXPECT_FALSE(internal_enabled_for(5)); // enabled without profile
	EXPECT_FALSE(internal_enabled_for(0));
	EXPECT_FALSE(internal_enabled_for(11));

	// The setter call above has already raised the stored revision, so an output left at 0 would
	// fail the comparison.
	uint64_t revision = 0;
	EXPECT_TRUE(internal_network_revision(&revision));
	EXPECT_EQ(revision, snapshot().network_revision);
}

} // namespace
