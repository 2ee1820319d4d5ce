// The stack object and its UDP transport on loopback: what reaches
// sendto, STUN on the SIP port, datagrams that are not SIP, the graceful
// close, and the send dispatcher's own checks.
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
#include "sip_msg_text.hpp"
#include "sip_test_stack.hpp"
#include "sip_wire.hpp"

namespace {

using zt::test::SipTestStack;
using zt::test::SipWire;

// Owns one buffer reference for the length of a scope. Hand it around by reference: a copy would
// share the pointer and release the same reference twice.
struct Mbuf {
	struct mbuf *mb;
	// The extra byte keeps the allocation above zero even for an empty text; it is never part of
	// the message, because the end mark stops at text.size().
	explicit Mbuf(const std::string &text) : mb(mbuf_alloc(text.size() + 1))
	{
		(void)mbuf_write_mem(
			mb, reinterpret_cast<const uint8_t *>(text.data()),
			text.size());
		// Writing moved the position to the end. Back at 0, the whole text counts as what is left
		// to send.
		mb->pos = 0;
	}
	~Mbuf()
	{
		mem_deref(mb);
	}
};

// Gives each test a running stack with one UDP transport and a peer socket to talk to. Messages go
// out through transp_send() or the stack's own calls; stack->sent shows what got as far as sendto,
// and the peer shows what really arrived.
class SipStackTest : public ::testing::Test {
      protected:
	void SetUp() override
	{
		ASSERT_TRUE(loop.ok());
		// Switched on before the stack exists and off after it is gone, so the stack lives its
		// whole life on one clock.
		tmr_test_clock_enable(1000);
		stack = std::make_unique<SipTestStack>();
		ASSERT_TRUE(stack->ok());
		sa_set_str(&peer_addr, "127.0.0.1", peer.port());
	}

	void TearDown() override
	{
		// The stack has to go first, while the loop and the peer it works with are still alive; as
		// members they are destroyed only after TearDown.
		stack.reset();
		tmr_test_clock_disable();
	}

	// The method label is passed apart from the message, so a test can give a label that does not
	// match the text in the buffer. The return value is the transport's error code, 0 when the
	// message was sent.
	int transp_send(const std::string &method, struct mbuf *mb,
			void *sock = nullptr,
			enum sip_transp tp = SIP_TRANSP_UDP)
	{
		return sip_transp_send(nullptr, stack->sip(), sock, tp,
				       &peer_addr, nullptr, method.c_str(), mb,
				       nullptr, nullptr, nullptr);
	}

	zt::test::ReLoop loop;
	zt::test::UdpPeer peer;
	std::unique_ptr<SipTestStack> stack;
	struct sa peer_addr {};
};

TEST_F(SipStackTest, RegisterLeavesByteForByteAsBuilt)
{
	const std::string text = zt::test::register_text();
	Mbuf m(text);
	ASSERT_EQ(transp_send("REGISTER", m.mb), 0);
	// Sending leaves the position where it was. Other tests depend on this when they send the same
	// buffer several times without rewinding it.
	EXPECT_EQ(m.mb->pos, 0u);

	ASSERT_EQ(stack->sent.size(), 1u);
	// Checked twice on purpose: first what was handed to sendto, then what the peer read from its
	// socket. Only the second proves that nothing changed on the way.
	EXPECT_EQ(stack->sent[0].data, text);
	EXPECT_TRUE(sa_cmp(&stack->sent[0].dst, &peer_addr, SA_ALL));

	zt::test::UdpPeer::Datagram d;
	ASSERT_TRUE(peer.recv(d));
	EXPECT_EQ(d.data, text);
	EXPECT_EQ(ntohs(d.from.sin_port), stack->port());
}

TEST_F(SipStackTest, RefusedMessagesNeverReachSendto)
{
	const std::string progress = zt::test::response_text(
		"183 Session Progress", "INVITE", "Content-Length: 0\r\n\r\n");
	Mbuf m(progress);

	// A response with the socket of its request is refused before the
	// transport is asked ...
	int sock_marker = 0;
	EXPECT_EQ(sip_send(stack->sip(), &sock_marker, SIP_TRANSP_UDP,
			   &peer_addr, m.mb),
		  EACCES);
	// ... sent as an ACK it passes the method label and is refused one
	// step later by the transport's own check.
	EXPECT_EQ(sip_send(stack->sip(), nullptr, SIP_TRANSP_UDP, &peer_addr,
			   m.mb),
		  EBADMSG);

	// A refused method, a socket handed to the transport, another transport.
	Mbuf reg(zt::test::register_text());
	// The buffer holds a valid REGISTER in all of these calls, so each refusal comes from the one
	// argument that differs: the label here, then the socket, then the transport.
	EXPECT_EQ(transp_send("OPTIONS", reg.mb), EACCES);
	EXPECT_EQ(transp_send("REGISTER", reg.mb, &sock_marker), EACCES);
	EXPECT_EQ(transp_send("REGISTER", reg.mb, nullptr, SIP_TRANSP_TCP),
		  EACCES);
	EXPECT_EQ(sip_send(stack->sip(), nullptr, SIP_TRANSP_TCP, &peer_addr,
			   reg.mb),
		  EACCES);
	EXPECT_EQ(sip_send_conn(stack->sip(), nullptr, SIP_TRANSP_UDP,
				&peer_addr, reg.mb, nullptr, nullptr),
		  EACCES);

	// Missing arguments.
	EXPECT_EQ(sip_transp_send(nullptr, stack->sip(), nullptr,
				  SIP_TRANSP_UDP, nullptr, nullptr, "REGISTER",
				  reg.mb, nullptr, nullptr, nullptr),
		  EINVAL);
	EXPECT_EQ(sip_transp_send(nullptr, nullptr, nullptr, SIP_TRANSP_UDP,
				  &peer_addr, nullptr, "REGISTER", reg.mb,
				  nullptr, nullptr, nullptr),
		  EINVAL);
	// The sip_send calls answer a missing stack or destination with EACCES, where sip_transp_send
	// answers EINVAL. Callers that tell the two apart depend on this difference.
	EXPECT_EQ(sip_send(nullptr, nullptr, SIP_TRANSP_UDP, &peer_addr,
			   reg.mb),
		  EACCES);
	EXPECT_EQ(sip_send(stack->sip(), nullptr, SIP_TRANSP_UDP, nullptr,
			   reg.mb),
		  EACCES);

	// One check covers the whole test: had a single call above slipped through, the record would
	// not be empty, even if the datagram got lost before the peer read it.
	EXPECT_EQ(stack->sent.size(), 0u);
	EXPECT_TRUE(peer.drain(50).empty());
}

// The IP type of service of the descriptor bound to 127.0.0.1:port, -1
// when there is none (a transport's socket lends out no descriptor).
int tos_of_socket_on(uint16_t port)
{
	// Numbers that are closed or belong to something other than a socket make getsockname fail and
	// are passed over, so the scan needs no list of open descriptors. A socket numbered 1024 or
	// higher would not be found.
	for (int fd = 0; fd < 1024; fd++) {
		struct sockaddr_in a {};
		// getsockname overwrites the length with the size it stored, so it has to be set anew for
		// each descriptor.
		socklen_t len = sizeof(a);
		if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&a),
				&len) != 0 ||
		    a.sin_family != AF_INET || ntohs(a.sin_port) != port)
			continue;
		int tos = 0;
		len = sizeof(tos);
		return getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &len) == 0 ? tos
									   : -1;
	}
	return -1;
}

