// Call waiting: while one call is active, a second incoming call on an
// account whose policy is on is admitted and left ringing, out of the
// core's sight. The application accepts it (it becomes the core's call once
// the first call has ended) or rejects it; whatever ends it is told through
// a 768-byte snapshot.
#include "sip_core_baresip_api.h"
#include "sip_core_baresip_backend_internal.h"
#include "sip_core_baresip_product.hpp"

#include <zintaro/sip_core.h>

#include "sip_core_internal.h"

#include <array>
#include <cstring>

namespace {

// Holds one extra incoming call in a private record while the core is busy with its own call. The
// two admission functions fill the record around the library's handling of the INVITE,
// waiting_event then follows that call's events and keeps them from the core, and waiting_tick
// carries out commands and deadlines. Progress goes out and commands come in through the snapshot,
// serial and command, which share one mutex. The record itself has no lock, so whatever touches it
// has to run on one thread.
constexpr uint64_t kRingMs = 45000;
// Counted from the tick that takes the accept. The ring deadline keeps running beside it, so an
// accept 43 s after arrival leaves 2 s for the promotion, not 5.
constexpr uint64_t kPromoteMs = 5000;
constexpr uint16_t kBusyHere = 486;

enum : uint32_t {
	kRinging = 1,
	kEnded = 2,
	kPromoted = 3
};
enum : uint32_t {
	kCommandNone = 0,
	kCommandReject = 1,
	kCommandAccept = 2
};

// The call and user agent pointers are counted references that release drops. During admission the
// user agent is known first and the call stays null until bind.
struct waiting_record_t {
	struct call *call;
	struct ua *ua;
	uint64_t instance;
	uint64_t generation;
	uint64_t token;
	uint64_t deadline;
	uint64_t promote_deadline;
	uint32_t account;
	uint32_t terminal_code;
	bool admitting;
	// Set by the call's incoming event. Ringing is published and a promotion allowed only after
	// it.
	bool ready;
	// Stays set after an accept, so each later tick tries the promotion again until it works or a
	// deadline passes.
	bool promoting;
	bool stopping;
	// The system itself is hanging the call up and has told already.
	bool ending;
	sip_core_incoming_identity_t identity;
};

struct waiting_shared_t {
	std::mutex lock;
	uint8_t snapshot[kWaitingSnapshotSize];
	// Source of the tokens. waiting_reset leaves it alone, so a token from before a reset does not
	// match a later call.
	uint64_t serial;
	uint32_t command;
};

waiting_record_t waiting;
waiting_shared_t shared;

void put32(uint8_t *p, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t *p, uint64_t v)
{
	for (int i = 0; i < 8; i++)
		p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t *p)
{
	// The top byte is widened before its shift, because as an int a value of 128 or more would run
	// into the sign bit.
	return p[0] | p[1] << 8 | p[2] << 16 |
	       static_cast<uint32_t>(p[3]) << 24;
}
uint64_t get64(const uint8_t *p)
{
	return get32(p) | static_cast<uint64_t>(get32(p + 4)) << 32;
}

void notify_owner()
{
	if (internal_route.notify != nullptr)
		internal_route.notify(internal_route.notify_arg);
}

void publish(uint32_t state, uint32_t code, uint64_t call_id = 0)
{
	// Generation, token, account and identity come from the record, so this has to run before
	// release. The snapshot lock is free again when the owner is notified, so the owner may read
	// the snapshot from inside the notification.
	waiting_snapshot_write(shared.snapshot, waiting.generation,
			       waiting.token, waiting.account, state, code,
			       call_id, waiting.identity, &shared.lock);
	notify_owner();
}

// Forgets the waiting call; the user agent is no longer occupied.
void release()
{
	sip_core_baresip_waiting_ua_set(nullptr);
	mem_deref(waiting.call);
	mem_deref(waiting.ua);
	sip_core_secure_clear(&waiting.identity, sizeof(waiting.identity));
	waiting = waiting_record_t{};
}

void bind(struct call *call)
{
	waiting.call = static_cast<struct call *>(mem_ref(call));
	waiting.instance = call_product_instance_id_v1(call);
	// The reference may be held since waiting_admit_begin. A second one would leak, as release
	// drops just one.
	if (waiting.ua == nullptr)
		waiting.ua =
			static_cast<struct ua *>(mem_ref(call_get_ua(call)));
	sip_core_baresip_waiting_ua_set(waiting.ua);
}

// Answers the waiting call 486 "Busy Here" while the library still lists
// it; a call the library already let go only loses our references.
void hang_up(struct call *call, struct ua *ua, uint64_t instance)
{
	if (call != nullptr && call_present(call, instance))
		ua_hangup(ua, call, kBusyHere, "Busy Here");
}

// Ends the waiting call from our side: the snapshot tells why, the caller
// always hears 486 "Busy Here".
void end_call(uint32_t code)
{
	waiting.terminal_code = code;
	// Told before the hangup, because the close event can arrive inside ua_hangup and release the
	// record that publish reads.
	publish(kEnded, code);
	waiting.ending = true;
	// These references keep both objects alive through that release, and keep the address from
	// being reused before the comparison below.
	struct call *call = static_cast<struct call *>(mem_ref(waiting.call));
	struct ua *ua = static_cast<struct ua *>(mem_ref(waiting.ua));
	hang_up(call, ua, waiting.instance);
	// The close event released the record already, unless the library
	// held it back.
	if (waiting.call == call)
		release();
	mem_deref(call);
	mem_deref(ua);
}

bool is_waiting_call(const struct call *call)
{
	// The null test matters: with nothing waiting, waiting.call is null too and would match.
	return call != nullptr && call == waiting.call &&
	       call_product_instance_id_v1(call) == waiting.instance;
}

// The core took a promoted call as its new incoming call.
void promote(sip_core_t *core)
{
	struct call *call = waiting.call;
	struct ua *ua = waiting.ua;
	const uint64_t instance = waiting.instance;
	// Emptied before the event is emitted, so that waiting_event no longer claims the call and the
	// core gets to see it. The references move to the locals and are dropped at the end.
	waiting.call = nullptr;
	waiting.ua = nullptr;
	waiting.instance = 0;
	sip_core_baresip_waiting_ua_set(nullptr);
	const int err = bevent_call_emit(BEVENT_CALL_INCOMING, call, "%s", "");
	const sip_core_call_storage_t &c = core->call;
	// The core's own call shows whether it took this one, so the handlers must have run when the
	// emit returns. A refusal is told as 500 and the caller is hung up.
	if (err != 0 || c.state != SIP_CORE_CALL_STATE_INCOMING ||
	    c.account_id != waiting.account) {
		publish(kEnded, 500);
		hang_up(call, ua, instance);
	}
	else {
		publish(kPromoted, 180, c.call_id);
	}
	mem_deref(call);
	mem_deref(ua);
	release();
}

} // namespace

