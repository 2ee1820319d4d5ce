// The call owner on a real stack: begin, leases, release and retire, the
// owned send path with a loopback peer as the callee, and ordinary
// traffic passing beside the owned call.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <re.h>

extern "C" {
#include "sip/sip.h"
}

#include "re_loop.hpp"
#include "sip_call_text.hpp"
#include "sip_msg_text.hpp"
#include "sip_test_stack.hpp"
#include "sip_wire.hpp"

namespace {

using zt::test::CallText;
using zt::test::SipTestStack;
using zt::test::SipWire;
using Cap = sip_product_call_tx_capability_v1;
using Ctx = sip_product_call_tx_context;
using OwnerSnap = struct sip_product_call_tx_owner_snapshot_v1;

// Three different values, so a snapshot that mixed them up would fail the comparison.
constexpr uint64_t kAttempt = 11, kDialog = 22, kInstance = 33;

// Owns one buffer holding the text, for the length of a scope. The destructor drops the reference,
// so an object must not be copied. The extra byte keeps the size above zero for an empty text.
struct Mbuf {
	struct mbuf *mb;
	explicit Mbuf(const std::string &t) : mb(mbuf_alloc(t.size() + 1))
	{
		(void)mbuf_write_mem(
			mb, reinterpret_cast<const uint8_t *>(t.data()),
			t.size());
		// Sending and decoding both read from the position, which the write has moved to the end.
		mb->pos = 0;
	}
	~Mbuf()
	{
		mem_deref(mb);
	}
};

// Looks at raw bytes, so padding counts too. With n = 0 it returns true.
bool all_zero(const void *p, size_t n)
{
	const auto *b = static_cast<const uint8_t *>(p);
	for (size_t i = 0; i < n; i++)
		if (b[i])
			return false;
	return true;
}

// The peer here is a bare UDP socket: the tests write the SIP text themselves with CallText and
// compare what arrives byte for byte. Leases and contexts belong to each test, which has to give
// them back.
class OwnerTest : public ::testing::Test {
      protected:
	void SetUp() override
	{
		ASSERT_TRUE(loop.ok());
		// One turn makes this thread the loop's thread.
		loop.run_for(1);
		stack = std::make_unique<SipTestStack>();
		ASSERT_TRUE(stack->ok());
		sa_set_str(&peer_addr, "127.0.0.1", peer.port());
		call.uri = "sip:bob@127.0.0.1:" + std::to_string(peer.port());
		// The URI parameter makes the address used within the dialog differ from the INVITE's,
		// while both reach the same port.
		call.dialog_uri = call.uri + ";ob";
	}
	void TearDown() override
	{
		// The hook lives in an object shared by all tests and captures a test's locals. Clearing
		// it here covers a test that an ASSERT ended early.
		SipWire::get().during_send = nullptr;
		stack.reset();
	}

