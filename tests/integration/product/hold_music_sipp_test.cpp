// Hold music and media return on whole calls on 127.0.0.1. The peer
// announces 127.0.0.3:P with an SSRC in its SDP but its RTP comes from
// the test's socket on 127.0.0.2:P, its address on our LAN; a second
// socket on 127.0.0.3:P records what goes to the announced address. The
// microphone is a WAV tone, so the two sources tell themselves apart at
// the receiver. kamailio is the registrar and relays the transferred
// call; the product runs on the virtual clock.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio_signal.hpp"
#include "blind_peer_fixture.hpp"
#include "sip_core_call_recorder.h"
#include "sip_core_hold_music.h"

namespace zt::test {
namespace {

using audio_test::decode_g711;
using audio_test::goertzel_ratio;
using audio_test::parse_rtp;
using audio_test::RtpPacket;

constexpr uint32_t kSsrc = 4000000001u;
constexpr unsigned kToneHz = 1000;
// One note of the melody in RTP timestamp units (0.8 s at 8000 Hz).
constexpr uint32_t kSlot = 6400;
const double kNotesHz[16] = {293.664768, 440.0,	     349.228231, 329.627557,
			     391.995436, 329.627557, 261.625565, 293.664768,
			     349.228231, 440.0,	     391.995436, 329.627557,
			     293.664768, 261.625565, 329.627557, 293.664768};

// The RTP datagram a G.711 peer sends: 20 ms of PCMU silence.
std::string peer_rtp(uint16_t seq, uint32_t ssrc)
{
	std::string d(12 + 160, '\xff');
	const uint8_t head[12] = {0x80,
				  0,
				  uint8_t(seq >> 8),
				  uint8_t(seq),
				  0,
				  0,
				  0,
				  0,
				  uint8_t(ssrc >> 24),
				  uint8_t(ssrc >> 16),
				  uint8_t(ssrc >> 8),
				  uint8_t(ssrc)};
	d.replace(0, 12, reinterpret_cast<const char *>(head), 12);
	return d;
}

// The samples of a run of PCMU packets, placed by RTP timestamp from the
// first packet's.
std::vector<int16_t> by_timestamp(const std::vector<RtpPacket> &pkts)
{
	std::vector<int16_t> pcm;
	if (pkts.empty())
		return pcm;
	const uint32_t ts0 = pkts.front().ts;
	for (const RtpPacket &p : pkts) {
		const std::vector<int16_t> s =
			decode_g711(p.pt, p.payload.data(), p.payload.size());
		const size_t at = uint32_t(p.ts - ts0);
		if (pcm.size() < at + s.size())
			pcm.resize(at + s.size());
		std::copy(s.begin(), s.end(), pcm.data() + at);
	}
	return pcm;
}

// The share of the signal's power in the microphone's tone.
double tone_share(const std::vector<RtpPacket> &pkts)
{
	const std::vector<int16_t> pcm = by_timestamp(pkts);
	return goertzel_ratio(pcm.data(), pcm.size(), kToneHz);
}

class HoldMusicSipp : public BlindPeer {
      protected:
	HoldMusicSipp()
	{
		tone_hz = kToneHz;
		tone_seconds = 60; // outlasts every row
	}
	void SetUp() override
	{
		BlindPeer::SetUp();
		ASSERT_GE(lan.fd(), 0);
		announced = std::make_unique<UdpPeer>("127.0.0.3", lan.port());
		ASSERT_GE(announced->fd(), 0)
			<< "port " << lan.port() << " taken";
	}
	void TearDown() override
	{
		// Back to no network description (a row may have set one).
		EXPECT_EQ(0, sip_core_baresip_internal_settings(0, 0, 0, "", "",
								"", 0, 0, 0));
		BlindPeer::TearDown();
	}
	std::vector<std::string> lan_key() const
	{
		return {"-key", "lanport", std::to_string(lan.port())};
	}
	// The call's local RTP port, from its hold-music path.
	static uint16_t rtp_port(const struct call *c)
	{
		for (const hold_music_path &h : hold_music_paths)
			if (h.call == c)
				return sa_port(&h.local);
		return 0;
	}
	// The peer's LAN socket sends n packets in sequence, 20 ms apart.
	void lan_sends(uint16_t port, unsigned n, uint32_t ssrc = kSsrc)
	{
		for (unsigned i = 0; i < n; i++) {
			ASSERT_TRUE(lan.send_to(port, peer_rtp(seq++, ssrc)));
			step([] { return false; }, 20);
		}
	}
	// Runs the call with the virtual clock following real time (the audio
	// transmit thread paces by the real one, and the hold-music source by
	// the virtual one), keeping the PCMU that reaches each of the peer's
	// sockets, until pred holds or ms have passed.
	bool listen_until(const std::function<bool()> &pred, unsigned ms)
	{
		for (unsigned t = 0; t < ms; t += 20) {
			loop.run_for(20);
			drain();
			drain_calls();
			keep(lan, at_lan);
			keep(*announced, at_announced);
			if (pred())
				return true;
			tmr_test_clock_advance(20);
		}
		return pred();
	}
	void listen(unsigned ms)
	{
		(void)listen_until([] { return false; }, ms);
	}
	// Listens until `into` holds n packets, for at most ms. The audio
	// transmit thread sends in real time, and on a loaded machine it
	// sends fewer packets into a second than the call's rate: a count
	// after a fixed span would read a slow machine as a silent path.
	bool listen_for(const std::vector<RtpPacket> &into, size_t n,
			unsigned ms = 8000)
	{
		return listen_until([&] { return into.size() >= n; }, ms);
	}
	// Takes only what is queued: a drain that waits for a quiet spell
	// never ends while 50 packets a second arrive, and meanwhile the
	// microphone's WAV file runs out in real time, so that nothing is
	// left to send once the call is looked at again.
	static void keep(UdpPeer &at, std::vector<RtpPacket> &into)
	{
		for (const auto &d : at.drain(0)) {
			RtpPacket p;
			if (parse_rtp(reinterpret_cast<const uint8_t *>(
					      d.data.data()),
				      d.data.size(), p) &&
			    p.pt == 0)
				into.push_back(std::move(p));
		}
	}
	void forget()
	{
		keep(lan, at_lan);
		keep(*announced, at_announced);
		at_lan.clear();
		at_announced.clear();
	}

