// UDP socket module: plain service, helpers, and the locked direct send
// seen through the recording socket interposers of this test binary.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <re.h>

#include "re_loop.hpp"
#include "wire_recorder.hpp"

using zt::test::ReLoop;
using zt::test::UdpPeer;
using zt::test::WireRecorder;

namespace {

// Takes the port in host byte order. Port 0 leaves the choice to the kernel when the address is
// bound, as listen() needs.
struct sa loopback(uint16_t port)
{
	struct sa a;
	sa_set_str(&a, "127.0.0.1", port);
	return a;
}

// Owns one reference to an mbuf holding the string, for the length of a scope. For "hello" the
// buffer has size 6, pos 0 and end 5, so a send covers exactly the five payload bytes. The extra
// byte keeps the allocation non-zero for an empty string.
struct Mb {
	explicit Mb(const std::string &s) : mb(mbuf_alloc(s.size() + 1))
	{
		mbuf_write_mem(mb, reinterpret_cast<const uint8_t *>(s.data()),
			       s.size());
		// Writing moves pos to the end of the data. Sends start at pos, so without the rewind
		// there would be nothing left to send.
		mb->pos = 0;
	}
	~Mb()
	{
		mem_deref(mb);
	}
	struct mbuf *mb;
};

// What the socket callbacks delivered. on_recv appends to data and from together, so the same
// index in both describes one datagram.
struct Received {
	std::vector<std::string> data;
	std::vector<struct sa> from;
	std::vector<int> errors;
};

void on_recv(const struct sa *src, struct mbuf *mb, void *arg)
{
	auto *r = static_cast<Received *>(arg);
	// Copies the bytes from pos to end, so any headroom in front is left out and the text outlives
	// the mbuf.
	r->data.emplace_back(reinterpret_cast<const char *>(mbuf_buf(mb)),
			     mbuf_get_left(mb));
	r->from.push_back(*src);
}

void on_error(int err, void *arg)
{
	static_cast<Received *>(arg)->errors.push_back(err);
}

class UdpTest : public ::testing::Test {
      protected:
	// The recorder is shared by the whole test binary, so events left by an earlier test must go
	// before this one starts counting.
	void SetUp() override
	{
		ASSERT_TRUE(loop.ok());
		WireRecorder::get().clear();
	}
	void TearDown() override
	{
		// Runs before the fixture's members are destroyed, so the socket goes while the loop still
		// exists. A test that never set us passes null here, which mem_deref accepts.
		mem_deref(us);
		WireRecorder::get().clear();
	}

	// A socket bound to 127.0.0.1 on a free port.
	struct udp_sock *listen(Received *r = nullptr)
	{
		// The caller gets the reference: it either stores the socket in us for TearDown or
		// releases it itself. EXPECT is used because ASSERT cannot return from a function with a
		// result. Without a Received no receive handler is installed.
		struct sa local = loopback(0);
		struct udp_sock *s = nullptr;
		EXPECT_EQ(0, udp_listen(&s, &local, r ? on_recv : nullptr, r));
		return s;
	}

	// Asks the socket for the port the kernel chose, in host byte order. It goes through the local
	// address and not the descriptor, so it does not depend on udp_sock_fd.
	uint16_t port_of(struct udp_sock *s)
	{
		struct sa local;
		EXPECT_EQ(0, udp_local_get(s, &local));
		return sa_port(&local);
	}