	struct sip *sip() const
	{
		return stack->sip();
	}
	struct sip_product_tx_dispatcher *disp() const
	{
		auto *t = static_cast<struct sip_transport *>(
			list_ledata(list_head(&sip()->transpl)));
		return t->product_dispatcher;
	}
	// Returns the error instead of checking it, so the same call serves for refusals and for
	// success.
	int begin(Cap &cap)
	{
		return sip_product_call_tx_owner_begin_v1(
			sip(), kAttempt, kDialog, kInstance, &cap);
	}
	// Needs a live capability. On failure the test is marked failed and the snapshot may still be
	// zero.
	OwnerSnap osnap(const Cap &cap)
	{
		OwnerSnap s{};
		EXPECT_EQ(sip_product_call_tx_owner_snapshot_v1(sip(), &cap,
								&s),
			  0);
		return s;
	}
	// Builds a new buffer each time, so a retransmission is an equal text and not a half-read
	// buffer. The method is passed apart from the text so that the two can be made to disagree.
	int send(Ctx &ctx, const char *method, const std::string &text,
		 const struct sa *to = nullptr)
	{
		Mbuf m(text);
		return sip_transp_send_product_call(sip(), SIP_TRANSP_UDP,
						    to ? to : &peer_addr,
						    method, m.mb, nullptr,
						    nullptr, &ctx);
	}
	// Builds a response to the call's INVITE, with its branch, From tag, Call-ID and CSeq, and
	// reports it under the given phase and dialog serial. An empty to_tag leaves the tag out, as
	// in an early 180. Only the status, To tag, phase and serial vary, so a refusal comes from one
	// of these or from the context.
	int observe(Ctx &ctx, const std::string &status, uint32_t phase,
		    uint64_t dialog, const std::string &to_tag)
	{
		std::string t = "SIP/2.0 " + status + "\r\n" +
				"Via: SIP/2.0/UDP 127.0.0.1:5070;branch=" +
				call.invite_branch + "\r\n" +
				"To: <sip:bob@127.0.0.1>" +
				(to_tag.empty() ? "" : ";tag=" + to_tag) +
				"\r\nFrom: <sip:alice@127.0.0.1>;tag=" +
				call.from_tag + "\r\nCall-ID: " + call.call_id +
				"\r\nCSeq: " + std::to_string(call.cseq) +
				" INVITE\r\nContent-Length: 0\r\n\r\n";
		Mbuf m(t);
		struct sip_msg *msg = nullptr;
		EXPECT_EQ(sip_msg_decode(&msg, m.mb), 0);
		const int err = sip_product_call_tx_context_observe(
			sip(), &ctx, msg, phase, dialog);
		// The decoded message is needed for the call alone and is released before returning.
		mem_deref(msg);
		return err;
	}
	// The REGISTER of an ordinary account, sent beside the call.
	int register_passes()
	{
		Mbuf m(zt::test::register_text());
		const int err = sip_transp_send(nullptr, sip(), nullptr,
						SIP_TRANSP_UDP, &peer_addr,
						nullptr, "REGISTER", m.mb,
						nullptr, nullptr, nullptr);
		if (err)
			return err;
		// EIO tells a datagram that was lost or changed from an error of the send itself. An older
		// unread datagram would also give EIO, so tests call received() first.
		zt::test::UdpPeer::Datagram d;
		return peer.recv(d) && d.data == zt::test::register_text()
			       ? 0
			       : EIO;
	}
	// Returns an empty string when nothing came, which equals none of the expected messages.
	std::string received()
	{
		zt::test::UdpPeer::Datagram d;
		return peer.recv(d) ? d.data : std::string();
	}

	zt::test::ReLoop loop;
	zt::test::UdpPeer peer;
	std::unique_ptr<SipTestStack> stack;
	struct sa peer_addr {};
	CallText call;
};

TEST_F(OwnerTest, WithoutOwnerTheDispatcherStaysIdleAndTheGateZero)
{
	// Ordinary traffic goes first, to show that it alone neither starts an owner nor touches the
	// gate.
	EXPECT_EQ(register_passes(), 0);
	EXPECT_EQ(disp()->state, 0u);
	EXPECT_TRUE(all_zero(&disp()->gate, sizeof(disp()->gate)));
	EXPECT_TRUE(all_zero(&disp()->capability, sizeof(disp()->capability)));
	// Without an owner there is nothing to retire, so the state stays 0 instead of going to 5.
	EXPECT_EQ(sip_product_call_tx_owner_retire_v1(sip()), 0);
	EXPECT_EQ(disp()->state, 0u);
}

TEST_F(OwnerTest, BeginRefusals)
{
	Cap cap{};
	struct Case {
		const char *name;
		std::function<int()> op;
		int err;
	};
	Cap dirty{};
	// One nonzero word anywhere in the output is enough for a refusal, so a live lease cannot be
	// overwritten by mistake.
	dirty.private_words[8] = 1;
	// The calls are stored as lambdas so that each runs in the loop below, with the state checked
	// right after it.
	const Case cases[] = {
		{"no stack",
		 [&] {
			 return sip_product_call_tx_owner_begin_v1(nullptr, 1,
								   1, 1, &cap);
		 },
		 EINVAL},
		{"no output",
		 [&] {
			 return sip_product_call_tx_owner_begin_v1(sip(), 1, 1,
								   1, nullptr);
		 },
		 EINVAL},
		{"attempt 0",
		 [&] {
			 return sip_product_call_tx_owner_begin_v1(sip(), 0, 1,
								   1, &cap);
		 },
		 EINVAL},
		{"dialog 0",
		 [&] {
			 return sip_product_call_tx_owner_begin_v1(sip(), 1, 0,
								   1, &cap);
		 },
		 EINVAL},
		{"instance 0",
		 [&] {
			 return sip_product_call_tx_owner_begin_v1(sip(), 1, 1,
								   0, &cap);
		 },
		 EINVAL},
		{"output not zero", [&] { return begin(dirty); }, EINVAL},
		{"off the loop's thread",
		 [&] {
			 int err = 0;
			 // The join comes before err is read, so the two threads do not touch it at once.
			 std::thread t([&] { err = begin(cap); });
			 t.join();
			 return err;
		 },
		 EINVAL},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.op(), c.err);
		// A refusal leaves the dispatcher idle and writes nothing to the output, so the cases do
		// not affect one another and cap is still usable for the real begin below.
		EXPECT_EQ(disp()->state, 0u);
		EXPECT_TRUE(all_zero(&cap, sizeof(cap)));
	}

