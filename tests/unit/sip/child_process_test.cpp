// The peer runner used by every test with a real peer: a peer that has to
// be killed takes the processes it started along, so no worker is left
// bound to a port after the test.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "child_process.hpp"

namespace zt::test {
namespace {

bool gone(pid_t pid)
{
	// An orphan is reaped by init; until then it may linger as a zombie.
	for (int i = 0; i < 300; ++i) {
		std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
		std::string skip, state;
		if (!(st >> skip >> skip >> state) || state == "Z")
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

TEST(ChildProcessStop, KilledPeerTakesItsOwnChildrenAlong)
{
	// A peer that ignores SIGTERM (its child inherits that) and has a
	// child of its own, as kamailio has workers.
	const auto file = std::filesystem::temp_directory_path() /
			  ("zt_child_" + std::to_string(::getpid()));
	std::filesystem::remove(file);
	ChildProcess peer;
	ASSERT_TRUE(peer.start({"/bin/sh", "-c",
				"trap '' TERM; sleep 60 & echo $! > " +
					file.string() + "; wait"}));
	pid_t worker = 0;
	for (int i = 0; i < 500 && worker == 0; ++i) {
		std::ifstream in(file);
		long p = 0;
		if (in >> p)
			worker = static_cast<pid_t>(p);
		else
			std::this_thread::sleep_for(
				std::chrono::milliseconds(10));
	}
	ASSERT_NE(worker, 0);
	EXPECT_EQ(ChildProcess::children(peer.pid()),
		  std::vector<pid_t>{worker});
	peer.stop();
	EXPECT_TRUE(gone(worker)) << "worker " << worker << " left running";
	if (!gone(worker))
		::kill(worker, SIGKILL);
	std::filesystem::remove(file);
}

} // namespace
} // namespace zt::test