	ReLoop loop;
	// Released by TearDown. A test that drops this reference earlier must set the pointer to null,
	// or it would be released twice.
	struct udp_sock *us = nullptr;
};

// Hooks of the direct send, logging into the same event log as the wire.
struct Hooks {
	int preflight_result = 0;
	int complete_result = 0;
	int validate_result = 0;
	// -1 is no errno value, so it shows that complete did not run; 0 means that it ran after a
	// good send.
	int seen_send_error = -1;
	// Optional callbacks that run inside the hook, after its event is logged and before its result
	// is returned.
	std::function<void()> in_preflight;
	std::function<void()> in_complete;
};

// Logs the bytes from pos to end, so that a test can compare what the hook saw with what sendto
// was given. The -1 stands in the descriptor's place, as the hook is not handed one.
int preflight(struct udp_sock *, const struct sa *, const struct mbuf *mb,
	      void *arg)
{
	auto *h = static_cast<Hooks *>(arg);
	WireRecorder::get().add(
		"preflight", -1,
		std::string(reinterpret_cast<const char *>(mb->buf + mb->pos),
			    mb->end - mb->pos));
	if (h->in_preflight)
		h->in_preflight();
	return h->preflight_result;
}

// Keeps the send result it was given apart from the result it returns, because the two may differ:
// 0 leaves a send error standing, another value becomes the result of the whole send.
int complete(struct udp_sock *, int send_error, void *arg)
{
	auto *h = static_cast<Hooks *>(arg);
	WireRecorder::get().add("complete");
	h->seen_send_error = send_error;
	if (h->in_complete)
		h->in_complete();
	return h->complete_result;
}

int validate(const struct mbuf *, void *arg)
{
	WireRecorder::get().add("validate");
	return static_cast<Hooks *>(arg)->validate_result;
}

// A reference-counted owner that notes whether the socket's descriptor
// was already closed when its last reference went.
struct Owner {
	// Just the number, noted before the socket is locked. The Owner does not keep the descriptor
	// open.
	int fd;
	// Points into the test, because the Owner's own memory is gone by the time the result is
	// checked.
	bool *fd_closed_at_release;
};

// Called by mem_deref when the last reference goes. F_GETFD on a closed number fails with EBADF,
// so the flag becomes true only if the socket closed its descriptor before letting go of the
// owner.
void owner_destructor(void *data)
{
	auto *o = static_cast<Owner *>(data);
	*o->fd_closed_at_release = fcntl(o->fd, F_GETFD) == -1 &&
				   errno == EBADF;
}

enum class LockKind {
	V1,
	V2,
	V3
};

// Gives the three lock calls one signature so that tests can loop over them. V1 and V2 hand h to
// their hooks; V3 takes the reference-counted owner in its place and h is unused. The tests that
// lock with V3 do not send through that lock.
int lock(struct udp_sock *s, LockKind k, Hooks *h, void *owner)
{
	switch (k) {
	case LockKind::V1:
		return udp_product_direct_send_lock_v1(s, validate, h);
	case LockKind::V2:
		return udp_product_direct_send_lock_v2(s, preflight, complete,
						       h);
	case LockKind::V3:
		return udp_product_direct_send_lock_v3(
			s, preflight, complete,
			static_cast<struct udp_product_direct_send_owner *>(
				owner));
	}
	// Reached only with a value outside the enum. It matches neither 0 nor EACCES, the two results
	// the callers compare with.
	return -1;
}

// --- plain service -----------------------------------------------------

TEST_F(UdpTest, SendsAndReceivesThroughTheInterposers)
{
	Received r;
	us = listen(&r);
	ASSERT_NE(us, nullptr);
	UdpPeer peer;

	struct sa dst = loopback(peer.port());
	Mb m("hello");
	ASSERT_EQ(0, udp_send(us, &dst, m.mb));
	UdpPeer::Datagram d;
	ASSERT_TRUE(peer.recv(d));
	EXPECT_EQ(d.data, "hello");
	// The peer reports a raw sockaddr_in with its port in network byte order, while port_of gives
	// host order.
	EXPECT_EQ(ntohs(d.from.sin_port), port_of(us));
	const int fd = udp_sock_fd(us, AF_INET);
	// Counts by descriptor as well as by name, so that socket calls made on other descriptors do
	// not disturb the totals.
	auto on_our_fd = [&](const char *what) {
		size_t n = 0;
		for (auto &e : WireRecorder::get().events())
			n += e.what == what && e.fd == fd;
		return n;
	};
	EXPECT_EQ(on_our_fd("sendto"), 1u);

	ASSERT_TRUE(peer.send_to(port_of(us), "back"));
	ASSERT_TRUE(loop.run_until([&] { return !r.data.empty(); }));
	EXPECT_EQ(r.data[0], "back");
	EXPECT_EQ(sa_port(&r.from[0]), peer.port());
	EXPECT_TRUE(sa_is_loopback(&r.from[0]));
	EXPECT_EQ(on_our_fd("recvfrom"), 1u);
}

// An IPv4 sender reaching a dual-stack socket is reported as the socket
// received it, a v4-mapped IPv6 address, and a reply to that source
// reaches the sender.
TEST_F(UdpTest, DualStackSourceAsReceived)
{
	Received r;
	struct sa any;
	// Binding the IPv6 wildcard address is what lets one socket take both IPv4 and IPv6 datagrams.
	ASSERT_EQ(0, sa_set_str(&any, "::", 0));
	ASSERT_EQ(0, udp_listen(&us, &any, on_recv, &r));
	UdpPeer peer;
	ASSERT_TRUE(peer.send_to(port_of(us), "v4"));
	ASSERT_TRUE(loop.run_until([&] { return !r.data.empty(); }));
	// A reference into the vector, valid while nothing more is appended. The loop does not run
	// again in this test, so no receive can move the element.
	const struct sa &src = r.from[0];
	ASSERT_EQ(sa_af(&src), AF_INET6);
	EXPECT_TRUE(IN6_IS_ADDR_V4MAPPED(&src.u.in6.sin6_addr));
	EXPECT_EQ(sa_port(&src), peer.port());

	Mb m("reply");
	ASSERT_EQ(0, udp_send(us, &src, m.mb));
	UdpPeer::Datagram d;
	ASSERT_TRUE(peer.recv(d));
	EXPECT_EQ(d.data, "reply");
}

TEST_F(UdpTest, ReceiveKeepsTheRequestedHeadroom)
{
	Received r;
	size_t pos = 0;
	us = listen(nullptr);
	// Asks for 16 bytes of free space in front of received data. The datagram should then start at
	// pos 16, and a reader that starts at pos still sees just "abc".
	udp_rxbuf_presz_set(us, 16);
	// A handler gets a single argument, so this carries both the log and the place to store pos.
	struct Ctx {
		Received *r;
		size_t *pos;
	} ctx{&r, &pos};
	// Replaces the empty handler given at listen time. The lambda captures nothing, as it must
	// convert to a plain C function pointer, and reaches the test through arg.
	udp_handler_set(
		us,
		[](const struct sa *src, struct mbuf *mb, void *arg) {
			auto *c = static_cast<Ctx *>(arg);
			*c->pos = mb->pos;
			on_recv(src, mb, c->r);
		},
		&ctx);
	UdpPeer peer;
	ASSERT_TRUE(peer.send_to(port_of(us), "abc"));
	ASSERT_TRUE(loop.run_until([&] { return !r.data.empty(); }));
	EXPECT_EQ(pos, 16u);
	EXPECT_EQ(r.data[0], "abc");
}

TEST_F(UdpTest, ReceiveErrorsOtherThanEagainReachTheErrorHandler)
{
	Received r;
	us = listen(&r);
	udp_error_handler_set(us, on_error);
	UdpPeer peer;

	WireRecorder::get().fail_next_recvfrom(EAGAIN);
	ASSERT_TRUE(peer.send_to(port_of(us), "x"));
	// Waits for proof that the injected failure was used up. Without it the empty logs checked
	// below could just mean that nothing had been read yet.
	ASSERT_TRUE(loop.run_until([] {
		return WireRecorder::get().count("recvfrom-failed") == 1;
	}));
	// Gives a wrongly reported error or a late delivery time to show up.
	loop.run_for(20);
	EXPECT_TRUE(r.errors.empty());
	EXPECT_TRUE(r.data.empty());

	WireRecorder::get().fail_next_recvfrom(ECONNREFUSED);
	ASSERT_TRUE(peer.send_to(port_of(us), "y"));
	ASSERT_TRUE(loop.run_until([&] { return !r.errors.empty(); }));
	// Comparing the whole vector also proves that the earlier EAGAIN left no entry and that this
	// error came once.
	EXPECT_EQ(r.errors, std::vector<int>{ECONNREFUSED});
	EXPECT_TRUE(r.data.empty());
}

TEST_F(UdpTest, ListenFailsWithEaddrnotavailForAnAddressNotOnThisHost)
{
	struct sa local;
	sa_set_str(&local, "192.0.2.1", 0); // documentation range, never local
	struct udp_sock *s = nullptr;
	// On failure the output pointer must stay null, so that a caller can release it without a
	// check.
	EXPECT_EQ(EADDRNOTAVAIL, udp_listen(&s, &local, nullptr, nullptr));
	EXPECT_EQ(s, nullptr);
	EXPECT_EQ(EINVAL, udp_listen(nullptr, &local, nullptr, nullptr));
}

TEST_F(UdpTest, ConnectedSocketSendsWithSend)
{
	us = listen();
	UdpPeer peer;
	struct sa dst = loopback(peer.port());
	ASSERT_EQ(0, udp_connect(us, &dst));
	Mb m("c");
	// The destination is still passed, but a connected socket already has its peer, so the
	// datagram goes out by send and not by sendto.
	ASSERT_EQ(0, udp_send(us, &dst, m.mb));
	UdpPeer::Datagram d;
	ASSERT_TRUE(peer.recv(d));
	EXPECT_EQ(WireRecorder::get().count("send"), 1u);
	EXPECT_EQ(WireRecorder::get().count("sendto"), 0u);
}

TEST_F(UdpTest, SocketlessObjectSendsThroughItsHandler)
{
	struct Ctx {
		std::vector<std::string> sent;
		uint16_t port = 0;
	} ctx;
	struct udp_sock *s = nullptr;
	// A socketless object has no descriptor to fall back on, so a send handler is mandatory.
	EXPECT_EQ(EINVAL, udp_alloc_sockless(&s, nullptr, nullptr, nullptr));
	ASSERT_EQ(0,
		  udp_alloc_sockless(
			  &s,
			  [](const struct sa *dst, struct mbuf *mb, void *arg) {
				  auto *c = static_cast<Ctx *>(arg);
				  c->sent.emplace_back(
					  reinterpret_cast<const char *>(
						  mbuf_buf(mb)),
					  mbuf_get_left(mb));
				  c->port = sa_port(dst);
				  // The handler's result becomes the result of udp_send, which the test expects to
				  // be 0.
				  return 0;
			  },
			  nullptr, &ctx));
	us = s;
	// Nothing needs to listen on this port: the handler takes the datagram and no socket call is
	// made.
	struct sa dst = loopback(4242);
	Mb m("sockless");
	ASSERT_EQ(0, udp_send(us, &dst, m.mb));
	EXPECT_EQ(ctx.sent, std::vector<std::string>{"sockless"});
	EXPECT_EQ(ctx.port, 4242);
	EXPECT_EQ(WireRecorder::get().count("sendto"), 0u);
	EXPECT_EQ(udp_sock_fd(us, AF_INET), -1);
}

TEST_F(UdpTest, AllocFdWrapsAnExistingDescriptor)
{
	struct udp_sock *s = nullptr;
	EXPECT_EQ(EINVAL, udp_alloc_fd(&s, -1, nullptr, nullptr));

	// Non-blocking, so that a read with nothing queued returns EAGAIN and does not stall the loop.
	int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
	Received r;
	// The test does not close fd after this call; the wrapping socket is released through us.
	ASSERT_EQ(0, udp_alloc_fd(&s, fd, on_recv, &r));
	us = s;
	EXPECT_EQ(udp_sock_fd(us, AF_INET), fd);
	UdpPeer peer;
	ASSERT_TRUE(peer.send_to(port_of(us), "fd"));
	ASSERT_TRUE(loop.run_until([&] { return !r.data.empty(); }));
	EXPECT_EQ(r.data[0], "fd");
}

TEST_F(UdpTest, FlushDiscardsQueuedDatagrams)
{
	struct udp_sock *s = nullptr;
	// The socket comes unbound, so the test binds its descriptor itself, to port 0, before port_of
	// can give the peer a target.
	ASSERT_EQ(0, udp_open(&s, AF_INET));
	us = s;
	int fd = udp_sock_fd(us, AF_INET);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
	UdpPeer peer;
	for (int i = 0; i < 3; ++i)
		ASSERT_TRUE(peer.send_to(port_of(us), "q"));
	// Lets the three datagrams arrive first, so that the flush has something to discard.
	loop.run_for(10);
	udp_flush(us);
	char b[8];
	// Reads the descriptor directly and without waiting. EAGAIN means the queue is empty; a
	// datagram that survived the flush would return 1.
	EXPECT_LT(::recv(fd, b, sizeof(b), MSG_DONTWAIT), 0);
	EXPECT_EQ(errno, EAGAIN);
}

TEST_F(UdpTest, OptionSettersReachTheDescriptor)
{
	us = listen();
	const int fd = udp_sock_fd(us, AF_INET);
	ASSERT_EQ(0, udp_settos(us, 0xb8));
	int v = 0;
	socklen_t len = sizeof(v);
	ASSERT_EQ(0, getsockopt(fd, IPPROTO_IP, IP_TOS, &v, &len));
	EXPECT_EQ(v, 0xb8);

	ASSERT_EQ(0, udp_sockbuf_set(us, 65536));
	// getsockopt overwrites len with the size it stored, so it is set again before each call.
	len = sizeof(v);
	ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len));
	// At least, not equal: Linux doubles the requested size for its own bookkeeping, so 65536 can
	// read back as 131072.
	EXPECT_GE(v, 65536);
	len = sizeof(v);
	ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, &len));
	EXPECT_GE(v, 65536);

	EXPECT_EQ(EINVAL, udp_setsockopt(nullptr, SOL_SOCKET, SO_RCVBUF, &v,
					 sizeof(v)));
	// The kernel's own error for an option it does not know must come through unchanged.
	EXPECT_EQ(ENOPROTOOPT,
		  udp_setsockopt(us, SOL_SOCKET, 0x7fff, &v, sizeof(v)));
}

