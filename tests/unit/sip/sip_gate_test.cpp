// The call transmit gate on its own: SHA-256, the strict parser, staging,
// observations, preflight and complete, driven with the exact datagrams
// of one call.  Each refusal must leave the gate as it was; the right
// bytes must pass afterwards.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <re.h>

extern "C" {
#include "sip/sip.h"
}

#include "re_loop.hpp"
#include "sip_call_text.hpp"
#include "sip_msg_text.hpp"

// OpenSSL's one-shot digest; its header clashes with libre's SHA-1 names.
extern "C" unsigned char *SHA256(const unsigned char *d, size_t n,
				 unsigned char *md);

namespace {

// Read by the hook below, which lets a test make the SHA-256 self-test report a fault. It must be
// false again before another test calls init, because init returns EPROTO while it is set.
bool g_selftest_fault = false;

} // namespace

extern "C" bool product_call_tx_sha256_selftest_fault(void)
{
	return g_selftest_fault;
}

namespace {

using zt::test::CallText;
using zt::test::replace;

using Snapshot = sip_product_call_tx_snapshot_v1;

// Both serials are non-zero because the gate refuses 0: arming with 0 fails, and so does a 2xx
// observation without a dialog. They differ from each other so that a mix-up of the two would
// show.
constexpr uint64_t kAttempt = 77;
constexpr uint64_t kDialog = 88;

// Digest from the gate's own code. A failure is reported without stopping the test, and the array
// starts zeroed, so the caller still gets defined bytes to compare.
std::array<uint8_t, 32> ours(const std::string &s)
{
	std::array<uint8_t, 32> d{};
	EXPECT_EQ(product_call_tx_sha256(
			  reinterpret_cast<const uint8_t *>(s.data()), s.size(),
			  d.data()),
		  0);
	return d;
}

// Independent reference for ours(): both take the same bytes, so a difference between the two
// results points to the gate's implementation.
std::array<uint8_t, 32> openssl(const std::string &s)
{
	std::array<uint8_t, 32> d{};
	SHA256(reinterpret_cast<const unsigned char *>(s.data()), s.size(),
	       d.data());
	return d;
}

// Writes the high nibble first, as published digests do. The byte 0xba gives x[11] and then x[10],
// which is "ba", the start of the digest of "abc".
std::string hex(const std::array<uint8_t, 32> &d)
{
	static const char *x = "0123456789abcdef";
	std::string s;
	for (uint8_t b : d) {
		s += x[b >> 4];
		s += x[b & 15];
	}
	return s;
}

TEST(GateSha256, StandardVectors)
{
	EXPECT_EQ(hex(ours("abc")), "ba7816bf8f01cfea414140de5dae2223"
				    "b00361a396177a9cb410ff61f20015ad");
	EXPECT_EQ(hex(ours("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomn"
			   "opnopq")),
		  "248d6a61d20638b8e5c026930c3e6039"
		  "a33ce45964ff2167f6ecedd419db06c1");
	EXPECT_EQ(hex(ours("")), "e3b0c44298fc1c149afbf4c8996fb924"
				 "27ae41e4649b934ca495991b7852b855");
	EXPECT_EQ(product_call_tx_sha256_selftest(), 0);
}

TEST(GateSha256, EqualsOpenSslUpToOneDatagram)
{
	// NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed keeps a failure reproducible
	std::mt19937 rng(1234);
	// The fixed sizes sit on both sides of the padding edges. SHA-256 adds at least 9 bytes (0x80
	// and a 64-bit length) and fills blocks of 64: 55 + 9 = 64 still fits one block, while 56
	// needs a second. In the same way 119 fits two blocks and 120 needs a third. 32768 is the
	// largest input accepted.
	std::vector<size_t> sizes = {0,	   1,	 55,	56,   57,  63,
				     64,   65,	 119,	120,  127, 128,
				     1000, 4096, 32767, 32768};
	std::uniform_int_distribution<size_t> any(0, 32768);
	// Random lengths cover the sizes between the chosen edges. Lengths and contents come from the
	// one seeded generator, so changing the number or order of draws changes all later inputs.
	for (int i = 0; i < 200; i++)
		sizes.push_back(any(rng));
	for (size_t n : sizes) {
		std::string s(n, '\0');
		for (auto &c : s)
			c = static_cast<char>(rng());
		ASSERT_EQ(hex(ours(s)), hex(openssl(s))) << n;
	}

	// One byte over the limit must give an error, not a digest of a shortened input.
	std::string big(32769, 'a');
	uint8_t d[32];
	EXPECT_NE(product_call_tx_sha256(
			  reinterpret_cast<const uint8_t *>(big.data()),
			  big.size(), d),
		  0);
}

TEST(GateSha256, FailingSelfTestLeavesTheGateZeroAndUnarmable)
{
	auto *g = new sip_product_call_tx_gate_v1;
	// The pattern makes the later comparison with zero meaningful: the zeros can only come from
	// init, not from memory that happened to be clear.
	std::memset(g, 0xa5, sizeof(*g));
	g_selftest_fault = true;
	EXPECT_EQ(sip_product_call_tx_gate_init_v1(g), EPROTO);
	// Cleared straight after the one call that needs it. The check above is an EXPECT, so this
	// line is reached even when that check fails.
	g_selftest_fault = false;
	const std::vector<uint8_t> zero(sizeof(*g), 0);
	EXPECT_EQ(std::memcmp(g, zero.data(), zero.size()), 0);
	EXPECT_EQ(sip_product_call_tx_gate_arm_v1(g, kAttempt), EACCES);
	Snapshot s;
	EXPECT_EQ(sip_product_call_tx_gate_snapshot_v1(g, &s), EACCES);
	// Compared a second time because the refused arm and snapshot calls must not have written
	// anything into the gate either.
	EXPECT_EQ(std::memcmp(g, zero.data(), zero.size()), 0);
	delete g;
}

// Changes one property at a time from an equal pair: port, address, family, IPv6 scope and stored
// length. A null on either side compares as not equal.
TEST(GateAddress, ExactComparison)
{
	struct sa a, b, v6a, v6b;
	sa_init(&a, AF_INET);
	sa_init(&b, AF_INET);
	sa_init(&v6a, AF_INET6);
	sa_init(&v6b, AF_INET6);
	sa_set_str(&a, "127.0.0.1", 5080);
	sa_set_str(&v6a, "fe80::1", 5080);
	sa_set_str(&v6b, "fe80::1", 5080);
	EXPECT_FALSE(sip_product_call_tx_sa_exact(&a, nullptr));
	EXPECT_FALSE(sip_product_call_tx_sa_exact(nullptr, &a));
	b = a;
	EXPECT_TRUE(sip_product_call_tx_sa_exact(&a, &b));
	sa_set_port(&b, 5081);
	EXPECT_FALSE(sip_product_call_tx_sa_exact(&a, &b));
	sa_set_str(&b, "127.0.0.2", 5080);
	EXPECT_FALSE(sip_product_call_tx_sa_exact(&a, &b));
	EXPECT_FALSE(sip_product_call_tx_sa_exact(&a, &v6a));
	EXPECT_TRUE(sip_product_call_tx_sa_exact(&v6a, &v6b));
	// Address and port still agree here, so only the scope id can make the result false. The same
	// link-local address on two interfaces names two different destinations.
	sa_set_scopeid(&v6b, 2);
	EXPECT_FALSE(sip_product_call_tx_sa_exact(&v6a, &v6b));
	b = a;
	// b is a fresh copy of a, so the length is the only difference. The comparison has to look at
	// it as well as at the address and port.
	b.len = sizeof(struct sockaddr_in6);
	EXPECT_FALSE(sip_product_call_tx_sa_exact(&a, &b));
}

// One gate bound to a stand-in socket, with the serials a sender keeps
// per role.
class GateTest : public ::testing::Test {
      protected:
	// The order matters: init prepares the state, arm needs an initialised gate, and bind is
	// refused before arming. A failed ASSERT here keeps the test body from running on a
	// half-prepared gate.
	void SetUp() override
	{
		gate = std::make_unique<sip_product_call_tx_gate_v1>();
		ASSERT_EQ(sip_product_call_tx_gate_init_v1(gate.get()), 0);
		ASSERT_EQ(sip_product_call_tx_gate_arm_v1(gate.get(), kAttempt),
			  0);
		ASSERT_EQ(product_call_tx_gate_bind(gate.get(), sock_id(),
						    false),
			  0);
		sa_set_str(&dst, "127.0.0.1", 5080);
	}