	UdpPeer lan{"127.0.0.2", 0};
	std::unique_ptr<UdpPeer> announced;
	std::vector<RtpPacket> at_lan, at_announced;
	uint16_t seq = 100;
};

// --- System hold -----------------------------------------------------------

class HoldMusicSystemHold : public HoldMusicSipp {
      protected:
	int hold_state()
	{
		return sip_core_baresip_system_hold_state(generation_,
							  call_id_);
	}
	// Resumes and waits until the state leaves "pending".
	int resume()
	{
		EXPECT_EQ(0, sip_core_baresip_system_hold(generation_, call_id_,
							  false));
		EXPECT_TRUE(step([&] { return hold_state() != 2; }));
		return hold_state();
	}
	// The answered call talks to the announced address, learns the LAN
	// peer and goes on system hold with the melody. From the request on
	// the LAN socket keeps everything (its first packet is the melody's
	// first frame); the announced one keeps what was sent while held.
	struct call *held_with_melody()
	{
		answered("hold_music.xml", {}, lan_key());
		if (HasFatalFailure())
			return nullptr;
		struct call *c = sip_core_baresip_system_current(core);
		EXPECT_NE(nullptr, c);
		const uint16_t port = rtp_port(c);
		EXPECT_NE(0u, port);
		if (c == nullptr || port == 0)
			return nullptr;
		EXPECT_TRUE(listen_for(at_announced, 40))
			<< at_announced.size();
		EXPECT_GT(tone_share(at_announced), 0.9)
			<< "talking: the microphone goes to the announced "
			   "address";
		lan_sends(port, 5);
		EXPECT_TRUE(step([&] { return hold_music_direct(c); }, 200));