TEST_F(UdpTest, DetachedSocketIsNotServedUntilAttachedAgain)
{
	Received r;
	us = listen(&r);
	// Takes the socket off the loop but leaves it open, so the datagram waits in the kernel's
	// queue and is delivered after the socket is attached again.
	udp_thread_detach(us);
	UdpPeer peer;
	ASSERT_TRUE(peer.send_to(port_of(us), "queued"));
	loop.run_for(20);
	EXPECT_TRUE(r.data.empty());
	ASSERT_EQ(0, udp_thread_attach(us));
	ASSERT_TRUE(loop.run_until([&] { return !r.data.empty(); }));
	EXPECT_EQ(r.data[0], "queued");
}

TEST_F(UdpTest, AnonymousSendUsesATemporarySocket)
{
	UdpPeer peer;
	struct sa dst = loopback(peer.port());
	Mb m("anon");
	ASSERT_EQ(0, udp_send_anon(&dst, m.mb));
	UdpPeer::Datagram d;
	ASSERT_TRUE(peer.recv(d));
	EXPECT_EQ(d.data, "anon");
	EXPECT_EQ(EINVAL, udp_send_anon(nullptr, m.mb));
}

// --- helpers -------------------------------------------------------------

struct HelperLog {
	std::vector<std::string> calls;
	std::string consume_on_recv; // helper name that consumes received data
	std::string handle_on_send;  // helper name that swallows sends
	uint16_t rewrite_port = 0; // first send helper rewrites the destination
};