std::atomic<bool> waiting_notify_policy[kProductAccounts];

void waiting_snapshot_write(uint8_t *out, uint64_t generation, uint64_t token,
			    uint32_t account, uint32_t state, uint32_t code,
			    uint64_t call_id,
			    const sip_core_incoming_identity_t &identity,
			    std::mutex *lock)
{
	// Built aside and copied in one go, so a reader under the lock never meets a half-written
	// snapshot. Bytes not set here stay zero.
	std::array<uint8_t, kWaitingSnapshotSize> s{};
	put64(&s[0], generation);
	put64(&s[8], token);
	put32(&s[16], account);
	put32(&s[20], state);
	put32(&s[24], code);
	put32(&s[28], identity.privacy == 2 ? 1 : 0);
	put32(&s[168], identity.ddi_number);
	put64(&s[176], call_id);
	put32(&s[196], 3);
	sip_core_incoming_identity_t copy = identity;
	copy.reserved = 0;
	copy.account_id = 0;
	// The identity starts at byte 320 and fills the snapshot to its end: 320 + 448 = 768.
	static_assert(sizeof(copy) == 448);
	std::memcpy(&s[320], &copy, sizeof(copy));
	sip_core_secure_clear(&copy, sizeof(copy));
	if (lock != nullptr) {
		std::lock_guard<std::mutex> guard(*lock);
		std::memcpy(out, s.data(), s.size());
	}
	else {
		std::memcpy(out, s.data(), s.size());
	}
	sip_core_secure_clear(s.data(), s.size());
}