	ASSERT_EQ(begin(cap), 0);
	Cap second{};
	// One stack has one owner at a time; the second begin is refused although its arguments are
	// good and its output is zero.
	EXPECT_EQ(begin(second), EINVAL);
	EXPECT_TRUE(all_zero(&second, sizeof(second)));

	const OwnerSnap s = osnap(cap);
	EXPECT_EQ(s.struct_size, 128u);
	EXPECT_EQ(s.state, 1u);
	// The capability that begin hands out is itself the first holder.
	EXPECT_EQ(s.holders, 1u);
	EXPECT_EQ(s.gate_locked, 1u);
	EXPECT_EQ(s.gate_phase, 1u);
	EXPECT_EQ(s.attempt_serial, kAttempt);
	EXPECT_EQ(s.dialog_serial, kDialog);
	EXPECT_EQ(s.call_instance_id, kInstance);
	EXPECT_EQ(s.dispatcher_serial, disp()->dispatcher_serial);

	// This was the single lease, so releasing it also ends the owner: the state returns to 0 and
	// the stack forgets the dispatcher.
	EXPECT_EQ(sip_product_call_tx_capability_release_v1(sip(), &cap), 0);
	EXPECT_TRUE(all_zero(&cap, sizeof(cap)));
	EXPECT_EQ(disp()->state, 0u);
	EXPECT_EQ(sip()->product_call_tx_dispatcher, nullptr);
	// A new owner may begin once the last lease is gone.
	ASSERT_EQ(begin(cap), 0);
	EXPECT_EQ(sip_product_call_tx_capability_release_v1(sip(), &cap), 0);
}

TEST_F(OwnerTest, TwoUdpTransportsAreNotSupported)
{
	struct sa laddr;
	sa_set_str(&laddr, "127.0.0.1", 0);
	// Port 0 lets the system choose, so this is a second UDP transport beside the one the test
	// stack brought.
	ASSERT_EQ(sip_transp_add(sip(), SIP_TRANSP_UDP, &laddr), 0);
	Cap cap{};
	EXPECT_EQ(begin(cap), EPROTONOSUPPORT);
	EXPECT_TRUE(all_zero(&cap, sizeof(cap)));
}

TEST_F(OwnerTest, EveryFlippedBitOfACapabilityResolvesToNothing)
{
	Cap cap{};
	ASSERT_EQ(begin(cap), 0);
	// Copied whole before the attempts, to be compared part by part after them.
	const struct sip_product_tx_dispatcher before = *disp();
	for (size_t bit = 0; bit < sizeof(cap) * 8; bit++) {
		SCOPED_TRACE(bit);
		Cap bad = cap;
		// Flips one bit: bit 13, for example, is byte 1 with mask 1 << 5.
		reinterpret_cast<uint8_t *>(&bad)[bit / 8] ^=
			static_cast<uint8_t>(1u << (bit % 8));
		Cap out{};
		OwnerSnap s;
		ASSERT_EQ(sip_product_call_tx_capability_acquire_v1(sip(), &bad,
								    &out),
			  EACCES);
		ASSERT_EQ(sip_product_call_tx_owner_snapshot_v1(sip(), &bad,
								&s),
			  EACCES);
		// The release must fail as well; if it did not, a damaged copy could take away the holder
		// that cap stands for.
		ASSERT_EQ(sip_product_call_tx_capability_release_v1(sip(),
								    &bad),
			  EACCES);
		Ctx ctx{};
		ASSERT_EQ(sip_product_call_tx_context_init(sip(), &ctx, &bad,
							   1),
			  EACCES);
		ASSERT_TRUE(all_zero(&out, sizeof(out)));
	}
	const auto *now = disp();
	EXPECT_EQ(now->state, before.state);
	EXPECT_EQ(now->holders, before.holders);
	EXPECT_EQ(now->pending_kind, before.pending_kind);
	// The lease table, the stored capability and the gate are compared byte for byte, so a failed
	// attempt that left a trace in them would be seen.
	EXPECT_EQ(std::memcmp(now->active_leases, before.active_leases,
			      sizeof(before.active_leases)),
		  0);
	EXPECT_EQ(std::memcmp(&now->capability, &before.capability,
			      sizeof(before.capability)),
		  0);
	EXPECT_EQ(std::memcmp(&now->gate, &before.gate, sizeof(before.gate)),
		  0);
	// The untouched capability still resolves after all those attempts.
	EXPECT_EQ(sip_product_call_tx_capability_release_v1(sip(), &cap), 0);
}