	// Only the address of the int is meaningful. The tests hand it to the gate as the socket's
	// identity, so code reached from preflight() or complete() must not read through this pointer.
	struct udp_sock *sock() const
	{
		return reinterpret_cast<struct udp_sock *>(
			const_cast<int *>(&sock_stand_in));
	}
	uintptr_t sock_id() const
	{
		return reinterpret_cast<uintptr_t>(sock());
	}

	// Also works on a poisoned gate, which lets tests inspect the state after everything else is
	// refused. The state is returned by value, so a saved copy can be compared with a later one.
	Snapshot snap() const
	{
		Snapshot s;
		EXPECT_EQ(sip_product_call_tx_gate_snapshot_v1(gate.get(), &s),
			  0);
		return s;
	}

	// Keeps the text, the candidate and the destination together, because the candidate holds a
	// pointer to dest. The object lives in the fixture, so that pointer stays valid after stage()
	// returns.
	struct Staged {
		std::string text;
		sip_product_call_tx_candidate_v1 c{};
		struct sa dest {};
	};

	// A candidate for `text` in `role` as the owned send path would make
	// it; tweak changes it before staging.
	int stage(uint32_t role, const std::string &text,
		  const std::function<void(sip_product_call_tx_candidate_v1 &)>
			  &tweak = nullptr)
	{
		staged_.text = text;
		staged_.dest = dst;
		auto &c = staged_.c;
		c = {};
		product_call_tx_wire_view v;
		// Parses the fixture's copy of the text, not the caller's string, so that whatever the
		// view refers to lives as long as the candidate. A parse error is returned further down,
		// before the gate is asked to stage anything.
		const int perr = product_call_tx_wire_parse(
			reinterpret_cast<const uint8_t *>(staged_.text.data()),
			staged_.text.size(), &v);
		const Snapshot s = snap();
		// A non-zero serial means that send() has already completed this role, so the candidate is
		// made as a retransmission. Example: after one INVITE, serial[1] is 1 and retrans[1] is 0,
		// which gives flags 1, retransmission serial 1 and transaction serial 1 again.
		const bool re = serial[role] != 0;
		c.struct_size = sizeof(c);
		c.abi_version = 1;
		c.role = role;
		c.flags = re ? 1 : 0;
		c.transport = 1;
		c.direction = 1;
		c.transaction_mode = product_call_tx_role_mode(role);
		// Phase, class, prior actions and dialog come from the gate's current snapshot. The
		// untweaked candidate therefore agrees with the gate, and a refusal comes from the action
		// itself or from the one changed field.
		c.phase = s.phase;
		c.response_class = s.response_class;
		c.prior_actions = s.prior_actions;
		c.retransmission_serial = re ? retrans[role] + 1 : 0;
		c.attempt_serial = c.expected_attempt_serial = kAttempt;
		c.dialog_serial = c.expected_dialog_serial = s.dialog_serial;
		// A new action takes the number after the last recorded one, a retransmission keeps its
		// old one. In an answered call the INVITE is 1, the ACK 2 and the BYE 3, however often
		// they are repeated.
		c.transaction_serial = c.expected_transaction_serial =
			re ? serial[role] : s.last_transaction_serial + 1;
		// Filled in before the tweak runs, so a tweak can replace the method, URI, tags or branch
		// taken from the text.
		product_call_tx_candidate_identity(&c, &v);
		c.destination = &staged_.dest;
		if (perr)
			return perr;
		if (tweak)
			tweak(c);
		return sip_product_call_tx_gate_stage_v1(gate.get(), &c);
	}

	int preflight(const std::string &bytes, const struct sa *to = nullptr)
	{
		struct mbuf *mb = mbuf_alloc(bytes.size() + 1);
		(void)mbuf_write_mem(
			mb, reinterpret_cast<const uint8_t *>(bytes.data()),
			bytes.size());
		// Writing leaves the position at the end of the buffer. Without the rewind the gate would
		// be handed an empty datagram.
		mb->pos = 0;
		const int err = product_call_tx_gate_preflight_block(
			gate.get(), sock(), to ? to : &dst, mb);
		mem_deref(mb);
		return err;
	}