extern "C" int sip_core_baresip_waiting_policy(uint32_t account,
					       uint32_t notify)
{
	// Accounts count from 1, so account 1 uses entry 0. An account of 0 would wrap round to a huge
	// index.
	if (account < 1 || account > kProductAccounts)
		return -1;
	waiting_notify_policy[account - 1].store(notify != 0);
	return 0;
}

extern "C" void sip_core_baresip_waiting_snapshot(uint8_t *out)
{
	if (out == nullptr)
		return;
	std::lock_guard<std::mutex> guard(shared.lock);
	std::memcpy(out, shared.snapshot, sizeof(shared.snapshot));
}

extern "C" int sip_core_baresip_waiting_action(uint64_t generation,
					       uint64_t token, uint32_t accept)
{
	if (generation == 0 || token == 0)
		return -3;
	std::lock_guard<std::mutex> guard(shared.lock);
	// Checked against the snapshot, since the record belongs to the other thread. Success only
	// means the command is queued for waiting_tick; a second one before that tick gets -3, and so
	// does token 7 once token 8 is ringing.
	if (shared.command != kCommandNone ||
	    get32(&shared.snapshot[20]) != kRinging ||
	    get64(&shared.snapshot[0]) != generation ||
	    get64(&shared.snapshot[8]) != token)
		return -3;
	shared.command = accept != 0 ? kCommandAccept : kCommandReject;
	return 0;
}

bool waiting_can_admit(const struct sip_msg *msg, struct ua *ua)
{
	sip_core_t *core = internal_route.core;
	if (msg == nullptr || ua == nullptr || core == nullptr ||
	    core->call.state != SIP_CORE_CALL_STATE_ACTIVE ||
	    waiting.call != nullptr || waiting.admitting)
		return false;
	// The active call must be the library's only one, so there is never a third.
	if (uag_call_count() != 1 || consult_active() || replacement_pending())
		return false;
	const uint32_t phase = blind_transfer_phase();
	if (phase == 1 || phase == 2)
		return false;
	if (!ua_req_check_origin(ua, msg))
		return false;
	const product_account_entry_t *entry = product_account_find(ua);
	if (entry == nullptr || entry->id < 1 || entry->id > kProductAccounts)
		return false;
	// With the policy off the library's own call limit refuses the call
	// as busy.
	return waiting_notify_policy[entry->id - 1].load();
}

void waiting_admit_begin(struct ua *ua,
			 const sip_core_incoming_identity_t &identity)
{
	sip_core_t *core = internal_route.core;
	const product_account_entry_t *entry = product_account_find(ua);
	release();
	waiting.admitting = true;
	waiting.generation = core != nullptr ? core->call.runtime_generation
					     : 0;
	{
		// Only the serial is shared. The token is then kept in the record without the lock.
		std::lock_guard<std::mutex> guard(shared.lock);
		waiting.token = ++shared.serial;
	}
	waiting.account = entry != nullptr ? entry->id : 0;
	waiting.deadline = tmr_jiffies() + kRingMs;
	waiting.identity = identity;
	waiting.terminal_code = 0;
	waiting.ua = static_cast<struct ua *>(mem_ref(ua));
}