TEST_F(OwnerTest, ThirtyTwoHoldersAtMost)
{
	Cap cap{};
	ASSERT_EQ(begin(cap), 0);
	// 31 leases and the first capability make 32.
	std::vector<Cap> leases(31);
	for (auto &l : leases)
		ASSERT_EQ(sip_product_call_tx_capability_acquire_v1(sip(), &cap,
								    &l),
			  0);
	EXPECT_EQ(osnap(cap).holders, 32u);
	Cap extra{};
	EXPECT_EQ(sip_product_call_tx_capability_acquire_v1(sip(), &cap,
							    &extra),
		  EACCES);
	// Acquiring into the source itself or into a used record is refused.
	EXPECT_EQ(sip_product_call_tx_capability_release_v1(sip(), &leases[0]),
		  0);
	EXPECT_EQ(sip_product_call_tx_capability_acquire_v1(sip(), &cap, &cap),
		  EACCES);
	EXPECT_EQ(sip_product_call_tx_capability_acquire_v1(sip(), &cap,
							    &leases[1]),
		  EACCES);
	// A released lease is gone for good.
	Cap stale = leases[0];
	EXPECT_EQ(sip_product_call_tx_capability_release_v1(sip(), &stale),
		  EACCES);
	// Starts at 1 because leases[0] has already gone back.
	for (size_t i = 1; i < leases.size(); i++)
		ASSERT_EQ(sip_product_call_tx_capability_release_v1(sip(),
								    &leases[i]),
			  0);
	// With 31 leases gone the owner is still alive through cap; the next release ends it.
	EXPECT_EQ(disp()->state, 1u);
	EXPECT_EQ(sip_product_call_tx_capability_release_v1(sip(), &cap), 0);
	EXPECT_EQ(disp()->state, 0u);
	EXPECT_EQ(disp()->holders, 0u);
}

