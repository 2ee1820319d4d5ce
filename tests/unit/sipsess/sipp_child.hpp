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

#include <cstdint>
#include <string>
#include <vector>

#include "peer_spawn.hpp"

namespace zt::test {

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