void waiting_admit_end(const struct sip_msg *msg)
{
	// A close event during the admission has released the record and cleared this flag, so nothing
	// is left to do.
	if (!waiting.admitting)
		return;
	// When no incoming event has bound the call yet, it is looked up by its INVITE.
	if (waiting.call == nullptr && waiting.ua != nullptr) {
		struct call *call = ua_find_call_msg(waiting.ua, msg);
		if (call != nullptr)
			bind(call);
	}
	waiting.admitting = false;
	if (waiting.call == nullptr) {
		// The library refused it after all: nothing waits.
		release();
		return;
	}
	// waiting_event holds the ringing state back during admission, so it is told here. If the
	// event is still to come, waiting_event tells it then.
	if (waiting.ready)
		publish(kRinging, 180);
}

bool waiting_event(enum bevent_ev ev, struct bevent *event)
{
	struct call *call = event != nullptr ? bevent_get_call(event) : nullptr;
	if (call == nullptr)
		return false;
	if (waiting.admitting && waiting.call == nullptr &&
	    ev == BEVENT_CALL_INCOMING && call_get_ua(call) == waiting.ua)
		bind(call);
	if (!is_waiting_call(call))
		return false;
	if (ev == BEVENT_CALL_INCOMING) {
		waiting.ready = true;
		if (!waiting.admitting)
			publish(kRinging, 180);
	}
	else if (ev == BEVENT_CALL_CLOSED) {
		if (!waiting.stopping && !waiting.ending) {
			// A final failure status is passed on, such as 603; anything else, such as 0 or 200,
			// is told as 487.
			const uint16_t status = call_scode(call);
			uint32_t code = waiting.terminal_code;
			if (code == 0)
				code = status >= 300 && status <= 699 ? status
								      : 487;
			publish(kEnded, code);
		}
		release();
	}
	// The core never sees the waiting call before its promotion.
	return true;
}

void waiting_tick(sip_core_t *core)
{
	uint32_t command;
	{
		// Taken out before the test below, so a command that finds no call is dropped and cannot
		// hit a later one.
		std::lock_guard<std::mutex> guard(shared.lock);
		command = shared.command;
		shared.command = kCommandNone;
	}
	if (waiting.call == nullptr || waiting.admitting)
		return;
	if (command == kCommandReject) {
		end_call(kBusyHere);
		return;
	}
	const uint64_t now = tmr_jiffies();
	// A repeated accept does not extend the first one's deadline.
	if (command == kCommandAccept && !waiting.promoting) {
		waiting.promoting = true;
		waiting.promote_deadline = now + kPromoteMs;
	}
	// Tested before the deadlines, so a call that can be promoted in the tick where its time runs
	// out still gets through.
	if (core != nullptr && core->call.backend_active == 0 &&
	    (core->call.state == SIP_CORE_CALL_STATE_NONE ||
	     core->call.state == SIP_CORE_CALL_STATE_ENDED ||
	     core->call.state == SIP_CORE_CALL_STATE_FAILED) &&
	    waiting.ready && waiting.promoting) {
		promote(core);
		return;
	}
	if (now >= waiting.deadline ||
	    (waiting.promoting && now >= waiting.promote_deadline))
		end_call(408);
}

void waiting_reset()
{
	if (waiting.call != nullptr) {
		// Keeps the close event from publishing an end; the snapshot is wiped below instead.
		waiting.stopping = true;
		sip_core_baresip_waiting_ua_set(nullptr);
		struct call *call =
			static_cast<struct call *>(mem_ref(waiting.call));
		struct ua *ua = static_cast<struct ua *>(mem_ref(waiting.ua));
		hang_up(call, ua, waiting.instance);
		mem_deref(call);
		mem_deref(ua);
	}
	release();
	std::lock_guard<std::mutex> guard(shared.lock);
	std::memset(shared.snapshot, 0, sizeof(shared.snapshot));
	shared.command = kCommandNone;
}

bool waiting_call(const struct call *call)
{
	return is_waiting_call(call);
}

bool waiting_admitting()
{
	return waiting.admitting;
}
