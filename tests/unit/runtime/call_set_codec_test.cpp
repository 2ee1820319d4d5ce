// The call-set frame codec: layouts checked byte by byte, every range
// check in both directions, and the frame-level rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "call_set_codec.h"

namespace {

using Buffer = std::array<uint8_t, ZINTARO_CALL_SET_FRAME_SIZE>;

// Builds the value from single bytes, lowest first, so the result depends on neither the host's
// byte order nor alignment: bytes 08 07 06 05 give 0x05060708. The caller must keep at + 3 inside
// the frame, as the index is not checked.
uint32_t rd32(const Buffer &b, uint32_t at)
{
	return static_cast<uint32_t>(b[at]) |
	       static_cast<uint32_t>(b[at + 1]) << 8 |
	       static_cast<uint32_t>(b[at + 2]) << 16 |
	       static_cast<uint32_t>(b[at + 3]) << 24;
}
// The low word comes first: request id 0x0102030405060708 has 0x05060708 at offset 28 and
// 0x01020304 at 32. The cast must precede the shift, because shifting a 32-bit value by 32 is
// undefined.
uint64_t rd64(const Buffer &b, uint32_t at)
{
	return static_cast<uint64_t>(rd32(b, at + 4)) << 32 | rd32(b, at);
}
// The range is half open, so zeros(b, 292) covers bytes 292 to 4095. Layout tests pass the first
// byte after a body to show that nothing was written beyond it. An empty range gives true.
bool zeros(const Buffer &b, uint32_t from,
	   uint32_t to = ZINTARO_CALL_SET_FRAME_SIZE)
{
	for (uint32_t i = from; i < to; ++i)
		if (b[i] != 0)
			return false;
	return true;
}

// A session the codec accepts: size 56, version 2, a non-zero connection id, and reserved left at
// 0 by the value initialisation. The 36 generation bytes run from a to z and then a to j, so a
// shifted or shortened copy fails a memcmp.
sip_core_session_v2_t session(uint64_t connection = 7)
{
	sip_core_session_v2_t s{};
	s.struct_size = 56;
	s.abi_version = 2;
	s.connection_id = connection;
	for (uint32_t i = 0; i < 36; ++i)
		s.core_generation[i] = static_cast<uint8_t>('a' + i % 26);
	return s;
}

// The ids all differ, so two swapped fields are noticed. Direction, lifecycle, both holds,
// admission, activity, state, flags and end reason sit at the highest value the codec takes, so
// raising one of them by 1 makes the leg invalid.
sip_core_leg_v2_t leg()
{
	sip_core_leg_v2_t l{};
	l.struct_size = 160;
	l.abi_version = 2;
	l.call_id = 0x1111;
	l.revision = 0x2222;
	l.role = 1;
	l.direction = 2;
	l.lifecycle = 7;
	l.local_hold = 6;
	l.remote_hold = 1;
	l.can_send = 1;
	l.receive = 1;
	l.admission = 5;
	l.activity = 5;
	l.label_size = 3;
	l.platform_op_id = 0x3333;
	std::memcpy(l.display_label, "Bob", 3);
	l.runtime_generation = 0x4444;
	l.call_state = 9;
	l.call_flags = 511;
	// A negative value shows that the sign survives the unsigned wire word: -13 travels as
	// 0xFFFFFFF3.
	l.call_result = -13;
	l.end_reason = 17;
	return l;
}

// Phase, outcome, cleanup, reason and the four flags are at the top of their ranges, while the
// four ids differ by 1 so that each offset can be told from its neighbour.
sip_core_transfer_v2_t transfer()
{
	sip_core_transfer_v2_t t{};
	t.struct_size = 72;
	t.abi_version = 2;
	t.transfer_id = 0x51;
	t.revision = 0x52;
	t.original_id = 0x53;
	t.consult_id = 0x54;
	t.phase = 15;
	t.outcome = 5;
	t.cleanup = 3;
	t.reason = 12;
	t.refer_submitted = 1;
	t.refer_accepted = 1;
	t.completion_known = 1;
	t.outcome_ambiguous = 1;
	return t;
}

// The id is a parameter so that entries of one array can be told apart. The reserved word stays 0,
// which the codec requires.
sip_core_offer_v2_t offer(uint64_t id = 0x61)
{
	sip_core_offer_v2_t o{};
	o.struct_size = 40;
	o.abi_version = 2;
	o.offer_id = id;
	o.call_id = 0x62;
	o.transfer_id = 0x63;
	o.kind = 5;
	return o;
}

sip_core_effect_v2_t effect()
{
	sip_core_effect_v2_t e{};
	e.struct_size = 80;
	e.abi_version = 2;
	e.op_id = 0x71;
	e.revision = 0x72;
	e.call_id = 0x73;
	e.call_revision = 0x74;
	e.from_leg = 0x75;
	e.to_leg = 0x76;
	e.budget_millis = 0x77;
	e.callback_id = 0x78;
	e.kind = 7;
	e.callback_accepted = 1;
	return e;
}

// Fills the fixed part only. Counts and arrays stay zero until snapshot_response() sets them.
// struct_size is 1480 even when fewer entries follow on the wire, because it gives the size of the
// full record and not of the bytes sent.
sip_core_call_set_snapshot_v2_t snapshot()
{
	sip_core_call_set_snapshot_v2_t s{};
	s.struct_size = 1480;
	s.abi_version = 2;
	s.session = session();
	s.graph_revision = 0x81;
	s.event_sequence = 0x82;
	s.account_id = 1;
	s.account_revision = 0x84;
	s.selected_audio_leg = 0x85;
	s.runtime_generation = 0x86;
	return s;
}

// Gives a header without a body. loss_watermark stays 0, which suits the other kinds but makes
// frame(4) invalid until the test sets it. The request id has eight different bytes, so a wrong
// byte order cannot pass.
zintaro_call_set_frame_v2 frame(uint32_t kind, uint32_t response = 0,
				int32_t result = 0)
{
	zintaro_call_set_frame_v2 f{};
	f.kind = kind;
	f.response = response;
	f.operation = 0x4242;
	f.result = result;
	f.request_id = 0x0102030405060708ull;
	f.session = session();
	return f;
}

// The seven 64-bit fields hold 0x91 to 0x97 in wire order, which lets the layout test check them
// in a loop. The target fills its whole 64-byte area, so there is no terminator and its length
// comes from target_size alone.
zintaro_call_set_frame_v2 command_frame()
{
	zintaro_call_set_frame_v2 f = frame(6);
	auto &c = f.command;
	c.struct_size = 192;
	c.abi_version = 2;
	c.session = session();
	c.request_id = 0x91;
	c.expected_graph_revision = 0x92;
	c.offer_id = 0x93;
	c.call_id = 0x94;
	c.call_revision = 0x95;
	c.transfer_id = 0x96;
	c.transfer_revision = 0x97;
	c.kind = 5;
	c.target_size = 64;
	std::memset(c.target, '9', 64);
	return f;
}

zintaro_call_set_frame_v2 control_frame()
{
	zintaro_call_set_frame_v2 f = frame(7);
	auto &c = f.control;
	c.struct_size = 160;
	c.abi_version = 2;
	c.session = session();
	c.runtime_generation = 0xA1;
	c.call_id = 0xA2;
	c.kind = 8;
	c.value = 0xA3;
	c.policy_flags = 0xA4;
	c.target_size = 4;
	std::memcpy(c.target, "1234", 4);
	return f;
}

// A response with the non-zero result -9 that still carries its body. Snapshot responses behave
// differently: with a non-zero result they have none.
zintaro_call_set_frame_v2 receipt_frame()
{
	zintaro_call_set_frame_v2 f = frame(5, 1, -9);
	auto &r = f.receipt;
	r.struct_size = 96;
	r.abi_version = 2;
	r.session = session();
	r.request_id = 0xB1;
	r.offer_id = 0xB2;
	r.accepted_event_sequence = 0xB3;
	r.status = 7;
	r.refusal = 4;
	return f;
}

// Fills every array slot whatever the counts say. A test can therefore raise a count and expose
// valid entries, and the unused slots hold non-zero data that must not reach the wire.
zintaro_call_set_frame_v2 snapshot_response(uint32_t legs, bool with_transfer,
					    uint32_t offers, uint32_t effects)
{
	zintaro_call_set_frame_v2 f = frame(2, 1, 0);
	f.snapshot = snapshot();
	f.snapshot.leg_count = legs;
	f.snapshot.has_transfer = with_transfer ? 1 : 0;
	f.snapshot.offer_count = offers;
	f.snapshot.effect_count = effects;
	for (uint32_t i = 0; i < 2; ++i)
		f.snapshot.legs[i] = leg();
	f.snapshot.transfer = transfer();
	for (uint32_t i = 0; i < 8; ++i)
		f.snapshot.offers[i] = offer(0x61 + i);
	for (uint32_t i = 0; i < 8; ++i)
		f.snapshot.effects[i] = effect();
	return f;
}

// Reports whether the frame is accepted, and also checks that a refusal leaves the output alone:
// the buffer is filled with 0xEE first and must still be 0xEE throughout. The buffer is handed out
// in both cases, so after a refusal *out holds only that filler.
bool encodes(const zintaro_call_set_frame_v2 &f, Buffer *out = nullptr)
{
	Buffer b;
	b.fill(0xEE);
	const bool ok = zintaro_call_set_encode_v2(
				&f, b.data(), ZINTARO_CALL_SET_FRAME_SIZE) == 0;
	if (!ok) {
		EXPECT_TRUE(std::all_of(b.begin(), b.end(),
					[](uint8_t v) { return v == 0xEE; }));
	}
	if (out != nullptr)
		*out = b;
	return ok;
}

// For frames that must encode. A refusal is reported as a test failure but does not stop the test,
// and the checks that follow then read whatever the zeroed buffer holds.
Buffer encode(const zintaro_call_set_frame_v2 &f)
{
	Buffer b{};
	EXPECT_EQ(0, zintaro_call_set_encode_v2(&f, b.data(),
						ZINTARO_CALL_SET_FRAME_SIZE));
	return b;
}

// The counterpart of encodes(): the record is filled with 0x5A, and a refused frame must leave
// each byte of it as it was, padding included.
bool decodes(const Buffer &b, zintaro_call_set_frame_v2 *out = nullptr)
{
	zintaro_call_set_frame_v2 f;
	std::memset(&f, 0x5A, sizeof(f));
	const bool ok = zintaro_call_set_decode_v2(
				b.data(), ZINTARO_CALL_SET_FRAME_SIZE, &f) == 0;
	if (!ok) {
		const auto *p = reinterpret_cast<const uint8_t *>(&f);
		EXPECT_TRUE(std::all_of(p, p + sizeof(f), [](uint8_t v) {
			return v == 0x5A;
		})) << "a refused frame touched the record";
	}
	// *out is written on success only, so after a refusal the caller's record keeps its earlier
	// contents.
	if (ok && out != nullptr)
		*out = f;
	return ok;
}

// Checks the 56 bytes of a session: size, version, the connection id at +8, 36 raw generation
// bytes at +16 and the zero reserved word at +52. The same layout serves the frame header at 44
// and the session inside each body at 108.
void expect_session_at(const Buffer &b, uint32_t at,
		       const sip_core_session_v2_t &s)
{
	EXPECT_EQ(56u, rd32(b, at));
	EXPECT_EQ(2u, rd32(b, at + 4));
	EXPECT_EQ(s.connection_id, rd64(b, at + 8));
	EXPECT_EQ(0, std::memcmp(b.data() + at + 16, s.core_generation, 36));
	EXPECT_EQ(0u, rd32(b, at + 52));
}

// Fixes the header offsets on the smallest frame, a request with no body. The header takes 100
// bytes, the last 56 of them the session at 44, and the bytes after it must be zero.
TEST(CallSetCodec, FrameHeaderAndBindRequest)
{
	const Buffer b = encode(frame(1));
	EXPECT_EQ(0, std::memcmp(b.data(), "ZNC2", 4));
	EXPECT_EQ(4096u, rd32(b, 4));
	EXPECT_EQ(2u, rd32(b, 8));
	EXPECT_EQ(1u, rd32(b, 12));
	EXPECT_EQ(0u, rd32(b, 16));
	EXPECT_EQ(0x4242u, rd32(b, 20));
	EXPECT_EQ(0u, rd32(b, 24));
	EXPECT_EQ(0x0102030405060708ull, rd64(b, 28));
	EXPECT_EQ(0u, rd64(b, 36));
	expect_session_at(b, 44, session());
	EXPECT_TRUE(zeros(b, 100));

	zintaro_call_set_frame_v2 d{};
	ASSERT_TRUE(decodes(b, &d));
	EXPECT_EQ(1u, d.kind);
	EXPECT_EQ(0x0102030405060708ull, d.request_id);
	const sip_core_session_v2_t expected_session = session();
	EXPECT_EQ(0, std::memcmp(&d.session, &expected_session,
				 sizeof(d.session)));

	// Data in the last byte of the frame, far behind the header, must be enough for a refusal. The
	// decoder thus has to look at the whole tail and not only at the bytes next to the body.
	Buffer trailing = b;
	trailing[4095] = 1;
	EXPECT_FALSE(decodes(trailing));
}

// Each body starts at 100 with its size, its version and a session at 108, so its own fields begin
// at 164. The place where zeros() starts follows from the record size: 292 is 100 + 192, 260 is
// 100 + 160, and 196 is 100 + 96.
TEST(CallSetCodec, CommandControlReceiptLayouts)
{
	Buffer b = encode(command_frame());
	expect_session_at(b, 108, session());
	const uint64_t command_u64[] = {0x91, 0x92, 0x93, 0x94,
					0x95, 0x96, 0x97};
	EXPECT_EQ(192u, rd32(b, 100));
	EXPECT_EQ(2u, rd32(b, 104));
	for (uint32_t i = 0; i < 7; ++i)
		EXPECT_EQ(command_u64[i], rd64(b, 164 + 8 * i)) << i;
	// Seven 8-byte fields from 164 end at 220, where kind begins. target_size follows at 224, and
	// the target takes bytes 228 to 291.
	EXPECT_EQ(5u, rd32(b, 220));
	EXPECT_EQ(64u, rd32(b, 224));
	EXPECT_EQ('9', b[228]);
	EXPECT_EQ('9', b[291]);
	EXPECT_TRUE(zeros(b, 292));

	b = encode(control_frame());
	EXPECT_EQ(160u, rd32(b, 100));
	expect_session_at(b, 108, session());
	EXPECT_EQ(0xA1u, rd64(b, 164));
	EXPECT_EQ(0xA2u, rd64(b, 172));
	EXPECT_EQ(8u, rd32(b, 180));
	EXPECT_EQ(0xA3u, rd32(b, 184));
	EXPECT_EQ(0xA4u, rd32(b, 188));
	EXPECT_EQ(4u, rd32(b, 192));
	EXPECT_EQ(0, std::memcmp(b.data() + 196, "1234", 4));
	// The target has four characters but its area on the wire is still 64 bytes, 196 to 259, so
	// the length of the text does not move the end of the record.
	EXPECT_TRUE(zeros(b, 260));

	b = encode(receipt_frame());
	EXPECT_EQ(static_cast<uint32_t>(-9), rd32(b, 24));
	EXPECT_EQ(96u, rd32(b, 100));
	expect_session_at(b, 108, session());
	EXPECT_EQ(0xB1u, rd64(b, 164));
	EXPECT_EQ(0xB2u, rd64(b, 172));
	EXPECT_EQ(0xB3u, rd64(b, 180));
	EXPECT_EQ(7u, rd32(b, 188));
	EXPECT_EQ(4u, rd32(b, 192));
	EXPECT_TRUE(zeros(b, 196));
}

// Absent entries take no space on the wire, so the offset of each array depends on the counts
// before it. Adding or reordering fields in a record moves everything behind it, and the offsets
// below must be worked out again.
TEST(CallSetCodec, SnapshotOccupiesItsArraysOnly)
{
	// 1 leg, no transfer, 2 offers, no effect: bytes 100..467.
	Buffer b = encode(snapshot_response(1, false, 2, 0));
	EXPECT_EQ(1480u, rd32(b, 100));
	expect_session_at(b, 108, session());
	EXPECT_EQ(0x81u, rd64(b, 164));
	EXPECT_EQ(0x86u, rd64(b, 204));
	// The four counts end the 128-byte fixed part, which runs from 100 to 227. They have to come
	// before the arrays, because a reader needs them to know what follows.
	EXPECT_EQ(1u, rd32(b, 212));
	EXPECT_EQ(0u, rd32(b, 216));
	EXPECT_EQ(2u, rd32(b, 220));
	EXPECT_EQ(0u, rd32(b, 224));
	// The leg at 228.
	EXPECT_EQ(160u, rd32(b, 228));
	EXPECT_EQ(0x1111u, rd64(b, 236));
	EXPECT_EQ(0x2222u, rd64(b, 244));
	EXPECT_EQ(1u, rd32(b, 252));
	EXPECT_EQ(5u, rd32(b, 284)); // activity
	EXPECT_EQ(3u, rd32(b, 288)); // label_size
	EXPECT_EQ(0x3333u, rd64(b, 292));
	EXPECT_EQ(0, std::memcmp(b.data() + 300, "Bob", 3));
	EXPECT_EQ(0x4444u, rd64(b, 364));
	EXPECT_EQ(9u, rd32(b, 372));
	EXPECT_EQ(511u, rd32(b, 376));
	EXPECT_EQ(static_cast<uint32_t>(-13), rd32(b, 380));
	EXPECT_EQ(17u, rd32(b, 384));
	// Two offers at 388 and 428.
	EXPECT_EQ(40u, rd32(b, 388));
	EXPECT_EQ(0x61u, rd64(b, 396));
	EXPECT_EQ(0x62u, rd64(b, 404));
	EXPECT_EQ(5u, rd32(b, 420));
	// The second offer starts at 428, so its id is at 436. It reads 0x62 because
	// snapshot_response() numbers offers from 0x61. The 0x62 at 404 is the call id of the first
	// offer.
	EXPECT_EQ(0x62u, rd64(b, 436));
	EXPECT_TRUE(zeros(b, 468));
	EXPECT_EQ(5u,
		  rd32(b, 460)); // last field written: the second offer's kind

	zintaro_call_set_frame_v2 d{};
	ASSERT_TRUE(decodes(b, &d));
	// snapshot_response() also filled legs[1] and offers[2], so zeros here show that entries
	// beyond the counts were neither sent nor left unset by the decoder.
	EXPECT_EQ(1u, d.snapshot.leg_count);
	EXPECT_EQ(0u, d.snapshot.legs[1].struct_size)
		<< "unused entries decode as zero";
	EXPECT_EQ(0x62u, d.snapshot.offers[1].offer_id);
	EXPECT_EQ(0u, d.snapshot.offers[2].offer_id);
	EXPECT_EQ(-13, d.snapshot.legs[0].call_result);

	// Full snapshot: 128 + 2*160 + 72 + 8*40 + 8*80 = 1480 bytes, ending at 1580.
	b = encode(snapshot_response(2, true, 8, 8));
	// Two legs of 160 bytes from 228 end at 548. The transfer's 72 bytes then lead to 620, eight
	// offers of 40 to 940, and eight effects of 80 to 1580.
	EXPECT_EQ(72u, rd32(b, 548)); // the transfer follows both legs
	EXPECT_EQ(0x51u, rd64(b, 556));
	EXPECT_EQ(1u, rd32(b, 616));  // outcome_ambiguous
	EXPECT_EQ(40u, rd32(b, 620)); // first offer
	EXPECT_EQ(80u, rd32(b, 940)); // first effect
	EXPECT_EQ(0x78u, rd64(b, 940 + 64));
	EXPECT_EQ(7u, rd32(b, 940 + 72));
	// This is callback_accepted of the last effect: the eighth entry starts at 940 + 7 * 80 =
	// 1500, and the field lies 76 bytes into it.
	EXPECT_EQ(1u, rd32(b, 1576));
	EXPECT_TRUE(zeros(b, 1580));
	ASSERT_TRUE(decodes(b, &d));
	// The snapshots can be compared whole because every slot is in use. With smaller counts, the
	// decoded record would have zeros where the fixture has data.
	const zintaro_call_set_frame_v2 full = snapshot_response(2, true, 8, 8);
	EXPECT_EQ(0,
		  std::memcmp(&d.snapshot, &full.snapshot, sizeof(d.snapshot)));

	// A snapshot response with a non-zero result carries no body.
	zintaro_call_set_frame_v2 f = snapshot_response(1, false, 0, 0);
	f.result = -9;
	f.kind = 2;
	b = encode(f);
	EXPECT_TRUE(zeros(b, 100));
	// The push (kind 3) always carries one.
	f = snapshot_response(0, false, 0, 0);
	// With all counts at 0 only the fixed part is sent, hence the zeros from 228 on. The response
	// flag is cleared too, since the push is not an answer to a request.
	f.kind = 3;
	f.response = 0;
	b = encode(f);
	EXPECT_EQ(1480u, rd32(b, 100));
	EXPECT_TRUE(zeros(b, 228));
}

// Checks a record in both directions: encoding it, and decoding bytes that
// carry it.  The bytes are written by the codec's own frame step with a
// cursor whose failures are ignored, so that a refused record still has
// its wire form: whatever the checks said, the bytes were written (a failed
// snapshot header stops its arrays, which then read as zeros).
void expect_valid_both_ways(const zintaro_call_set_frame_v2 &f, bool valid)
{
	Buffer b{};
	EXPECT_EQ(valid, encodes(f, &b)) << "encode";
	Buffer raw{};
	// The first pointer is the buffer to write and the second the one to read, so null in second
	// place makes this a writing cursor. After them come the position and the failure flag.
	zintaro_v2_cursor cursor{raw.data(), nullptr, 0, 0};
	uint32_t total = 4096, version = 2;
	// The frame step takes a pointer to a mutable record, so it gets a copy and the caller's frame
	// stays const.
	zintaro_call_set_frame_v2 copy = f;
	zintaro_v2_bytes(&cursor,
			 const_cast<uint8_t *>(
				 reinterpret_cast<const uint8_t *>("ZNC2")),
			 4);
	// Magic, size and version are written by hand because the frame step begins with kind at
	// offset 12. Without these three, every frame would be refused for its header and the invalid
	// cases would prove nothing.
	zintaro_v2_u32(&cursor, &total);
	zintaro_v2_u32(&cursor, &version);
	zintaro_v2_frame(&cursor, &copy);
	zintaro_call_set_frame_v2 d{};
	EXPECT_EQ(valid, decodes(raw, &d)) << "decode";
	if (valid) {
		// b started as 0xEE and raw as zeros, so equality also shows that the encoder itself
		// clears the unused end of the frame.
		EXPECT_EQ(0, std::memcmp(b.data(), raw.data(), b.size()));
		EXPECT_EQ(b, encode(d))
			<< "decode and encode again gives the same bytes";
	}
}

// make is a function so that each record is built inside the loop, under the trace that names its
// case.
struct Case {
	const char *name;
	std::function<zintaro_call_set_frame_v2()> make;
	bool valid;
};

// Each case is checked in both directions: encoding the record, and
// decoding bytes that carry it (written with the checks bypassed).
TEST(CallSetCodec, RangeChecksTable)
{
	// Takes the frame by value, so an edit changes a private copy. Every case starts from a valid
	// frame and breaks one thing, which ties a refusal to that one field.
	auto with = [](zintaro_call_set_frame_v2 f,
		       const std::function<void(zintaro_call_set_frame_v2 &)>
			       &edit) {
		edit(f);
		return f;
	};
	const auto snap = [] { return snapshot_response(1, true, 1, 1); };
	const std::vector<Case> cases = {
		{"bind request", [] { return frame(1); }, true},
		{"connection id 0",
		 [&] {
			 return with(frame(1), [](auto &f) {
				 f.session.connection_id = 0;
			 });
		 },
		 false},
		{"session reserved 1",
		 [&] {
			 return with(frame(1),
				     [](auto &f) { f.session.reserved = 1; });
		 },
		 false},
		{"session size 55",
		 [&] {
			 return with(frame(1), [](auto &f) {
				 // The size must match exactly: 55 is refused here, and the header test refuses
				 // 57.
				 f.session.struct_size = 55;
			 });
		 },
		 false},
		{"session version 1",
		 [&] {
			 return with(frame(1), [](auto &f) {
				 f.session.abi_version = 1;
			 });
		 },
		 false},
		{"request id 2^63 - 1",
		 [&] {
			 return with(frame(1), [](auto &f) {
				 f.request_id = (1ull << 63) - 1;
			 });
		 },
		 true},
		{"request id 2^63",
		 [&] {
			 return with(frame(1), [](auto &f) {
				 // Identifiers are 64 bits wide on the wire but must stay below 2^63, so the top
				 // bit is never set in an accepted value.
				 f.request_id = 1ull << 63;
			 });
		 },
		 false},
		{"loss watermark 2^63",
		 [&] {
			 return with(frame(4), [](auto &f) {
				 f.loss_watermark = 1ull << 63;
			 });
		 },
		 false},
		{"response flag 2",
		 [&] {
			 return with(frame(1), [](auto &f) { f.response = 2; });
		 },
		 false},
		{"kind 0", [] { return frame(0); }, false},
		{"kind 9", [] { return frame(9); }, false},
		{"loss watermark 0", [] { return frame(4); }, false},
		{"loss watermark 1",
		 [&] {
			 // Kind 4 needs a watermark: 0 is refused and 1 is accepted. Other kinds, such as the
			 // bind request, are valid with 0.
			 return with(frame(4),
				     [](auto &f) { f.loss_watermark = 1; });
		 },
		 true},
		{"error result 0", [] { return frame(8, 1, 0); }, false},
		{"error result 2", [] { return frame(8, 1, 2); }, false},
		{"error result -9", [] { return frame(8, 1, -9); }, true},
		{"full snapshot",
		 [] { return snapshot_response(2, true, 8, 8); }, true},
		{"leg count 3",
		 [&] {
			 // The record has two leg slots. A count of 3 has to be refused before it is used, or
			 // the third leg would lie beyond the array.
			 return with(snap(),
				     [](auto &f) { f.snapshot.leg_count = 3; });
		 },
		 false},
		{"transfer flag 2",
		 [&] {
			 return with(snap(), [](auto &f) {
				 f.snapshot.has_transfer = 2;
			 });
		 },
		 false},
		{"offer count 9",
		 [&] {
			 return with(snap(), [](auto &f) {
				 f.snapshot.offer_count = 9;
			 });
		 },
		 false},
		{"effect count 9",
		 [&] {
			 return with(snap(), [](auto &f) {
				 f.snapshot.effect_count = 9;
			 });
		 },
		 false},
		{"graph revision 0",
		 [&] {
			 return with(snap(), [](auto &f) {
				 f.snapshot.graph_revision = 0;
			 });
		 },
		 false},
		{"event sequence 0",
		 [&] {
			 return with(snap(), [](auto &f) {
				 f.snapshot.event_sequence = 0;
			 });
		 },
		 false},
		{"account id 0",
		 [&] {
			 return with(snap(), [](auto &f) {
				 f.snapshot.account_id = 0;
			 });
		 },
		 false},
		{"account revision 0",
		 [&] {
			 return with(snap(), [](auto &f) {
				 f.snapshot.account_revision = 0;
			 });
		 },
		 false},
		{"snapshot size 1479",
		 [&] {
			 return with(snap(), [](auto &f) {
				 f.snapshot.struct_size = 1479;
			 });
		 },
		 false},
		{"snapshot session id 0",
		 [&] {
			 return with(snap(), [](auto &f) {
				 // The session in the frame header stays valid, so a refusal can come only from
				 // the second session inside the snapshot.
				 f.snapshot.session.connection_id = 0;
			 });
		 },
		 false},
		{"leg role 0",
		 [&] {
			 return with(snap(), [](auto &f) {
				 f.snapshot.legs[0].role = 0;
			 });
		 },
		 false},
		{"leg role 3",
		 [&] {
			 return with(snap(), [](auto &f) {
				 f.snapshot.legs[0].role = 3;
			 });
		 },
		 false},
		{"leg call id 0",
		 [&] {
			 return with(snap(), [](auto &f) {
				 f.snapshot.legs[0].call_id = 0;
			 });
		 },
		 false},
		{"leg lifecycle 8",
		 [&] {
			 return with(snap(), [](auto &f) {
				 f.snapshot.legs[0].lifecycle = 8;
			 });
		 },
		 false},
		{"leg local hold 0",
		 [&] {
			 return with(snap(), [](auto &f) {
				 f.snapshot.legs[0].local_hold = 0;
			 });
		 },
		 false},
		{"leg receive 2",
		 [&] {
			 return with(snap(), [](auto &f) {
				 f.snapshot.legs[0].receive = 2;
			 });
		 },
		 false},
		{"leg admission 6",
		 [&] {
			 return with(snap(), [](auto &f) {
				 f.snapshot.legs[0].admission = 6;
			 });
		 },
		 false},
		{"leg label 65",
		 [&] {
			 return with(snap(), [](auto &f) {
				 // The label area is 64 bytes long, so 65 would claim a character outside it.
				 f.snapshot.legs[0].label_size = 65;
			 });
		 },
		 false},
		{"leg state 10",
		 [&] {
			 return with(snap(), [](auto &f) {
				 f.snapshot.legs[0].call_state = 10;
			 });
		 },
		 false},
		{"leg flags 512",
		 [&] {
			 return with(snap(), [](auto &f) {
				 // 511 is nine bits set, so 512 is the first value with a bit beyond them.
				 f.snapshot.legs[0].call_flags = 512;
			 });
		 },
		 false},
		{"leg end reason 18",
		 [&] {
			 return with(snap(), [](auto &f) {
				 f.snapshot.legs[0].end_reason = 18;
			 });
		 },
		 false},
		{"unused second leg is not checked",
		 [&] {
			 return with(snap(), [](auto &f) {
				 // leg_count is 1, so this leg is not sent. Checking it all the same would refuse
				 // a valid frame because of leftover data in an unused slot.
				 f.snapshot.legs[1].role = 0;
			 });
		 },
		 true},
		{"transfer phase 16",
		 [&] {
			 return with(snap(), [](auto &f) {
				 f.snapshot.transfer.phase = 16;
			 });
		 },
		 false},
		{"transfer reason 0",
		 [&] {
			 return with(snap(), [](auto &f) {
				 f.snapshot.transfer.reason = 0;
			 });
		 },
		 false},
		{"transfer original 0",
		 [&] {
			 return with(snap(), [](auto &f) {
				 f.snapshot.transfer.original_id = 0;
			 });
		 },
		 false},
		{"transfer ambiguous 2",
		 [&] {
			 return with(snap(), [](auto &f) {
				 f.snapshot.transfer.outcome_ambiguous = 2;
			 });
		 },
		 false},
		{"offer reserved 1",
		 [&] {
			 return with(snap(), [](auto &f) {
				 f.snapshot.offers[0].reserved = 1;
			 });
		 },
		 false},
		{"offer kind 6",
		 [&] {
			 return with(snap(), [](auto &f) {
				 f.snapshot.offers[0].kind = 6;
			 });
		 },
		 false},
		{"offer id 0",
		 [&] {
			 return with(snap(), [](auto &f) {
				 f.snapshot.offers[0].offer_id = 0;
			 });
		 },
		 false},
		{"effect kind 8",
		 [&] {
			 return with(snap(), [](auto &f) {
				 f.snapshot.effects[0].kind = 8;
			 });
		 },
		 false},
		{"effect budget 0",
		 [&] {
			 return with(snap(), [](auto &f) {
				 f.snapshot.effects[0].budget_millis = 0;
			 });
		 },
		 false},
		{"effect accepted 2",
		 [&] {
			 return with(snap(), [](auto &f) {
				 f.snapshot.effects[0].callback_accepted = 2;
			 });
		 },
		 false},
		{"command", [] { return command_frame(); }, true},
		{"command target 65",
		 [&] {
			 return with(command_frame(), [](auto &f) {
				 f.command.target_size = 65;
			 });
		 },
		 false},
		{"command kind 6",
		 [&] {
			 return with(command_frame(),
				     [](auto &f) { f.command.kind = 6; });
		 },
		 false},
		{"command offer 0",
		 [&] {
			 return with(command_frame(),
				     [](auto &f) { f.command.offer_id = 0; });
		 },
		 false},
		{"command session reserved",
		 [&] {
			 return with(command_frame(), [](auto &f) {
				 f.command.session.reserved = 1;
			 });
		 },
		 false},
		{"control", [] { return control_frame(); }, true},
		{"control kind 9",
		 [&] {
			 return with(control_frame(),
				     [](auto &f) { f.control.kind = 9; });
		 },
		 false},
		{"control kind 0",
		 [&] {
			 return with(control_frame(),
				     [](auto &f) { f.control.kind = 0; });
		 },
		 false},
		{"control target 65",
		 [&] {
			 return with(control_frame(), [](auto &f) {
				 f.control.target_size = 65;
			 });
		 },
		 false},
		{"control call id 2^63",
		 [&] {
			 return with(control_frame(), [](auto &f) {
				 // The ceiling of 2^63 - 1 applies inside the bodies as well as in the header.
				 f.control.call_id = 1ull << 63;
			 });
		 },
		 false},
		{"receipt", [] { return receipt_frame(); }, true},
		{"receipt status 0",
		 [&] {
			 return with(receipt_frame(),
				     [](auto &f) { f.receipt.status = 0; });
		 },
		 false},
		{"receipt status 8",
		 [&] {
			 return with(receipt_frame(),
				     [](auto &f) { f.receipt.status = 8; });
		 },
		 false},
		{"receipt refusal 5",
		 [&] {
			 return with(receipt_frame(),
				     [](auto &f) { f.receipt.refusal = 5; });
		 },
		 false},
		{"receipt request 0",
		 [&] {
			 return with(receipt_frame(),
				     [](auto &f) { f.receipt.request_id = 0; });
		 },
		 false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		expect_valid_both_ways(c.make(), c.valid);
	}
}

// Every bounded field of every record at both edges of its range (the last
// valid value and the first invalid one beside it), in both directions.
TEST(CallSetCodec, FieldBoundsTable)
{
	using Frame = zintaro_call_set_frame_v2;
	// set changes one field in a fresh frame from base. lowest and highest are the inclusive
	// limits of valid values, so a new bounded field needs just one row.
	struct Bound {
		const char *field;
		std::function<Frame()> base;
		std::function<void(Frame &, uint32_t)> set;
		uint32_t lowest, highest;
	};
	const auto snap = [] { return snapshot_response(1, true, 1, 1); };
	// Used for counts and for the last entries of arrays. Entries beyond the first must be in use
	// here, as the codec does not check slots past the counts.
	const auto full = [] { return snapshot_response(2, true, 8, 8); };
	const auto bind = [] { return frame(1); };
	// An error frame has no body: every kind and both flags stand alone.
	const auto error = [] { return frame(8, 1, -9); };
	// Size fields are tested alone, and the text is left as the fixture set it. A label size of 0
	// is thus accepted while the bytes of "Bob" are still present, and those bytes must survive
	// decoding and encoding again.
	const std::vector<Bound> bounds = {
		{"frame kind", error, [](Frame &f, uint32_t v) { f.kind = v; },
		 1, 8},
		{"frame response", error,
		 [](Frame &f, uint32_t v) { f.response = v; }, 0, 1},
		{"leg count", full,
		 [](Frame &f, uint32_t v) { f.snapshot.leg_count = v; }, 0, 2},
		{"transfer flag", full,
		 [](Frame &f, uint32_t v) { f.snapshot.has_transfer = v; }, 0,
		 1},
		{"offer count", full,
		 [](Frame &f, uint32_t v) { f.snapshot.offer_count = v; }, 0,
		 8},
		{"effect count", full,
		 [](Frame &f, uint32_t v) { f.snapshot.effect_count = v; }, 0,
		 8},
		{"leg role", snap,
		 [](Frame &f, uint32_t v) { f.snapshot.legs[0].role = v; }, 1,
		 2},
		{"leg direction", snap,
		 [](Frame &f, uint32_t v) { f.snapshot.legs[0].direction = v; },
		 1, 2},
		{"leg lifecycle", snap,
		 [](Frame &f, uint32_t v) { f.snapshot.legs[0].lifecycle = v; },
		 1, 7},
		{"leg local hold", snap,
		 [](Frame &f, uint32_t v) {
			 f.snapshot.legs[0].local_hold = v;
		 },
		 1, 6},
		{"leg remote hold", snap,
		 [](Frame &f, uint32_t v) {
			 f.snapshot.legs[0].remote_hold = v;
		 },
		 0, 1},
		{"leg can send", snap,
		 [](Frame &f, uint32_t v) { f.snapshot.legs[0].can_send = v; },
		 0, 1},
		{"leg receive", snap,
		 [](Frame &f, uint32_t v) { f.snapshot.legs[0].receive = v; },
		 0, 1},
		{"leg admission", snap,
		 [](Frame &f, uint32_t v) { f.snapshot.legs[0].admission = v; },
		 1, 5},
		{"leg activity", snap,
		 [](Frame &f, uint32_t v) { f.snapshot.legs[0].activity = v; },
		 1, 5},
		{"leg label size", snap,
		 [](Frame &f, uint32_t v) {
			 f.snapshot.legs[0].label_size = v;
		 },
		 0, 64},
		{"leg call state", snap,
		 [](Frame &f, uint32_t v) {
			 f.snapshot.legs[0].call_state = v;
		 },
		 0, 9},
		{"leg call flags", snap,
		 [](Frame &f, uint32_t v) {
			 f.snapshot.legs[0].call_flags = v;
		 },
		 0, 511},
		{"leg end reason", snap,
		 [](Frame &f, uint32_t v) {
			 f.snapshot.legs[0].end_reason = v;
		 },
		 0, 17},
		{"second leg direction", full,
		 [](Frame &f, uint32_t v) { f.snapshot.legs[1].direction = v; },
		 1, 2},
		{"transfer phase", snap,
		 [](Frame &f, uint32_t v) { f.snapshot.transfer.phase = v; }, 1,
		 15},
		{"transfer outcome", snap,
		 [](Frame &f, uint32_t v) { f.snapshot.transfer.outcome = v; },
		 1, 5},
		{"transfer cleanup", snap,
		 [](Frame &f, uint32_t v) { f.snapshot.transfer.cleanup = v; },
		 1, 3},
		{"transfer reason", snap,
		 [](Frame &f, uint32_t v) { f.snapshot.transfer.reason = v; },
		 1, 12},
		{"transfer refer submitted", snap,
		 [](Frame &f, uint32_t v) {
			 f.snapshot.transfer.refer_submitted = v;
		 },
		 0, 1},
		{"transfer refer accepted", snap,
		 [](Frame &f, uint32_t v) {
			 f.snapshot.transfer.refer_accepted = v;
		 },
		 0, 1},
		{"transfer completion known", snap,
		 [](Frame &f, uint32_t v) {
			 f.snapshot.transfer.completion_known = v;
		 },
		 0, 1},
		{"transfer outcome ambiguous", snap,
		 [](Frame &f, uint32_t v) {
			 f.snapshot.transfer.outcome_ambiguous = v;
		 },
		 0, 1},
		{"offer kind", snap,
		 [](Frame &f, uint32_t v) { f.snapshot.offers[0].kind = v; }, 1,
		 5},
		{"last offer kind", full,
		 [](Frame &f, uint32_t v) { f.snapshot.offers[7].kind = v; }, 1,
		 5},
		{"offer reserved", snap,
		 [](Frame &f, uint32_t v) {
			 // A reserved word is a range with one value: 0 passes and 1 is refused.
			 f.snapshot.offers[0].reserved = v;
		 },
		 0, 0},
		{"effect kind", snap,
		 [](Frame &f, uint32_t v) { f.snapshot.effects[0].kind = v; },
		 1, 7},
		{"last effect kind", full,
		 [](Frame &f, uint32_t v) { f.snapshot.effects[7].kind = v; },
		 1, 7},
		{"effect callback accepted", snap,
		 [](Frame &f, uint32_t v) {
			 f.snapshot.effects[0].callback_accepted = v;
		 },
		 0, 1},
		{"command kind", command_frame,
		 [](Frame &f, uint32_t v) { f.command.kind = v; }, 1, 5},
		{"command target size", command_frame,
		 [](Frame &f, uint32_t v) { f.command.target_size = v; }, 0,
		 64},
		{"control kind", control_frame,
		 [](Frame &f, uint32_t v) { f.control.kind = v; }, 1, 8},
		{"control target size", control_frame,
		 [](Frame &f, uint32_t v) { f.control.target_size = v; }, 0,
		 64},
		{"receipt status", receipt_frame,
		 [](Frame &f, uint32_t v) { f.receipt.status = v; }, 1, 7},
		{"receipt refusal", receipt_frame,
		 [](Frame &f, uint32_t v) { f.receipt.refusal = v; }, 1, 4},
		{"session reserved", bind,
		 [](Frame &f, uint32_t v) { f.session.reserved = v; }, 0, 0},
		{"command session reserved", command_frame,
		 [](Frame &f, uint32_t v) { f.command.session.reserved = v; },
		 0, 0},
		{"snapshot session reserved", snap,
		 [](Frame &f, uint32_t v) { f.snapshot.session.reserved = v; },
		 0, 0},
	};
	for (const Bound &b : bounds) {
		struct Edge {
			uint32_t value;
			bool valid;
		};
		// For leg role, with limits 1 and 2, this gives 1 and 2 as valid and 3 as invalid, and the
		// step below adds 0 as invalid.
		std::vector<Edge> edges = {{b.lowest, true},
					   {b.highest, true},
					   {b.highest + 1, false}};
		// With a lowest value of 0 there is nothing below to test: 0 - 1 would wrap to 4294967295,
		// which is merely another value above the range.
		if (b.lowest > 0)
			edges.push_back({b.lowest - 1, false});
		for (const Edge &e : edges) {
			SCOPED_TRACE(std::string(b.field) + " " +
				     std::to_string(e.value));
			Frame f = b.base();
			b.set(f, e.value);
			expect_valid_both_ways(f, e.valid);
		}
	}
}

// Identifiers and revisions that must not be 0, and the u64 ceiling.
TEST(CallSetCodec, NonZeroAndU64BoundsTable)
{
	using Frame = zintaro_call_set_frame_v2;
	// may_be_zero decides only the edge at 0. The upper limit is the same for every row, so it is
	// not stored here.
	struct Field {
		const char *name;
		std::function<Frame()> base;
		std::function<void(Frame &, uint64_t)> set;
		bool may_be_zero;
	};
	const auto snap = [] { return snapshot_response(1, true, 1, 1); };
	// Whether 0 is allowed belongs to the place and not to the name: the request id in the frame
	// header may be 0, but the one inside a command may not. The same holds for call ids, where an
	// offer may have 0 and a leg or an effect may not.
	const std::vector<Field> fields = {
		{"request id", [] { return frame(1); },
		 [](Frame &f, uint64_t v) { f.request_id = v; }, true},
		{"session connection id", [] { return frame(1); },
		 [](Frame &f, uint64_t v) { f.session.connection_id = v; },
		 false},
		{"graph revision", snap,
		 [](Frame &f, uint64_t v) { f.snapshot.graph_revision = v; },
		 false},
		{"selected audio leg", snap,
		 [](Frame &f, uint64_t v) {
			 f.snapshot.selected_audio_leg = v;
		 },
		 true},
		{"leg call id", snap,
		 [](Frame &f, uint64_t v) { f.snapshot.legs[0].call_id = v; },
		 false},
		{"leg revision", snap,
		 [](Frame &f, uint64_t v) { f.snapshot.legs[0].revision = v; },
		 false},
		{"leg platform op", snap,
		 [](Frame &f, uint64_t v) {
			 f.snapshot.legs[0].platform_op_id = v;
		 },
		 true},
		{"transfer id", snap,
		 [](Frame &f, uint64_t v) {
			 f.snapshot.transfer.transfer_id = v;
		 },
		 false},
		{"transfer revision", snap,
		 [](Frame &f, uint64_t v) { f.snapshot.transfer.revision = v; },
		 false},
		{"transfer consult id", snap,
		 [](Frame &f, uint64_t v) {
			 f.snapshot.transfer.consult_id = v;
		 },
		 true},
		{"offer call id", snap,
		 [](Frame &f, uint64_t v) { f.snapshot.offers[0].call_id = v; },
		 true},
		{"effect op id", snap,
		 [](Frame &f, uint64_t v) { f.snapshot.effects[0].op_id = v; },
		 false},
		{"effect revision", snap,
		 [](Frame &f, uint64_t v) {
			 f.snapshot.effects[0].revision = v;
		 },
		 false},
		{"effect call id", snap,
		 [](Frame &f, uint64_t v) {
			 f.snapshot.effects[0].call_id = v;
		 },
		 false},
		{"effect call revision", snap,
		 [](Frame &f, uint64_t v) {
			 f.snapshot.effects[0].call_revision = v;
		 },
		 false},
		{"effect to leg", snap,
		 [](Frame &f, uint64_t v) { f.snapshot.effects[0].to_leg = v; },
		 true},
		{"command expected revision", command_frame,
		 [](Frame &f, uint64_t v) {
			 f.command.expected_graph_revision = v;
		 },
		 false},
		{"command request id", command_frame,
		 [](Frame &f, uint64_t v) { f.command.request_id = v; }, false},
		{"command transfer revision", command_frame,
		 [](Frame &f, uint64_t v) { f.command.transfer_revision = v; },
		 true},
		{"control runtime generation", control_frame,
		 [](Frame &f, uint64_t v) { f.control.runtime_generation = v; },
		 true},
		{"receipt offer id", receipt_frame,
		 [](Frame &f, uint64_t v) { f.receipt.offer_id = v; }, false},
		{"receipt accepted sequence", receipt_frame,
		 [](Frame &f, uint64_t v) {
			 f.receipt.accepted_event_sequence = v;
		 },
		 true},
	};
	// This is 9223372036854775807, the largest signed 64-bit value. The edges below test it, the
	// next value, which has only the top bit set, and the value with all 64 bits set.
	constexpr uint64_t kMax = (1ull << 63) - 1;
	for (const Field &field : fields) {
		const std::pair<uint64_t, bool> edges[] = {{0,
							    field.may_be_zero},
							   {1, true},
							   {kMax, true},
							   {kMax + 1, false},
							   {~0ull, false}};
		for (const auto &[value, valid] : edges) {
			SCOPED_TRACE(std::string(field.name) + " " +
				     std::to_string(value));
			Frame f = field.base();
			field.set(f, value);
			expect_valid_both_ways(f, valid);
		}
	}
}

// Covers what the tables cannot reach: the fixed words at the start of the frame, bad arguments,
// and a body on a frame that must not have one. The good frame is kind 2 as a request, so it has a
// header only.
TEST(CallSetCodec, HeaderFieldsAndArguments)
{
	const Buffer good = encode(frame(2));
	// Each patch changes one byte at the offset at. The size 4096 is stored as 00 10 00 00, so
	// 0x11 at offset 5 makes it 4352. Offset 44 is the low byte of the session size, which goes
	// from 56 to 57.
	struct Patch {
		const char *name;
		uint32_t at;
		uint8_t value;
	} patches[] = {{"magic", 0, 'X'},
		       {"size", 5, 0x11},
		       {"version", 8, 3},
		       {"struct size", 44, 57}};
	for (const Patch &p : patches) {
		SCOPED_TRACE(p.name);
		// Each patch starts from a fresh copy, otherwise the wrong magic of the first one would be
		// the cause of every later refusal.
		Buffer b = good;
		b[p.at] = p.value;
		EXPECT_FALSE(decodes(b));
	}

	uint8_t small[16] = {};
	zintaro_call_set_frame_v2 f = frame(1);
	EXPECT_EQ(-1, zintaro_call_set_encode_v2(&f, small, sizeof(small)));
	// The stated size is the right one here, so the null frame is the only reason to refuse. small
	// has just 16 bytes, so the refusal must come before the first write.
	EXPECT_EQ(-1, zintaro_call_set_encode_v2(nullptr, small, 4096));
	EXPECT_EQ(-1, zintaro_call_set_encode_v2(&f, nullptr, 4096));
	// One byte short is already refused: the decoder takes whole frames only, even though this one
	// has nothing but zeros after byte 99.
	EXPECT_EQ(-1, zintaro_call_set_decode_v2(good.data(), 4095, &f));
	EXPECT_EQ(-1, zintaro_call_set_decode_v2(nullptr, 4096, &f));
	EXPECT_EQ(-1, zintaro_call_set_decode_v2(good.data(), 4096, nullptr));

	// A request that carries a snapshot body is refused: the body is
	// trailing data for a request.
	Buffer with_body = encode(snapshot_response(1, false, 0, 0));
	// The flag is a 32-bit word at 16 whose low byte comes first, so clearing this byte turns 1
	// into 0. The rest of the frame stays a valid snapshot response.
	with_body[16] = 0; // response flag 0
	EXPECT_FALSE(decodes(with_body));
}

// Tests the cursor steps directly at the end of the frame. A step that does not fit sets failed,
// keeps its position and writes no part of its data.
TEST(CallSetCodec, PrimitivesStopAtTheFrameEnd)
{
	Buffer b{};
	// Four bytes from 4094 would reach 4097, while the last valid offset is 4095. The low byte
	// 0x04 would go to 4094 first, so the zero found there rules out a partial write.
	zintaro_v2_cursor c{b.data(), nullptr, 4094, 0};
	uint32_t v = 0x01020304;
	zintaro_v2_u32(&c, &v);
	EXPECT_EQ(1u, c.failed);
	EXPECT_EQ(4094u, c.at);
	EXPECT_EQ(0, b[4094]);

	// The other way round, as a reading cursor. Bytes 4093 to 4095 exist and the fourth does not,
	// so v becomes 0 instead of keeping its old 7 or taking three bytes of a value.
	zintaro_v2_cursor r{nullptr, b.data(), 4093, 0};
	v = 7;
	zintaro_v2_u32(&r, &v);
	EXPECT_EQ(0u, v);
	EXPECT_EQ(1u, r.failed);

	uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	// Eight bytes from 4090 would end at 4098, two too many.
	zintaro_v2_cursor w{b.data(), nullptr, 4090, 0};
	zintaro_v2_bytes(&w, data, 8);
	EXPECT_EQ(1u, w.failed);
	EXPECT_EQ(4090u, w.at);
	// Six bytes end exactly at 4096, which is allowed. The step still runs with failed already
	// set, and expect_valid_both_ways() relies on this when it writes the bytes of a refused
	// record.
	zintaro_v2_bytes(&w, data, 6);
	EXPECT_EQ(4096u, w.at);
}

} // namespace