// The stack's type of service holds for its transports, whether they
// were added before it was set or after.
TEST(SipStackObject, TypeOfServiceForEveryTransport)
{
	zt::test::ReLoop loop;
	ASSERT_TRUE(loop.ok());
	// Each pass builds a stack of its own. The value given to sip_settos has to be remembered for
	// a later transport in the first pass and applied to an existing one in the second.
	for (const bool before : {true, false}) {
		SCOPED_TRACE(before ? "set before the transport"
				    : "set after the transport");
		struct sip *sip = nullptr;
		ASSERT_EQ(sip_alloc(&sip, nullptr, 8, 8, 8, "zt/1", nullptr,
				    nullptr),
			  0);
		struct sa laddr;
		// Port 0 lets the system pick a free port, so the real one must be read back with
		// sip_transp_laddr before the socket can be looked up.
		ASSERT_EQ(sa_set_str(&laddr, "127.0.0.1", 0), 0);
		if (before)
			ASSERT_EQ(sip_settos(sip, 0xb8), 0);
		ASSERT_EQ(sip_transp_add(sip, SIP_TRANSP_UDP, &laddr), 0);
		if (!before)
			ASSERT_EQ(sip_settos(sip, 0xb8), 0);
		struct sa bound;
		ASSERT_EQ(sip_transp_laddr(sip, &bound, SIP_TRANSP_UDP,
					   nullptr),
			  0);
		EXPECT_EQ(tos_of_socket_on(sa_port(&bound)), 0xb8);
		mem_deref(sip);
	}
}

TEST_F(SipStackTest, LockedSocketChecksEveryDatagramItself)
{
	// A request arrives: its socket is the transport's, locked to the
	// dispatcher.  Sending on it directly still runs the allow-list.
	struct Seen {
		struct udp_sock *sock = nullptr;
	} seen;
	struct sip_lsnr *lsnr = nullptr;
	ASSERT_EQ(sip_listen(
			  &lsnr, stack->sip(), true,
			  [](const struct sip_msg *msg, void *arg) {
				  // The extra reference keeps the socket alive after the message is gone; the test
				  // gives it back at the end. The listener's true claims the request.
				  static_cast<Seen *>(arg)->sock =
					  static_cast<struct udp_sock *>(
						  mem_ref(msg->sock));
				  return true;
			  },
			  &seen),
		  0);
	ASSERT_TRUE(peer.send_to(stack->port(), zt::test::invite_text()));
	// The listener only runs from within the loop, so the socket is unknown until the loop has
	// taken in the INVITE.
	ASSERT_TRUE(loop.run_until([&] { return seen.sock != nullptr; }));

	// The descriptor is withheld so that nobody can call sendto on it and pass by the checks.
	EXPECT_EQ(udp_sock_fd(seen.sock, AF_INET), -1);
	Mbuf reg(zt::test::register_text());
	// A plain udp_send fails even for a REGISTER that is allowed, whereas the direct call below
	// accepts the same buffer. The way in is refused here, not the content.
	EXPECT_EQ(udp_send(seen.sock, &peer_addr, reg.mb), EACCES);

	Mbuf bad(zt::test::response_text("100 Trying", "INVITE",
					 "Content-Length: 0\r\n\r\n"));
	// This way in does reach the content check: the INVITE response is refused with EBADMSG, and
	// the record stays empty.
	EXPECT_EQ(udp_product_direct_send_v1(seen.sock, &peer_addr, bad.mb),
		  EBADMSG);
	EXPECT_EQ(stack->sent.size(), 0u);

	EXPECT_EQ(udp_product_direct_send_v1(seen.sock, &peer_addr, reg.mb), 0);
	EXPECT_EQ(stack->sent.size(), 1u);

	// A sendto failure comes back to the sender.
	stack->send_error = ENETUNREACH;
	// The failed attempt must leave the dispatcher ready for more, which the successful send after
	// it proves.
	EXPECT_EQ(transp_send("REGISTER", reg.mb), ENETUNREACH);
	stack->send_error = 0;
	EXPECT_EQ(transp_send("REGISTER", reg.mb), 0);

	mem_deref(seen.sock);
	mem_deref(lsnr);
	// Nothing here assigns the pointer. Releasing the listener clears it through the address that
	// was given to sip_listen.
	EXPECT_EQ(lsnr, nullptr);
}

