// Telephony core: object lifecycle, account, start/stop and the core
// event ring.
#include <cstdlib>
#include <cstring>

#include "sip_core_detail.hpp"

using namespace zt::core;

namespace {

// --- default allocator and null backend -------------------------------

void *heap_allocate(void *, size_t size)
{
	// The context argument is ignored here, and the size likewise in the matching free, because
	// malloc keeps its own bookkeeping. Both parameters exist for allocators supplied by the
	// caller.
	return std::malloc(size);
}
void heap_deallocate(void *, void *memory, size_t)
{
	std::free(memory);
}

sip_core_result_t null_start(void *, sip_core_t *, uint64_t,
			     const sip_core_backend_account_view_v1_t *)
{
	return SIP_CORE_RESULT_BACKEND_UNAVAILABLE;
}
sip_core_result_t null_request_stop(void *, uint64_t)
{
	return 0;
}
// Destroy calls through the backend table without a null check, so a core created without a
// backend still needs a callable entry here.
void null_destroy(void *)
{}

// --- record checks ----------------------------------------------------

bool is_alnum(uint8_t c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
	       (c >= 'A' && c <= 'Z');
}

bool login_byte_ok(uint8_t c)
{
	return is_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_' ||
	       c == '~';
}

bool server_byte_ok(uint8_t c)
{
	return is_alnum(c) || c == '-' || c == '.';
}

// The size is checked before any byte is read, so the loop stays within SIP_CORE_LOGIN_MAX. The
// span carries its own length and needs no terminator.
sip_core_result_t check_login(const sip_core_bytes_v1_t &span)
{
	if (span.reserved != 0 || span.data == nullptr || span.size < 1 ||
	    span.size > SIP_CORE_LOGIN_MAX)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	for (uint32_t i = 0; i < span.size; ++i)
		if (!login_byte_ok(span.data[i]))
			return SIP_CORE_RESULT_INVALID_ARGUMENT;
	return 0;
}

sip_core_result_t check_server(const sip_core_bytes_v1_t &span)
{
	if (span.reserved != 0 || span.data == nullptr || span.size < 1 ||
	    span.size > SIP_CORE_SERVER_MAX)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	// Both ends must be a letter or digit: "a.b" passes, while ".a" and "a-" fail. The size check
	// above guarantees at least one byte, so size - 1 cannot wrap.
	if (!is_alnum(span.data[0]) || !is_alnum(span.data[span.size - 1]))
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	for (uint32_t i = 0; i < span.size; ++i)
		if (!server_byte_ok(span.data[i]))
			return SIP_CORE_RESULT_INVALID_ARGUMENT;
	return 0;
}

// A wrong struct size or version gives UNSUPPORTED_ABI before any later field is read, since the
// layout cannot be relied on until then. Bad contents give INVALID_ARGUMENT.
sip_core_result_t check_secret(const sip_core_secret_v1_t *secret)
{
	if (secret == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (secret->struct_size != sizeof(sip_core_secret_v1_t) ||
	    secret->abi_version != 1)
		return SIP_CORE_RESULT_UNSUPPORTED_ABI;
	const sip_core_bytes_v1_t &pw = secret->password;
	if (pw.reserved != 0 || secret->reserved[0] != 0 ||
	    secret->reserved[1] != 0)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (pw.data == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (pw.size < 1 || pw.size > SIP_CORE_PASSWORD_MAX)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	// Passwords are checked against a short list of refused bytes, unlike logins and servers,
	// which have a permitted alphabet. NUL, line feed and carriage return are refused; spaces and
	// bytes above 0x7F pass.
	for (uint32_t i = 0; i < pw.size; ++i) {
		const uint8_t c = pw.data[i];
		if (c == 0x00 || c == '\n' || c == '\r')
			return SIP_CORE_RESULT_INVALID_ARGUMENT;
	}
	return 0;
}

// --- core event ring --------------------------------------------------

uint32_t core_flags(const sip_core_t *core)
{
	// Flags are computed from the live fields at each call, so a queued event keeps the flags as
	// they stood when it was stored, not when it is read.
	uint32_t flags = 0;
	if (core->account.configured)
		flags |= SIP_CORE_FLAG_ACCOUNT_CONFIGURED;
	if (core->backend_attached)
		flags |= SIP_CORE_FLAG_BACKEND_ATTACHED;
	if (core->event_loss_pending)
		flags |= SIP_CORE_FLAG_EVENT_LOSS_PENDING;
	return flags;
}

void saturating_add(uint64_t &counter, uint64_t amount)
{
	// Subtracting from the maximum avoids the overflow that testing counter + amount would risk.
	// With the counter 2 below the maximum and an amount of 5, 2 < 5 holds and the counter stops
	// at the maximum.
	counter = (kU64Max - counter < amount) ? kU64Max : counter + amount;
}

// The first loss after a snapshot throws away whatever was queued (the
// consumer must rebuild from a snapshot anyway) and counts it.
void record_core_loss(sip_core_t *core)
{
	// With 5 events queued, the first loss adds 5 for them and 1 for the new event, making 6. A
	// second loss before the next snapshot skips this block and adds just 1, making 7.
	if (!core->event_loss_pending) {
		saturating_add(core->dropped_events, core->event_count);
		wipe(core->events);
		core->event_head = 0;
		core->event_count = 0;
		core->event_loss_pending = 1;
	}
	saturating_add(core->dropped_events, 1);
}

// Checks that a command's event can be queued before the command changes
// anything.
sip_core_result_t core_preflight(const sip_core_t *core)
{
	// The order decides which result the caller sees: a pending loss comes before a full queue,
	// because draining events does not help until a snapshot has been taken.
	if (any_loss_pending(core))
		return SIP_CORE_RESULT_EVENT_RESYNC_REQUIRED;
	if (core->sequence == kU64Max)
		return SIP_CORE_RESULT_LIMIT_REACHED;
	if (core->event_count >= kRingSize)
		return SIP_CORE_RESULT_EVENT_QUEUE_FULL;
	return 0;
}

// The caller must have advanced the sequence and made sure that event_count is below kRingSize.
// There is no check here, and a full ring would have its oldest entry overwritten.
void store_core_event(sip_core_t *core, uint32_t type, uint32_t old_state,
		      uint32_t new_state, sip_core_result_t result,
		      uint32_t cause)
{
	sip_core_event_v1_t event{};
	event.struct_size = sizeof(sip_core_event_v1_t);
	event.abi_version = 1;
	event.generation = core->generation;
	event.sequence = core->sequence;
	event.account_revision = core->account_revision;
	event.type = type;
	event.flags = core_flags(core);
	event.old_state = old_state;
	event.new_state = new_state;
	event.result = result;
	event.cause = cause;
	// The free slot lies event_count places after the head, wrapping at the end. If kRingSize were
	// 8, a head of 6 with 3 queued events would give slot (6 + 3) % 8 = 1.
	core->events[(core->event_head + core->event_count) % kRingSize] =
		event;
	core->event_count++;
	wipe(event);
}

// A preflighted command event: room was checked, so it is always queued.
void emit_command_event(sip_core_t *core, uint32_t type, uint32_t old_state,
			uint32_t new_state)
{
	// This increment cannot wrap, because core_preflight refuses a sequence already at the
	// maximum. Calling this without that check would break both the numbering and the ring bound.
	core->sequence++;
	sip_core_call_set_changed_v2(core);
	store_core_event(core, type, old_state, new_state, 0,
			 SIP_CORE_CAUSE_COMMAND);
}

// Events that cannot be refused: counted as lost when there is no room.
// Returns 0 (queued) or 2 (lost).
sip_core_result_t emit_async_event(sip_core_t *core, uint32_t type,
				   uint32_t old_state, uint32_t new_state,
				   sip_core_result_t result, uint32_t cause)
{
	// The sequence stays at its maximum instead of wrapping to 0, which would make new events look
	// older than earlier ones. From there on, each such event is recorded as lost.
	if (core->sequence == kU64Max) {
		record_core_loss(core);
		return SIP_CORE_RESULT_EVENT_LOST;
	}
	// The number is used up even if the event is then lost. With the sequence at 10 and a loss
	// pending, it becomes 11, nothing is stored, and the next snapshot reports 11 as
	// last_sequence.
	core->sequence++;
	sip_core_call_set_changed_v2(core);
	if (core->event_loss_pending || core->event_count >= kRingSize) {
		record_core_loss(core);
		return SIP_CORE_RESULT_EVENT_LOST;
	}
	store_core_event(core, type, old_state, new_state, result, cause);
	return 0;
}

// The state changes whether or not its event can be queued. A return of EVENT_LOST therefore means
// the consumer missed the notice, not that the transition failed.
sip_core_result_t set_state_async(sip_core_t *core, uint32_t new_state,
				  sip_core_result_t result, uint32_t cause)
{
	const uint32_t old_state = core->state;
	core->state = new_state;
	return emit_async_event(core, SIP_CORE_EVENT_STATE_CHANGE, old_state,
				new_state, result, cause);
}

void wipe_account(sip_core_t *core)
{
	wipe(core->account);
}

sip_core_result_t check_backend_ops(const sip_core_backend_ops_v1_t *ops)
{
	// The size must match exactly, so a shorter or longer table is refused. All three callbacks
	// are required because the core calls them without testing for null.
	if (ops->struct_size != sizeof(sip_core_backend_ops_v1_t) ||
	    ops->abi_version != 1 || ops->start == nullptr ||
	    ops->request_stop == nullptr || ops->destroy == nullptr ||
	    ops->reserved[0] != 0 || ops->reserved[1] != 0)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	return 0;
}

sip_core_result_t check_call_ops(const sip_core_backend_call_ops_v1_t *ops)
{
	if (ops->struct_size != sizeof(sip_core_backend_call_ops_v1_t) ||
	    ops->abi_version != 1 || ops->call_dial == nullptr ||
	    ops->call_accept == nullptr || ops->call_reject == nullptr ||
	    ops->call_hangup == nullptr || ops->call_set_muted == nullptr ||
	    ops->call_send_dtmf == nullptr || ops->reserved[0] != 0 ||
	    ops->reserved[1] != 0)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	return 0;
}

} // namespace

// Callers state these sizes in struct_size and the checks compare them exactly. A layout change
// that alters a size stops the build here instead of silently rejecting existing callers.
static_assert(sizeof(sip_core_bytes_v1_t) == 16);
static_assert(sizeof(sip_core_account_v1_t) == 64);
static_assert(sizeof(sip_core_secret_v1_t) == 40);
static_assert(sizeof(sip_core_snapshot_v1_t) == 72);
static_assert(sizeof(sip_core_event_v1_t) == 72);
static_assert(sizeof(sip_core_backend_ops_v1_t) == 48);
static_assert(sizeof(sip_core_backend_call_ops_v1_t) == 72);

extern "C" {

uint32_t sip_core_abi_version(void)
{
	return SIP_CORE_ABI_VERSION;
}

const char *sip_core_result_name(sip_core_result_t result)
{
	// The cases are literal numbers, so a new or renumbered result code must be changed here by
	// hand as well. The returned strings are literals that the caller must not free.
	switch (result) {
	case 0:
		return "ok";
	case 1:
		return "no_event";
	case 2:
		return "event_lost";
	case -1:
		return "invalid_argument";
	case -2:
		return "unsupported_abi";
	case -3:
		return "invalid_state";
	case -4:
		return "limit_reached";
	case -5:
		return "out_of_memory";
	case -6:
		return "backend_unavailable";
	case -7:
		return "backend_error";
	case -8:
		return "event_queue_full";
	case -9:
		return "stale_generation";
	case -10:
		return "account_not_configured";
	case -11:
		return "event_resync_required";
	case -12:
		return "call_busy";
	case -13:
		return "stale_call";
	case -14:
		return "call_policy_required";
	default:
		return "unknown_result";
	}
}

void sip_core_secure_clear(void *buffer, uint32_t size)
{
	if (buffer == nullptr || size == 0)
		return;
	// Writing through a volatile pointer keeps the compiler from dropping the stores as dead. That
	// matters in sip_core_destroy, where the memory is released straight after it is cleared.
	volatile uint8_t *p = static_cast<volatile uint8_t *>(buffer);
	for (uint32_t i = 0; i < size; ++i)
		p[i] = 0;
}

sip_core_result_t sip_core_validate_dial_target(const uint8_t *data,
						uint32_t size)
{
	if (data == nullptr || size < 1 || size > SIP_CORE_MAX_DIAL_TARGET)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	for (uint32_t i = 0; i < size; ++i) {
		const uint8_t c = data[i];
		if ((c >= '0' && c <= '9') || c == '*' || c == '#')
			continue;
		// A plus sign is accepted only in first place and with something after it: "+1" passes,
		// "+" and "1+2" fail.
		if (c == '+' && i == 0 && size >= 2)
			continue;
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	}
	return 0;
}

sip_core_result_t sip_core_create_internal_with_calls(
	uint32_t requested_abi, const sip_core_backend_ops_v1_t *backend_ops,
	const sip_core_backend_call_ops_v1_t *call_ops, void *backend_context,
	const sip_core_allocator_v1_t *allocator, sip_core_t **out_core)
{
	// The output pointer is checked first so that it can be set to null before anything else
	// fails. Every later error therefore leaves the caller with a null handle.
	if (out_core == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	*out_core = nullptr;
	if (requested_abi != SIP_CORE_ABI_VERSION)
		return SIP_CORE_RESULT_UNSUPPORTED_ABI;
	if (backend_ops != nullptr) {
		if (check_backend_ops(backend_ops) != 0)
			return SIP_CORE_RESULT_INVALID_ARGUMENT;
		if (call_ops != nullptr && check_call_ops(call_ops) != 0)
			return SIP_CORE_RESULT_INVALID_ARGUMENT;
	}
	else if (call_ops != nullptr) {
		// Call operations share the backend's context and lifetime, so they are refused without a
		// backend table.
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	}
	sip_core_allocator_v1_t alloc{heap_allocate, heap_deallocate, nullptr};
	if (allocator != nullptr) {
		// A custom allocator must bring both functions. Mixing one of them with the heap default
		// could free memory through the wrong allocator.
		if (allocator->allocate == nullptr ||
		    allocator->deallocate == nullptr)
			return SIP_CORE_RESULT_INVALID_ARGUMENT;
		alloc = *allocator;
	}
	void *memory = alloc.allocate(alloc.context, sizeof(sip_core_t));
	if (memory == nullptr)
		return SIP_CORE_RESULT_OUT_OF_MEMORY;
	// A block the core cannot be laid into is as unusable as none at all.
	if (reinterpret_cast<uintptr_t>(memory) % alignof(sip_core_t) != 0) {
		alloc.deallocate(alloc.context, memory, sizeof(sip_core_t));
		return SIP_CORE_RESULT_OUT_OF_MEMORY;
	}
	// No constructor runs, so every field must be valid when all its bytes are zero. This also
	// gives the starting values: generation 0, revision 0, an empty ring and no account. The first
	// start must therefore pass an expected generation of 0.
	std::memset(memory, 0, sizeof(sip_core_t));
	sip_core_t *core = static_cast<sip_core_t *>(memory);
	if (backend_ops != nullptr) {
		// The tables are copied, so the caller's structs may go away after creation. The context
		// is kept as a bare pointer and must stay valid until the backend's destroy callback has
		// run.
		core->backend_ops = *backend_ops;
		core->backend_attached = 1;
	}
	else {
		core->backend_ops = sip_core_backend_ops_v1_t{
			sizeof(sip_core_backend_ops_v1_t),
			1,
			null_start,
			null_request_stop,
			null_destroy,
			{0, 0}};
	}
	if (call_ops != nullptr) {
		core->call_ops = *call_ops;
		core->call_backend_attached = 1;
	}
	core->backend_context = backend_context;
	core->allocator = alloc;
	core->state = SIP_CORE_STATE_IDLE;
	*out_core = core;
	return 0;
}

sip_core_result_t sip_core_create_internal(
	uint32_t requested_abi, const sip_core_backend_ops_v1_t *backend_ops,
	void *backend_context, const sip_core_allocator_v1_t *allocator,
	sip_core_t **out_core)
{
	return sip_core_create_internal_with_calls(requested_abi, backend_ops,
						   nullptr, backend_context,
						   allocator, out_core);
}

sip_core_result_t sip_core_create(uint32_t requested_abi, sip_core_t **out_core)
{
	return sip_core_create_internal_with_calls(
		requested_abi, nullptr, nullptr, nullptr, nullptr, out_core);
}

void sip_core_destroy(sip_core_t **core_ptr)
{
	if (core_ptr == nullptr || *core_ptr == nullptr)
		return;
	sip_core_t *core = *core_ptr;
	// Destruction is refused while a backend callback is running, since freeing the core would
	// pull it from under the code that made the call. The caller's pointer stays non-null in that
	// case, which is how the refusal can be seen.
	if (core->backend_operation_active || core->destroy_operation_active)
		return;
	*core_ptr = nullptr;
	// Setting the flags first makes commands such as start, stop and account_set return
	// INVALID_STATE if the destroy callback calls back into the core.
	core->backend_operation_active = 1;
	core->destroy_operation_active = 1;
	core->backend_ops.destroy(core->backend_context);
	// The allocator is copied out because the next line zeroes the core, including the function
	// pointer needed to free it.
	const sip_core_allocator_v1_t alloc = core->allocator;
	sip_core_secure_clear(core, sizeof(sip_core_t));
	alloc.deallocate(alloc.context, core, sizeof(sip_core_t));
}

// Replaces the account in an idle core. Everything that can refuse the request, including room for
// the event, is checked before the first write, so an error leaves the previous account and
// revision untouched.
sip_core_result_t sip_core_account_set(sip_core_t *core,
				       uint64_t expected_generation,
				       const sip_core_account_v1_t *account,
				       const sip_core_secret_v1_t *secret)
{
	if (core == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (core->backend_operation_active)
		return SIP_CORE_RESULT_INVALID_STATE;
	if (expected_generation != core->generation)
		return SIP_CORE_RESULT_STALE_GENERATION;
	if (core->state != SIP_CORE_STATE_IDLE)
		return SIP_CORE_RESULT_INVALID_STATE;
	if (account == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (account->struct_size != sizeof(sip_core_account_v1_t) ||
	    account->abi_version != 1)
		return SIP_CORE_RESULT_UNSUPPORTED_ABI;
	if (account->reserved[0] != 0 || account->reserved[1] != 0)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	// A transport value of 1 is the only one accepted. The port is tested against the full 16-bit
	// range without 0.
	if (account->port < 1 || account->port > 65535 ||
	    account->transport != 1)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	sip_core_result_t r = check_login(account->login);
	if (r != 0)
		return r;
	r = check_server(account->server);
	if (r != 0)
		return r;
	r = check_secret(secret);
	if (r != 0)
		return r;

	if (core->account_revision == kU64Max)
		return SIP_CORE_RESULT_LIMIT_REACHED;
	r = core_preflight(core);
	if (r != 0)
		return r;

	// Wiping first removes the tail of longer old values. Without it, replacing a 12-byte password
	// with one of 8 bytes would leave the last 4 in memory.
	wipe_account(core);
	sip_core_account_storage_t &a = core->account;
	std::memcpy(a.login, account->login.data, account->login.size);
	a.login_size = account->login.size;
	std::memcpy(a.password, secret->password.data, secret->password.size);
	a.password_size = secret->password.size;
	std::memcpy(a.server, account->server.data, account->server.size);
	a.server_size = account->server.size;
	a.port = account->port;
	a.transport = account->transport;
	a.configured = 1;
	core->account_revision++;
	emit_command_event(core, SIP_CORE_EVENT_ACCOUNT_CHANGE,
			   SIP_CORE_STATE_IDLE, SIP_CORE_STATE_IDLE);
	return 0;
}

// Unlike setting an account, clearing is not refused for lack of queue room: the credentials go
// first and a missing event is reported as EVENT_LOST. That result still means the account is
// gone.
sip_core_result_t sip_core_account_clear(sip_core_t *core,
					 uint64_t expected_generation)
{
	if (core == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (core->backend_operation_active)
		return SIP_CORE_RESULT_INVALID_STATE;
	if (expected_generation != core->generation)
		return SIP_CORE_RESULT_STALE_GENERATION;
	if (core->state != SIP_CORE_STATE_IDLE)
		return SIP_CORE_RESULT_INVALID_STATE;
	// Nothing is left to clear, so no event is sent and the revision stays as it is. A core loss
	// still pending is reported again.
	if (!core->account.configured)
		return core->event_loss_pending ? SIP_CORE_RESULT_EVENT_LOST
						: SIP_CORE_RESULT_OK;
	wipe_account(core);
	if (core->account_revision == kU64Max) {
		record_core_loss(core);
		return SIP_CORE_RESULT_EVENT_LOST;
	}
	core->account_revision++;
	return emit_async_event(core, SIP_CORE_EVENT_ACCOUNT_CHANGE,
				SIP_CORE_STATE_IDLE, SIP_CORE_STATE_IDLE, 0,
				SIP_CORE_CAUSE_COMMAND);
}

// Moves an idle core to STARTING under a new generation, then calls the backend. Success means the
// backend took the request; RUNNING follows when it calls sip_core_backend_started with that
// generation.
sip_core_result_t sip_core_start(sip_core_t *core, uint64_t expected_generation,
				 uint64_t *out_generation)
{
	if (out_generation == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	*out_generation = 0;
	if (core == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	*out_generation = core->generation;
	if (core->backend_operation_active)
		return SIP_CORE_RESULT_INVALID_STATE;
	if (expected_generation != core->generation)
		return SIP_CORE_RESULT_STALE_GENERATION;
	// This comes before the already-started check, so even a repeated start on a running core
	// returns EVENT_RESYNC_REQUIRED until a snapshot clears the loss.
	if (core->event_loss_pending)
		return SIP_CORE_RESULT_EVENT_RESYNC_REQUIRED;
	// A repeated start succeeds without a new event or generation, and out_generation already
	// holds the current run's number.
	if (core->state == SIP_CORE_STATE_STARTING ||
	    core->state == SIP_CORE_STATE_RUNNING)
		return 0;
	// STOPPING and FAILED both end up here. A failed core has to go through sip_core_stop back to
	// IDLE, and be given an account again, before it can start.
	if (core->state != SIP_CORE_STATE_IDLE)
		return SIP_CORE_RESULT_INVALID_STATE;
	if (!core->account.configured)
		return SIP_CORE_RESULT_ACCOUNT_NOT_CONFIGURED;
	if (!core->backend_attached)
		return SIP_CORE_RESULT_BACKEND_UNAVAILABLE;
	if (core->generation == kU64Max)
		return SIP_CORE_RESULT_LIMIT_REACHED;
	sip_core_result_t r = core_preflight(core);
	if (r != 0)
		return r;

	// State, generation and event are all in place before the backend is called, because it may
	// report back from inside its start callback. sip_core_backend_started accepts only the
	// current generation and, for a first report, the STARTING state.
	core->state = SIP_CORE_STATE_STARTING;
	core->generation++;
	core->backend_active = 1;
	*out_generation = core->generation;
	emit_command_event(core, SIP_CORE_EVENT_STATE_CHANGE,
			   SIP_CORE_STATE_IDLE, SIP_CORE_STATE_STARTING);

	// The view points into the core's own account storage and copies nothing. A backend that needs
	// the credentials after the account is wiped has to copy them during the callback; the view
	// itself lives only as long as this call.
	sip_core_backend_account_view_v1_t view{};
	view.login = core->account.login;
	view.login_size = core->account.login_size;
	view.password = core->account.password;
	view.password_size = core->account.password_size;
	view.server = core->account.server;
	view.server_size = core->account.server_size;
	view.port = core->account.port;
	view.transport = core->account.transport;
	{
		OperationScope op(core);
		r = core->backend_ops.start(core->backend_context, core,
					    core->generation, &view);
	}
	wipe(view);
	if (r == 0)
		return 0;
	r = normalize(r);
	// A backend that failed to start has nothing to stop. With this cleared, a later sip_core_stop
	// skips request_stop and finishes the stop itself.
	core->backend_active = 0;
	// The backend may already have reported its failure from inside the callback, which leaves the
	// state at FAILED. Testing again avoids a second failure event.
	if (core->state == SIP_CORE_STATE_STARTING ||
	    core->state == SIP_CORE_STATE_RUNNING)
		set_state_async(core, SIP_CORE_STATE_FAILED, r,
				SIP_CORE_CAUSE_BACKEND_FAILED);
	return r;
}

// Stopping takes two steps: the core enters STOPPING and asks the backend, then reaches IDLE when
// sip_core_backend_stopped is called. If no backend is active, both steps happen within this call.
sip_core_result_t sip_core_stop(sip_core_t *core, uint64_t expected_generation)
{
	if (core == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (core->backend_operation_active)
		return SIP_CORE_RESULT_INVALID_STATE;
	if (expected_generation != core->generation)
		return SIP_CORE_RESULT_STALE_GENERATION;
	switch (core->state) {
	// Stopping an idle core still wipes a configured account, so credentials do not linger after a
	// stop that had no run to end.
	case SIP_CORE_STATE_IDLE: {
		const sip_core_result_t r =
			sip_core_account_clear(core, expected_generation);
		if (r == 0 && core->call.event_loss_pending)
			return SIP_CORE_RESULT_EVENT_LOST;
		return r;
	}
	// A stop has already been requested, so the backend is not asked twice. The result only
	// repeats whether events were lost.
	case SIP_CORE_STATE_STOPPING:
		return any_loss_pending(core) ? SIP_CORE_RESULT_EVENT_LOST
					      : SIP_CORE_RESULT_OK;
	default:
		break;
	}
	// The remaining states are STARTING, RUNNING and FAILED. Losses are collected in a flag
	// instead of returned at once, because a lost event must not keep the backend from being
	// stopped.
	bool lost = sip_core_call_request_runtime_stop(core) ==
		    SIP_CORE_RESULT_EVENT_LOST;
	lost |= set_state_async(core, SIP_CORE_STATE_STOPPING, 0,
				SIP_CORE_CAUSE_COMMAND) ==
		SIP_CORE_RESULT_EVENT_LOST;
	if (core->backend_active) {
		sip_core_result_t r;
		{
			OperationScope op(core);
			r = core->backend_ops.request_stop(
				core->backend_context, core->generation);
		}
		// The pending flags are read again because the backend may have reported from inside
		// request_stop and lost events that the local flag does not know about.
		if (r == 0)
			return (lost || any_loss_pending(core))
				       ? SIP_CORE_RESULT_EVENT_LOST
				       : SIP_CORE_RESULT_OK;
		r = normalize(r);
		// The state may have moved on during the callback, so only a core still STOPPING is marked
		// FAILED. backend_active stays set there, which lets a later stop ask the backend again.
		if (core->state == SIP_CORE_STATE_STOPPING)
			sip_core_backend_failed(core, core->generation, r);
		return r;
	}
	const sip_core_result_t r =
		sip_core_backend_stopped(core, core->generation);
	if (r == 0 && lost)
		return SIP_CORE_RESULT_EVENT_LOST;
	return r;
}

// Gives the consumer a fresh starting point and ends the core's event loss. Queued events are not
// removed, and dropped_events is a running total that is not reset.
sip_core_result_t sip_core_snapshot(sip_core_t *core,
				    sip_core_snapshot_v1_t *out)
{
	if (core == nullptr || out == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	std::memset(out, 0, sizeof(*out));
	out->struct_size = sizeof(sip_core_snapshot_v1_t);
	out->abi_version = 1;
	out->generation = core->generation;
	out->last_sequence = core->sequence;
	out->account_revision = core->account_revision;
	out->dropped_events = core->dropped_events;
	out->state = core->state;
	out->pending_events = core->event_count;
	// The flags must be read before the loss is cleared on the next line. This snapshot then still
	// shows the loss, and the next one does not unless another occurs.
	out->flags = core_flags(core);
	core->event_loss_pending = 0;
	return 0;
}

sip_core_result_t sip_core_next_event(sip_core_t *core,
				      sip_core_event_v1_t *out)
{
	if (core == nullptr || out == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	std::memset(out, 0, sizeof(*out));
	// A loss blocks reading until a snapshot is taken, so the consumer cannot mistake newer events
	// for an unbroken sequence. The output is already zeroed here, as it is when the queue is
	// empty.
	if (core->event_loss_pending)
		return SIP_CORE_RESULT_EVENT_LOST;
	if (core->event_count == 0)
		return SIP_CORE_RESULT_NO_EVENT;
	sip_core_event_v1_t &slot = core->events[core->event_head];
	*out = slot;
	// The slot is cleared before the head moves past it, so no old event data stays in the ring.
	wipe(slot);
	core->event_head = (core->event_head + 1) % kRingSize;
	core->event_count--;
	return 0;
}

// Backend reports do not test backend_operation_active as the commands do, because a backend may
// make them from inside its own start or stop callback.
sip_core_result_t sip_core_backend_started(sip_core_t *core,
					   uint64_t generation)
{
	if (core == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (generation != core->generation)
		return SIP_CORE_RESULT_STALE_GENERATION;
	if (core->state == SIP_CORE_STATE_RUNNING)
		return 0;
	// A late start report that arrives during STOPPING is refused, so it cannot bring a stopping
	// core back to RUNNING.
	if (core->state != SIP_CORE_STATE_STARTING)
		return SIP_CORE_RESULT_INVALID_STATE;
	return set_state_async(core, SIP_CORE_STATE_RUNNING, 0,
			       SIP_CORE_CAUSE_BACKEND_STARTED);
}

sip_core_result_t sip_core_backend_stopped(sip_core_t *core,
					   uint64_t generation)
{
	if (core == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (generation != core->generation)
		return SIP_CORE_RESULT_STALE_GENERATION;
	if (core->state == SIP_CORE_STATE_IDLE)
		return 0;
	// FAILED is accepted only while the backend is still active, which covers a backend that
	// failed first and shut down afterwards. After a failed start backend_active is 0, and such a
	// report is refused.
	if (!(core->state == SIP_CORE_STATE_STOPPING ||
	      (core->state == SIP_CORE_STATE_FAILED && core->backend_active)))
		return SIP_CORE_RESULT_INVALID_STATE;
	sip_core_call_force_runtime_stopped(core);
	const uint32_t old_state = core->state;
	// The generation is left alone; only a start advances it. After run 3 stops, the next start
	// must still expect 3 and will create 4.
	core->state = SIP_CORE_STATE_IDLE;
	core->backend_active = 0;
	// The account never outlives a run: it must be set again before the
	// next start.
	if (core->account.configured) {
		wipe_account(core);
		if (core->account_revision != kU64Max)
			core->account_revision++;
	}
	const sip_core_result_t r = emit_async_event(
		core, SIP_CORE_EVENT_STATE_CHANGE, old_state,
		SIP_CORE_STATE_IDLE, 0, SIP_CORE_CAUSE_BACKEND_STOPPED);
	return (r == SIP_CORE_RESULT_EVENT_LOST ||
		core->call.event_loss_pending)
		       ? SIP_CORE_RESULT_EVENT_LOST
		       : SIP_CORE_RESULT_OK;
}

// Marks the run as failed but keeps backend_active and the account, so a stop is still needed to
// shut the backend down and wipe the credentials. A second report returns 0 without an event, and
// the first error stands.
sip_core_result_t sip_core_backend_failed(sip_core_t *core, uint64_t generation,
					  sip_core_result_t safe_error)
{
	if (core == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (generation != core->generation)
		return SIP_CORE_RESULT_STALE_GENERATION;
	if (core->state == SIP_CORE_STATE_FAILED)
		return 0;
	if (core->state != SIP_CORE_STATE_STARTING &&
	    core->state != SIP_CORE_STATE_RUNNING &&
	    core->state != SIP_CORE_STATE_STOPPING)
		return SIP_CORE_RESULT_INVALID_STATE;
	return set_state_async(core, SIP_CORE_STATE_FAILED,
			       normalize(safe_error),
			       SIP_CORE_CAUSE_BACKEND_FAILED);
}

} // extern "C"
