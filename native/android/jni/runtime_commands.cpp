// Command execution on the worker thread: creating and destroying the
// core, running one queued command against it and answering it.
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

// Runs the core factory on the worker and answers the creation whichever way it ends. On success
// the order is core, hooks, snapshot, response frame, then the startup signal, so the frame has
// been handed to the callback before the waiting creator wakes. On failure an empty frame and the
// error go out, and then everything installed so far is undone.
void execute_create(zintaro_runtime_instance *rt)
{
	sip_core_t *core = nullptr;
	sip_core_result_t r = rt->core_factory(rt->core_factory_context,
					       runtime_owner_event, rt, &core);
	// A factory that reports success without a core counts as a failure, so the code below can
	// rely on a non-null core whenever the result is OK.
	if (r == SIP_CORE_RESULT_OK && core == nullptr)
		r = SIP_CORE_RESULT_BACKEND_ERROR;
	bool installed = false;
	if (r == SIP_CORE_RESULT_OK) {
		// The core is stored before the hooks are attached because runtime_owner_event ignores
		// calls while rt->core is null. Events raised inside the factory therefore stay queued
		// until a later drain.
		rt->core = core;
		sip_core_baresip_set_busy_incoming_handler(
			runtime_busy_incoming, rt);
		sip_core_baresip_internal_attach(core, runtime_owner_event, rt);
		installed = true;
		sip_core_snapshot_v1_t snapshot{};
		r = sip_core_snapshot(core, &snapshot);
		if (r == SIP_CORE_RESULT_OK) {
			emit_runtime_frame(rt, ZINTARO_FRAME_KIND_RESPONSE, 0,
					   ZINTARO_RUNTIME_OP_CREATE, 0,
					   fields_from_snapshot(snapshot));
			wipe(snapshot);
			signal_startup(rt, SIP_CORE_RESULT_OK);
			return;
		}
		wipe(snapshot);
	}
	emit_empty_create_frame(rt, r);
	signal_startup(rt, r);
	// From here on the hooks emit nothing, so the teardown below cannot send frames after the
	// creation has already been answered as failed.
	rt->owner_event_suppressed = true;
	if (installed) {
		sip_core_baresip_set_busy_incoming_handler(nullptr, nullptr);
		sip_core_baresip_internal_attach(nullptr, nullptr, nullptr);
	}
	// The instance forgets the core before it is destroyed through the local pointer, so a hook
	// that fires during destruction finds no core and returns.
	rt->core = nullptr;
	if (core != nullptr)
		sip_core_destroy(&core);
	// Stops libre's main loop on this thread, since without a core there are no commands to serve.
	re_cancel();
}

// Tears the core down without emitting a frame: hooks are silenced first, a running core is
// stopped, its queued events are discarded, and only then is it destroyed. It also copes with a
// core that was never created, in which case just the hooks, the event context and the loop are
// dealt with.
void execute_destroy(zintaro_runtime_instance *rt)
{
	rt->owner_event_suppressed = true;
	sip_core_baresip_set_busy_incoming_handler(nullptr, nullptr);
	// Drops the context of the last command, so that no request id or operation outlives the
	// runtime's work.
	rt->owner_event_command_active = false;
	rt->owner_event_request_id = 0;
	rt->owner_event_operation = ZINTARO_RUNTIME_OP_RUNTIME_EVENT;
	sip_core_baresip_registration_result_clear();
	if (rt->core != nullptr) {
		sip_core_snapshot_v1_t snapshot{};
		// sip_core_stop takes a generation, and the destroy command carries none, so the current
		// one is read from a snapshot. If the snapshot fails the stop is skipped and destruction
		// goes ahead anyway.
		if (sip_core_snapshot(rt->core, &snapshot) ==
		    SIP_CORE_RESULT_OK)
			(void)sip_core_stop(rt->core, snapshot.generation);
		wipe(snapshot);
		discard_runtime_events(rt->core);
		discard_call_events(rt->core);
		sip_core_destroy(&rt->core);
		rt->core = nullptr;
		sip_core_baresip_internal_attach(nullptr, nullptr, nullptr);
	}
	re_cancel();
}