// Identifies one helper to the common callbacks. It must outlive the registration, as the helper
// keeps a pointer to it.
struct HelperCtx {
	HelperLog *log;
	std::string name;
};

bool helper_send(int *err, struct sa *dst, struct mbuf *, void *arg)
{
	auto *h = static_cast<HelperCtx *>(arg);
	h->log->calls.push_back("send:" + h->name);
	// The rewrite is tied to the helper named L10, which is second in the send order of 20, 10, 5.
	// L20 therefore sees the original destination and L5 the new one.
	if (h->log->rewrite_port && h->name == "L10")
		sa_set_port(dst, h->log->rewrite_port);
	(void)err;
	// True ends the send here. err is not written, and the test expects a swallowed send to return
	// 0.
	return h->log->handle_on_send == h->name;
}

bool helper_recv(struct sa *, struct mbuf *, void *arg)
{
	auto *h = static_cast<HelperCtx *>(arg);
	h->log->calls.push_back("recv:" + h->name);
	return h->log->consume_on_recv == h->name;
}

TEST_F(UdpTest, HelpersRunByLayerOnReceiveAndInReverseOnSend)
{
	Received r;
	us = listen(&r);
	HelperLog log;
	// Registered as 10, 5, 20, an order that is neither rising nor falling, so the sequences
	// checked below can only come from the layer numbers.
	HelperCtx c10{&log, "L10"}, c5{&log, "L5"}, c20{&log, "L20"};
	struct udp_helper *h10 = nullptr, *h5 = nullptr, *h20 = nullptr;
	ASSERT_EQ(0, udp_register_helper(&h10, us, 10, helper_send, helper_recv,
					 &c10));
	ASSERT_EQ(0, udp_register_helper(&h5, us, 5, helper_send, helper_recv,
					 &c5));
	ASSERT_EQ(0, udp_register_helper(&h20, us, 20, helper_send, helper_recv,
					 &c20));
	EXPECT_EQ(udp_helper_find(us, 10), h10);
	EXPECT_EQ(udp_helper_find(us, 7), nullptr);

	// Two peers tell the cases apart: the send is addressed to other, and it must arrive at peer
	// because L10 changes the port.
	UdpPeer peer, other;
	log.rewrite_port = peer.port();
	struct sa dst = loopback(other.port());
	Mb m("via helpers");
	ASSERT_EQ(0, udp_send(us, &dst, m.mb));
	EXPECT_EQ(log.calls, (std::vector<std::string>{"send:L20", "send:L10",
						       "send:L5"}));
	UdpPeer::Datagram d;
	ASSERT_TRUE(peer.recv(d)) << "a helper's rewritten destination is used";
	EXPECT_EQ(sa_port(&dst), other.port())
		<< "the caller's destination is left alone";

	// udp_send_helper starts below the given helper.
	log.calls.clear();
	// L10 itself is skipped, so no rewrite happens on this send and only layer 5 is left to run.
	ASSERT_EQ(0, udp_send_helper(us, &dst, m.mb, h10));
	EXPECT_EQ(log.calls, (std::vector<std::string>{"send:L5"}));

	// A helper that handles the send ends it.
	log.calls.clear();
	log.handle_on_send = "L20";
	WireRecorder::get().clear();
	ASSERT_EQ(0, udp_send(us, &dst, m.mb));
	EXPECT_EQ(log.calls, (std::vector<std::string>{"send:L20"}));
	EXPECT_EQ(WireRecorder::get().count("sendto"), 0u);

	// Receive: list order, the consumer stops the walk and rh is skipped.
	log.calls.clear();
	log.consume_on_recv = "L10";
	ASSERT_TRUE(peer.send_to(port_of(us), "in"));
	ASSERT_TRUE(loop.run_until([&] { return log.calls.size() == 2; }));
	// The wait above ends at two calls; this leaves time for an unwanted third helper or a
	// delivery to the receive handler.
	loop.run_for(10);
	EXPECT_EQ(log.calls, (std::vector<std::string>{"recv:L5", "recv:L10"}));
	EXPECT_TRUE(r.data.empty());

	// udp_recv_helper delivers after the given helper; nobody consumes.
	log.calls.clear();
	log.consume_on_recv.clear();
	struct sa src = loopback(1);
	Mb in("local");
	// Runs on the calling thread without the loop, so the results can be checked at once. Starting
	// after layer 5 leaves 10 and 20, then the receive handler.
	udp_recv_helper(us, &src, in.mb, h5);
	EXPECT_EQ(log.calls,
		  (std::vector<std::string>{"recv:L10", "recv:L20"}));
	EXPECT_EQ(r.data, std::vector<std::string>{"local"});

	// Helpers go before TearDown releases the socket. A socket releases the helpers still
	// registered on it, so these pointers would be dead afterwards.
	mem_deref(h5);
	mem_deref(h10);
	mem_deref(h20);
}

