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
#include "le_bytes.hpp"
#include "product_core_fixture.hpp"
#include "sip_core_baresip_product.hpp"
#include "sip_core_internal.h"

namespace zt::test {

// The note lines the transfer tests read.
using Notes = NoteLines;

inline uint32_t u32(const uint8_t *p)
{
	return le32(p);
}

// kamailio's UDP workers in the transfer rows.
constexpr unsigned kRelayWorkers = 4;

class BlindPeer : public ProductKamailio {
      protected:
	void SetUp() override
	{
		ASSERT_EQ(::access(ZT_SIPP, X_OK), 0) << "sipp is required";
		ProductKamailio::SetUp();
		// Several relay workers, so that the transfer's messages may
		// overtake each other on their way through kamailio.
		kam.set_workers(kRelayWorkers);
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
	// sipp with a scenario of ours (or the one at this absolute path),
	// its messages traced to `messages`;
	// `peer` is where it sends (empty: it only answers, on `port`);
	// `extra` adds keys of the scenario.
	bool start_peer(ChildProcess &p, const std::string &scenario,
			uint16_t port, const std::string &messages,
			const std::string &log, const std::string &peer,
			const std::vector<std::string> &extra = {})
	{
		std::vector<std::string> argv = {
			ZT_SIPP,
			"-sf",
			scenario.rfind('/', 0) == 0
				? scenario
				: std::string(ZT_PRODUCT_SIPP_DIR) + "/" +
					  scenario,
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
		argv.insert(argv.end(), extra.begin(), extra.end());
		if (!peer.empty())
			argv.push_back(peer);
		return p.start(argv, log);
	}
	bool start_sipp(const std::string &scenario,
			const std::vector<std::string> &extra = {})
	{
		return start_peer(sipp, scenario, free_udp_port(), trace,
				  sipp_log,
				  "127.0.0.1:" + std::to_string(ua_port()),
				  extra);
	}
	// Registered core with the feature layer attached and one answered
	// incoming call from sipp.
	void answered(const std::string &scenario,
		      const std::vector<std::string> &defines = {},
		      const std::vector<std::string> &extra = {})
	{
		ASSERT_TRUE(kam.start(defines));
		create();
		sip_core_baresip_internal_attach(core, owner_event, nullptr);
		ASSERT_EQ(start("alice", kam.port()), SIP_CORE_RESULT_OK);
		ASSERT_TRUE(
			run([&] { return state() == SIP_CORE_STATE_RUNNING; }));
		ASSERT_TRUE(start_sipp(scenario, extra));
		ASSERT_TRUE(accept_incoming(&generation_, &call_id_));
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