// Wraps a buffer without copying it. The result points into the command, so it may be used only
// while that command is alive.
sip_core_bytes_v1_t span(const uint8_t *data, uint32_t size)
{
	return sip_core_bytes_v1_t{data, size, 0};
}

// Shared by the plain dial and the dial through a chosen account. A command with the restricted
// policy flag is refused before the core sees it. The new call's id is dropped here, as
// note_call_account later reads the current call from the core itself.
sip_core_result_t dial(zintaro_runtime_instance *rt,
		       const zintaro_runtime_command &c)
{
	if ((c.policy_flags & ZINTARO_RUNTIME_POLICY_RESTRICTED) != 0)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	uint64_t call_id = 0;
	return sip_core_call_dial(rt->core, c.expected_generation, c.target,
				  c.target_size, c.policy_flags, &call_id);
}

// Maps one operation code to one core call and returns its result; it emits no answer itself,
// which is left to execute_command. caller_id is filled only by the caller-id operation and is
// wiped by the caller. An unknown code gives an invalid-argument result and is still answered.
sip_core_result_t run_operation(zintaro_runtime_instance *rt,
				const zintaro_runtime_command &c,
				sip_core_caller_id_v1_t &caller_id)
{
	sip_core_t *core = rt->core;
	const uint64_t g = c.expected_generation;
	switch (c.operation) {
	case ZINTARO_RUNTIME_OP_ACCOUNT_SET: {
		sip_core_account_v1_t account{};
		account.struct_size = sizeof(account);
		account.abi_version = SIP_CORE_ABI_VERSION;
		account.login = span(c.login, c.login_size);
		account.server = span(c.server, c.server_size);
		account.port = c.port;
		account.transport = c.transport;
		sip_core_secret_v1_t secret{};
		secret.struct_size = sizeof(secret);
		secret.abi_version = SIP_CORE_ABI_VERSION;
		secret.password = span(c.password, c.password_size);
		const sip_core_result_t r =
			sip_core_account_set(core, g, &account, &secret);
		// These wipes clear only the views. The login and password bytes they point to belong to
		// the command, which runtime_mqueue_handler releases after execution.
		wipe(account);
		wipe(secret);
		return r;
	}
	case ZINTARO_RUNTIME_OP_ACCOUNT_CLEAR:
		return sip_core_account_clear(core, g);
	case ZINTARO_RUNTIME_OP_START: {
		uint64_t new_generation = 0;
		return sip_core_start(core, g, &new_generation);
	}
	case ZINTARO_RUNTIME_OP_STOP:
		return sip_core_stop(core, g);
	case ZINTARO_RUNTIME_OP_STATUS:
	case ZINTARO_RUNTIME_OP_CALL_STATUS:
	case ZINTARO_RUNTIME_OP_ACCOUNT_SLOT_STATUS:
		// Status requests change nothing: the answer is built from a fresh read of the core after
		// this returns, so success is all that is needed here.
		return SIP_CORE_RESULT_OK;
	case ZINTARO_RUNTIME_OP_CALL_DIAL:
		return dial(rt, c);
	case ZINTARO_RUNTIME_OP_CALL_ACCEPT:
		return sip_core_call_accept(core, g, c.call_id);
	case ZINTARO_RUNTIME_OP_CALL_REJECT:
		return sip_core_call_reject(core, g, c.call_id);
	case ZINTARO_RUNTIME_OP_CALL_HANGUP:
		// Any pending route for the call is cancelled before the hangup, and only the hangup's
		// result is reported.
		sip_core_call_route_cancel(core, g, c.call_id);
		return sip_core_call_hangup(core, g, c.call_id);
	case ZINTARO_RUNTIME_OP_CALL_SET_MUTED:
		return sip_core_call_set_muted(core, g, c.call_id,
					       c.call_value);
	case ZINTARO_RUNTIME_OP_CALL_SEND_DTMF:
		return sip_core_call_send_dtmf(core, g, c.call_id,
					       c.call_value);
	case ZINTARO_RUNTIME_OP_CALL_CALLER_ID:
		return sip_core_call_caller_id(core, g, c.call_id, &caller_id);
	case ZINTARO_RUNTIME_OP_CALL_FORGET_CALLER_ID:
		return sip_core_call_forget_caller_id(core, g, c.call_id);
	case ZINTARO_RUNTIME_OP_ACCOUNT_SLOT_SET: {
		// In this operation call_value carries the account slot. The view borrows the command's
		// buffers in the same way as the spans above.
		sip_core_backend_account_view_v1_t view{};
		view.login = c.login;
		view.login_size = c.login_size;
		view.password = c.password;
		view.password_size = c.password_size;
		view.server = c.server;
		view.server_size = c.server_size;
		view.port = c.port;
		view.transport = c.transport;
		const sip_core_result_t r =
			sip_core_baresip_backend_account_set_v1(
				core, g, c.call_value, c.policy_flags, &view);
		wipe(view);
		return r;
	}
	case ZINTARO_RUNTIME_OP_ACCOUNT_SLOT_REMOVE:
		return sip_core_baresip_backend_account_remove_v1(core, g,
								  c.call_value);
	case ZINTARO_RUNTIME_OP_DIAL_ACCOUNT: {
		// The account is selected, used for one dial and then reset to 0. For slot 2 the sequence
		// is select 2, dial, select 0. The reset runs even when the selection or the dial failed,
		// so the choice does not carry over to a later plain dial, and its own result is ignored
		// to keep the dial's.
		sip_core_result_t r = sip_core_baresip_backend_dial_account_v1(
			core, c.call_value);
		if (r == SIP_CORE_RESULT_OK)
			r = dial(rt, c);
		(void)sip_core_baresip_backend_dial_account_v1(core, 0);
		return r;
	}
	case ZINTARO_RUNTIME_OP_PRIMARY_REGISTER:
		return sip_core_baresip_backend_primary_register_v1(
			core, c.call_value);
	default:
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	}
}

