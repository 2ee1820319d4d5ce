// No peer outlives its test. A test process that holds real peers is
// killed with SIGKILL, as ctest kills a test at its timeout (no destructor,
// no trap runs), and then nothing it started may be left: not the peers,
// not what they started themselves (kamailio's workers), and no port they
// held. One row per way the tests start peers: the C++ runners (kamailio,
// sipp, PulseAudio, the user-agent peer program) and the call scripts'
// shell functions (kamailio and a call driver).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kamailio_registrar.hpp"
#include "peer_process.hpp"
#include "pulse_server.hpp"

namespace zt::test {
namespace {

// Every process below pid, children first seen through each thread.
std::vector<pid_t> descendants(pid_t pid)
{
	std::vector<pid_t> out;
	std::vector<pid_t> todo = ChildProcess::children(pid);
	while (!todo.empty()) {
		const pid_t p = todo.back();
		todo.pop_back();
		out.push_back(p);
		for (pid_t c : ChildProcess::children(p))
			todo.push_back(c);
	}
	return out;
}

// Gone, or a zombie waiting for init.
bool gone(pid_t pid)
{
	std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
	std::string text;
	if (!std::getline(st, text))
		return true;
	const size_t paren = text.rfind(')');
	return paren == std::string::npos || paren + 2 >= text.size() ||
	       text[paren + 2] == 'Z';
}

std::string command_of(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
	std::string c;
	std::getline(in, c);
	return c;
}

bool udp_port_free(uint16_t port)
{
	const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	a.sin_port = htons(port);
	const bool ok =
		::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
	::close(fd);
	return ok;
}

// Reads one line from fd within ms; empty on timeout or end.
std::string read_line(int fd, int ms)
{
	std::string line;
	const auto end = std::chrono::steady_clock::now() +
			 std::chrono::milliseconds(ms);
	while (std::chrono::steady_clock::now() < end) {
		pollfd p{fd, POLLIN, 0};
		if (::poll(&p, 1, 100) <= 0)
			continue;
		char c = 0;
		if (::read(fd, &c, 1) != 1)
			break;
		if (c == '\n')
			return line;
		line.push_back(c);
	}
	return {};
}

// A holder: the test process of a row. It starts its peers, prints
// "READY <udp port> [<directory to remove>]" on fd and then waits to be
// killed.
struct HolderRow {
	const char *name;
	// The names of processes that must be among the holder's
	// descendants once it is ready (a name twice: at least two).
	std::vector<std::string> expected;
	std::function<pid_t(int fd)> start;
};

void PrintTo(const HolderRow &row, std::ostream *os)
{
	*os << row.name;
}

// Runs `body` in a forked copy of this (single-threaded) test process.
pid_t fork_holder(int fd, const std::function<uint16_t()> &body)
{
	const pid_t pid = ::fork();
	if (pid != 0)
		return pid;
	const uint16_t port = body();
	const std::string line = "READY " + std::to_string(port) + "\n";
	if (::write(fd, line.data(), line.size()) < 0)
		::_exit(1);
	for (;;)
		::pause();
}

pid_t cpp_runners(int fd)
{
	return fork_holder(fd, [] {
		static KamailioRegistrar kamailio;
		kamailio.set_workers(2);
		if (!kamailio.start())
			return uint16_t{0};

		static ChildProcess sipp;
		const uint16_t sipp_port = free_udp_port();
		if (!sipp.start({ZT_SIPP, "-sn", "uas", "-i", "127.0.0.1", "-p",
				 std::to_string(sipp_port), "-nostdin"}) ||
		    !wait_udp_bound(sipp_port, 10000))
			return uint16_t{0};

		static std::string pulse_dir =
			std::filesystem::temp_directory_path() /
			("zt_lifetime_pulse_" + std::to_string(::getpid()));
		std::filesystem::create_directories(pulse_dir);
		static PulseServer pulse(pulse_dir);
		if (!pulse.start())
			return uint16_t{0};

		static PeerProcess ua_peer;
		if (!ua_peer.start({ZT_UA_PEER, "--user", "alice", "--source",
				    "/nonexistent-tx.wav", "--player",
				    "/nonexistent-rx.wav"}))
			return uint16_t{0};
		for (int i = 0; i < 200 && ua_peer.count("READY ") == 0; ++i)
			std::this_thread::sleep_for(
				std::chrono::milliseconds(50));
		return kamailio.port();
	});
}

pid_t call_scripts(int fd)
{
	const pid_t pid = ::fork();
	if (pid != 0)
		return pid;
	::dup2(fd, 1);
	// The holder's own shell is the test process: `exec` keeps its pid,
	// so the guards go on watching it while it sleeps.
	const std::string script =
		"set -e; source \"$ROOT/scripts/lib-calls.sh\"; trap - EXIT; "
		"start_kamailio; "
		"start_driver b 1002 1001 \"$WORK/b.json\" --calls 1 "
		"--alternate second --wait-ms 600000; "
		"await_registered \"$WORK/b.json\" \"$DRIVER_PID\"; "
		"echo \"READY $KAMAILIO_PORT $WORK\"; "
		"exec sleep 600";
	::setenv("ROOT", ZT_ROOT_DIR, 1);
	::setenv("BUILD_DIR", ZT_BUILD_DIR, 1);
	::execl("/bin/bash", "bash", "-c", script.c_str(), (char *)nullptr);
	::_exit(127);
}

class PeerLifetime : public ::testing::TestWithParam<HolderRow> {};

TEST_P(PeerLifetime, KilledTestLeavesNoPeer)
{
	const HolderRow &row = GetParam();
	int p[2];
	ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
	const pid_t holder = row.start(p[1]);
	::close(p[1]);
	ASSERT_GT(holder, 0);

	const std::string ready = read_line(p[0], 60000);
	::close(p[0]);
	const std::vector<pid_t> started = descendants(holder);
	// Killed at once, as ctest kills a test at its timeout.
	::kill(holder, SIGKILL);
	::waitpid(holder, nullptr, 0);
	// What the holder left on disk (no clean-up of its own ran).
	std::error_code ec;
	const auto tmp = std::filesystem::temp_directory_path();
	const std::string tag = std::to_string(holder);
	std::filesystem::remove_all(tmp / ("zt_kamailio_" + tag + "_1"), ec);
	std::filesystem::remove_all(tmp / ("zt_lifetime_pulse_" + tag), ec);
	if (const size_t dir = ready.find(' ', 6); dir != std::string::npos)
		std::filesystem::remove_all(ready.substr(dir + 1), ec);

	ASSERT_EQ(ready.rfind("READY ", 0), 0u) << "the holder did not start";
	const auto port = static_cast<uint16_t>(std::stoi(ready.substr(6)));
	ASSERT_NE(port, 0) << "a peer did not start";

	std::vector<std::string> names;
	names.reserve(started.size());
	for (pid_t pid : started)
		names.push_back(command_of(pid));
	for (const auto &want : row.expected)
		EXPECT_GE(std::count(names.begin(), names.end(), want),
			  std::count(row.expected.begin(), row.expected.end(),
				     want))
			<< want << " was not running";

	const auto deadline = std::chrono::steady_clock::now() +
			      std::chrono::seconds(10);
	std::vector<pid_t> left = started;
	while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
		std::erase_if(left, gone);
		if (!left.empty())
			std::this_thread::sleep_for(
				std::chrono::milliseconds(20));
	}
	for (pid_t pid : left) {
		ADD_FAILURE() << "left running: " << pid << " ("
			      << command_of(pid) << ")";
		::kill(pid, SIGKILL);
	}
	EXPECT_TRUE(udp_port_free(port)) << "port " << port << " still held";
}

INSTANTIATE_TEST_SUITE_P(
	Holders, PeerLifetime,
	::testing::Values(HolderRow{"cpp_runners",
				    {"zt_peer_guard", "kamailio", "kamailio",
				     "sipp", "pulseaudio", "zt_ua_peer"},
				    cpp_runners},
			  HolderRow{"call_scripts",
				    {"zt_peer_guard", "kamailio", "kamailio",
				     "zt_call_driver"},
				    call_scripts}),
	[](const ::testing::TestParamInfo<HolderRow> &i) {
		return std::string(i.param.name);
	});

} // namespace
} // namespace zt::test
