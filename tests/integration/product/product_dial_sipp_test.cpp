// An outgoing call of the product layer to sipp as the called side
// (started by the test, stopped by its PID), reached through the account's
// outbound proxy: the INVITE as it left, read from sipp's message log.
#include "product_fixture.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "child_process.hpp"
#include "outbound_dialer.hpp"

namespace zt::test {
namespace {

// The header names of the first INVITE in a sipp message log.
std::vector<std::string> invite_lines(const std::string &log)
{
	std::vector<std::string> lines;
	const size_t start = log.find("INVITE sip:");
	if (start == std::string::npos)
		return lines;
	// If the log has no blank line yet, end is npos and substr stops at the end of the log, so a
	// cut-off INVITE still gives its lines.
	const size_t end = log.find("\r\n\r\n", start);
	std::istringstream in(log.substr(start, end - start));
	for (std::string line; std::getline(in, line);) {
		// getline splits at the line feed only, so the carriage return of each SIP line is still
		// there.
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		lines.push_back(line);
	}
	return lines;
}

class DialSipp : public ProductFixture {
      protected:
	void SetUp() override
	{
		ASSERT_EQ(::access(ZT_SIPP, X_OK), 0) << "sipp is required";
		ProductFixture::SetUp();
		start();
		messages = ::testing::TempDir() + "zt_dial_sipp_" +
			   std::to_string(::getpid()) + ".msg";
		// The test reads the first INVITE in the log, so one left under the same name must not be
		// found.
		std::remove(messages.c_str());
	}
	void TearDown() override
	{
		sipp.stop();
		// The display names outlive the fixture; a name left here would show up in a later test's
		// calls.
		for (auto &name : product_display_name)
			name[0] = '\0';
		ProductFixture::TearDown();
		std::remove(messages.c_str());
	}
	bool run_sipp(uint16_t port)
	{
		// With -m 1 sipp exits after one call, which the test waits for; -timeout_error turns a
		// call that never came into a failing exit code.
		return sipp.start(
			{ZT_SIPP, "-sf",
			 std::string(ZT_PRODUCT_SIPP_DIR) + "/uas_busy.xml",
			 "-i", "127.0.0.1", "-p", std::to_string(port), "-m",
			 "1", "-timeout", "20s", "-timeout_error", "-nostdin",
			 "-trace_msg", "-message_file", messages});
	}

	ChildProcess sipp;
	std::string messages;
};

TEST_F(DialSipp, InviteCarriesOnlyTheProductsLinesAndNamesThePort)
{
	const uint16_t port = free_udp_port();
	ASSERT_NE(port, 0);
	ASSERT_TRUE(run_sipp(port));
	// The dial must not start before sipp has its socket, or the first INVITE would meet a closed
	// port.
	ASSERT_TRUE(wait_udp_bound(port, 10000));

	struct ua *dialer = outbound_dialer(ctx(), "carol", port);
	ASSERT_NE(dialer, nullptr);
	// The dialer is bound as account 2, whose name is at index 1.
	std::snprintf(product_display_name[1], sizeof(product_display_name[1]),
		      "%s", "Front Desk");

	struct call *call = nullptr;
	const std::string target = "200#";
	ASSERT_EQ(real_call_api.call_dial(
			  real_call_api.context, dialer,
			  reinterpret_cast<const uint8_t *>(target.data()),
			  static_cast<uint32_t>(target.size()), &call),
		  0);
	ASSERT_NE(call, nullptr);
	ASSERT_TRUE(loop.run_until([&] { return !sipp.running(); }, 10000));
	EXPECT_EQ(sipp.exit_code(), 0);
	EXPECT_EQ(features::route_notes(),
		  std::vector<std::string>{"ROUTE_OUT net=N reason=NO_CORE"});

	const auto lines = invite_lines(slurp(messages));
	ASSERT_FALSE(lines.empty()) << slurp(messages);
	// The dialled "200#" leaves without its "#", and the URI names port 5060, not the proxy port
	// sipp listens on.
	EXPECT_EQ(lines[0], "INVITE sip:200@127.0.0.1:5060 SIP/2.0");
	bool from_seen = false;
	for (size_t i = 1; i < lines.size(); i++) {
		const std::string name = lines[i].substr(0, lines[i].find(':'));
		SCOPED_TRACE(lines[i]);
		EXPECT_NE(name, "Allow");
		EXPECT_NE(name, "Supported");
		EXPECT_NE(name, "Require");
		// rfind with position 0 gives 0 only for a name that begins with "X-".
		EXPECT_NE(name.rfind("X-", 0), 0u);
		if (name == "From") {
			from_seen = true;
			// The tag differs from call to call, so only the text before it is compared.
			EXPECT_EQ(lines[i].rfind("From: \"Front Desk\" <sip:"
						 "carol@127.0.0.1>;tag=",
						 0),
				  0u);
		}
	}
	// Without this an INVITE lacking a From line would pass the loop unnoticed.
	EXPECT_TRUE(from_seen);
}

} // namespace
} // namespace zt::test
