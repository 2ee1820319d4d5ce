// Two product instances in two processes (feature state is process-wide)
// on 127.0.0.1: both register with kamailio, one calls the other through
// it and transfers it blind to a number that kamailio relays to sipp.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <zintaro/sip_core.h>

#include "kamailio_registrar.hpp"
#include "peer_process.hpp"

namespace zt::test {
namespace {

// Waits (real time) until the peer printed a line starting with prefix.
bool wait_line(PeerProcess &p, const std::string &prefix,
	       unsigned max_ms = 20000)
{
	for (unsigned t = 0; t < max_ms; t += 10) {
		if (p.count(prefix) != 0)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return p.count(prefix) != 0;
}

std::string dump(PeerProcess &p)
{
	p.poll_lines();
	std::string all;
	for (const std::string &l : p.lines)
		all += l + "\n";
	return all;
}

std::string slurp(const std::string &path)
{
	std::ifstream f(path);
	return std::string(std::istreambuf_iterator<char>(f), {});
}

class ProductPeers : public ::testing::Test {
      protected:
	void SetUp() override
	{
		ASSERT_TRUE(KamailioRegistrar::installed());
		ASSERT_EQ(::access(ZT_SIPP, X_OK), 0) << "sipp is required";
		dir = std::filesystem::temp_directory_path() /
		      ("zt_product_peers_" + std::to_string(::getpid()));
		for (const char *d : {"a", "b"})
			std::filesystem::create_directories(dir / d);
	}
	void TearDown() override
	{
		a.stop();
		b.stop();
		target.stop();
		kam.stop();
		std::error_code ec;
		std::filesystem::remove_all(dir, ec);
	}
	void start_peer(PeerProcess &p, const char *name, const char *login)
	{
		ASSERT_TRUE(p.start(
			{ZT_PRODUCT_PEER, "--dir", (dir / name).string()}));
		ASSERT_TRUE(wait_line(p, "READY")) << dump(p);
		p.cmd(std::string("register ") + login + " " +
		      std::to_string(kam.port()));
		ASSERT_TRUE(wait_line(
			p, "STATE " + std::to_string(SIP_CORE_STATE_RUNNING)))
			<< dump(p);
	}
	std::string all()
	{
		return "A:\n" + dump(a) + "B:\n" + dump(b) + "target:\n" +
		       slurp(target_trace) + slurp(target_log) +
		       slurp(kam.log());
	}

	std::filesystem::path dir;
	KamailioRegistrar kam;
	ChildProcess target;
	PeerProcess a, b;
	std::string target_trace, target_log;
};

TEST_F(ProductPeers, BlindTransferMovesTheCalledPartyToTheTarget)
{
	const uint16_t target_port = free_udp_port();
	// Several workers: the REFER's 202 and the first NOTIFY pass kamailio
	// and may overtake each other.
	kam.set_workers(4);
	ASSERT_TRUE(kam.start({"FAR_END=\"sip:127.0.0.1:" +
			       std::to_string(target_port) + "\""}));
	target_trace = (dir / "target_messages.log").string();
	target_log = (dir / "target.log").string();
	ASSERT_TRUE(target.start(
		{ZT_SIPP, "-sf",
		 std::string(ZT_PRODUCT_SIPP_DIR) + "/xferee_target_answer.xml",
		 "-i", "127.0.0.1", "-p", std::to_string(target_port), "-m",
		 "1", "-key", "mport", std::to_string(free_udp_port()),
		 "-timeout", "40s", "-timeout_error", "-nostdin", "-trace_msg",
		 "-message_file", target_trace},
		target_log));
	start_peer(a, "a", "101");
	start_peer(b, "b", "102");
	ASSERT_FALSE(HasFatalFailure());
	// Both bindings are in place once the registrar logged them.
	for (int i = 0;
	     i < 200 &&
	     (slurp(kam.log()).find("user=102") == std::string::npos ||
	      slurp(kam.log()).find("user=101") == std::string::npos);
	     ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	std::this_thread::sleep_for(std::chrono::milliseconds(300));

	a.cmd("dial 102");
	ASSERT_TRUE(wait_line(b, "CALL state=1 ")) << all();
	b.cmd("accept");
	ASSERT_TRUE(wait_line(a, "CALL state=6 ")) << all();
	ASSERT_TRUE(wait_line(b, "CALL state=6 ")) << all();

	a.cmd("blind 200");
	ASSERT_TRUE(wait_line(a, "BTR1 direction=1 phase=3 code=202")) << all();
	ASSERT_TRUE(wait_line(b, "BTR1 direction=2 phase=3 code=200 user=200 "
				 "by=101"))
		<< all();
	// The transferor's leg ended; the transferee's call went on, now
	// with the target, without ever ending in between.
	ASSERT_TRUE(wait_line(a, "CALL state=8 ")) << all();
	EXPECT_EQ(0u, b.count("CALL state=8 ")) << all();
	EXPECT_EQ(0u, b.count("CALL state=9 ")) << all();
	EXPECT_NE(0u, b.count("NOTE BLIND_REFER shape=URI count=ONE "
			      "scheme=SIP host=ALLOWED user=NUMBER"))
		<< all();

	b.cmd("hangup");
	ASSERT_TRUE(wait_line(b, "CALL state=8 ")) << all();
	for (int i = 0; i < 1000 && target.running(); ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_EQ(0, target.exit_code()) << all();
	EXPECT_NE(std::string::npos,
		  slurp(target_trace).find("Referred-By: <sip:101@127.0.0.1"))
		<< all();
}

} // namespace
} // namespace zt::test