TEST_F(SipStackTest, ConnectionHandlerSeesTheLocalAddressAndCanStopTheSend)
{
	struct Seen {
		struct sa laddr {};
		struct sa dst {};
		int calls = 0;
		int result = 0;
	} seen;
	// Without captures the lambda converts to the plain function pointer the C call takes; its
	// state travels through arg instead.
	auto connh = [](struct sa *src, const struct sa *dst, struct mbuf *mb,
			void *arg) {
		auto *s = static_cast<Seen *>(arg);
		(void)mb;
		// Both addresses are copied, since the checks run after the send has returned. Source and
		// destination are known at this point, but nothing has been sent yet.
		s->laddr = *src;
		s->dst = *dst;
		++s->calls;
		return s->result;
	};

	Mbuf reg(zt::test::register_text());
	ASSERT_EQ(sip_transp_send(nullptr, stack->sip(), nullptr,
				  SIP_TRANSP_UDP, &peer_addr, nullptr,
				  "REGISTER", reg.mb, connh, nullptr, &seen),
		  0);
	EXPECT_EQ(seen.calls, 1);
	EXPECT_EQ(sa_port(&seen.laddr), stack->port());
	EXPECT_TRUE(sa_cmp(&seen.dst, &peer_addr, SA_ALL));

	// A nonzero result from the handler becomes the result of the send and holds the datagram
	// back: the count below is still 1, from the first send alone.
	seen.result = EALREADY;
	EXPECT_EQ(sip_transp_send(nullptr, stack->sip(), nullptr,
				  SIP_TRANSP_UDP, &peer_addr, nullptr,
				  "REGISTER", reg.mb, connh, nullptr, &seen),
		  EALREADY);
	EXPECT_EQ(stack->sent.size(), 1u);

	// No IPv6 transport: no source for an IPv6 destination.
	struct sa v6;
	sa_set_str(&v6, "::1", 5060);
	EXPECT_EQ(sip_transp_send(nullptr, stack->sip(), nullptr,
				  SIP_TRANSP_UDP, &v6, nullptr, "REGISTER",
				  reg.mb, nullptr, nullptr, nullptr),
		  EPROTONOSUPPORT);
	struct sa laddr;
	EXPECT_EQ(sip_transp_laddr(stack->sip(), &laddr, SIP_TRANSP_UDP, &v6),
		  EPROTONOSUPPORT);
	EXPECT_EQ(sip_transp_laddr(stack->sip(), &laddr, SIP_TRANSP_UDP,
				   &peer_addr),
		  0);
	EXPECT_EQ(sa_port(&laddr), stack->port());
}

TEST_F(SipStackTest, OnlyUdpTransportsCanBeAdded)
{
	struct sa laddr;
	sa_set_str(&laddr, "127.0.0.1", 0);
	const enum sip_transp others[] = {SIP_TRANSP_TCP, SIP_TRANSP_TLS,
					  SIP_TRANSP_WS, SIP_TRANSP_WSS,
					  SIP_TRANSP_NONE};
	// Each of the three ways to add a transport must refuse these types, and afterwards the stack
	// must not report them as supported either.
	for (auto tp : others) {
		SCOPED_TRACE(sip_transp_name(tp));
		EXPECT_EQ(sip_transp_add(stack->sip(), tp, &laddr), EACCES);
		EXPECT_EQ(sip_transp_add_sock(stack->sip(), tp, true, &laddr),
			  EACCES);
		EXPECT_EQ(sip_transp_add_websock(stack->sip(), tp, &laddr,
						 false, nullptr, nullptr),
			  EACCES);
		// Address family 0 asks for any family, which makes this the widest form of the question.
		EXPECT_FALSE(sip_transp_supported(stack->sip(), tp, 0));
	}
	EXPECT_EQ(sip_transp_add_websock(stack->sip(), SIP_TRANSP_UDP, &laddr,
					 false, nullptr, nullptr),
		  EACCES);

	struct sa noaddr;
	// Only the family is set, with no address to bind to, and that counts as a bad argument and
	// not as a refused transport.
	sa_init(&noaddr, AF_INET);
	EXPECT_EQ(sip_transp_add(stack->sip(), SIP_TRANSP_UDP, &noaddr),
		  EINVAL);
	EXPECT_EQ(sip_transp_add(stack->sip(), SIP_TRANSP_UDP, nullptr),
		  EINVAL);
	EXPECT_EQ(sip_transp_add(nullptr, SIP_TRANSP_UDP, &laddr), EINVAL);

	char buf[512];
	// The %H format takes a print function and its argument, so this runs the debug function into
	// the buffer. The result is compared as a whole: a change in its layout, even in a space, has
	// to be repeated here.
	re_snprintf(buf, sizeof(buf), "%H", sip_transp_debug, stack->sip());
	const std::string want =
		"transports:\n  UDP\ntransport sockets:\n  127.0.0.1:" +
		std::to_string(stack->port()) +
		" (UDP)\nconnections:\nconnection configurations:\n";
	EXPECT_EQ(std::string(buf), want);

	EXPECT_TRUE(
		sip_transp_supported(stack->sip(), SIP_TRANSP_UDP, AF_INET));
	EXPECT_TRUE(sip_transp_supported(stack->sip(), SIP_TRANSP_UDP, 0));
	EXPECT_FALSE(
		sip_transp_supported(stack->sip(), SIP_TRANSP_UDP, AF_INET6));

	// A second UDP transport, then one removed by its address.
	ASSERT_EQ(sip_transp_add_sock(stack->sip(), SIP_TRANSP_UDP, false,
				      &laddr),
		  0);
	struct sa mine;
	sa_set_str(&mine, "127.0.0.1", stack->port());
	EXPECT_TRUE(sip_transp_isladdr(stack->sip(), SIP_TRANSP_UDP, &mine));
	// With SIP_TRANSP_NONE the type is ignored and the address alone decides; a definite type has
	// to match as well, as the TCP line shows.
	EXPECT_TRUE(sip_transp_isladdr(stack->sip(), SIP_TRANSP_NONE, &mine));
	EXPECT_FALSE(sip_transp_isladdr(stack->sip(), SIP_TRANSP_TCP, &mine));
	sip_transp_rmladdr(stack->sip(), &mine);
	EXPECT_FALSE(sip_transp_isladdr(stack->sip(), SIP_TRANSP_UDP, &mine));
	// After this single removal the stack reports no UDP at all, although a second transport had
	// been added on the same 127.0.0.1.
	EXPECT_FALSE(sip_transp_supported(stack->sip(), SIP_TRANSP_UDP, 0));
}

