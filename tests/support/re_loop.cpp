/*
 * Runs libre's event loop for a bounded stretch of real time and exchanges UDP datagrams with it
 * from the same thread. run_until() arms a timerfd whose handler polls the predicate and cancels
 * the loop once it holds or the deadline passes; recv_request() builds on this by draining a peer
 * from inside the predicate. A predicate runs on the loop's thread, so one that waits stalls the
 * loop it is waiting for. A ReLoop must be alive while the loop runs, because it holds libre's
 * initialisation.
 */
#include "re_loop.hpp"

#include <filesystem>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <re.h>

namespace zt::test {
namespace {

struct Watch {
	// Borrowed, like the Watch itself: both stay on run_until()'s side of the stack until
	// re_main() returns.
	const std::function<bool()> *pred;
	std::chrono::steady_clock::time_point deadline;
	int fd;
};

// Called every few ms of real time while the loop runs.
void on_tick(int flags, void *arg)
{
	auto *w = static_cast<Watch *>(arg);
	// Reading the expiry count clears the timer's readiness; left unread, it would keep the
	// descriptor readable.
	uint64_t expirations = 0;
	(void)flags;
	(void)!::read(w->fd, &expirations, sizeof(expirations));
	if ((w->pred && (*w->pred)()) ||
	    std::chrono::steady_clock::now() >= w->deadline)
		re_cancel();
}

} // namespace

ReLoop::ReLoop() : init_err_(libre_init())
{}

ReLoop::~ReLoop()
{
	if (init_err_ == 0)
		libre_close();
}

bool ReLoop::run_until(const std::function<bool()> &pred, unsigned max_ms)
{
	// A condition that already holds returns without entering the loop, so no pending event is
	// handled.
	if (pred())
		return true;

	Watch w{&pred,
		std::chrono::steady_clock::now() +
			std::chrono::milliseconds(max_ms),
		-1};
	w.fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
	if (w.fd < 0)
		return pred();

	itimerspec its{};
	its.it_interval.tv_nsec = 2L * 1000 * 1000;
	// The first expiry must be non-zero too, since a zero it_value leaves a timerfd disarmed
	// whatever the interval.
	its.it_value.tv_nsec = 2L * 1000 * 1000;
	timerfd_settime(w.fd, 0, &its, nullptr);

	if (fd_listen(w.fd, FD_READ, on_tick, &w) == 0) {
		(void)re_main(nullptr);
		fd_close(w.fd);
	}
	::close(w.fd);
	return pred();
}

void ReLoop::run_for(unsigned ms)
{
	(void)run_until([] { return false; }, ms);
}

UdpPeer::UdpPeer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
{
	// The port stays 0, so the kernel picks a free one, which port() reads back.
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (fd_ >= 0)
		(void)::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
}

UdpPeer::UdpPeer(const char *addr, uint16_t port)
    : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
{
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	if (::inet_pton(AF_INET, addr, &a.sin_addr) != 1 ||
	    (fd_ >= 0 &&
	     ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)) {
		if (fd_ >= 0)
			::close(fd_);
		fd_ = -1;
	}
}

UdpPeer::~UdpPeer()
{
	if (fd_ >= 0)
		::close(fd_);
}

uint16_t UdpPeer::port() const
{
	sockaddr_in a{};
	socklen_t len = sizeof(a);
	if (::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
		return 0;
	return ntohs(a.sin_port);
}

bool UdpPeer::send_to(uint16_t port, const std::string &bytes) const
{
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	a.sin_port = htons(port);
	return ::sendto(fd_, bytes.data(), bytes.size(), 0,
			reinterpret_cast<sockaddr *>(&a),
			sizeof(a)) == static_cast<ssize_t>(bytes.size());
}

bool UdpPeer::recv(Datagram &out, unsigned timeout_ms)
{
	pollfd p{fd_, POLLIN, 0};
	if (::poll(&p, 1, static_cast<int>(timeout_ms)) <= 0)
		return false;
	char buf[65536];
	socklen_t len = sizeof(out.from);
	ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0,
			       reinterpret_cast<sockaddr *>(&out.from), &len);
	if (n < 0)
		return false;
	out.data.assign(buf, static_cast<size_t>(n));
	return true;
}

std::vector<UdpPeer::Datagram> UdpPeer::drain(unsigned timeout_ms)
{
	std::vector<Datagram> all;
	Datagram d;
	// The timeout restarts with each datagram: collecting ends at the first quiet gap, not after a
	// fixed total.
	while (recv(d, timeout_ms))
		all.push_back(d);
	return all;
}

std::string sip_header(const std::string &msg, const std::string &name)
{
	const size_t p = msg.find("\r\n" + name + ": ");
	if (p == std::string::npos)
		return "";
	// Skips CRLF, the name, colon and space: for "To" found at p the value starts at p + 6.
	const size_t b = p + name.size() + 4;
	return msg.substr(b, msg.find("\r\n", b) - b);
}

struct sip_msg *decode_sip_msg(const std::string &text)
{
	struct mbuf *mb = mbuf_alloc(text.size() + 1);
	if (mb == nullptr)
		return nullptr;
	struct sip_msg *msg = nullptr;
	if (mbuf_write_str(mb, text.c_str()) == 0) {
		mb->pos = 0;
		if (sip_msg_decode(&msg, mb) != 0)
			msg = nullptr;
	}
	mem_deref(mb);
	return msg;
}

bool recv_request(ReLoop &loop, UdpPeer &peer, const std::string &method,
		  std::string *text, unsigned ms)
{
	// Kept outside the predicate because run_until() evaluates it once more at the end, when the
	// matching datagram is already consumed.
	bool got = false;
	loop.run_until(
		[&] {
			UdpPeer::Datagram d;
			while (peer.recv(d, 0)) {
				if (d.data.rfind(method + " ", 0) == 0) {
					*text = d.data;
					got = true;
					return true;
				}
			}
			return false;
		},
		ms);
	return got;
}

size_t open_descriptors()
{
	size_t n = 0;
	for (const auto &e :
	     std::filesystem::directory_iterator("/proc/self/fd")) {
		std::error_code ec;
		const auto target = std::filesystem::read_symlink(e.path(), ec);
		// The directory descriptor of this walk is in the count as well, so compare two results
		// with each other.
		if (target.string().find("eventpoll") == std::string::npos)
			n++;
	}
	return n;
}

} // namespace zt::test
