// Internal (same-network) routing through whole calls on 127.0.0.1: the
// real core, backend, product layer (session interposer, INVITE gate,
// feature tick) and SIP stack, with sipp as the registrar that tells us
// our public address and as the called side, and a second sipp as an
// internal caller. Each sipp is started by the test and stopped by its PID;
// the library's timers run on the virtual clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <re.h>
#include <baresip.h>

#include "child_process.hpp"
#include "desktop_core.hpp"
#include "net_key.hpp"
#include "sip_core_baresip_api.h"
#include "sip_core_baresip_backend.h"

namespace zt::test {
namespace {

constexpr char kCity[] = "+48221234567";
constexpr char kExtension[] = "201";
constexpr char kLocalIp[] = "192.168.1.20";
constexpr unsigned kPrefix = 24;

// The received headers of every request in a sipp message trace whose
// request line starts with start.
std::vector<std::string> requests(const std::string &trace,
				  const std::string &start)
{
	std::vector<std::string> out;
	for (size_t p = trace.find(start); p != std::string::npos;
	     p = trace.find(start, p + 1)) {
		if (p != 0 && trace[p - 1] != '\n')
			continue;
		size_t end = trace.find("\r\n\r\n", p);
		if (end == std::string::npos)
			end = trace.find("\n\n", p);
		out.push_back(trace.substr(p, end == std::string::npos
						      ? std::string::npos
						      : end - p));
	}
	return out;
}

// The values of every header called name in a message's headers.
std::vector<std::string> header_values(const std::string &msg,
				       const std::string &name)
{
	std::vector<std::string> out;
	const std::string key = "\n" + name + ":";
	for (size_t p = msg.find(key); p != std::string::npos;
	     p = msg.find(key, p + 1)) {
		size_t v = p + key.size();
		while (v < msg.size() && msg[v] == ' ')
			v++;
		const size_t e = msg.find_first_of("\r\n", v);
		out.push_back(msg.substr(v, e - v));
	}
	return out;
}

// The network key both ends of one network compute: the registrar's
// address, the public address it saw and the masked local subnet.
std::string network_key(const std::string &registrar, uint32_t public_ip)
{
	uint32_t local = 0;
	EXPECT_EQ(inet_pton(AF_INET, kLocalIp, &local), 1);
	local = ntohl(local) & ~(0xffffffffu >> kPrefix);
	char text[128];
	std::snprintf(text, sizeof(text), "quorvanex-netkey|%s|%08x|%08x/%u",
		      registrar.c_str(), public_ip, local, kPrefix);
	return expected_key(text);
}

class RouteCalls : public DesktopCoreTest {
      protected:
	void SetUp() override
	{
		ASSERT_EQ(::access(ZT_SIPP, X_OK), 0) << "sipp is required";
		DesktopCoreTest::SetUp();
		sip_core_baresip_set_busy_incoming_handler(on_busy, this);
	}
	void TearDown() override
	{
		if (core != nullptr && state() != SIP_CORE_STATE_IDLE) {
			(void)sip_core_stop(core, generation());
			run([&] { return state() == SIP_CORE_STATE_IDLE; },
			    6000);
		}
		caller.stop();
		registrar.stop();
		sip_core_baresip_internal_attach(nullptr, nullptr, nullptr);
		sip_core_baresip_set_busy_incoming_handler(nullptr, nullptr);
		EXPECT_EQ(sip_core_baresip_internal_settings(0, 0, 0, "", "",
							     "", 0, 0, 0),
			  0);
		DesktopCoreTest::TearDown();
	}

	static void on_busy(const sip_core_incoming_identity_t *id, void *arg)
	{
		static_cast<RouteCalls *>(arg)->busy.push_back(*id);
	}

	std::vector<std::string> sipp_args(const std::string &scenario,
					   uint16_t port,
					   const std::string &trace)
	{
		return {ZT_SIPP,
			"-sf",
			std::string(ZT_PRODUCT_SIPP_DIR) + "/" + scenario,
			"-i",
			"127.0.0.1",
			"-p",
			std::to_string(port),
			"-key",
			"mport",
			std::to_string(free_udp_port()),
			"-nostdin",
			"-trace_msg",
			"-message_file",
			trace};
	}

