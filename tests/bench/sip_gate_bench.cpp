// Cost of the call transmit gate per call datagram: stage, preflight (the
// strict parse, the comparison and SHA-256 of the whole datagram) and
// complete, for a 1 KB INVITE and a datagram of the largest size, sent
// again and again as retransmissions of the first.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <re.h>

extern "C" {
#include "sip/sip.h"
}

#include "sip_call_text.hpp"
#include "sip_msg_text.hpp"

namespace {

// Only the address of this int matters: it serves as the socket's identity, and no real socket is
// opened.
int sock_stand_in;

struct udp_sock *sock()
{
	// Gate binds this address as an integer, then passes the same pointer to preflight and
	// complete, so all three must keep using sock().
	return reinterpret_cast<struct udp_sock *>(&sock_stand_in);
}

// Returns an INVITE of exactly size bytes by swapping the five-byte marker for filler. With a
// 600-byte t and size 1024, 1024 - 600 + 5 = 429 filler bytes join the other 595. A size below
// t.size() - 5 would wrap the unsigned count.
std::string invite_of_size(size_t size)
{
	zt::test::CallText call;
	std::string t =
		zt::test::replace(call.invite(), "Max-Forwards: 70\r\n",
				  "Max-Forwards: 70\r\nX-Pad: #PAD#\r\n");
	return zt::test::replace(t, "#PAD#",
				 std::string(size - t.size() + 5, 'p'));
}

struct Gate {
	std::unique_ptr<sip_product_call_tx_gate_v1> g =
		std::make_unique<sip_product_call_tx_gate_v1>();
	sip_product_call_tx_candidate_v1 c{};
	product_call_tx_wire_view v{};
	struct sa dst {};
	struct mbuf *mb = nullptr;

	explicit Gate(const std::string &text)
	{
		sa_set_str(&dst, "127.0.0.1", 5080);
		mb = mbuf_alloc(text.size());
		(void)mbuf_write_mem(
			mb, reinterpret_cast<const uint8_t *>(text.data()),
			text.size());
		// The serial armed here, 1, is the attempt_serial the candidate carries below.
		if (sip_product_call_tx_gate_init_v1(g.get()) ||
		    sip_product_call_tx_gate_arm_v1(g.get(), 1) ||
		    product_call_tx_gate_bind(
			    g.get(), reinterpret_cast<uintptr_t>(sock()),
			    false) ||
		    product_call_tx_wire_parse(mb->buf, mb->end, &v))
			std::abort();
		c.struct_size = sizeof(c);
		c.abi_version = 1;
		c.role = 1;
		c.transport = c.direction = c.transaction_mode = 1;
		c.phase = 1;
		c.attempt_serial = c.expected_attempt_serial = 1;
		c.transaction_serial = c.expected_transaction_serial = 1;
		product_call_tx_candidate_identity(&c, &v);
		// Points into this object, so a Gate has to stay where it was built.
		c.destination = &dst;
		// The first INVITE goes through here, outside any timed loop; the fields changed after it
		// turn the candidate into a retransmission, while its transaction serial stays 1.
		if (send())
			std::abort();
		c.flags = 1;
		c.phase = 6;
		c.prior_actions = 1;
	}
	~Gate()
	{
		mem_deref(mb);
	}

	// Runs one datagram through the gate; each step runs only if the one before returned 0, and
	// the first error is returned.
	int send()
	{
		// Rewound so that each pass offers the whole datagram.
		mb->pos = 0;
		int err = sip_product_call_tx_gate_stage_v1(g.get(), &c);
		if (!err)
			err = product_call_tx_gate_preflight_block(
				g.get(), sock(), &dst, mb);
		if (!err)
			err = product_call_tx_gate_complete_block(g.get(),
								  sock(), 0);
		return err;
	}
};

void BM_GateRetransmission(benchmark::State &state)
{
	Gate gate(invite_of_size(static_cast<size_t>(state.range(0))));
	for (auto _ : state) {
		// Each pass needs its own serial; the first timed one is 1.
		++gate.c.retransmission_serial;
		if (gate.send())
			state.SkipWithError("refused");
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
				state.range(0));
}
BENCHMARK(BM_GateRetransmission)->Arg(1024)->Arg(32768);

// Times the parse alone on the same text as the gate benchmark, to show its share of that cost.
void BM_StrictParse(benchmark::State &state)
{
	const std::string t =
		invite_of_size(static_cast<size_t>(state.range(0)));
	product_call_tx_wire_view v;
	for (auto _ : state)
		benchmark::DoNotOptimize(product_call_tx_wire_parse(
			reinterpret_cast<const uint8_t *>(t.data()), t.size(),
			&v));
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
				state.range(0));
}
BENCHMARK(BM_StrictParse)->Arg(1024)->Arg(32768);

void BM_Sha256(benchmark::State &state)
{
	// The filler's content is irrelevant, since the work of SHA-256 depends on length alone.
	const std::string t(static_cast<size_t>(state.range(0)), 'x');
	uint8_t d[32];
	for (auto _ : state)
		benchmark::DoNotOptimize(product_call_tx_sha256(
			reinterpret_cast<const uint8_t *>(t.data()), t.size(),
			d));
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
				state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(1024)->Arg(32768);

} // namespace

BENCHMARK_MAIN();
