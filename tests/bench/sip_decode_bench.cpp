// Decode cost per message on a fixed set of realistic messages.  The same
// source builds against this project's decoder and, with ZT_BENCH_LIBRE,
// against the installed libre's own.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include <re.h>

namespace {

const char *const kRegister =
	"REGISTER sip:example.com SIP/2.0\r\n"
	"Via: SIP/2.0/UDP 192.168.1.20:5060;rport;branch=z9hG4bKPj4f2a9c1e\r\n"
	"Max-Forwards: 70\r\n"
	"From: <sip:1001@example.com>;tag=9f7e6d5c4b3a\r\n"
	"To: <sip:1001@example.com>\r\n"
	"Call-ID: 5b3c2d1e0f9a8b7c@192.168.1.20\r\n"
	"CSeq: 2 REGISTER\r\n"
	"Contact: <sip:1001@192.168.1.20:5060;transport=udp>;expires=600\r\n"
	"Authorization: Digest username=\"1001\", realm=\"example.com\", "
	"nonce=\"5f1a2b3c4d5e6f708192a3b4c5d6e7f8\", uri=\"sip:example.com\", "
	"response=\"0123456789abcdef0123456789abcdef\", algorithm=MD5, "
	"cnonce=\"a1b2c3d4\", qop=auth, nc=00000001\r\n"
	"Allow: INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, UPDATE\r\n"
	"Supported: replaces, path, gruu\r\n"
	"User-Agent: softphone/1.0\r\n"
	"Expires: 600\r\n"
	"Content-Length: 0\r\n\r\n";

const char *const k401 =
	"SIP/2.0 401 Unauthorized\r\n"
	"Via: SIP/2.0/UDP 192.168.1.20:5060;rport=5060;received=203.0.113.9;"
	"branch=z9hG4bKPj4f2a9c1e\r\n"
	"From: <sip:1001@example.com>;tag=9f7e6d5c4b3a\r\n"
	"To: <sip:1001@example.com>;tag=as6b2f1c0e\r\n"
	"Call-ID: 5b3c2d1e0f9a8b7c@192.168.1.20\r\n"
	"CSeq: 1 REGISTER\r\n"
	"Server: pbx\r\n"
	"WWW-Authenticate: Digest algorithm=MD5, realm=\"example.com\", "
	"nonce=\"5f1a2b3c4d5e6f708192a3b4c5d6e7f8\", qop=\"auth\"\r\n"
	"Content-Length: 0\r\n\r\n";

const char *const kSdp = "v=0\r\n"
			 "o=- 3849203 3849203 IN IP4 192.168.1.20\r\n"
			 "s=-\r\n"
			 "c=IN IP4 192.168.1.20\r\n"
			 "t=0 0\r\n"
			 "m=audio 40000 RTP/AVP 8 0 101\r\n"
			 "a=rtpmap:8 PCMA/8000\r\n"
			 "a=rtpmap:0 PCMU/8000\r\n"
			 "a=rtpmap:101 telephone-event/8000\r\n"
			 "a=fmtp:101 0-15\r\n"
			 "a=ptime:20\r\n"
			 "a=sendrecv\r\n";

std::string invite()
{
	return std::string(
		       "INVITE sip:1002@example.com SIP/2.0\r\n"
		       "Via: SIP/2.0/UDP 192.168.1.20:5060;rport;branch=z9hG4bKPj8d7c6b5a\r\n"
		       "Max-Forwards: 70\r\n"
		       "From: \"Alice Example\" <sip:1001@example.com>;tag=1a2b3c4d5e6f\r\n"
		       "To: <sip:1002@example.com>\r\n"
		       "Contact: <sip:1001@192.168.1.20:5060>\r\n"
		       "Call-ID: 0f1e2d3c4b5a69788796a5b4c3d2e1f0\r\n"
		       "CSeq: 21 INVITE\r\n"
		       "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, UPDATE\r\n"
		       "Supported: replaces, timer\r\n"
		       "Session-Expires: 1800\r\n"
		       "User-Agent: softphone/1.0\r\n"
		       "Content-Type: application/sdp\r\n"
		       "Content-Length: ") +
	       std::to_string(strlen(kSdp)) + "\r\n\r\n" + kSdp;
}

std::string ok_invite()
{
	return std::string(
		       "SIP/2.0 200 OK\r\n"
		       "Via: SIP/2.0/UDP 192.168.1.20:5060;rport=5060;received=203.0.113.9;"
		       "branch=z9hG4bKPj8d7c6b5a\r\n"
		       "Record-Route: <sip:198.51.100.1;lr>\r\n"
		       "From: \"Alice Example\" <sip:1001@example.com>;tag=1a2b3c4d5e6f\r\n"
		       "To: <sip:1002@example.com>;tag=as4f5e6d7c\r\n"
		       "Call-ID: 0f1e2d3c4b5a69788796a5b4c3d2e1f0\r\n"
		       "CSeq: 21 INVITE\r\n"
		       "Server: pbx\r\n"
		       "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, SUBSCRIBE, NOTIFY\r\n"
		       "Supported: replaces, timer\r\n"
		       "Contact: <sip:1002@198.51.100.1:5060>\r\n"
		       "Content-Type: application/sdp\r\n"
		       "Content-Length: ") +
	       std::to_string(strlen(kSdp)) + "\r\n\r\n" + kSdp;
}

const char *const kBye =
	"BYE sip:1002@198.51.100.1:5060 SIP/2.0\r\n"
	"Via: SIP/2.0/UDP 192.168.1.20:5060;rport;branch=z9hG4bKPj11223344\r\n"
	"Max-Forwards: 70\r\n"
	"Route: <sip:198.51.100.1;lr>\r\n"
	"From: \"Alice Example\" <sip:1001@example.com>;tag=1a2b3c4d5e6f\r\n"
	"To: <sip:1002@example.com>;tag=as4f5e6d7c\r\n"
	"Call-ID: 0f1e2d3c4b5a69788796a5b4c3d2e1f0\r\n"
	"CSeq: 22 BYE\r\n"
	"User-Agent: softphone/1.0\r\n"
	"Content-Length: 0\r\n\r\n";

const char *const kNotify =
	"NOTIFY sip:1001@192.168.1.20:5060 SIP/2.0\r\n"
	"Via: SIP/2.0/UDP 198.51.100.1:5060;branch=z9hG4bK2c3d4e5f\r\n"
	"Max-Forwards: 70\r\n"
	"From: <sip:1002@example.com>;tag=as4f5e6d7c\r\n"
	"To: \"Alice Example\" <sip:1001@example.com>;tag=1a2b3c4d5e6f\r\n"
	"Contact: <sip:1002@198.51.100.1:5060>\r\n"
	"Call-ID: 0f1e2d3c4b5a69788796a5b4c3d2e1f0\r\n"
	"CSeq: 102 NOTIFY\r\n"
	"Event: refer;id=23\r\n"
	"Subscription-State: active;expires=60\r\n"
	"Content-Type: message/sipfrag;version=2.0\r\n"
	"Content-Length: 22\r\n\r\n"
	"SIP/2.0 180 Ringing\r\n\r\n";

std::vector<std::string> messages()
{
	return {kRegister, k401, invite(), ok_invite(), kBye, kNotify};
}

void decode(benchmark::State &state, const std::string &text)
{
	struct mbuf *mb = mbuf_alloc(text.size());
	(void)mbuf_write_mem(mb, reinterpret_cast<const uint8_t *>(text.data()),
			     text.size());

	for (auto _ : state) {
		struct sip_msg *msg = nullptr;
		mb->pos = 0;
		if (sip_msg_decode(&msg, mb)) {
			state.SkipWithError("decode failed");
			break;
		}
		benchmark::DoNotOptimize(msg);
		mem_deref(msg);
	}
	mem_deref(mb);
}

void BM_Decode(benchmark::State &state)
{
	static const std::vector<std::string> msgs = messages();
	decode(state, msgs[static_cast<size_t>(state.range(0))]);
}

void BM_DecodeAll(benchmark::State &state)
{
	static const std::vector<std::string> msgs = messages();
	std::vector<struct mbuf *> mbs;
	for (const auto &t : msgs) {
		struct mbuf *mb = mbuf_alloc(t.size());
		(void)mbuf_write_mem(
			mb, reinterpret_cast<const uint8_t *>(t.data()),
			t.size());
		mbs.push_back(mb);
	}
	for (auto _ : state) {
		for (struct mbuf *mb : mbs) {
			struct sip_msg *msg = nullptr;
			mb->pos = 0;
			if (sip_msg_decode(&msg, mb)) {
				state.SkipWithError("decode failed");
				break;
			}
			benchmark::DoNotOptimize(msg);
			mem_deref(msg);
		}
	}
	state.SetItemsProcessed(state.iterations() *
				static_cast<int64_t>(mbs.size()));
	for (struct mbuf *mb : mbs)
		mem_deref(mb);
}

// 0 REGISTER with Authorization, 1 401, 2 INVITE with SDP, 3 200 with SDP,
// 4 BYE, 5 NOTIFY with a sipfrag body.
BENCHMARK(BM_Decode)->DenseRange(0, 5);
BENCHMARK(BM_DecodeAll);

} // namespace

BENCHMARK_MAIN();