	// Reports the outcome of the send that preflight() allowed. A non-zero send_error means that
	// nothing went out: the pending step is dropped and not recorded.
	int complete(int send_error = 0)
	{
		return product_call_tx_gate_complete_block(gate.get(), sock(),
							   send_error);
	}

	// Stage, preflight and complete `text` as `role`; the first error.
	int send(uint32_t role, const std::string &text)
	{
		int err = stage(role, text);
		if (!err)
			err = preflight(text);
		if (!err)
			err = complete();
		// The counters move only when all three steps succeeded, so they stay in line with what
		// the gate recorded. The first success stores the transaction serial, later ones count
		// retransmissions. Tests that call the steps directly leave the counters alone.
		if (!err) {
			if (serial[role])
				++retrans[role];
			else
				serial[role] = staged_.c.transaction_serial;
		}
		return err;
	}

	// Call-ID and From tag are read from the fixture's call at the time of the call, so a test
	// changes those fields to send a foreign observation. An empty to_tag means that the response
	// carried none.
	int observe(uint32_t phase, uint32_t cls, const std::string &to_tag,
		    uint64_t dialog = 0, uint64_t attempt = kAttempt)
	{
		sip_product_call_tx_observation_v1 o{};
		o.struct_size = sizeof(o);
		o.abi_version = 1;
		o.phase = phase;
		o.response_class = cls;
		o.attempt_serial = attempt;
		o.dialog_serial = dialog;
		o.call_id =
			reinterpret_cast<const uint8_t *>(call.call_id.data());
		o.call_id_size = call.call_id.size();
		o.from_tag =
			reinterpret_cast<const uint8_t *>(call.from_tag.data());
		o.from_tag_size = call.from_tag.size();
		o.to_tag = reinterpret_cast<const uint8_t *>(to_tag.data());
		o.to_tag_size = to_tag.size();
		return sip_product_call_tx_gate_observe_v1(gate.get(), &o);
	}

	// Compares the whole structure byte by byte, so a change in a field that the message does not
	// print is caught too.
	void expect_same(const Snapshot &a, const Snapshot &b)
	{
		EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0)
			<< "state " << a.state << "/" << b.state << " phase "
			<< a.phase << "/" << b.phase << " staged " << a.staged
			<< "/" << b.staged << " poisoned " << a.poisoned << "/"
			<< b.poisoned;
	}

	void to_established()
	{
		ASSERT_EQ(send(1, call.invite()), 0);
		ASSERT_EQ(observe(2, 1, ""), 0);
		ASSERT_EQ(observe(4, 2, call.to_tag, kDialog), 0);
		ASSERT_EQ(send(4, call.ack_2xx()), 0);
	}

	int sock_stand_in = 0;
	std::unique_ptr<sip_product_call_tx_gate_v1> gate;
	struct sa dst {};
	CallText call;
	Staged staged_;
	// Indexed by role, leaving slot 0 unused: 1 is INVITE, 2 CANCEL, 3 the ACK for a failure, 4
	// the ACK for a 2xx and 5 BYE. Transaction serials start at 1, so 0 can mean that the role has
	// not been sent yet.
	uint64_t serial[6] = {0};
	uint32_t retrans[6] = {0};
};

TEST_F(GateTest, FreshGate)
{
	const Snapshot s = snap();
	EXPECT_EQ(s.struct_size, 96u);
	EXPECT_EQ(s.abi_version, 1u);
	EXPECT_EQ(s.state, 1u);
	EXPECT_EQ(s.phase, 1u);
	EXPECT_EQ(s.locked, 1u);
	EXPECT_EQ(s.attempt_serial, kAttempt);

	// The private state lives in the first 3768 bytes; the rest is zero.
	const auto *b = reinterpret_cast<const uint8_t *>(gate.get());
	// Code that grows the private state beyond this bound, or leaves stray bytes behind it, fails
	// here with the offset of the first such byte.
	for (size_t i = 3768; i < sizeof(*gate); i++)
		ASSERT_EQ(b[i], 0) << i;

	// Arming twice, or with serial 0, is refused.
	EXPECT_EQ(sip_product_call_tx_gate_arm_v1(gate.get(), kAttempt),
		  EACCES);
	EXPECT_EQ(sip_product_call_tx_gate_init_v1(nullptr), EINVAL);
	EXPECT_EQ(sip_product_call_tx_gate_snapshot_v1(gate.get(), nullptr),
		  EINVAL);
	// A second gate that is initialised but not armed. The refused arm with serial 0 must leave it
	// unarmed, which is why the bind that follows is refused too.
	sip_product_call_tx_gate_v1 fresh{};
	ASSERT_EQ(sip_product_call_tx_gate_init_v1(&fresh), 0);
	EXPECT_EQ(sip_product_call_tx_gate_arm_v1(&fresh, 0), EACCES);
	// Unbound and unarmed gates do not bind twice or bind in state 0.
	EXPECT_EQ(product_call_tx_gate_bind(&fresh, sock_id(), false), EACCES);
	EXPECT_EQ(product_call_tx_gate_bind(gate.get(), sock_id(), false),
		  EACCES);
}

