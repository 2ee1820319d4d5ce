// The socket interposers on loopback sockets, in a program linked with
// send, sendto and recvfrom wrapped: what each observer sees and in which
// order, the RTP counting, the errno the caller gets back, and the wire
// trace fed by both directions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "sip_core_baresip_api.h"
#include "sip_core_baresip_interposers.hpp"
#include "sip_core_baresip_trace.h"
#include "socket_observers.hpp"

namespace {

namespace o = zt::test::observers;
using Names = std::vector<std::string>;

constexpr uint64_t kCall = 77;

std::string rtp_packet(size_t size = 172, uint8_t pt = 8)
{
	std::string p(size, '\x55');
	p[0] = '\x80';
	p[1] = static_cast<char>(pt);
	return p;
}

std::string sip_request(const std::string &method, unsigned cseq = 1)
{
	return method + " sip:a@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " +
	       "127.0.0.1:5060;branch=z9hG4bK1\r\nFrom: <sip:b@127.0.0.1>;" +
	       "tag=1\r\nTo: <sip:a@127.0.0.1>\r\nCall-ID: c1\r\nCSeq: " +
	       std::to_string(cseq) + " " + method +
	       "\r\nContent-Length: 0\r\n\r\n";
}

std::string sip_response(unsigned code, const std::string &method,
			 unsigned cseq = 1)
{
	return "SIP/2.0 " + std::to_string(code) + " X\r\nVia: SIP/2.0/UDP " +
	       "127.0.0.1:5060;branch=z9hG4bK1\r\nFrom: <sip:b@127.0.0.1>;" +
	       "tag=1\r\nTo: <sip:a@127.0.0.1>;tag=2\r\nCall-ID: c1\r\n" +
	       "CSeq: " + std::to_string(cseq) + " " + method +
	       "\r\nContent-Length: 0\r\n\r\n";
}

// Two UDP sockets on 127.0.0.1: `a` is ours and goes through the
// interposers, `b` is the peer.
class Loopback : public ::testing::Test {
      protected:
	void SetUp() override
	{
		a = open_udp(a_addr);
		b = open_udp(b_addr);
		ASSERT_GE(a, 0);
		ASSERT_GE(b, 0);
		o::reset();
		std::lock_guard<std::mutex> lock(z006_media_lock);
		std::memset(z006_media_stats, 0, sizeof(z006_media_stats));
		z006_media_call_instance_id = 0;
	}
	void TearDown() override
	{
		::close(a);
		::close(b);
		std::lock_guard<std::mutex> lock(z006_media_lock);
		z006_media_call_instance_id = 0;
	}
	static int open_udp(sockaddr_in &addr)
	{
		const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
		addr = sockaddr_in{};
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof(addr);
		if (fd < 0 ||
		    ::bind(fd, reinterpret_cast<sockaddr *>(&addr),
			   sizeof(addr)) != 0 ||
		    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr),
				  &len) != 0)
			return -1;
		return fd;
	}
	ssize_t send_to_b(const std::string &bytes, int flags = 0)
	{
		return ::sendto(a, bytes.data(), bytes.size(), flags,
				reinterpret_cast<sockaddr *>(&b_addr),
				sizeof(b_addr));
	}
	// The peer's side goes around the interposers.
	ssize_t peer_send(const std::string &bytes)
	{
		return __real_sendto(b, bytes.data(), bytes.size(), 0,
				     reinterpret_cast<sockaddr *>(&a_addr),
				     sizeof(a_addr));
	}
	ssize_t peer_drain()
	{
		char buf[65536];
		return __real_recvfrom(b, buf, sizeof(buf), 0, nullptr,
				       nullptr);
	}
	// recvfrom on `a` with the source asked for.
	ssize_t receive(int flags = 0)
	{
		char buf[65536];
		sockaddr_in from{};
		socklen_t len = sizeof(from);
		return ::recvfrom(a, buf, sizeof(buf), flags,
				  reinterpret_cast<sockaddr *>(&from), &len);
	}
	static void follow(uint64_t instance)
	{
		std::lock_guard<std::mutex> lock(z006_media_lock);
		z006_media_call_instance_id = instance;
	}
	static std::vector<uint64_t> stats()
	{
		std::lock_guard<std::mutex> lock(z006_media_lock);
		return {std::begin(z006_media_stats),
			std::end(z006_media_stats)};
	}
	// Only these words differ from zero.
	static void expect_stats(
		const std::vector<std::pair<size_t, uint64_t>> &words)
	{
		std::vector<uint64_t> want(kZ006MediaStats, 0);
		for (const auto &w : words)
			want[w.first] = w.second;
		EXPECT_EQ(stats(), want);
	}

	int a = -1;
	int b = -1;
	sockaddr_in a_addr{};
	sockaddr_in b_addr{};
};