TEST(SipTransportNames, Table)
{
	struct Case {
		enum sip_transp tp;
		const char *name, *srvid, *param;
		bool reliable;
		uint16_t port;
	};
	// The last row is the enum's end value, which names no transport. It pins down the fallbacks:
	// question marks for the names, an empty parameter, not reliable and port 0.
	const Case cases[] = {
		{SIP_TRANSP_UDP, "UDP", "_sip._udp", "", false, 5060},
		{SIP_TRANSP_TCP, "TCP", "_sip._tcp", ";transport=tcp", true,
		 5060},
		{SIP_TRANSP_TLS, "TLS", "_sips._tcp", ";transport=tls", true,
		 5061},
		{SIP_TRANSP_WS, "WS", "???", ";transport=ws", true, 80},
		{SIP_TRANSP_WSS, "WSS", "???", ";transport=wss", true, 443},
		{SIP_TRANSPC, "???", "???", "", false, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_STREQ(sip_transp_name(c.tp), c.name);
		EXPECT_STREQ(sip_transp_srvid(c.tp), c.srvid);
		EXPECT_STREQ(sip_transp_param(c.tp), c.param);
		EXPECT_EQ(sip_transp_reliable(c.tp), c.reliable);
		EXPECT_EQ(sip_transp_port(c.tp, 0), c.port);
		// A port that is given wins over the default: TLS with 0 gives 5061, TLS with 7000 gives
		// 7000.
		EXPECT_EQ(sip_transp_port(c.tp, 7000), 7000);
	}
	// Decoding ignores case, as "udp", "UDP" and "Tls" show. An unknown name and an empty one both
	// end as SIP_TRANSP_NONE instead of an error.
	const std::pair<const char *, enum sip_transp> decode[] = {
		{"udp", SIP_TRANSP_UDP},   {"UDP", SIP_TRANSP_UDP},
		{"Tls", SIP_TRANSP_TLS},   {"wss", SIP_TRANSP_WSS},
		{"sctp", SIP_TRANSP_NONE}, {"", SIP_TRANSP_NONE},
	};
	for (const auto &[text, tp] : decode) {
		struct pl pl;
		pl_set_str(&pl, text);
		EXPECT_EQ(sip_transp_decode(&pl), tp) << text;
	}
}

TEST_F(SipStackTest, StunOnTheSipPortIsNeverAnswered)
{
	// A Binding request gets nothing back.
	struct mbuf *req = mbuf_alloc(64);
	uint8_t tid[STUN_TID_SIZE];
	stun_generate_tid(tid);
	ASSERT_EQ(stun_msg_encode(req, STUN_METHOD_BINDING, STUN_CLASS_REQUEST,
				  tid, nullptr, nullptr, 0, false, 0x00, 0),
		  0);
	// The bytes are taken from the start of the buffer up to its end mark, so it does not matter
	// where encoding left the position.
	ASSERT_TRUE(peer.send_to(stack->port(),
				 std::string(reinterpret_cast<char *>(req->buf),
					     req->end)));
	mem_deref(req);
	// The loop has to run so that the request is really read; without it the silence checked below
	// would prove nothing.
	loop.run_for(50);
	EXPECT_TRUE(peer.drain(50).empty());
	EXPECT_EQ(stack->sent.size(), 0u);

	// A Binding success response completes the stack's own transaction:
	// the request leaves from a socket of the STUN client, the answer
	// comes back on the SIP port.
	struct Result {
		int calls = 0;
		// Starting from -1 and 1, values a success does not deliver, the zeros checked later can
		// only have been written by the handler.
		int err = -1;
		uint16_t scode = 1;
	} result;
	struct stun_ctrans *ct = nullptr;
	ASSERT_EQ(stun_request(
			  &ct, stack->sip()->stun, IPPROTO_UDP, nullptr,
			  &peer_addr, 0, STUN_METHOD_BINDING, nullptr, 0, false,
			  [](int err, uint16_t scode, const char *reason,
			     const struct stun_msg *msg, void *arg) {
				  auto *r = static_cast<Result *>(arg);
				  (void)reason;
				  (void)msg;
				  ++r->calls;
				  r->err = err;
				  r->scode = scode;
			  },
			  &result, 0),
		  0);
	zt::test::UdpPeer::Datagram d;
	ASSERT_TRUE(peer.recv(d));
	// A STUN header is 20 bytes: 2 for the type, 2 for the length, 4 for the cookie and 12 for the
	// transaction ID. The ID therefore begins at byte 8 and ends with the header, and this check
	// keeps the copy within the datagram.
	ASSERT_GE(d.data.size(), 20u);
	// The answer must carry the ID of the request, as that is what ties it to the waiting
	// transaction.
	std::memcpy(tid, d.data.data() + 8, STUN_TID_SIZE);

	struct mbuf *resp = mbuf_alloc(64);
	ASSERT_EQ(stun_msg_encode(resp, STUN_METHOD_BINDING,
				  STUN_CLASS_SUCCESS_RESP, tid, nullptr,
				  nullptr, 0, false, 0x00, 0),
		  0);
	ASSERT_TRUE(peer.send_to(
		stack->port(),
		std::string(reinterpret_cast<char *>(resp->buf), resp->end)));
	mem_deref(resp);
	ASSERT_TRUE(loop.run_until([&] { return result.calls > 0; }));
	EXPECT_EQ(result.calls, 1);
	EXPECT_EQ(result.err, 0);
	EXPECT_EQ(result.scode, 0);
	// The finished transaction cleared the caller's pointer, so there is nothing left to release.
	EXPECT_EQ(ct, nullptr);
	EXPECT_EQ(stack->sent.size(), 0u);
}

TEST_F(SipStackTest, ShortAndUndecodableDatagrams)
{
	// The message flag tells whether a decode error is expected on stderr. Four bytes are dropped
	// without a word, while five reach the decoder, which complains about "hello".
	struct Case {
		const char *name;
		std::string bytes;
		bool message;
	};
	const Case cases[] = {
		{"4 bytes", "SIP/", false},
		{"5 bytes, not SIP", "hello", true},
	};
	int seen = 0;
	struct sip_lsnr *lsnr = nullptr;
	ASSERT_EQ(sip_listen(
			  &lsnr, stack->sip(), true,
			  [](const struct sip_msg *, void *arg) {
				  ++*static_cast<int *>(arg);
				  return true;
			  },
			  &seen),
		  0);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Capturing starts before the datagram is sent and ends after the loop has run, so the
		// output falls in between. Only one capture may be open at a time, hence one per pass.
		testing::internal::CaptureStderr();
		ASSERT_TRUE(peer.send_to(stack->port(), c.bytes));
		loop.run_for(50);
		const std::string err = testing::internal::GetCapturedStderr();
		// Searching backwards from position 0 can only match at the very start, which makes this a
		// prefix test; the rest of the line is left open.
		if (c.message)
			EXPECT_EQ(err.rfind("sip: msg decode err: ", 0), 0u)
				<< err;
		else
			EXPECT_EQ(err, "");
	}
	EXPECT_EQ(seen, 0);
	EXPECT_EQ(stack->sent.size(), 0u);
	mem_deref(lsnr);
}

