// kamailio as a registrar on 127.0.0.1, run by a test as its child from
// tests/integration/kamailio/registrar.cfg (ZT_KAMAILIO_CFG) on a free
// UDP port and stopped by its PID.  Defines switch optional parts of the
// configuration (WITH_SHA256, WITH_DATE).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace zt::test {

class KamailioRegistrar {
      public:
	static constexpr const char *kBinary = "/usr/sbin/kamailio";

	static bool installed()
	{
		return ::access(kBinary, X_OK) == 0;
	}

	~KamailioRegistrar()
	{
		stop();
	}

	// Starts kamailio and waits until it listens; false on failure.
	bool start(const std::vector<std::string> &defines = {})
	{
		// A free port can be taken by another test between our probe
		// and kamailio's bind, and a loaded machine starts it slowly:
		// try a few fresh ports before giving up.
		for (int attempt = 0; attempt < 3; attempt++) {
			if (start_once(defines))
				return true;
			stop();
		}
		return false;
	}

	// UDP worker processes (kamailio's own default when 0): with
	// several, two messages that arrive back to back may leave in the
	// other order, as on a real network.
	void set_workers(unsigned n)
	{
		workers_ = n;
	}

	bool start_once(const std::vector<std::string> &defines)
	{
		// One directory per instance: a test may run two registrars.
		static unsigned instances = 0;
		rundir_ = std::filesystem::temp_directory_path() /
			  ("zt_kamailio_" + std::to_string(::getpid()) + "_" +
			   std::to_string(++instances));
		std::filesystem::create_directories(rundir_);
		port_ = free_udp_port();
		if (!port_)
			return false;

		std::vector<std::string> argv = {kBinary,
						 "-f",
						 ZT_KAMAILIO_CFG,
						 "-l",
						 "udp:127.0.0.1:" +
							 std::to_string(port_),
						 "-Y",
						 rundir_.string(),
						 "-w",
						 rundir_.string(),
						 "-m",
						 "32",
						 "-M",
						 "4",
						 "-DD",
						 "-E"};
		if (workers_ != 0) {
			argv.push_back("-n");
			argv.push_back(std::to_string(workers_));
		}
		for (const auto &d : defines) {
			argv.push_back("-A");
			argv.push_back(d);
		}
		log_ = (rundir_ / "kamailio.log").string();
		if (!proc_.start(argv, log_))
			return false;
		return wait_udp_bound(port_, 15000);
	}

	void stop()
	{
		proc_.stop();
		if (!rundir_.empty()) {
			std::error_code ec;
			std::filesystem::remove_all(rundir_, ec);
			rundir_.clear();
		}
	}

	uint16_t port() const
	{
		return port_;
	}
	const std::string &log() const
	{
		return log_;
	}

      private:
	ChildProcess proc_;
	std::filesystem::path rundir_;
	std::string log_;
	uint16_t port_ = 0;
	unsigned workers_ = 0;
};

} // namespace zt::test