TEST_F(UdpTest, AHelperMayReleaseTheSocketWhileADatagramIsDelivered)
{
	// The owner lets go of socket and helper from inside the helper; the
	// datagram still finishes its way to the receive handler.
	Received r;
	struct Ctx {
		struct udp_sock **us;
		struct udp_helper *uh;
	} ctx{&us, nullptr};
	us = listen(&r);
	ASSERT_EQ(0, udp_register_helper(
			     &ctx.uh, us, 1, nullptr,
			     [](struct sa *, struct mbuf *, void *arg) {
				     auto *c = static_cast<Ctx *>(arg);
				     // mem_deref returns null, so both pointers are cleared as they are released.
				     // For us this also keeps TearDown from dropping the same reference again.
				     c->uh = static_cast<struct udp_helper *>(
					     mem_deref(c->uh));
				     *c->us = static_cast<struct udp_sock *>(
					     mem_deref(*c->us));
				     // False passes the datagram on, which needs the socket's state to last until
				     // the receive handler has run.
				     return false;
			     },
			     &ctx));
	UdpPeer peer;
	ASSERT_TRUE(peer.send_to(port_of(us), "last"));
	ASSERT_TRUE(loop.run_until([&] { return !r.data.empty(); }));
	EXPECT_EQ(r.data[0], "last");
	// Shows that the helper really ran and released the socket, so the delivery above happened
	// after it.
	EXPECT_EQ(us, nullptr);
}

TEST_F(UdpTest, SendHelperRefusesAHelperOfAnotherSocket)
{
	us = listen();
	struct udp_sock *other = listen();
	struct udp_helper *h = nullptr;
	ASSERT_EQ(0,
		  udp_register_helper(&h, other, 1, nullptr, nullptr, nullptr));
	struct sa dst = loopback(9);
	Mb m("x");
	// A helper marks a place in its own socket's list, so one from another socket gives no
	// starting point and is refused, like null.
	EXPECT_EQ(EINVAL, udp_send_helper(us, &dst, m.mb, h));
	EXPECT_EQ(EINVAL, udp_send_helper(us, &dst, m.mb, nullptr));
	mem_deref(h);
	mem_deref(other);
}

TEST_F(UdpTest, HelperReleasedAfterItsSocketIsHarmless)
{
	us = listen();
	struct udp_helper *h = nullptr;
	ASSERT_EQ(0, udp_register_helper(&h, us, 1, nullptr, nullptr, nullptr));
	mem_ref(h); // an owner that keeps its helper past the socket
	// Drops one of the two references to the helper; the one taken above keeps it alive for the
	// release that follows, when its socket is already gone.
	us = static_cast<struct udp_sock *>(mem_deref(us));
	mem_deref(h);

	// Without an extra reference the helper goes with its socket.
	struct udp_sock *s = listen();
	// h is not released after this, because the socket's destruction frees the helper.
	ASSERT_EQ(0, udp_register_helper(&h, s, 1, nullptr, nullptr, nullptr));
	mem_deref(s);
}

// --- locking ---------------------------------------------------------------

