/*
 * Call-set v2 frames ("ZNC2"): 4096 bytes, little-endian, records packed
 * field after field without padding. One set of record functions serves
 * both directions (a cursor with either a write or a read buffer) so the
 * encoder and the decoder apply exactly the same checks.
 *
 * Header-only and allocation-free; usable from C and C++.
 */
#ifndef ZINTARO_CALL_SET_CODEC_H
#define ZINTARO_CALL_SET_CODEC_H

#include <stdint.h>
#include <string.h>

#include <zintaro/sip_core.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The frame has one fixed size whatever it carries, so both directions can demand exactly 4096
   bytes. The largest body is a full snapshot of 1480 bytes, which ends at offset 1580 and leaves
   the rest as zero fill. */
#define ZINTARO_CALL_SET_FRAME_SIZE    4096u
#define ZINTARO_CALL_SET_FRAME_VERSION 2u
/* Where the body starts: 12 bytes of magic, size and version, four 32-bit words (16), two 64-bit
   words (16) and the 56-byte session make 100. A field added ahead of the body in zintaro_v2_frame
   moves this value. */
#define ZINTARO_CALL_SET_BODY_OFFSET   100u

enum {
	ZINTARO_CALL_SET_KIND_BIND = 1,
	ZINTARO_CALL_SET_KIND_SNAPSHOT = 2,
	ZINTARO_CALL_SET_KIND_PUSH = 3,
	ZINTARO_CALL_SET_KIND_LOSS = 4,
	ZINTARO_CALL_SET_KIND_RECEIPT = 5,
	ZINTARO_CALL_SET_KIND_COMMAND = 6,
	ZINTARO_CALL_SET_KIND_CONTROL = 7,
	ZINTARO_CALL_SET_KIND_ERROR = 8
};

/* One record for all kinds. The kind decides which of snapshot, command, control and receipt
   travels, and the others are neither checked nor written. The session travels in every frame, so
   it must be valid even for an error or a loss notice. */
typedef struct zintaro_call_set_frame_v2 {
	uint32_t kind;
	uint32_t response; /* 0 request or push, 1 response */
	uint32_t operation;
	int32_t result;
	uint64_t request_id;
	uint64_t loss_watermark;
	sip_core_session_v2_t session;
	sip_core_call_set_snapshot_v2_t snapshot;
	sip_core_command_v2_t command;
	sip_core_control_v2_t control;
	sip_core_receipt_v2_t receipt;
} zintaro_call_set_frame_v2;

/* Exactly one of write and read is set. */
typedef struct zintaro_v2_cursor {
	uint8_t *write;
	const uint8_t *read;
	/* Offset of the next byte. It advances only after a length check, so it stays at or below 4096
	   and the unsigned "size minus at" tests cannot wrap. */
	uint32_t at;
	/* Sticky: the record functions set it and never clear it, so a caller can run a whole sequence
	   and test once at the end. Fields read after a failure mean nothing. */
	uint32_t failed;
} zintaro_v2_cursor;

/* Largest value a signed 64-bit integer holds, so each 64-bit field survives a trip through a
   signed type such as a Java long. */
#define ZINTARO_V2_U64_MAX 0x7FFFFFFFFFFFFFFFull

/* Moves one word in the direction the cursor was set up for. The bytes are shifted out one by one,
   so the layout does not depend on the host's byte order: 0x1000 (4096) is stored as 00 10 00 00.
   With fewer than four bytes left the cursor fails without moving, and a reader gets 0 rather than
   a stale value. */
static inline void zintaro_v2_u32(zintaro_v2_cursor *c, uint32_t *value)
{
	if (ZINTARO_CALL_SET_FRAME_SIZE - c->at < 4u) {
		c->failed = 1;
		if (c->read)
			*value = 0;
		return;
	}
	if (c->write) {
		c->write[c->at + 0] = (uint8_t)(*value);
		c->write[c->at + 1] = (uint8_t)(*value >> 8);
		c->write[c->at + 2] = (uint8_t)(*value >> 16);
		c->write[c->at + 3] = (uint8_t)(*value >> 24);
	}
	else {
		*value = (uint32_t)c->read[c->at] |
			 (uint32_t)c->read[c->at + 1] << 8 |
			 (uint32_t)c->read[c->at + 2] << 16 |
			 (uint32_t)c->read[c->at + 3] << 24;
	}
	c->at += 4u;
}