		forget();
		EXPECT_EQ(0, sip_core_baresip_system_hold(generation_, call_id_,
							  true));
		// The microphone stops when the request is taken, before its
		// offer goes out (loopback datagrams are queued at once).
		EXPECT_TRUE(listen_until(
			[&] {
				return notes.has(
					"SYSTEM_HOLD stage=HOLD_SUBMITTED");
			},
			1000));
		at_announced.clear();
		EXPECT_TRUE(
			listen_until([&] { return hold_state() == 1; }, 4000))
			<< messages();
		EXPECT_TRUE(notes.has(
			"HOLD_MUSIC source=MELODY direct=T reason=DIRECT"));
		return c;
	}
	void hang_up()
	{
		ASSERT_EQ(SIP_CORE_RESULT_OK,
			  sip_core_call_hangup(core, generation_, call_id_));
		ASSERT_TRUE(sipp_done()) << messages();
		EXPECT_EQ(0, sipp.exit_code()) << messages();
	}
};

// The melody reaches the learned LAN peer whole: each 0.8 s slot of a full
// loop carries its note, in order, as loud as rendered, with the slot's
// silent tail where the timestamps put it; the announced address gets
// nothing. The resume brings the microphone back to the announced address.
TEST_F(HoldMusicSystemHold, MelodyNoteByNoteThenTheMicrophoneReturns)
{
	struct call *c = held_with_melody();
	ASSERT_NE(nullptr, c);
	ASSERT_FALSE(HasFailure()) << messages();
	// A whole loop of 12.8 s and some.
	EXPECT_TRUE(listen_for(at_lan, 670, 40000)) << at_lan.size();
	EXPECT_TRUE(at_announced.empty())
		<< "nothing to the announced address while held";
	ASSERT_GE(at_lan.size(), 16u * 40);
	const std::vector<int16_t> pcm = by_timestamp(at_lan);
	ASSERT_GE(pcm.size(), 16u * kSlot);

	// The render the source plays, for the loudness of each note.
	std::vector<int16_t> ref(size_t{16} * kSlot);
	bool melody = true;
	uint64_t position = 0;
	for (size_t b = 0; b < ref.size(); b += 160)
		sip_core_hold_music_render(ref.data() + b, 160, 8000, 1,
					   &melody, &position);
	for (size_t k = 0; k < 16; k++) {
		SCOPED_TRACE("note " + std::to_string(k));
		// The sustain, 0.15 s to 0.45 s into the slot.
		const int16_t *sus = pcm.data() + k * kSlot + 1200;
		size_t best = 0;
		for (size_t j = 1; j < 16; j++)
			if (goertzel_ratio(sus, 2400, kNotesHz[j]) >
			    goertzel_ratio(sus, 2400, kNotesHz[best]))
				best = j;
		EXPECT_EQ(kNotesHz[k], kNotesHz[best]);
		const double want =
			audio_test::rms(ref.data() + k * kSlot + 1200, 2400);
		EXPECT_NEAR(20 * std::log10(audio_test::rms(sus, 2400) / want),
			    0, 1);
		// The note ends at 0.65 s: its slot's tail is silent.
		EXPECT_EQ(0, audio_test::rms(pcm.data() + k * kSlot + 5240,
					     kSlot - 5240));
	}

	EXPECT_EQ(0, resume()) << messages();
	ASSERT_TRUE(step([&] {
		return notes.has(
			"HOLD_MUSIC source=CAPTURE direct=N reason=NO_RTP");
	}));
	forget();
	EXPECT_TRUE(listen_for(at_announced, 40))
		<< "the microphone is back at the announced address";
	EXPECT_GT(tone_share(at_announced), 0.9);
	EXPECT_TRUE(at_lan.empty());
	hang_up();
}

// A new network while held: what was learned on the old one no longer
// holds, so the next tick turns the melody into silence and nothing more
// leaves for either address.
TEST_F(HoldMusicSystemHold, NewNetworkTurnsTheMelodyToSilence)
{
	struct call *c = held_with_melody();
	ASSERT_NE(nullptr, c);
	ASSERT_FALSE(HasFailure()) << messages();
	EXPECT_TRUE(listen_for(at_lan, 20)) << at_lan.size();

	ASSERT_EQ(0, sip_core_baresip_internal_settings(0, 0, 0, "", "",
							"192.168.44.7", 24,
							0xc0a82c00, 1));
	const uint64_t changed = tmr_jiffies();
	ASSERT_TRUE(listen_until(
		[&] {
			return notes.has("HOLD_MUSIC source=SILENCE direct=N "
					 "reason=UNCONFIRMED");
		},
		1000));
	EXPECT_LE(tmr_jiffies() - changed, 100u) << "at the next tick";
	EXPECT_FALSE(hold_music_direct(c));
	EXPECT_EQ(1u, hold_music_mode(c));
	forget();
	listen(1000);
	EXPECT_TRUE(at_lan.empty()) << at_lan.size();
	EXPECT_TRUE(at_announced.empty()) << at_announced.size();
	EXPECT_EQ(1, hold_state());
	// The peer's scenario ends with a resume.
	EXPECT_EQ(0, resume()) << messages();
	hang_up();
}

// --- The call's recording across a system hold -----------------------------

// What a recording handed out, block by block: the local (left) samples
// and each block's flags (bit 0 no local audio, bit 2 suppressed local).
struct Recorded {
	std::vector<int16_t> left;
	std::vector<int64_t> flags;
	int32_t last = 0;

