// Applies a call effect of the tracker to the core, but only one that has
// the right shape and agrees with the state of the core's current call.
#include "sip_core_baresip_call_tracker.h"
#include "sip_core_internal.h"

namespace {

using Effect = sip_core_baresip_call_effect_t;
using Scope = sip_core_baresip_call_effect_scope_t;

constexpr uint32_t kAccept = SIP_CORE_CALL_FLAG_ACCEPT_REQUESTED;
constexpr uint32_t kLocalEnd = SIP_CORE_CALL_FLAG_LOCAL_END;

// Scans from the given index to the end of the fixed buffer. An index equal to the buffer size
// checks nothing and gives true, which is what a name filling the whole buffer needs.
bool zero_user(const Effect &e, uint32_t from)
{
	for (uint32_t i = from; i < sizeof(e.caller_user); ++i)
		if (e.caller_user[i] != 0)
			return false;
	return true;
}

bool no_caller(const Effect &e)
{
	return e.caller_presentation == 0 && e.caller_size == 0 &&
	       zero_user(e, 0);
}

bool no_terminal(const Effect &e)
{
	return e.terminal_kind == 0 && e.end_reason == 0 && e.safe_result == 0;
}

// Events between start and close must name a call and carry neither caller nor terminal data, so a
// leftover field makes the whole effect invalid instead of being ignored.
bool valid_nonterminal_effect(const Effect &e)
{
	return e.call_id != 0 && no_caller(e) && no_terminal(e);
}

// Presentation 0 and 2 carry no user bytes at all; presentation 1 must carry a user that could
// itself be dialled.
bool valid_caller(const Effect &e)
{
	if (e.caller_presentation == 0 || e.caller_presentation == 2)
		return e.caller_size == 0 && zero_user(e, 0);
	// The size is bounded before the bytes are read, so the validator cannot run past the buffer.
	// With size 4, bytes 0 to 3 must form a dial target and byte 4 onward must be zero.
	if (e.caller_presentation != 1 || e.caller_size < 1 ||
	    e.caller_size > sizeof(e.caller_user))
		return false;
	return sip_core_validate_dial_target(e.caller_user, e.caller_size) ==
		       0 &&
	       zero_user(e, e.caller_size);
}

bool ended_reason(uint32_t r)
{
	return r == SIP_CORE_END_REJECTED_HERE ||
	       r == SIP_CORE_END_HUNG_UP_HERE ||
	       r == SIP_CORE_END_CALLER_CANCELLED ||
	       r == SIP_CORE_END_REMOTE_HANGUP ||
	       r == SIP_CORE_END_RUNTIME_STOP;
}

// Takes a range of reasons and cuts out the reserved value and the normal endings, so it depends
// on the numeric order of the constants. A new reason placed between the two limits counts as a
// failure unless it is excluded here or listed in ended_reason.
bool failed_reason(uint32_t r)
{
	return r >= SIP_CORE_END_BUSY && r <= SIP_CORE_END_NO_MEDIA &&
	       r != SIP_CORE_END_RESERVED_10 && !ended_reason(r);
}

// Looks only at the effect and the scope, not at the call. It must run before valid_effect_state,
// because the null check on the core here is what allows that function to be given a reference to
// it.
bool valid_effect_shape(const Scope &s, const Effect &e, bool has_out)
{
	if (s.core == nullptr || s.generation == 0 ||
	    e.generation != s.generation || e.reserved != 0)
		return false;
	switch (e.event) {
	case SIP_CORE_BARESIP_CALL_INCOMING:
		// The core assigns the id of an incoming call, so the effect must arrive with id 0 and the
		// caller must offer a place for the new id. Other events already have an id and must not
		// offer one.
		return has_out && e.call_id == 0 && e.direction == 1 &&
		       valid_caller(e) && no_terminal(e);
	case SIP_CORE_BARESIP_CALL_RINGING:
	case SIP_CORE_BARESIP_CALL_PROGRESS:
		return !has_out && e.direction == 2 &&
		       valid_nonterminal_effect(e);
	case SIP_CORE_BARESIP_CALL_ESTABLISHED:
		return !has_out && (e.direction == 1 || e.direction == 2) &&
		       valid_nonterminal_effect(e);
	case SIP_CORE_BARESIP_CALL_CLOSED:
		if (has_out || e.call_id == 0 ||
		    (e.direction != 1 && e.direction != 2) || !no_caller(e))
			return false;
		// The kind and the reason must agree: kind 1 takes a normal ending with result 0, kind 2 a
		// failure with the backend error. A busy reason with kind 1 is refused.
		if (e.terminal_kind == 1)
			return ended_reason(e.end_reason) && e.safe_result == 0;
		if (e.terminal_kind == 2)
			return failed_reason(e.end_reason) &&
			       e.safe_result == SIP_CORE_RESULT_BACKEND_ERROR;
		return false;
	default:
		return false;
	}
}

// Ties the accept flag to direction and state. An incoming call has no flag while it is still
// incoming and must have it once accepting or active; an outgoing call must not have it in any
// state.
bool valid_live_direction_state(const sip_core_call_storage_t &c)
{
	const bool accept = (c.flags & kAccept) != 0;
	if (c.direction == 1)
		return (c.state == SIP_CORE_CALL_STATE_INCOMING && !accept) ||
		       ((c.state == SIP_CORE_CALL_STATE_ACCEPTING ||
			 c.state == SIP_CORE_CALL_STATE_ACTIVE) &&
			accept);
	return c.direction == 2 && !accept &&
	       ((c.state >= SIP_CORE_CALL_STATE_DIALING &&
		 c.state <= SIP_CORE_CALL_STATE_EARLY_MEDIA) ||
		c.state == SIP_CORE_CALL_STATE_ACTIVE);
}

bool outgoing_progress_state(const sip_core_call_storage_t &c)
{
	return (c.state >= SIP_CORE_CALL_STATE_DIALING &&
		c.state <= SIP_CORE_CALL_STATE_EARLY_MEDIA) ||
	       c.state == SIP_CORE_CALL_STATE_ACTIVE;
}

// valid_effect_state has already matched the effect's direction with the call's. An answered
// incoming call may be accepting or already active, so an effect that repeats the current state
// still reaches the core.
bool valid_progress_state(const sip_core_t &core, const Effect &e)
{
	const sip_core_call_storage_t &c = core.call;
	if (core.state != SIP_CORE_STATE_RUNNING || !c.backend_active ||
	    !valid_live_direction_state(c))
		return false;
	if (e.event == SIP_CORE_BARESIP_CALL_ESTABLISHED && e.direction == 1)
		return c.state == SIP_CORE_CALL_STATE_ACCEPTING ||
		       c.state == SIP_CORE_CALL_STATE_ACTIVE;
	return e.direction == 2 && outgoing_progress_state(c);
}

// A close that the core has already applied (a replay of the end it
// recorded itself).
bool valid_terminal_replay(const sip_core_call_storage_t &c, const Effect &e)
{
	const bool accept = (c.flags & kAccept) != 0;
	const bool local = (c.flags & kLocalEnd) != 0;
	// A replay must repeat the recorded reason exactly, and the backend must already be detached
	// from the call; otherwise it is a different close and is refused.
	if (c.backend_active || e.end_reason != c.end_reason)
		return false;
	if (e.terminal_kind == 2)
		return c.result == SIP_CORE_RESULT_BACKEND_ERROR &&
		       c.state == SIP_CORE_CALL_STATE_FAILED && !local &&
		       (c.direction == 1 || !accept);
	if (c.result != 0 || c.state != SIP_CORE_CALL_STATE_ENDED)
		return false;
	// The flags must fit the reason as well. A remote hangup of an incoming call needs the accept
	// flag, since without it the call was never answered and the matching reason is a cancelled
	// caller.
	switch (e.end_reason) {
	case SIP_CORE_END_REJECTED_HERE:
		return c.direction == 1 && local && !accept;
	case SIP_CORE_END_HUNG_UP_HERE:
	case SIP_CORE_END_RUNTIME_STOP:
		return local && (c.direction == 1 || !accept);
	case SIP_CORE_END_CALLER_CANCELLED:
		return c.direction == 1 && !local;
	case SIP_CORE_END_REMOTE_HANGUP:
		return !local && (c.direction == 1 ? accept : !accept);
	default:
		return false;
	}
}

// Covers a close that the core has yet to apply, so the backend must still be active. Local
// endings must find the call already ending with the same reason recorded; remote endings and
// failures must find no local flag and no reason yet.
bool valid_closed_state(const sip_core_t &core, const Effect &e)
{
	const sip_core_call_storage_t &c = core.call;
	const bool accept = (c.flags & kAccept) != 0;
	const bool local = (c.flags & kLocalEnd) != 0;
	if (!c.backend_active)
		return false;
	const bool running = core.state == SIP_CORE_STATE_RUNNING;
	if (e.terminal_kind == 2)
		return running && !local && c.end_reason == 0 &&
		       valid_live_direction_state(c);
	switch (e.end_reason) {
	case SIP_CORE_END_REJECTED_HERE:
		return c.direction == 1 && local &&
		       c.state == SIP_CORE_CALL_STATE_ENDING &&
		       c.end_reason == e.end_reason && !accept;
	// These two do not ask for a running core, unlike the remote endings below, so a call ended by
	// a runtime stop can still be closed after the core has left that state.
	case SIP_CORE_END_HUNG_UP_HERE:
	case SIP_CORE_END_RUNTIME_STOP:
		return c.state == SIP_CORE_CALL_STATE_ENDING && local &&
		       c.end_reason == e.end_reason &&
		       (c.direction == 1 || !accept);
	case SIP_CORE_END_CALLER_CANCELLED:
		return c.direction == 1 && running &&
		       (c.state == SIP_CORE_CALL_STATE_INCOMING ||
			c.state == SIP_CORE_CALL_STATE_ACCEPTING) &&
		       !local && c.end_reason == 0 &&
		       valid_live_direction_state(c);
	case SIP_CORE_END_REMOTE_HANGUP:
		return running && c.state == SIP_CORE_CALL_STATE_ACTIVE &&
		       !local && c.end_reason == 0 &&
		       valid_live_direction_state(c);
	default:
		return false;
	}
}

bool valid_effect_state(const sip_core_t &core, const Effect &e)
{
	const sip_core_call_storage_t &c = core.call;
	if (e.generation != core.generation)
		return false;
	// An incoming effect is not compared with the current call. If there is one, the core itself
	// answers busy, and the apply function counts that separately from a failure.
	if (e.event == SIP_CORE_BARESIP_CALL_INCOMING)
		return core.state == SIP_CORE_STATE_RUNNING &&
		       core.call_backend_attached;
	// Generation, id and direction must all match and the call must still be marked current, so a
	// late event of an earlier call cannot touch its successor.
	if (e.generation != c.runtime_generation || e.call_id == 0 ||
	    e.call_id != c.call_id || e.direction != c.direction ||
	    (c.flags & SIP_CORE_CALL_FLAG_CURRENT) == 0)
		return false;
	if (e.event != SIP_CORE_BARESIP_CALL_CLOSED)
		return valid_progress_state(core, e);
	if (core.state < SIP_CORE_STATE_RUNNING ||
	    core.state > SIP_CORE_STATE_FAILED)
		return false;
	if (c.state == SIP_CORE_CALL_STATE_ENDED ||
	    c.state == SIP_CORE_CALL_STATE_FAILED)
		return valid_terminal_replay(c, e);
	return valid_closed_state(core, e);
}

sip_core_result_t dispatch_effect(sip_core_t *core, const Effect &e,
				  uint64_t *out_call_id)
{
	switch (e.event) {
	case SIP_CORE_BARESIP_CALL_INCOMING:
		return sip_core_backend_call_incoming(
			core, e.generation, e.caller_presentation,
			e.caller_user, e.caller_size, out_call_id);
	case SIP_CORE_BARESIP_CALL_RINGING:
		return sip_core_backend_call_ringing(core, e.generation,
						     e.call_id);
	case SIP_CORE_BARESIP_CALL_PROGRESS:
		return sip_core_backend_call_early_media(core, e.generation,
							 e.call_id);
	case SIP_CORE_BARESIP_CALL_ESTABLISHED:
		return sip_core_backend_call_active(core, e.generation,
						    e.call_id);
	case SIP_CORE_BARESIP_CALL_CLOSED:
		if (e.terminal_kind == 1)
			return sip_core_backend_call_ended(
				core, e.generation, e.call_id, e.end_reason);
		// The shape check lets only kinds 1 and 2 through for a close, so this point means kind 2.
		return sip_core_backend_call_failed(core, e.generation,
						    e.call_id, e.end_reason,
						    e.safe_result);
	default:
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	}
}

} // namespace