/* Carries the sign as a bit pattern: -1 goes out as FF FF FF FF and comes back as -1. When
   writing, the caller's value is left alone. */
static inline void zintaro_v2_i32(zintaro_v2_cursor *c, int32_t *value)
{
	uint32_t raw = (uint32_t)*value;

	zintaro_v2_u32(c, &raw);
	if (c->read)
		*value = (int32_t)raw;
}

/* Sends the low word first, then the high word, which keeps the whole value little-endian. The
   range test sits before the transfer when writing and after it when reading, because a reader has
   no value until both halves are in. */
static inline void zintaro_v2_u64(zintaro_v2_cursor *c, uint64_t *value)
{
	uint32_t low = (uint32_t)*value;
	uint32_t high = (uint32_t)(*value >> 32);

	if (c->write && *value > ZINTARO_V2_U64_MAX)
		c->failed = 1;
	zintaro_v2_u32(c, &low);
	zintaro_v2_u32(c, &high);
	if (c->read) {
		*value = (uint64_t)high << 32 | low;
		if (*value > ZINTARO_V2_U64_MAX)
			c->failed = 1;
	}
}

/* Copies a fixed-length field with no length prefix; the matching size field travels separately.
   If the bytes do not fit, neither the data nor the position changes. */
static inline void zintaro_v2_bytes(zintaro_v2_cursor *c, uint8_t *data,
				    uint32_t length)
{
	if (ZINTARO_CALL_SET_FRAME_SIZE - c->at < length) {
		c->failed = 1;
		return;
	}
	if (c->write)
		memcpy(c->write + c->at, data, length);
	else
		memcpy(data, c->read + c->at, length);
	c->at += length;
}

/* Opens every nested record. The expected size is the packed size on the wire, written as a
   literal and not taken from sizeof. An encoder's caller must therefore have filled in both fields
   already, because a record left zeroed is refused here. */
static inline void zintaro_v2_header(zintaro_v2_cursor *c, uint32_t *size,
				     uint32_t *version, uint32_t expected_size)
{
	zintaro_v2_u32(c, size);
	zintaro_v2_u32(c, version);
	if (*size != expected_size ||
	    *version != ZINTARO_CALL_SET_FRAME_VERSION)
		c->failed = 1;
}

/* Marks the cursor failed unless the condition holds. */
static inline void zintaro_v2_check(zintaro_v2_cursor *c, int condition)
{
	if (!condition)
		c->failed = 1;
}

static inline void zintaro_v2_session(zintaro_v2_cursor *c,
				      sip_core_session_v2_t *s)
{
	/* 56 is the sum of the packed fields, and the identity takes whatever the two header words,
	   the 64-bit id and the reserved word leave: 56 - 8 - 8 - 4 = 36 bytes. */
	zintaro_v2_header(c, &s->struct_size, &s->abi_version, 56u);
	zintaro_v2_u64(c, &s->connection_id);
	zintaro_v2_bytes(c, s->core_generation,
			 SIP_CORE_CALL_SET_IDENTITY_SIZE);
	zintaro_v2_u32(c, &s->reserved);
	zintaro_v2_check(c, s->connection_id != 0 && s->reserved == 0);
}

/* Transfers all fields first and checks them afterwards, so the same tests see the caller's values
   when encoding and the received ones when decoding. The order of the calls is the wire format:
   moving, adding or removing one changes the layout and the 160 in the header. The other record
   functions follow the same pattern. */
