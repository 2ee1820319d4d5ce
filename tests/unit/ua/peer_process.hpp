// The peer program as a test's child with pipes on its stdin and stdout,
// run under the peer guard and stopped through its PID.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "peer_spawn.hpp"

namespace zt::test {

// The peer program as the test's child with pipes on stdin and stdout.
class PeerProcess {
      public:
	~PeerProcess()
	{
		stop();
	}

	bool start(const std::vector<std::string> &args)
	{
		int in[2], out[2];
		if (pipe(in) || pipe(out))
			return false;
		PeerIo io;
		io.in_fd = in[0];
		io.out_fd = out[1];
		io.close_fds = {in[1], out[0]};
		pid_ = spawn_peer(args, io);
		if (pid_ < 0) {
			for (int fd : {in[0], in[1], out[0], out[1]})
				close(fd);
			return false;
		}
		close(in[0]);
		close(out[1]);
		in_ = in[1];
		out_ = out[0];
		fcntl(out_, F_SETFL, O_NONBLOCK);
		return true;
	}

	void cmd(const std::string &line)
	{
		const std::string l = line + "\n";
		ASSERT_EQ(write(in_, l.data(), l.size()),
			  static_cast<ssize_t>(l.size()));
	}

	// Reads whatever the peer printed so far.
	void poll_lines()
	{
		char buf[4096];
		ssize_t n;
		while ((n = read(out_, buf, sizeof(buf))) > 0) {
			part_.append(buf, static_cast<size_t>(n));
			size_t nl;
			while ((nl = part_.find('\n')) != std::string::npos) {
				lines.push_back(part_.substr(0, nl));
				part_.erase(0, nl + 1);
			}
		}
	}

	size_t count(const std::string &prefix)
	{
		poll_lines();
		return std::count_if(lines.begin(), lines.end(),
				     [&](const std::string &l) {
					     return l.rfind(prefix, 0) == 0;
				     });
	}

	void stop()
	{
		if (pid_ <= 0)
			return;
		(void)stop_peer(pid_, SIGTERM, std::chrono::milliseconds(5000));
		pid_ = -1;
		close(in_);
		close(out_);
	}

	std::vector<std::string> lines;

      private:
	pid_t pid_ = -1;
	int in_ = -1, out_ = -1;
	std::string part_;
};

} // namespace zt::test
