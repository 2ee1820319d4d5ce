// sipp (Debian's sip-tester) as a child process of a test: started with
// its arguments under the peer guard, its output in a log file, stopped
// through its PID.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "peer_spawn.hpp"

namespace zt::test {

// A UDP port on 127.0.0.1 that nothing holds now, for a peer to bind.
// Between this probe and the peer's own bind the port is free for anyone,
// so it is drawn where nobody else draws: above both the kernel's range
// for sockets bound to port 0 and the media layer's random RTP range
// (1024-49152). Each process walks its own stretch of that range from a
// start spread by its PID, so that parallel tests rarely meet either. With
// no room above the kernel's range, the kernel picks as before.
inline uint16_t free_udp_port()
{
	auto probe = [](uint16_t want) -> uint16_t {
		const int fd = socket(AF_INET, SOCK_DGRAM, 0);
		if (fd < 0)
			return 0;
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		a.sin_port = htons(want);
		socklen_t len = sizeof(a);
		uint16_t port = 0;
		if (0 == bind(fd, reinterpret_cast<sockaddr *>(&a),
			      sizeof(a)) &&
		    0 == getsockname(fd, reinterpret_cast<sockaddr *>(&a),
				     &len))
			port = ntohs(a.sin_port);
		close(fd);
		return port;
	};
	unsigned kernel_hi = 60999;
	if (FILE *f =
		    std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
		unsigned lo = 0, hi = 0;
		if (std::fscanf(f, "%u %u", &lo, &hi) == 2)
			kernel_hi = hi;
		std::fclose(f);
	}
	const unsigned lo = std::max(kernel_hi, 49152u) + 1;
	if (lo + 256 > 65536)
		return probe(0);
	const unsigned span = 65536 - lo;
	static std::atomic<unsigned> next{static_cast<unsigned>(getpid()) *
					  2654435761u};
	for (unsigned i = 0; i < span; ++i) {
		const auto want = static_cast<uint16_t>(lo + next++ % span);
		if (probe(want) == want)
			return want;
	}
	return probe(0);
}

// sipp as a child process.
class Sipp {
      public:
	explicit Sipp(std::vector<std::string> args)
	{
		std::vector<std::string> argv{ZT_SIPP};
		argv.insert(argv.end(), args.begin(), args.end());
		log_ = std::string(ZT_SIPP_LOG_DIR) + "/sipp_" +
		       std::to_string(getpid()) + ".log";
		PeerIo io;
		io.in_path = "/dev/null";
		io.out_path = log_;
		io.truncate = true;
		io.err_to_out = true;
		pid_ = spawn_peer(argv, io);
	}
	~Sipp()
	{
		if (pid_ > 0 && !done_)
			status_ = stop_peer(pid_, SIGTERM,
					    std::chrono::milliseconds(5000));
	}
	bool started() const
	{
		return pid_ > 0;
	}
	bool exited()
	{
		if (done_)
			return true;
		if (peer_ended(pid_)) {
			status_ = stop_peer(pid_, 0);
			done_ = true;
		}
		return done_;
	}
	int exit_code() const
	{
		return done_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
	}
	const std::string &log() const
	{
		return log_;
	}

      private:
	pid_t pid_ = -1;
	int status_ = 0;
	bool done_ = false;
	std::string log_;
};

} // namespace zt::test