// The command is over: later events are the core's own, and those it left
// queued go out under its request id and operation.
void finish_command(zintaro_runtime_instance *rt, uint64_t request_id,
		    uint32_t operation)
{
	// The context is reset before draining, so a hook that fires meanwhile reports its events as
	// spontaneous ones. The drains still use the command's id and operation because they get them
	// as arguments.
	rt->owner_event_command_active = false;
	rt->owner_event_request_id = 0;
	rt->owner_event_operation = ZINTARO_RUNTIME_OP_RUNTIME_EVENT;
	drain_runtime_events(rt, request_id, operation);
	drain_call_level(rt, request_id, operation);
}

// Runs a bind, snapshot, command or control request and sends one call-set answer. The answer
// starts as a copy of the request's kind, id and session, and its kind is changed as the outcome
// becomes known. Except for controls, events still queued are drained after the answer, the
// reverse of execute_command.
void execute_call_set(zintaro_runtime_instance *rt,
		      const zintaro_runtime_command &command)
{
	const zintaro_call_set_frame_v2 &request = command.call_set_frame;
	sip_core_t *core = rt->core;
	rt->owner_event_command_active = true;
	rt->owner_event_operation = request.operation;

	zintaro_call_set_frame_v2 frame{};
	frame.kind = request.kind;
	frame.response = 1;
	frame.operation = request.operation;
	frame.request_id = command.request_id;
	frame.session = request.session;
	sip_core_caller_id_v1_t caller_id{};

	sip_core_result_t r = SIP_CORE_RESULT_OK;
	if (request.kind == ZINTARO_CALL_SET_KIND_BIND) {
		// A zero connection id means no session has been bound yet, so the core takes its identity
		// from this request. A later bind may open a new connection but must repeat the same
		// 'core_generation', or it is refused as stale.
		if (rt->call_set_session.connection_id == 0) {
			r = sip_core_call_set_identity_v2(
				core, request.session.core_generation);
		}
		else if (std::memcmp(request.session.core_generation,
				     rt->call_set_session.core_generation,
				     SIP_CORE_CALL_SET_IDENTITY_SIZE) != 0) {
			r = SIP_CORE_RESULT_STALE_GENERATION;
		}
		if (r == SIP_CORE_RESULT_OK) {
			frame.session.struct_size =
				sizeof(sip_core_session_v2_t);
			frame.session.abi_version =
				SIP_CORE_CALL_SET_ABI_VERSION;
			r = sip_core_call_set_bind_v2(
				core, request.session.connection_id,
				&frame.session);
			if (r == SIP_CORE_RESULT_OK) {
				// The lock is for readers on other threads. Once the flag is set, drain_call_level
				// switches from single-call events to call-set events, and runtime_busy_incoming
				// stops sending its own frames.
				Lock lock(rt->lock);
				rt->call_set_session = frame.session;
				rt->call_set_bound = true;
			}
		}
	}
	else if (!call_set_bound(rt) ||
		 std::memcmp(&request.session, &rt->call_set_session,
			     sizeof(sip_core_session_v2_t)) != 0) {
		// Any request other than a bind must carry exactly the session returned by the last bind,
		// so a client holding an older session is turned away.
		r = SIP_CORE_RESULT_STALE_GENERATION;
	}
	else if (request.kind == ZINTARO_CALL_SET_KIND_SNAPSHOT) {
		r = SIP_CORE_RESULT_OK;
	}
	else if (request.kind == ZINTARO_CALL_SET_KIND_COMMAND) {
		// A command is answered with a receipt, not a snapshot. The receipt's status, examined
		// further down, decides whether it is sent as such.
		frame.kind = ZINTARO_CALL_SET_KIND_RECEIPT;
		frame.receipt.struct_size = sizeof(sip_core_receipt_v2_t);
		frame.receipt.abi_version = SIP_CORE_CALL_SET_ABI_VERSION;
		r = sip_core_call_set_command_v2(core, &request.command,
						 &frame.receipt);
	}
	else if (request.kind == ZINTARO_CALL_SET_KIND_CONTROL) {
		uint64_t call_id = 0;
		r = sip_core_call_control_v2(core, &request.control, &call_id,
					     &caller_id);
		if (request.control.kind == SIP_CORE_CONTROL_CALLER_ID)
			emit_caller_id_response(rt, command.request_id, r,
						caller_id);
		// A control is answered with the state it led to. For a caller-id control the separate
		// caller-id frame has already gone out by this point.
		frame.kind = ZINTARO_CALL_SET_KIND_SNAPSHOT;
	}
	else {
		r = SIP_CORE_RESULT_INVALID_ARGUMENT;
	}
	frame.result = r;

	// A control's own events come before its answer.
	if (request.kind == ZINTARO_CALL_SET_KIND_CONTROL) {
		rt->owner_event_command_active = false;
		drain_runtime_events(rt, command.request_id, request.operation);
		drain_call_level(rt, command.request_id, request.operation);
	}
	if ((frame.kind == ZINTARO_CALL_SET_KIND_BIND ||
	     frame.kind == ZINTARO_CALL_SET_KIND_SNAPSHOT) &&
	    (r == SIP_CORE_RESULT_OK || r == SIP_CORE_RESULT_EVENT_LOST)) {
		frame.snapshot.struct_size =
			sizeof(sip_core_call_set_snapshot_v2_t);
		frame.snapshot.abi_version = SIP_CORE_CALL_SET_ABI_VERSION;
		// The snapshot's result replaces the operation's. A control that returned EVENT_LOST is
		// thus answered as a success when the snapshot succeeds, because the full state makes up
		// for the missed events.
		frame.result = sip_core_call_set_snapshot_v2(
			core, &frame.session, &frame.snapshot);
	}
	if (frame.kind == ZINTARO_CALL_SET_KIND_RECEIPT) {
		// A receipt with a non-zero status is kept as a receipt even if the result is an error; a
		// zero status means the core filled none in.
		if (frame.receipt.status == 0)
			frame.kind = ZINTARO_CALL_SET_KIND_ERROR;
	}
	else if (frame.result != SIP_CORE_RESULT_OK) {
		frame.kind = ZINTARO_CALL_SET_KIND_ERROR;
	}
	// The request's own session is passed as a fallback, since a failed bind can leave
	// frame.session in a form the encoder refuses.
	emit_call_set_frame(rt, frame, &request.session);
	wipe(frame);
	wipe(caller_id);

	finish_command(rt, command.request_id, request.operation);
}

