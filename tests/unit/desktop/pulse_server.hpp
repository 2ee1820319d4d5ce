// A PulseAudio server of a test's own (a socket in a temporary directory,
// null sinks "zt_output" and "zt_other", a 440 Hz sine source "zt_sine"),
// started under the peer guard and stopped through its PID, and the
// command-line clients' helpers.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "peer_spawn.hpp"

namespace zt::test {

inline std::string run(const std::string &cmd)
{
	std::string out;
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	pclose(p);
	return out;
}

// What parec records from `device` (8 kHz mono), read through a pipe: up to
// `count` samples, fewer when `limit_s` seconds pass first.  Leaving the
// pipe ends parec at its next write.
inline std::vector<int16_t> read_parec(const std::string &device,
				       double limit_s, size_t count)
{
	const std::string cmd =
		"timeout " + std::to_string(limit_s) + " parec -d " + device +
		" --raw --latency-msec=20 --format=s16le --rate=8000 "
		"--channels=1 2>/dev/null";
	std::vector<int16_t> s;
	FILE *p = popen(cmd.c_str(), "r");
	if (p == nullptr)
		return s;
	int16_t buf[4096];
	while (s.size() < count) {
		const size_t got =
			fread(buf, sizeof(int16_t),
			      std::min(count - s.size(), std::size(buf)), p);
		if (got == 0)
			break;
		s.insert(s.end(), buf, buf + got);
	}
	pclose(p);
	return s;
}

// Everything the device delivers in `seconds` of wall time.
inline std::vector<int16_t> capture(const std::string &device, double seconds)
{
	return read_parec(device, seconds, SIZE_MAX);
}

// The first `count` samples the device delivers, however long parec takes
// to start on a loaded machine; fewer only when `limit_s` seconds pass
// first.
inline std::vector<int16_t> capture_samples(const std::string &device,
					    size_t count, double limit_s = 30)
{
	return read_parec(device, limit_s, count);
}

// A PulseAudio server of our own.
class PulseServer {
      public:
	explicit PulseServer(std::string dir) : dir_(std::move(dir))
	{}
	~PulseServer()
	{
		stop();
	}

	std::string socket() const
	{
		return dir_ + "/native";
	}

	bool start()
	{
		unlink(socket().c_str());
		const std::string unix_mod =
			"module-native-protocol-unix socket=" + socket() +
			" auth-anonymous=1";
		PeerIo io;
		io.err_path = dir_ + "/pa.log";
		io.env = {"HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_};
		const std::string sine =
			"module-sine-source source_name=zt_sine frequency=440";
		pid_ = spawn_peer({"pulseaudio", "-n", "--daemonize=no",
				   "--exit-idle-time=-1", "--use-pid-file=no",
				   "--log-target=stderr", "-L", unix_mod, "-L",
				   "module-null-sink sink_name=zt_output", "-L",
				   "module-null-sink sink_name=zt_other", "-L",
				   sine},
				  io);
		if (pid_ < 0)
			return false;
		// ready when the socket accepts a connection
		for (int i = 0; i < 200; i++) {
			if (peer_ended(pid_)) {
				stop_peer(pid_, 0);
				pid_ = -1;
				return false;
			}
			if (accepts())
				return true;
			usleep(50000);
		}
		return false;
	}

	void kill_now()
	{
		if (pid_ <= 0)
			return;
		stop_peer(pid_, 0, std::chrono::milliseconds(0));
		pid_ = -1;
	}

	void stop()
	{
		if (pid_ <= 0)
			return;
		stop_peer(pid_, SIGTERM, std::chrono::milliseconds(2000));
		pid_ = -1;
	}

      private:
	bool accepts() const
	{
		const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_un a{};
		a.sun_family = AF_UNIX;
		strncpy(a.sun_path, socket().c_str(), sizeof(a.sun_path) - 1);
		const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a),
					sizeof(a)) == 0;
		close(fd);
		return ok;
	}

	std::string dir_;
	pid_t pid_ = -1;
};

} // namespace zt::test