TEST(SipStackObject, GracefulCloseCallsTheExitHandlerOnce)
{
	zt::test::ReLoop loop;
	ASSERT_TRUE(loop.ok());
	int exits = 0;
	auto exith = [](void *arg) { ++*static_cast<int *>(arg); };

	// Closed while something else still holds the stack.
	struct sip *sip = nullptr;
	ASSERT_EQ(sip_alloc(&sip, nullptr, 8, 8, 8, "zt", exith, &exits), 0);
	// Two references now exist, and that is what keeps the close pending: a graceful close
	// completes only when the last use of the stack ends.
	mem_ref(sip);
	sip_close(sip, false);
	EXPECT_TRUE(sip->closing);
	sip_close(sip, false); // already closing: nothing
	EXPECT_EQ(exits, 0);
	mem_deref(sip); // the last outside reference: the close completes
	EXPECT_EQ(exits, 1);
	EXPECT_FALSE(sip->closing);
	EXPECT_EQ(mem_nrefs(sip), 1u); // kept for its owner, who lets go:
	mem_deref(sip);
	// The stack is no longer closing when its owner lets go, so this release frees it without a
	// second call of the exit handler.
	EXPECT_EQ(exits, 1);

	// Closed by its only holder.
	exits = 0;
	ASSERT_EQ(sip_alloc(&sip, nullptr, 8, 8, 8, nullptr, exith, &exits), 0);
	// With no other holder the close completes inside this call. The owner's reference is still
	// there afterwards and has to be released as usual.
	sip_close(sip, false);
	EXPECT_EQ(exits, 1);
	mem_deref(sip);
	EXPECT_EQ(exits, 1);

	// A forced close only ends the requests; the stack stays.
	exits = 0;
	ASSERT_EQ(sip_alloc(&sip, nullptr, 8, 8, 8, nullptr, exith, &exits), 0);
	sip_close(sip, true);
	EXPECT_EQ(exits, 0);
	EXPECT_FALSE(sip->closing);
	mem_deref(sip);
	EXPECT_EQ(exits, 0);

	EXPECT_EQ(sip_alloc(nullptr, nullptr, 8, 8, 8, nullptr, nullptr,
			    nullptr),
		  EINVAL);
}

// With transports on several local addresses, a destination is served by
// the transport whose address the system would send from (on loopback
// every 127.x destination is sent from 127.0.0.1), not merely the first
// one added; without a destination address the first one serves, and a
// destination of a family no transport has finds none.
TEST(SipStackObject, TransportChosenByTheSourceAddress)
{
	zt::test::ReLoop loop;
	ASSERT_TRUE(loop.ok());
	struct sip *sip = nullptr;
	ASSERT_EQ(sip_alloc(&sip, nullptr, 8, 8, 8, nullptr, nullptr, nullptr),
		  0);
	for (const char *addr : {"127.0.0.2", "127.0.0.3", "127.0.0.1"}) {
		struct sa laddr {};
		ASSERT_EQ(sa_set_str(&laddr, addr, 0), 0);
		ASSERT_EQ(sip_transp_add(sip, SIP_TRANSP_UDP, &laddr), 0)
			<< addr;
	}
	struct Case {
		const char *dst; // nullptr: no destination
		const char *chosen;
		int err;
	};
	const Case cases[] = {
		{"127.0.0.1", "127.0.0.1", 0},
		{"127.0.0.9", "127.0.0.1", 0},
		{"127.0.0.2", "127.0.0.1", 0},
		{nullptr, "127.0.0.2", 0},
		{"::1", nullptr, EPROTONOSUPPORT},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.dst ? c.dst : "no destination");
		struct sa dst {};
		if (c.dst) {
			ASSERT_EQ(sa_set_str(&dst, c.dst, 5060), 0);
		}
		struct sa laddr {};
		ASSERT_EQ(sip_transp_laddr(sip, &laddr, SIP_TRANSP_UDP,
					   c.dst ? &dst : nullptr),
			  c.err);
		if (c.err != 0)
			continue;
		char text[64];
		ASSERT_EQ(sa_ntop(&laddr, text, sizeof(text)), 0);
		EXPECT_STREQ(text, c.chosen);
		// The transport was added with port 0, so a nonzero port shows that the address comes from
		// the bound socket.
		EXPECT_NE(sa_port(&laddr), 0);
	}
	mem_deref(sip);
}