static inline void zintaro_v2_leg(zintaro_v2_cursor *c, sip_core_leg_v2_t *l)
{
	zintaro_v2_header(c, &l->struct_size, &l->abi_version, 160u);
	zintaro_v2_u64(c, &l->call_id);
	zintaro_v2_u64(c, &l->revision);
	zintaro_v2_u32(c, &l->role);
	zintaro_v2_u32(c, &l->direction);
	zintaro_v2_u32(c, &l->lifecycle);
	zintaro_v2_u32(c, &l->local_hold);
	zintaro_v2_u32(c, &l->remote_hold);
	zintaro_v2_u32(c, &l->can_send);
	zintaro_v2_u32(c, &l->receive);
	zintaro_v2_u32(c, &l->admission);
	zintaro_v2_u32(c, &l->activity);
	zintaro_v2_u32(c, &l->label_size);
	zintaro_v2_u64(c, &l->platform_op_id);
	/* All 64 bytes travel whatever label_size says, which keeps the leg at a constant size;
	   label_size is only bounded below. */
	zintaro_v2_bytes(c, l->display_label, 64u);
	zintaro_v2_u64(c, &l->runtime_generation);
	zintaro_v2_u32(c, &l->call_state);
	zintaro_v2_u32(c, &l->call_flags);
	zintaro_v2_i32(c, &l->call_result);
	zintaro_v2_u32(c, &l->end_reason);
	zintaro_v2_check(c, l->call_id != 0 && l->revision != 0);
	/* Enumerated fields such as this one start at 1, so a value that was never set is caught as 0.
	   Widening an enumeration means raising its upper bound here too, or both directions refuse
	   the new value. */
	zintaro_v2_check(c, l->role >= 1 && l->role <= 2);
	zintaro_v2_check(c, l->direction >= 1 && l->direction <= 2);
	zintaro_v2_check(c, l->lifecycle >= 1 && l->lifecycle <= 7);
	zintaro_v2_check(c, l->local_hold >= 1 && l->local_hold <= 6);
	zintaro_v2_check(c, l->remote_hold <= 1 && l->can_send <= 1 &&
				    l->receive <= 1);
	zintaro_v2_check(c, l->admission >= 1 && l->admission <= 5);
	zintaro_v2_check(c, l->activity >= 1 && l->activity <= 5);
	zintaro_v2_check(c, l->label_size <= 64u);
	/* 511 is 0x1FF, so the flags may use only their nine low bits. call_state and end_reason
	   accept 0, unlike the enumerations above. */
	zintaro_v2_check(c, l->call_state <= 9u && l->call_flags <= 511u &&
				    l->end_reason <= 17u);
}

static inline void zintaro_v2_transfer(zintaro_v2_cursor *c,
				       sip_core_transfer_v2_t *t)
{
	zintaro_v2_header(c, &t->struct_size, &t->abi_version, 72u);
	zintaro_v2_u64(c, &t->transfer_id);
	zintaro_v2_u64(c, &t->revision);
	zintaro_v2_u64(c, &t->original_id);
	zintaro_v2_u64(c, &t->consult_id);
	zintaro_v2_u32(c, &t->phase);
	zintaro_v2_u32(c, &t->outcome);
	zintaro_v2_u32(c, &t->cleanup);
	zintaro_v2_u32(c, &t->reason);
	zintaro_v2_u32(c, &t->refer_submitted);
	zintaro_v2_u32(c, &t->refer_accepted);
	zintaro_v2_u32(c, &t->completion_known);
	zintaro_v2_u32(c, &t->outcome_ambiguous);
	/* consult_id is not tested, so a transfer may travel with it at 0. */
	zintaro_v2_check(c, t->transfer_id != 0 && t->revision != 0 &&
				    t->original_id != 0);
	zintaro_v2_check(c, t->phase >= 1 && t->phase <= 15);
	zintaro_v2_check(c, t->outcome >= 1 && t->outcome <= 5);
	zintaro_v2_check(c, t->cleanup >= 1 && t->cleanup <= 3);
	zintaro_v2_check(c, t->reason >= 1 && t->reason <= 12);
	zintaro_v2_check(c, t->refer_submitted <= 1 && t->refer_accepted <= 1 &&
				    t->completion_known <= 1 &&
				    t->outcome_ambiguous <= 1);
}

static inline void zintaro_v2_offer(zintaro_v2_cursor *c,
				    sip_core_offer_v2_t *o)
{
	zintaro_v2_header(c, &o->struct_size, &o->abi_version, 40u);
	zintaro_v2_u64(c, &o->offer_id);
	zintaro_v2_u64(c, &o->call_id);
	zintaro_v2_u64(c, &o->transfer_id);
	zintaro_v2_u32(c, &o->kind);
	zintaro_v2_u32(c, &o->reserved);
	/* call_id and transfer_id may be 0; only the offer's own id must be set. */
	zintaro_v2_check(c, o->offer_id != 0 && o->kind >= 1 && o->kind <= 5 &&
				    o->reserved == 0);
}