TEST_F(OwnerTest, AnsweredCallThroughTheOwnedPath)
{
	Cap cap{};
	ASSERT_EQ(begin(cap), 0);
	Ctx inv{}, ack{}, bye{};
	ASSERT_EQ(sip_product_call_tx_context_init(sip(), &inv, &cap, 1), 0);
	// A context holds a lease of its own, next to the capability it was made from.
	EXPECT_EQ(osnap(cap).holders, 2u);

	ASSERT_EQ(send(inv, "INVITE", call.invite()), 0);
	EXPECT_EQ(received(), call.invite());
	// The serial is handed out by a send that succeeds; before that it is 0.
	EXPECT_EQ(inv.transaction_serial, 1u);
	EXPECT_EQ(disp()->state, 2u);
	EXPECT_EQ(register_passes(), 0);

	// A retransmission: same transaction, next retransmission serial.
	ASSERT_EQ(send(inv, "INVITE", call.invite()), 0);
	EXPECT_EQ(received(), call.invite());
	EXPECT_EQ(inv.transaction_serial, 1u);
	// The transaction serial stays at 1 and the retransmission is counted separately.
	EXPECT_EQ(inv.retransmission_serial, 1u);

	// A provisional response is reported as phase 2 with dialog serial 0.
	ASSERT_EQ(observe(inv, "180 Ringing", 2, 0, ""), 0);
	// The refused reports do not spoil the gate: the correct one two lines down is still accepted.
	// Here the dialog serial is wrong, and in the next line the phase does not fit a 200.
	EXPECT_EQ(observe(inv, "200 OK", 4, kDialog + 1, call.to_tag), EACCES);
	EXPECT_EQ(observe(inv, "200 OK", 3, 0, call.to_tag), EACCES);
	ASSERT_EQ(observe(inv, "200 OK", 4, kDialog, call.to_tag), 0);
	// Once the 200 has been observed the gate does not go back to a provisional phase.
	EXPECT_EQ(observe(inv, "180 Ringing", 2, 0, ""), EACCES);

	// The clone takes its lease from the INVITE's context, so no capability is passed here.
	ASSERT_EQ(sip_product_call_tx_context_clone(sip(), &ack, &inv, 4), 0);
	ASSERT_EQ(send(ack, "ACK", call.ack_2xx()), 0);
	EXPECT_EQ(received(), call.ack_2xx());
	ASSERT_EQ(send(ack, "ACK", call.ack_2xx()), 0); // for a repeated 200
	EXPECT_EQ(received(), call.ack_2xx());

	ASSERT_EQ(sip_product_call_tx_context_init(sip(), &bye, &cap, 5), 0);
	ASSERT_EQ(send(bye, "BYE", call.bye()), 0);
	EXPECT_EQ(received(), call.bye());
	EXPECT_EQ(disp()->state, 3u);
	const OwnerSnap s = osnap(cap);
	EXPECT_EQ(s.gate_phase, 7u);
	EXPECT_EQ(s.gate_prior_actions, 1u | 8u | 16u);
	// INVITE, ACK and BYE took 1, 2 and 3. The repeated INVITE and the repeated ACK took no new
	// number.
	EXPECT_EQ(s.last_transaction_serial, 3u);
	// The capability and the three contexts.
	EXPECT_EQ(s.holders, 4u);
	EXPECT_EQ(register_passes(), 0);

	// Each close gives back a lease and wipes its record, so the capability below is the last
	// holder.
	for (Ctx *c : {&inv, &ack, &bye}) {
		ASSERT_EQ(sip_product_call_tx_context_close(sip(), c), 0);
		EXPECT_TRUE(all_zero(c, sizeof(*c)));
	}
	EXPECT_EQ(sip_product_call_tx_capability_release_v1(sip(), &cap), 0);
	EXPECT_EQ(disp()->state, 0u);
	EXPECT_EQ(sip()->product_call_tx_dispatcher, nullptr);
	EXPECT_EQ(register_passes(), 0);
}

TEST_F(OwnerTest, SendRefusals)
{
	Cap cap{};
	ASSERT_EQ(begin(cap), 0);
	Ctx inv{};
	ASSERT_EQ(sip_product_call_tx_context_init(sip(), &inv, &cap, 1), 0);
	Ctx plain{};
	struct sa v6, mcast;
	sa_set_str(&v6, "::1", 5080);
	sa_set_str(&mcast, "224.0.0.1", 5080);
	struct Case {
		const char *name;
		std::function<int()> op;
		int err;
	};
	// Three errors are told apart: EINVAL for a call that makes no sense, such as an empty context
	// or TCP; EACCES for one the role or the destination forbids; EBADMSG for text that is not in
	// the accepted form.
	const Case cases[] = {
		{"not a holder",
		 [&] { return send(plain, "INVITE", call.invite()); }, EINVAL},
		{"method of another role",
		 [&] { return send(inv, "BYE", call.invite()); }, EACCES},
		{"another transport",
		 [&] {
			 Mbuf m(call.invite());
			 return sip_transp_send_product_call(
				 sip(), SIP_TRANSP_TCP, &peer_addr, "INVITE",
				 m.mb, nullptr, nullptr, &inv);
		 },
		 EINVAL},
		{"no transport of the family",
		 [&] { return send(inv, "INVITE", call.invite(), &v6); },
		 EACCES},
		{"multicast destination",
		 [&] { return send(inv, "INVITE", call.invite(), &mcast); },
		 EACCES},
		{"not the strict form",
		 [&] {
			 // "v" is the short name of Via in SIP. It is valid elsewhere, yet the owned path
			 // wants the full name.
			 return send(inv, "INVITE",
				     zt::test::replace(call.invite(),
						       "Via:", "v:"));
		 },
		 EBADMSG},
		{"a BYE in the INVITE's role",
		 [&] { return send(inv, "INVITE", call.bye()); }, EACCES},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.op(), c.err);
		// After each refusal the context is unused, the dispatcher is still in its first state and
		// nothing is left staged, so the same context can send below.
		EXPECT_EQ(inv.transaction_serial, 0u);
		EXPECT_EQ(disp()->state, 1u);
		EXPECT_EQ(osnap(cap).staged, 0u);
	}
	EXPECT_TRUE(peer.drain(50).empty());

	// A failed sendto records nothing; the same datagram goes again.
	SipWire::get().fail_sends(ENETUNREACH);
	// The error of the socket is handed through unchanged.
	EXPECT_EQ(send(inv, "INVITE", call.invite()), ENETUNREACH);
	SipWire::get().fail_sends(0);
	EXPECT_EQ(inv.transaction_serial, 0u);
	EXPECT_EQ(disp()->state, 1u);
	// Serial 1 is still free after the failure, so this send becomes the first transaction.
	ASSERT_EQ(send(inv, "INVITE", call.invite()), 0);
	EXPECT_EQ(received(), call.invite());
	EXPECT_EQ(inv.transaction_serial, 1u);

	ASSERT_EQ(sip_product_call_tx_context_close(sip(), &inv), 0);
	EXPECT_EQ(sip_product_call_tx_capability_release_v1(sip(), &cap), 0);
}