TEST_F(GateTest, TheStrictParserRefusesEveryOtherForm)
{
	const std::string inv = call.invite();
	struct Case {
		const char *name;
		std::string bytes;
	};
	std::string big = replace(inv, "Max-Forwards: 70\r\n",
				  "Max-Forwards: 70\r\nX-Pad: #PAD#\r\n");
	// The marker's 5 characters disappear when it is replaced, so they are added back, and the
	// extra 1 goes past the limit. With a 600-byte template the pad is 32768 - 600 + 5 + 1 =
	// 32174, and 595 + 32174 = 32769.
	big = replace(big, "#PAD#",
		      std::string(32768 - big.size() + 5 + 1, 'p'));
	ASSERT_EQ(big.size(), 32769u);
	// Many rows are legal SIP, such as compact names, other letter case or folded lines; the gate
	// accepts one spelling only. Number rows sit at an edge: Max-Forwards 256 does not fit 8 bits,
	// and CSeq 4294967296 is 2^32. Some unwanted headers are written in another case, so that a
	// case-sensitive search for them would not be enough.
	const Case cases[] = {
		{"HTAB in a value",
		 replace(inv, "Max-Forwards: 70", "Max-Forwards:\t70")},
		{"DEL", replace(inv, "s=-", "s=\x7f")},
		{"bare LF",
		 replace(inv, "Max-Forwards: 70\r\n", "Max-Forwards: 70\n")},
		{"folded line", replace(inv, "Max-Forwards: 70\r\n",
					"Max-Forwards:\r\n 70\r\n")},
		{"compact v", replace(inv, "Via:", "v:")},
		{"compact f", replace(inv, "From:", "f:")},
		{"compact t", replace(inv, "To:", "t:")},
		{"compact i", replace(inv, "Call-ID:", "i:")},
		{"compact l", replace(inv, "Content-Length:", "l:")},
		{"compact c", replace(inv, "Content-Type:", "c:")},
		{"lower-case content-length",
		 replace(inv, "Content-Length:", "content-length:")},
		{"lower-case call-id", replace(inv, "Call-ID:", "Call-Id:")},
		{"doubled Via",
		 replace(inv, "Max-Forwards",
			 "Via: SIP/2.0/UDP 127.0.0.1:5070;branch="
			 "z9hG4bK0000000000000001\r\nMax-Forwards")},
		{"no Max-Forwards", replace(inv, "Max-Forwards: 70\r\n", "")},
		{"Max-Forwards 0",
		 replace(inv, "Max-Forwards: 70", "Max-Forwards: 0")},
		{"Max-Forwards 256",
		 replace(inv, "Max-Forwards: 70", "Max-Forwards: 256")},
		{"CSeq 01", replace(inv, "CSeq: 101", "CSeq: 0101")},
		{"CSeq 0", replace(inv, "CSeq: 101", "CSeq: 0")},
		{"CSeq beyond 32 bits",
		 replace(inv, "CSeq: 101", "CSeq: 4294967296")},
		{"CSeq method differs", replace(inv, "101 INVITE", "101 BYE")},
		{"Content-Length one too many",
		 replace(inv,
			 "Content-Length: " + std::to_string(call.sdp.size()),
			 "Content-Length: " +
				 std::to_string(call.sdp.size() + 1))},
		{"Content-Length one too few",
		 replace(inv,
			 "Content-Length: " + std::to_string(call.sdp.size()),
			 "Content-Length: " +
				 std::to_string(call.sdp.size() - 1))},
		{"Content-Length leading zero",
		 replace(inv, "Content-Length: ", "Content-Length: 0")},
		{"Authorization", replace(inv, "Max-Forwards",
					  "Authorization: Digest x=1\r\n"
					  "Max-Forwards")},
		{"Proxy-Authorization",
		 replace(inv, "Max-Forwards",
			 "proxy-authorization: Digest x=1\r\nMax-Forwards")},
		{"Require", replace(inv, "Max-Forwards",
				    "Require: 100rel\r\nMax-Forwards")},
		{"Proxy-Require", replace(inv, "Max-Forwards",
					  "Proxy-Require: x\r\nMax-Forwards")},
		{"Supported", replace(inv, "Max-Forwards",
				      "SUPPORTED: timer\r\nMax-Forwards")},
		{"Supported compact",
		 replace(inv, "Max-Forwards", "k: timer\r\nMax-Forwards")},
		{"32769 bytes", big},
		{"Via over TCP", replace(inv, "SIP/2.0/UDP", "SIP/2.0/TCP")},
		{"Via with a comma", replace(inv, ";rport", ";rport,x")},
		{"branch too short",
		 replace(inv, "branch=z9hG4bK0000000000000001",
			 "branch=z9hG4bK")},
		{"branch without magic",
		 replace(inv, "branch=z9hG4bK", "branch=z9hG4bX")},
		{"branch written in capitals",
		 replace(inv, "branch=", "Branch=")},
		{"branch twice",
		 replace(inv, ";rport", ";rport;branch=z9hG4bK12345678")},
		{"From without tag", replace(inv, ";tag=" + call.from_tag, "")},
		{"empty tag", replace(inv, ";tag=" + call.from_tag, ";tag=")},
		{"Content-Type in capitals",
		 replace(inv, "application/sdp", "application/SDP")},
		{"Content-Type twice",
		 replace(inv, "Content-Type: application/sdp\r\n",
			 "Content-Type: application/sdp\r\n"
			 "Content-Type: application/sdp\r\n")},
		{"request URI not sip",
		 replace(inv, "INVITE sip:", "INVITE sips:")},
		{"version", replace(inv, " SIP/2.0\r\n", " SIP/2.1\r\n")},
		{"two blanks in the request line",
		 replace(inv, "INVITE sip:", "INVITE  sip:")},
		{"empty header value",
		 replace(inv, "Max-Forwards", "X-Empty:\r\nMax-Forwards")},
		{"header name with a blank",
		 replace(inv, "Max-Forwards:", "Max-Forwards :")},
		{"no header block end",
		 inv.substr(0, inv.find("\r\n\r\n") + 2)},
		{"a response",
		 zt::test::response_text("200 OK", "INVITE",
					 "Content-Length: 0\r\n\r\n")},
	};
	const Snapshot before = snap();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Guards the table itself. If the sample INVITE changes and a replacement no longer finds
		// its text, the row must fail here and not pass for a wrong reason.
		ASSERT_EQ(c.bytes.find("<<missing"), std::string::npos);
		product_call_tx_wire_view v;
		EXPECT_EQ(product_call_tx_wire_parse(
				  reinterpret_cast<const uint8_t *>(
					  c.bytes.data()),
				  c.bytes.size(), &v),
			  EBADMSG);
		// Through the gate: staged with the right candidate, refused
		// by the preflight, nothing recorded.
		ASSERT_EQ(stage(1, inv), 0);
		EXPECT_EQ(preflight(c.bytes), EBADMSG);
		// The saved snapshot has nothing staged, so equality also shows that the refused preflight
		// dropped the candidate. Without that the next round could not stage, because a second
		// candidate is refused.
		expect_same(snap(), before);
	}
	EXPECT_EQ(send(1, inv), 0);
	EXPECT_EQ(snap().phase, 6u);
}