static inline void zintaro_v2_effect(zintaro_v2_cursor *c,
				     sip_core_effect_v2_t *e)
{
	zintaro_v2_header(c, &e->struct_size, &e->abi_version, 80u);
	zintaro_v2_u64(c, &e->op_id);
	zintaro_v2_u64(c, &e->revision);
	zintaro_v2_u64(c, &e->call_id);
	zintaro_v2_u64(c, &e->call_revision);
	zintaro_v2_u64(c, &e->from_leg);
	zintaro_v2_u64(c, &e->to_leg);
	zintaro_v2_u64(c, &e->budget_millis);
	zintaro_v2_u64(c, &e->callback_id);
	zintaro_v2_u32(c, &e->kind);
	zintaro_v2_u32(c, &e->callback_accepted);
	/* from_leg, to_leg and callback_id may be 0, while an effect must name a call with its
	   revision and have a budget above 0. */
	zintaro_v2_check(c, e->op_id != 0 && e->revision != 0 &&
				    e->call_id != 0 && e->call_revision != 0 &&
				    e->budget_millis != 0);
	zintaro_v2_check(c, e->kind >= 1 && e->kind <= 7 &&
				    e->callback_accepted <= 1);
}

/* The array elements in use are packed directly after the counts, so later offsets vary. The fixed
   part is 128 bytes, hence with one leg the transfer or first offer starts at 100 + 128 + 160 =
   388. With every slot filled the total is 128 + 320 + 72 + 320 + 640 = 1480, the size demanded in
   the header even when fewer elements are sent. */
static inline void zintaro_v2_snapshot(zintaro_v2_cursor *c,
				       sip_core_call_set_snapshot_v2_t *s)
{
	uint32_t i;

	zintaro_v2_header(c, &s->struct_size, &s->abi_version, 1480u);
	zintaro_v2_session(c, &s->session);
	zintaro_v2_u64(c, &s->graph_revision);
	zintaro_v2_u64(c, &s->event_sequence);
	zintaro_v2_u64(c, &s->account_id);
	zintaro_v2_u64(c, &s->account_revision);
	zintaro_v2_u64(c, &s->selected_audio_leg);
	zintaro_v2_u64(c, &s->runtime_generation);
	zintaro_v2_u32(c, &s->leg_count);
	zintaro_v2_u32(c, &s->has_transfer);
	zintaro_v2_u32(c, &s->offer_count);
	zintaro_v2_u32(c, &s->effect_count);
	/* Counts that do not fit the arrays must not drive a copy. */
	if (s->leg_count > 2u || s->has_transfer > 1u || s->offer_count > 8u ||
	    s->effect_count > 8u || s->graph_revision == 0 ||
	    s->event_sequence == 0 || s->account_id == 0 ||
	    s->account_revision == 0) {
		c->failed = 1;
		return;
	}
	for (i = 0; i < s->leg_count; i++)
		zintaro_v2_leg(c, &s->legs[i]);
	if (s->has_transfer)
		zintaro_v2_transfer(c, &s->transfer);
	for (i = 0; i < s->offer_count; i++)
		zintaro_v2_offer(c, &s->offers[i]);
	for (i = 0; i < s->effect_count; i++)
		zintaro_v2_effect(c, &s->effects[i]);
}

/* The call and transfer ids and their revisions may be 0, but the request, the expected graph
   revision and the offer must be named. The target occupies its full 64 bytes regardless of
   target_size. */
static inline void zintaro_v2_command(zintaro_v2_cursor *c,
				      sip_core_command_v2_t *m)
{
	zintaro_v2_header(c, &m->struct_size, &m->abi_version, 192u);
	zintaro_v2_session(c, &m->session);
	zintaro_v2_u64(c, &m->request_id);
	zintaro_v2_u64(c, &m->expected_graph_revision);
	zintaro_v2_u64(c, &m->offer_id);
	zintaro_v2_u64(c, &m->call_id);
	zintaro_v2_u64(c, &m->call_revision);
	zintaro_v2_u64(c, &m->transfer_id);
	zintaro_v2_u64(c, &m->transfer_revision);
	zintaro_v2_u32(c, &m->kind);
	zintaro_v2_u32(c, &m->target_size);
	zintaro_v2_bytes(c, m->target, 64u);
	zintaro_v2_check(c, m->request_id != 0 &&
				    m->expected_graph_revision != 0 &&
				    m->offer_id != 0);
	zintaro_v2_check(c,
			 m->kind >= 1 && m->kind <= 5 && m->target_size <= 64u);
}