TEST_F(UdpTest, EachLockCallRefusesMissingArguments)
{
	us = listen();
	Hooks h;
	// The type is opaque here and the content does not matter, so a small zeroed block serves: the
	// test needs just its reference count.
	auto *owner = static_cast<struct udp_product_direct_send_owner *>(
		mem_zalloc(8, nullptr));
	EXPECT_EQ(EINVAL,
		  udp_product_direct_send_lock_v1(nullptr, validate, &h));
	EXPECT_EQ(EINVAL, udp_product_direct_send_lock_v1(us, nullptr, &h));
	EXPECT_EQ(EINVAL, udp_product_direct_send_lock_v2(nullptr, preflight,
							  complete, &h));
	EXPECT_EQ(EINVAL,
		  udp_product_direct_send_lock_v2(us, nullptr, complete, &h));
	EXPECT_EQ(EINVAL,
		  udp_product_direct_send_lock_v2(us, preflight, nullptr, &h));
	EXPECT_EQ(EINVAL, udp_product_direct_send_lock_v2(us, preflight,
							  complete, nullptr));
	EXPECT_EQ(EINVAL, udp_product_direct_send_lock_v3(us, nullptr, complete,
							  owner));
	EXPECT_EQ(EINVAL, udp_product_direct_send_lock_v3(us, preflight,
							  nullptr, owner));
	EXPECT_EQ(EINVAL, udp_product_direct_send_lock_v3(us, preflight,
							  complete, nullptr));
	// The one reference is the test's own, so none of the refused v3 calls kept one.
	EXPECT_EQ(1u, mem_nrefs(owner));
	// Still lockable after all the refusals.
	EXPECT_EQ(0, udp_product_direct_send_lock_v1(us, validate, &h));
	mem_deref(owner);
}

TEST_F(UdpTest, ASocketIsLockedOnceWhicheverCallsAreUsed)
{
	const LockKind kinds[] = {LockKind::V1, LockKind::V2, LockKind::V3};
	// Nine pairs, each with its own socket and owner, because a locked socket refuses any further
	// lock.
	for (LockKind first : kinds) {
		for (LockKind second : kinds) {
			SCOPED_TRACE(testing::Message()
				     << int(first) << " then " << int(second));
			struct udp_sock *s = listen();
			Hooks h;
			void *owner = mem_zalloc(8, nullptr);
			ASSERT_EQ(0, lock(s, first, &h, owner));
			EXPECT_EQ(EACCES, lock(s, second, &h, owner));
			// The test holds one reference and a successful v3 lock adds one. For V3 then V3 the
			// count stays at 2, not 3.
			EXPECT_EQ(mem_nrefs(owner),
				  first == LockKind::V3 ? 2u : 1u)
				<< "a refused v3 lock takes no reference";
			mem_deref(s);
			// Destroying the socket gives back the reference its lock took.
			EXPECT_EQ(1u, mem_nrefs(owner));
			mem_deref(owner);
		}
	}
}

TEST_F(UdpTest, SocketsThatCannotBeLocked)
{
	struct Case {
		const char *name;
		// Builds a fresh socket in the state under test. The helper comes back through the
		// argument, since the caller has to release it before the socket.
		std::function<struct udp_sock *(struct udp_helper **)> make;
	};
	const Case cases[] = {
		{"with a helper",
		 [&](struct udp_helper **uh) {
			 struct udp_sock *s = listen();
			 EXPECT_EQ(0, udp_register_helper(uh, s, 1, nullptr,
							  nullptr, nullptr));
			 return s;
		 }},
		{"connected",
		 [&](struct udp_helper **) {
			 struct udp_sock *s = listen();
			 struct sa peer = loopback(9);
			 EXPECT_EQ(0, udp_connect(s, &peer));
			 return s;
		 }},
		{"socketless",
		 [&](struct udp_helper **) {
			 struct udp_sock *s = nullptr;
			 EXPECT_EQ(0,
				   udp_alloc_sockless(
					   &s,
					   [](const struct sa *, struct mbuf *,
					      void *) { return 0; },
					   nullptr, nullptr));
			 return s;
		 }},
	};
	for (auto &c : cases) {
		for (LockKind k : {LockKind::V1, LockKind::V2, LockKind::V3}) {
			SCOPED_TRACE(testing::Message()
				     << c.name << " lock " << int(k));
			struct udp_helper *uh = nullptr;
			struct udp_sock *s = c.make(&uh);
			Hooks h;
			void *owner = mem_zalloc(8, nullptr);
			EXPECT_EQ(EACCES, lock(s, k, &h, owner));
			EXPECT_EQ(1u, mem_nrefs(owner));
			struct sa dst = loopback(9);
			Mb m("x");
			// A refused lock must leave the socket unlocked, and an unlocked socket has no direct
			// send.
			EXPECT_EQ(EACCES,
				  udp_product_direct_send_v1(s, &dst, m.mb));
			// Null for the cases that register no helper.
			mem_deref(uh);
			mem_deref(s);
			mem_deref(owner);
		}
	}
}

TEST_F(UdpTest, LockedSocketRefusesEveryWayAround)
{
	us = listen();
	Hooks h;
	ASSERT_EQ(0,
		  udp_product_direct_send_lock_v2(us, preflight, complete, &h));

	struct sa dst = loopback(9);
	Mb m("x");
	struct udp_helper *uh = nullptr;
	EXPECT_EQ(EACCES, udp_send(us, &dst, m.mb));
	EXPECT_EQ(EACCES, udp_connect(us, &dst));
	// The descriptor is withheld too, as its holder could send without the hooks. Code that needs
	// the number must ask before locking.
	EXPECT_EQ(-1, udp_sock_fd(us, AF_INET));
	EXPECT_EQ(EACCES,
		  udp_register_helper(&uh, us, 1, nullptr, nullptr, nullptr));
	EXPECT_EQ(uh, nullptr);
	EXPECT_EQ(WireRecorder::get().count("sendto"), 0u);
	// The refusal comes before the hooks, so an ordinary send does not even reach preflight.
	EXPECT_EQ(WireRecorder::get().count("preflight"), 0u);
}