TEST_F(GateTest, LargestDatagramAndOtherHeadersPass)
{
	std::string inv = replace(call.invite(), "Max-Forwards: 70\r\n",
				  "Max-Forwards: 70\r\nX-Pad: #PAD#\r\n"
				  "User-Agent: test\r\n");
	// The same sum as for the oversized case but without the extra byte, so the datagram is
	// exactly 32768 long. Unknown headers such as X-Pad and User-Agent are allowed through.
	inv = replace(inv, "#PAD#", std::string(32768 - inv.size() + 5, 'p'));
	ASSERT_EQ(inv.size(), 32768u);
	EXPECT_EQ(send(1, inv), 0);
	EXPECT_EQ(snap().prior_actions, 1u);
}

TEST_F(GateTest, EachIdentityFieldMustMatchTheCandidate)
{
	const std::string inv = call.invite();
	struct Case {
		const char *name;
		std::string bytes;
	};
	// The candidate is made from the unchanged INVITE, so the bytes disagree with it or break a
	// rule for the body. The four-byte body has a matching Content-Length, so its refusal cannot
	// come from a wrong length.
	const Case cases[] = {
		{"CSeq", replace(inv, "CSeq: 101", "CSeq: 102")},
		{"Request-URI", replace(inv, "bob@127.0.0.1:5080 SIP",
					"bob@127.0.0.1:5081 SIP")},
		{"Call-ID", replace(inv, "c0ffee-call", "c0ffee-cal1")},
		{"branch",
		 replace(inv, "0000000000000001", "0000000000000009")},
		{"From tag", replace(inv, "tag=f1a2b3", "tag=f1a2b4")},
		{"To tag", replace(inv, "To: <sip:bob@127.0.0.1>",
				   "To: <sip:bob@127.0.0.1>;tag=x")},
		{"body of four bytes",
		 replace(replace(inv, call.sdp, "v=0\r"),
			 "Content-Length: " + std::to_string(call.sdp.size()),
			 "Content-Length: 4")},
		{"body not starting v=0", replace(inv, "v=0\r\n", "v=1\r\n")},
		{"body without Content-Type",
		 replace(inv, "Content-Type: application/sdp\r\n", "")},
	};
	const Snapshot before = snap();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(c.bytes.find("<<missing"), std::string::npos);
		ASSERT_EQ(stage(1, inv), 0);
		EXPECT_EQ(preflight(c.bytes), EBADMSG);
		expect_same(snap(), before);
	}
	// The destination too, by port.
	struct sa other = dst;
	// A new action with the wrong destination gives EBADMSG, since it disagrees with the staged
	// candidate. In the retransmission test a changed port gives EACCES, because there the
	// candidate agrees and the earlier send does not.
	sa_set_port(&other, 5081);
	ASSERT_EQ(stage(1, inv), 0);
	EXPECT_EQ(preflight(inv, &other), EBADMSG);
	expect_same(snap(), before);
	EXPECT_EQ(send(1, inv), 0);
}

TEST_F(GateTest, StagingRefusals)
{
	using C = sip_product_call_tx_candidate_v1;
	struct Case {
		const char *name;
		std::function<void(C &)> tweak;
	};
	// Static, because the lambdas in the table capture nothing and can only name objects with
	// static storage. It also keeps the pointers they put into the candidate valid.
	static struct sa any, mcast, noport;
	sa_set_str(&any, "0.0.0.0", 5080);
	sa_set_str(&mcast, "224.0.0.1", 5080);
	sa_set_str(&noport, "127.0.0.1", 0);
	static const uint8_t bad_uri[] = "sips:bob@x";
	static const uint8_t comma_id[] = "a,b";
	static const uint8_t short_branch[] = "z9hG4bK";
	static const uint8_t bad_tag[] = "a b";
	static const uint8_t bye[] = "BYE";
	const Case cases[] = {
		{"size", [](C &c) { c.struct_size = 223; }},
		{"version", [](C &c) { c.abi_version = 2; }},
		{"flag", [](C &c) { c.flags = 2; }},
		{"transport", [](C &c) { c.transport = 2; }},
		{"direction", [](C &c) { c.direction = 0; }},
		{"attempt", [](C &c) { c.attempt_serial++; }},
		{"expected attempt", [](C &c) { c.expected_attempt_serial++; }},
		{"dialog", [](C &c) { c.dialog_serial = 1; }},
		{"expected dialog", [](C &c) { c.expected_dialog_serial = 1; }},
		{"phase", [](C &c) { c.phase = 6; }},
		{"class", [](C &c) { c.response_class = 1; }},
		{"prior actions", [](C &c) { c.prior_actions = 1; }},
		{"transaction serial 0",
		 [](C &c) { c.transaction_serial = 0; }},
		{"transaction serial skips",
		 [](C &c) {
			 // Both values change together, so they still agree with each other. The refusal has
			 // to come from the gate's own count: nothing has been sent, so the next serial must
			 // be 1.
			 c.transaction_serial = c.expected_transaction_serial =
				 2;
		 }},
		{"expected transaction",
		 [](C &c) { c.expected_transaction_serial = 2; }},
		{"retransmission serial on a new action",
		 [](C &c) { c.retransmission_serial = 1; }},
		{"retransmission of nothing", [](C &c) { c.flags = 1; }},
		{"reserved", [](C &c) { c.reserved[2] = 1; }},
		{"no destination", [](C &c) { c.destination = nullptr; }},
		{"any-address", [](C &c) { c.destination = &any; }},
		{"multicast", [](C &c) { c.destination = &mcast; }},
		{"port 0", [](C &c) { c.destination = &noport; }},
		{"mode", [](C &c) { c.transaction_mode = 2; }},
		{"method",
		 [](C &c) {
			 c.method = bye;
			 c.method_size = 3;
		 }},
		{"request URI",
		 [](C &c) {
			 c.request_uri = bad_uri;
			 c.request_uri_size = sizeof(bad_uri) - 1;
		 }},
		{"Call-ID with comma",
		 [](C &c) {
			 c.call_id = comma_id;
			 c.call_id_size = 3;
		 }},
		{"short branch",
		 [](C &c) {
			 c.via_branch = short_branch;
			 c.via_branch_size = 7;
		 }},
		{"empty From tag", [](C &c) { c.from_tag_size = 0; }},
		{"To tag with a blank",
		 [](C &c) {
			 c.to_tag = bad_tag;
			 c.to_tag_size = 3;
		 }},
		{"INVITE with a To tag",
		 [](C &c) {
			 // "BYE" is well formed as a tag, so the refusal is about its presence. An INVITE that
			 // opens a call has no To tag yet.
			 c.to_tag = bye;
			 c.to_tag_size = 3;
		 }},
		{"INVITE with CSeq 0", [](C &c) { c.cseq = 0; }},
	};
	const Snapshot before = snap();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(stage(1, call.invite(), c.tweak), EACCES);
		expect_same(snap(), before);
	}
	EXPECT_EQ(sip_product_call_tx_gate_stage_v1(gate.get(), nullptr),
		  EACCES);
	// Staged once, not twice.
	ASSERT_EQ(stage(1, call.invite()), 0);
	// The refused second attempt must not disturb the first: the candidate staged before it still
	// passes preflight and completes below.
	EXPECT_EQ(stage(1, call.invite()), EACCES);
	EXPECT_EQ(preflight(call.invite()), 0);
	EXPECT_EQ(complete(), 0);
}

