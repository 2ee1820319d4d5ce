// Caller identity rules on decoded INVITEs, the dialled number of a To
// address, the identity store and the display-name setter.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <re.h>
#include <baresip.h>

#include "sip_core_baresip_api.h"
#include "sip_core_baresip_product.hpp"

namespace {

std::string text(const uint8_t *p, uint32_t n)
{
	return std::string(reinterpret_cast<const char *>(p), n);
}

// An INVITE as it arrives, decoded by the SIP stack.
class Decoded {
      public:
	explicit Decoded(const std::string &from,
			 const std::vector<std::string> &headers = {})
	{
		std::string t = "INVITE sip:bob@127.0.0.1 SIP/2.0\r\n"
				"Via: SIP/2.0/UDP 127.0.0.1:5099;"
				"branch=z9hG4bK-id\r\n"
				"From: " +
				from +
				";tag=f1\r\n"
				"To: <sip:bob@127.0.0.1>\r\n"
				"Call-ID: id-1\r\nCSeq: 1 INVITE\r\n";
		for (const auto &h : headers)
			t += h + "\r\n";
		t += "Content-Length: 0\r\n\r\n";
		struct mbuf *mb = mbuf_alloc(t.size());
		if (mb != nullptr) {
			(void)mbuf_write_mem(
				mb, reinterpret_cast<const uint8_t *>(t.data()),
				t.size());
			mb->pos = 0;
			err_ = sip_msg_decode(&msg_, mb);
			mem_deref(mb);
		}
	}
	~Decoded()
	{
		mem_deref(msg_);
	}
	Decoded(const Decoded &) = delete;
	Decoded &operator=(const Decoded &) = delete;
	const struct sip_msg *msg() const
	{
		return msg_;
	}
	int err() const
	{
		return err_;
	}

