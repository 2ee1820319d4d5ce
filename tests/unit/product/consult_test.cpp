// The consultation without a network: Replaces values, their decoding and
// escaping, the "CTR1" snapshot and its flags, the Java entry points and
// their refusals, and the tick's answer to a start it cannot serve.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <re.h>
#include <zintaro/sip_core.h>

#include "feature_fixture.hpp"
#include "le_bytes.hpp"
#include "re_loop.hpp"
#include "sip_core_baresip_api.h"
#include "sip_core_baresip_product.hpp"
#include "sip_core_internal.h"

namespace {

uint32_t u32(const std::vector<uint8_t> &s, size_t off)
{
	return zt::test::le32(s.data() + off);
}
uint64_t u64(const std::vector<uint8_t> &s, size_t off)
{
	return zt::test::le64(s.data() + off);
}
void put32(uint8_t *p, uint32_t v)
{
	for (int i = 0; i < 4; ++i)
		p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint8_t> ctr1()
{
	std::vector<uint8_t> s(256);
	sip_core_baresip_consult_snapshot(s.data());
	return s;
}

const uint8_t *bytes(const std::string &s)
{
	return reinterpret_cast<const uint8_t *>(s.data());
}

// ---- Replaces values ------------------------------------------------------

struct PartsRow {
	const char *name;
	std::string value;
	bool ok;
	const char *call_id = "", *to_tag = "", *from_tag = "";
};

void PrintTo(const PartsRow &r, std::ostream *os)
{
	*os << r.name;
}

class ReplacesParts : public ::testing::TestWithParam<PartsRow> {};

TEST_P(ReplacesParts, Row)
{
	const PartsRow &r = GetParam();
	replaces_parts_t p;
	EXPECT_EQ(r.ok, replaces_parts(r.value, &p)) << r.value;
	if (!r.ok) {
		EXPECT_TRUE(p.call_id.empty());
		return;
	}
	EXPECT_EQ(r.call_id, p.call_id);
	EXPECT_EQ(r.to_tag, p.to_tag);
	EXPECT_EQ(r.from_tag, p.from_tag);
}

const std::string kId255(255, 'c');
const std::string kTag127(127, 't');
// 511 bytes in all: Call-ID of 247, ";to-tag=" 8 + 127, ";from-tag=" 10
// + 119.
const std::string kId247(247, 'c');
const std::string kTag119(119, 'f');
const std::string k511 = kId247 + ";to-tag=" + kTag127 + ";from-tag=" + kTag119;

INSTANTIATE_TEST_SUITE_P(
	Values, ReplacesParts,
	::testing::Values(
		PartsRow{"plain", "a@h;to-tag=1;from-tag=2", true, "a@h", "1",
			 "2"},
		PartsRow{"reversed_any_case", "x;FROM-TAG=f;To-Tag=t", true,
			 "x", "t", "f"},
		PartsRow{"tag_characters", "x;to-tag=a-.!%*_+`'~9;from-tag=b",
			 true, "x", "a-.!%*_+`'~9", "b"},
		PartsRow{"early_only_flag", "x;to-tag=1;from-tag=2;early-only",
			 false},
		PartsRow{"other_parameter", "x;to-tag=1;from-tag=2;a=b", false},
		PartsRow{"empty_to_tag", "x;to-tag=;from-tag=2", false},
		PartsRow{"missing_from_tag", "abcde;to-tag=1", false},
		PartsRow{"twice_to_tag", "x;to-tag=1;to-tag=2;from-tag=3",
			 false},
		PartsRow{"no_call_id", ";to-tag=1;from-tag=2", false},
		PartsRow{"call_id_255", kId255 + ";to-tag=1;from-tag=2", true,
			 kId255.c_str(), "1", "2"},
		PartsRow{"call_id_256",
			 std::string(256, 'c') + ";to-tag=1;"
						 "from-tag=2",
			 false},
		PartsRow{"call_id_percent", "a%b;to-tag=1;from-tag=2", false},
		PartsRow{"call_id_question", "a?b;to-tag=1;from-tag=2", false},
		PartsRow{"call_id_angle", "a<b;to-tag=1;from-tag=2", false},
		PartsRow{"call_id_ampersand", "a&b;to-tag=1;from-tag=2", false},
		PartsRow{"call_id_space", "a b;to-tag=1;from-tag=2", false},
		PartsRow{"tag_space", "x;to-tag=1 ;from-tag=2", false},
		PartsRow{"tag_127", "x;to-tag=" + kTag127 + ";from-tag=2", true,
			 "x", kTag127.c_str(), "2"},
		PartsRow{"tag_128", "x;to-tag=" + kTag127 + "t;from-tag=2",
			 false},
		PartsRow{"bytes_511", k511, true, kId247.c_str(),
			 kTag127.c_str(), kTag119.c_str()},
		PartsRow{"bytes_512", k511 + "f", false},
		PartsRow{"four_bytes", "a;b=", false},
		PartsRow{"trailing_semicolon", "x;to-tag=1;from-tag=2;",
			 false}),
	[](const auto &info) { return std::string(info.param.name); });

struct DecodeRow {
	const char *name;
	std::string in;
	size_t room;
	bool ok;
	std::string out;
};

void PrintTo(const DecodeRow &r, std::ostream *os)
{
	*os << r.name;
}

class ReplacesDecode : public ::testing::TestWithParam<DecodeRow> {};

TEST_P(ReplacesDecode, Row)
{
	const DecodeRow &r = GetParam();
	std::vector<char> out(r.room, 'z');
	size_t n = 99;
	EXPECT_EQ(r.ok, replaces_decode(r.in, out.data(), out.size(), &n));
	if (!r.ok) {
		EXPECT_EQ(0u, n);
		EXPECT_EQ('\0', out[0]);
		return;
	}
	EXPECT_EQ(r.out, std::string(out.data(), n));
	EXPECT_EQ('\0', out[n]);
}

INSTANTIATE_TEST_SUITE_P(
	Values, ReplacesDecode,
	::testing::Values(DecodeRow{"upper_hex", "a%40h%3Bto-tag%3D1", 64, true,
				    "a@h;to-tag=1"},
			  DecodeRow{"lower_hex", "a%40h%3bto-tag%3d1", 64, true,
				    "a@h;to-tag=1"},
			  DecodeRow{"plain", "abc", 4, true, "abc"},
			  DecodeRow{"exact_room", "abc", 3, false, ""},
			  DecodeRow{"space_escape", "a%20b", 64, false, ""},
			  DecodeRow{"control_escape", "a%0Ab", 64, false, ""},
			  DecodeRow{"del_escape", "a%7Fb", 64, false, ""},
			  DecodeRow{"high_escape", "a%C3%A9", 64, false, ""},
			  DecodeRow{"raw_space", "a b", 64, false, ""},
			  DecodeRow{"short_escape", "ab%4", 64, false, ""},
			  DecodeRow{"bare_percent", "ab%", 64, false, ""},
			  DecodeRow{"non_hex", "a%4Gb", 64, false, ""},
			  DecodeRow{"tilde_escape", "%7E", 64, true, "~"}),
	[](const auto &info) { return std::string(info.param.name); });

TEST(ReplacesEscape, KeepsUnreservedAndRoundTrips)
{
	const std::string value = "7f3a@10.0.0.1;to-tag=a_b.c-d;from-tag=x+y";
	char out[128];
	size_t n = 0;
	ASSERT_TRUE(replaces_escape(value, out, sizeof(out), &n));
	EXPECT_EQ("7f3a%4010.0.0.1%3Bto-tag%3Da_b.c-d%3Bfrom-tag%3Dx%2By",
		  std::string(out, n));
	char back[128];
	size_t m = 0;
	ASSERT_TRUE(
		replaces_decode(std::string(out, n), back, sizeof(back), &m));
	EXPECT_EQ(value, std::string(back, m));
	// One byte that needs three does not fit in three (terminator).
	EXPECT_FALSE(replaces_escape("@", out, 3, &n));
	EXPECT_EQ('\0', out[0]);
	EXPECT_TRUE(replaces_escape("@", out, 4, &n));
}

TEST(ReplacesMatch, NoCallsOrNoValueMatchNothing)
{
	struct list calls;
	list_init(&calls);
	struct pl value;
	pl_set_str(&value, "a@h;to-tag=1;from-tag=2");
	EXPECT_EQ(nullptr, sip_product_replaces_match_v1(&calls, &value));
	EXPECT_EQ(nullptr, sip_product_replaces_match_v1(nullptr, &value));
	EXPECT_EQ(nullptr, sip_product_replaces_match_v1(&calls, nullptr));
}

// ---- Snapshot, flags, entry points and the tick ---------------------------

// A stand-in address for a leg that the code only compares and never
// touches (phases that stop no audio).
struct call *fake_leg()
{
	static char storage;
	return reinterpret_cast<struct call *>(&storage);
}

class Consult : public zt::test::NotedFeatureTest {
      protected:
	void TearDown() override
	{
		// Fake legs are never released.
		consult = consult_record_t{};
		NotedFeatureTest::TearDown();
	}
	// A published consultation (id 5 of call 3/9) in this phase.
	void publish(unsigned phase, uint32_t extra_flags = 0)
	{
		consult.id = 5;
		consult.generation = 3;
		consult.call_id = 9;
		consult.held = (extra_flags & 1) != 0;
		consult.target = (extra_flags & 0x20) != 0 ? fake_leg()
							   : nullptr;
		consult_publish(phase, 1, 1, 0);
	}
	static void blind_snapshot(uint32_t phase, bool queued, bool busy)
	{
		std::lock_guard<std::mutex> g(blind_lock);
		put32(blind_shared.snapshot, 0x31525442);
		put32(blind_shared.snapshot + 12, phase);
		blind_shared.queued = queued;
		blind_shared.media_busy = busy;
	}
};

TEST_F(Consult, UnpublishedSnapshotReadsAsHeaderOnly)
{
	const std::vector<uint8_t> s = ctr1();
	EXPECT_EQ(0x31525443u, u32(s, 0));
	EXPECT_EQ(1u, s[4] | s[5] << 8);
	EXPECT_EQ(256u, s[6] | s[7] << 8);
	for (size_t i = 8; i < 256; ++i)
		ASSERT_EQ(0, s[i]) << i;
	EXPECT_FALSE(consult_active());
}

TEST_F(Consult, PublicationLaysOutTheSnapshotAndNotes)
{
	consult.id = 5;
	consult.generation = 3;
	consult.call_id = 9;
	consult.target_instance = 0x1122334455667788ull;
	consult.target = fake_leg();
	consult.established = true;
	std::snprintf(consult.target_user, sizeof(consult.target_user), "%s",
		      "+48123");
	consult_publish(5, 1, 1, 200);
	const std::vector<uint8_t> s = ctr1();
	EXPECT_EQ(0x31525443u, u32(s, 0));
	EXPECT_EQ(5u, u32(s, 8));
	EXPECT_EQ(1u, u32(s, 12));
	EXPECT_EQ(1u, u32(s, 16));
	// established, return possible, transfer possible, target alive
	EXPECT_EQ(0x3au, u32(s, 20));
	const uint64_t revision = u64(s, 24);
	EXPECT_GE(revision, 1u);
	EXPECT_EQ(5u, u64(s, 32));
	EXPECT_EQ(3u, u64(s, 40));
	EXPECT_EQ(9u, u64(s, 48));
	EXPECT_EQ(200u, u32(s, 56));
	EXPECT_EQ(6u, u32(s, 60));
	EXPECT_EQ("+48123", std::string(s.begin() + 64, s.begin() + 70));
	EXPECT_EQ(0, s[70]);
	EXPECT_EQ(0x1122334455667788ull, u64(s, 128));
	for (size_t i = 136; i < 256; ++i)
		ASSERT_EQ(0, s[i]) << i;
	EXPECT_EQ(notes.lines.back(), "CONSULT_TRANSFER phase=5 outcome=1 "
				      "reason=1 code=200 flags=58");
	consult_publish(5, 1, 1, 200);
	EXPECT_EQ(revision + 1, u64(ctr1(), 24));
}

struct FlagRow {
	const char *name;
	unsigned phase;
	bool held, established, refer, original, target, platform;
	uint32_t flags;
	bool active;
};

void PrintTo(const FlagRow &r, std::ostream *os)
{
	*os << r.name;
}

class ConsultFlags : public Consult,
		     public ::testing::WithParamInterface<FlagRow> {};

TEST_P(ConsultFlags, Row)
{
	const FlagRow &r = GetParam();
	consult.id = 5;
	consult.held = r.held;
	consult.established = r.established;
	consult.refer_submitted = r.refer;
	consult.platform_completed = r.platform;
	// Phases that stop the original's audio are only published here
	// without one.
	consult.original = r.original ? fake_leg() : nullptr;
	consult.target = r.target ? fake_leg() : nullptr;
	consult_publish(r.phase, 1, 1, 0);
	EXPECT_EQ(r.flags, u32(ctr1(), 20));
	EXPECT_EQ(r.active, consult_active());
	consult.target_closed = true;
	consult.original_closed = true;
	if (r.phase == 15) {
		EXPECT_FALSE(consult_active());
	}
}

INSTANTIATE_TEST_SUITE_P(
	Rows, ConsultFlags,
	::testing::Values(FlagRow{"holding", 1, false, false, false, false,
				  false, false, 0x08, true},
			  FlagRow{"held", 2, true, false, false, false, false,
				  false, 0x09, true},
			  FlagRow{"dialing", 3, true, false, false, false, true,
				  false, 0x29, true},
			  FlagRow{"talking", 5, true, true, false, false, true,
				  false, 0x3b, true},
			  FlagRow{"talking_target_gone", 5, true, true, false,
				  false, false, false, 0x0b, true},
			  FlagRow{"referred", 7, false, true, true, false, true,
				  false, 0x26, true},
			  FlagRow{"phase_8_original_open", 8, false, false,
				  false, true, false, false, 0x08, true},
			  FlagRow{"phase_8_no_original", 8, false, false, false,
				  false, false, false, 0x00, true},
			  FlagRow{"return_failed", 10, false, false, false,
				  false, false, false, 0x08, true},
			  FlagRow{"returned", 11, false, false, false, false,
				  false, false, 0x00, false},
			  FlagRow{"transferred", 13, false, true, true, false,
				  false, false, 0x06, false},
			  FlagRow{"platform", 13, false, true, true, false,
				  true, true, 0x46, false},
			  FlagRow{"unknown_target_open", 15, false, true, true,
				  false, true, false, 0x26, true},
			  FlagRow{"unknown_all_closed", 15, false, true, true,
				  false, false, false, 0x06, false}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(Consult, StartChecksArgumentsAndRefusesWhileBusy)
{
	const std::string number = "+48123456789";
	EXPECT_EQ(-1, sip_core_baresip_consult_start(0, 9, nullptr, 0));
	EXPECT_EQ(-1, sip_core_baresip_consult_start(3, 0, nullptr, 0));
	EXPECT_EQ(-1, sip_core_baresip_consult_start(3, 9, bytes("12a"), 3));
	EXPECT_EQ(-1, sip_core_baresip_consult_start(
			      3, 9, bytes("1234567890123456"), 16));
	EXPECT_EQ(-1, sip_core_baresip_consult_start(3, 9, nullptr, 2));

	struct Busy {
		const char *name;
		uint32_t blind_phase;
		bool queued, media_busy;
		uint32_t phase, flags;
	};
	const Busy rows[] = {
		{"blind_queued", 0, true, false, 0, 0},
		{"media_busy", 0, false, true, 0, 0},
		{"blind_started", 1, false, false, 0, 0},
		{"blind_progressing", 2, false, false, 0, 0},
		{"consult_holding", 0, false, false, 1, 0},
		{"consult_return_failed", 0, false, false, 10, 0},
		{"unknown_held", 0, false, false, 15, 0x01},
		{"unknown_target_alive", 0, false, false, 15, 0x20},
	};
	for (const Busy &r : rows) {
		blind_snapshot(r.blind_phase, r.queued, r.media_busy);
		{
			std::lock_guard<std::mutex> g(consult_lock);
			put32(consult_shared.snapshot + 8, r.phase);
			put32(consult_shared.snapshot + 20, r.flags);
		}
		EXPECT_EQ(-12, sip_core_baresip_consult_start(
				       3, 9, bytes(number), number.size()))
			<< r.name;
	}
	blind_snapshot(3, false, false);
	{
		std::lock_guard<std::mutex> g(consult_lock);
		put32(consult_shared.snapshot + 8, 15);
		put32(consult_shared.snapshot + 20, 0x06);
	}
	EXPECT_EQ(0, sip_core_baresip_consult_start(3, 9, nullptr, 0));
	// A second command while the first is queued.
	EXPECT_EQ(-12, sip_core_baresip_consult_start(3, 9, nullptr, 0));
	// The blind start sees the queued consultation too.
	EXPECT_EQ(-12, sip_core_baresip_blind_start(3, 9, bytes(number),
						    number.size()));
}

TEST_F(Consult, DialAndActionNeedTheSnapshotsCallAndPhase)
{
	const std::string n = "200";
	// Nothing published: nothing valid.
	EXPECT_EQ(-3, sip_core_baresip_consult_dial(3, 9, 5, bytes(n), 3));
	EXPECT_EQ(-1, sip_core_baresip_consult_dial(3, 9, 5, bytes("2x"), 2));
	EXPECT_EQ(-1, sip_core_baresip_consult_dial(3, 9, 5, nullptr, 0));
	publish(2, 0x01);
	EXPECT_EQ(-3, sip_core_baresip_consult_dial(0, 9, 5, bytes(n), 3));
	EXPECT_EQ(-3, sip_core_baresip_consult_dial(3, 8, 5, bytes(n), 3));
	EXPECT_EQ(-3, sip_core_baresip_consult_dial(3, 9, 6, bytes(n), 3));
	EXPECT_EQ(-3, sip_core_baresip_consult_action(3, 9, 5, 3));
	EXPECT_EQ(-3, sip_core_baresip_consult_action(3, 9, 5, 4));
	EXPECT_EQ(-3, sip_core_baresip_consult_action(3, 9, 5, 1));
	EXPECT_EQ(0, sip_core_baresip_consult_dial(3, 9, 5, bytes(n), 3));
	// Queued: the next command waits for the tick.
	EXPECT_EQ(-3, sip_core_baresip_consult_action(3, 9, 5, 2));
	{
		std::lock_guard<std::mutex> g(consult_lock);
		EXPECT_EQ(5u, consult_shared.command);
		EXPECT_STREQ("200", consult_shared.target);
		consult_shared.command = 0;
	}

	struct Row {
		unsigned phase;
		uint32_t action;
		int result;
	};
	const Row rows[] = {
		{1, 2, 0},  {6, 2, 0},	{7, 2, -3}, {9, 2, -3}, {5, 3, 0},
		{3, 3, -3}, {10, 4, 0}, {9, 4, -3}, {5, 5, -3}, {2, 0, -3},
	};
	for (const Row &r : rows) {
		publish(r.phase, r.phase == 5 ? 0x20 : 0);
		EXPECT_EQ(r.result,
			  sip_core_baresip_consult_action(3, 9, 5, r.action))
			<< r.phase << " " << r.action;
		std::lock_guard<std::mutex> g(consult_lock);
		EXPECT_EQ(r.result == 0 ? r.action : 0u,
			  consult_shared.command);
		consult_shared.command = 0;
	}
	publish(3);
	EXPECT_EQ(-3, sip_core_baresip_consult_dial(3, 9, 5, bytes(n), 3));
}

TEST_F(Consult, StartWithoutAServableCallPublishesRefusal)
{
	const std::string n = "200";
	ASSERT_EQ(0, sip_core_baresip_consult_start(3, 9, bytes(n), 3));
	consult_tick(nullptr);
	std::vector<uint8_t> s = ctr1();
	EXPECT_EQ(14u, u32(s, 8));
	EXPECT_EQ(3u, u32(s, 12));
	EXPECT_EQ(6u, u32(s, 16));
	EXPECT_EQ(481u, u32(s, 56));
	EXPECT_EQ(0u, u32(s, 20));
	const uint64_t first = u64(s, 32);
	EXPECT_NE(0u, first);
	EXPECT_EQ(3u, u64(s, 40));
	EXPECT_EQ(9u, u64(s, 48));
	EXPECT_EQ("200", std::string(s.begin() + 64, s.begin() + 67));
	EXPECT_EQ(notes.lines.back(), "CONSULT_TRANSFER phase=14 outcome=3 "
				      "reason=6 code=481 flags=0");
	EXPECT_FALSE(consult_active());
	// Another refused start gets a new id; an empty target stays empty.
	ASSERT_EQ(0, sip_core_baresip_consult_start(3, 9, nullptr, 0));
	consult_tick(nullptr);
	s = ctr1();
	EXPECT_EQ(first + 1, u64(s, 32));
	EXPECT_EQ(0u, u32(s, 60));
	{
		std::lock_guard<std::mutex> g(consult_lock);
		EXPECT_EQ(0u, consult_shared.command);
	}
}

TEST_F(Consult, DetachDropsTheQueuedCommandAndANewCoreTheSnapshot)
{
	publish(2, 0x01);
	consult = consult_record_t{};
	ASSERT_EQ(-12, sip_core_baresip_consult_start(3, 9, nullptr, 0));
	{
		std::lock_guard<std::mutex> g(consult_lock);
		put32(consult_shared.snapshot + 8, 0);
	}
	ASSERT_EQ(0, sip_core_baresip_consult_start(3, 9, nullptr, 0));
	const std::vector<uint8_t> before = ctr1();
	sip_core_baresip_internal_attach(nullptr, nullptr, nullptr);
	// The last publication stays readable once the core is gone.
	EXPECT_EQ(before, ctr1());
	{
		std::lock_guard<std::mutex> g(consult_lock);
		EXPECT_EQ(0u, consult_shared.command);
	}
	sip_core_t core{};
	sip_core_baresip_internal_attach(&core, nullptr, nullptr);
	const std::vector<uint8_t> s = ctr1();
	for (size_t i = 8; i < 256; ++i)
		ASSERT_EQ(0, s[i]) << i;
}

// A reader on another thread never sees a half-written snapshot.
TEST_F(Consult, ReadersSeeWholeSnapshots)
{
	std::atomic<bool> stop{false};
	std::atomic<int> torn{0};
	// Copies taken while publications were under way: the storm lasts
	// until the reader has made enough of them to meet a torn one.
	constexpr long kMinReads = 1000;
	std::atomic<long> reads{0};
	std::thread reader([&] {
		while (!stop.load()) {
			const std::vector<uint8_t> s = ctr1();
			const uint32_t phase = u32(s, 8);
			if (phase == 0)
				continue;
			if (u32(s, 56) != phase * 100)
				++torn;
			++reads;
		}
	});
	consult.id = 5;
	for (unsigned i = 0; i < 20000 || reads.load() < kMinReads; ++i) {
		const unsigned phase = 1 + i % 6;
		consult_publish(phase, 1, 1, phase * 100);
	}
	stop = true;
	reader.join();
	EXPECT_GE(reads.load(), kMinReads);
	EXPECT_EQ(0, torn.load());
}

} // namespace