TEST_F(GateTest, AnsweredCallWithAckAndBye)
{
	ASSERT_EQ(send(1, call.invite()), 0);
	Snapshot s = snap();
	EXPECT_EQ(s.state, 2u);
	EXPECT_EQ(s.phase, 6u);
	EXPECT_EQ(s.last_transaction_serial, 1u);

	// Nothing but the INVITE itself before a provisional response.
	EXPECT_EQ(stage(2, call.cancel()), EACCES);
	// send() sees that the INVITE was already recorded and repeats it under serial 1. The phase is
	// still 6, the only one in this test where an INVITE may be repeated.
	ASSERT_EQ(send(1, call.invite()), 0); // retransmission
	EXPECT_EQ(retrans[1], 1u);

	ASSERT_EQ(observe(2, 1, ""), 0);
	ASSERT_EQ(observe(2, 1, "early"), 0); // a second 180, with a tag
	EXPECT_EQ(snap().phase, 2u);
	// INVITE retransmissions end with the provisional response.
	EXPECT_EQ(stage(1, call.invite()), EACCES);

	// Phase 4 with class 2 is the 2xx answer. It brings the To tag and the dialog serial, which
	// later candidates and repeated answers must match.
	ASSERT_EQ(observe(4, 2, call.to_tag, kDialog), 0);
	s = snap();
	EXPECT_EQ(s.phase, 4u);
	EXPECT_EQ(s.dialog_serial, kDialog);
	// The same 200 again changes nothing; a 180 after it is refused.
	EXPECT_EQ(observe(4, 2, call.to_tag, kDialog), 0);
	expect_same(snap(), s);
	EXPECT_EQ(observe(2, 1, ""), EACCES);
	EXPECT_EQ(observe(4, 2, "other", kDialog), EACCES);
	expect_same(snap(), s);

	// BYE before the ACK, and an ACK on the INVITE's branch, are refused.
	EXPECT_EQ(stage(5, call.bye()), EACCES);
	CallText reuse = call;
	// The ACK for a 2xx is a transaction of its own and needs a branch of its own, unlike the ACK
	// for a failure, which belongs to the INVITE's transaction.
	reuse.ack_branch = call.invite_branch;
	EXPECT_EQ(stage(4, reuse.ack_2xx()), EACCES);
	expect_same(snap(), s);

	ASSERT_EQ(send(4, call.ack_2xx()), 0);
	EXPECT_EQ(snap().phase, 5u);
	ASSERT_EQ(send(4, call.ack_2xx()), 0); // for a repeated 200
	// A BYE with the ACK's branch or CSeq not above the INVITE's.
	CallText bad = call;
	bad.bye_branch = call.ack_branch;
	EXPECT_EQ(stage(5, bad.bye()), EACCES);
	bad = call;
	bad.cseq = call.cseq - 1;
	EXPECT_EQ(stage(5, replace(call.bye(), "CSeq: 102", "CSeq: 101")),
		  EACCES);

	ASSERT_EQ(send(5, call.bye()), 0);
	s = snap();
	EXPECT_EQ(s.state, 3u);
	EXPECT_EQ(s.phase, 7u);
	// Role n sets bit 1 << (n - 1): INVITE gives 1, the ACK for a 2xx gives 8 and BYE gives 16, so
	// the value is 25. The cancelled call ends with 1 + 2 + 4 = 7.
	EXPECT_EQ(s.prior_actions, 1u | 8u | 16u);
	// Five datagrams have been completed by now, but the INVITE and the ACK were each sent twice.
	// Repeats do not use up a serial, so the count stands at 3.
	EXPECT_EQ(s.last_transaction_serial, 3u);
	// Done: only retransmissions, of the BYE and the ACK.
	ASSERT_EQ(send(5, call.bye()), 0);
	ASSERT_EQ(send(4, call.ack_2xx()), 0);
	EXPECT_EQ(stage(1, call.invite()), EACCES);
	EXPECT_EQ(snap().poisoned, 0u);
}

TEST_F(GateTest, CancelledCallWithAckForTheFailure)
{
	ASSERT_EQ(send(1, call.invite()), 0);
	ASSERT_EQ(observe(2, 1, ""), 0);
	ASSERT_EQ(send(2, call.cancel()), 0);
	// CANCEL does not move the phase. The call stays provisional until the failure response is
	// observed, as the INVITE is still waiting for its final answer.
	EXPECT_EQ(snap().phase, 2u);
	ASSERT_EQ(send(2, call.cancel()), 0);
	// The ACK for the failure needs the failure first.
	EXPECT_EQ(stage(3, call.ack_failure()), EACCES);
	ASSERT_EQ(observe(3, 4, call.to_tag), 0);
	EXPECT_EQ(observe(3, 4, call.to_tag), 0); // retransmitted 487
	// Once a failure is recorded, a 2xx for the same INVITE is refused. A call has one final
	// outcome.
	EXPECT_EQ(observe(4, 2, call.to_tag, kDialog), EACCES);
	// An ACK with another To tag is refused.
	CallText other = call;
	other.to_tag = "zzz";
	// The tag must be the one from the observed failure. The text is well formed and the role is
	// due, so the tag alone causes the refusal.
	EXPECT_EQ(stage(3, other.ack_failure()), EACCES);
	ASSERT_EQ(send(3, call.ack_failure()), 0);
	Snapshot s = snap();
	EXPECT_EQ(s.state, 3u);
	EXPECT_EQ(s.phase, 7u);
	EXPECT_EQ(s.response_class, 4u);
	EXPECT_EQ(s.prior_actions, 1u | 2u | 4u);
	ASSERT_EQ(send(3, call.ack_failure()), 0);
	// Repeating an earlier action is still allowed after the call is done, while the ACK for a
	// 2xx, which would be a new action, is refused below.
	ASSERT_EQ(send(2, call.cancel()), 0);
	EXPECT_EQ(stage(4, call.ack_2xx()), EACCES);
}