TEST_F(UdpTest, DirectSendOnAnUnlockedSocketIsRefused)
{
	us = listen();
	struct sa dst = loopback(9);
	Mb m("x");
	EXPECT_EQ(EACCES, udp_product_direct_send_v1(us, &dst, m.mb));
	EXPECT_EQ(WireRecorder::get().count("sendto"), 0u);
}

TEST_F(UdpTest, DirectSendRefusesMissingArgumentsAndInconsistentBuffers)
{
	us = listen();
	Hooks h;
	ASSERT_EQ(0,
		  udp_product_direct_send_lock_v2(us, preflight, complete, &h));
	struct sa dst = loopback(9);
	Mb good("abc");
	EXPECT_EQ(EINVAL, udp_product_direct_send_v1(nullptr, &dst, good.mb));
	EXPECT_EQ(EINVAL, udp_product_direct_send_v1(us, nullptr, good.mb));
	EXPECT_EQ(EINVAL, udp_product_direct_send_v1(us, &dst, nullptr));

	// The rule is pos <= end <= size, with a data pointer whenever there is data. For pos 3 and
	// end 2 the length end - pos would wrap around to a huge size_t.
	struct Case {
		const char *name;
		size_t pos, end, size;
		bool nobuf;
	};
	uint8_t bytes[8] = {};
	const Case cases[] = {
		{"position past end", 3, 2, 8, false},
		{"end past size", 0, 9, 8, false},
		{"data but no data pointer", 0, 4, 8, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Built by hand on the stack, as the allocating calls would not produce these states. It
		// has no reference count and must not be passed to mem_deref.
		struct mbuf mb {};
		mb.buf = c.nobuf ? nullptr : bytes;
		mb.pos = c.pos;
		mb.end = c.end;
		mb.size = c.size;
		EXPECT_EQ(EINVAL, udp_product_direct_send_v1(us, &dst, &mb));
	}
	// Bad buffers are caught before preflight, so a hook is not shown a range it cannot read.
	EXPECT_EQ(WireRecorder::get().count("preflight"), 0u);
	EXPECT_EQ(WireRecorder::get().count("sendto"), 0u);
}

// --- the locked send path ------------------------------------------------

TEST_F(UdpTest, PreflightSendtoCompleteRunInOrderUnderTheSocketMutex)
{
	us = listen();
	Hooks h;
	ASSERT_EQ(0,
		  udp_product_direct_send_lock_v2(us, preflight, complete, &h));
	UdpPeer peer;

	// A second thread that needs the socket's mutex is started from the
	// preflight; it must stay blocked through sendto and complete.
	std::atomic<bool> probe_done{false};
	std::thread probe;
	std::vector<bool> probe_blocked;
	// Waits long enough for a free probe to finish, then notes whether it is still stuck. It runs
	// on the sending thread in all three places, so the vector needs no lock.
	auto check_blocked = [&] {
		std::this_thread::sleep_for(std::chrono::milliseconds(30));
		probe_blocked.push_back(!probe_done.load());
	};
	// The probe's own result is ignored; what counts is that udp_sock_fd has to wait for the mutex
	// held during the send.
	h.in_preflight = [&] {
		probe = std::thread([&] {
			(void)udp_sock_fd(us, AF_INET);
			probe_done = true;
		});
		check_blocked();
	};
	WireRecorder::get().on_sendto(check_blocked);
	h.in_complete = check_blocked;

	struct sa dst = loopback(peer.port());
	Mb m("INVITE");
	ASSERT_EQ(0, udp_product_direct_send_v1(us, &dst, m.mb));
	// Must follow the send, which releases the mutex the probe waits for. Joining inside a hook
	// would block forever.
	probe.join();
	EXPECT_TRUE(probe_done);
	// One entry each from preflight, sendto and complete, in that order.
	EXPECT_EQ(probe_blocked, (std::vector<bool>{true, true, true}));

	EXPECT_EQ(
		WireRecorder::get().names(),
		(std::vector<std::string>{"preflight", "sendto", "complete"}));
	EXPECT_EQ(h.seen_send_error, 0);
	UdpPeer::Datagram d;
	ASSERT_TRUE(peer.recv(d));
	EXPECT_EQ(d.data, "INVITE");
}

TEST_F(UdpTest, ConcurrentDirectSendsNeverInterleave)
{
	us = listen();
	Hooks h;
	ASSERT_EQ(0,
		  udp_product_direct_send_lock_v2(us, preflight, complete, &h));
	UdpPeer peer;
	struct sa dst = loopback(peer.port());

	// Each send gets its own buffer; the socket, destination and hooks are shared. The peer does
	// not read the datagrams, as only the event order is checked.
	auto worker = [&](const char *tag) {
		for (int i = 0; i < 200; ++i) {
			Mb m(tag);
			EXPECT_EQ(0,
				  udp_product_direct_send_v1(us, &dst, m.mb));
		}
	};
	std::thread a(worker, "A"), b(worker, "B");
	a.join();
	b.join();

	auto ev = WireRecorder::get().events();
	// Two workers with 200 sends of three events give 1200. The size is asserted first so that i +
	// 2 stays in range in the loop.
	ASSERT_EQ(ev.size(), 3u * 400);
	for (size_t i = 0; i < ev.size(); i += 3) {
		ASSERT_EQ(ev[i].what, "preflight");
		ASSERT_EQ(ev[i + 1].what, "sendto");
		ASSERT_EQ(ev[i + 2].what, "complete");
		// Equal bytes tie the pair to one send: a preflight for "A" followed by the sendto of "B"
		// would fail here.
		ASSERT_EQ(ev[i].bytes, ev[i + 1].bytes) << "datagram " << i / 3;
	}
}

TEST_F(UdpTest, HookResultsDecideTheOutcome)
{
	struct Case {
		const char *name;
		// Results to inject, where 0 means no failure. sendto_errno goes to the recorder, the
		// other two to the hooks.
		int preflight, sendto_errno, complete;
		int expect;
		std::vector<std::string> events;
		int seen_send_error;
	};
	// A refusal in preflight stops everything, so complete does not run and seen_send_error stays
	// -1. When sendto fails with ENETUNREACH, a 0 from complete keeps that error, while EPROTO
	// replaces it although the hook was still shown ENETUNREACH.
	const Case cases[] = {
		{"all well", 0, 0, 0, 0, {"preflight", "sendto", "complete"}, 0},
		{"preflight refuses", EBADMSG, 0, 0, EBADMSG, {"preflight"}, -1},
		{"sendto fails, complete keeps it",
		 0,
		 ENETUNREACH,
		 0,
		 ENETUNREACH,
		 {"preflight", "sendto", "complete"},
		 ENETUNREACH},
		{"sendto fails, complete replaces it",
		 0,
		 ENETUNREACH,
		 EPROTO,
		 EPROTO,
		 {"preflight", "sendto", "complete"},
		 ENETUNREACH},
		{"complete fails a good send",
		 0,
		 0,
		 EOVERFLOW,
		 EOVERFLOW,
		 {"preflight", "sendto", "complete"},
		 0},
	};
	us = listen();
	Hooks h;
	ASSERT_EQ(0,
		  udp_product_direct_send_lock_v2(us, preflight, complete, &h));
	UdpPeer peer;
	struct sa dst = loopback(peer.port());
	// All rows use the same locked socket, so they also show that a failed send does not spoil the
	// next one.
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		WireRecorder::get().clear();
		h.preflight_result = c.preflight;
		h.complete_result = c.complete;
		// Without the reset, a row where complete does not run would show the value left by the
		// row before.
		h.seen_send_error = -1;
		if (c.sendto_errno)
			WireRecorder::get().fail_next_sendto(c.sendto_errno);
		Mb m("x");
		EXPECT_EQ(c.expect, udp_product_direct_send_v1(us, &dst, m.mb));
		EXPECT_EQ(WireRecorder::get().names(), c.events);
		EXPECT_EQ(h.seen_send_error, c.seen_send_error);
	}
}

