// A service run by a test as its child: started with an argument vector,
// stopped through its pid (SIGTERM, then SIGKILL), never by name. It runs
// under the peer guard in a process group of its own, so that whatever it
// started itself (kamailio's workers) is killed with it, and so that none
// of it outlives the test, even a test killed by SIGKILL.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "peer_spawn.hpp"

namespace zt::test {

class ChildProcess {
      public:
	ChildProcess() = default;
	~ChildProcess()
	{
		stop();
	}
	ChildProcess(const ChildProcess &) = delete;
	ChildProcess &operator=(const ChildProcess &) = delete;

	// Output goes to log_path (appended), or is discarded when empty.
	bool start(const std::vector<std::string> &argv,
		   const std::string &log_path = "")
	{
		PeerIo io;
		io.in_path = "/dev/null";
		io.out_path = log_path.empty() ? "/dev/null" : log_path;
		io.err_to_out = true;
		exit_code_ = -1;
		pid_ = spawn_peer(argv, io);
		return pid_ > 0;
	}

	bool running()
	{
		if (pid_ <= 0)
			return false;
		int status = 0;
		if (::waitpid(pid_, &status, WNOHANG) == pid_) {
			pid_ = -1;
			exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status)
						       : -1;
			return false;
		}
		return true;
	}

	// The exit status once running() saw the child end, else -1.
	int exit_code() const
	{
		return exit_code_;
	}

	void stop()
	{
		if (pid_ <= 0)
			return;
		(void)stop_peer(pid_, SIGTERM, std::chrono::milliseconds(2000));
		pid_ = -1;
	}

	// The program's own pid (not its guard's), for looking at it in /proc.
	pid_t pid() const
	{
		return peer_pid(pid_);
	}

	// The direct children of a process, from each of its threads' lists.
	static std::vector<pid_t> children(pid_t pid)
	{
		std::vector<pid_t> out;
		const std::string tasks = "/proc/" + std::to_string(pid) +
					  "/task";
		DIR *d = ::opendir(tasks.c_str());
		if (d == nullptr)
			return out;
		while (const dirent *e = ::readdir(d)) {
			if (e->d_name[0] == '.')
				continue;
			std::ifstream in(tasks + "/" + e->d_name + "/children");
			long c = 0;
			while (in >> c)
				out.push_back(static_cast<pid_t>(c));
		}
		::closedir(d);
		return out;
	}

      private:
	pid_t pid_ = -1;
	int exit_code_ = -1;
};

// Whether a UDP socket of any process is bound to 127.0.0.1:port (or to
// the port on every address), read from the kernel's socket tables.
// Probing by binding the port ourselves would hold it for a moment, and a
// peer that binds in that moment fails to start.
inline bool udp_port_bound(uint16_t port)
{
	// Local addresses as the tables write them: 127.0.0.1 and any
	// address, for IPv4 and as IPv6 (mapped, and "::").
	static const char *const kLocal[] = {
		"0100007F", "00000000", "0000000000000000FFFF00000100007F",
		"00000000000000000000000000000000"};
	for (const char *table : {"/proc/net/udp", "/proc/net/udp6"}) {
		std::ifstream in(table);
		std::string line;
		std::getline(in, line); // the column titles
		while (std::getline(in, line)) {
			// "  sl: ADDRESS:PORT REMOTE:PORT ...", in hexadecimal.
			const size_t colon = line.find(':');
			if (colon == std::string::npos)
				continue;
			const size_t local =
				line.find_first_not_of(' ', colon + 1);
			const size_t sep = line.find(':', local);
			if (local == std::string::npos ||
			    sep == std::string::npos ||
			    std::strtoul(line.c_str() + sep + 1, nullptr, 16) !=
				    port)
				continue;
			const std::string address =
				line.substr(local, sep - local);
			for (const char *a : kLocal)
				if (address == a)
					return true;
		}
	}
	return false;
}

// Waits (real time) until something has bound the UDP port.
inline bool wait_udp_bound(uint16_t port, unsigned max_ms)
{
	const auto deadline = std::chrono::steady_clock::now() +
			      std::chrono::milliseconds(max_ms);
	while (std::chrono::steady_clock::now() < deadline) {
		if (udp_port_bound(port))
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

} // namespace zt::test