TEST_F(OwnerTest, LastLeaseCannotGoWhileItsDatagramIsOnTheWire)
{
	Cap cap{};
	ASSERT_EQ(begin(cap), 0);
	Ctx inv{};
	ASSERT_EQ(sip_product_call_tx_context_init(sip(), &inv, &cap, 1), 0);
	// From here on the context is the last holder, so releasing its lease would end the owner.
	ASSERT_EQ(sip_product_call_tx_capability_release_v1(sip(), &cap), 0);
	// Starts at -1, so EBUSY below also proves that the hook ran.
	int inside = -1;
	// The hook is called from within the send, the moment when ending the owner would pull the
	// state from under the code that is sending.
	SipWire::get().during_send = [&] {
		inside = sip_product_call_tx_capability_release_v1(
			sip(), &inv.capability);
	};
	ASSERT_EQ(send(inv, "INVITE", call.invite()), 0);
	SipWire::get().during_send = nullptr;
	EXPECT_EQ(inside, EBUSY);
	EXPECT_EQ(disp()->state, 2u);
	// The same lease goes back without trouble once the send has returned, and the owner ends with
	// it.
	EXPECT_EQ(sip_product_call_tx_context_close(sip(), &inv), 0);
	EXPECT_EQ(disp()->state, 0u);
}

TEST_F(OwnerTest, ReleaseAfterPoisoningWipesAndReturnsZero)
{
	// Two leases, so that one release happens with a holder left and the other is the last.
	Cap cap{}, other{};
	ASSERT_EQ(begin(cap), 0);
	ASSERT_EQ(sip_product_call_tx_capability_acquire_v1(sip(), &cap,
							    &other),
		  0);
	// Break the gate's private state: a BYE that was never sent.
	auto *words = reinterpret_cast<uint32_t *>(disp()->gate.private_words);
	// 16 is the bit a sent BYE leaves in the prior actions. Setting it before any INVITE makes a
	// state that no real call can reach. The index depends on the gate's private layout and has to
	// follow it.
	words[5] |= 16;
	// Arming checks the private state first and reports the contradiction.
	EXPECT_EQ(sip_product_call_tx_gate_arm_v1(&disp()->gate, 5), EPROTO);

	// A holder can give its lease back even now, so callers need no separate way out for a
	// poisoned owner.
	EXPECT_EQ(sip_product_call_tx_capability_release_v1(sip(), &other), 0);
	EXPECT_TRUE(all_zero(&other, sizeof(other)));
	EXPECT_EQ(disp()->state, 4u);
	EXPECT_EQ(sip_product_call_tx_capability_release_v1(sip(), &cap), 0);
	EXPECT_TRUE(all_zero(&cap, sizeof(cap)));
	EXPECT_EQ(sip()->product_call_tx_dispatcher, nullptr);
	// The last release wipes the stored capability too, yet the state stays 4 and does not return
	// to 0.
	EXPECT_TRUE(all_zero(&disp()->capability, sizeof(disp()->capability)));
	// The transport stays closed to everything, as poisoning demands.
	EXPECT_EQ(disp()->state, 4u);
	Mbuf m(zt::test::register_text());
	EXPECT_EQ(sip_transp_send(nullptr, sip(), nullptr, SIP_TRANSP_UDP,
				  &peer_addr, nullptr, "REGISTER", m.mb,
				  nullptr, nullptr, nullptr),
		  EACCES);
}

