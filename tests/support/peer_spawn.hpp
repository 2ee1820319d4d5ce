// Starting and stopping a test's peer processes so that none outlives its
// test: each peer runs under zt_peer_guard (tests/support/peer_guard.c) in
// a process group of its own, which the guard kills when the test process
// dies in any way, SIGKILL included. The guard stands in for the peer
// towards the test: its pid is the one to signal and to wait for (it
// passes termination signals on and ends as the peer ended); the peer's own
// pid, for looking at the peer in /proc, is peer_pid().
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace zt::test {

// The guard program: $ZT_PEER_GUARD, else the one built beside the test
// binary (every test binary is built in the build tree's top directory).
inline std::string peer_guard_binary()
{
	if (const char *env = std::getenv("ZT_PEER_GUARD"); env && *env)
		return env;
	char self[PATH_MAX];
	const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
	if (n <= 0)
		return "zt_peer_guard";
	std::string dir(self, static_cast<size_t>(n));
	return dir.substr(0, dir.rfind('/') + 1) + "zt_peer_guard";
}

// Where a peer's standard streams go: an inherited descriptor (-1 keeps
// the test's own), or a file opened for the peer.
struct PeerIo {
	int in_fd = -1;
	int out_fd = -1;
	int err_fd = -1;
	std::string in_path;  // read
	std::string out_path; // written, appended unless truncate
	std::string err_path; // appended
	bool truncate = false;
	bool err_to_out = false; // stderr follows stdout
	// Descriptors of the test's side of pipes, closed in the peer.
	std::vector<int> close_fds;
	// NAME=VALUE entries that replace or add to the test's environment.
	std::vector<std::string> env;
};

// Starts argv (argv[0] a path, or a name looked up in PATH) under the
// guard; returns the guard's pid (also the peer group's id), or -1.
inline pid_t spawn_peer(const std::vector<std::string> &argv,
			const PeerIo &io = {})
{
	if (argv.empty())
		return -1;
	const std::string guard = peer_guard_binary();
	const std::string watch = std::to_string(::getpid());
	std::vector<char *> args;
	args.reserve(argv.size() + 5);
	args.push_back(const_cast<char *>(guard.c_str()));
	args.push_back(const_cast<char *>("--watch"));
	args.push_back(const_cast<char *>(watch.c_str()));
	args.push_back(const_cast<char *>("--"));
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);

	std::vector<std::string> env_text;
	for (char **e = environ; e && *e; ++e) {
		const std::string entry(*e);
		const std::string name = entry.substr(0, entry.find('='));
		bool replaced = false;
		for (const auto &o : io.env)
			replaced |= o.substr(0, o.find('=')) == name;
		if (!replaced)
			env_text.push_back(entry);
	}
	env_text.insert(env_text.end(), io.env.begin(), io.env.end());
	std::vector<char *> envp;
	envp.reserve(env_text.size() + 1);
	for (auto &e : env_text)
		envp.push_back(e.data());
	envp.push_back(nullptr);

	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	for (int fd : io.close_fds)
		posix_spawn_file_actions_addclose(&fa, fd);
	if (!io.in_path.empty())
		posix_spawn_file_actions_addopen(&fa, 0, io.in_path.c_str(),
						 O_RDONLY, 0);
	else if (io.in_fd >= 0)
		posix_spawn_file_actions_adddup2(&fa, io.in_fd, 0);
	if (!io.out_path.empty())
		posix_spawn_file_actions_addopen(
			&fa, 1, io.out_path.c_str(),
			O_WRONLY | O_CREAT | (io.truncate ? O_TRUNC : O_APPEND),
			0644);
	else if (io.out_fd >= 0)
		posix_spawn_file_actions_adddup2(&fa, io.out_fd, 1);
	if (io.err_to_out)
		posix_spawn_file_actions_adddup2(&fa, 1, 2);
	else if (!io.err_path.empty())
		posix_spawn_file_actions_addopen(&fa, 2, io.err_path.c_str(),
						 O_WRONLY | O_CREAT | O_APPEND,
						 0644);
	else if (io.err_fd >= 0)
		posix_spawn_file_actions_adddup2(&fa, io.err_fd, 2);

	// The peer starts with no signal blocked or ignored, whatever the
	// test's thread had.
	posix_spawnattr_t attr;
	posix_spawnattr_init(&attr);
	sigset_t none, all;
	sigemptyset(&none);
	sigfillset(&all);
	posix_spawnattr_setsigmask(&attr, &none);
	posix_spawnattr_setsigdefault(&attr, &all);
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK |
						POSIX_SPAWN_SETSIGDEF);

	pid_t pid = -1;
	if (posix_spawn(&pid, guard.c_str(), &fa, &attr, args.data(),
			envp.data()) != 0)
		pid = -1;
	posix_spawnattr_destroy(&attr);
	posix_spawn_file_actions_destroy(&fa);
	return pid;
}

