// A product core registered with kamailio and driven in small steps of
// the virtual clock, with sipp as its peer: the pieces the transfer tests
// of both sides share.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "product_core_fixture.hpp"
#include "sip_core_baresip_product.hpp"
#include "sip_core_internal.h"

namespace zt::test {

struct Notes {
	std::vector<std::string> lines;
	static void on(const char *line, void *ctx)
	{
		static_cast<Notes *>(ctx)->lines.emplace_back(line);
	}
	bool has(const std::string &line) const
	{
		for (const std::string &l : lines)
			if (l == line)
				return true;
		return false;
	}
};

inline uint32_t u32(const uint8_t *p)
{
	return p[0] | p[1] << 8 | p[2] << 16 |
	       static_cast<uint32_t>(p[3]) << 24;
}

class BlindPeer : public ProductKamailio {
      protected:
	void SetUp() override
	{
		ASSERT_EQ(::access(ZT_SIPP, X_OK), 0) << "sipp is required";
		ProductKamailio::SetUp();
		sip_core_baresip_registration_failure_handler(Notes::on,
							      &notes);
		trace = (dir / "sipp_messages.log").string();
		sipp_log = (dir / "sipp.log").string();
	}
	void TearDown() override
	{
		sipp.stop();
		sip_core_baresip_internal_attach(nullptr, nullptr, nullptr);
		sip_core_baresip_registration_failure_handler(nullptr, &notes);
		ProductKamailio::TearDown();
	}
	sip_core_call_snapshot_v1_t call()
	{
		sip_core_call_snapshot_v1_t s{};
		s.struct_size = sizeof(s);
		s.abi_version = 1;
		EXPECT_EQ(sip_core_call_snapshot(core, &s), SIP_CORE_RESULT_OK);
		return s;
	}
	void drain_calls()
	{
		sip_core_call_event_v1_t e{};
		e.struct_size = sizeof(e);
		e.abi_version = 1;
		while (sip_core_call_next_event(core, &e) ==
		       SIP_CORE_RESULT_OK) {
		}
	}
	uint16_t ua_port()
	{
		struct sa la;
		if (sip_transp_laddr(uag_sip(), &la, SIP_TRANSP_UDP, nullptr))
			return 0;
		return sa_port(&la);
	}
	// sipp with a scenario of ours, its messages traced to `messages`;
	// `peer` is where it sends (empty: it only answers, on `port`).
	bool start_peer(ChildProcess &p, const std::string &scenario,
			uint16_t port, const std::string &messages,
			const std::string &log, const std::string &peer)
	{
		std::vector<std::string> argv = {
			ZT_SIPP,
			"-sf",
			std::string(ZT_PRODUCT_SIPP_DIR) + "/" + scenario,
			"-i",
			"127.0.0.1",
			"-p",
			std::to_string(port),
			"-m",
			"1",
			"-s",
			"alice",
			"-key",
			"mport",
			std::to_string(free_udp_port()),
			"-timeout",
			"30s",
			"-timeout_error",
			"-nostdin",
			"-trace_msg",
			"-message_file",
			messages,
			"-key",
			"kam",
			std::to_string(kam.port())};
		if (!peer.empty())
			argv.push_back(peer);
		return p.start(argv, log);
	}
	bool start_sipp(const std::string &scenario)
	{
		return start_peer(sipp, scenario, free_udp_port(), trace,
				  sipp_log,
				  "127.0.0.1:" + std::to_string(ua_port()));
	}
	// Registered core with the feature layer attached and one answered
	// incoming call from sipp.
	void answered(const std::string &scenario,
		      const std::vector<std::string> &defines = {})
	{
		ASSERT_TRUE(kam.start(defines));
		create();
		sip_core_baresip_internal_attach(core, owner_event, nullptr);
		ASSERT_EQ(start("alice", kam.port()), SIP_CORE_RESULT_OK);
		ASSERT_TRUE(
			run([&] { return state() == SIP_CORE_STATE_RUNNING; }));
		ASSERT_TRUE(start_sipp(scenario));
		ASSERT_TRUE(step([&] {
			return call().state == SIP_CORE_CALL_STATE_INCOMING;
		}));
		const auto c = call();
		ASSERT_EQ(sip_core_call_accept(core, c.runtime_generation,
					       c.call_id),
			  SIP_CORE_RESULT_OK);
		ASSERT_TRUE(step([&] {
			return call().state == SIP_CORE_CALL_STATE_ACTIVE;
		}));
		generation_ = c.runtime_generation;
		call_id_ = c.call_id;
	}
	// Small virtual steps, so that sipp's real-time answers meet the
	// stack's transaction timers.
	bool step(const std::function<bool()> &pred, uint64_t total_ms = 20000)
	{
		for (uint64_t t = 0; t <= total_ms; t += 20) {
			loop.run_for(5);
			drain();
			drain_calls();
			if (pred())
				return true;
			tmr_test_clock_advance(20);
		}
		return pred();
	}
	std::vector<uint8_t> btr1()
	{
		std::vector<uint8_t> s(256);
		sip_core_baresip_blind_snapshot(s.data());
		return s;
	}
	bool sipp_done()
	{
		return step([&] { return !sipp.running(); }, 40000);
	}
	// The core's call has ended, whichever way.
	bool call_ended()
	{
		return step([&] {
			const uint32_t st = call().state;
			return st == SIP_CORE_CALL_STATE_ENDED ||
			       st == SIP_CORE_CALL_STATE_FAILED ||
			       st == SIP_CORE_CALL_STATE_NONE;
		});
	}
	std::string messages()
	{
		return slurp(trace) + slurp(sipp_log);
	}

	ChildProcess sipp;
	Notes notes;
	std::string trace, sipp_log;
	uint64_t generation_ = 0, call_id_ = 0;
};

} // namespace zt::test