	// sipp as registrar and called side (refusing internal INVITEs with
	// alt as the alternative route), the core created with internal
	// routing on, started as the extension and running.
	void bring_up(const std::string &alt = std::string("v1;") + kCity)
	{
		registrar_port = free_udp_port();
		auto argv = sipp_args("route_registrar.xml", registrar_port,
				      registrar_trace());
		argv.insert(argv.end(), {"-key", "alt", alt});
		ASSERT_TRUE(registrar.start(argv, (dir / "reg.log").string()));
		ASSERT_TRUE(wait_udp_bound(registrar_port, 10000));
		create();
		sip_core_baresip_internal_attach(
			core, [](void *) {}, nullptr);
		ASSERT_EQ(sip_core_baresip_internal_settings(
				  1, 1, 1, kExtension, kCity, kLocalIp, kPrefix,
				  7, 1),
			  0);
		ASSERT_EQ(start(kExtension, registrar_port),
			  SIP_CORE_RESULT_OK);
		ASSERT_TRUE(run([&] {
			return state() == SIP_CORE_STATE_RUNNING;
		})) << slurp(registrar_trace());
	}
	std::string registrar_trace() const
	{
		return (dir / "reg.msg").string();
	}
	std::string caller_trace() const
	{
		return (dir / "caller.msg").string();
	}
	// The registrar's trace once sipp has ended (its log is complete).
	std::string registrar_said()
	{
		registrar.stop();
		return slurp(registrar_trace());
	}

	sip_core_call_snapshot_v1_t call()
	{
		sip_core_call_snapshot_v1_t s{};
		s.struct_size = sizeof(s);
		s.abi_version = 1;
		EXPECT_EQ(sip_core_call_snapshot(core, &s), SIP_CORE_RESULT_OK);
		return s;
	}
	void drain() override
	{
		DesktopCoreTest::drain();
		sip_core_call_event_v1_t c{};
		c.struct_size = sizeof(c);
		c.abi_version = 1;
		while (sip_core_call_next_event(core, &c) == SIP_CORE_RESULT_OK)
			call_events.push_back(c);
	}
	// The call's events so far, for failure messages.
	std::string history() const
	{
		std::string out;
		for (const auto &e : call_events)
			out += "call " + std::to_string(e.old_state) + "->" +
			       std::to_string(e.new_state) + " end " +
			       std::to_string(e.end_reason) + "\n";
		return out;
	}
	bool call_reached(uint32_t call_state) const
	{
		return std::any_of(call_events.begin(), call_events.end(),
				   [&](const sip_core_call_event_v1_t &e) {
					   return e.new_state == call_state;
				   });
	}
	uint16_t ua_port()
	{
		struct sa la;
		if (sip_transp_laddr(uag_sip(), &la, SIP_TRANSP_UDP, nullptr))
			return 0;
		return sa_port(&la);
	}
	// The internal caller "123" with the network key net, straight to our
	// user agent; waits (real time, clock standing still) for its end.
	void internal_call(const std::string &net)
	{
		auto argv = sipp_args("route_caller.xml", free_udp_port(),
				      caller_trace());
		argv.insert(argv.end(),
			    {"-key", "net", net, "-s", kExtension, "-m", "1",
			     "-timeout", "30s", "-timeout_error",
			     "127.0.0.1:" + std::to_string(ua_port())});
		ASSERT_TRUE(caller.start(argv, (dir / "caller.log").string()));
		ASSERT_TRUE(loop.run_until(
			[&] {
				drain();
				return !caller.running();
			},
			15000));
		drain();
		EXPECT_EQ(caller.exit_code(), 0)
			<< slurp((dir / "caller.log").string())
			<< slurp(caller_trace());
	}