static inline void zintaro_v2_control(zintaro_v2_cursor *c,
				      sip_core_control_v2_t *k)
{
	zintaro_v2_header(c, &k->struct_size, &k->abi_version, 160u);
	zintaro_v2_session(c, &k->session);
	zintaro_v2_u64(c, &k->runtime_generation);
	zintaro_v2_u64(c, &k->call_id);
	zintaro_v2_u32(c, &k->kind);
	zintaro_v2_u32(c, &k->value);
	zintaro_v2_u32(c, &k->policy_flags);
	zintaro_v2_u32(c, &k->target_size);
	zintaro_v2_bytes(c, k->target, 64u);
	/* runtime_generation and call_id are passed on unchecked; a zero in either does not stop the
	   frame. */
	zintaro_v2_check(c,
			 k->kind >= 1 && k->kind <= 8 && k->target_size <= 64u);
}

static inline void zintaro_v2_receipt(zintaro_v2_cursor *c,
				      sip_core_receipt_v2_t *r)
{
	zintaro_v2_header(c, &r->struct_size, &r->abi_version, 96u);
	zintaro_v2_session(c, &r->session);
	zintaro_v2_u64(c, &r->request_id);
	zintaro_v2_u64(c, &r->offer_id);
	zintaro_v2_u64(c, &r->accepted_event_sequence);
	zintaro_v2_u32(c, &r->status);
	zintaro_v2_u32(c, &r->refusal);
	/* accepted_event_sequence may be 0, while both ids are required so that a receipt can be
	   matched to its command. */
	zintaro_v2_check(c, r->request_id != 0 && r->offer_id != 0);
	zintaro_v2_check(c, r->status >= 1 && r->status <= 7 &&
				    r->refusal >= 1 && r->refusal <= 4);
}

/* Everything after the three fixed header words (offset 12). */
static inline void zintaro_v2_frame(zintaro_v2_cursor *c,
				    zintaro_call_set_frame_v2 *f)
{
	zintaro_v2_u32(c, &f->kind);
	zintaro_v2_u32(c, &f->response);
	zintaro_v2_u32(c, &f->operation);
	zintaro_v2_i32(c, &f->result);
	zintaro_v2_u64(c, &f->request_id);
	zintaro_v2_u64(c, &f->loss_watermark);
	zintaro_v2_session(c, &f->session);
	/* Stops before the switch, since the value of response decides whether a bind or snapshot
	   frame has a body. */
	if (f->response > 1u) {
		c->failed = 1;
		return;
	}
	switch (f->kind) {
	case ZINTARO_CALL_SET_KIND_BIND:
	case ZINTARO_CALL_SET_KIND_SNAPSHOT:
		/* Only a successful answer carries a snapshot. A request, or an answer with a non-zero
		   result, ends at offset 100, and the decoder then requires zeros from there on. */
		if (f->response == 1u && f->result == 0)
			zintaro_v2_snapshot(c, &f->snapshot);
		break;
	case ZINTARO_CALL_SET_KIND_PUSH:
		zintaro_v2_snapshot(c, &f->snapshot);
		break;
	case ZINTARO_CALL_SET_KIND_LOSS:
		zintaro_v2_check(c, f->loss_watermark >= 1u);
		break;
	case ZINTARO_CALL_SET_KIND_RECEIPT:
		zintaro_v2_receipt(c, &f->receipt);
		break;
	case ZINTARO_CALL_SET_KIND_COMMAND:
		zintaro_v2_command(c, &f->command);
		break;
	case ZINTARO_CALL_SET_KIND_CONTROL:
		zintaro_v2_control(c, &f->control);
		break;
	case ZINTARO_CALL_SET_KIND_ERROR:
		zintaro_v2_check(c, f->result < 0);
		break;
	default:
		c->failed = 1;
		break;
	}
}

