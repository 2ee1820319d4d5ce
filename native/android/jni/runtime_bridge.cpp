// The runtime: its worker thread runs libre's event loop and owns the
// telephony core; Java threads only queue commands for it. This file holds
// the runtime object, its worker and the command queue with the C entry
// points that fill it; runtime_commands.cpp executes the commands,
// runtime_events.cpp drains the core's events and runtime_frames.cpp
// writes the frames.

#include "runtime_bridge.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <re.h>

#include "runtime_bridge_private.h"
#include "runtime_internal.h"
#include "sip_core_baresip_api.h"
#include "sip_core_internal.h"

namespace zintaro_runtime {

namespace {

// Guards the published pointer and the handle counter. Where both locks are needed, this one is
// taken before the runtime's own lock; the reverse order could deadlock against submit_command,
// unpublish or zintaro_runtime_destroy. Neither may be held while joining the worker, which needs
// the runtime's lock to finish.
pthread_mutex_t global_runtime_lock = PTHREAD_MUTEX_INITIALIZER;
// At most one runtime is published per process. While this is set, runtime_create_internal refuses
// another one.
zintaro_runtime_instance *global_runtime = nullptr;
// Starts at 1 because 0 is what the create functions return on failure.
int64_t next_runtime_handle = 1;

// Tells whether the caller runs on the worker thread. The caller must hold the runtime's lock. The
// separate flag is needed because pthread_t has no value that means "not set yet".
bool is_worker_locked(const zintaro_runtime_instance *rt)
{
	return rt->worker_self_known &&
	       pthread_equal(rt->worker_self, pthread_self());
}

sip_core_result_t map_platform_error(int err)
{
	return err == ENOMEM ? SIP_CORE_RESULT_OUT_OF_MEMORY
			     : SIP_CORE_RESULT_BACKEND_ERROR;
}

// EAGAIN from the push means there is no room at the moment, so it is reported as a full queue,
// which a caller can retry, and not as a broken backend.
sip_core_result_t map_post_error(int err)
{
	return err == EAGAIN ? SIP_CORE_RESULT_EVENT_QUEUE_FULL
			     : SIP_CORE_RESULT_BACKEND_ERROR;
}

// The zeroed allocation is relied on: fields a caller does not set, such as safety, sizes and
// call_id, read as 0. The caller owns the result until it hands it to submit_command.
zintaro_runtime_command *command_alloc(uint32_t operation, uint64_t request_id,
				       uint64_t expected_generation)
{
	auto *command = static_cast<zintaro_runtime_command *>(
		std::calloc(1, sizeof(zintaro_runtime_command)));
	if (command == nullptr)
		return nullptr;
	command->operation = operation;
	command->request_id = request_id;
	command->expected_generation = expected_generation;
	return command;
}

// Unlinks one command without freeing it and does nothing if it is not in the list. The caller
// holds the runtime's lock. Removing the only entry leaves both head and tail null, as previous is
// still null at that point.
void pending_remove_locked(zintaro_runtime_instance *rt,
			   zintaro_runtime_command *command)
{
	zintaro_runtime_command *previous = nullptr;
	for (zintaro_runtime_command *it = rt->pending_head; it != nullptr;
	     previous = it, it = it->next) {
		if (it != command)
			continue;
		if (previous != nullptr)
			previous->next = it->next;
		else
			rt->pending_head = it->next;
		if (rt->pending_tail == it)
			rt->pending_tail = previous;
		it->next = nullptr;
		rt->pending_count--;
		return;
	}
}

// The range test depends on the call operations being numbered without gaps for other uses: an
// operation inserted between the two ends becomes a call operation too. Account dialling lies
// outside the range and is named separately. submit_command refuses all of these once a call set
// is bound.
bool operation_is_v1_call(uint32_t operation)
{
	return (operation >= ZINTARO_RUNTIME_OP_CALL_STATUS &&
		operation <= ZINTARO_RUNTIME_OP_CALL_FORGET_CALLER_ID) ||
	       operation == ZINTARO_RUNTIME_OP_DIAL_ACCOUNT;
}

// Queues a command; owns it from here on and frees it on every refusal.
sip_core_result_t submit_command(uint64_t handle,
				 zintaro_runtime_command *command)
{
	if (command == nullptr)
		return SIP_CORE_RESULT_OUT_OF_MEMORY;
	// Ids must exceed last_request_id, which starts at 0, so 0 could never be accepted.
	if (command->request_id == 0) {
		command_wipe_free(command);
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	}

	pthread_mutex_lock(&global_runtime_lock);
	zintaro_runtime_instance *rt = global_runtime;
	if (rt == nullptr || rt->handle != handle) {
		pthread_mutex_unlock(&global_runtime_lock);
		command_wipe_free(command);
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	}
	// The runtime's lock is taken before the global one is dropped. With a gap between them, a
	// destroy on another thread could free the runtime after it was looked up.
	pthread_mutex_lock(&rt->lock);
	pthread_mutex_unlock(&global_runtime_lock);

	sip_core_result_t result = SIP_CORE_RESULT_OK;
	const bool safety = command->safety != 0;

	// A non-safety command waits until a running Java callback returns;
	// from inside that callback it could never be served in order.
	if (!safety) {
		while (rt->callback_in_flight && !rt->closing &&
		       !rt->worker_finished) {
			// The worker is the thread running the callback, so waiting here would make it wait
			// for itself. It gets an error instead.
			if (is_worker_locked(rt)) {
				result = SIP_CORE_RESULT_INVALID_STATE;
				break;
			}
			// Waiting gives up the runtime's lock, so this count is what keeps release_runtime
			// from freeing the object under a sleeping submitter.
			rt->submit_waiters++;
			pthread_cond_wait(&rt->startup_condition, &rt->lock);
			rt->submit_waiters--;
			// The last waiter to leave wakes release_runtime, which may be sleeping on the same
			// condition. That condition also announces startup and closing, so it is broadcast and
			// each wait tests its own predicate again.
			if (rt->submit_waiters == 0)
				pthread_cond_broadcast(&rt->startup_condition);
		}
	}

	if (result == SIP_CORE_RESULT_OK) {
		// Tested after the wait, because the state may have changed while the lock was released.
		// Ids must rise strictly across all operations: after 7 was accepted, 7 and 5 are refused
		// and 8 passes. A failed callback stops ordinary commands but not safety ones, whereas a
		// bound call set refuses even the safety operations among the v1 calls.
		if (!rt->startup_done || rt->closing || rt->worker_finished ||
		    rt->queue == nullptr || (rt->callback_failed && !safety) ||
		    (rt->call_set_bound &&
		     operation_is_v1_call(command->operation)) ||
		    command->request_id <= rt->last_request_id)
			result = SIP_CORE_RESULT_INVALID_STATE;
	}
	if (result == SIP_CORE_RESULT_OK) {
		// Both limits are compared with the same counter, which includes pending commands of
		// either sort.
		const uint32_t limit =
			safety ? ZINTARO_RUNTIME_PENDING_SAFETY_LIMIT
			       : ZINTARO_RUNTIME_PENDING_LIMIT;
		if (rt->pending_count >= limit)
			result = SIP_CORE_RESULT_EVENT_QUEUE_FULL;
	}
	if (result == SIP_CORE_RESULT_OK) {
		// Read now because the id is still needed after the push.
		const uint64_t request_id = command->request_id;
		command->next = nullptr;
		if (rt->pending_tail != nullptr)
			rt->pending_tail->next = command;
		else
			rt->pending_head = command;
		rt->pending_tail = command;
		rt->pending_count++;
		// The worker unlinks a command under this lock before running
		// it, so the record stays ours until the lock is released.
		const int err = mqueue_push(
			rt->queue, ZINTARO_RUNTIME_MSG_COMMAND, command);
		if (err != 0) {
			// The command was linked before the push, so a failed push has to take it out again
			// before it is freed below.
			pending_remove_locked(rt, command);
			result = map_post_error(err);
		}
		else {
			// Moves only on success, so a command refused for a full queue can be sent again under
			// the same id.
			rt->last_request_id = request_id;
			// Ownership has passed to the queue; the null turns the common free below into a
			// no-op.
			command = nullptr;
		}
	}
	pthread_mutex_unlock(&rt->lock);
	command_wipe_free(command);
	return result;
}

// For operations without payload. The safety flag lets a command skip the wait for a running
// callback and selects the other pending limit.
sip_core_result_t submit_simple(uint64_t handle, uint64_t request_id,
				uint64_t expected_generation,
				uint32_t operation, uint32_t safety)
{
	zintaro_runtime_command *command =
		command_alloc(operation, request_id, expected_generation);
	if (command == nullptr)
		return SIP_CORE_RESULT_OUT_OF_MEMORY;
	command->safety = safety;
	return submit_command(handle, command);
}

// For operations addressed to a call. The value has a meaning of its own per operation: the mute
// flag, the DTMF symbol or an account id.
sip_core_result_t submit_call_tuple(uint64_t handle, uint64_t request_id,
				    uint64_t expected_generation,
				    uint64_t call_id, uint32_t operation,
				    uint32_t safety, uint32_t value)
{
	zintaro_runtime_command *command =
		command_alloc(operation, request_id, expected_generation);
	if (command == nullptr)
		return SIP_CORE_RESULT_OUT_OF_MEMORY;
	command->safety = safety;
	command->call_id = call_id;
	command->call_value = value;
	return submit_command(handle, command);
}

// Sends an ordinary command with no expected generation (0), so only the operation and its value
// count.
sip_core_result_t submit_account_value(uint64_t handle, uint64_t request_id,
				       uint32_t operation, uint32_t value)
{
	zintaro_runtime_command *command =
		command_alloc(operation, request_id, 0);
	if (command == nullptr)
		return SIP_CORE_RESULT_OUT_OF_MEMORY;
	command->call_value = value;
	return submit_command(handle, command);
}

// A null pointer is accepted only with size 0, and the limits are inclusive. Empty fields pass
// this test. It has to run before copy_account, which does no bounds checking of its own.
bool account_bytes_valid(const uint8_t *login, uint32_t login_size,
			 const uint8_t *password, uint32_t password_size,
			 const uint8_t *server, uint32_t server_size)
{
	if ((login == nullptr && login_size != 0) ||
	    (password == nullptr && password_size != 0) ||
	    (server == nullptr && server_size != 0))
		return false;
	return login_size <= 256 && password_size <= 1024 && server_size <= 253;
}

// After this the command holds its own bytes, so the caller's buffers need not outlive the call.
// The skips for size 0 keep a permitted null pointer away from memcpy. The bytes carry no
// terminator; the sizes define their length.
void copy_account(zintaro_runtime_command *command, const uint8_t *login,
		  uint32_t login_size, const uint8_t *password,
		  uint32_t password_size, const uint8_t *server,
		  uint32_t server_size, uint32_t port, uint32_t transport)
{
	if (login_size != 0)
		std::memcpy(command->login, login, login_size);
	if (password_size != 0)
		std::memcpy(command->password, password, password_size);
	if (server_size != 0)
		std::memcpy(command->server, server, server_size);
	command->login_size = login_size;
	command->password_size = password_size;
	command->server_size = server_size;
	command->port = port;
	command->transport = transport;
}

// An empty target passes, with or without a pointer.
bool dial_target_valid(const uint8_t *target, uint32_t target_size)
{
	return !(target == nullptr && target_size != 0) &&
	       target_size <= SIP_CORE_MAX_DIAL_TARGET;
}

// Accepts exactly nine ASCII digits, which is what allows the fixed nine-byte compares and copies
// in the functions that rely on it.
bool runtime_z016_target_is_valid(const uint8_t *target, uint32_t size)
{
	if (target == nullptr || size != 9)
		return false;
	for (uint32_t i = 0; i < size; ++i)
		if (target[i] < '0' || target[i] > '9')
			return false;
	return true;
}

bool runtime_z016_allowlist_is_valid(const uint8_t *selected,
				     uint32_t selected_size,
				     const uint8_t *owner, uint32_t owner_size,
				     const uint8_t *infolinia,
				     uint32_t infolinia_size,
				     const uint8_t *onnet, uint32_t onnet_size)
{
	if (!runtime_z016_target_is_valid(selected, selected_size) ||
	    !runtime_z016_target_is_valid(owner, owner_size) ||
	    !runtime_z016_target_is_valid(infolinia, infolinia_size) ||
	    !runtime_z016_target_is_valid(onnet, onnet_size))
		return false;
	// The three entries must differ from each other, so that a selected target can match no more
	// than one of them.
	if (std::memcmp(owner, infolinia, 9) == 0 ||
	    std::memcmp(owner, onnet, 9) == 0 ||
	    std::memcmp(infolinia, onnet, 9) == 0)
		return false;
	// Each comparison adds 0 or 1: a selected target equal to the second entry gives 0 + 1 + 0 =
	// 1, and one that is not in the list gives 0 and is refused.
	const int matches = (std::memcmp(selected, owner, 9) == 0) +
			    (std::memcmp(selected, infolinia, 9) == 0) +
			    (std::memcmp(selected, onnet, 9) == 0);
	return matches == 1;
}

// The broadcast releases a creator still waiting for startup as well as submitters waiting for a
// callback. This is the worker's last use of the runtime.
void mark_worker_finished(zintaro_runtime_instance *rt)
{
	Lock lock(rt->lock);
	rt->worker_finished = true;
	pthread_cond_broadcast(&rt->startup_condition);
}

// Sets up libre, queues the create command for itself and then runs the event loop until it is
// cancelled. Everything libre needs is opened and closed on this thread. Whatever fails on the
// way, the function reaches the cleanup and mark_worker_finished, so a waiting creator is always
// released.
void *runtime_worker(void *argument)
{
	auto *rt = static_cast<zintaro_runtime_instance *>(argument);
	{
		Lock lock(rt->lock);
		rt->worker_self = pthread_self();
		rt->worker_self_known = true;
	}
	// Both commands live on this stack, which outlasts the loop. They are not put in the pending
	// list, so they use up no request id and no place in it.
	zintaro_runtime_command create_command{};
	create_command.operation = ZINTARO_RUNTIME_OP_CREATE;
	zintaro_runtime_command destroy_command{};
	destroy_command.operation = ZINTARO_RUNTIME_OP_DESTROY;
	destroy_command.safety = 1;
	sip_core_baresip_registration_result_clear();

	bool thread_context = false;
	int err = libre_init();
	if (err == 0) {
		rt->libre_initialized = true;
		// The installed libre keeps one loop context per thread.
		err = re_thread_init();
		thread_context = err == 0;
	}
	if (err == 0) {
		// Other threads test and use the queue pointer under this lock, so it is also set under
		// it.
		Lock lock(rt->lock);
		err = mqueue_alloc(&rt->queue, runtime_mqueue_handler, rt);
	}
	if (err == 0)
		err = mqueue_push(rt->queue, ZINTARO_RUNTIME_MSG_COMMAND,
				  &create_command);

	// The loop never ran, so nobody else would report the failure: the frame informs the callback
	// and signal_startup releases runtime_create_internal.
	if (err != 0) {
		const sip_core_result_t r = map_platform_error(err);
		emit_empty_create_frame(rt, r);
		signal_startup(rt, r);
	}
	else {
		(void)re_main(nullptr);
		// If the loop ended while the core still exists, no message would be served any more, so
		// the handler is called directly to destroy it before libre closes.
		if (rt->core != nullptr)
			runtime_mqueue_handler(ZINTARO_RUNTIME_MSG_COMMAND,
					       &destroy_command, rt);
	}

	{
		// Taken so that no submitter is in the middle of a push. mem_deref returns null, and later
		// submitters see that and are refused.
		Lock lock(rt->lock);
		rt->queue = static_cast<struct mqueue *>(mem_deref(rt->queue));
	}
	if (rt->libre_initialized) {
		re_thread_async_close();
		libre_close();
		rt->libre_initialized = false;
	}
	// Closed only if re_thread_init succeeded, which libre_initialized alone does not tell.
	if (thread_context)
		re_thread_close();
	wipe(create_command);
	wipe(destroy_command);
	mark_worker_finished(rt);
	return nullptr;
}

// Zeroed memory gives the starting state: no queue, no pending commands, all flags false. Each
// failing step undoes the ones before it, so the caller gets either a complete object or null with
// nothing left to free.
zintaro_runtime_instance *runtime_alloc()
{
	auto *rt = static_cast<zintaro_runtime_instance *>(
		std::calloc(1, sizeof(zintaro_runtime_instance)));
	if (rt == nullptr)
		return nullptr;
	if (pthread_mutex_init(&rt->lock, nullptr) != 0) {
		std::free(rt);
		return nullptr;
	}
	if (pthread_cond_init(&rt->startup_condition, nullptr) != 0) {
		pthread_mutex_destroy(&rt->lock);
		std::free(rt);
		return nullptr;
	}
	return rt;
}

// Frees a runtime that can no longer be found and whose worker has ended or never started. Calling
// it with the worker still running would free memory in use.
void release_runtime(zintaro_runtime_instance *rt)
{
	{
		Lock lock(rt->lock);
		// No new submitter can find the runtime; let sleeping ones leave.
		pthread_cond_broadcast(&rt->startup_condition);
		while (rt->submit_waiters != 0)
			pthread_cond_wait(&rt->startup_condition, &rt->lock);
		// These commands were queued but never taken by the worker. The list owns them, so each
		// one is wiped and freed here.
		while (rt->pending_head != nullptr) {
			zintaro_runtime_command *command = rt->pending_head;
			rt->pending_head = command->next;
			command_wipe_free(command);
		}
		rt->pending_tail = nullptr;
		rt->pending_count = 0;
	}
	// Outside the block above, because the guard must have unlocked the mutex before it is
	// destroyed. The wipe comes after both destroys, as it would otherwise overwrite live objects.
	pthread_cond_destroy(&rt->startup_condition);
	pthread_mutex_destroy(&rt->lock);
	wipe(*rt);
	std::free(rt);
}

// Holding both locks means no submitter is between looking up the runtime and locking it. Those
// that already got in are counted in submit_waiters or have left.
void unpublish(zintaro_runtime_instance *rt)
{
	Lock global(global_runtime_lock);
	Lock lock(rt->lock);
	if (global_runtime == rt)
		global_runtime = nullptr;
}

// The caller holds the global lock. Handles stay positive and therefore fit a signed 64-bit
// integer. The addition is done unsigned, since signed overflow is undefined: after 2^63 - 1 the
// counter turns negative and the next call starts again at 1.
uint64_t allocate_handle()
{
	int64_t handle = next_runtime_handle;
	if (handle <= 0)
		handle = 1;
	next_runtime_handle =
		static_cast<int64_t>(static_cast<uint64_t>(handle) + 1);
	return static_cast<uint64_t>(handle);
}

// Finds the running runtime of a handle for a bare notice and takes its
// lock; nullptr with the result otherwise.
zintaro_runtime_instance *lock_for_notice(uint64_t handle,
					  sip_core_result_t &result)
{
	Lock global(global_runtime_lock);
	zintaro_runtime_instance *rt = global_runtime;
	if (handle == 0 || rt == nullptr || rt->handle != handle) {
		result = SIP_CORE_RESULT_INVALID_ARGUMENT;
		return nullptr;
	}
	// Locked by hand and not with a guard, because on success the lock stays held after the return
	// and the caller must release it. Unlike submit_command, this path waits for no callback and
	// uses no request id.
	pthread_mutex_lock(&rt->lock);
	if (!rt->startup_done || rt->closing || rt->worker_finished ||
	    rt->queue == nullptr) {
		pthread_mutex_unlock(&rt->lock);
		result = SIP_CORE_RESULT_INVALID_STATE;
		return nullptr;
	}
	result = SIP_CORE_RESULT_OK;
	return rt;
}

const sip_core_baresip_audio_config_v1_t kDesktopAudio = [] {
	sip_core_baresip_audio_config_v1_t a{};
	a.struct_size = sizeof(a);
	a.abi_version = 1;
	a.module_name_size = 5;
	a.source_name_size = 5;
	a.player_name_size = 5;
	// At 8000 samples a second, 20 ms on one channel is 160 samples per packet.
	a.sample_rate = 8000;
	a.packet_time_ms = 20;
	a.channels = 1;
	a.format = 1;
	// Five characters without a terminator, matching the name sizes above. Changing a name means
	// changing its size too.
	std::memcpy(a.module_name, "pulse", 5);
	std::memcpy(a.source_name, "pulse", 5);
	std::memcpy(a.player_name, "pulse", 5);
	return a;
}();

// The address matters as much as the content: runtime_product_core_factory recognises its context
// by comparing with it.
const zintaro_runtime_factory_config kDesktopConfig = {nullptr, &kDesktopAudio};

} // namespace

// Wipes the whole record before freeing it, since it may hold a password or a dial target. Null is
// accepted, which submit_command relies on after a successful push.
void command_wipe_free(zintaro_runtime_command *command)
{
	if (command == nullptr)
		return;
	wipe(*command);
	std::free(command);
}

// Locks the runtime itself, so a caller already holding that lock must use pending_remove_locked.
void pending_remove(zintaro_runtime_instance *rt,
		    zintaro_runtime_command *command)
{
	Lock lock(rt->lock);
	pending_remove_locked(rt, command);
}

// Like the call range, this relies on the slot operations being numbered next to each other.
bool operation_is_account_slot(uint32_t operation)
{
	return operation >= ZINTARO_RUNTIME_OP_ACCOUNT_SLOT_SET &&
	       operation <= ZINTARO_RUNTIME_OP_ACCOUNT_SLOT_STATUS;
}

bool operation_is_call(uint32_t operation)
{
	return operation_is_v1_call(operation);
}

} // namespace zintaro_runtime

