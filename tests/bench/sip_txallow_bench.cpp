// Cost of the outbound allow-list per datagram, beside the cost of one
// plain decode of the same bytes: the allow-list decodes each datagram
// once, so the two should stay close.
#include <benchmark/benchmark.h>

#include <string>

#include <re.h>

#include "sip_msg_text.hpp"

namespace {

std::string message(int which)
{
	switch (which) {
	case 0:
		return zt::test::register_text();
	case 1:
		return zt::test::invite_text();
	default:
		return zt::test::response_text("180 Ringing", "INVITE",
					       "Content-Length: 0\r\n\r\n");
	}
}

struct Buf {
	struct mbuf *mb;
	explicit Buf(const std::string &s) : mb(mbuf_alloc(s.size()))
	{
		(void)mbuf_write_mem(
			mb, reinterpret_cast<const uint8_t *>(s.data()),
			s.size());
		mb->pos = 0;
	}
	~Buf()
	{
		mem_deref(mb);
	}
};

void BM_Validate(benchmark::State &state)
{
	Buf b(message(static_cast<int>(state.range(0))));
	for (auto _ : state) {
		int err = sip_product_tx_message_validate_v1(b.mb);
		benchmark::DoNotOptimize(err);
		if (err)
			state.SkipWithError("refused");
	}
}

void BM_DecodeOnly(benchmark::State &state)
{
	Buf b(message(static_cast<int>(state.range(0))));
	for (auto _ : state) {
		struct sip_msg *msg = nullptr;
		b.mb->pos = 0;
		benchmark::DoNotOptimize(sip_msg_decode(&msg, b.mb));
		mem_deref(msg);
	}
}

} // namespace

// 0 REGISTER, 1 INVITE with SDP, 2 180 Ringing
BENCHMARK(BM_Validate)->DenseRange(0, 2);
BENCHMARK(BM_DecodeOnly)->DenseRange(0, 2);

BENCHMARK_MAIN();