/* 0 with 4096 bytes in out, or -1 with out untouched. */
static inline sip_core_result_t zintaro_call_set_encode_v2(
	const zintaro_call_set_frame_v2 *frame, uint8_t *out, uint32_t size)
{
	zintaro_call_set_frame_v2 copy;
	uint8_t buffer[ZINTARO_CALL_SET_FRAME_SIZE];
	zintaro_v2_cursor c;
	uint32_t total = ZINTARO_CALL_SET_FRAME_SIZE;
	uint32_t version = ZINTARO_CALL_SET_FRAME_VERSION;
	sip_core_result_t result = SIP_CORE_RESULT_INVALID_ARGUMENT;

	if (!frame || !out || size != ZINTARO_CALL_SET_FRAME_SIZE)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;

	/* The record functions take non-const pointers because they also decode, so they are given a
	   private copy of the caller's const frame. */
	memcpy(&copy, frame, sizeof(copy));
	/* The zero fill supplies the tail after the content, which the decoder insists on. */
	memset(buffer, 0, sizeof(buffer));
	c.write = buffer;
	c.read = NULL;
	c.at = 0;
	c.failed = 0;
	/* Dropping const from the literal is harmless here: a writing cursor only copies out of the
	   data it is given. */
	zintaro_v2_bytes(&c, (uint8_t *)"ZNC2", 4u);
	zintaro_v2_u32(&c, &total);
	zintaro_v2_u32(&c, &version);
	zintaro_v2_frame(&c, &copy);
	if (!c.failed) {
		memcpy(out, buffer, sizeof(buffer));
		result = SIP_CORE_RESULT_OK;
	}
	/* Both temporaries can hold dial targets and caller labels, so they are cleared on success and
	   on failure alike. */
	sip_core_secure_clear(&copy, (uint32_t)sizeof(copy));
	sip_core_secure_clear(buffer, (uint32_t)sizeof(buffer));
	return result;
}

/* 0 with the record filled, or -1 with it untouched. */
static inline sip_core_result_t zintaro_call_set_decode_v2(
	const uint8_t *bytes, uint32_t size, zintaro_call_set_frame_v2 *frame)
{
	zintaro_call_set_frame_v2 temp;
	zintaro_v2_cursor c;
	uint8_t magic[4];
	uint32_t total = 0, version = 0, i;
	sip_core_result_t result = SIP_CORE_RESULT_INVALID_ARGUMENT;

	if (!bytes || !frame || size != ZINTARO_CALL_SET_FRAME_SIZE)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;

	/* Parts that the kind does not carry reach the caller as zeros, because only the fields
	   present in the frame are filled in. */
	memset(&temp, 0, sizeof(temp));
	c.write = NULL;
	c.read = bytes;
	c.at = 0;
	c.failed = 0;
	zintaro_v2_bytes(&c, magic, 4u);
	if (memcmp(magic, "ZNC2", 4u) != 0) {
		c.failed = 1;
		c.at = 0;
	}
	if (!c.failed) {
		zintaro_v2_u32(&c, &total);
		if (total != ZINTARO_CALL_SET_FRAME_SIZE) {
			c.failed = 1;
			c.at -= 4u;
		}
	}
	if (!c.failed) {
		zintaro_v2_u32(&c, &version);
		if (version != ZINTARO_CALL_SET_FRAME_VERSION) {
			c.failed = 1;
			c.at -= 4u;
		}
	}
	if (!c.failed)
		zintaro_v2_frame(&c, &temp);
	/* Nothing may follow the content. */
	for (i = c.at; i < ZINTARO_CALL_SET_FRAME_SIZE; i++) {
		/* An answer with one leg and nothing else ends at 388, so bytes 388 to 4095 must all be
		   zero. This also catches a count lower than the number of elements really sent. */
		if (bytes[i] != 0) {
			c.failed = 1;
			break;
		}
	}
	if (!c.failed) {
		/* The caller's record is written only here, after every check has passed. */
		memcpy(frame, &temp, sizeof(temp));
		result = SIP_CORE_RESULT_OK;
	}
	sip_core_secure_clear(&temp, (uint32_t)sizeof(temp));
	return result;
}

#ifdef __cplusplus
}
#endif

#endif /* ZINTARO_CALL_SET_CODEC_H */
