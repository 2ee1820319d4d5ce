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

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

inline std::vector<int16_t> capture(const std::string &device, double seconds)
{
	const std::string file = ::testing::TempDir() + "zt-capture-" +
				 std::to_string(getpid()) + "-" + device +
				 ".raw";
	std::remove(file.c_str());
	const std::string cmd =
		"timeout " + std::to_string(seconds) + " parec -d " + device +
		" --raw --latency-msec=20 --format=s16le --rate=8000 "
		"--channels=1 > " +
		file;
	(void)std::system(cmd.c_str());
	std::ifstream f(file, std::ios::binary);
	std::string all((std::istreambuf_iterator<char>(f)),
			std::istreambuf_iterator<char>());
	std::remove(file.c_str());
	std::vector<int16_t> s(all.size() / 2);
	memcpy(s.data(), all.data(), s.size() * 2);
	return s;
}

// The first `count` samples the device delivers, however long parec takes
// to start on a loaded machine; fewer only when `limit_s` seconds pass
// first.  Leaving the pipe ends parec at its next write.
inline std::vector<int16_t> capture_samples(const std::string &device,
					    size_t count, double limit_s = 30)
{
	const std::string cmd =
		"timeout " + std::to_string(limit_s) + " parec -d " + device +
		" --raw --latency-msec=20 --format=s16le --rate=8000 "
		"--channels=1 2>/dev/null";
	std::vector<int16_t> s(count);
	FILE *p = popen(cmd.c_str(), "r");
	if (p == nullptr)
		return {};
	s.resize(fread(s.data(), sizeof(int16_t), count, p));
	pclose(p);
	return s;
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
