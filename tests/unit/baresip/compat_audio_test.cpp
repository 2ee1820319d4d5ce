// Audio frames, the frame buffer, WAV files and RTP header extensions of
// the compat layer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include <re.h>
#include "re_compat_audio.h"

namespace {

// Numbered sample ramps pass through the audio buffer, so a lost, repeated or reordered sample
// shows as a wrong value and not just a wrong length. The buffer tests share a fixture that owns
// one aubuf; a test must allocate it before using the write and read helpers. The WAV tests share
// one temporary path: they write through a handle, release it with mem_deref, then reopen the file
// or look at its raw bytes. Frame lengths count samples over all channels, while buffer sizes and
// limits are in bytes.
std::vector<int16_t> ramp(size_t n, int16_t start)
{
	std::vector<int16_t> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = static_cast<int16_t>(start + i);
	return v;
}

TEST(Auframe, SizesAndTimestamps)
{
	int16_t s[320];
	auframe af;
	// The count of 320 covers both channels, 160 for each, so the size is 320 * 2 = 640 bytes and
	// not 1280.
	auframe_init(&af, AUFMT_S16LE, s, 320, 8000, 2);
	EXPECT_EQ(auframe_size(&af), 640u);
	EXPECT_EQ(af.level, AULEVEL_UNDEF);
	// 640 bytes of 8 kHz stereo s16 are 20 ms
	EXPECT_EQ(auframe_bytes_to_timestamp(&af, 640), 20000u);
	// 8000 * 2 channels * 2 bytes are 32000 bytes per second, and 640 / 32000 is 0.02 s. The
	// timestamp form above gives the same span in microseconds.
	EXPECT_EQ(auframe_bytes_to_ms(&af, 640), 20u);
	// The array starts uninitialised; a nonzero fill makes sure the zeros checked below come from
	// the mute.
	for (auto &x : s)
		x = 7;
	auframe_mute(&af);
	for (auto x : s)
		EXPECT_EQ(x, 0);
	EXPECT_EQ(aufmt_sample_size(AUFMT_PCMU), 1u);
	EXPECT_EQ(aufmt_sample_size(AUFMT_FLOAT), 4u);
	EXPECT_STREQ(aufmt_name(AUFMT_S16LE), "S16LE");
}

TEST(Aulevel, FullScaleSquareIsZeroAndSilenceIsTheFloor)
{
	// Alternating extremes have an RMS of practically full scale. The positive half is one step
	// short of 32768, hence the small tolerance.
	std::vector<int16_t> sq(160);
	for (size_t i = 0; i < sq.size(); i++)
		sq[i] = (i & 1) ? 32767 : -32768;
	EXPECT_NEAR(aulevel_calc_dbov(AUFMT_S16LE, sq.data(), sq.size()), 0.0,
		    0.01);
	std::vector<int16_t> quiet(160, 0);
	// Zero energy has no finite logarithm, so silence must come back as exactly the floor
	// constant.
	EXPECT_EQ(aulevel_calc_dbov(AUFMT_S16LE, quiet.data(), quiet.size()),
		  AULEVEL_MIN);
	// 16384 is half of 32768, and 20 * log10(0.5) is -6.02.
	std::vector<int16_t> half(160, 16384);
	EXPECT_NEAR(aulevel_calc_dbov(AUFMT_S16LE, half.data(), half.size()),
		    -6.02, 0.01);
}

// Starts each test with a null buffer; the test allocates it with the minimum and maximum it
// needs, and TearDown releases it.
class Aubuf : public ::testing::Test {
      protected:
	void TearDown() override
	{
		mem_deref(ab);
	}
	// Wraps v in a mono frame that points at its samples, which is why the const has to be cast
	// away. ts is in microseconds. A failing ASSERT leaves this helper only, so the calling test
	// still runs on.
	void write(const std::vector<int16_t> &v, uint64_t ts = 0)
	{
		auframe af;
		auframe_init(&af, AUFMT_S16LE, const_cast<int16_t *>(v.data()),
			     v.size(), 8000, 1);
		af.timestamp = ts;
		ASSERT_EQ(aubuf_write_auframe(ab, &af), 0);
	}
	// Prefills the samples with 99, so silence has to be written by the buffer: samples it left
	// alone would read 99 and not 0. The frame's timestamp is handed out only if ts is given.
	std::vector<int16_t> read(size_t n, uint64_t *ts = nullptr)
	{
		std::vector<int16_t> v(n, 99);
		auframe af;
		auframe_init(&af, AUFMT_S16LE, v.data(), n, 8000, 1);
		aubuf_read_auframe(ab, &af);
		if (ts)
			*ts = af.timestamp;
		return v;
	}
	aubuf *ab = nullptr;
};

TEST_F(Aubuf, ReadingWaitsForTheMinimumThenKeepsOrder)
{
	// Reading starts at 640 bytes, which is 320 samples: the first write brings half of that, the
	// second reaches it exactly.
	ASSERT_EQ(aubuf_alloc(&ab, 640, 3200), 0);
	write(ramp(160, 0));
	EXPECT_FALSE(aubuf_started(ab));
	EXPECT_EQ(read(160),
		  std::vector<int16_t>(160, 0)); // not started: silence
	EXPECT_EQ(aubuf_cur_size(ab), 320u);	 // and nothing taken
	write(ramp(160, 160));
	EXPECT_TRUE(aubuf_started(ab));
	EXPECT_EQ(read(100), ramp(100, 0));
	// Only 440 bytes are left here, less than the minimum, and the read still delivers: the
	// minimum holds back the start, not a running buffer. The block also crosses the seam between
	// the two writes at sample 160.
	EXPECT_EQ(read(160), ramp(160, 100));
	// 640 bytes written less 260 samples of 2 bytes leave 120.
	EXPECT_EQ(aubuf_cur_size(ab), 120u);
}

TEST_F(Aubuf, UnderrunGivesSilenceAndRefills)
{
	// The minimum equals one block of 160 samples, so a single write is enough to start reading.
	ASSERT_EQ(aubuf_alloc(&ab, 320, 3200), 0);
	write(ramp(160, 0));
	EXPECT_EQ(read(160), ramp(160, 0));
	// The buffer is now empty. This read counts as one underrun and puts the buffer back into its
	// waiting state, so the minimum has to be reached again.
	EXPECT_EQ(read(160), std::vector<int16_t>(160, 0));
	aubuf_stat st{};
	aubuf_stats(ab, &st);
	EXPECT_EQ(st.n_underrun, 1u);
	EXPECT_FALSE(aubuf_started(ab));
}

TEST_F(Aubuf, OverrunDropsTheOldestSamples)
{
	ASSERT_EQ(aubuf_alloc(&ab, 320, 640), 0); // room for 320 samples
	write(ramp(160, 0));
	write(ramp(160, 160));
	// Nothing has been read, so this block exceeds the 640 bytes by 320. Samples 0 to 159 are
	// given up, and the next read begins at 160.
	write(ramp(160, 320));
	aubuf_stat st{};
	aubuf_stats(ab, &st);
	// Counts the event, not the 160 samples lost in it.
	EXPECT_EQ(st.n_overrun, 1u);
	EXPECT_EQ(aubuf_cur_size(ab), 640u);
	EXPECT_EQ(read(320), ramp(320, 160));
}

TEST_F(Aubuf, TimestampsFollowTheSamplesRead)
{
	ASSERT_EQ(aubuf_alloc(&ab, 320, 3200), 0);
	// 160 samples at 8 kHz last 20000 microseconds, so the two stamps follow on without a gap.
	write(ramp(160, 0), 1000000);
	write(ramp(160, 160), 1020000);
	uint64_t ts = 0;
	read(80, &ts);
	EXPECT_EQ(ts, 1000000u);
	read(160, &ts);
	// The read starts 80 samples into the first frame: 1000000 + 80 / 8000 s = 1010000. It runs on
	// into the second frame, but the stamp belongs to its first sample.
	EXPECT_EQ(ts, 1010000u);
}

TEST_F(Aubuf, WrapsAroundTheRing)
{
	// Each round moves 97 * 2 = 194 bytes, which does not divide 500, so the blocks meet the end
	// of the storage at shifting places. 50 rounds carry 9700 bytes, over nineteen times the
	// maximum.
	ASSERT_EQ(aubuf_alloc(&ab, 2, 500), 0);
	int16_t next_write = 0, next_read = 0;
	for (int round = 0; round < 50; round++) {
		write(ramp(97, next_write));
		next_write = static_cast<int16_t>(next_write + 97);
		EXPECT_EQ(read(97), ramp(97, next_read)) << round;
		next_read = static_cast<int16_t>(next_read + 97);
	}
}

TEST_F(Aubuf, ResizeAndFlushEmpty)
{
	ASSERT_EQ(aubuf_alloc(&ab, 320, 640), 0);
	write(ramp(160, 0));
	aubuf_flush(ab);
	EXPECT_EQ(aubuf_cur_size(ab), 0u);
	ASSERT_EQ(aubuf_resize(ab, 100, 1000), 0);
	EXPECT_EQ(aubuf_maxsz(ab), 1000u);
	// A buffer limited to 50 bytes could not reach a minimum of 100, so this pair is refused.
	EXPECT_EQ(aubuf_resize(ab, 100, 50), EINVAL);
	EXPECT_EQ(aubuf_alloc(nullptr, 1, 2), EINVAL);
}

// Gives each test a file name that carries the process id, so test processes running side by side
// do not overwrite each other's file. TearDown ignores the result of the removal because a test
// need not have left a file.
class Aufile : public ::testing::Test {
      protected:
	void SetUp() override
	{
		path = ::testing::TempDir() + "aufile-" +
		       std::to_string(getpid()) + ".wav";
	}
	void TearDown() override
	{
		(void)std::remove(path.c_str());
	}
	std::string path;
};

TEST_F(Aufile, WriteThenReadBack)
{
	// The path stays the same for all three formats: opening with AUFILE_WRITE replaces the file
	// of the round before.
	for (aufmt fmt : {AUFMT_S16LE, AUFMT_PCMA, AUFMT_PCMU}) {
		SCOPED_TRACE(aufmt_name(fmt));
		aufile *af = nullptr;
		aufile_prm prm{16000, 2, fmt};
		ASSERT_EQ(aufile_open(&af, &prm, path.c_str(), AUFILE_WRITE),
			  0);
		std::vector<uint8_t> data(6400);
		// The pattern passes through all 256 byte values before it repeats. The split at 3000 is
		// no multiple of 256, so swapped or misplaced blocks would not match.
		for (size_t i = 0; i < data.size(); i++)
			data[i] = static_cast<uint8_t>(i * 7);
		ASSERT_EQ(aufile_write(af, data.data(), 3000), 0);
		ASSERT_EQ(aufile_write(af, data.data() + 3000, 3400), 0);
		mem_deref(af);

		// Starts zeroed, so the values checked below must come from the file's header.
		aufile_prm rprm{};
		ASSERT_EQ(aufile_open(&af, &rprm, path.c_str(), AUFILE_READ),
			  0);
		EXPECT_EQ(rprm.srate, 16000u);
		EXPECT_EQ(rprm.channels, 2);
		EXPECT_EQ(rprm.fmt, fmt);
		EXPECT_EQ(aufile_get_size(af), 6400u);
		// 16-bit samples take 16000 * 2 * 2 = 64000 bytes per second, so 6400 bytes last 100 ms.
		// The two G.711 formats use one byte per sample and last twice as long.
		EXPECT_EQ(aufile_get_length(af, &rprm),
			  fmt == AUFMT_S16LE ? 100u : 200u);
		std::vector<uint8_t> back(8000);
		// n carries the room in the buffer into the call and the bytes read out of it: 8000 in,
		// 6400 out.
		size_t n = back.size();
		ASSERT_EQ(aufile_read(af, back.data(), &n), 0);
		EXPECT_EQ(n, 6400u);
		back.resize(n);
		EXPECT_EQ(back, data);
		// Reading past the end succeeds with a length of 0, so a reading loop has to test n as
		// well as the return value.
		n = 10;
		ASSERT_EQ(aufile_read(af, back.data(), &n), 0);
		EXPECT_EQ(n, 0u); // end of data
		mem_deref(af);
	}
}

// A header's rate times channels times sample size that wraps 32 bits to
// zero once divided the length by zero.
TEST_F(Aufile, LengthOfAHeaderWhoseByteRateWrapsIsZero)
{
	aufile *af = nullptr;
	// 0x40000000 * 4 channels * 2 bytes is 2^33, which leaves 0 in 32 bits.
	aufile_prm prm{0x40000000u, 4, AUFMT_S16LE};
	ASSERT_EQ(aufile_open(&af, &prm, path.c_str(), AUFILE_WRITE), 0);
	const std::vector<uint8_t> data(64, 1);
	ASSERT_EQ(aufile_write(af, data.data(), data.size()), 0);
	mem_deref(af);

	aufile_prm rprm{};
	ASSERT_EQ(aufile_open(&af, &rprm, path.c_str(), AUFILE_READ), 0);
	// Shows that the header kept the extreme values; without them the length check below would
	// prove nothing.
	ASSERT_EQ(rprm.srate, 0x40000000u);
	ASSERT_EQ(rprm.channels, 4);
	// Zero is also the true answer in whole milliseconds: 64 bytes at 2^33 bytes per second last a
	// few nanoseconds.
	EXPECT_EQ(aufile_get_length(af, &rprm), 0u);
	mem_deref(af);
}

TEST_F(Aufile, SkipsUnknownChunksAndStopsAtTheDataChunk)
{
	std::string f = "RIFF";
	// Shifts the bytes out lowest first, the order WAV files use, whatever the byte order of the
	// host.
	auto put32 = [&](uint32_t v) {
		for (int i = 0; i < 4; i++)
			f.push_back(static_cast<char>(v >> (8 * i)));
	};
	auto put16 = [&](uint16_t v) {
		f.push_back(static_cast<char>(v));
		f.push_back(static_cast<char>(v >> 8));
	};
	put32(0);
	f += "WAVE";
	f += "LIST";
	// The stated size leaves out the padding byte. A reader that moved on by 3 and not 4 would
	// look for the next chunk name one byte too early.
	put32(3);
	f += "abc";
	f.push_back('\0'); // odd chunk padded
	f += "fmt ";
	put32(16);
	put16(1);
	put16(1);
	put32(8000);
	put32(16000);
	put16(2);
	put16(16);
	f += "data";
	put32(4);
	f += "\x01\x02\x03\x04";
	f += "trailing chunk that is not audio";
	// The temporary stream closes at the end of this statement, so the file is complete before it
	// is opened for reading.
	std::ofstream(path, std::ios::binary) << f;

	aufile *af = nullptr;
	aufile_prm prm{};
	ASSERT_EQ(aufile_open(&af, &prm, path.c_str(), AUFILE_READ), 0);
	uint8_t buf[64];
	size_t n = sizeof(buf);
	ASSERT_EQ(aufile_read(af, buf, &n), 0);
	// 64 bytes were asked for and more than 4 follow in the file; the size of the data chunk sets
	// the limit.
	EXPECT_EQ(n, 4u);
	mem_deref(af);
}

TEST_F(Aufile, MalformedFilesAreRefused)
{
	using namespace std::string_literals;
	// The s suffix keeps the zero bytes inside the literals; conversion from a plain C string
	// would stop at the first one.
	const std::string hdr = "RIFF\0\0\0\0WAVE"s;
	const std::string fmt16 =
		"fmt \x10\0\0\0\x01\0\x01\0\x40\x1f\0\0\x80\x3e\0\0\x02\0\x10\0"s;
	const std::string fmt8 =
		"fmt \x10\0\0\0\x01\0\x01\0\x40\x1f\0\0\x40\x1f\0\0\x01\0\x08\0"s;
	const std::string data0 = "data\0\0\0\0"s;
	// EBADMSG stands for a broken structure, ENOTSUP for an intact file whose sample format is not
	// handled.
	const struct {
		const char *what;
		std::string bytes;
		int err;
	} cases[] = {
		{"empty", "", EBADMSG},
		{"not RIFF", "RIFX\0\0\0\0WAVE"s, EBADMSG},
		{"data before fmt", hdr + data0, EBADMSG},
		{"no data chunk", hdr + fmt16, EBADMSG},
		{"8-bit PCM", hdr + fmt8 + data0, ENOTSUP},
		{"truncated fmt", hdr + fmt16.substr(0, 10), EBADMSG},
		{"no channels",
		 hdr + "fmt \x10\0\0\0\x01\0\0\0\x40\x1f\0\0\x80\x3e\0\0\x02\0\x10\0"s +
			 data0,
		 EBADMSG},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::ofstream(path, std::ios::binary | std::ios::trunc)
			<< c.bytes;
		aufile *af = nullptr;
		aufile_prm prm{};
		EXPECT_EQ(aufile_open(&af, &prm, path.c_str(), AUFILE_READ),
			  c.err);
		// A refused open hands out no handle, so there is nothing to release.
		EXPECT_EQ(af, nullptr);
	}
	aufile *af = nullptr;
	aufile_prm prm{};
	EXPECT_EQ(aufile_open(&af, &prm, "/nonexistent/dir/x.wav", AUFILE_READ),
		  ENOENT);
	aufile_prm bad{8000, 1, AUFMT_FLOAT};
	EXPECT_EQ(aufile_open(&af, &bad, path.c_str(), AUFILE_WRITE), ENOTSUP);
}

// Returns the whole file, or an empty string if it cannot be opened.
std::string file_bytes(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(f),
		std::istreambuf_iterator<char>()};
}