TEST_F(UdpTest, ValidateLockCallsOnlyTheValidateHook)
{
	us = listen();
	Hooks h;
	ASSERT_EQ(0, udp_product_direct_send_lock_v1(us, validate, &h));
	UdpPeer peer;
	struct sa dst = loopback(peer.port());
	Mb m("v");
	EXPECT_EQ(0, udp_product_direct_send_v1(us, &dst, m.mb));
	EXPECT_EQ(WireRecorder::get().names(),
		  (std::vector<std::string>{"validate", "sendto"}));

	WireRecorder::get().clear();
	h.validate_result = EACCES;
	// A non-zero result from validate becomes the result of the send, and sendto is not reached.
	EXPECT_EQ(EACCES, udp_product_direct_send_v1(us, &dst, m.mb));
	EXPECT_EQ(WireRecorder::get().names(),
		  (std::vector<std::string>{"validate"}));
}

TEST_F(UdpTest, DirectSendSendsFromTheBufferPosition)
{
	us = listen();
	Hooks h;
	ASSERT_EQ(0,
		  udp_product_direct_send_lock_v2(us, preflight, complete, &h));
	UdpPeer peer;
	struct sa dst = loopback(peer.port());
	Mb m("headBODY");
	// Moves the start past "head", leaving end - pos = 8 - 4 = 4 bytes to send.
	m.mb->pos = 4;
	ASSERT_EQ(0, udp_product_direct_send_v1(us, &dst, m.mb));
	UdpPeer::Datagram d;
	ASSERT_TRUE(peer.recv(d));
	EXPECT_EQ(d.data, "BODY");
}

TEST_F(UdpTest, OwnerOfAV3LockIsReleasedAfterTheDescriptorCloses)
{
	struct udp_sock *s = listen();
	// Has to come before the lock, since a locked socket answers -1.
	int fd = udp_sock_fd(s, AF_INET);
	ASSERT_GE(fd, 0);
	bool fd_closed_at_release = false;
	auto *owner = static_cast<Owner *>(
		mem_zalloc(sizeof(Owner), owner_destructor));
	owner->fd = fd;
	owner->fd_closed_at_release = &fd_closed_at_release;
	Hooks h;
	ASSERT_EQ(
		0,
		udp_product_direct_send_lock_v3(
			s, preflight, complete,
			reinterpret_cast<struct udp_product_direct_send_owner *>(
				owner)));
	// One reference is the test's and one the socket's. Dropping the test's next makes the
	// socket's release the one that runs the destructor.
	EXPECT_EQ(2u, mem_nrefs(owner));
	mem_deref(owner); // the socket now holds the last reference
	mem_deref(s);
	EXPECT_TRUE(fd_closed_at_release);
}

TEST_F(UdpTest, LockedSocketStillReceives)
{
	Received r;
	us = listen(&r);
	Hooks h;
	ASSERT_EQ(0,
		  udp_product_direct_send_lock_v2(us, preflight, complete, &h));
	UdpPeer peer;
	struct sa local;
	// Asking for the local address still works on a locked socket, unlike asking for its
	// descriptor.
	ASSERT_EQ(0, udp_local_get(us, &local));
	ASSERT_TRUE(peer.send_to(sa_port(&local), "in"));
	// The lock covers sending; the loop must go on reading the socket and calling the receive
	// handler.
	ASSERT_TRUE(loop.run_until([&] { return !r.data.empty(); }));
}

} // namespace
