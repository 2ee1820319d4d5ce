// A wire trace attached to an owner-only temporary file, and the lines
// it holds.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sip_core_baresip_api.h"
#include "sip_core_baresip_trace.h"

class Trace : public ::testing::Test {
      protected:
	std::string path;
	int fd = -1;

	void SetUp() override
	{
		ASSERT_EQ(0, sip_core_baresip_z003_trace_fd_set(-1));
		char name[] = "/tmp/zt_trace_XXXXXX";
		fd = mkstemp(name); // owner-only, 0600
		ASSERT_GE(fd, 0);
		path = name;
	}
	void TearDown() override
	{
		(void)sip_core_baresip_z003_trace_fd_set(-1);
		if (fd >= 0)
			close(fd);
		unlink(path.c_str());
	}

	void attach()
	{
		ASSERT_EQ(0, sip_core_baresip_z003_trace_fd_set(fd));
	}

	static void feed(bool outgoing, const std::string &datagram)
	{
		z003_trace_packet(
			outgoing,
			reinterpret_cast<const uint8_t *>(datagram.data()),
			datagram.size());
	}

	std::string contents() const
	{
		std::ifstream in(path);
		std::stringstream s;
		s << in.rdbuf();
		return s.str();
	}

	// The lines with their leading time checked and taken off; the
	// untimed dialog observations are left out (dialog_wire_test).
	std::vector<std::string> lines() const
	{
		std::vector<std::string> out;
		std::stringstream s(contents());
		std::string line;
		static const std::regex time("^[0-9]+\\.[0-9]{3} ");
		while (std::getline(s, line)) {
			if (line.rfind("DIALOG_WIRE ", 0) == 0)
				continue;
			std::smatch m;
			EXPECT_TRUE(std::regex_search(line, m, time)) << line;
			out.push_back(m.empty() ? line : m.suffix().str());
		}
		return out;
	}
};