// Whether the guard (and so the peer) has ended; the guard stays
// unreaped, so that its id still names the peer's group.
inline bool peer_ended(pid_t guard)
{
	siginfo_t info{};
	return ::waitid(P_PID, static_cast<id_t>(guard), &info,
			WEXITED | WNOHANG | WNOWAIT) == 0 &&
	       info.si_pid == guard;
}

// The peer's own pid under its guard (the guard's one child), waiting a
// moment for the guard to start it; -1 when there is none.
inline pid_t peer_pid(pid_t guard)
{
	for (int i = 0; i < 200 && guard > 0; ++i) {
		std::ifstream in("/proc/" + std::to_string(guard) + "/task/" +
				 std::to_string(guard) + "/children");
		long c = 0;
		if (in >> c)
			return static_cast<pid_t>(c);
		if (peer_ended(guard))
			return -1;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return -1;
}

// Stops a peer: `sig` to the peer through its guard, up to grace_ms for it
// to end, then SIGKILL to the whole group (whatever the peer started
// included). Returns the wait status of the guard, which is the peer's.
inline int stop_peer(
	pid_t guard, int sig = SIGTERM,
	std::chrono::milliseconds grace = std::chrono::milliseconds(2000))
{
	if (guard <= 0)
		return 0;
	if (sig != 0)
		::kill(guard, sig);
	const auto deadline = std::chrono::steady_clock::now() + grace;
	while (!peer_ended(guard) &&
	       std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	// The guard is still unreaped here, so the group's id cannot have
	// been taken by another process.
	::kill(-guard, SIGKILL);
	int status = 0;
	while (::waitpid(guard, &status, 0) < 0 && errno == EINTR) {
	}
	return status;
}

// The next number of a count shared by every test process on the machine
// (a file under /tmp, read and written under its lock), or -1 when the
// file cannot be used.
inline long shared_port_count()
{
	const int fd = ::open("/tmp/zt-test-port-count",
			      O_RDWR | O_CREAT | O_CLOEXEC, 0666);
	if (fd < 0)
		return -1;
	long n = -1;
	if (::flock(fd, LOCK_EX) == 0) {
		uint32_t v = 0;
		if (::pread(fd, &v, sizeof(v), 0) != sizeof(v))
			v = static_cast<uint32_t>(::getpid());
		const uint32_t next = v + 1;
		if (::pwrite(fd, &next, sizeof(next), 0) == sizeof(next))
			n = v;
		(void)::flock(fd, LOCK_UN);
	}
	::close(fd);
	return n;
}

// A UDP port on 127.0.0.1 that nothing holds now, for a peer to bind.
// Between this probe and the peer's own bind the port is free for anyone,
// so it is drawn where nobody else draws: above both the kernel's range
// for sockets bound to port 0 and the media layer's random RTP range
// (1024-49152), in turn through that range by a count all test processes
// share, so that tests running side by side never draw the same port
// until the range has gone round. Ports are handed out 8 apart: a peer
// given a media port binds the few after it too (sipp's RTCP and video
// ports). With no room above the kernel's range, the kernel picks as
// before.
inline uint16_t free_udp_port()
{
	auto probe = [](uint16_t want) -> uint16_t {
		const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
		if (fd < 0)
			return 0;
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		a.sin_port = htons(want);
		socklen_t len = sizeof(a);
		uint16_t port = 0;
		if (0 == ::bind(fd, reinterpret_cast<sockaddr *>(&a),
				sizeof(a)) &&
		    0 == ::getsockname(fd, reinterpret_cast<sockaddr *>(&a),
				       &len))
			port = ntohs(a.sin_port);
		::close(fd);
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
	constexpr unsigned kApart = 8;
	const unsigned slots = (65536 - lo) / kApart;
	// Without the shared count, a start spread by the PID.
	static std::atomic<unsigned> own{static_cast<unsigned>(::getpid()) *
					 2654435761u};
	for (unsigned i = 0; i < slots; ++i) {
		const long shared = shared_port_count();
		const unsigned n = shared >= 0 ? static_cast<unsigned>(shared)
					       : own++;
		const auto want =
			static_cast<uint16_t>(lo + n % slots * kApart);
		if (probe(want) == want)
			return want;
	}
	return probe(0);
}

} // namespace zt::test