// Creation and destruction are handled first because they must work without a core and after a
// callback failure. For an ordinary command, events come first and the response last, so the
// receiver has seen the changes by the time the answer arrives.
void execute_command(zintaro_runtime_instance *rt,
		     zintaro_runtime_command *command)
{
	if (command->operation == ZINTARO_RUNTIME_OP_CREATE) {
		execute_create(rt);
		return;
	}
	if (command->operation == ZINTARO_RUNTIME_OP_DESTROY) {
		execute_destroy(rt);
		return;
	}
	bool failed;
	{
		Lock lock(rt->lock);
		failed = rt->callback_failed;
	}
	// After the callback has failed, only safety commands still run, for their effect on the core,
	// since emit_frame no longer delivers anything. Skipped commands get no answer.
	if ((failed && command->safety == 0) || rt->core == nullptr)
		return;

	const uint32_t operation = command->operation;
	const uint64_t request_id = command->request_id;
	rt->owner_event_request_id = request_id;
	if (operation == ZINTARO_RUNTIME_OP_CALL_SET_V2) {
		execute_call_set(rt, *command);
		return;
	}
	rt->owner_event_operation = operation;
	rt->owner_event_command_active = true;
	sip_core_caller_id_v1_t caller_id{};
	const sip_core_result_t result = run_operation(rt, *command, caller_id);

	finish_command(rt, request_id, operation);
	note_call_account(rt);
	// A slot operation is answered before the account change events; after other operations the
	// change events precede the answer.
	if (operation_is_account_slot(operation)) {
		emit_account_frame(rt, ZINTARO_FRAME_KIND_RESPONSE, request_id,
				   operation, result, command->call_value);
		emit_account_changes(rt);
	}
	else {
		emit_account_changes(rt);
		if (operation == ZINTARO_RUNTIME_OP_CALL_CALLER_ID)
			emit_caller_id_response(rt, request_id, result,
						caller_id);
		else if (operation_is_call(operation))
			emit_call_snapshot_frame(rt, request_id, operation,
						 result);
		else
			emit_snapshot_frame(rt, request_id, operation, result);
	}
	wipe(caller_id);
}

} // namespace