using namespace zintaro_runtime;

// --- C interface -------------------------------------------------------------------

extern "C" {

const zintaro_runtime_factory_config *runtime_desktop_factory_config(void)
{
	return &kDesktopConfig;
}

sip_core_result_t runtime_product_core_factory(
	void *factory_context, zintaro_runtime_owner_event_h owner_event,
	void *owner_argument, sip_core_t **out_core)
{
	// Compared by address, so even an identical copy of the configuration is refused and the cast
	// below is known to be valid.
	if (factory_context != &kDesktopConfig)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	const auto *config =
		static_cast<const zintaro_runtime_factory_config *>(
			factory_context);
	if (config->audio != nullptr)
		return sip_core_baresip_product_create_with_media_v1(
			config->media_nat, config->audio, nullptr, owner_event,
			owner_argument, out_core);
	if (config->media_nat != nullptr)
		return sip_core_baresip_product_create_with_media_nat_v1(
			config->media_nat, nullptr, owner_event, owner_argument,
			out_core);
	return sip_core_baresip_product_create(nullptr, owner_event,
					       owner_argument, out_core);
}

// Returns a handle only once the worker has reported a successful startup, and blocks until then;
// any failure gives 0. The callback and its context are kept in the runtime and must stay valid
// until it is destroyed.
uint64_t runtime_create_internal(zintaro_runtime_frame_h callback,
				 void *callback_context,
				 zintaro_runtime_core_factory_h core_factory,
				 void *factory_context)
{
	if (callback == nullptr || core_factory == nullptr)
		return 0;
	zintaro_runtime_instance *rt = runtime_alloc();
	if (rt == nullptr)
		return 0;
	rt->callback = callback;
	rt->callback_context = callback_context;
	rt->core_factory = core_factory;
	rt->core_factory_context = factory_context;
	// Stands until the worker reports, so a worker that ends without signalling counts as a failed
	// start.
	rt->startup_result = SIP_CORE_RESULT_INVALID_STATE;
	// Built into the runtime so that destroying it needs no allocation and cannot fail for lack of
	// memory.
	rt->destroy_command.operation = ZINTARO_RUNTIME_OP_DESTROY;
	rt->destroy_command.safety = 1;

	{
		Lock global(global_runtime_lock);
		if (global_runtime != nullptr) {
			release_runtime(rt);
			return 0;
		}
		// Published before the thread exists, so the handle is already known when startup
		// callbacks arrive. Commands sent this early are still refused, because startup_done is
		// false.
		rt->handle = allocate_handle();
		global_runtime = rt;
	}

	if (pthread_create(&rt->worker, nullptr, runtime_worker, rt) != 0) {
		unpublish(rt);
		release_runtime(rt);
		return 0;
	}

	bool started;
	{
		Lock lock(rt->lock);
		// Either event ends the wait. Without the second one, a worker that ended without
		// signalling startup would leave the creator asleep for good.
		while (!rt->startup_done && !rt->worker_finished)
			pthread_cond_wait(&rt->startup_condition, &rt->lock);
		started = rt->startup_done &&
			  rt->startup_result == SIP_CORE_RESULT_OK;
	}
	if (started)
		return rt->handle;

	// After a failed start the worker is joined first, because it goes on using the runtime until
	// its last step.
	if (pthread_join(rt->worker, nullptr) == 0) {
		unpublish(rt);
		release_runtime(rt);
		return 0;
	}
	// The worker may still use the runtime: keep it published and closed
	// so that nothing else can start, but never hand out a handle for a
	// creation that failed.
	Lock lock(rt->lock);
	rt->closing = true;
	return 0;
}

uint64_t zintaro_runtime_create_with_media_nat_v1(
	zintaro_runtime_frame_h callback, void *callback_context,
	uint32_t media_nat_mode)
{
	// Mode 0 is the only one accepted; anything else yields no runtime.
	if (media_nat_mode != 0)
		return 0;
	return runtime_create_internal(
		callback, callback_context, runtime_product_core_factory,
		const_cast<zintaro_runtime_factory_config *>(&kDesktopConfig));
}

// Blocks until the worker has ended and then frees everything. It is refused during startup, while
// another destroy is under way, and on the worker thread, which would otherwise join itself.
sip_core_result_t zintaro_runtime_destroy(uint64_t handle)
{
	zintaro_runtime_instance *rt;
	{
		Lock global(global_runtime_lock);
		rt = global_runtime;
		if (rt == nullptr || rt->handle != handle)
			return SIP_CORE_RESULT_INVALID_ARGUMENT;
		Lock lock(rt->lock);
		if (!rt->startup_done || rt->destroy_started ||
		    is_worker_locked(rt))
			return SIP_CORE_RESULT_INVALID_STATE;
		rt->closing = true;
		rt->destroy_started = true;
		// Submitters waiting for a callback must now give up.
		pthread_cond_broadcast(&rt->startup_condition);
		// A worker that has already finished needs no message, only the join. Otherwise the
		// message goes through the same queue as the commands and arrives behind those pushed
		// earlier.
		if (!rt->worker_finished && rt->queue != nullptr) {
			const int err = mqueue_push(rt->queue,
						    ZINTARO_RUNTIME_MSG_COMMAND,
						    &rt->destroy_command);
			if (err != 0) {
				// Lets the caller try the destroy again. closing stays true, so no new commands
				// are accepted in the meantime.
				rt->destroy_started = false;
				return map_post_error(err);
			}
		}
	}
	// Joined with no lock held, since the worker takes the runtime's lock during its cleanup. The
	// order after it is fixed as well: unpublish first, so that nobody can find the runtime while
	// it is being freed.
	if (pthread_join(rt->worker, nullptr) != 0)
		return SIP_CORE_RESULT_BACKEND_ERROR;
	unpublish(rt);
	release_runtime(rt);
	return SIP_CORE_RESULT_OK;
}

sip_core_result_t zintaro_runtime_account_set(
	uint64_t handle, uint64_t request_id, uint64_t expected_generation,
	const uint8_t *login, uint32_t login_size, const uint8_t *password,
	uint32_t password_size, const uint8_t *server, uint32_t server_size,
	uint32_t port, uint32_t transport)
{
	// Checked before the allocation, because copy_account trusts these sizes.
	if (!account_bytes_valid(login, login_size, password, password_size,
				 server, server_size))
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	zintaro_runtime_command *command =
		command_alloc(ZINTARO_RUNTIME_OP_ACCOUNT_SET, request_id,
			      expected_generation);
	if (command == nullptr)
		return SIP_CORE_RESULT_OUT_OF_MEMORY;
	copy_account(command, login, login_size, password, password_size,
		     server, server_size, port, transport);
	return submit_command(handle, command);
}

sip_core_result_t zintaro_runtime_account_clear(uint64_t handle,
						uint64_t request_id,
						uint64_t expected_generation)
{
	// Sent as a safety command, as is stop, so it does not wait for a running callback and is
	// taken even after a callback has failed.
	return submit_simple(handle, request_id, expected_generation,
			     ZINTARO_RUNTIME_OP_ACCOUNT_CLEAR, 1);
}

sip_core_result_t zintaro_runtime_start(uint64_t handle, uint64_t request_id,
					uint64_t expected_generation)
{
	return submit_simple(handle, request_id, expected_generation,
			     ZINTARO_RUNTIME_OP_START, 0);
}

sip_core_result_t zintaro_runtime_stop(uint64_t handle, uint64_t request_id,
				       uint64_t expected_generation)
{
	return submit_simple(handle, request_id, expected_generation,
			     ZINTARO_RUNTIME_OP_STOP, 1);
}

sip_core_result_t zintaro_runtime_status(uint64_t handle, uint64_t request_id)
{
	return submit_simple(handle, request_id, 0, ZINTARO_RUNTIME_OP_STATUS,
			     0);
}

sip_core_result_t zintaro_runtime_call_status(uint64_t handle,
					      uint64_t request_id)
{
	return submit_simple(handle, request_id, 0,
			     ZINTARO_RUNTIME_OP_CALL_STATUS, 0);
}

// Copies the target into the command, so the caller may reuse its buffer at once. The policy flags
// are passed on without a check here.
sip_core_result_t zintaro_runtime_call_dial(uint64_t handle,
					    uint64_t request_id,
					    uint64_t expected_generation,
					    const uint8_t *normalized_target,
					    uint32_t target_size,
					    uint32_t policy_flags)
{
	if (!dial_target_valid(normalized_target, target_size))
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	zintaro_runtime_command *command = command_alloc(
		ZINTARO_RUNTIME_OP_CALL_DIAL, request_id, expected_generation);
	if (command == nullptr)
		return SIP_CORE_RESULT_OUT_OF_MEMORY;
	if (target_size != 0)
		std::memcpy(command->target, normalized_target, target_size);
	command->target_size = target_size;
	command->policy_flags = policy_flags;
	return submit_command(handle, command);
}

sip_core_result_t zintaro_runtime_call_dial_z016(
	uint64_t handle, uint64_t request_id, uint64_t expected_generation,
	const uint8_t *selected_target, uint32_t selected_target_size,
	const uint8_t *owner_target, uint32_t owner_target_size,
	const uint8_t *infolinia_target, uint32_t infolinia_target_size,
	const uint8_t *onnet_target, uint32_t onnet_target_size,
	uint32_t policy_flags)
{
	// The policy must equal this exact value, not merely contain it, and the selected target must
	// be one of the three listed.
	if (policy_flags != ZINTARO_RUNTIME_Z016_POLICY ||
	    !runtime_z016_allowlist_is_valid(
		    selected_target, selected_target_size, owner_target,
		    owner_target_size, infolinia_target, infolinia_target_size,
		    onnet_target, onnet_target_size))
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	zintaro_runtime_command *command = command_alloc(
		ZINTARO_RUNTIME_OP_CALL_DIAL, request_id, expected_generation);
	if (command == nullptr)
		return SIP_CORE_RESULT_OUT_OF_MEMORY;
	std::memcpy(command->target, selected_target, 9);
	command->target_size = 9;
	command->policy_flags = ZINTARO_RUNTIME_Z016_POLICY;
	// The list travels with the command next to the selected target, in the order owner,
	// infolinia, onnet. The operation is the ordinary dial, so the policy flags and this count are
	// what set it apart.
	command->z016_allowed_target_count = 3;
	std::memcpy(command->z016_allowed_targets[0], owner_target, 9);
	std::memcpy(command->z016_allowed_targets[1], infolinia_target, 9);
	std::memcpy(command->z016_allowed_targets[2], onnet_target, 9);
	return submit_command(handle, command);
}

sip_core_result_t zintaro_runtime_call_accept(uint64_t handle,
					      uint64_t request_id,
					      uint64_t expected_generation,
					      uint64_t call_id)
{
	// Accepting is an ordinary command and waits for a running callback, while rejecting and
	// hanging up are sent as safety commands.
	return submit_call_tuple(handle, request_id, expected_generation,
				 call_id, ZINTARO_RUNTIME_OP_CALL_ACCEPT, 0, 0);
}

sip_core_result_t zintaro_runtime_call_reject(uint64_t handle,
					      uint64_t request_id,
					      uint64_t expected_generation,
					      uint64_t call_id)
{
	return submit_call_tuple(handle, request_id, expected_generation,
				 call_id, ZINTARO_RUNTIME_OP_CALL_REJECT, 1, 0);
}

sip_core_result_t zintaro_runtime_call_hangup(uint64_t handle,
					      uint64_t request_id,
					      uint64_t expected_generation,
					      uint64_t call_id)
{
	return submit_call_tuple(handle, request_id, expected_generation,
				 call_id, ZINTARO_RUNTIME_OP_CALL_HANGUP, 1, 0);
}

sip_core_result_t zintaro_runtime_call_set_muted(uint64_t handle,
						 uint64_t request_id,
						 uint64_t expected_generation,
						 uint64_t call_id,
						 uint32_t muted)
{
	if (muted > 1)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	// The flag is passed twice, first as safety and then as the value: muting (1, 1) skips the
	// wait for a callback, unmuting (0, 0) queues as an ordinary command.
	return submit_call_tuple(handle, request_id, expected_generation,
				 call_id, ZINTARO_RUNTIME_OP_CALL_SET_MUTED,
				 muted, muted);
}

sip_core_result_t zintaro_runtime_call_send_dtmf(uint64_t handle,
						 uint64_t request_id,
						 uint64_t expected_generation,
						 uint64_t call_id,
						 uint32_t ascii_symbol)
{
	// The symbol is handed on as given; no check is made here.
	return submit_call_tuple(handle, request_id, expected_generation,
				 call_id, ZINTARO_RUNTIME_OP_CALL_SEND_DTMF, 0,
				 ascii_symbol);
}

sip_core_result_t zintaro_runtime_call_caller_id(uint64_t handle,
						 uint64_t request_id,
						 uint64_t expected_generation,
						 uint64_t call_id)
{
	return submit_call_tuple(handle, request_id, expected_generation,
				 call_id, ZINTARO_RUNTIME_OP_CALL_CALLER_ID, 0,
				 0);
}

sip_core_result_t zintaro_runtime_call_forget_caller_id(
	uint64_t handle, uint64_t request_id, uint64_t expected_generation,
	uint64_t call_id)
{
	return submit_call_tuple(handle, request_id, expected_generation,
				 call_id,
				 ZINTARO_RUNTIME_OP_CALL_FORGET_CALLER_ID, 1,
				 0);
}

sip_core_result_t zintaro_runtime_call_set_v2(
	uint64_t handle, uint64_t request_id,
	const zintaro_call_set_frame_v2 *frame)
{
	// Only requests enter this way, so the response field must be 0, and of the eight kinds only
	// the four below are accepted.
	if (frame == nullptr || frame->response != 0)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (frame->kind != ZINTARO_CALL_SET_KIND_BIND &&
	    frame->kind != ZINTARO_CALL_SET_KIND_SNAPSHOT &&
	    frame->kind != ZINTARO_CALL_SET_KIND_COMMAND &&
	    frame->kind != ZINTARO_CALL_SET_KIND_CONTROL)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	// Only a request the frame format can carry is taken: its session is
	// echoed in the answer, which must always be encodable.
	{
		// A trial run whose bytes are thrown away: it applies every check of the format before
		// anything is queued. The buffer is wiped before the result is looked at, so a refusal
		// clears it too.
		uint8_t scratch[ZINTARO_CALL_SET_FRAME_SIZE];
		const sip_core_result_t r = zintaro_call_set_encode_v2(
			frame, scratch, sizeof(scratch));
		wipe(scratch);
		if (r != SIP_CORE_RESULT_OK)
			return SIP_CORE_RESULT_INVALID_ARGUMENT;
	}
	// Queued under the request_id argument, which is the one submit_command checks for order; the
	// id inside the frame is carried along unchanged.
	zintaro_runtime_command *command =
		command_alloc(ZINTARO_RUNTIME_OP_CALL_SET_V2, request_id, 0);
	if (command == nullptr)
		return SIP_CORE_RESULT_OUT_OF_MEMORY;
	command->call_set_frame = *frame;
	// Just the controls that end a call or drop its caller id count as safety. Every other
	// request, muting included, waits its turn.
	if (frame->kind == ZINTARO_CALL_SET_KIND_CONTROL &&
	    (frame->control.kind == SIP_CORE_CONTROL_REJECT ||
	     frame->control.kind == SIP_CORE_CONTROL_HANGUP ||
	     frame->control.kind == SIP_CORE_CONTROL_FORGET_CALLER_ID))
		command->safety = 1;
	return submit_command(handle, command);
}

sip_core_result_t zintaro_runtime_account_slot_set(
	uint64_t handle, uint64_t request_id, uint64_t expected_generation,
	uint32_t account_id, uint32_t flags, const uint8_t *login,
	uint32_t login_size, const uint8_t *password, uint32_t password_size,
	const uint8_t *server, uint32_t server_size, uint32_t port,
	uint32_t transport)
{
	// Slots are numbered from 1 up to and including the maximum, and the flags can only be 0 or 1.
	if (account_id < 1 || account_id > SIP_CORE_MAX_ACCOUNT_ID ||
	    flags > 1 ||
	    !account_bytes_valid(login, login_size, password, password_size,
				 server, server_size))
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	zintaro_runtime_command *command =
		command_alloc(ZINTARO_RUNTIME_OP_ACCOUNT_SLOT_SET, request_id,
			      expected_generation);
	if (command == nullptr)
		return SIP_CORE_RESULT_OUT_OF_MEMORY;
	copy_account(command, login, login_size, password, password_size,
		     server, server_size, port, transport);
	// The slot number travels in call_value, the same field the remove and status operations use.
	command->call_value = account_id;
	command->policy_flags = flags;
	return submit_command(handle, command);
}

sip_core_result_t zintaro_runtime_account_slot_remove(
	uint64_t handle, uint64_t request_id, uint64_t expected_generation,
	uint32_t account_id)
{
	if (account_id < 1 || account_id > SIP_CORE_MAX_ACCOUNT_ID)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	// Uses the call helper with call_id 0, because the removal needs an expected generation and
	// submit_account_value sends none.
	return submit_call_tuple(handle, request_id, expected_generation, 0,
				 ZINTARO_RUNTIME_OP_ACCOUNT_SLOT_REMOVE, 0,
				 account_id);
}

sip_core_result_t zintaro_runtime_account_slot_status(uint64_t handle,
						      uint64_t request_id,
						      uint32_t account_id)
{
	if (account_id < 1 || account_id > SIP_CORE_MAX_ACCOUNT_ID)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	return submit_account_value(handle, request_id,
				    ZINTARO_RUNTIME_OP_ACCOUNT_SLOT_STATUS,
				    account_id);
}

sip_core_result_t zintaro_runtime_dial_account(
	uint64_t handle, uint64_t request_id, uint64_t expected_generation,
	uint32_t account_id, const uint8_t *normalized_target,
	uint32_t target_size, uint32_t policy_flags)
{
	// The restricted policy bit is refused here, whatever other flags are set with it.
	if (account_id < 1 || account_id > SIP_CORE_MAX_ACCOUNT_ID ||
	    !dial_target_valid(normalized_target, target_size) ||
	    (policy_flags & ZINTARO_RUNTIME_POLICY_RESTRICTED) != 0)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	zintaro_runtime_command *command =
		command_alloc(ZINTARO_RUNTIME_OP_DIAL_ACCOUNT, request_id,
			      expected_generation);
	if (command == nullptr)
		return SIP_CORE_RESULT_OUT_OF_MEMORY;
	if (target_size != 0)
		std::memcpy(command->target, normalized_target, target_size);
	command->target_size = target_size;
	command->policy_flags = policy_flags;
	// The account goes in call_value, which leaves target and policy_flags with the same meaning
	// as in an ordinary dial.
	command->call_value = account_id;
	return submit_command(handle, command);
}

sip_core_result_t zintaro_runtime_primary_register(uint64_t handle,
						   uint64_t request_id,
						   uint32_t enabled)
{
	if (enabled > 1)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	return submit_account_value(handle, request_id,
				    ZINTARO_RUNTIME_OP_PRIMARY_REGISTER,
				    enabled);
}

// A bare notice without a command record, so it takes no request id and does not count towards the
// pending limits. The push happens under the runtime's lock, which keeps the worker from freeing
// the queue at that moment.
sip_core_result_t zintaro_runtime_product_keepalive(uint64_t handle)
{
	sip_core_result_t result;
	zintaro_runtime_instance *rt = lock_for_notice(handle, result);
	if (rt == nullptr)
		return result;
	const int err =
		mqueue_push(rt->queue, ZINTARO_RUNTIME_MSG_KEEPALIVE, rt);
	pthread_mutex_unlock(&rt->lock);
	return err == 0 ? SIP_CORE_RESULT_OK : map_post_error(err);
}

sip_core_result_t zintaro_runtime_rebind_network(uint64_t handle,
						 uint64_t network_handle)
{
	if (network_handle == 0)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	sip_core_result_t result;
	zintaro_runtime_instance *rt = lock_for_notice(handle, result);
	if (rt == nullptr)
		return result;
	// The newest handle overwrites the previous one, and a message is pushed only if none is
	// outstanding. Calls with 11 and then 12 before the worker gets to it leave one message and
	// the value 12.
	rt->rebind_network_handle = network_handle;
	if (!rt->rebind_pending) {
		const int err =
			mqueue_push(rt->queue, ZINTARO_RUNTIME_MSG_REBIND, rt);
		if (err != 0)
			result = map_post_error(err);
		else
			rt->rebind_pending = true;
	}
	pthread_mutex_unlock(&rt->lock);
	return result;
}

// Answers from the last observed call without involving the worker. An unknown handle or a
// different call gives 0, which is no valid account id.
uint32_t zintaro_runtime_account_of_call(uint64_t handle, uint64_t call_id)
{
	// Refused first, because 0 would match an observed_call_id that has not been set yet.
	if (call_id == 0)
		return 0;
	Lock global(global_runtime_lock);
	zintaro_runtime_instance *rt = global_runtime;
	if (rt == nullptr || rt->handle != handle)
		return 0;
	Lock lock(rt->lock);
	return call_id == rt->observed_call_id ? rt->observed_call_account : 0;
}

} // extern "C"
