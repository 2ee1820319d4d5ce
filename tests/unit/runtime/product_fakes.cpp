/*
 * Gives the runtime under test in-memory versions of the product and backend account functions,
 * with C linkage, so that tests can steer and inspect them. They share one ProductFake object,
 * reached through product() and guarded by its mutex. Account writes take a scripted result from a
 * queue and, on success, update a slot and set its change bit, which a later changes call hands
 * over and clears. Test hooks are copied under the lock and run after it is released, so a hook
 * may itself use these functions.
 */
#include "product_fakes.hpp"

#include <cstring>

#include "sip_core_internal.h"

namespace zt::test {

ProductFake &product()
{
	static ProductFake fake;
	return fake;
}

void ProductFake::reset()
{
	std::lock_guard<std::mutex> lock(m);
	create_with_media_calls = 0;
	// The value 1 is a marker that no caller passes: it lets a test tell a null media_nat that was
	// really handed over from a creation that never happened.
	seen_media_nat = reinterpret_cast<const void *>(1);
	seen_audio = {};
	create = nullptr;
	busy_handler = nullptr;
	busy_argument = nullptr;
	busy_installs = busy_removals = 0;
	attached_core = nullptr;
	attached_notify = nullptr;
	attached_argument = nullptr;
	attaches = detaches = 0;
	registration_result = 0;
	registration_clears = 0;
	keepalives = 0;
	on_keepalive = nullptr;
	for (auto &s : slots)
		s = SlotStatus{};
	changes = 0;
	status_fails = false;
	slot_results.clear();
	dial_account_calls.clear();
	primary_register_calls.clear();
	seen_slot_flags = 0;
	seen_slot_password.clear();
	// A nonzero result keeps the identity lookup refusing until a test sets it to 0 and fills in
	// the matching generation and call.
	identity_result = -1;
	identity = {};
	identity_generation = identity_call_id = 0;
}

// Expects the caller to hold `m` already; the mutex is not recursive, so locking here would
// deadlock. Results leave in the order queued, whichever account function asks first, and an empty
// queue means success.
sip_core_result_t ProductFake::next_slot_result()
{
	if (slot_results.empty())
		return 0;
	const sip_core_result_t r = slot_results.front();
	slot_results.pop_front();
	return r;
}

} // namespace zt::test

using zt::test::product;