// Needs o + 4 <= b.size(). The cast to uint8_t comes first because a signed char such as 0x80
// would otherwise widen to 0xffffff80 and spoil the higher bytes.
uint32_t le32_at(const std::string &b, size_t o)
{
	uint32_t v = 0;
	for (size_t i = 0; i < 4; i++)
		v |= uint32_t(uint8_t(b[o + i])) << (8 * i);
	return v;
}

// A file written here continues with more samples: the old ones stay, the
// new ones follow, the header counts both and it is the same file.
TEST_F(Aufile, AppendContinuesAFileWrittenHere)
{
	aufile *af = nullptr;
	aufile_prm prm{8000, 1, AUFMT_S16LE};
	ASSERT_EQ(aufile_open(&af, &prm, path.c_str(), AUFILE_CREATE), 0);
	// Device and inode identify a file on disk, so an equal pair after reopening shows that the
	// file was continued and not replaced by a copy.
	uint64_t dev = 0, ino = 0, dev2 = 0, ino2 = 0;
	ASSERT_EQ(aufile_file_id(af, &dev, &ino), 0);
	// 1500 samples are 3000 bytes and 500 are 1000, which gives the 4000 expected in the header.
	const auto first = ramp(1500, 0), second = ramp(500, 3000);
	ASSERT_EQ(aufile_write(af,
			       reinterpret_cast<const uint8_t *>(first.data()),
			       first.size() * 2),
		  0);
	mem_deref(af);

	ASSERT_EQ(aufile_open(&af, &prm, path.c_str(), AUFILE_APPEND), 0);
	ASSERT_EQ(aufile_file_id(af, &dev2, &ino2), 0);
	EXPECT_EQ(dev2, dev);
	EXPECT_EQ(ino2, ino);
	EXPECT_EQ(aufile_get_size(af), 3000u);
	ASSERT_EQ(aufile_write(af,
			       reinterpret_cast<const uint8_t *>(second.data()),
			       second.size() * 2),
		  0);
	mem_deref(af);

	const std::string b = file_bytes(path);
	// The header takes 12 bytes for RIFF and WAVE, 24 for the fmt chunk and 8 for the start of the
	// data chunk. The size at offset 4 leaves out the first 8 bytes, hence 36 + 4000; offset 40
	// holds the data size.
	ASSERT_EQ(b.size(), 44u + 4000u);
	EXPECT_EQ(le32_at(b, 4), 36u + 4000u);
	EXPECT_EQ(le32_at(b, 40), 4000u);
	std::vector<int16_t> all(first);
	all.insert(all.end(), second.begin(), second.end());
	EXPECT_EQ(memcmp(b.data() + 44, all.data(), 4000), 0);

	// a new file only: the one there stays as it is
	EXPECT_EQ(aufile_open(&af, &prm, path.c_str(), AUFILE_CREATE), EEXIST);
	EXPECT_EQ(file_bytes(path), b);
}