TEST_F(GateTest, RetransmissionMustBeTheSameBytes)
{
	const std::string inv = call.invite();
	ASSERT_EQ(send(1, inv), 0);
	struct Case {
		const char *name;
		std::string bytes;
	};
	// The swapped headers keep the length and the identity fields, and the SDP change keeps the
	// length too. Comparing fields or sizes would miss both; the content and order of the bytes
	// have to be compared.
	const Case cases[] = {
		{"new branch",
		 replace(inv, "0000000000000001", "0000000000000009")},
		{"swapped headers",
		 replace(replace(inv, "Max-Forwards: 70\r\n", ""),
			 "Call-ID:", "Max-Forwards: 70\r\nCall-ID:")},
		{"one SDP byte", replace(inv, "4000 RTP", "4002 RTP")},
	};
	const Snapshot before = snap();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(c.bytes.find("<<missing"), std::string::npos);
		ASSERT_NE(c.bytes, inv);
		// The candidate is made from the changed text, so it agrees with the datagram and staging
		// accepts it. Only the comparison with the first send can refuse it, hence EACCES and not
		// EBADMSG.
		ASSERT_EQ(stage(1, c.bytes), 0);
		EXPECT_EQ(preflight(c.bytes), EACCES);
		expect_same(snap(), before);
	}
	// The datagram sent to another port, unchanged, neither.
	struct sa other = dst;
	sa_set_port(&other, 5099);
	// Changing dst moves both the candidate and the preflight to port 5099. They agree with each
	// other and differ only from the destination of the first send.
	dst = other;
	ASSERT_EQ(stage(1, inv), 0);
	EXPECT_EQ(preflight(inv), EACCES);
	sa_set_port(&dst, 5080);
	expect_same(snap(), before);
	EXPECT_EQ(send(1, inv), 0);
	EXPECT_EQ(send(1, inv), 0);
	// The refused attempts above did not count, so the two good sends are retransmissions 1 and 2.
	// A gap in these numbers would make the next candidate wrong.
	EXPECT_EQ(retrans[1], 2u);
}

TEST_F(GateTest, FailedSendRecordsNothingAndTheDatagramGoesAgain)
{
	const Snapshot before = snap();
	ASSERT_EQ(stage(1, call.invite()), 0);
	ASSERT_EQ(preflight(call.invite()), 0);
	EXPECT_EQ(snap().pending, 1u);
	// The return value is about the report, not the send: the step ends in good order although the
	// datagram did not leave.
	EXPECT_EQ(complete(ENETUNREACH), 0);
	expect_same(snap(), before);
	// Again as the same new action.
	EXPECT_EQ(send(1, call.invite()), 0);
	// complete() was called directly for the failed attempt, so serial[1] stayed 0 and this send
	// was again a new action. The gate had not used up serial 1 either.
	EXPECT_EQ(snap().last_transaction_serial, 1u);
}

TEST_F(GateTest, ObservationRefusals)
{
	// Before the INVITE there is nothing to observe.
	EXPECT_EQ(observe(2, 1, ""), EACCES);
	ASSERT_EQ(send(1, call.invite()), 0);
	const Snapshot before = snap();
	struct Case {
		const char *name;
		// Stored as functions so that each observation runs inside the loop, under its trace name,
		// and not while the table is being built.
		std::function<int()> op;
	};
	const Case cases[] = {
		{"attempt", [&] { return observe(2, 1, "", 0, kAttempt + 1); }},
		{"2xx without dialog", [&] { return observe(4, 2, "t", 0); }},
		{"2xx without To tag",
		 [&] { return observe(4, 2, "", kDialog); }},
		{"failure without To tag", [&] { return observe(3, 4, ""); }},
		{"failure of class 2", [&] { return observe(3, 2, "t"); }},
		{"provisional with dialog",
		 [&] { return observe(2, 1, "", kDialog); }},
		{"phase 5", [&] { return observe(5, 2, "t", kDialog); }},
		{"other Call-ID",
		 [&] {
			 // observe() reads the identity from the fixture, so the value is swapped for one call
			 // and put back. Otherwise the rows after it would fail for the wrong Call-ID.
			 std::string keep = call.call_id;
			 call.call_id = "x";
			 int e = observe(2, 1, "");
			 call.call_id = keep;
			 return e;
		 }},
		{"other From tag",
		 [&] {
			 std::string keep = call.from_tag;
			 call.from_tag = "x";
			 int e = observe(2, 1, "");
			 call.from_tag = keep;
			 return e;
		 }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.op(), EACCES);
		expect_same(snap(), before);
	}
	// While a candidate is staged nothing is observed.
	ASSERT_EQ(stage(1, call.invite()), 0);
	// The observation is valid in itself and would pass with nothing staged. It has to wait
	// because the staged candidate was built for the current phase and class.
	EXPECT_EQ(observe(2, 1, ""), EACCES);
}

TEST_F(GateTest, InconsistenciesPoisonForGood)
{
	ASSERT_EQ(send(1, call.invite()), 0);

	// A second preflight while one is pending.
	ASSERT_EQ(stage(1, call.invite()), 0);
	ASSERT_EQ(preflight(call.invite()), 0);
	// Wrong bytes only drop the candidate, but a second preflight means that the caller lost track
	// of a send whose outcome is unknown. The gate therefore ends in state 4.
	EXPECT_EQ(preflight(call.invite()), EACCES);
	Snapshot s = snap();
	EXPECT_EQ(s.state, 4u);
	EXPECT_EQ(s.poisoned, 1u);
	EXPECT_EQ(s.staged, 0u);
	EXPECT_EQ(s.pending, 0u);
	// Everything but the snapshot is refused from now on.
	EXPECT_EQ(observe(2, 1, ""), EACCES);
	EXPECT_EQ(stage(1, call.invite()), EACCES);
	EXPECT_EQ(complete(), EPROTO);
	EXPECT_EQ(sip_product_call_tx_gate_arm_v1(gate.get(), 5), EACCES);
	expect_same(snap(), s);
}