extern "C" {

sip_core_result_t sip_core_baresip_product_create_with_media_v1(
	const sip_core_baresip_media_nat_config_v1_t *media_nat,
	const sip_core_baresip_audio_config_v1_t *audio,
	const sip_core_allocator_v1_t *allocator,
	sip_core_baresip_owner_event_h owner_event_handler,
	void *owner_event_argument, sip_core_t **out_core)
{
	(void)allocator;
	std::function<sip_core_result_t(sip_core_baresip_owner_event_h, void *,
					sip_core_t **)>
		create;
	{
		auto &p = product();
		std::lock_guard<std::mutex> lock(p.m);
		p.create_with_media_calls++;
		p.seen_media_nat = media_nat;
		if (audio != nullptr)
			p.seen_audio = *audio;
		// Copied out so that the hook runs without the lock and can call back into these
		// functions.
		create = p.create;
	}
	if (audio == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	return create ? create(owner_event_handler, owner_event_argument,
			       out_core)
		      : SIP_CORE_RESULT_BACKEND_ERROR;
}

sip_core_result_t sip_core_baresip_product_create_with_media_nat_v1(
	const sip_core_baresip_media_nat_config_v1_t *,
	const sip_core_allocator_v1_t *, sip_core_baresip_owner_event_h, void *,
	sip_core_t **)
{
	return SIP_CORE_RESULT_BACKEND_ERROR;
}

sip_core_result_t sip_core_baresip_product_create(
	const sip_core_allocator_v1_t *, sip_core_baresip_owner_event_h, void *,
	sip_core_t **)
{
	return SIP_CORE_RESULT_BACKEND_ERROR;
}

void sip_core_baresip_set_busy_incoming_handler(
	sip_core_baresip_busy_incoming_h handler, void *argument)
{
	auto &p = product();
	std::lock_guard<std::mutex> lock(p.m);
	p.busy_handler = handler;
	// A removal drops the argument too, even if the caller passed one along with the null handler.
	p.busy_argument = handler != nullptr ? argument : nullptr;
	if (handler != nullptr)
		p.busy_installs++;
	else
		p.busy_removals++;
}

void sip_core_baresip_internal_attach(sip_core_t *core,
				      sip_core_baresip_owner_event_h notify,
				      void *argument)
{
	auto &p = product();
	std::lock_guard<std::mutex> lock(p.m);
	p.attached_core = core;
	p.attached_notify = notify;
	p.attached_argument = argument;
	if (core != nullptr)
		p.attaches++;
	else
		p.detaches++;
}

// Reads and clears under one lock, so a stored result is handed out once and the next take gets 0.
int32_t sip_core_baresip_registration_result_take(void)
{
	auto &p = product();
	std::lock_guard<std::mutex> lock(p.m);
	const int32_t r = p.registration_result;
	p.registration_result = 0;
	return r;
}

void sip_core_baresip_registration_result_clear(void)
{
	auto &p = product();
	std::lock_guard<std::mutex> lock(p.m);
	p.registration_result = 0;
	p.registration_clears++;
}

int sip_core_baresip_product_keepalive_now_v1(void)
{
	auto &p = product();
	std::function<void()> action;
	{
		std::lock_guard<std::mutex> lock(p.m);
		action = p.on_keepalive;
	}
	if (action)
		action();
	{
		std::lock_guard<std::mutex> lock(p.m);
		// Counted only after the hook has returned, so a thread that waits on `cv` for a higher
		// count knows that the hook is finished.
		p.keepalives++;
	}
	p.cv.notify_all();
	return 0;
}

sip_core_result_t sip_core_baresip_backend_primary_register_v1(sip_core_t *,
							       uint32_t enabled)
{
	auto &p = product();
	std::lock_guard<std::mutex> lock(p.m);
	p.primary_register_calls.push_back(enabled);
	return p.next_slot_result();
}

sip_core_result_t sip_core_baresip_backend_account_set_v1(
	sip_core_t *, uint64_t generation, uint32_t account_id, uint32_t flags,
	const sip_core_backend_account_view_v1_t *view)
{
	auto &p = product();
	std::lock_guard<std::mutex> lock(p.m);
	const sip_core_result_t r = p.next_slot_result();
	// Flags and password are recorded before the result is looked at, so a refused set can be
	// inspected as well.
	p.seen_slot_flags = flags;
	if (view != nullptr && view->password != nullptr)
		p.seen_slot_password.assign(
			view->password, view->password + view->password_size);
	// Ids outside 1..10 still return the scripted result but touch no slot, which keeps the index
	// inside the 11-element array.
	if (r == 0 && account_id >= 1 && account_id <= 10) {
		auto &s = p.slots[account_id];
		s.state = flags == 1 ? 2 : 1;
		s.flags = flags;
		s.generation = generation;
		s.revision++;
		// Bit n stands for slot n: a set of slot 3 adds 1 << 3 = 8 to the mask.
		p.changes |= 1u << account_id;
	}
	return r;
}

sip_core_result_t sip_core_baresip_backend_account_remove_v1(
	sip_core_t *, uint64_t, uint32_t account_id)
{
	auto &p = product();
	std::lock_guard<std::mutex> lock(p.m);
	const sip_core_result_t r = p.next_slot_result();
	if (r == 0 && account_id >= 1 && account_id <= 10) {
		p.slots[account_id].state = 0;
		// The revision goes on counting through a removal, and flags and generation stay as the
		// last set left them.
		p.slots[account_id].revision++;
		p.changes |= 1u << account_id;
	}
	return r;
}

sip_core_result_t sip_core_baresip_backend_account_status_v1(
	sip_core_t *, uint32_t account_id,
	sip_core_baresip_account_status_v1_t *out)
{
	if (out == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	// Cleared before the checks, so a refused read leaves zeros and not the caller's old contents.
	std::memset(out, 0, sizeof(*out));
	auto &p = product();
	std::lock_guard<std::mutex> lock(p.m);
	if (p.status_fails || account_id < 1 || account_id > 10)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	const auto &s = p.slots[account_id];
	out->struct_size = sizeof(*out);
	out->abi_version = 1;
	out->account_id = account_id;
	out->state = s.state;
	out->flags = s.flags;
	out->last_result = s.last_result;
	out->revision = s.revision;
	out->generation = s.generation;
	return 0;
}

uint32_t sip_core_baresip_backend_account_changes_v1(sip_core_t *)
{
	auto &p = product();
	std::lock_guard<std::mutex> lock(p.m);
	const uint32_t mask = p.changes;
	p.changes = 0;
	return mask;
}

sip_core_result_t sip_core_baresip_backend_dial_account_v1(sip_core_t *core,
							   uint32_t account_id)
{
	auto &p = product();
	sip_core_result_t r = 0;
	{
		std::lock_guard<std::mutex> lock(p.m);
		p.dial_account_calls.push_back(account_id);
		// Account 0 is the reset of the choice and takes no scripted result. With one refusal
		// queued, the calls 5 then 0 give the refusal to 5, and the 0 still reaches the core.
		if (account_id != 0)
			r = p.next_slot_result();
	}
	if (r != 0)
		return r;
	// Called after the lock is gone; a refused account has already returned and never reaches the
	// core.
	return sip_core_call_next_account_internal(core, account_id);
}

sip_core_result_t sip_core_baresip_incoming_identity(
	sip_core_t *, uint64_t generation, uint64_t call_id,
	sip_core_incoming_identity_t *out)
{
	if (out == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	std::memset(out, 0, sizeof(*out));
	auto &p = product();
	std::lock_guard<std::mutex> lock(p.m);
	if (p.identity_result != 0 || generation != p.identity_generation ||
	    call_id != p.identity_call_id)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	*out = p.identity;
	return 0;
}

} // extern "C"