// The argument is the scope of one ingress and holds its counters. For an incoming call closed at
// once, calls, dispatched and committed each go from 0 to 2; a third effect is then refused
// because committed is no longer 1.
extern "C" sip_core_result_t sip_core_baresip_call_effect_apply_v1(
	void *argument, const sip_core_baresip_call_effect_t *effect,
	uint64_t *out_incoming_call_id)
{
	// Cleared before any check, so the id reads 0 on each path that does not create a call.
	if (out_incoming_call_id != nullptr)
		*out_incoming_call_id = 0;
	auto *s = static_cast<Scope *>(argument);
	if (s == nullptr || effect == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	const Effect &e = *effect;
	if (s->calls == UINT32_MAX) {
		s->rejected = 1;
		return SIP_CORE_RESULT_LIMIT_REACHED;
	}
	// One effect per ingress, except the close of the incoming call that
	// the same ingress has just made current.
	if (s->calls != 0 &&
	    !(s->first_event == SIP_CORE_BARESIP_CALL_INCOMING &&
	      s->committed == 1 && e.event == SIP_CORE_BARESIP_CALL_CLOSED &&
	      e.call_id == s->incoming_call_id && e.direction == 1)) {
		s->calls++;
		s->rejected = 1;
		return SIP_CORE_RESULT_BACKEND_ERROR;
	}
	// Counted before validation, so a refused effect also uses up the single slot of this ingress.
	// While the permitted close is being dispatched, committed is still 1 and a nested copy of it
	// passes the test above; in_flight is what stops it here.
	s->calls++;
	if (s->in_flight ||
	    !valid_effect_shape(*s, e, out_incoming_call_id != nullptr) ||
	    !valid_effect_state(*s->core, e)) {
		s->rejected = 1;
		return SIP_CORE_RESULT_BACKEND_ERROR;
	}
	// The counters are tested before the core is called, since an applied effect could not be
	// taken back if its counter then overflowed.
	if (s->dispatched == UINT32_MAX || s->committed == UINT32_MAX ||
	    s->busy == UINT32_MAX) {
		s->rejected = 1;
		return SIP_CORE_RESULT_LIMIT_REACHED;
	}
	s->in_flight = 1;
	s->dispatched++;
	if (s->dispatched == 1)
		s->first_event = e.event;
	uint64_t call_id = 0;
	const sip_core_result_t r = dispatch_effect(s->core, e, &call_id);
	s->in_flight = 0;
	// A lost event still counts as applied: the core has changed its state, so it goes on to the
	// committed path and the code is passed to the caller.
	if (r != SIP_CORE_RESULT_OK && r != SIP_CORE_RESULT_EVENT_LOST) {
		if (r == SIP_CORE_RESULT_CALL_BUSY &&
		    e.event == SIP_CORE_BARESIP_CALL_INCOMING)
			s->busy++;
		else
			s->failed = 1;
		return r;
	}
	s->committed++;
	if (e.event == SIP_CORE_BARESIP_CALL_INCOMING) {
		s->incoming_call_id = call_id;
		// A call without an id could not be addressed by later effects. The scope is marked failed
		// although r is still returned, and the id stays 0 for the caller to notice.
		if (out_incoming_call_id == nullptr || call_id == 0)
			s->failed = 1;
		else
			*out_incoming_call_id = call_id;
	}
	return r;
}