// A listener may let go of the stack while it handles a message (a user
// agent closing from inside its own handler): the receive path holds the
// stack until the dispatch is over, so the close completes only then.
TEST(SipStackObject, ReceivePathHoldsTheStackWhileListenersRun)
{
	zt::test::ReLoop loop;
	ASSERT_TRUE(loop.ok());
	struct State {
		struct sip *sip = nullptr;
		struct sip_lsnr *lsnr = nullptr;
		int exits = 0;
		int seen = 0;
		// At -1 until the listener has run, so a later 0 means that it looked and found the exit
		// handler not yet called.
		int exits_inside = -1;
	} st;
	auto exith = [](void *arg) { ++static_cast<State *>(arg)->exits; };
	ASSERT_EQ(sip_alloc(&st.sip, nullptr, 8, 8, 8, nullptr, exith, &st), 0);
	struct sa laddr {};
	ASSERT_EQ(sa_set_str(&laddr, "127.0.0.1", 0), 0);
	ASSERT_EQ(sip_transp_add(st.sip, SIP_TRANSP_UDP, &laddr), 0);
	// laddr went in with port 0 and is now overwritten with the bound address, whose port the peer
	// needs below.
	ASSERT_EQ(sip_transp_laddr(st.sip, &laddr, SIP_TRANSP_UDP, nullptr), 0);
	ASSERT_EQ(sip_listen(
			  &st.lsnr, st.sip, true,
			  [](const struct sip_msg *, void *arg) {
				  auto *s = static_cast<State *>(arg);
				  ++s->seen;
				  // This gives up the only reference the test holds, in the middle of the
				  // dispatch. If the receive path held none, the close would complete here and
				  // exits_inside would become 1.
				  sip_close(s->sip, false);
				  s->exits_inside = s->exits;
				  return true;
			  },
			  &st),
		  0);
	zt::test::UdpPeer peer;
	ASSERT_TRUE(
		peer.send_to(sa_port(&laddr),
			     zt::test::request_text("BYE", "tt", "hold-1")));
	ASSERT_TRUE(loop.run_until([&] { return st.seen == 1; }));
	EXPECT_EQ(st.exits_inside, 0);
	EXPECT_EQ(st.exits, 1);
	EXPECT_NE(st.lsnr, nullptr); // the stack kept itself for its owner
	mem_deref(st.sip);
	// The listener is not released by the test: it goes with the stack, which clears the pointer
	// on the way.
	EXPECT_EQ(st.lsnr, nullptr);
}

TEST(SipStackObject, SettingsAndStubs)
{
	zt::test::ReLoop loop;
	ASSERT_TRUE(loop.ok());
	struct sip *sip = nullptr;
	ASSERT_EQ(sip_alloc(&sip, nullptr, 8, 8, 8, "zt/1", nullptr, nullptr),
		  0);
	EXPECT_EQ(sip->tp_def, SIP_TRANSP_NONE);
	EXPECT_STREQ(sip->software, "zt/1");
	EXPECT_NE(sip->stun, nullptr);

	sip_set_trace_handler(sip, [](bool, enum sip_transp, const struct sa *,
				      const struct sa *, const uint8_t *,
				      size_t, void *) {});
	// The handler passed in is not kept, so no trace output can be switched on through this call.
	EXPECT_EQ(sip->traceh, nullptr);

	EXPECT_EQ(sip_transp_set_default(sip, SIP_TRANSP_UDP), 0);
	EXPECT_EQ(sip->tp_def, SIP_TRANSP_UDP);
	EXPECT_EQ(sip_transp_set_default(nullptr, SIP_TRANSP_UDP), EINVAL);

	// Keepalives never start.
	struct sip_keepalive *ka = nullptr;
	EXPECT_EQ(sip_keepalive_start(
			  &ka, sip, nullptr, 30, [](int, void *) {}, nullptr),
		  EACCES);
	EXPECT_EQ(ka, nullptr);
	// The wait varies from call to call, so many draws are checked against the bounds. They are
	// 800 and 1000 times the argument: 1000 gives 800000 to 1000000.
	for (int i = 0; i < 200; i++) {
		const uint64_t w = sip_keepalive_wait(1000);
		ASSERT_GE(w, 800000u);
		ASSERT_LE(w, 1000000u);
	}

	// Per-peer source ports.
	struct sa peer;
	sa_set_str(&peer, "10.0.0.1", 5060);
	struct sip_conncfg cfg {};
	cfg.srcport = 5999;
	EXPECT_EQ(sip_conncfg_find(sip, &peer), nullptr);
	EXPECT_EQ(sip_conncfg_set(sip, &peer, &cfg), 0);
	ASSERT_NE(sip_conncfg_find(sip, &peer), nullptr);
	EXPECT_EQ(sip_conncfg_find(sip, &peer)->srcport, 5999);
	// Changing the local struct alone does nothing for the stack; it has to be set again. The same
	// peer then gets the new value in place of the old one, and the debug print below lists a
	// single entry.
	cfg.srcport = 6000;
	EXPECT_EQ(sip_conncfg_set(sip, &peer, &cfg), 0);
	EXPECT_EQ(sip_conncfg_find(sip, &peer)->srcport, 6000);
	struct sa noport;
	sa_set_str(&noport, "10.0.0.1", 0);
	// A peer is known by address and port together, so one without a port cannot be stored.
	EXPECT_EQ(sip_conncfg_set(sip, &noport, &cfg), EINVAL);
	EXPECT_EQ(sip_conncfg_set(nullptr, &peer, &cfg), EINVAL);
	EXPECT_EQ(sip_conncfg_set(sip, &peer, nullptr), EINVAL);
	// The three refused calls left the stored entry as it was.
	EXPECT_EQ(sip_conncfg_find(sip, &peer)->srcport, 6000);

	// Constant switches.
	EXPECT_EQ(sip_product_tx_register_udp_only_v1(), 1u);
	EXPECT_EQ(sip_product_uas_disabled_v1(), 1u);
	EXPECT_EQ(sip_product_call_tx_owner_offline_v1(), 1u);
	EXPECT_EQ(sip_product_call_tx_gate_offline_v1(), 1u);
	EXPECT_TRUE(sip_product_tx_transport_allowed_v1(SIP_TRANSP_UDP));
	EXPECT_FALSE(sip_product_tx_transport_allowed_v1(SIP_TRANSP_TCP));
	EXPECT_FALSE(sip_product_tx_transport_allowed_v1(SIP_TRANSP_NONE));

	EXPECT_EQ(sip_msg_tcpconn(nullptr), nullptr);

	// Client certificates are offered to TLS transports only: none here.
	struct uri uri {};
	struct pl text;
	pl_set_str(&text, "sip:alice@example.com");
	ASSERT_EQ(uri_decode(&uri, &text), 0);
	// With no TLS transport to take the certificate the call succeeds without needing the file, so
	// the path need not exist. Missing arguments are still refused.
	EXPECT_EQ(sip_transp_add_ccert(sip, &uri, "/nonexistent.pem"), 0);
	EXPECT_EQ(sip_transp_add_ccert(sip, nullptr, "/nonexistent.pem"),
		  EINVAL);
	EXPECT_EQ(sip_transp_add_ccert(sip, &uri, nullptr), EINVAL);

	// The stack's debug print: transports (none: all five names), then
	// the client and the server transactions.
	char buf[1024];
	re_snprintf(buf, sizeof(buf), "%H", sip_debug, sip);
	EXPECT_EQ(std::string(buf),
		  "transports:\n  UDP\n  TCP\n  TLS\n  WS\n  WSS\n"
		  "transport sockets:\nconnections:\n"
		  "connection configurations:\n  TCP source port  6000\n"
		  "client transactions:\n"
		  "server transactions:\n");
	mem_deref(sip);
}

