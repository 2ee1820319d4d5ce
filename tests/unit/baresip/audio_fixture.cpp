/*
 * Test support that runs the library's audio path inside one process over loopback, with generated
 * sound in place of devices. A Side holds one end: it copies the loaded configuration, so
 * audio_library_init has to run first, then alloc creates the audio, and exchange or apply_remote
 * negotiates SDP and updates the stream. Timer-driven sources deliver frames to the library, and a
 * SendTap on an RTP socket records what is sent. State filled by callbacks is partly guarded by a
 * mutex. WAV helpers write input tones and check recorded files.
 */
#include "audio_fixture.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cmath>
#include <cstring>
#include <fstream>

namespace zt::audio_test {

// The order matters: baresip_init takes the configuration parsed in the first step, and the
// modules it names are loaded last. The first error skips the remaining steps and is returned.
int audio_library_init()
{
	const std::string conf = "module g711.so\nmodule aufile.so\n"
				 "net_af ipv4\nrtp_ports 20000-40000\n";
	int err = conf_configure_buf(
		reinterpret_cast<const uint8_t *>(conf.data()), conf.size());
	if (err == 0)
		err = baresip_init(conf_config());
	if (err == 0)
		err = conf_modules();
	return err;
}

const char kHoldModule[] = "quorvanex-hold";
const char kMelody[] = "melody";
const char kSilence[] = "silence";

namespace {

// Writes the low byte first whatever the host's byte order, as WAV requires.
void put16(std::string &s, uint16_t v)
{
	s.push_back(static_cast<char>(v & 0xff));
	s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string &s, uint32_t v)
{
	put16(s, static_cast<uint16_t>(v & 0xffff));
	put16(s, static_cast<uint16_t>(v >> 16));
}

} // namespace

void write_tone_wav(const std::string &path, double freq, double amplitude,
		    double seconds)
{
	const size_t n = static_cast<size_t>(std::lround(seconds * kRate));
	std::string data;
	// Going through int16_t keeps the two's complement bits of negative samples: -2 becomes 0xfffe
	// and is stored as fe ff.
	for (size_t i = 0; i < n; i++)
		put16(data,
		      static_cast<uint16_t>(static_cast<int16_t>(
			      std::lround(amplitude * std::sin(2 * M_PI * freq *
							       i / kRate)))));
	std::string h = "RIFF";
	// The RIFF size leaves out its own first 8 bytes: 44 header bytes - 8 = 36, plus the data.
	put32(h, static_cast<uint32_t>(36 + data.size()));
	h += "WAVEfmt ";
	put32(h, 16);
	put16(h, 1);
	put16(h, 1);
	put32(h, kRate);
	put32(h, kRate * 2);
	put16(h, 2);
	put16(h, 16);
	h += "data";
	put32(h, static_cast<uint32_t>(data.size()));
	std::ofstream(path, std::ios::binary) << h << data;
}

std::vector<int16_t> read_wav(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::string all((std::istreambuf_iterator<char>(f)),
			std::istreambuf_iterator<char>());
	EXPECT_GE(all.size(), 44u) << path;
	// EXPECT doesn't stop the function, so this return is what keeps the fixed header offsets
	// below within the data.
	if (all.size() < 44)
		return {};
	auto u16 = [&](size_t o) {
		// The uint8_t casts stop bytes of 0x80 and above from being sign-extended into the upper
		// half.
		return uint16_t(uint8_t(all[o]) | uint8_t(all[o + 1]) << 8);
	};
	auto u32 = [&](size_t o) {
		return uint32_t(u16(o)) | uint32_t(u16(o + 2)) << 16;
	};
	EXPECT_EQ(all.substr(0, 4), "RIFF");
	EXPECT_EQ(all.substr(8, 8), "WAVEfmt ");
	EXPECT_EQ(u16(20), 1); // PCM
	EXPECT_EQ(u16(22), 1);
	EXPECT_EQ(u32(24), kRate);
	EXPECT_EQ(u16(34), 16);
	EXPECT_EQ(all.substr(36, 4), "data");
	const uint32_t n = u32(40);
	EXPECT_EQ(u32(4), 36 + n);
	EXPECT_EQ(all.size(), 44u + n);
	// Limits the copy to what the file holds. If the header claims 100 bytes and 20 follow it, 10
	// samples are read.
	std::vector<int16_t> s(std::min<size_t>(n, all.size() - 44) / 2);
	memcpy(s.data(), all.data() + 44, s.size() * 2);
	return s;
}

SendTap::SendTap(struct rtp_sock *rtp)
{
	EXPECT_EQ(udp_register_helper(&uh_,
				      static_cast<udp_sock *>(rtp_sock(rtp)),
				      -100, send_h, nullptr, this),
		  0);
}

// Detaches the helper, whose callback argument is this object.
SendTap::~SendTap()
{
	mem_deref(uh_);
}

// Returning false lets the packet go on to the socket, so the tap observes without consuming.
// Packets that don't parse as RTP are not recorded.
bool SendTap::send_h(int *, struct sa *, struct mbuf *mb, void *arg)
{
	auto *t = static_cast<SendTap *>(arg);
	RtpPacket p;
	if (parse_rtp(mbuf_buf(mb), mbuf_get_left(mb), p)) {
		std::lock_guard<std::mutex> g(t->mtx_);
		t->pkts_.push_back(std::move(p));
	}
	return false;
}

std::vector<RtpPacket> SendTap::take()
{
	std::lock_guard<std::mutex> g(mtx_);
	// Moving the list out leaves it empty, so the next call returns just the packets sent since.
	return std::move(pkts_);
}

size_t SendTap::count()
{
	std::lock_guard<std::mutex> g(mtx_);
	return pkts_.size();
}

namespace {

void side_event(int key, bool end, void *arg)
{
	auto *s = static_cast<Side *>(arg);
	std::lock_guard<std::mutex> g(s->mtx);
	s->events.emplace_back(key, end);
}

void side_error(int err, const char *, void *arg)
{
	auto *s = static_cast<Side *>(arg);
	// A zero error code means the source reached its end and isn't counted as a failure.
	if (err == 0)
		s->eof = true;
	else
		++s->src_errors;
}

void side_stream_error(struct stream *, int err, void *arg)
{
	auto *s = static_cast<Side *>(arg);
	std::lock_guard<std::mutex> g(s->mtx);
	s->stream_errors.push_back(err);
}

} // namespace

Side::Side()
{
	// A copy, so a test can change cfg before alloc without touching the global configuration.
	cfg = *conf_config();
	sa laddr;
	EXPECT_EQ(sa_set_str(&laddr, "127.0.0.1", 0), 0);
	EXPECT_EQ(sdp_session_alloc(&sdp, &laddr), 0);
}

Side::~Side()
{
	// The audio goes before the SDP session it was allocated on.
	mem_deref(au);
	mem_deref(sdp);
}

int Side::alloc(const std::vector<const char *> &codec_names, uint32_t ptime,
		bool offerer)
{
	// Sized up front because the codec list links to these elements; growing the vector later
	// would move them and break the links.
	codec_le.resize(codec_names.size());
	for (size_t i = 0; i < codec_names.size(); i++) {
		const aucodec *ac = aucodec_find(baresip_aucodecl(),
						 codec_names[i], 8000, 1);
		if (!ac)
			return ENOENT;
		list_append(&codecs, &codec_le[i], const_cast<aucodec *>(ac));
	}
	stream_param prm{};
	prm.use_rtp = true;
	prm.af = AF_INET;
	prm.cname = "test@127.0.0.1";
	int err = audio_alloc(&au, &streaml, &prm, &cfg, nullptr, sdp, nullptr,
			      nullptr, nullptr, nullptr, ptime, &codecs,
			      offerer, side_event, nullptr, side_error, this);
	if (!err)
		stream_set_session_handlers(strm(), nullptr, nullptr, nullptr,
					    side_stream_error, this);
	return err;
}

uint16_t Side::rtp_port() const
{
	return sa_port(rtp_local(stream_rtp_sock(strm())));
}

std::string Side::local_sdp(bool offer)
{
	mbuf *mb = nullptr;
	EXPECT_EQ(sdp_encode(&mb, sdp, offer), 0);
	std::string s(reinterpret_cast<char *>(mb->buf), mb->end);
	mem_deref(mb);
	return s;
}

// Runs after each decoded remote description: the audio attributes are read first, then the stream
// is updated from the negotiated result.
static void after_remote(Side &s)
{
	audio_sdp_attr_decode(s.au);
	stream_update(s.strm());
}

// One full offer and answer, with a offering. The ASSERTs leave just this function, so a caller
// that must stop on failure has to check for it.
void exchange(Side &a, Side &b)
{
	mbuf *offer = nullptr, *answer = nullptr;
	ASSERT_EQ(sdp_encode(&offer, a.sdp, true), 0);
	ASSERT_EQ(sdp_decode(b.sdp, offer, true), 0);
	after_remote(b);
	ASSERT_EQ(sdp_encode(&answer, b.sdp, false), 0);
	ASSERT_EQ(sdp_decode(a.sdp, answer, false), 0);
	after_remote(a);
	mem_deref(offer);
	mem_deref(answer);
}

int apply_remote(Side &s, const std::string &text, bool offer)
{
	if (!offer) {
		// our offer goes first so that the session expects an answer
		mbuf *mb = nullptr;
		// The encoded offer is thrown away; the call matters for the state it leaves in the
		// session.
		int err = sdp_encode(&mb, s.sdp, true);
		mem_deref(mb);
		if (err)
			return err;
	}
	mbuf *mb = mbuf_alloc(text.size());
	mbuf_write_str(mb, text.c_str());
	// Writing moved the position to the end; the decoder reads from the position, so it is
	// rewound.
	mb->pos = 0;
	int err = sdp_decode(s.sdp, mb, offer);
	mem_deref(mb);
	if (!err)
		after_remote(s);
	return err;
}

// extra is appended as it is, so each line in it needs its own CRLF. The SSRC is 0x11223344, which
// is easy to spot in a packet.
std::string remote_sdp(uint16_t port, const char *dir, int pt,
		       const char *extra)
{
	return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n"
	       "c=IN IP4 127.0.0.1\r\nt=0 0\r\n"
	       "m=audio " +
	       std::to_string(port) + " RTP/AVP " + std::to_string(pt) +
	       " 101\r\n"
	       "a=rtpmap:101 telephone-event/8000\r\n"
	       "a=fmtp:101 0-15\r\n"
	       "a=ssrc:287454020 cname:peer\r\n"
	       "a=" +
	       std::string(dir) + "\r\n" + extra;
}

/*
 * Test sources
 */

namespace {

// Lives in zeroed library memory where no C++ constructor runs, so buf is constructed in place at
// allocation and destroyed by hand in the destructor.
struct test_src_st {
	struct tmr tmr;
	ausrc_read_h *rh;
	void *arg;
	ausrc_prm prm;
	double freq;
	uint64_t n;
	std::vector<int16_t> buf;
};

void test_src_destructor(void *arg)
{
	auto *st = static_cast<test_src_st *>(arg);
	// Cancelled first, so no tick can run on a source that is being torn down.
	tmr_cancel(&st->tmr);
	st->buf.~vector();
}

void test_src_tick(void *arg)
{
	auto *st = static_cast<test_src_st *>(arg);
	// Rearmed before the read handler is called; if the handler releases the source, the
	// destructor then cancels this timer too. n carries on across frames, which keeps the sine
	// continuous.
	tmr_start(&st->tmr, st->prm.ptime, test_src_tick, st);
	for (size_t i = 0; i < st->buf.size(); i++, st->n++)
		st->buf[i] =
			st->freq == 0
				? int16_t{0}
				: static_cast<int16_t>(std::lround(
					  8000 *
					  std::sin(2 * M_PI * st->freq * st->n /
						   st->prm.srate)));
	auframe af;
	auframe_init(&af, AUFMT_S16LE, st->buf.data(), st->buf.size(),
		     st->prm.srate, st->prm.ch);
	st->rh(&af, st->arg);
}

int test_src_alloc(ausrc_st **stp, const ausrc *as, ausrc_prm *prm,
		   const char *device, ausrc_read_h *rh, ausrc_error_h *,
		   void *arg, double freq)
{
	auto *st = static_cast<test_src_st *>(
		mem_zalloc(sizeof(test_src_st), test_src_destructor));
	if (!st)
		return ENOMEM;
	// Samples in one frame: 8000 Hz, one channel and 20 ms give 160.
	new (&st->buf)
		std::vector<int16_t>(prm->srate * prm->ch * prm->ptime / 1000);
	tmr_init(&st->tmr);
	st->rh = rh;
	st->arg = arg;
	st->prm = *prm;
	st->freq = freq;
	tmr_start(&st->tmr, prm->ptime, test_src_tick, st);
	*stp = reinterpret_cast<ausrc_st *>(st);
	(void)as;
	(void)device;
	return 0;
}

// The object whose counters the allocators below update. There is one slot, so one TestSources can
// be in use at a time.
TestSources *g_sources;

int mic_alloc(ausrc_st **stp, const ausrc *as, ausrc_prm *prm,
	      const char *device, ausrc_read_h *rh, ausrc_error_h *errh,
	      void *arg)
{
	++g_sources->mic_allocs;
	return test_src_alloc(stp, as, prm, device, rh, errh, arg, 1000);
}

int hold_alloc(ausrc_st **stp, const ausrc *as, ausrc_prm *prm,
	       const char *device, ausrc_read_h *rh, ausrc_error_h *errh,
	       void *arg)
{
	++g_sources->hold_allocs;
	// Any other device, or none, gives frequency 0, which the tick turns into silence.
	const bool melody = device && !strcmp(device, kMelody);
	return test_src_alloc(stp, as, prm, device, rh, errh, arg,
			      melody ? 440 : 0);
}

} // namespace

TestSources::TestSources()
{
	// Set before registering, because the allocators dereference it.
	g_sources = this;
	EXPECT_EQ(ausrc_register(&mic, baresip_ausrcl(), "testmic", mic_alloc),
		  0);
	EXPECT_EQ(ausrc_register(&hold, baresip_ausrcl(), kHoldModule,
				 hold_alloc),
		  0);
}

TestSources::~TestSources()
{
	mem_deref(mic);
	mem_deref(hold);
	g_sources = nullptr;
}

} // namespace zt::audio_test
