// The registrar keepalive and the registration diagnostics against
// kamailio on 127.0.0.1, started by the test and stopped by its PID.
#include "kamailio_registrar.hpp"
#include "route_fixture.hpp"

#include <algorithm>
#include <fstream>
#include <regex>
#include <unistd.h>

namespace zt::test {
namespace {

// Runs the product's registration against a real registrar and checks the outcome through context
// counters, backend values and diagnostic text. Each test starts the registrar and the account
// through start_with(), registers, and waits for the backend before it looks at anything else.
class RouteKamailio : public RouteFixture {
      protected:
	void SetUp() override
	{
		RouteFixture::SetUp();
		// The test must run wherever the suite runs: no skip.
		ASSERT_TRUE(KamailioRegistrar::installed());
	}

	// The registrar must be up first, because its port goes into the account's address.
	void start_with(const std::vector<std::string> &defines,
			const char *password)
	{
		ASSERT_TRUE(kamailio.start(defines)) << kamailio.log();
		start_at("<sip:alice@127.0.0.1:" +
				 std::to_string(kamailio.port()) +
				 ">;regint=600",
			 password);
	}

	KamailioRegistrar kamailio;
};

TEST_F(RouteKamailio, ProbeAnsweredWithMethodNotAllowed)
{
	start_with({}, "zt-test-password");
	ASSERT_EQ(real_api.ua_register(ctx(), ua), 0);
	ASSERT_TRUE(wait_backend(2, 5000));
	ASSERT_EQ(real_context.product_keepalive_active, 1u);
	// mkstemp writes the chosen name into this array, so it cannot be a string literal.
	char path[] = "/tmp/zt_route_traceXXXXXX";
	const int fd = ::mkstemp(path); // owner-only, as the trace demands
	ASSERT_GE(fd, 0);
	ASSERT_EQ(sip_core_baresip_z003_trace_fd_set(fd), 0);
	// Sampled before the clock moves, so the check counts just the one packet added by the 25 s.
	const uint64_t packets = real_context.product_keepalive_packets;
	advance(25000);
	EXPECT_EQ(real_context.product_keepalive_packets, packets + 1);
	// The answer comes from another process over a real socket, so the loop has to run until the
	// attempt count falls back to 0.
	ASSERT_TRUE(loop.run_until(
		[] { return real_context.product_probe_attempt == 0; }, 3000));
	advance(6500);
	// A 405 counts as an answer: 6.5 s later the backend holds no 3 and the keepalive is still
	// active.
	EXPECT_EQ(std::count(backend.begin(), backend.end(), 3u), 0);
	EXPECT_EQ(real_context.product_keepalive_active, 1u);

	EXPECT_EQ(sip_core_baresip_z003_trace_fd_set(-1), 0);
	std::ifstream in(path);
	const std::string trace((std::istreambuf_iterator<char>(in)),
				std::istreambuf_iterator<char>());
	::close(fd);
	::unlink(path);
	EXPECT_TRUE(std::regex_search(
		trace,
		std::regex(R"(\d+\.\d{3} OPTIONS_PROBE event=TX )"
			   R"(attempt=1 code=0 bytes=\d+ elapsed_ms=0\n)")))
		<< trace;
	EXPECT_TRUE(std::regex_search(
		trace, std::regex(R"(OPTIONS_PROBE event=RX attempt=1 )"
				  R"(code=405 bytes=\d+ elapsed_ms=0\n)")))
		<< trace;
	// The probe itself is never a traced SIP datagram.
	EXPECT_EQ(trace.find("TX OPTIONS"), std::string::npos);
}

TEST_F(RouteKamailio, WrongPasswordDiagnostics)
{
	// WITH_SHA256 is what the algorithm=SHA256 check at the end relies on.
	start_with({"WITH_SHA256"}, "not-the-password");
	ASSERT_EQ(real_api.ua_register(ctx(), ua), 0);
	ASSERT_TRUE(wait_backend(3, 5000));
	EXPECT_EQ(sip_core_baresip_registration_result_take(), 401);
	const auto note = std::find_if(
		notes.begin(), notes.end(), [](const std::string &n) {
			return n.rfind("REGISTER_FAILURE", 0) == 0;
		});
	ASSERT_NE(note, notes.end());
	// The first REGISTER is challenged and the one with credentials is challenged again, hence
	// challenges=2. The prefix stops at nonce_changed=, leaving its value open.
	EXPECT_EQ(note->rfind("REGISTER_FAILURE code=401 prior=N challenges=2 "
			      "credentials=T stale=NONE nonce_changed=",
			      0),
		  0u)
		<< *note;
	EXPECT_NE(note->find(" algorithm=SHA256 qop=AUTH start_step=REGISTER "
			     "errno=0 success_age_ms=-1"),
		  std::string::npos)
		<< *note;
}

} // namespace
} // namespace zt::test