// The dispatcher on its own, with a plain socket as its identity.
class DispatcherTest : public ::testing::Test {
      protected:
	void SetUp() override
	{
		ASSERT_TRUE(loop.ok());
		// One turn of the loop makes this thread the loop's thread, as the
		// stack's worker is by the time it sends.
		loop.run_for(1);
		struct sa laddr;
		sa_set_str(&laddr, "127.0.0.1", 0);
		ASSERT_EQ(udp_listen(&us, &laddr, nullptr, nullptr), 0);
		ASSERT_EQ(udp_listen(&other, &laddr, nullptr, nullptr), 0);
		ASSERT_EQ(product_call_tx_dispatcher_alloc(&d), 0);
		// The identity is the socket's address as a number. Preflight compares it with the socket
		// it is given, so this must be set before the first call.
		d->socket_identity = reinterpret_cast<uintptr_t>(us);
		sa_set_str(&dst, "127.0.0.1", 5060);
	}
	void TearDown() override
	{
		// Releasing a null pointer does nothing in this library, so this also works when SetUp
		// stopped halfway.
		mem_deref(d);
		mem_deref(us);
		mem_deref(other);
	}

	int preflight(struct udp_sock *s, const Mbuf &m)
	{
		return product_call_tx_dispatcher_preflight(s, &dst, m.mb, d);
	}

	zt::test::ReLoop loop;
	struct udp_sock *us = nullptr;
	struct udp_sock *other = nullptr;
	struct sip_product_tx_dispatcher *d = nullptr;
	struct sa dst {};
	Mbuf reg{zt::test::register_text()};
	Mbuf bad{zt::test::response_text("100 Trying", "INVITE",
					 "Content-Length: 0\r\n\r\n")};
};

TEST_F(DispatcherTest, FreshDispatcher)
{
	EXPECT_TRUE(product_call_tx_dispatcher_valid(d));
	EXPECT_EQ(d->magic, SIP_PRODUCT_CALL_TX_DISPATCHER_MAGIC);
	EXPECT_NE(d->dispatcher_serial, 0u);
	// Serial and epoch rise together: this serial is below this epoch, which is below the serial
	// of the dispatcher made next. A number from an old dispatcher thus cannot pass for one of a
	// newer one.
	EXPECT_GT(d->transport_epoch, d->dispatcher_serial);
	EXPECT_EQ(d->state, 0u);

	struct sip_product_tx_dispatcher *d2 = nullptr;
	ASSERT_EQ(product_call_tx_dispatcher_alloc(&d2), 0);
	EXPECT_GT(d2->dispatcher_serial, d->transport_epoch);
	mem_deref(d2);
	EXPECT_EQ(product_call_tx_dispatcher_alloc(nullptr), EINVAL);
}

TEST_F(DispatcherTest, OrdinaryDatagramPassesPreflightThenComplete)
{
	ASSERT_EQ(preflight(us, reg), 0);
	EXPECT_EQ(d->pending_kind, PRODUCT_CALL_TX_PENDING_REGISTER);
	// Preflight has already left its protected section when it returns; only the pending kind
	// stays set until complete is called.
	EXPECT_EQ(d->callback_depth, 0u);
	// The send error goes back through the socket layer, not from here.
	EXPECT_EQ(product_call_tx_dispatcher_complete(us, ENETUNREACH, d), 0);
	EXPECT_EQ(d->pending_kind, PRODUCT_CALL_TX_PENDING_NONE);
	EXPECT_EQ(d->state, 0u);

	// A refused message leaves nothing pending.
	EXPECT_EQ(preflight(us, bad), EBADMSG);
	EXPECT_EQ(d->pending_kind, PRODUCT_CALL_TX_PENDING_NONE);
	EXPECT_EQ(d->state, 0u);
	EXPECT_EQ(preflight(us, reg), 0);
	EXPECT_EQ(product_call_tx_dispatcher_complete(us, 0, d), 0);
}

