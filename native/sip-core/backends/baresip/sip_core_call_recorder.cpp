// Call recorder. The audio filter feeds each side's frames, converted to
// 16 kHz mono and cut into stamped 20 ms chunks, into one single-producer
// ring per side without taking a lock; a pull merges both rings on a 20 ms
// grid under the recorder's lock. The feature tick binds a recording to
// the current call's audio, the event hub ends it with its call.
#include "sip_core_call_recorder.h"

#include "sip_core_baresip_product.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <thread>

#include "sip_core_internal.h"

namespace {

// Turns the two directions of a call into one stereo stream of 20 ms blocks, local side left and
// remote side right. The filter handlers pass frames to feed, which finds the recording bound to
// that audio and lets produce resample, stamp and queue them; scr_pull later lines both queues up
// by their stamps. A session is started, bound by a tick, ended by any of several causes, drained
// by pulls and freed only by a stop. Control functions share the recorder's lock, while the audio
// path relies on atomics and each slot's busy count.
constexpr uint32_t kChunkSamples = 320;
// Room for 10.24 s per side before chunks are lost. It divides 2^32, so the ring index stays
// continuous when the counters wrap.
constexpr uint32_t kRingChunks = 512;
constexpr uint32_t kOutRate = 16000;
constexpr int64_t kBlockUs = 20000;
// A block is merged once its oldest chunk is a second old, which gives the other side's chunk time
// to arrive.
constexpr int64_t kHoldBackUs = 1000000;
constexpr int64_t kLateUs = 30000;
// A chunk belongs to a block if it starts less than half a block after it: 9999 us still fits,
// 10000 us goes to the next.
constexpr int64_t kWindowUs = 9999;
// Gaps of up to 60 s are filled with silent blocks; longer ones are skipped in one step.
constexpr uint64_t kMaxGapBlocks = 3000;
constexpr int64_t kMaxMediaGapUs = 1000000;
constexpr int64_t kReanchorUs = 1000000;
constexpr uint32_t kAttachTicks = 20;
// One input sample in the resampler's 32.32 fixed-point phase.
constexpr uint64_t kPhaseOne = uint64_t{1} << 32;

// A slot goes from free to pending at start, to recording when a tick finds the audio, and to
// ended. A pending slot can end directly, and only a stop makes it free again.
enum SlotState : uint32_t {
	kFree = 0,
	kPending = 1,
	kRecording = 2,
	kEnded = 3,
};

enum EndReason : uint32_t {
	kStoppedByJava = 1,
	kCallEnded = 2,
	kReplaced = 3,
	kNoAudio = 4,
	kLibraryClosed = 5,
};

// Chunk flags.
constexpr uint32_t kChunkSuppressed = 1u << 0;
constexpr uint32_t kChunkGapFill = 1u << 1;

// Pull flags.
constexpr int64_t kPullNoLocal = 1 << 0;
constexpr int64_t kPullNoRemote = 1 << 1;
constexpr int64_t kPullSuppressed = 1 << 2;
constexpr int64_t kPullDiscontinuity = 1 << 3;
constexpr int64_t kPullGapFill = 1 << 4;

struct scr_chunk_t {
	int64_t stamp_us;
	uint32_t flags;
	uint32_t reserved;
	int16_t samples[kChunkSamples];
};

// Both counters run freely and wrap, and head minus tail is the fill level even across the wrap.
// The producer moves head, the puller moves tail.
struct scr_ring_t {
	std::atomic<uint32_t> head{0};
	std::atomic<uint32_t> tail{0};
	scr_chunk_t *chunks = nullptr;
};

struct scr_producer_t {
	uint32_t rate;
	uint32_t box_count;
	int32_t previous;
	int32_t box_sum;
	uint64_t phase;
	uint32_t fill;
	uint32_t chunk_flags;
	bool anchored;
	bool media_valid;
	// The clock time of output sample 0; a chunk's stamp is this plus its position in the stream.
	int64_t anchor_us;
	// Also counts samples whose chunk was lost to a full ring, so later stamps stay right.
	uint64_t position;
	uint64_t media_next_us;
	int16_t partial[kChunkSamples];
};

struct scr_merger_t {
	bool started;
	int64_t next_us;
	uint64_t sequence;
	uint64_t blocks;
	uint64_t local_missing;
	uint64_t remote_missing;
	uint64_t suppressed_blocks;
	uint64_t late_drops;
	uint64_t gap_blocks;
	uint64_t discontinuities;
};

struct scr_direction_stats_t {
	std::atomic<uint64_t> chunks{0};
	std::atomic<uint64_t> overruns{0};
	std::atomic<uint64_t> reanchors{0};
	std::atomic<uint64_t> gap_samples{0};
	std::atomic<uint64_t> unsupported{0};
	std::atomic<uint64_t> suppressed_frames{0};
};

struct scr_slot_t {
	std::atomic<uint32_t> state{kFree};
	// Producers currently inside the slot. Whoever ends or frees it waits for zero.
	std::atomic<uint32_t> busy{0};
	std::atomic<uint32_t> local_suppress{0};
	std::atomic<uint32_t> end_reason{0};
	std::atomic<const struct audio *> key{nullptr};
	uint64_t id = 0;
	uint64_t generation = 0;
	uint64_t call_id = 0;
	const struct call *owner_call = nullptr;
	uint64_t owner_instance = 0;
	uint32_t owner_wait_ticks = 0;
	bool flushed = false;
	scr_merger_t merger{};
	scr_chunk_t *storage = nullptr;
	scr_producer_t producer[2]{};
	scr_ring_t ring[2];
	scr_direction_stats_t stats[2];
};

struct scr_recorder_t {
	std::mutex lock;
	// The number of recording slots. While it is zero the filter handlers leave after one load.
	std::atomic<uint32_t> armed{0};
	uint64_t last_id = 0;
	// Per side, the last audio that had to go without the filter state of
	// that side, until a build for it succeeds.
	const struct audio *untapped[2] = {nullptr, nullptr};
	// Two, so a new recording can start while an ended one is still being drained.
	scr_slot_t slots[2];
};

scr_recorder_t call_recorder;

// Per-stream filter state: only the audio object it belongs to.
struct recorder_enc_st {
	struct aufilt_enc_st af; // first: the library sees this part
	const struct audio *au;
};
struct recorder_dec_st {
	struct aufilt_dec_st af;
	const struct audio *au;
};

int16_t clamp16(int64_t v)
{
	return static_cast<int16_t>(
		std::clamp<int64_t>(v, INT16_MIN, INT16_MAX));
}

// 62.5 us per output sample.
int64_t samples_us(uint64_t samples)
{
	// 320 samples give 20000 us; an odd count loses half a microsecond.
	return static_cast<int64_t>(samples * 125 / 2);
}

void ring_push(scr_slot_t &slot, uint32_t side)
{
	scr_producer_t &p = slot.producer[side];
	scr_ring_t &r = slot.ring[side];
	const uint32_t head = r.head.load(std::memory_order_relaxed);
	const uint32_t tail = r.tail.load(std::memory_order_acquire);
	// A full ring drops the new chunk and keeps the old ones, as only the puller may move tail.
	// The partial chunk starts afresh either way.
	if (head - tail >= kRingChunks) {
		slot.stats[side].overruns.fetch_add(1);
	}
	else {
		scr_chunk_t &c = r.chunks[head % kRingChunks];
		// The position already includes this whole chunk, so one chunk is taken off to stamp its
		// first sample.
		c.stamp_us = p.anchor_us +
			     samples_us(p.position - kChunkSamples);
		c.flags = p.chunk_flags;
		c.reserved = 0;
		std::memcpy(c.samples, p.partial, sizeof(c.samples));
		// Pairs with the acquire in oldest: a puller that sees the new head also sees the finished
		// chunk.
		r.head.store(head + 1, std::memory_order_release);
		slot.stats[side].chunks.fetch_add(1);
	}
	p.fill = 0;
	p.chunk_flags = 0;
}

void emit(scr_slot_t &slot, uint32_t side, int16_t sample, uint32_t flags)
{
	scr_producer_t &p = slot.producer[side];
	p.partial[p.fill++] = sample;
	// One marked sample is enough to mark the whole chunk.
	p.chunk_flags |= flags;
	p.position++;
	if (p.fill == kChunkSamples)
		ring_push(slot, side);
}

// Output samples this frame will produce, for anchoring only.
uint64_t output_samples(uint32_t frames, uint32_t rate)
{
	// Rounded down: 220 frames at 11025 Hz count as 319, though the resampler sometimes gives 320.
	return uint64_t{frames} * kOutRate / rate;
}

void produce(scr_slot_t &slot, uint32_t side, const struct auframe &af,
	     int64_t now_us, bool suppressed)
{
	scr_producer_t &p = slot.producer[side];
	scr_direction_stats_t &st = slot.stats[side];
	const uint32_t ch = af.ch;
	const uint32_t rate = af.srate;
	// Besides avoiding a division by zero, these limits keep the 32-bit sums below small: at most
	// 8 channels, and at most 12 values in one box.
	if (ch < 1 || ch > 8 || rate < 4000 || rate > 192000 ||
	    af.sampv == nullptr || af.sampc == 0 || af.sampc % ch != 0 ||
	    af.sampc / ch > 48000) {
		st.unsupported.fetch_add(1);
		return;
	}
	const auto frames = static_cast<uint32_t>(af.sampc / ch);

	// Only the resampler restarts at a new rate. Position and anchor go on, so the stamps do not
	// jump.
	if (rate != p.rate) {
		p.rate = rate;
		p.phase = 0;
		p.previous = 0;
		p.box_sum = 0;
		p.box_count = 0;
	}

	const uint64_t duration_us = uint64_t{frames} * 1000000 / rate;
	const uint64_t media_us = af.timestamp;
	if (p.media_valid && media_us > p.media_next_us) {
		const uint64_t gap = media_us - p.media_next_us;
		// Gaps under half a frame count as jitter, and those over a second are left to the anchor
		// check. With 20 ms frames, a stamp of 60000 where 40000 was due is a gap of 20000 us and
		// adds 320 silent samples, one chunk.
		if (gap * 2 >= duration_us &&
		    gap <= static_cast<uint64_t>(kMaxMediaGapUs)) {
			const uint64_t fill = gap * 16 / 1000;
			st.gap_samples.fetch_add(fill);
			for (uint64_t i = 0; i < fill; ++i)
				emit(slot, side, 0, kChunkGapFill);
		}
	}
	p.media_valid = true;
	p.media_next_us = media_us + duration_us;

	const uint64_t out = output_samples(frames, rate);
	const int64_t span = samples_us(p.position + out);
	if (!p.anchored) {
		// The frame is taken to end now, so the anchor lies its whole span earlier.
		p.anchor_us = now_us - span;
		p.anchored = true;
	}
	else {
		const int64_t diff = now_us - (p.anchor_us + span);
		// More than a second off, the stream is anchored anew. Smaller errors are worked off by
		// 1/256 per frame, so being 2560 us late moves the anchor by 10 us and clock drift is
		// followed without audible steps in the merge.
		if (diff > kReanchorUs || diff < -kReanchorUs) {
			p.anchor_us = now_us - span;
			st.reanchors.fetch_add(1);
		}
		else {
			p.anchor_us += diff / 256;
		}
	}

	uint32_t flags = 0;
	if (suppressed) {
		st.suppressed_frames.fetch_add(frames);
		flags = kChunkSuppressed;
	}

	const auto *in = static_cast<const int16_t *>(af.sampv);
	// Three ways to reach 16 kHz: 16000 is copied, whole multiples such as 48000 average each box
	// of 3 samples, and other rates such as 8000 or 44100 are interpolated linearly.
	const bool exact = rate == kOutRate;
	const bool box = rate > kOutRate && rate % kOutRate == 0;
	const uint32_t box_len = rate / kOutRate;
	const uint64_t step = (uint64_t{rate} << 32) / kOutRate;
	for (uint32_t f = 0; f < frames; ++f) {
		int32_t sum = 0;
		for (uint32_t c = 0; c < ch; ++c)
			sum += in[size_t{f} * ch + c];
		const int32_t value = sum / static_cast<int32_t>(ch);
		if (exact) {
			// Suppressed sound is replaced by zeros, not left out, so the timing stays the same.
			emit(slot, side,
			     suppressed ? int16_t{0} : clamp16(value), flags);
		}
		else if (box) {
			p.box_sum += value;
			if (++p.box_count == box_len) {
				const int32_t avg =
					p.box_sum /
					static_cast<int32_t>(box_len);
				emit(slot, side,
				     suppressed ? int16_t{0} : clamp16(avg),
				     flags);
				p.box_sum = 0;
				p.box_count = 0;
			}
		}
		else {
			// Emits the output samples that fall between the previous input and this one. At 8000
			// Hz the step is half a sample, so going from 0 to 100 gives 0 and 50, and the 100
			// itself opens the next round. Above 16000 Hz some inputs give no output.
			while (p.phase < kPhaseOne) {
				const int64_t delta = int64_t{value} -
						      int64_t{p.previous};
				const int64_t v =
					int64_t{p.previous} +
					static_cast<int64_t>(p.phase) * delta /
						static_cast<int64_t>(kPhaseOne);
				emit(slot, side,
				     suppressed ? int16_t{0} : clamp16(v),
				     flags);
				p.phase += step;
			}
			p.previous = value;
			p.phase -= kPhaseOne;
		}
	}
}

void feed(const struct audio *au, uint32_t side, const struct auframe *af)
{
	// A null audio must not get further, since a slot without audio has a null key too.
	if (au == nullptr || af == nullptr || af->fmt != AUFMT_S16LE ||
	    af->sampc == 0 || af->ch == 0 || af->sampc % af->ch != 0)
		return;
	const auto now = static_cast<int64_t>(tmr_jiffies_usec());
	for (scr_slot_t &slot : call_recorder.slots) {
		if (slot.key.load() != au)
			continue;
		// Raised before the state is read again, while scr_end_locked sets the state before it
		// reads the count. So either this side sees the end or the other side waits for it; that
		// needs the default sequentially consistent order on both.
		slot.busy.fetch_add(1);
		if (slot.state.load() == kRecording && slot.key.load() == au) {
			const bool suppressed = side == 0 &&
						slot.local_suppress.load() != 0;
			produce(slot, side, *af, now, suppressed);
		}
		slot.busy.fetch_sub(1);
	}
}

// Pads and pushes a side's partial chunk after the end.
void flush_partial(scr_slot_t &slot, uint32_t side)
{
	// Writes the producer's own fields, so it may only run when no producer is inside.
	scr_producer_t &p = slot.producer[side];
	if (p.fill == 0)
		return;
	while (p.fill < kChunkSamples) {
		p.partial[p.fill++] = 0;
		p.position++;
	}
	ring_push(slot, side);
}

void scr_end_locked(scr_slot_t &slot, uint32_t reason)
{
	const uint32_t state = slot.state.load();
	// The first reason stands; ending an ended slot changes nothing.
	if (state != kPending && state != kRecording)
		return;
	slot.end_reason.store(reason);
	slot.state.store(kEnded);
	if (state == kRecording)
		call_recorder.armed.fetch_sub(1);
	// New producers now turn back at the state check, and those already inside are waited for. The
	// audio path takes no lock in feed, so waiting with the lock held cannot block it. Afterwards
	// this thread may act as the producer and flush.
	while (slot.busy.load() != 0)
		std::this_thread::yield();
	if (state == kRecording) {
		flush_partial(slot, 0);
		flush_partial(slot, 1);
	}
	slot.flushed = true;
}

void slot_reset(scr_slot_t &slot)
{
	slot.local_suppress.store(0);
	slot.end_reason.store(0);
	slot.key.store(nullptr);
	slot.id = 0;
	slot.generation = 0;
	slot.call_id = 0;
	slot.owner_call = nullptr;
	slot.owner_instance = 0;
	slot.owner_wait_ticks = 0;
	slot.flushed = false;
	slot.merger = scr_merger_t{};
	for (uint32_t side = 0; side < 2; ++side) {
		slot.producer[side] = scr_producer_t{};
		slot.ring[side].head.store(0);
		slot.ring[side].tail.store(0);
		// The second side gets the second half of the mapping, so storage has to be set before
		// this runs. Without storage both pointers become null.
		slot.ring[side].chunks =
			slot.storage != nullptr
				? slot.storage + static_cast<size_t>(side) *
							 kRingChunks
				: nullptr;
		scr_direction_stats_t &st = slot.stats[side];
		st.chunks.store(0);
		st.overruns.store(0);
		st.reanchors.store(0);
		st.gap_samples.store(0);
		st.unsupported.store(0);
		st.suppressed_frames.store(0);
	}
}

scr_slot_t *slot_by_session(uint64_t session)
{
	if (session == 0)
		return nullptr;
	for (scr_slot_t &slot : call_recorder.slots) {
		// Ended slots are found too, so that they can still be drained and stopped. Ids are not
		// reused, so a stopped session stays unknown.
		if (slot.state.load() != kFree && slot.id == session)
			return &slot;
	}
	return nullptr;
}

bool active(const scr_slot_t &slot)
{
	const uint32_t s = slot.state.load();
	return s == kPending || s == kRecording;
}

bool records(const scr_slot_t &slot, uint64_t generation, uint64_t call_id)
{
	// An ended recording of the same call does not count, so the call can be recorded again before
	// the old session is stopped.
	return active(slot) && slot.generation == generation &&
	       slot.call_id == call_id;
}

const scr_chunk_t *oldest(scr_slot_t &slot, uint32_t side)
{
	scr_ring_t &r = slot.ring[side];
	const uint32_t tail = r.tail.load(std::memory_order_relaxed);
	if (r.head.load(std::memory_order_acquire) == tail)
		return nullptr;
	return &r.chunks[tail % kRingChunks];
}

void consume(scr_slot_t &slot, uint32_t side)
{
	scr_ring_t &r = slot.ring[side];
	// Gives the chunk back for overwriting, so everything needed from it must have been read
	// before.
	r.tail.store(r.tail.load(std::memory_order_relaxed) + 1,
		     std::memory_order_release);
}

uint32_t waiting(const scr_slot_t &slot, uint32_t side)
{
	return slot.ring[side].head.load() - slot.ring[side].tail.load();
}

int32_t scr_pull(scr_slot_t &slot, int16_t *pcm, uint32_t blocks, int64_t *info)
{
	scr_merger_t &m = slot.merger;
	const uint32_t state = slot.state.load();
	// State and end reason in one number: ended because the call ended is 3 + 256 * 2 = 515.
	info[3] = state + 256 * static_cast<int64_t>(slot.end_reason.load());
	info[2] = 0;
	if (state == kPending) {
		info[0] = static_cast<int64_t>(m.sequence);
		info[1] = m.next_us;
		return 0;
	}
	const auto now = static_cast<int64_t>(tmr_jiffies_usec());
	// Nothing more can arrive after the end, so the hold-back is dropped and the rest comes out at
	// once.
	const bool final = state == kEnded && slot.flushed;
	int64_t flags = 0;
	uint32_t written = 0;
	bool first = true;
	while (written < blocks) {
		const scr_chunk_t *l = oldest(slot, 0);
		const scr_chunk_t *r = oldest(slot, 1);
		if (l == nullptr && r == nullptr)
			break;
		int64_t earliest = l != nullptr ? l->stamp_us : r->stamp_us;
		if (l != nullptr && r != nullptr)
			earliest = std::min(l->stamp_us, r->stamp_us);
		if (!final && now - earliest < kHoldBackUs)
			break;
		if (!m.started) {
			m.started = true;
			m.next_us = earliest;
		}
		// Its place on the grid has already been delivered. Dropping it and looking again lets the
		// next chunk take its turn.
		if (l != nullptr && l->stamp_us < m.next_us - kLateUs) {
			consume(slot, 0);
			m.late_drops++;
			continue;
		}
		if (r != nullptr && r->stamp_us < m.next_us - kLateUs) {
			consume(slot, 1);
			m.late_drops++;
			continue;
		}
		if (earliest > m.next_us + kWindowUs) {
			// The number of blocks to the grid point nearest the chunk: with the next block at 0
			// and the chunk at 65000, (65000 - 10000) / 20000 + 1 = 3, which is 60000. Gaps up to
			// the limit fall through and give one silent block per round.
			const auto gap = static_cast<uint64_t>(
				(earliest - m.next_us - 10000) / kBlockUs + 1);
			if (gap > kMaxGapBlocks) {
				// The pull reports only the number and time of its first block, so its blocks must
				// follow on without a jump. The jump waits for the next pull, and sequence and
				// time then move together.
				if (written > 0)
					break;
				m.sequence += gap;
				m.next_us += static_cast<int64_t>(gap) *
					     kBlockUs;
				m.discontinuities++;
				flags |= kPullDiscontinuity;
				continue;
			}
		}
		const bool use_l = l != nullptr &&
				   l->stamp_us <= m.next_us + kWindowUs;
		const bool use_r = r != nullptr &&
				   r->stamp_us <= m.next_us + kWindowUs;
		if (first) {
			info[0] = static_cast<int64_t>(m.sequence);
			info[1] = m.next_us;
			first = false;
		}
		// Each block takes 640 values, left and right in turn, so the caller's buffer needs that
		// many for each block asked for.
		int16_t *out = pcm + size_t{written} * 640;
		for (uint32_t i = 0; i < kChunkSamples; ++i) {
			out[size_t{2} * i] = use_l ? l->samples[i] : int16_t{0};
			out[size_t{2} * i + 1] = use_r ? r->samples[i]
						       : int16_t{0};
		}
		if (use_l) {
			if ((l->flags & kChunkSuppressed) != 0) {
				m.suppressed_blocks++;
				flags |= kPullSuppressed;
			}
			if ((l->flags & kChunkGapFill) != 0)
				flags |= kPullGapFill;
			consume(slot, 0);
		}
		else {
			m.local_missing++;
			flags |= kPullNoLocal;
		}
		if (use_r) {
			if ((r->flags & kChunkGapFill) != 0)
				flags |= kPullGapFill;
			consume(slot, 1);
		}
		else {
			m.remote_missing++;
			flags |= kPullNoRemote;
		}
		if (!use_l && !use_r) {
			m.gap_blocks++;
			flags |= kPullGapFill;
		}
		m.sequence++;
		m.blocks++;
		m.next_us += kBlockUs;
		written++;
	}
	info[2] = flags;
	// With nothing written, the caller learns which block comes next.
	if (first) {
		info[0] = static_cast<int64_t>(m.sequence);
		info[1] = m.next_us;
	}
	// After the end, -5 says that both rings are empty and nothing will follow, while 0 only means
	// nothing yet.
	if (written == 0 && state == kEnded)
		return slot.flushed && waiting(slot, 0) == 0 &&
				       waiting(slot, 1) == 0
			       ? -5
			       : 0;
	return static_cast<int32_t>(written);
}

// --- Audio filter -----------------------------------------------------------------

// A side's filter state could not be built for an audio, which then runs
// without it: that side never reaches a recording of the audio. Each
// recording of it counts the failure among the side's unsupported frames,
// a recording that attaches to the audio later too, until a build for
// the audio succeeds.
void tap_built(const struct audio *au, uint32_t side, bool built)
{
	std::lock_guard<std::mutex> guard(call_recorder.lock);
	const struct audio *&untapped = call_recorder.untapped[side];
	if (built) {
		if (untapped == au)
			untapped = nullptr;
		return;
	}
	// Only compared with other pointers, never followed, so it may outlive the audio.
	untapped = au;
	for (scr_slot_t &slot : call_recorder.slots) {
		if (slot.state.load() == kRecording && slot.key.load() == au)
			slot.stats[side].unsupported.fetch_add(1);
	}
}

// A recording that attaches to an audio learns which of its sides go
// without the recorder.
void count_untapped_locked(scr_slot_t &slot)
{
	for (uint32_t side = 0; side < 2; ++side) {
		if (call_recorder.untapped[side] == slot.key.load())
			slot.stats[side].unsupported.fetch_add(1);
	}
}

// One state per stream and direction that only remembers its audio.
template <typename State, typename Base>
int recorder_update(Base **stp, const struct audio *au, uint32_t side)
{
	if (stp == nullptr)
		return EINVAL;
	// A repeated update keeps the state it already has.
	if (*stp != nullptr)
		return 0;
	// Needs no destructor, because the audio pointer is only borrowed.
	auto *st = static_cast<State *>(mem_zalloc(sizeof(State), nullptr));
	tap_built(au, side, st != nullptr);
	if (st == nullptr)
		return ENOMEM;
	st->au = au;
	*stp = &st->af;
	return 0;
}

int recorder_encupd(struct aufilt_enc_st **stp, void **, const struct aufilt *,
		    struct aufilt_prm *, const struct audio *au)
{
	return recorder_update<recorder_enc_st>(stp, au, 0);
}

int recorder_decupd(struct aufilt_dec_st **stp, void **, const struct aufilt *,
		    struct aufilt_prm *, const struct audio *au)
{
	return recorder_update<recorder_dec_st>(stp, au, 1);
}

int recorder_encode(struct aufilt_enc_st *st, struct auframe *af)
{
	// The cast holds because the library's part is the first member. The answer is 0 whatever the
	// recorder does, so a recording problem cannot stop the call's audio.
	if (st != nullptr && call_recorder.armed.load() != 0)
		feed(reinterpret_cast<recorder_enc_st *>(st)->au, 0, af);
	return 0;
}

int recorder_decode(struct aufilt_dec_st *st, struct auframe *af)
{
	if (st != nullptr && call_recorder.armed.load() != 0)
		feed(reinterpret_cast<recorder_dec_st *>(st)->au, 1, af);
	return 0;
}

bool local_quiet(const struct call *call)
{
	return hold_music_local_quiet(call) || consult_original_call(call);
}

// A recording's storage (two rings of 512 chunks, about 660 kB) is a
// mapping of its own, unmapped at stop. From the allocator it comes out of
// the starting Java thread's arena from the second recording on (freeing
// the first raises the allocator's mapping threshold just above its size),
// and the arena keeps it resident between recordings; a fresh mapping is
// zero-filled and goes back to the system whole.
constexpr size_t kStorageBytes = size_t{2} * kRingChunks * sizeof(scr_chunk_t);

scr_chunk_t *storage_map()
{
	void *p = mmap(nullptr, kStorageBytes, PROT_READ | PROT_WRITE,
		       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	// mmap reports failure with a value that is not null, so it is turned into null for the
	// callers.
	return p == MAP_FAILED ? nullptr : static_cast<scr_chunk_t *>(p);
}

void storage_unmap(scr_chunk_t *storage)
{
	if (storage != nullptr)
		(void)munmap(storage, kStorageBytes);
}

} // namespace

// While false, new recordings are refused with -4.
std::atomic<bool> recorder_available{false};

struct aufilt recorder_filter = {
	.le = LE_INIT,
	.name = "quorvanex-recorder",
	.enabled = false,
	.encupdh = recorder_encupd,
	.ench = recorder_encode,
	.decupdh = recorder_decupd,
	.dech = recorder_decode,
};

void recorder_close_slots()
{
	// Ends the recordings but keeps their storage, so the rest can still be pulled; each session
	// still needs its stop.
	std::lock_guard<std::mutex> guard(call_recorder.lock);
	for (scr_slot_t &slot : call_recorder.slots)
		scr_end_locked(slot, kLibraryClosed);
}

void recorder_event(enum bevent_ev ev, struct bevent *event)
{
	if (ev != BEVENT_CALL_CLOSED || event == nullptr)
		return;
	const struct call *call = bevent_get_call(event);
	if (call == nullptr)
		return;
	const uint64_t instance = call_product_instance_id_v1(call);
	std::lock_guard<std::mutex> guard(call_recorder.lock);
	for (scr_slot_t &slot : call_recorder.slots) {
		// A pending slot has no owner call yet; the tick ends that one.
		if (slot.state.load() == kRecording &&
		    slot.owner_call == call && slot.owner_instance == instance)
			scr_end_locked(slot, kCallEnded);
	}
}

void recorder_hold_music_selected(const struct audio *au)
{
	if (au == nullptr)
		return;
	std::lock_guard<std::mutex> guard(call_recorder.lock);
	for (scr_slot_t &slot : call_recorder.slots) {
		// Silences the local side at once instead of at the next tick, which then sets the flag
		// from the call's current state.
		if (slot.state.load() == kRecording && slot.key.load() == au)
			slot.local_suppress.store(1);
	}
}

void recorder_tick_with(const recorder_current &current)
{
	std::lock_guard<std::mutex> guard(call_recorder.lock);
	for (scr_slot_t &slot : call_recorder.slots) {
		const uint32_t state = slot.state.load();
		if (state != kPending && state != kRecording)
			continue;
		const bool ours = current.attached &&
				  current.generation == slot.generation &&
				  current.call_id == slot.call_id &&
				  current.state != SIP_CORE_CALL_STATE_ENDED &&
				  current.state != SIP_CORE_CALL_STATE_FAILED;
		if (!ours) {
			// A recording that never got its audio is reported differently from one whose call
			// ended.
			scr_end_locked(slot, state == kPending ? kNoAudio
							       : kCallEnded);
			continue;
		}
		if (state == kPending) {
			if (current.call != nullptr &&
			    current.audio != nullptr) {
				slot.owner_call = current.call;
				slot.owner_instance = current.instance;
				slot.local_suppress.store(
					current.local_quiet ? 1 : 0);
				slot.key.store(current.audio);
				// Set after the owner, suppression and key, because feed starts writing once it
				// sees this state. A later suppression flag could let the first local frame
				// through.
				slot.state.store(kRecording);
				call_recorder.armed.fetch_add(1);
				count_untapped_locked(slot);
			}
			else if (++slot.owner_wait_ticks > kAttachTicks) {
				// Reached on the 21st tick without a call and its audio.
				scr_end_locked(slot, kNoAudio);
			}
			continue;
		}
		if (current.call == nullptr)
			continue;
		// One session stays with one call and one audio object; if either changes, it ends here as
		// replaced.
		if (current.call == slot.owner_call &&
		    current.instance == slot.owner_instance &&
		    current.audio == slot.key.load())
			slot.local_suppress.store(current.local_quiet ? 1 : 0);
		else
			scr_end_locked(slot, kReplaced);
	}
}

void recorder_tick(sip_core_t *core)
{
	// Starts out as not attached, so a null core ends every pending or running recording.
	recorder_current current{};
	if (core != nullptr) {
		current.attached = true;
		current.generation = core->call.runtime_generation;
		current.call_id = core->call.call_id;
		current.state = core->call.state;
		struct call *call = sip_core_baresip_blind_current(core);
		if (call != nullptr) {
			current.call = call;
			current.instance = call_product_instance_id_v1(call);
			current.audio = call_audio(call);
			current.local_quiet = local_quiet(call);
		}
	}
	recorder_tick_with(current);
}

int64_t sip_core_baresip_recording_start(uint64_t generation, uint64_t call_id)
{
	if (!recorder_available.load())
		return -4;
	if (generation == 0 || call_id == 0)
		return -1;
	std::lock_guard<std::mutex> guard(call_recorder.lock);
	scr_slot_t &s0 = call_recorder.slots[0];
	scr_slot_t &s1 = call_recorder.slots[1];
	scr_slot_t *slot = nullptr;
	// Either slot will do, unless the other one is already recording the same call; that gives -2,
	// as do two occupied slots.
	if (s0.state.load() == kFree) {
		if (records(s1, generation, call_id))
			return -2;
		slot = &s0;
	}
	else if (!records(s0, generation, call_id) &&
		 s1.state.load() == kFree) {
		slot = &s1;
	}
	else {
		return -2;
	}
	scr_chunk_t *storage = storage_map();
	if (storage == nullptr)
		return -6;
	// Has to come before slot_reset, which works out the ring pointers from it.
	slot->storage = storage;
	slot_reset(*slot);
	slot->id = ++call_recorder.last_id;
	slot->generation = generation;
	slot->call_id = call_id;
	slot->state.store(kPending);
	return static_cast<int64_t>(slot->id);
}

int32_t sip_core_baresip_recording_pull(uint64_t session, int16_t *pcm,
					uint32_t blocks, int64_t *info)
{
	if (pcm == nullptr || info == nullptr || blocks == 0)
		return -1;
	// The lock also makes this the only consumer, which the rings depend on.
	std::lock_guard<std::mutex> guard(call_recorder.lock);
	scr_slot_t *slot = slot_by_session(session);
	if (slot == nullptr)
		return -3;
	return scr_pull(*slot, pcm, blocks, info);
}

int32_t sip_core_baresip_recording_stop(uint64_t session)
{
	std::lock_guard<std::mutex> guard(call_recorder.lock);
	scr_slot_t *slot = slot_by_session(session);
	if (slot == nullptr)
		return -3;
	// Does nothing to a recording that has already ended. Chunks not yet pulled are lost with the
	// storage.
	scr_end_locked(*slot, kStoppedByJava);
	slot->key.store(nullptr);
	slot->state.store(kFree);
	// A producer that saw the old key before it was cleared only finds
	// the slot no longer recording; wait it out before the storage goes.
	while (slot->busy.load() != 0)
		std::this_thread::yield();
	storage_unmap(slot->storage);
	slot->storage = nullptr;
	// With the storage gone, this second reset leaves the ring pointers null.
	slot_reset(*slot);
	return 0;
}

int32_t sip_core_baresip_recording_stats(uint64_t session, int64_t *out,
					 uint32_t count)
{
	if (out == nullptr || count < SIP_CORE_RECORDING_STATS)
		return -1;
	std::lock_guard<std::mutex> guard(call_recorder.lock);
	scr_slot_t *slot = slot_by_session(session);
	if (slot == nullptr)
		return -3;
	// Cleared over the caller's whole count, so entries beyond those set below read 0.
	std::fill(out, out + count, 0);
	const scr_merger_t &m = slot->merger;
	const scr_direction_stats_t &l = slot->stats[0];
	const scr_direction_stats_t &r = slot->stats[1];
	const auto v = [](uint64_t x) { return static_cast<int64_t>(x); };
	out[0] = slot->state.load();
	out[1] = slot->end_reason.load();
	out[2] = v(m.blocks);
	out[3] = v(l.chunks.load());
	out[4] = v(r.chunks.load());
	out[5] = v(l.overruns.load());
	out[6] = v(r.overruns.load());
	out[7] = v(m.local_missing);
	out[8] = v(m.remote_missing);
	out[9] = v(m.suppressed_blocks);
	out[10] = v(m.late_drops);
	out[11] = v(m.discontinuities);
	out[12] = v(m.gap_blocks);
	// From here some counters cover both sides in one sum, while the chunk and overrun counts
	// above are kept apart.
	out[13] = v(l.unsupported.load() + r.unsupported.load());
	out[14] = v(l.suppressed_frames.load());
	out[15] = v(l.reanchors.load() + r.reanchors.load());
	out[16] = v(l.gap_samples.load() + r.gap_samples.load());
	out[17] = waiting(*slot, 0);
	out[18] = waiting(*slot, 1);
	out[19] = v(slot->id);
	return 0;
}