// What cannot be continued is refused and left as it was.
TEST_F(Aufile, AppendRefusesWhatItCannotContinue)
{
	aufile *af = nullptr;
	aufile_prm prm{8000, 1, AUFMT_S16LE};
	ASSERT_EQ(aufile_open(&af, &prm, path.c_str(), AUFILE_WRITE), 0);
	const std::vector<uint8_t> data(640, 7);
	ASSERT_EQ(aufile_write(af, data.data(), data.size()), 0);
	mem_deref(af);
	const std::string good = file_bytes(path);

	std::string grown = good + "xyzw"; // samples the header does not count
	// cut in place: the header states samples that are no longer there
	std::string cut = good.substr(0, good.size() - 4);
	std::string listed = good; // a chunk between fmt and data
	// Offset 36 lies right behind the fmt chunk. The length of 12 is passed because the literal
	// contains zero bytes. Reading can skip an unknown chunk, but appending insists on the plain
	// 44-byte header.
	listed.insert(36, std::string("LIST\x04\0\0\0abcd", 12));
	// ENOTSUP marks a good file whose parameters differ from the ones asked for, EBADMSG a file
	// that does not fit its own header or the expected layout.
	const struct {
		const char *what;
		std::string bytes;
		aufile_prm prm;
		int err;
	} cases[] = {
		{"another rate", good, {16000, 1, AUFMT_S16LE}, ENOTSUP},
		{"other channels", good, {8000, 2, AUFMT_S16LE}, ENOTSUP},
		{"another format", good, {8000, 1, AUFMT_PCMA}, ENOTSUP},
		{"more bytes than the header says", grown, prm, EBADMSG},
		{"fewer bytes than the header says", cut, prm, EBADMSG},
		{"not the header written here", listed, prm, EBADMSG},
		{"not a WAV file", "plain text", prm, EBADMSG},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::ofstream(path, std::ios::binary | std::ios::trunc)
			<< c.bytes;
		aufile_prm p = c.prm;
		af = nullptr;
		EXPECT_EQ(aufile_open(&af, &p, path.c_str(), AUFILE_APPEND),
			  c.err);
		// one taken by mistake is closed, as a writer would
		af = static_cast<aufile *>(mem_deref(af));
		// Compared after closing, so a header rewritten on release would be noticed too.
		EXPECT_EQ(file_bytes(path), c.bytes);
	}
	EXPECT_EQ(aufile_open(&af, &prm, "/nonexistent/dir/x.wav",
			      AUFILE_APPEND),
		  ENOENT);
}