// --- execution ------------------------------------------------------------------

void signal_startup(zintaro_runtime_instance *rt, sip_core_result_t result)
{
	Lock lock(rt->lock);
	rt->startup_result = result;
	rt->startup_done = true;
	pthread_cond_broadcast(&rt->startup_condition);
}

// Entry point for queue messages on the worker thread, where the core is used without a lock.
void runtime_mqueue_handler(int id, void *data, void *argument)
{
	auto *rt = static_cast<zintaro_runtime_instance *>(argument);
	if (id == ZINTARO_RUNTIME_MSG_REBIND)
		return;
	if (id == ZINTARO_RUNTIME_MSG_KEEPALIVE) {
		// The message must carry the runtime's own pointer; any other data is ignored.
		if (data != nullptr && data == rt)
			(void)sip_core_baresip_product_keepalive_now_v1();
		return;
	}
	if (id != ZINTARO_RUNTIME_MSG_COMMAND || data == nullptr ||
	    rt == nullptr)
		return;
	auto *command = static_cast<zintaro_runtime_command *>(data);
	// Create and destroy commands are not heap-allocated (the destroy command is a member of the
	// instance), so they must be neither unlinked nor freed.
	const bool heap = command->operation != ZINTARO_RUNTIME_OP_CREATE &&
			  command->operation != ZINTARO_RUNTIME_OP_DESTROY;
	// The command leaves the pending list before it runs, and this function then owns it. It is
	// freed below even when execute_command skips it.
	if (heap)
		pending_remove(rt, command);
	execute_command(rt, command);
	if (heap)
		command_wipe_free(command);
}

} // namespace zintaro_runtime
