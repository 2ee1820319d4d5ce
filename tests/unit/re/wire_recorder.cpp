/*
 * Keeps one process-wide log of socket traffic and lets a test run a hook or inject an error at a
 * chosen call. The wrappers share the recorder from get(): sends are logged before the real call,
 * receives after it, since their bytes exist only then. One mutex guards the log, the armed errors
 * and the hook. Methods that touch them lock for themselves and return copies, so no lock is held
 * between calls.
 */
#include "wire_recorder.hpp"

#include <cerrno>

extern "C" {
ssize_t __real_sendto(int fd, const void *buf, size_t len, int flags,
		      const sockaddr *to, socklen_t tolen);
ssize_t __real_send(int fd, const void *buf, size_t len, int flags);
ssize_t __real_recvfrom(int fd, void *buf, size_t len, int flags,
			sockaddr *from, socklen_t *fromlen);

ssize_t __wrap_sendto(int fd, const void *buf, size_t len, int flags,
		      const sockaddr *to, socklen_t tolen)
{
	auto &r = zt::test::WireRecorder::get();
	r.add("sendto", fd, std::string(static_cast<const char *>(buf), len));
	// The hook is a copy taken under the lock and run after its release, so it may call add()
	// itself. It runs before the failure is taken, so an error it arms applies to this same call.
	if (auto hook = r.sendto_hook())
		hook();
	if (int err = r.take_sendto_failure()) {
		errno = err;
		return -1;
	}
	return __real_sendto(fd, buf, len, flags, to, tolen);
}

ssize_t __wrap_send(int fd, const void *buf, size_t len, int flags)
{
	zt::test::WireRecorder::get().add(
		"send", fd, std::string(static_cast<const char *>(buf), len));
	return __real_send(fd, buf, len, flags);
}

ssize_t __wrap_recvfrom(int fd, void *buf, size_t len, int flags,
			sockaddr *from, socklen_t *fromlen)
{
	auto &r = zt::test::WireRecorder::get();
	if (int err = r.take_recvfrom_failure()) {
		// Consume the datagram so the loop does not report it again.
		(void)__real_recvfrom(fd, buf, len, flags, from, fromlen);
		r.add("recvfrom-failed", fd);
		// errno is set last because the real receive and the logging above may change it.
		errno = err;
		return -1;
	}
	ssize_t n = __real_recvfrom(fd, buf, len, flags, from, fromlen);
	if (n >= 0)
		r.add("recvfrom", fd,
		      std::string(static_cast<const char *>(buf), size_t(n)));
	return n;
}
}

namespace zt::test {

WireRecorder &WireRecorder::get()
{
	static WireRecorder r;
	return r;
}

void WireRecorder::clear()
{
	std::lock_guard<std::mutex> g(mu_);
	ev_.clear();
	sendto_fail_ = recvfrom_fail_ = 0;
	on_sendto_ = nullptr;
}

void WireRecorder::add(const std::string &what, int fd, std::string bytes)
{
	std::lock_guard<std::mutex> g(mu_);
	ev_.push_back({what, fd, std::move(bytes)});
}

std::vector<WireEvent> WireRecorder::events()
{
	std::lock_guard<std::mutex> g(mu_);
	return ev_;
}

std::vector<std::string> WireRecorder::names()
{
	std::lock_guard<std::mutex> g(mu_);
	std::vector<std::string> n;
	for (auto &e : ev_)
		n.push_back(e.what);
	return n;
}

size_t WireRecorder::count(const std::string &what)
{
	std::lock_guard<std::mutex> g(mu_);
	size_t n = 0;
	for (auto &e : ev_)
		n += e.what == what;
	return n;
}

void WireRecorder::fail_next_sendto(int err)
{
	std::lock_guard<std::mutex> g(mu_);
	sendto_fail_ = err;
}

void WireRecorder::fail_next_recvfrom(int err)
{
	std::lock_guard<std::mutex> g(mu_);
	recvfrom_fail_ = err;
}

void WireRecorder::on_sendto(std::function<void()> fn)
{
	std::lock_guard<std::mutex> g(mu_);
	on_sendto_ = std::move(fn);
}

int WireRecorder::take_sendto_failure()
{
	std::lock_guard<std::mutex> g(mu_);
	// Reading and clearing under one lock hands an armed error to a single caller; 0 means none is
	// armed.
	int e = sendto_fail_;
	sendto_fail_ = 0;
	return e;
}

int WireRecorder::take_recvfrom_failure()
{
	std::lock_guard<std::mutex> g(mu_);
	int e = recvfrom_fail_;
	recvfrom_fail_ = 0;
	return e;
}

std::function<void()> WireRecorder::sendto_hook()
{
	std::lock_guard<std::mutex> g(mu_);
	return on_sendto_;
}

} // namespace zt::test