      private:
	struct sip_msg *msg_ = nullptr;
	int err_ = ENOMEM;
};

struct CaptureCase {
	const char *name;
	std::string from;
	std::vector<std::string> headers;
	uint32_t shape = 0;
	uint32_t from_length = 0;
	uint32_t from_display = 0;
	// Expected candidates: user and display of From, PAI and RPID.
	std::string users[3] = {};
	std::string displays[3] = {};
	uint32_t pai = 0;
	uint32_t rpid = 0;
	uint32_t privacy = 0;
};

void PrintTo(const CaptureCase &c, std::ostream *os)
{
	*os << c.name;
}

const std::string k65(65, '7');
const std::string k64(64, '7');

const CaptureCase kCapture[] = {
	{"plus and digits keep shape 3 whole",
	 "<sip:+48123456789@127.0.0.1>",
	 {},
	 3,
	 12,
	 0,
	 {"+48123456789", "", ""}},
	{"nine digits",
	 "<sip:123456789@127.0.0.1>",
	 {},
	 1,
	 9,
	 0,
	 {"123456789", "", ""}},
	{"letters with one digit",
	 "<sip:desk1@127.0.0.1>",
	 {},
	 2,
	 5,
	 0,
	 {"desk1", "", ""}},
	{"other symbol", "<sip:a.b@127.0.0.1>", {}, 3, 3, 0, {"a.b", "", ""}},
	{"empty user", "<sip:127.0.0.1>", {}, 0, 0, 0, {"", "", ""}},
	{"display name",
	 "\"Front Desk\" <sip:100@127.0.0.1>",
	 {},
	 1,
	 3,
	 1,
	 {"100", "", ""},
	 {"\"Front Desk\"", "", ""}},
	{"escaped quotes stay as received",
	 "\"Al \\\"B\\\"\" <sip:100@127.0.0.1>",
	 {},
	 1,
	 3,
	 1,
	 {"100", "", ""},
	 {"\"Al \\\"B\\\"\"", "", ""}},
	{"tel number is the host",
	 "<tel:+48600100200>",
	 {},
	 0,
	 0,
	 0,
	 {"+48600100200", "", ""}},
	{"empty quoted display name",
	 "\"\" <sip:100@127.0.0.1>",
	 {},
	 1,
	 3,
	 1,
	 {"100", "", ""},
	 {"\"\"", "", ""}},
	{"unquoted display name",
	 "Desk <sip:100@127.0.0.1>",
	 {},
	 1,
	 3,
	 1,
	 {"100", "", ""},
	 {"Desk", "", ""}},
	{"64-byte user kept",
	 "<sip:" + k64 + "@127.0.0.1>",
	 {},
	 1,
	 64,
	 0,
	 {k64, "", ""}},
	{"65-byte user and display left out, not cut",
	 "\"" + k65 + "\" <sip:" + k65 + "@127.0.0.1>",
	 {},
	 1,
	 65,
	 1,
	 {"", "", ""}},
	{"first asserted identity fills its candidate",
	 "<sip:1@127.0.0.1>",
	 {"P-Asserted-Identity: \"Ops\" <sip:111@127.0.0.1>",
	  "P-Asserted-Identity: <sip:222@127.0.0.1>"},
	 1,
	 1,
	 0,
	 {"1", "111", ""},
	 {"", "\"Ops\"", ""},
	 1},
	{"undecodable asserted identity skipped",
	 "<sip:1@127.0.0.1>",
	 {"P-Asserted-Identity: <<>", "P-Asserted-Identity: <tel:+48222>"},
	 1,
	 1,
	 0,
	 {"1", "+48222", ""},
	 {},
	 1},
	{"asserted identity of another scheme fills nothing",
	 "<sip:1@127.0.0.1>",
	 {"P-Asserted-Identity: <mailto:ops@127.0.0.1>",
	  "P-Asserted-Identity: <sip:222@127.0.0.1>"},
	 1,
	 1,
	 0,
	 {"1", "", ""},
	 {},
	 1},
	{"anonymous asserted identity withholds",
	 "<sip:1@127.0.0.1>",
	 {"P-Asserted-Identity: <sip:AnOnYmOuS@127.0.0.1>"},
	 1,
	 1,
	 0,
	 {"1", "AnOnYmOuS", ""},
	 {},
	 1,
	 0,
	 2},
	{"anonymous From alone is no privacy information",
	 "<sip:anonymous@127.0.0.1>",
	 {},
	 2,
	 9,
	 0,
	 {"anonymous", "", ""}},
	{"party id with privacy full withholds",
	 "<sip:1@127.0.0.1>",
	 {"Remote-Party-ID: <sip:333@127.0.0.1>;privacy=full;screen=yes"},
	 1,
	 1,
	 0,
	 {"1", "", "333"},
	 {},
	 0,
	 1,
	 2},
	{"party id with privacy off",
	 "<sip:1@127.0.0.1>",
	 {"Remote-Party-ID: \"Cc\" <sip:333@127.0.0.1>;privacy=off"},
	 1,
	 1,
	 0,
	 {"1", "", "333"},
	 {"", "", "\"Cc\""},
	 0,
	 1,
	 0},
	{"party id with privacy none",
	 "<sip:1@127.0.0.1>",
	 {"Remote-Party-ID: <sip:333@127.0.0.1>;privacy=none"},
	 1,
	 1,
	 0,
	 {"1", "", "333"},
	 {},
	 0,
	 1,
	 0},
	{"privacy none in any case",
	 "<sip:1@127.0.0.1>",
	 {"Privacy: NoNe"},
	 1,
	 1,
	 0,
	 {"1", "", ""},
	 {},
	 0,
	 0,
	 1},
	{"privacy id then none stays withheld",
	 "<sip:1@127.0.0.1>",
	 {"Privacy: id", "Privacy: none"},
	 1,
	 1,
	 0,
	 {"1", "", ""},
	 {},
	 0,
	 0,
	 2},
	{"privacy none then id",
	 "<sip:1@127.0.0.1>",
	 {"Privacy: none", "Privacy: id"},
	 1,
	 1,
	 0,
	 {"1", "", ""},
	 {},
	 0,
	 0,
	 2},
	{"privacy none does not lift an anonymous identity",
	 "<sip:1@127.0.0.1>",
	 {"Privacy: none", "P-Asserted-Identity: <sip:anonymous@127.0.0.1>"},
	 1,
	 1,
	 0,
	 {"1", "anonymous", ""},
	 {},
	 1,
	 0,
	 2},
};

class Capture : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(Capture, RecordFollowsTheRules)
{
	const CaptureCase &c = GetParam();
	Decoded d(c.from, c.headers);
	ASSERT_EQ(d.err(), 0);
	sip_core_incoming_identity_t id;
	std::memset(&id, 0xA5, sizeof(id));
	identity_capture(&id, d.msg(), nullptr);
	EXPECT_EQ(id.present, 1u);
	EXPECT_EQ(id.account_id, 1u);
	EXPECT_EQ(id.ddi_number, 0u);
	EXPECT_EQ(id.reserved, 0u);
	EXPECT_EQ(id.from_shape, c.shape);
	EXPECT_EQ(id.from_length, c.from_length);
	EXPECT_EQ(id.from_display, c.from_display);
	for (int i = 0; i < 3; i++) {
		const auto &k = id.candidates[i];
		EXPECT_EQ(text(k.user, k.user_size), c.users[i]) << i;
		EXPECT_EQ(text(k.display, k.display_size), c.displays[i]) << i;
	}
	EXPECT_EQ(id.pai_present, c.pai);
	EXPECT_EQ(id.rpid_present, c.rpid);
	EXPECT_EQ(id.privacy, c.privacy);
}

INSTANTIATE_TEST_SUITE_P(Identity, Capture, ::testing::ValuesIn(kCapture));

// --- Dialled number ------------------------------------------------------------

struct DdiCase {
	const char *name;
	std::string to;
	uint32_t expected;
	uint32_t profile = 1;
	std::string login = "2001";
};

void PrintTo(const DdiCase &c, std::ostream *os)
{
	*os << c.name;
}

constexpr uint32_t kN = 600100200 + 1;

// A decodable address of exactly `size` bytes for the number 600100200.
std::string padded_to(size_t size)
{
	std::string t = "<sip:600100200@127.0.0.1>;x=";
	t += std::string(size - t.size(), 'a');
	return t;
}

const DdiCase kDdi[] = {
	{"nine digits", "<sip:600100200@127.0.0.1>", kN},
	{"behind 48", "<sip:48600100200@127.0.0.1>", kN},
	{"behind +48", "<sip:+48600100200@127.0.0.1>", kN},
	{"behind 0048", "sip:0048600100200@127.0.0.1", kN},
	{"sips", "<sips:600100200@127.0.0.1>", kN},
	{"display name and tag", "\"Line\" <sip:600100200@h>;tag=x", kN},
	{"tel number", "<tel:+48600100200>", kN},
	{"tel with a user part", "<tel:600100200@127.0.0.1>", 0},
	{"other scheme", "<mailto:600100200@127.0.0.1>", 0},
	{"blanks and tabs ignored", "<sip:+48 600\t100 200@h>", kN},
	{"hyphen", "<sip:600-100-200@127.0.0.1>", 0},
	{"hyphen after the digits", "<sip:600100200-@127.0.0.1>", 0},
	{"eight digits", "<sip:60010020@127.0.0.1>", 0},
	{"ten digits", "<sip:6001002001@127.0.0.1>", 0},
	{"plus inside nine symbols", "<sip:+60010020@127.0.0.1>", 0},
	{"twelve digits behind 48", "<sip:486001002001@127.0.0.1>", 0},
	{"plus behind the prefix", "<sip:48+600100200@127.0.0.1>", 0},
	{"zeros", "<sip:000000000@127.0.0.1>", 1},
	{"the account itself", "<sip:600100200@127.0.0.1>", 0, 1, "600100200"},
	{"login differs by one digit", "<sip:600100200@127.0.0.1>", kN, 1,
	 "600100201"},
	{"no profile", "<sip:600100200@127.0.0.1>", 0, 0},
	{"profile 2", "<sip:600100200@127.0.0.1>", 0, 2},
	{"undecodable", "<sip:600100200@127.0.0.1", 0},
	{"empty", "", 0},
	{"512 bytes", padded_to(512), kN},
	{"513 bytes", padded_to(513), 0},
	{"40-byte number", "<sip:600100200" + std::string(31, ' ') + "@h>", kN},
	{"41-byte number", "<sip:600100200" + std::string(32, ' ') + "@h>", 0},
};

class Ddi : public ::testing::TestWithParam<DdiCase> {};

TEST_P(Ddi, ValueOfTheToNumber)
{
	const DdiCase &c = GetParam();
	EXPECT_EQ(sip_core_baresip_ddi_to(c.to.data(), c.to.size(),
					  c.login.data(), c.login.size(),
					  c.profile),
		  c.expected);
}

INSTANTIATE_TEST_SUITE_P(Identity, Ddi, ::testing::ValuesIn(kDdi));

TEST(DdiArguments, MissingTextOrLogin)
{
	EXPECT_EQ(sip_core_baresip_ddi_to(nullptr, 10, "1", 1, 1), 0u);
	const std::string to = "<sip:600100200@127.0.0.1>";
	EXPECT_EQ(sip_core_baresip_ddi_to(to.data(), to.size(), nullptr, 0, 1),
		  kN);
}

// --- Store -------------------------------------------------------------------

class Store : public ::testing::Test {
      protected:
	void SetUp() override
	{
		product_identities_wipe();
	}
	void TearDown() override
	{
		product_identities_wipe();
	}
	static sip_core_incoming_identity_t with_ddi(uint32_t ddi)
	{
		sip_core_incoming_identity_t id{};
		id.present = 1;
		id.ddi_number = ddi;
		return id;
	}
	static std::vector<uint64_t> instances()
	{
		std::vector<uint64_t> v;
		for (const auto &e : product_identities)
			v.push_back(e.instance);
		return v;
	}
};

TEST_F(Store, FourLiveCallsAndNoEviction)
{
	for (uint64_t i = 1; i <= 4; i++)
		EXPECT_TRUE(product_identities_store(10 + i, with_ddi(i)));
	EXPECT_FALSE(product_identities_store(15, with_ddi(5)));
	EXPECT_EQ(instances(), (std::vector<uint64_t>{11, 12, 13, 14}));
	// The same call again replaces its own entry.
	EXPECT_TRUE(product_identities_store(13, with_ddi(33)));
	EXPECT_EQ(product_identities[2].identity.ddi_number, 33u);

	product_identities_forget(12);
	EXPECT_EQ(product_identities[1].identity.present, 0u);
	EXPECT_TRUE(product_identities_store(15, with_ddi(5)));
	EXPECT_EQ(instances(), (std::vector<uint64_t>{11, 15, 13, 14}));
	EXPECT_FALSE(product_identities_store(0, with_ddi(1)));
	product_identities_forget(0);
	EXPECT_EQ(instances(), (std::vector<uint64_t>{11, 15, 13, 14}));

	product_identities_wipe();
	EXPECT_EQ(instances(), (std::vector<uint64_t>{0, 0, 0, 0}));
}

TEST_F(Store, ReadWithoutACallGivesAZeroRecord)
{
	ASSERT_TRUE(product_identities_store(11, with_ddi(1)));
	sip_core_incoming_identity_t out;
	std::memset(&out, 0xA5, sizeof(out));
	EXPECT_EQ(sip_core_baresip_read_identity(nullptr, &out), -1);
	EXPECT_EQ(out.present, 0u);
	EXPECT_EQ(out.ddi_number, 0u);
	EXPECT_EQ(sip_core_baresip_read_identity(nullptr, nullptr), -1);
}

// --- Display names -------------------------------------------------------------

struct NameCase {
	const char *name;
	uint32_t account;
	std::string value;
	int expected;
};

void PrintTo(const NameCase &c, std::ostream *os)
{
	*os << c.name;
}

const NameCase kNames[] = {
	{"account 0", 0, "Desk", EINVAL},
	{"account 11", 11, "Desk", EINVAL},
	{"account 10", 10, "Desk", 0},
	{"64 bytes", 1, std::string(64, 'n'), 0},
	{"65 bytes", 1, std::string(65, 'n'), EINVAL},
	{"unit separator", 2, "De\x1fsk", EINVAL},
	{"line feed", 2, "Desk\n", EINVAL},
	{"delete", 2, "De\x7fsk", EINVAL},
	{"double quote", 2, "\"Desk", EINVAL},
	{"backslash", 2, "De\\sk", EINVAL},
	{"blank and UTF-8", 2, "Biuro Łódź", 0},
	{"empty clears", 2, "", 0},
};

class DisplayName : public ::testing::TestWithParam<NameCase> {};

int set_name(uint32_t account, const std::string &name)
{
	return sip_core_baresip_set_display_name_account(
		account, reinterpret_cast<const uint8_t *>(name.data()),
		static_cast<uint32_t>(name.size()));
}

TEST_P(DisplayName, SetterRefusesOrStoresWhole)
{
	const NameCase &c = GetParam();
	const std::string before = "Previous name of the line";
	const uint32_t slot = c.account >= 1 && c.account <= 10 ? c.account : 1;
	ASSERT_EQ(set_name(slot, before), 0);
	EXPECT_EQ(set_name(c.account, c.value), c.expected);
	const char *entry = product_display_name[slot - 1];
	if (c.expected == 0) {
		EXPECT_EQ(std::string(entry), c.value);
		// Nothing of the longer former name is left behind.
		for (size_t i = c.value.size(); i < kProductDisplayNameSize;
		     i++)
			EXPECT_EQ(entry[i], '\0') << i;
	}
	else {
		EXPECT_EQ(std::string(entry), before);
	}
	ASSERT_EQ(set_name(slot, ""), 0);
}

INSTANTIATE_TEST_SUITE_P(Identity, DisplayName, ::testing::ValuesIn(kNames));

TEST(DisplayNameArguments, NullNameRefused)
{
	EXPECT_EQ(sip_core_baresip_set_display_name_account(1, nullptr, 0),
		  EINVAL);
}

} // namespace