	// Takes every block the recorder gives out now, one at a time.
	void pull(uint64_t session)
	{
		int16_t pcm[SIP_CORE_RECORDING_BLOCK_SAMPLES];
		int64_t info[4] = {};
		while ((last = sip_core_baresip_recording_pull(session, pcm, 1,
							       info)) > 0) {
			flags.push_back(info[2]);
			for (size_t i = 0; i < 320; i++)
				left.push_back(pcm[2 * i]);
		}
	}
	// The blocks from `from` on that carry local audio, and the share of
	// their power in the microphone's tone (1 kHz at 16 kHz is the 500 Hz
	// bin of the 8 kHz analysis).
	size_t local_blocks(size_t from) const
	{
		size_t n = 0;
		for (size_t b = from; b < flags.size(); b++)
			n += (flags[b] & 5) == 0;
		return n;
	}
	double tone_share(size_t from) const
	{
		std::vector<int16_t> x;
		for (size_t b = from; b < flags.size(); b++)
			if ((flags[b] & 5) == 0)
				x.insert(x.end(), &left[b * 320],
					 &left[b * 320] + 320);
		return goertzel_ratio(x.data(), x.size(), kToneHz / 2.0);
	}
	// Blocks of suppressed local audio; their left channel is silent.
	size_t suppressed() const
	{
		size_t n = 0;
		for (size_t b = 0; b < flags.size(); b++)
			if (flags[b] & 4) {
				n++;
				EXPECT_EQ(0,
					  audio_test::rms(&left[b * 320], 320))
					<< "block " << b;
			}
		return n;
	}
};

struct HoldSource {
	const char *name;
	bool lan_peer; // the peer's RTP comes from its LAN address first
	const char *note;
};

void PrintTo(const HoldSource &h, std::ostream *os)
{
	*os << h.name;
}

class HoldRecording : public HoldMusicSystemHold,
		      public ::testing::WithParamInterface<HoldSource> {
      protected:
	void TearDown() override
	{
		for (uint64_t s : sessions)
			(void)sip_core_baresip_recording_stop(s);
		HoldMusicSystemHold::TearDown();
	}
	uint64_t record()
	{
		const int64_t s =
			sip_core_baresip_recording_start(generation_, call_id_);
		EXPECT_GT(s, 0);
		if (s > 0)
			sessions.push_back(uint64_t(s));
		return s > 0 ? uint64_t(s) : 0;
	}
	// Listens for ms, pulling what the recording gives out on the way (the
	// recorder keeps 10 s).
	void listen_recording(uint64_t session, Recorded &into, unsigned ms)
	{
		for (unsigned t = 0; t < ms; t += 200) {
			listen(200);
			into.pull(session);
		}
	}
	std::array<int64_t, SIP_CORE_RECORDING_STATS> stats(uint64_t session)
	{
		std::array<int64_t, SIP_CORE_RECORDING_STATS> out{};
		EXPECT_EQ(0,
			  sip_core_baresip_recording_stats(
				  session, out.data(), uint32_t(out.size())));
		return out;
	}
	std::vector<uint64_t> sessions;
};

// Recorded through a system hold and its resume: while held the left
// channel is suppressed silence (whichever hold source plays), and once
// the microphone is back the recorder hears it again, in the running
// recording and in one started after the resume.
TEST_P(HoldRecording, LocalSideComesBackAfterTheResume)
{
	const HoldSource &h = GetParam();
	answered("hold_music.xml", {}, lan_key());
	ASSERT_FALSE(HasFatalFailure()) << messages();
	struct call *c = sip_core_baresip_system_current(core);
	ASSERT_NE(nullptr, c);
	const uint16_t port = rtp_port(c);
	ASSERT_NE(0u, port);

	const uint64_t first = record();
	ASSERT_NE(0u, first);
	Recorded one;
	listen_recording(first, one, 1000);
	if (h.lan_peer) {
		lan_sends(port, 5);
		EXPECT_TRUE(step([&] { return hold_music_direct(c); }, 200));
	}

	ASSERT_EQ(0, sip_core_baresip_system_hold(generation_, call_id_, true));
	EXPECT_TRUE(listen_until([&] { return hold_state() == 1; }, 4000))
		<< messages();
	EXPECT_TRUE(notes.has(h.note));
	listen_recording(first, one, 2000);

	// What was given out so far is older than the resume: the recorder
	// holds a second back.
	const size_t before_resume = one.flags.size();
	EXPECT_EQ(0, resume()) << messages();
	ASSERT_TRUE(step([&] {
		return notes.has(
			"HOLD_MUSIC source=CAPTURE direct=N reason=NO_RTP");
	}));
	listen_recording(first, one, 2600);

	// Held: suppressed silence on the left, not a missing side.
	EXPECT_GE(one.suppressed(), 50u) << "of " << one.flags.size();
	// Resumed: the microphone, for at least a second of the 1.6 s given
	// out since.
	EXPECT_GE(one.local_blocks(before_resume), 50u)
		<< "of " << one.flags.size() - before_resume << " blocks after "
		<< before_resume;
	EXPECT_GT(one.tone_share(before_resume), 0.9);
	EXPECT_EQ(0, sip_core_baresip_recording_stop(first));

	// A recording started after the resume hears the microphone from its
	// start.
	const uint64_t second = record();
	ASSERT_NE(0u, second);
	Recorded two;
	listen_recording(second, two, 1600);
	hang_up();
	two.pull(second);
	EXPECT_EQ(-5, two.last);
	EXPECT_GE(stats(second)[3], 60) << "local chunks";
	EXPECT_GE(two.local_blocks(0), 60u) << "of " << two.flags.size();
	EXPECT_GT(two.tone_share(0), 0.9);
}

INSTANTIATE_TEST_SUITE_P(
	Source, HoldRecording,
	::testing::Values(
		HoldSource{"Melody", true,
			   "HOLD_MUSIC source=MELODY direct=T reason=DIRECT"},
		HoldSource{"Silence", false,
			   "HOLD_MUSIC source=SILENCE direct=N reason=NO_RTP"}),
	[](const auto &info) { return std::string(info.param.name); });

// --- Media return through a transfer, on the transferred side -------------

// sipp calls the product and refers it to a target that kamailio relays;
// the target announces 127.0.0.3:P and its RTP comes from 127.0.0.2:P.
class HoldMusicReturn : public HoldMusicSipp {
      protected:
	void TearDown() override
	{
		target.stop();
		HoldMusicSipp::TearDown();
	}
	// The call that holds a media return path (the transfer's target
	// call), and whether that path has learned its LAN peer.
	static struct call *return_call(bool *learned = nullptr)
	{
		std::lock_guard<std::mutex> guard(media_return_lock);
		for (const media_return_path &m : media_return)
			if (m.call != nullptr) {
				if (learned != nullptr)
					*learned = m.learned;
				return m.call;
			}
		return nullptr;
	}
	static bool learned()
	{
		bool l = false;
		return return_call(&l) != nullptr && l;
	}
	static uint16_t return_port()
	{
		std::lock_guard<std::mutex> guard(media_return_lock);
		for (const media_return_path &m : media_return)
			if (m.call != nullptr)
				return sa_port(&m.local);
		return 0;
	}
	std::string all()
	{
		return messages() + slurp(target_trace) + slurp(target_log);
	}

