// The product layer, the backend and the core on the desktop audio
// configuration (file source and sink), with kamailio as the registrar on
// 127.0.0.1; library timers on the virtual clock.
#pragma once

#include <baresip.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "desktop_core.hpp"

namespace zt::test {

// Lines of the diagnostic note channel, in order.
struct NoteLines {
	std::vector<std::string> lines;
	static void on(const char *line, void *ctx)
	{
		static_cast<NoteLines *>(ctx)->lines.emplace_back(line);
	}
	bool has(const std::string &line) const
	{
		for (const std::string &l : lines)
			if (l == line)
				return true;
		return false;
	}
};

// Note lines collected for as long as it lives. The channel drops a
// removal whose context is not the installed one, so the removal must name
// this object; doing it in the destructor also covers a test that stops at
// a failed assertion, which would otherwise leave the next test a handler
// pointing into a dead frame.
struct ScopedNoteLines : NoteLines {
	ScopedNoteLines()
	{
		sip_core_baresip_registration_failure_handler(on, this);
	}
	~ScopedNoteLines()
	{
		sip_core_baresip_registration_failure_handler(nullptr, this);
	}
	ScopedNoteLines(const ScopedNoteLines &) = delete;
	ScopedNoteLines &operator=(const ScopedNoteLines &) = delete;
};

// PCMU datagrams (payload type 0) that reached the socket within
// timeout_ms.
inline size_t pcmu_heard(UdpPeer &at, unsigned timeout_ms = 50)
{
	size_t n = 0;
	for (const auto &d : at.drain(timeout_ms))
		if (d.data.size() > 12 && (d.data[1] & 0x7f) == 0)
			n++;
	return n;
}

class ProductKamailio : public DesktopCoreTest {
      protected:
	// The owner's notice of waiting core events (the tests drain them).
	static void owner_event(void *)
	{}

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
	// The port of the product's SIP socket.
	uint16_t ua_port()
	{
		struct sa la;
		if (sip_transp_laddr(uag_sip(), &la, SIP_TRANSP_UDP, nullptr))
			return 0;
		return sa_port(&la);
	}
#if defined(ZT_SIPP) && defined(ZT_PRODUCT_SIPP_DIR)
	// sipp running one call of the scenario against the product, with
	// its media port in the key "mport" and its messages in trace.
	std::vector<std::string> sipp_command(const std::string &scenario,
					      const std::string &trace,
					      const char *timeout = "30s")
	{
		return {ZT_SIPP,
			"-sf",
			std::string(ZT_PRODUCT_SIPP_DIR) + "/" + scenario,
			"-i",
			"127.0.0.1",
			"-p",
			std::to_string(free_udp_port()),
			"-m",
			"1",
			"-s",
			"alice",
			"-key",
			"mport",
			std::to_string(free_udp_port()),
			"-timeout",
			timeout,
			"-timeout_error",
			"-nostdin",
			"-trace_msg",
			"-message_file",
			trace,
			"127.0.0.1:" + std::to_string(ua_port())};
	}
#endif
	// Accepts the core's incoming call once it shows one and waits until
	// it is active; false when either does not happen. The pair of the
	// call goes to generation and call_id.
	bool accept_incoming(uint64_t *generation, uint64_t *call_id)
	{
		if (!step([&] {
			    return call().state == SIP_CORE_CALL_STATE_INCOMING;
		    }))
			return false;
		const auto c = call();
		*generation = c.runtime_generation;
		*call_id = c.call_id;
		return sip_core_call_accept(core, c.runtime_generation,
					    c.call_id) == SIP_CORE_RESULT_OK &&
		       step([&] {
			       return call().state ==
				      SIP_CORE_CALL_STATE_ACTIVE;
		       });
	}
	// Whether `want` PCMU datagrams reach the peer's socket. The audio
	// threads send in real time, which a span of the virtual clock does
	// not measure (a loaded machine runs fewer packets into it), and a
	// waiting read returns at the first pause: the loop steps and the
	// socket is read without waiting until they came, for at most 10
	// real seconds.
	bool hears(UdpPeer &at, size_t want)
	{
		size_t n = 0;
		const auto until = std::chrono::steady_clock::now() +
				   std::chrono::seconds(10);
		while (n < want && std::chrono::steady_clock::now() < until)
			step(
				[&] {
					n += pcmu_heard(at, 0);
					return n >= want;
				},
				100);
		return n >= want;
	}
	// Small virtual steps, so that sipp's real-time answers meet the
	// stack's transaction timers. Each step lets 5 ms of real time pass
	// and moves the virtual clock by 20 ms, or, once follow_real_time()
	// was called, by no more than the real time that has passed since.
	bool step(const std::function<bool()> &pred, uint64_t total_ms = 20000)
	{
		for (uint64_t t = 0; t <= total_ms;) {
			loop.run_for(5);
			drain();
			drain_calls();
			if (pred())
				return true;
			const uint64_t ms = next_step_ms();
			tmr_test_clock_advance(ms);
			t += ms;
		}
		return pred();
	}
	// From now on the virtual clock stays behind real time. A row whose
	// peer sends no media needs it: the product's media watchdog counts
	// the silence on the virtual clock while the peers take real time to
	// answer, and on a slow machine four virtual seconds a real second
	// bring its hang-up before the row is done.
	void follow_real_time()
	{
		real_since_ = std::chrono::steady_clock::now();
		virtual_since_ = tmr_jiffies();
		follow_real_ = true;
	}

      private:
	uint64_t next_step_ms() const
	{
		if (!follow_real_)
			return 20;
		const auto real =
			std::chrono::duration_cast<std::chrono::milliseconds>(
				std::chrono::steady_clock::now() - real_since_);
		const uint64_t ahead = tmr_jiffies() - virtual_since_;
		const auto behind = uint64_t(real.count());
		return behind > ahead ? std::min<uint64_t>(20, behind - ahead)
				      : 0;
	}

	bool follow_real_ = false;
	std::chrono::steady_clock::time_point real_since_;
	uint64_t virtual_since_ = 0;
};

} // namespace zt::test
