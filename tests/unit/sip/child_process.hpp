// A service run by a test as its child: started with an argument vector,
// stopped by its PID (SIGTERM, then SIGKILL), never by name. When it has to
// be killed, the processes it started itself (kamailio's workers) are
// killed with it: a killed parent would leave them running, bound to the
// port.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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
		std::vector<char *> args;
		args.reserve(argv.size() + 1);
		for (auto &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		pid_ = ::fork();
		if (pid_ < 0)
			return false;
		if (pid_ == 0) {
			const char *out = log_path.empty() ? "/dev/null"
							   : log_path.c_str();
			int fd = ::open(out, O_WRONLY | O_CREAT | O_APPEND,
					0644);
			if (fd >= 0) {
				::dup2(fd, 1);
				::dup2(fd, 2);
			}
			::execv(args[0], args.data());
			::_exit(127);
		}
		return true;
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
		::kill(pid_, SIGTERM);
		for (int i = 0; i < 200; ++i) {
			int status = 0;
			if (::waitpid(pid_, &status, WNOHANG) == pid_) {
				pid_ = -1;
				return;
			}
			std::this_thread::sleep_for(
				std::chrono::milliseconds(10));
		}
		const std::vector<pid_t> started = children(pid_);
		::kill(pid_, SIGKILL);
		for (pid_t c : started)
			::kill(c, SIGKILL);
		int status = 0;
		::waitpid(pid_, &status, 0);
		pid_ = -1;
	}

	pid_t pid() const
	{
		return pid_;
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

// A UDP port on 127.0.0.1 that was free a moment ago.
inline uint16_t free_udp_port()
{
	int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(a);
	uint16_t port = 0;
	if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
	    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
		port = ntohs(a.sin_port);
	::close(fd);
	return port;
}

// Waits (real time) until something has bound 127.0.0.1:port for UDP.
inline bool wait_udp_bound(uint16_t port, unsigned max_ms)
{
	const auto deadline = std::chrono::steady_clock::now() +
			      std::chrono::milliseconds(max_ms);
	while (std::chrono::steady_clock::now() < deadline) {
		int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		a.sin_port = htons(port);
		const bool taken = ::bind(fd, reinterpret_cast<sockaddr *>(&a),
					  sizeof(a)) != 0;
		::close(fd);
		if (taken)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

} // namespace zt::test