	ChildProcess registrar;
	ChildProcess caller;
	uint16_t registrar_port = 0;
	std::vector<sip_core_call_event_v1_t> call_events;
	std::vector<sip_core_incoming_identity_t> busy;
};

// --- our internal dial ------------------------------------------------------

TEST_F(RouteCalls, RefusedInternalDialIsReroutedToTheCityNumber)
{
	bring_up();
	const uint64_t id = dial("123");
	ASSERT_TRUE(
		run([&] { return call().state == SIP_CORE_CALL_STATE_ACTIVE; },
		    20000))
		<< slurp(registrar_trace());
	// One call all along: it stayed dialing through the reroute.
	EXPECT_EQ(call().call_id, id);
	EXPECT_FALSE(call_reached(SIP_CORE_CALL_STATE_ENDED)) << history();
	EXPECT_FALSE(call_reached(SIP_CORE_CALL_STATE_FAILED));
	EXPECT_NE(call().flags & SIP_CORE_CALL_FLAG_ROUTE_USED, 0u);
	ASSERT_EQ(sip_core_call_hangup(core, run_gen, id), SIP_CORE_RESULT_OK);
	EXPECT_TRUE(run([&] {
		return call().state == SIP_CORE_CALL_STATE_ENDED &&
		       call().end_reason == SIP_CORE_END_HUNG_UP_HERE;
	}));

	const std::string wire = registrar_said();
	const auto internal = requests(wire, "INVITE sip:123@");
	ASSERT_EQ(internal.size(), 1u) << wire;
	const auto nets = header_values(internal[0], "X-Quorvanex-Net");
	ASSERT_EQ(nets.size(), 1u) << internal[0];
	EXPECT_EQ(nets[0].size(), 27u);
	// The public address is the one the registrar's "received" named.
	EXPECT_EQ(nets[0], network_key("127.0.0.1", 0xcb007107));
	const auto rerouted =
		requests(wire, std::string("INVITE sip:") + kCity + "@");
	ASSERT_EQ(rerouted.size(), 1u) << wire;
	EXPECT_TRUE(header_values(rerouted[0], "X-Quorvanex-Net").empty())
		<< rerouted[0];
}

struct BadAlt {
	const char *name;
	const char *alt; // the header's text after "X-Quorvanex-Alt: "
	size_t headers;	 // how many of them the 486 carries
};

void PrintTo(const BadAlt &b, std::ostream *os)
{
	*os << b.name;
}

class RouteCallsBadAlt : public RouteCalls,
			 public ::testing::WithParamInterface<BadAlt> {};

TEST_P(RouteCallsBadAlt, EndsBusyWithoutReroute)
{
	bring_up(GetParam().alt);
	const uint64_t id = dial("123");
	// A refused dial fails with the end reason of its status.
	ASSERT_TRUE(
		run([&] { return call().state == SIP_CORE_CALL_STATE_FAILED; },
		    20000))
		<< history();
	EXPECT_EQ(call().call_id, id);
	EXPECT_EQ(call().end_reason, SIP_CORE_END_BUSY);
	EXPECT_EQ(call().flags & SIP_CORE_CALL_FLAG_ROUTE_USED, 0u);
	// A few more ticks: nothing is dialled after the busy end.
	run([] { return false; }, 3000, 100);
	const std::string wire = registrar_said();
	EXPECT_EQ(requests(wire, "INVITE sip:").size(), 1u) << wire;
	// The refusal carried what the row says.
	const auto refusals = requests(wire, "SIP/2.0 486 Busy Here");
	ASSERT_EQ(refusals.size(), 1u) << wire;
	EXPECT_EQ(header_values(refusals[0], "X-Quorvanex-Alt").size(),
		  GetParam().headers)
		<< refusals[0];
}

INSTANTIATE_TEST_SUITE_P(
	Rows, RouteCallsBadAlt,
	::testing::Values(BadAlt{"TwoHeaders",
				 "v1;+48221234567\r\nX-Quorvanex-Alt: "
				 "v1;+48221234567",
				 2},
			  BadAlt{"TwentyChars", "v1;+4822123456789012", 1},
			  BadAlt{"OtherVersion", "v2;+48221234567", 1},
			  BadAlt{"EightDigits", "v1;22123456", 1}),
	[](const auto &info) { return std::string(info.param.name); });

// --- an internal caller -----------------------------------------------------

TEST_F(RouteCalls, CallerOnAnotherNetworkIsToldTheCityNumber)
{
	bring_up();
	internal_call("v1;0123456789abcdef01234567");
	EXPECT_FALSE(call_reached(SIP_CORE_CALL_STATE_INCOMING));
	ASSERT_EQ(busy.size(), 1u);
	EXPECT_EQ(busy[0].reserved, 1u);
	EXPECT_EQ(busy[0].account_id, 1u);
	caller.stop();
	const std::string wire = slurp(caller_trace());
	const auto refusals = requests(wire, "SIP/2.0 486 Busy Here");
	ASSERT_EQ(refusals.size(), 1u) << wire;
	const auto alts = header_values(refusals[0], "X-Quorvanex-Alt");
	ASSERT_EQ(alts.size(), 1u) << refusals[0];
	EXPECT_EQ(alts[0], std::string("v1;") + kCity);
}

TEST_F(RouteCalls, CallerOnOurNetworkRings)
{
	bring_up();
	internal_call(network_key("127.0.0.1", 0xcb007107));
	EXPECT_TRUE(call_reached(SIP_CORE_CALL_STATE_INCOMING));
	EXPECT_EQ(call().end_reason, SIP_CORE_END_CALLER_CANCELLED);
	EXPECT_TRUE(busy.empty());
	caller.stop();
	EXPECT_TRUE(requests(slurp(caller_trace()), "SIP/2.0 486").empty());
}

} // namespace
} // namespace zt::test
