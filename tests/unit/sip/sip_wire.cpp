/*
 * Replaces the socket calls at link time and keeps copies of the traffic on one watched local
 * port. The sendto wrapper consults the shared recorder before the real call, while the recvfrom
 * wrapper reports to it afterwards, once the data exists. One mutex guards the port, the armed
 * error and both lists, so wrappers and test code may run on different threads.
 */
#include "sip_wire.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

extern "C" {
ssize_t __real_sendto(int fd, const void *buf, size_t len, int flags,
		      const struct sockaddr *to, socklen_t tolen);
ssize_t __real_send(int fd, const void *buf, size_t len, int flags);
ssize_t __real_recvfrom(int fd, void *buf, size_t len, int flags,
			struct sockaddr *from, socklen_t *fromlen);
}

namespace zt::test {

namespace {
// Yields the bound port in host byte order, or 0 on failure or another address family; 0 matches
// no watched port.
uint16_t local_port(int fd)
{
	struct sockaddr_storage ss {};
	socklen_t len = sizeof(ss);
	if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) !=
	    0)
		return 0;
	if (ss.ss_family == AF_INET)
		return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
	if (ss.ss_family == AF_INET6)
		return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
	return 0;
}
// One datagram with its peer address (destination or source).
WireSend capture(uint16_t port, const void *buf, size_t len,
		 const struct sockaddr *peer, socklen_t peerlen)
{
	WireSend w;
	w.from_port = port;
	w.data.assign(static_cast<const char *>(buf), len);
	// A missing or oversized peer address leaves dst empty, but the payload is still kept.
	if (peer && peerlen <= sizeof(w.dst.u)) {
		std::memcpy(&w.dst.u, peer, peerlen);
		w.dst.len = peerlen;
	}
	return w;
}
} // namespace

SipWire &SipWire::get()
{
	static SipWire w;
	return w;
}

void SipWire::watch(uint16_t port)
{
	std::lock_guard<std::mutex> g(mu_);
	port_ = port;
}

void SipWire::clear()
{
	std::lock_guard<std::mutex> g(mu_);
	sends_.clear();
	recvs_.clear();
	// Disarms the failure too, yet the watched port stays set.
	fail_ = 0;
}

std::vector<WireSend> SipWire::sends()
{
	std::lock_guard<std::mutex> g(mu_);
	return sends_;
}

std::vector<WireSend> SipWire::recvs()
{
	std::lock_guard<std::mutex> g(mu_);
	return recvs_;
}

void SipWire::record_recv(int fd, const void *buf, size_t len,
			  const struct sockaddr *from, socklen_t fromlen)
{
	const uint16_t port = local_port(fd);
	std::lock_guard<std::mutex> g(mu_);
	if (!port_ || port != port_)
		return;
	recvs_.push_back(capture(port, buf, len, from, fromlen));
}

size_t SipWire::count()
{
	std::lock_guard<std::mutex> g(mu_);
	return sends_.size();
}

void SipWire::fail_sends(int err)
{
	std::lock_guard<std::mutex> g(mu_);
	fail_ = err;
}

bool SipWire::record(int fd, const void *buf, size_t len,
		     const struct sockaddr *to, socklen_t tolen, int *err)
{
	const uint16_t port = local_port(fd);
	std::lock_guard<std::mutex> g(mu_);
	if (!port_ || port != port_)
		return false;
	// With ENETUNREACH armed, sendto returns -1 with that errno and count() stays unchanged,
	// because this returns before the push.
	if (fail_) {
		*err = fail_;
		return true;
	}
	// Stored before the real send, so the entry remains even if the kernel then refuses the
	// datagram.
	sends_.push_back(capture(port, buf, len, to, tolen));
	return false;
}

} // namespace zt::test

extern "C" ssize_t __wrap_sendto(int fd, const void *buf, size_t len, int flags,
				 const struct sockaddr *to, socklen_t tolen)
{
	int err = 0;
	if (zt::test::SipWire::get().record(fd, buf, len, to, tolen, &err)) {
		errno = err;
		return -1;
	}
	return __real_sendto(fd, buf, len, flags, to, tolen);
}

extern "C" ssize_t __wrap_send(int fd, const void *buf, size_t len, int flags)
{
	// Passes straight through: these sends are neither recorded nor subject to the armed failure.
	return __real_send(fd, buf, len, flags);
}

extern "C" ssize_t __wrap_recvfrom(int fd, void *buf, size_t len, int flags,
				   struct sockaddr *from, socklen_t *fromlen)
{
	const ssize_t n = __real_recvfrom(fd, buf, len, flags, from, fromlen);
	// Errors and empty datagrams are skipped; *fromlen is read only now because the real call
	// updates it.
	if (n > 0)
		zt::test::SipWire::get().record_recv(fd, buf, (size_t)n, from,
						     fromlen ? *fromlen : 0);
	return n;
}