TEST_F(OwnerTest, RetireWithHoldersLeavesTheTransportRetired)
{
	Cap cap{};
	ASSERT_EQ(begin(cap), 0);
	// EBUSY does not mean that nothing happened: the state is 5 from here on, although a holder
	// remains.
	EXPECT_EQ(sip_product_call_tx_owner_retire_v1(sip()), EBUSY);
	EXPECT_EQ(disp()->state, 5u);
	int err = 0;
	// Retiring is bound to the loop's thread just as begin is.
	std::thread t(
		[&] { err = sip_product_call_tx_owner_retire_v1(sip()); });
	t.join();
	EXPECT_EQ(err, EINVAL);
	EXPECT_EQ(sip_product_call_tx_owner_retire_v1(nullptr), EINVAL);

	// Leases still go back; the transport refuses every datagram after,
	// until a new stack replaces it.
	EXPECT_EQ(sip_product_call_tx_capability_release_v1(sip(), &cap), 0);
	EXPECT_EQ(sip()->product_call_tx_dispatcher, nullptr);
	// After an ordinary last release the state would be 0; a retired transport keeps 5.
	EXPECT_EQ(disp()->state, 5u);
	Mbuf m(zt::test::register_text());
	EXPECT_EQ(sip_transp_send(nullptr, sip(), nullptr, SIP_TRANSP_UDP,
				  &peer_addr, nullptr, "REGISTER", m.mb,
				  nullptr, nullptr, nullptr),
		  EACCES);
	// With the holder gone, retiring again succeeds.
	EXPECT_EQ(sip_product_call_tx_owner_retire_v1(sip()), 0);
}

TEST_F(OwnerTest, ContextRules)
{
	Cap cap{};
	ASSERT_EQ(begin(cap), 0);
	Ctx a{}, b{};
	// Roles run from 1 to 5, so 0 and 6 are the nearest values outside.
	EXPECT_EQ(sip_product_call_tx_context_init(sip(), &a, &cap, 0), EINVAL);
	EXPECT_EQ(sip_product_call_tx_context_init(sip(), &a, &cap, 6), EINVAL);
	ASSERT_EQ(sip_product_call_tx_context_init(sip(), &a, &cap, 1), 0);
	// A context in use is refused as output, since overwriting it would lose its lease.
	EXPECT_EQ(sip_product_call_tx_context_init(sip(), &a, &cap, 1), EINVAL);
	// The first clone has the same context as source and output; the second has an empty source
	// and an output in use.
	EXPECT_EQ(sip_product_call_tx_context_clone(sip(), &a, &a, 2), EINVAL);
	EXPECT_EQ(sip_product_call_tx_context_clone(sip(), &a, &b, 2), EINVAL);
	ASSERT_EQ(sip_product_call_tx_context_clone(sip(), &b, &a, 2), 0);
	EXPECT_EQ(b.role, 2u);
	EXPECT_TRUE(b.holder);
	// The capability, a and b.
	EXPECT_EQ(osnap(cap).holders, 3u);
	// Only the INVITE's context observes, and only INVITE responses.
	EXPECT_EQ(observe(b, "180 Ringing", 2, 0, ""), EINVAL);
	// Before the INVITE went out the gate has nothing to observe.
	EXPECT_EQ(observe(a, "180 Ringing", 2, 0, ""), EACCES);
	EXPECT_EQ(disp()->state, 1u);
	ASSERT_EQ(sip_product_call_tx_context_close(sip(), &a), 0);
	ASSERT_EQ(sip_product_call_tx_context_close(sip(), &b), 0);
	Ctx none{};
	// Closing a zero context does nothing and returns 0. As close wipes its record, closing twice
	// is harmless.
	EXPECT_EQ(sip_product_call_tx_context_close(sip(), &none), 0);
	EXPECT_EQ(sip_product_call_tx_capability_release_v1(sip(), &cap), 0);
}

} // namespace
