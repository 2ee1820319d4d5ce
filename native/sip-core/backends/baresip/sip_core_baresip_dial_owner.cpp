// Dial owner: ownership of the retained pair of the one outgoing call.
#include <cerrno>
#include <cstring>

#include "sip_core_baresip_dial_owner.h"

namespace {

using Owner = sip_core_baresip_dial_owner_t;

enum : uint32_t {
	kEmpty = SIP_CORE_BARESIP_OWNER_EMPTY,
	kArmed = SIP_CORE_BARESIP_OWNER_ARMED,
	kBinding = SIP_CORE_BARESIP_OWNER_BINDING,
	kBound = SIP_CORE_BARESIP_OWNER_BOUND,
	kCommitted = SIP_CORE_BARESIP_OWNER_COMMITTED,
	kFinalizing = SIP_CORE_BARESIP_OWNER_FINALIZING,
	kFaulted = SIP_CORE_BARESIP_OWNER_FAULTED
};

void wipe(Owner *owner)
{
	sip_core_secure_clear(owner, sizeof(*owner));
}

// Compares raw bytes, so a change to any field during a callback is noticed, not just a change of
// state.
bool same(const Owner &a, const Owner &b)
{
	return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// Empty means that every byte is zero. Fresh memory must therefore go through init before arm can
// accept it.
bool all_zero(const Owner *owner)
{
	const auto *p = reinterpret_cast<const uint8_t *>(owner);
	for (size_t i = 0; i < sizeof(*owner); ++i)
		if (p[i] != 0)
			return false;
	return true;
}

// Gate for nearly every operation: a record whose fields contradict each other is refused before
// its pointers or callbacks are used. A pending finalize and its reason are set and cleared
// together.
bool control_valid(const Owner *o)
{
	if (o->state > kFaulted || o->finalize_pending > 2 ||
	    o->finalize_reason > 4 || o->fault > 1 || o->reserved != 0 ||
	    (o->finalize_pending == 0) != (o->finalize_reason == 0))
		return false;
	if (o->state == kEmpty)
		return all_zero(o);
	if (o->callbacks.retain == nullptr ||
	    o->callbacks.validate == nullptr ||
	    o->callbacks.release == nullptr || o->generation == 0 ||
	    o->call_id == 0)
		return false;
	// The pair counts as whole only with its instance id. A partly filled record fits neither pair
	// nor nothing, and passes only while finalizing or faulted.
	const bool pair = o->retained_ua != nullptr &&
			  o->retained_call != nullptr &&
			  o->call_instance_id != 0;
	const bool nothing = o->retained_ua == nullptr &&
			     o->retained_call == nullptr &&
			     o->call_instance_id == 0;
	switch (o->state) {
	case kFaulted:
		return o->fault == 1;
	case kFinalizing:
		return true;
	case kArmed:
	case kBinding:
		return o->fault == 0 && nothing;
	default: // bound, committed
		return o->fault == 0 && pair;
	}
}

// Keeps the callbacks, ids and whatever pair is recorded, because the forced close still needs
// them. Pending is cleared, or request_finalize would answer that close with EALREADY.
void make_faulted(Owner *o)
{
	o->state = kFaulted;
	o->fault = 1;
	o->finalize_pending = 0;
	o->finalize_reason = 0;
}

// Ends the ownership at once; the caller must be outside every bracket. Without force the pair is
// released only after validate accepts it, and a failure restores the record as faulted. With
// force validate is skipped.
int finalize_now(Owner *o, bool force)
{
	if (!control_valid(o) || o->callback_depth != 0 || o->state == kEmpty ||
	    o->state == kBinding || o->state == kFinalizing)
		return EBUSY;
	if (o->state == kFaulted && !force)
		return EIO;
	const Owner before = *o;
	// Copied out because wipe clears the record before release is called.
	const sip_core_baresip_dial_owner_callbacks_t cb = o->callbacks;
	struct ua *ua = o->retained_ua;
	struct call *call = o->retained_call;
	// While validate runs this state makes a nested finalize or close return EBUSY, so the pair
	// cannot be released twice.
	o->state = kFinalizing;
	o->callback_depth = 0;
	o->finalize_pending = 0;
	o->finalize_reason = 0;
	const Owner finalizing = *o;

	if (force) {
		// Wiped first: a call back into the owner from release finds it empty. Release may be
		// given a pair with one null pointer here, when only half was kept.
		wipe(o);
		if (ua != nullptr || call != nullptr)
			cb.release(cb.argument, ua, call);
		return 0;
	}
	// The owner was armed but never bound, so there is nothing to validate or release.
	if (ua == nullptr && call == nullptr) {
		wipe(o);
		return 0;
	}
	// A half-kept pair, or one without its instance, cannot be proved to
	// be this call's: kept for the forced close.
	if (ua == nullptr || call == nullptr || before.call_instance_id == 0) {
		*o = before;
		make_faulted(o);
		return EPROTO;
	}
	const int status = cb.validate(cb.argument, ua, call, before.generation,
				       before.call_id, before.call_instance_id);
	// A changed record is as bad as a refusal: the earlier copy is put back, so the pair stays
	// known to the forced close.
	if (status != 0 || !same(*o, finalizing)) {
		*o = before;
		make_faulted(o);
		o->callback_depth = 0;
		return status != 0 ? status : EPROTO;
	}
	wipe(o);
	cb.release(cb.argument, ua, call);
	return 0;
}

// Runs the finalize now, or records it when a bracket is open. The reason is stored only in the
// deferred case.
int request_finalize(Owner *o, uint32_t reason, bool force)
{
	if (!control_valid(o))
		return EBUSY;
	uint32_t pending;
	// A faulted owner yields only to force; an ordinary request gets EIO and the pair stays.
	if (o->state == kFaulted) {
		if (o->finalize_pending != 0)
			return EALREADY;
		if (!force)
			return EIO;
		pending = 2;
	}
	else if (o->state == kEmpty || o->state == kBinding ||
		 o->state == kFinalizing) {
		return EBUSY;
	}
	else {
		if (o->finalize_pending != 0)
			return EALREADY;
		pending = force ? 2 : 1;
	}
	// Example: terminal called at depth 1 stores pending 1 and returns EINPROGRESS; the leave that
	// brings the depth to 0 then finalizes and returns the real result.
	if (o->callback_depth == 0)
		return finalize_now(o, pending == 2);
	o->finalize_pending = pending;
	o->finalize_reason = reason;
	return EINPROGRESS;
}

bool matches(const Owner *o, uint64_t generation, uint64_t call_id)
{
	return generation != 0 && call_id != 0 && o->generation == generation &&
	       o->call_id == call_id;
}

} // namespace

extern "C" {

void sip_core_baresip_dial_owner_init(sip_core_baresip_dial_owner_t *owner)
{
	if (owner != nullptr)
		wipe(owner);
}

int sip_core_baresip_dial_owner_is_empty(
	const sip_core_baresip_dial_owner_t *owner)
{
	return owner != nullptr && all_zero(owner) ? 1 : 0;
}

int sip_core_baresip_dial_owner_control_valid(
	const sip_core_baresip_dial_owner_t *owner)
{
	return owner != nullptr && control_valid(owner) ? 1 : 0;
}

int sip_core_baresip_dial_owner_arm(
	sip_core_baresip_dial_owner_t *o,
	const sip_core_baresip_dial_owner_callbacks_t *callbacks,
	uint64_t generation, uint64_t call_id)
{
	if (o == nullptr || !all_zero(o) || callbacks == nullptr ||
	    callbacks->retain == nullptr || callbacks->validate == nullptr ||
	    callbacks->release == nullptr || generation == 0 || call_id == 0)
		return EINVAL;
	o->callbacks = *callbacks;
	o->generation = generation;
	o->call_id = call_id;
	o->state = kArmed;
	return 0;
}

// Opens a bracket. Brackets may nest, but once a finalize is pending no new one opens, so the
// depth can only fall to 0.
int sip_core_baresip_dial_owner_callback_enter(sip_core_baresip_dial_owner_t *o,
					       uint64_t generation,
					       uint64_t call_id)
{
	if (o == nullptr || !control_valid(o) ||
	    !matches(o, generation, call_id) ||
	    (o->state != kArmed && o->state != kBound &&
	     o->state != kCommitted) ||
	    o->finalize_pending != 0)
		return EBUSY;
	// One more would wrap to 0 and make the open brackets look closed.
	if (o->callback_depth == UINT32_MAX) {
		make_faulted(o);
		return EOVERFLOW;
	}
	o->callback_depth++;
	return 0;
}

int sip_core_baresip_dial_owner_callback_leave(sip_core_baresip_dial_owner_t *o)
{
	if (o == nullptr || !control_valid(o) || o->callback_depth == 0)
		return EINVAL;
	o->callback_depth--;
	// Only the outermost leave acts: from depth 2 the first leave just returns with depth 1.
	if (o->callback_depth == 0 && o->finalize_pending != 0)
		return finalize_now(o, o->finalize_pending == 2);
	return o->state == kFaulted ? EIO : 0;
}

// Must run inside a bracket, while commit needs depth 0, so the order is arm, enter, bind, leave,
// commit.
int sip_core_baresip_dial_owner_bind(sip_core_baresip_dial_owner_t *o,
				     uint64_t generation, uint64_t call_id,
				     struct ua *borrowed_ua,
				     struct call *borrowed_call,
				     uint64_t call_instance_id)
{
	if (o == nullptr || !control_valid(o) ||
	    !matches(o, generation, call_id) || o->state != kArmed ||
	    o->callback_depth == 0 || o->finalize_pending != 0 ||
	    borrowed_ua == nullptr || borrowed_call == nullptr ||
	    call_instance_id == 0)
		return EINVAL;
	const Owner previous = *o;
	// Marks the record before retain runs, so that a nested enter, bind or finalize is refused.
	// The copy below then shows whether retain's caller still has the same owner.
	o->state = kBinding;
	const Owner binding = *o;
	struct ua *ua = nullptr;
	struct call *call = nullptr;
	const int status = o->callbacks.retain(o->callbacks.argument,
					       borrowed_ua, borrowed_call,
					       call_instance_id, &ua, &call);
	// Compared before the results are stored, since storing them changes the record too.
	if (!same(*o, binding)) {
		// Something changed the owner while it was binding: what was
		// retained stays recorded so that the forced close frees it.
		o->callbacks = previous.callbacks;
		o->generation = previous.generation;
		o->call_id = previous.call_id;
		o->callback_depth = previous.callback_depth;
		o->call_instance_id = call_instance_id;
		o->retained_ua = ua;
		o->retained_call = call;
		o->reserved = 0;
		make_faulted(o);
		return ECANCELED;
	}
	// Recorded even when retain reported an error, so that anything it handed out can still be
	// released by the forced close.
	o->call_instance_id = call_instance_id;
	o->retained_ua = ua;
	o->retained_call = call;
	// Retain must hand back the very pointers it was given; another pair with status 0 faults the
	// owner with EPROTO.
	if (status == 0 && ua == borrowed_ua && call == borrowed_call) {
		o->state = kBound;
		return 0;
	}
	make_faulted(o);
	return status != 0 ? status : EPROTO;
}

int sip_core_baresip_dial_owner_commit(sip_core_baresip_dial_owner_t *o,
				       uint64_t generation, uint64_t call_id,
				       uint64_t call_instance_id)
{
	if (o == nullptr || call_instance_id == 0 || !control_valid(o) ||
	    !matches(o, generation, call_id) ||
	    o->call_instance_id != call_instance_id || o->state != kBound ||
	    o->callback_depth != 0 || o->finalize_pending != 0 ||
	    o->retained_ua == nullptr || o->retained_call == nullptr)
		return EBUSY;
	o->state = kCommitted;
	return 0;
}

int sip_core_baresip_dial_owner_terminal(sip_core_baresip_dial_owner_t *o,
					 uint64_t generation, uint64_t call_id,
					 uint64_t call_instance_id)
{
	// ENOENT covers every state that terminal cannot end, including binding, finalizing and
	// faulted; a wrong identity gives ESTALE below.
	if (o == nullptr || (o->state != kArmed && o->state != kBound &&
			     o->state != kCommitted))
		return ENOENT;
	// An armed owner has no instance id yet, so any nonzero one is accepted. From bound on it must
	// match.
	if (!control_valid(o) || !matches(o, generation, call_id) ||
	    call_instance_id == 0 ||
	    (o->state != kArmed && o->call_instance_id != call_instance_id))
		return ESTALE;
	return request_finalize(o, 1, false);
}

int sip_core_baresip_dial_owner_rollback(sip_core_baresip_dial_owner_t *o,
					 uint64_t generation, uint64_t call_id)
{
	// A committed owner cannot be rolled back; it ends through terminal or the forced close.
	if (o == nullptr || (o->state != kArmed && o->state != kBound) ||
	    !control_valid(o) || !matches(o, generation, call_id))
		return EBUSY;
	return request_finalize(o, 2, false);
}

int sip_core_baresip_dial_owner_close_empty(sip_core_baresip_dial_owner_t *o)
{
	if (o == nullptr)
		return EINVAL;
	if (all_zero(o))
		return 0;
	if (!control_valid(o))
		return EPROTO;
	if (o->state == kBinding || o->state == kFinalizing)
		return EBUSY;
	// An already pending finalize is not turned into a forced one: the answer is EALREADY. If that
	// finalize then faults, the close has to be called again.
	return request_finalize(o, 4, true);
}

} // extern "C"
