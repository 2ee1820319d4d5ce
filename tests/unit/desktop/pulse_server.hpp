// A PulseAudio server of a test's own (a socket in a temporary directory,
// null sinks "zt_output" and "zt_other", a 440 Hz sine source "zt_sine"),
// started and stopped by its PID, and the command-line clients' helpers.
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
		pid_ = fork();
		if (pid_ == 0) {
			setenv("HOME", dir_.c_str(), 1);
			setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
			FILE *log = freopen((dir_ + "/pa.log").c_str(), "a",
					    stderr);
			(void)log;
			const std::string unix_mod =
				"module-native-protocol-unix socket=" +
				socket() + " auth-anonymous=1";
			execlp("pulseaudio", "pulseaudio", "-n",
			       "--daemonize=no", "--exit-idle-time=-1",
			       "--use-pid-file=no", "--log-target=stderr", "-L",
			       unix_mod.c_str(), "-L",
			       "module-null-sink sink_name=zt_output", "-L",
			       "module-null-sink sink_name=zt_other", "-L",
			       "module-sine-source source_name=zt_sine "
			       "frequency=440",
			       (char *)nullptr);
			_exit(127);
		}
		if (pid_ < 0)
			return false;
		// ready when the socket accepts a connection
		for (int i = 0; i < 200; i++) {
			int st;
			if (waitpid(pid_, &st, WNOHANG) == pid_) {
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
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
		pid_ = -1;
	}

	void stop()
	{
		if (pid_ <= 0)
			return;
		kill(pid_, SIGTERM);
		for (int i = 0; i < 100; i++) {
			if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
				pid_ = -1;
				return;
			}
			usleep(20000);
		}
		kill_now();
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