	ChildProcess target;
	std::string target_trace, target_log;
};

struct Referral {
	const char *referrer;
	// A plain REFER's target call gets a media return path; an attended
	// one's (with Replaces) does not.
	bool path;
};

void PrintTo(const Referral &r, std::ostream *os)
{
	*os << r.referrer;
}

class HoldMusicReferral : public HoldMusicReturn,
			  public ::testing::WithParamInterface<Referral> {};

// The target's call learns the LAN peer from its RTP and sends it all of
// its RTP from then on; RTP from the announced address itself teaches
// nothing. Without a path the microphone stays at the announced address.
TEST_P(HoldMusicReferral, TargetCallFollowsTheLearnedLanPeer)
{
	const Referral &r = GetParam();
	target_trace = (dir / "target_messages.log").string();
	target_log = (dir / "target.log").string();
	const uint16_t target_port = free_udp_port();
	ASSERT_TRUE(start_peer(target, "xferee_target_lan.xml", target_port,
			       target_trace, target_log, "", lan_key()));
	answered(r.referrer, {"FAR_END=\"sip:127.0.0.1:" +
			      std::to_string(target_port) + "\""});
	ASSERT_FALSE(HasFatalFailure()) << all();
	// The target sends no RTP of its own: the row keeps the virtual clock
	// within real time, so that the watchdog's 30 s of silence cannot
	// come before the row's own packets on a slow machine.
	follow_real_time();
	ASSERT_TRUE(step([&] { return u32(btr1().data() + 12) >= 3; }, 30000))
		<< all();
	EXPECT_EQ(3u, u32(btr1().data() + 12)) << all();
	ASSERT_TRUE(sipp_done()) << all(); // the referrer's leg has ended
	EXPECT_EQ(0, sipp.exit_code()) << all();
	ASSERT_EQ(r.path, return_call() != nullptr);
	// The target call's RTP port, from its hold-music path otherwise.
	uint16_t port = return_port();
	for (const hold_music_path &h : hold_music_paths)
		if (!r.path && h.call != nullptr)
			port = sa_port(&h.local);
	ASSERT_NE(0u, port);

	forget();
	EXPECT_TRUE(listen_for(at_announced, 40)) << at_announced.size();
	EXPECT_GT(tone_share(at_announced), 0.9)
		<< "the microphone goes to the announced address";
	EXPECT_TRUE(at_lan.empty());

	// From the announced address itself: nothing to learn.
	for (unsigned i = 0; i < 5; i++) {
		ASSERT_TRUE(announced->send_to(port, peer_rtp(seq++, kSsrc)));
		step([] { return false; }, 20);
	}
	listen(200);
	EXPECT_FALSE(learned());

	lan_sends(port, 5);
	EXPECT_EQ(r.path, step([] { return learned(); }, 200));
	forget();
	std::vector<RtpPacket> &heard = r.path ? at_lan : at_announced;
	EXPECT_TRUE(listen_for(heard, 40)) << heard.size();
	EXPECT_GT(tone_share(heard), 0.9);
	EXPECT_TRUE((r.path ? at_announced : at_lan).empty());

	ASSERT_EQ(sip_core_call_hangup(core, generation_, call_id_),
		  SIP_CORE_RESULT_OK);
	ASSERT_TRUE(step([&] { return !target.running(); }, 40000)) << all();
	EXPECT_EQ(0, target.exit_code()) << all();
}

INSTANTIATE_TEST_SUITE_P(
	Transfer, HoldMusicReferral,
	::testing::Values(Referral{"xferee_success_quiet.xml", true},
			  Referral{"xferee_attended_success_quiet.xml", false}),
	[](const auto &info) {
		return std::string(info.param.path ? "Plain" : "Attended");
	});

} // namespace
} // namespace zt::test