TEST_F(Loopback, CompleteSendtoReachesTheObserversInOrder)
{
	const struct {
		const char *name;
		std::string datagram;
		uint32_t extra;
		Names seen;
	} cases[] = {
		{"SIP request",
		 sip_request("INVITE"),
		 0,
		 {"blind", "stun", "ice"}},
		{"primary REGISTER",
		 sip_request("REGISTER"),
		 0,
		 {"blind", "register_extra?", "register_socket", "stun",
		  "ice"}},
		{"extra account's REGISTER",
		 sip_request("REGISTER"),
		 3,
		 {"blind", "register_extra?", "extra_keepalive", "stun",
		  "ice"}},
		{"REGISTER without a blank",
		 "REGISTERX sip:a SIP/2.0\r\n",
		 0,
		 {"blind", "stun", "ice"}},
		{"the bare word", "REGISTER", 0, {"blind", "stun", "ice"}},
		{"RTP of no followed call",
		 rtp_packet(),
		 0,
		 {"blind", "stun", "ice", "dtmf_wire"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		o::reset();
		o::extra_account(c.extra);
		ASSERT_EQ(send_to_b(c.datagram),
			  static_cast<ssize_t>(c.datagram.size()));
		EXPECT_EQ(o::names(), c.seen);
		for (const auto &s : o::seen()) {
			if (s.name == "stun" || s.name == "ice") {
				EXPECT_TRUE(s.outgoing);
				EXPECT_TRUE(s.peer);
				EXPECT_EQ(s.size, c.datagram.size());
			}
			if (s.name == "extra_keepalive") {
				EXPECT_EQ(s.value, 3u);
				EXPECT_EQ(s.socket, a);
			}
			if (s.name == "register_socket") {
				EXPECT_EQ(s.socket, a);
			}
			if (s.name == "dtmf_wire") {
				EXPECT_EQ(s.value, 0u);
			}
		}
		EXPECT_GT(peer_drain(), 0);
	}
	expect_stats({});
}

TEST_F(Loopback, RegisterLearningNeedsAUsableDestination)
{
	// Connected socket, no destination: the notes get no peer and the
	// REGISTER socket is not learned.
	ASSERT_EQ(::connect(a, reinterpret_cast<sockaddr *>(&b_addr),
			    sizeof(b_addr)),
		  0);
	const std::string reg = sip_request("REGISTER");
	ASSERT_EQ(::sendto(a, reg.data(), reg.size(), 0, nullptr, 0),
		  static_cast<ssize_t>(reg.size()));
	EXPECT_EQ(o::names(), (Names{"blind", "stun", "ice"}));
	EXPECT_FALSE(o::seen()[1].peer);
}

TEST_F(Loopback, RtpOfTheFollowedCallIsCountedOnBothSides)
{
	follow(kCall);
	const std::string rtp = rtp_packet();
	ASSERT_EQ(send_to_b(rtp), 172);
	EXPECT_EQ(o::names(),
		  (Names{"blind", "stun", "ice", "rtp_tx", "dtmf_wire"}));
	EXPECT_EQ(o::seen()[3].value, 1u); // loopback scope
	EXPECT_EQ(o::seen()[4].value, kCall);
	ASSERT_EQ(send_to_b(rtp), 172);

	o::reset();
	ASSERT_EQ(peer_send(rtp), 172);
	ASSERT_EQ(peer_send(rtp), 172);
	ASSERT_EQ(receive(), 172);
	EXPECT_EQ(o::names(), (Names{"stun", "ice", "probe"}));
	EXPECT_FALSE(o::seen()[0].outgoing);
	EXPECT_TRUE(o::seen()[0].peer);
	EXPECT_EQ(o::seen()[2].socket, a);
	ASSERT_EQ(receive(), 172);
	expect_stats({{1, 2},
		      {2, 344},
		      {3, 2},
		      {4, 344},
		      {15, 1},
		      {16, ntohs(b_addr.sin_port)},
		      {17, 1},
		      {18, ntohs(b_addr.sin_port)}});
}

TEST_F(Loopback, SendOnAConnectedSocketCountsRtpOnly)
{
	ASSERT_EQ(::connect(a, reinterpret_cast<sockaddr *>(&b_addr),
			    sizeof(b_addr)),
		  0);
	follow(kCall);
	const std::string sip = sip_request("INVITE");
	ASSERT_EQ(::send(a, sip.data(), sip.size(), 0),
		  static_cast<ssize_t>(sip.size()));
	EXPECT_TRUE(o::names().empty());
	const std::string rtp = rtp_packet(172, 0);
	ASSERT_EQ(::send(a, rtp.data(), rtp.size(), 0), 172);
	EXPECT_EQ(o::names(), (Names{"rtp_tx", "dtmf_wire"}));
	expect_stats({{1, 1}, {2, 172}, {15, 1}, {16, ntohs(b_addr.sin_port)}});
}

// A stream pair whose buffer takes only part of a large write.
TEST_F(Loopback, FailedAndShortRtpSendsMoveOnlyTheFailureCount)
{
	follow(kCall);
	int pair[2];
	ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
	const std::string huge = rtp_packet(8 << 20);
	const std::string rtp = rtp_packet();

	errno = 0;
	EXPECT_EQ(::sendto(-1, rtp.data(), rtp.size(), 0,
			   reinterpret_cast<sockaddr *>(&b_addr),
			   sizeof(b_addr)),
		  -1);
	EXPECT_EQ(errno, EBADF);
	errno = 0;
	EXPECT_EQ(::send(-1, rtp.data(), rtp.size(), 0), -1);
	EXPECT_EQ(errno, EBADF);
	const ssize_t short_sendto = ::sendto(pair[0], huge.data(), huge.size(),
					      MSG_DONTWAIT, nullptr, 0);
	EXPECT_GT(short_sendto, 0);
	EXPECT_LT(short_sendto, static_cast<ssize_t>(huge.size()));
	// The buffer is full now: the next write fails with EAGAIN.
	errno = 0;
	EXPECT_EQ(::send(pair[0], huge.data(), huge.size(), MSG_DONTWAIT), -1);
	EXPECT_EQ(errno, EAGAIN);
	// A failed send of something else is not counted.
	const std::string sip = sip_request("BYE");
	EXPECT_EQ(::sendto(-1, sip.data(), sip.size(), 0, nullptr, 0), -1);

	EXPECT_TRUE(o::names().empty());
	expect_stats({{14, 4}});
	::close(pair[0]);
	::close(pair[1]);
}

TEST_F(Loopback, RtpIsNotCountedWhileNoCallIsFollowed)
{
	const std::string rtp = rtp_packet();
	ASSERT_EQ(send_to_b(rtp), 172);
	ASSERT_EQ(peer_send(rtp), 172);
	ASSERT_EQ(receive(), 172);
	EXPECT_EQ(::sendto(-1, rtp.data(), rtp.size(), 0, nullptr, 0), -1);
	expect_stats({});
}

TEST_F(Loopback, ReceivesOfNothingReachNoObserver)
{
	follow(kCall);
	// An empty datagram, then nothing at all.
	ASSERT_EQ(peer_send(""), 0);
	EXPECT_EQ(receive(), 0);
	errno = 0;
	EXPECT_EQ(receive(MSG_DONTWAIT), -1);
	EXPECT_EQ(errno, EAGAIN);
	EXPECT_TRUE(o::names().empty());
	expect_stats({});

	// Without a source the notes get no peer.
	ASSERT_EQ(peer_send(rtp_packet()), 172);
	char buf[256];
	ASSERT_EQ(::recvfrom(a, buf, sizeof(buf), 0, nullptr, nullptr), 172);
	EXPECT_EQ(o::names(), (Names{"stun", "ice", "probe"}));
	for (const auto &s : o::seen())
		EXPECT_FALSE(s.peer);
	expect_stats({{3, 1}, {4, 172}});
}

TEST_F(Loopback, ErrnoIsWhatTheRealCallLeft)
{
	follow(kCall);
	o::clobber_errno(EPERM);
	const std::string rtp = rtp_packet();
	errno = ENOTTY; // left alone by a successful call
	ASSERT_EQ(send_to_b(rtp), 172);
	EXPECT_EQ(errno, ENOTTY);
	ASSERT_EQ(peer_send(rtp), 172);
	errno = ENOTTY;
	ASSERT_EQ(receive(), 172);
	EXPECT_EQ(errno, ENOTTY);
	ASSERT_EQ(::connect(a, reinterpret_cast<sockaddr *>(&b_addr),
			    sizeof(b_addr)),
		  0);
	errno = ENOTTY;
	ASSERT_EQ(::send(a, rtp.data(), rtp.size(), 0), 172);
	EXPECT_EQ(errno, ENOTTY);
	EXPECT_FALSE(o::names().empty());
}

// With a trace attached, a whole call's datagrams leave one line each,
// in the order they passed, and nothing else does.
TEST_F(Loopback, TraceHasOneLinePerSipDatagramInOrder)
{
	char path[] = "/tmp/zt-socket-trace-XXXXXX";
	const int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	::unlink(path);
	ASSERT_EQ(fchmod(fd, 0600), 0);
	ASSERT_EQ(sip_core_baresip_z003_trace_fd_set(fd), 0);

	const struct {
		bool out;
		std::string datagram;
	} call[] = {
		{true, sip_request("INVITE")},
		{false, sip_response(100, "INVITE")},
		{false, sip_response(180, "INVITE")},
		{false, sip_response(200, "INVITE")},
		{true, sip_request("ACK")},
		{true, rtp_packet()},
		{false, rtp_packet()},
		{true, sip_request("BYE", 2)},
		{false, sip_response(200, "BYE", 2)},
	};
	for (const auto &d : call) {
		if (d.out) {
			ASSERT_EQ(send_to_b(d.datagram),
				  static_cast<ssize_t>(d.datagram.size()));
			ASSERT_GT(peer_drain(), 0);
		}
		else {
			ASSERT_EQ(peer_send(d.datagram),
				  static_cast<ssize_t>(d.datagram.size()));
			ASSERT_GT(receive(), 0);
		}
	}
	// A send that failed leaves no line.
	const std::string bye = sip_request("BYE", 3);
	EXPECT_EQ(::sendto(-1, bye.data(), bye.size(), 0, nullptr, 0), -1);

	std::string text(16384, '\0');
	const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
	ASSERT_GT(n, 0);
	text.resize(static_cast<size_t>(n));
	// Each SIP datagram of the dialog also writes its dialog observation
	// just before its own line.
	std::vector<std::string> lines;
	size_t dialog_lines = 0;
	for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos;
	     at = nl + 1) {
		const std::string line = text.substr(at, nl - at);
		if (line.rfind("DIALOG_WIRE ", 0) == 0)
			++dialog_lines;
		else
			lines.push_back(line);
	}
	const std::vector<std::string> want = {
		"TX INVITE",	  "RX SIP/2.0 100", "RX SIP/2.0 180",
		"RX SIP/2.0 200", "TX ACK",	    "TX BYE",
		"RX SIP/2.0 200",
	};
	ASSERT_EQ(lines.size(), want.size()) << text;
	EXPECT_EQ(dialog_lines, want.size()) << text;
	for (size_t i = 0; i < want.size(); i++)
		EXPECT_NE(lines[i].find(" " + want[i]), std::string::npos)
			<< lines[i];
	EXPECT_EQ(sip_core_baresip_z003_trace_fd_set(-1), 0);
	::close(fd);
}

} // namespace
