// sipp (Debian's sip-tester) as a child process of a test: started with
// its arguments, its output in a log file, stopped by its PID.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

extern char **environ;

namespace zt::test {

inline uint16_t free_udp_port()
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(a);
	uint16_t port = 0;
	if (fd >= 0 &&
	    0 == bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) &&
	    0 == getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len))
		port = ntohs(a.sin_port);
	if (fd >= 0)
		close(fd);
	return port;
}

// sipp as a child process.
class Sipp {
      public:
	explicit Sipp(std::vector<std::string> args)
	{
		std::vector<char *> argv;
		argv.push_back(const_cast<char *>(ZT_SIPP));
		for (auto &a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY,
						 0);
		log_ = std::string(ZT_SIPP_LOG_DIR) + "/sipp_" +
		       std::to_string(getpid()) + ".log";
		posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(),
						 O_WRONLY | O_CREAT | O_TRUNC,
						 0600);
		posix_spawn_file_actions_adddup2(&fa, 1, 2);
		if (posix_spawn(&pid_, ZT_SIPP, &fa, nullptr, argv.data(),
				environ))
			pid_ = -1;
		posix_spawn_file_actions_destroy(&fa);
	}
	~Sipp()
	{
		if (pid_ > 0 && !done_) {
			kill(pid_, SIGTERM);
			(void)waitpid(pid_, &status_, 0);
		}
	}
	bool started() const
	{
		return pid_ > 0;
	}
	bool exited()
	{
		if (done_)
			return true;
		if (waitpid(pid_, &status_, WNOHANG) == pid_)
			done_ = true;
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