TEST_F(GateTest, DamagedPrivateStateIsCaughtOnEntry)
{
	ASSERT_EQ(send(1, call.invite()), 0);
	// The action bits come right after state, phase and class.
	auto *words = reinterpret_cast<uint32_t *>(gate->private_words);
	// The bit contradicts the rest of the state, in which only the INVITE has been sent. The check
	// on entry must notice this before it looks at the observation, and it answers EPROTO, where a
	// plain refusal would give EACCES.
	words[5] |= 16; // a BYE that was never sent
	EXPECT_EQ(observe(2, 1, ""), EPROTO);
	EXPECT_EQ(snap().state, 4u);
	EXPECT_EQ(snap().poisoned, 1u);
}

TEST_F(GateTest, CompleteWithoutPreflightPoisons)
{
	ASSERT_EQ(stage(1, call.invite()), 0);
	// A candidate is staged, but no preflight has allowed a send, so there is no outcome to
	// report. This counts as a broken call order and not as a refusal.
	EXPECT_EQ(complete(), EPROTO);
	EXPECT_EQ(snap().state, 4u);
}

TEST_F(GateTest, WrongSocketIsRefusedWithoutChange)
{
	ASSERT_EQ(stage(1, call.invite()), 0);
	int other = 0;
	struct mbuf *mb = mbuf_alloc(16);
	// The buffer is empty and would not parse, yet the result is EACCES and not EBADMSG: the
	// socket is checked before the datagram.
	EXPECT_EQ(product_call_tx_gate_preflight_block(
			  gate.get(),
			  reinterpret_cast<struct udp_sock *>(&other), &dst,
			  mb),
		  EACCES);
	mem_deref(mb);
	EXPECT_EQ(snap().staged, 1u);
	EXPECT_EQ(product_call_tx_gate_complete_block(
			  gate.get(),
			  reinterpret_cast<struct udp_sock *>(&other), 0),
		  EPROTO);
	// The same EPROTO from complete poisons the gate when the socket is right. A foreign socket
	// changes nothing, so the owner can still finish its send below.
	EXPECT_EQ(snap().state, 1u);
	EXPECT_EQ(snap().staged, 1u);
	EXPECT_EQ(preflight(call.invite()), 0);
	EXPECT_EQ(complete(), 0);
}

// The gate locked straight onto a socket of its own.
TEST(GateLock, LockedSocketSendsOnlyThroughTheGate)
{
	zt::test::ReLoop loop;
	ASSERT_TRUE(loop.ok());
	zt::test::UdpPeer peer;
	struct sa laddr, to;
	// Port 0 lets the system choose a free local port, so the test does not depend on a fixed one.
	sa_set_str(&laddr, "127.0.0.1", 0);
	sa_set_str(&to, "127.0.0.1", peer.port());
	struct udp_sock *us = nullptr;
	ASSERT_EQ(udp_listen(&us, &laddr, nullptr, nullptr), 0);

	auto gate = std::make_unique<sip_product_call_tx_gate_v1>();
	ASSERT_EQ(sip_product_call_tx_gate_init_v1(gate.get()), 0);
	ASSERT_EQ(sip_product_call_tx_gate_arm_v1(gate.get(), kAttempt), 0);
	// Locking needs a staged candidate; without one the gate is lost.
	EXPECT_EQ(sip_product_call_tx_gate_lock_udp_v1(gate.get(), us), EACCES);
	Snapshot s;
	ASSERT_EQ(sip_product_call_tx_gate_snapshot_v1(gate.get(), &s), 0);
	EXPECT_EQ(s.poisoned, 1u);
	// Init is the way back from a poisoned gate, which arm alone refuses. It starts over, so the
	// gate has to be armed again.
	ASSERT_EQ(sip_product_call_tx_gate_init_v1(gate.get()), 0);
	ASSERT_EQ(sip_product_call_tx_gate_arm_v1(gate.get(), kAttempt), 0);

	CallText call;
	call.uri = "sip:bob@127.0.0.1:" + std::to_string(peer.port());
	const std::string inv = call.invite();
	product_call_tx_wire_view v;
	ASSERT_EQ(product_call_tx_wire_parse(
			  reinterpret_cast<const uint8_t *>(inv.data()),
			  inv.size(), &v),
		  0);
	// Built by hand because this test does not use the fixture. Phase 1, serial 1 and zeros for
	// class, prior actions and dialog describe the first action of a freshly armed gate.
	sip_product_call_tx_candidate_v1 c{};
	c.struct_size = sizeof(c);
	c.abi_version = 1;
	c.role = 1;
	c.transport = c.direction = c.transaction_mode = 1;
	c.phase = 1;
	c.attempt_serial = c.expected_attempt_serial = kAttempt;
	c.transaction_serial = c.expected_transaction_serial = 1;
	product_call_tx_candidate_identity(&c, &v);
	c.destination = &to;
	ASSERT_EQ(sip_product_call_tx_gate_stage_v1(gate.get(), &c), 0);
	// This replaces the bind call of the fixture and comes after staging. From here on, a send on
	// this socket depends on the gate.
	ASSERT_EQ(sip_product_call_tx_gate_lock_udp_v1(gate.get(), us), 0);

	struct mbuf *mb = mbuf_alloc(inv.size());
	(void)mbuf_write_str(mb, inv.c_str());
	mb->pos = 0;
	// The caller runs no preflight or complete of its own here. The one staged candidate pays for
	// one datagram, which is why the repeat below is refused.
	EXPECT_EQ(udp_product_direct_send_v1(us, &to, mb), 0);
	zt::test::UdpPeer::Datagram d;
	ASSERT_TRUE(peer.recv(d));
	EXPECT_EQ(d.data, inv);
	// Nothing staged any more: the same bytes are refused.
	mb->pos = 0;
	EXPECT_EQ(udp_product_direct_send_v1(us, &to, mb), EACCES);
	// The error code alone would not show that the datagram stayed back, so the receiving side is
	// checked as well.
	EXPECT_TRUE(peer.drain(50).empty());
	mem_deref(mb);
	// The socket is released while the gate it was locked to still exists; the gate goes when the
	// test's scope ends.
	mem_deref(us);
}

} // namespace