TEST(Rtpext, EncodeDecodeAndFind)
{
	mbuf *mb = mbuf_alloc(64);
	const uint8_t level = 0x80 | 42, mid[3] = {'a', 'b', 'c'};
	ASSERT_EQ(rtpext_hdr_encode(mb, 8), 0);
	ASSERT_EQ(rtpext_encode(mb, 1, 1, &level), 0);
	ASSERT_EQ(rtpext_encode(mb, 3, 3, mid), 0);
	mbuf_write_u16(mb, 0); // padding to 8 bytes
	mbuf_write_u8(mb, 0);
	// The one-byte element form has four bits each for the id and for the length minus one. Id 15
	// is reserved, data may be 1 to 16 bytes long, and the whole extension must be a multiple of 4
	// bytes, which 6 is not.
	EXPECT_EQ(rtpext_encode(mb, 15, 1, &level), EINVAL);
	EXPECT_EQ(rtpext_encode(mb, 2, 17, mid), EINVAL);
	EXPECT_EQ(rtpext_hdr_encode(mb, 6), EINVAL);

	mb->pos = 0;
	EXPECT_EQ(ntohs(mbuf_read_u16(mb)), RTPEXT_TYPE_MAGIC);
	// The length field counts 32-bit words: 8 bytes are 2.
	EXPECT_EQ(ntohs(mbuf_read_u16(mb)), 2);
	rtpext ext[2];
	ASSERT_EQ(rtpext_decode(&ext[0], mb), 0);
	ASSERT_EQ(rtpext_decode(&ext[1], mb), 0);
	EXPECT_EQ(ext[0].id, 1);
	EXPECT_EQ(ext[0].data[0], level);
	EXPECT_EQ(ext[1].len, 3u);
	EXPECT_EQ(rtpext_find(ext, 2, 3), &ext[1]);
	EXPECT_EQ(rtpext_find(ext, 2, 4), nullptr);

	// an element that claims more bytes than there are
	mbuf *bad = mbuf_alloc(4);
	// Id 5 with a length field of 7 claims 7 + 1 = 8 data bytes, while a single one follows.
	mbuf_write_u8(bad, (5 << 4) | 7);
	mbuf_write_u8(bad, 1);
	bad->pos = 0;
	EXPECT_EQ(rtpext_decode(&ext[0], bad), EBADMSG);
	mem_deref(bad);
	mem_deref(mb);
}

} // namespace
