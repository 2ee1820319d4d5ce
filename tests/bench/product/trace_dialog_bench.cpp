// Cost of tracing one SIP datagram with the wire trace attached: the
// redacted line, the dialog observation (decode, compare, line) and the
// writes into the trace file, for an in-dialog request and a response.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "sip_core_baresip_api.h"
#include "sip_core_baresip_trace.h"

namespace {

std::string message(const std::string &first, const std::string &cseq)
{
	return first +
	       "\r\nVia: SIP/2.0/UDP 192.0.2.7:5060;branch=z9hG4bK77a1\r\n"
	       "Max-Forwards: 70\r\n"
	       "From: <sip:alice@192.0.2.7>;tag=ft1\r\n"
	       "To: <sip:bob@198.51.100.9>;tag=tt2\r\n"
	       "Call-ID: bench-7731@192.0.2.7\r\nCSeq: " +
	       cseq +
	       "\r\nContact: <sip:alice@192.0.2.7:5060>\r\n"
	       "Route: <sip:proxy.example.net;lr>\r\n"
	       "Content-Length: 0\r\n\r\n";
}

void feed(const std::string &m)
{
	z003_trace_packet(true, reinterpret_cast<const uint8_t *>(m.data()),
			  m.size());
}

void run(benchmark::State &state, const std::string &m)
{
	char path[] = "/tmp/zt-bench-dialog-XXXXXX";
	const int fd = ::mkstemp(path);
	if (fd < 0 || sip_core_baresip_z003_trace_fd_set(fd) != 0) {
		state.SkipWithError("trace file");
		return;
	}
	::unlink(path);
	feed(message("INVITE sip:bob@198.51.100.9 SIP/2.0", "1 INVITE"));
	for (auto _ : state) {
		feed(m);
		// Keep the file small: start over every 4096 lines.
		if (state.iterations() % 4096 == 0) {
			(void)::ftruncate(fd, 0);
			(void)::lseek(fd, 0, SEEK_SET);
		}
	}
	state.SetItemsProcessed(state.iterations());
	(void)sip_core_baresip_z003_trace_fd_set(-1);
	::close(fd);
}

void BM_TraceInDialogRequest(benchmark::State &state)
{
	run(state, message("BYE sip:bob@198.51.100.9:5060 SIP/2.0", "2 BYE"));
}
void BM_TraceResponse(benchmark::State &state)
{
	run(state, message("SIP/2.0 200 OK", "2 BYE"));
}

} // namespace

BENCHMARK(BM_TraceInDialogRequest);
BENCHMARK(BM_TraceResponse);
BENCHMARK_MAIN();