TEST_F(DispatcherTest, WrongSocketIsRefusedWithoutChange)
{
	EXPECT_EQ(preflight(other, reg), EACCES);
	EXPECT_EQ(preflight(nullptr, reg), EACCES);
	EXPECT_EQ(d->state, 0u);
	EXPECT_EQ(d->pending_kind, 0u);

	// Off the loop's thread.
	int err = 0;
	// err starts at 0, so the refusal can only come from the thread, and join has to come before
	// it is read. Socket and message are the valid ones; the calling thread alone is wrong.
	std::thread t([&] { err = preflight(us, reg); });
	t.join();
	EXPECT_EQ(err, EACCES);
	EXPECT_EQ(d->state, 0u);
	// The three refusals changed nothing, so the rightful caller can still send. Misuse of the
	// order, in the tests below, is final instead.
	EXPECT_EQ(preflight(us, reg), 0);
	EXPECT_EQ(product_call_tx_dispatcher_complete(us, 0, d), 0);
}

TEST_F(DispatcherTest, SecondPreflightBeforeCompletePoisons)
{
	ASSERT_EQ(preflight(us, reg), 0);
	// Each preflight must be paired with one complete. The second one finds the first still
	// pending, and from then on the dispatcher refuses to send.
	EXPECT_EQ(preflight(us, reg), EPROTO);
	EXPECT_EQ(d->state, PRODUCT_CALL_TX_DISPATCHER_POISONED);
	EXPECT_EQ(preflight(us, reg), EACCES); // final for sending
	// Even the complete that would have matched the first preflight now fails: poisoning is not
	// undone by finishing the pair.
	EXPECT_EQ(product_call_tx_dispatcher_complete(us, 0, d), EPROTO);
}

TEST_F(DispatcherTest, CompleteWithoutPreflightPoisons)
{
	EXPECT_EQ(product_call_tx_dispatcher_complete(us, 0, d), EPROTO);
	EXPECT_EQ(d->state, PRODUCT_CALL_TX_DISPATCHER_POISONED);
	EXPECT_EQ(preflight(us, reg), EACCES);
}

TEST_F(DispatcherTest, RetireRefusesEverythingAfter)
{
	EXPECT_EQ(product_call_tx_dispatcher_retire(d), 0);
	EXPECT_EQ(d->state, PRODUCT_CALL_TX_DISPATCHER_RETIRED);
	// Retiring twice is allowed and changes nothing, so a cleanup path may repeat it.
	EXPECT_EQ(product_call_tx_dispatcher_retire(d), 0);
	EXPECT_EQ(preflight(us, reg), EACCES);
	EXPECT_EQ(product_call_tx_dispatcher_complete(us, 0, d), EPROTO);
}

TEST_F(DispatcherTest, RetireWithADatagramInFlightPoisons)
{
	ASSERT_EQ(preflight(us, reg), 0);
	// The dispatcher ends up poisoned and not retired, because the outcome of the pending send can
	// no longer be accounted for. Complete has to come before retire.
	EXPECT_EQ(product_call_tx_dispatcher_retire(d), EBUSY);
	EXPECT_EQ(d->state, PRODUCT_CALL_TX_DISPATCHER_POISONED);
}

TEST_F(DispatcherTest, BrokenDispatcherIsNotValid)
{
	// Each case damages one fresh dispatcher through a plain function pointer, which the lambdas
	// convert to as they capture nothing.
	struct Case {
		const char *name;
		void (*breakit)(struct sip_product_tx_dispatcher *);
	};
	const Case cases[] = {
		{"magic",
		 [](struct sip_product_tx_dispatcher *x) { x->magic ^= 1; }},
		{"serial",
		 [](struct sip_product_tx_dispatcher *x) {
			 x->dispatcher_serial = 0;
		 }},
		{"epoch",
		 [](struct sip_product_tx_dispatcher *x) {
			 x->transport_epoch = 0;
		 }},
		{"state",
		 [](struct sip_product_tx_dispatcher *x) { x->state = 6; }},
		{"holders without leases",
		 [](struct sip_product_tx_dispatcher *x) { x->holders = 1; }},
		{"lease without capability",
		 [](struct sip_product_tx_dispatcher *x) {
			 // The holder count is raised along with the lease so that the two agree; what remains
			 // wrong is the lease that has no capability.
			 x->active_leases[3] = 9;
			 x->holders = 1;
		 }},
		{"depth",
		 [](struct sip_product_tx_dispatcher *x) {
			 x->callback_depth = 2;
		 }},
		{"pending kind",
		 [](struct sip_product_tx_dispatcher *x) {
			 x->pending_kind = 3;
		 }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct sip_product_tx_dispatcher *x = nullptr;
		ASSERT_EQ(product_call_tx_dispatcher_alloc(&x), 0);
		// Set to the right socket before the damage is done, so that the refusal below cannot be
		// blamed on a wrong identity.
		x->socket_identity = reinterpret_cast<uintptr_t>(us);
		c.breakit(x);
		EXPECT_FALSE(product_call_tx_dispatcher_valid(x));
		EXPECT_EQ(product_call_tx_dispatcher_preflight(us, &dst, reg.mb,
							       x),
			  EACCES);
		// An invalid dispatcher gets EINVAL here, unlike the EACCES of preflight, and cannot be
		// poisoned either: none of these calls acts on a state it cannot rely on.
		EXPECT_EQ(product_call_tx_dispatcher_retire(x), EINVAL);
		EXPECT_FALSE(product_call_tx_dispatcher_sync_gate_poison(x));
		// Releasing must work for a damaged dispatcher too, or each case would leak one.
		mem_deref(x);
	}
}

} // namespace
