// Consult (attended) transfer: the current call is held, a second call is
// placed, and the user either returns to the first call or joins the two
// parties with a REFER whose Refer-To names the second call's dialog in a
// Replaces header. Also the receiving end of such a transfer: an incoming
// INVITE whose Replaces names our current call takes its place.
//
// Java only queues commands into consult_shared and reads the "CTR1"
// snapshot; all SIP and call work runs on the worker in the feature tick,
// the event hub and the stack's hooks.
#include "sip_core_baresip_api.h"
#include "sip_core_baresip_product.hpp"
#include "sip_core_baresip_trace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <zintaro/sip_core.h>

#include "sip_core_internal.h"

// Drives a consultation as a phase machine over one record, while a second record tracks an
// incoming call that is to take the current call's place. The exported functions queue one command
// at a time after checking it against the last snapshot, and the tick takes it over, checks it
// again and runs it. The stack's hooks leave their findings as flags for later tick steps, whereas
// call events can change the phase at once. Phase changes go through consult_publish, which
// rewrites the snapshot under consult_lock. The two records themselves have no lock and belong to
// the worker.
consult_record_t consult;
// In use while `original` is set; that pointer is the test for a pending replacement throughout
// the code below.
replacement_record_t replacement;

namespace {

// Written low byte first, so the bytes 43 54 52 31 read as "CTR1" in the snapshot.
constexpr uint32_t kMagic = 0x31525443;
constexpr uint64_t kHoldMs = 15000;
constexpr uint64_t kDialMs = 45000;
constexpr uint64_t kReferMs = 45000;
constexpr uint64_t kPlatformMs = 60000;
constexpr uint64_t kReturnMs = 15000;
constexpr uint64_t kReplacementMs = 15000;
constexpr uint64_t kBlindEndedMs = 35000;
constexpr uint32_t kLocalEnd = 0x080;
// Both limits count characters without the terminator. The buffers in commit are one or two bytes
// larger, so a text that is too long is noticed and refused instead of being sent cut short.
constexpr size_t kReferUriMax = 767;
constexpr size_t kReplacesMax = 511;

// START carries no consultation id, as the worker assigns it; the others must name the running
// one. The values reach consult_action from the caller as plain numbers, so they are part of the
// interface.
enum command : uint32_t {
	CMD_NONE = 0,
	CMD_START = 1,
	CMD_RETURN = 2,
	CMD_TRANSFER = 3,
	CMD_RETRY = 4,
	CMD_DIAL = 5,
};

// Little-endian whatever the host: put(p, 256, 2) writes 00 01.
void put(uint8_t *p, uint64_t v, int bytes)
{
	for (int i = 0; i < bytes; ++i)
		p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get(const uint8_t *p, int bytes)
{
	uint64_t v = 0;
	for (int i = bytes - 1; i >= 0; --i)
		v = v << 8 | p[i];
	return v;
}

void note(const char *line)
{
	sip_core_baresip_note_send(line);
}

void hang_up(struct call *call)
{
	ua_hangup(call_get_ua(call), call, 0, nullptr);
}

// Stops the audio but leaves the call and its dialog up; a later call_update_media is what starts
// it again. Does nothing for NULL or a call without audio.
void audio_halt(struct call *call)
{
	struct audio *au = call != nullptr ? call_audio(call) : nullptr;
	if (au != nullptr)
		audio_stop(au);
}

// The closed flag is kept apart from the pointer because the reference outlives the close event
// until release_step drops it. An open leg therefore needs both tests.
bool original_open()
{
	return consult.original != nullptr && !consult.original_closed;
}
bool target_open()
{
	return consult.target != nullptr && !consult.target_closed;
}

// Derived from the record at publication and not stored there. While the parties talk in phase 5
// with the first call held, bits 0, 1, 3, 4 and 5 are set, which gives 59.
uint32_t flags()
{
	const unsigned p = consult.phase;
	uint32_t f = 0;
	if (consult.held)
		f |= 1u << 0;
	if (consult.established)
		f |= 1u << 1;
	if (consult.refer_submitted)
		f |= 1u << 2;
	if ((p >= 1 && p <= 6) || p == 10 ||
	    ((p == 0 || p == 8) && original_open()))
		f |= 1u << 3;
	if (p == 5 && target_open())
		f |= 1u << 4;
	if ((p == 3 || p == 4 || p == 5 || p == 7 || p == 15) && target_open())
		f |= 1u << 5;
	if (p == 13 && consult.platform_completed)
		f |= 1u << 6;
	return f;
}

// Whole snapshot from the record; the caller holds consult_lock.
void snapshot_build_locked(uint32_t f)
{
	// Built from zero each time, so no bytes of a longer earlier number remain. The number takes
	// up to 64 bytes at offset 64 with no terminator, and a reader needs the length at offset 60.
	// The revision grows with each build, even when the other fields repeat.
	uint8_t *s = consult_shared.snapshot;
	std::memset(s, 0, sizeof(consult_shared.snapshot));
	put(s, kMagic, 4);
	put(s + 4, 1, 2);
	put(s + 6, 256, 2);
	put(s + 8, consult.phase, 4);
	put(s + 12, consult.outcome, 4);
	put(s + 16, consult.reason, 4);
	put(s + 20, f, 4);
	put(s + 24, ++consult_shared.revision, 8);
	put(s + 32, consult.id, 8);
	put(s + 40, consult.generation, 8);
	put(s + 48, consult.call_id, 8);
	put(s + 56, consult.code, 4);
	const size_t n = strnlen(consult.target_user, 64);
	put(s + 60, n, 4);
	std::memcpy(s + 64, consult.target_user, n);
	put(s + 128, consult.target_instance, 8);
}

// Takes consult_lock itself, so it must not be called with that lock held. Incrementing first
// leaves 0 to mean that there is no consultation.
uint64_t next_id()
{
	std::lock_guard<std::mutex> g(consult_lock);
	return ++consult_shared.serial;
}

uint64_t next_transfer_id()
{
	std::lock_guard<std::mutex> g(blind_lock);
	return ++blind_shared.serial;
}

void set_media_busy(bool busy)
{
	std::lock_guard<std::mutex> g(blind_lock);
	blind_shared.media_busy = busy;
}

// Drops the record's references and wipes it (no publication).
void record_wipe()
{
	// mem_deref accepts NULL, so a partly filled record can be wiped too. Legs are not hung up
	// here, and once the id is 0 consult_event ignores whatever they still report.
	mem_deref(consult.original);
	mem_deref(consult.target);
	mem_deref(consult.closing_dialog);
	mem_deref(consult.ua);
	consult = consult_record_t{};
}

// Copies a terminated text; false (and the text cut short) when it does
// not fit.
bool text_copy(char *out, size_t size, const char *text)
{
	// strnlen stops at `size`, so a result equal to `size` means the text does not fit. With size
	// 4, "abc" is copied whole, while "abcd" becomes "abc" and returns false. NULL counts as an
	// empty text; size must be at least 1.
	const size_t n = text != nullptr ? strnlen(text, size) : 0;
	const size_t kept = n < size ? n : size - 1;
	std::memcpy(out, text != nullptr ? text : "", kept);
	out[kept] = '\0';
	return n < size;
}

// Hands `err` back unchanged, so that a call_modify result can be logged and tested in one
// expression.
int modify_note(unsigned phase, int err)
{
	char line[96];
	(void)std::snprintf(line, sizeof(line),
			    "CONSULT_MODIFY stage=CALL_RETURN phase=%u err=%d",
			    phase, err);
	note(line);
	return err;
}

void consult_return(unsigned reason, unsigned code);

// Takes the record's own reference. It runs from the outgoing event, or from dial_target when no
// event came, and the NULL test at both places prevents a second reference.
void target_bind(struct call *call)
{
	consult.target = static_cast<struct call *>(mem_ref(call));
	consult.target_instance = call_product_instance_id_v1(call);
	product_select_media(call);
}

// Returns 0 or an errno value and does not undo anything itself: on failure dial_or_return starts
// the return, which also hangs up a target that was already bound.
int dial_target(const char *text)
{
	char user[65], uri[768];
	if (!blind_target(consult.ua, text, std::strlen(text), user, uri))
		return EINVAL;
	// The held call must be the sole one, or the new call would be a third.
	if (uag_call_count() != 1)
		return EBUSY;
	audio_halt(consult.original);
	// Lets consult_event recognise the call that ua_connect is about to create. The flag stays set
	// until the record is wiped, which is why the event also tests the phase and the target.
	consult.dialing = true;
	consult.deadline = tmr_jiffies() + kDialMs;
	(void)text_copy(consult.target_user, sizeof(consult.target_user), user);
	if (!text_copy(consult.target_uri, sizeof(consult.target_uri), uri))
		return EINVAL;
	// Must come before ua_connect: the outgoing event can arrive while that function is still
	// running, and it binds the target in phase 3 alone.
	consult_publish(3, 1, 1, 0);
	struct call *call = nullptr;
	const int err = ua_connect(consult.ua, &call, nullptr,
				   consult.target_uri, VIDMODE_OFF);
	if (err != 0)
		return err;
	if (call == nullptr)
		return EPROTO;
	// Usually bound by the outgoing event already.
	if (consult.target == nullptr)
		target_bind(call);
	return 0;
}

void dial_or_return(const char *text)
{
	if (dial_target(text) != 0)
		consult_return(5, 500);
}

// Starts the way back to the first call; returning_step completes it over later ticks. A repeated
// request is ignored while `returning` is set, so the first reason wins, for example when the
// target's close is followed by an error from ua_connect.
void consult_return(unsigned reason, unsigned code)
{
	if (!consult_active() || consult.returning)
		return;
	// There is no call to go back to, so the consultation ends here. Phase 12 is published before
	// the hang-up because it makes the record inactive, and the target's close event then does not
	// come back into this function.
	if (!original_open()) {
		consult.held = false;
		consult.deadline = 0;
		consult_publish(12, 2, 3, code);
		if (target_open())
			hang_up(consult.target);
		return;
	}
	// Set before the hang-up below for the same reason: the target's close must not start a second
	// return.
	consult.returning = true;
	consult.return_reason = reason;
	consult.return_code = code;
	consult.deadline = tmr_jiffies() + kReturnMs;
	// Reason 2 is the return the user asked for and gets outcome 2; other reasons get 3.
	consult_publish(9, reason == 2 ? 2 : 3, reason, code);
	if (target_open()) {
		// Keeps the target's dialog alive past its call, so that the session-closed hook can be
		// matched by pointer. Until that hook reports it, closing_pending holds back the re-INVITE
		// to the first call.
		struct sip_dialog *dlg = call_product_dialog_v1(consult.target);
		if (dlg != nullptr && consult.closing_dialog == nullptr) {
			consult.closing_dialog =
				static_cast<struct sip_dialog *>(mem_ref(dlg));
			consult.closing_pending = true;
			note("CONSULT_CLEANUP stage=WAIT_SESSION");
		}
		hang_up(consult.target);
	}
}

// The REFER naming the consultation call's dialog, sent to `original`.
bool commit(sip_core_t *core)
{
	if (core == nullptr || !target_open() || !consult.established ||
	    !original_open())
		return false;
	// The tags are swapped because the value is read by the target's side: our remote tag is its
	// own tag and goes into to-tag. Call-ID abc, remote tag r1 and local tag l1 give
	// "abc;to-tag=r1;from-tag=l1".
	struct sip_dialog *dlg = call_product_dialog_v1(consult.target);
	if (dlg == nullptr)
		return false;
	char value[kReplacesMax + 2];
	const int n = std::snprintf(value, sizeof(value),
				    "%s;to-tag=%s;from-tag=%s",
				    sip_dialog_callid(dlg),
				    sip_dialog_rtag(dlg), sip_dialog_ltag(dlg));
	if (n < 1 || static_cast<size_t>(n) > kReplacesMax ||
	    !replaces_parts(std::string_view(value, n), nullptr))
		return false;
	// The value sits inside the Refer-To URI, where its own separators would be read as part of
	// that URI, so it is escaped first.
	char escaped[kReferUriMax + 1];
	size_t escaped_size = 0;
	if (!replaces_escape(std::string_view(value, n), escaped,
			     sizeof(escaped), &escaped_size))
		return false;
	char uri[kReferUriMax + 2];
	const int u = std::snprintf(uri, sizeof(uri), "%s?Replaces=%s",
				    consult.target_uri, escaped);
	if (u < 1 || static_cast<size_t>(u) > kReferUriMax)
		return false;
	if (blind_begin(consult.original, 1, consult.target_user, uri,
			core->call) != 0) {
		// blind_begin may have filled its record before failing. Closing that record here keeps it
		// from counting as a running transfer, which would refuse a later start.
		if (blind.id != 0 && blind.phase <= 2)
			blind_fail(500);
		return false;
	}
	// The id is stored before the publication and the subscription, since refer_step and
	// consult_platform_enter accept a transfer only when it equals refer_id.
	blind.attended = true;
	consult.refer_submitted = true;
	consult.refer_id = blind.id;
	consult.deadline = tmr_jiffies() + kReferMs;
	consult_publish(7, 1, 1, 0);
	if (blind_subscribe() != 0) {
		// The id test spares a transfer record that blind_subscribe has already wiped or replaced.
		if (blind.id == consult.refer_id)
			blind_fail(500);
		return false;
	}
	return true;
}

// Legs hung up after a completed transfer or the platform's timeout.
void final_cleanup()
{
	// Ends what is still open of both legs, the consultation call first. Callers publish phase 13
	// beforehand, so the close events find an inactive record and start no return.
	const bool platform = consult.platform_completed;
	if (target_open()) {
		if (platform)
			note("CONSULT_PLATFORM stage=TIMEOUT_BYE leg=CONSULT "
			     "timeout_s=60");
		hang_up(consult.target);
	}
	if (original_open()) {
		if (platform)
			note("CONSULT_PLATFORM stage=TIMEOUT_BYE leg=ORIGINAL "
			     "timeout_s=60");
		hang_up(consult.original);
	}
}

// The queueing function has already answered 0, so a refusal can be told only through the
// snapshot. It gets a fresh id and the terminal phase 14, and the record keeps no calls, which
// leaves the next start free.
void refused_start(uint64_t generation, uint64_t call_id, const char *text)
{
	record_wipe();
	consult.generation = generation;
	consult.call_id = call_id;
	consult.id = next_id();
	(void)text_copy(consult.target_user, sizeof(consult.target_user), text);
	consult_publish(14, 3, 6, 481);
}

void start(sip_core_t *core, uint64_t generation, uint64_t call_id,
	   const char *text)
{
	// A start during an active consultation is dropped without publication, so the running one's
	// snapshot stays intact.
	if (consult_active())
		return;
	struct call *call = core != nullptr
				    ? sip_core_baresip_blind_current(core)
				    : nullptr;
	// The caller named a call when it queued the command, and by this tick it may have ended or
	// been replaced; hence the comparison of generation and call id. The other tests keep out
	// anything else that would change the same session or add a second call.
	if (call == nullptr || core->call.runtime_generation != generation ||
	    core->call.call_id != call_id || system_hold_active() ||
	    blind.phase == 1 || blind.phase == 2 || blind.restore_pending ||
	    replacement.original != nullptr || uag_call_count() != 1 ||
	    !call_sdp_change_allowed(call)) {
		refused_start(generation, call_id, text);
		return;
	}
	record_wipe();
	consult.original = static_cast<struct call *>(mem_ref(call));
	consult.ua = static_cast<struct ua *>(mem_ref(call_get_ua(call)));
	consult.generation = generation;
	consult.call_id = call_id;
	consult.id = next_id();
	(void)text_copy(consult.target_user, sizeof(consult.target_user), text);
	// The answer to the hold re-INVITE is awaited for 15 s; phase 2 follows from held_step, not
	// from here.
	consult.deadline = tmr_jiffies() + kHoldMs;
	consult_publish(1, 1, 1, 0);
	audio_halt(call);
	call_set_media_direction(call, SDP_SENDONLY, SDP_INACTIVE);
	// Even a hold that could not be sent goes through the return, which submits sendrecv again and
	// undoes the direction set above.
	if (modify_note(1, call_modify(call)) != 0)
		consult_return(6, 500);
}

// Copies the command and empties the slot under the lock, then works without it. consult_publish
// takes the same non-recursive mutex, so running a command inside the block would deadlock.
void intake(sip_core_t *core)
{
	uint32_t cmd;
	uint64_t generation, call_id, id;
	char target[65];
	{
		std::lock_guard<std::mutex> g(consult_lock);
		cmd = consult_shared.command;
		generation = consult_shared.generation;
		call_id = consult_shared.call_id;
		id = consult_shared.id;
		std::memcpy(target, consult_shared.target, sizeof(target));
		target[sizeof(target) - 1] = '\0';
		consult_shared.command = CMD_NONE;
		consult_shared.generation = 0;
		consult_shared.call_id = 0;
		consult_shared.id = 0;
		consult_shared.target[0] = '\0';
	}
	if (cmd == CMD_START) {
		start(core, generation, call_id, target);
		return;
	}
	// Drops a command meant for an earlier consultation, such as a return queued just before that
	// one ended.
	if (cmd == CMD_NONE || id != consult.id || !consult_active())
		return;
	// The phase was checked at queueing, but events may have moved it since. A transfer queued in
	// phase 5 does nothing if the target hung up before this tick.
	const unsigned p = consult.phase;
	if (cmd == CMD_DIAL && p == 2) {
		dial_or_return(target);
	}
	else if (cmd == CMD_RETURN && p <= 6) {
		consult_return(2, 0);
	}
	else if (cmd == CMD_TRANSFER && p == 5) {
		if (!commit(core))
			consult_return(9, 500);
	}
	else if (cmd == CMD_RETRY && p == 10) {
		// The failed return left `returning` set, which would make consult_return exit at once.
		// Clearing both flags allows one more re-INVITE, and the stored reason and code keep the
		// original cause visible.
		consult.returning = false;
		consult.resume_submitted = false;
		consult_return(consult.return_reason, consult.return_code);
	}
}

void modify_failure_step()
{
	// A failure counts in the phase in which it was noted. A late result of the hold re-INVITE
	// must not fail the return that has begun in the meantime.
	if (consult.modify_failure == 0 ||
	    consult.modify_failure_phase != consult.phase) {
		consult.modify_failure = 0;
		return;
	}
	const unsigned code = consult.modify_failure;
	consult.modify_failure = 0;
	if (consult.phase == 1) {
		// Clears an answer noted earlier, so that held_step cannot take the failed hold for a
		// success.
		consult.hold_answer = false;
		consult_return(6, code);
	}
	else if (consult.phase == 9) {
		consult.resume_answer = false;
		// Phase 10 has no time limit: the first call stays as it is until a retry arrives or the
		// call ends.
		consult.deadline = 0;
		consult_publish(10, 3, 8, code);
	}
}

// Without a number the consultation waits in phase 2, with no deadline, for CMD_DIAL. With one it
// goes straight on to dialling.
void held_step()
{
	if (consult.phase != 1 || !consult.hold_answer || !original_open())
		return;
	consult.held = true;
	consult.deadline = 0;
	consult_publish(2, 1, 1, 200);
	if (consult.target_user[0] != '\0') {
		char text[65];
		// Works on a copy because dial_target rewrites consult.target_user.
		std::memcpy(text, consult.target_user, sizeof(text));
		dial_or_return(text);
	}
}

// Follows the attended REFER by what the transfer published: its record
// is wiped at its own deadline right after its last publication.
void refer_step()
{
	if (consult.phase != 7 || consult.refer_id == 0)
		return;
	// Reads the published transfer snapshot under blind_lock: phase at offset 12, code at 16, id
	// at 32. Acting after the block matters, as the steps below can end calls and publish.
	uint64_t id;
	uint32_t bphase, bcode;
	{
		std::lock_guard<std::mutex> g(blind_lock);
		const uint8_t *b = blind_shared.snapshot;
		id = get(b + 32, 8);
		bphase = static_cast<uint32_t>(get(b + 12, 4));
		bcode = static_cast<uint32_t>(get(b + 16, 4));
	}
	if (id != consult.refer_id)
		return;
	if (bphase == 3) {
		consult_publish(13, 4, 1, bcode);
		consult.held = false;
		// After consult_platform_enter the legs stay up until the other side closes them or the 60
		// s deadline passes; otherwise they are hung up now.
		if (!consult.platform_completed) {
			consult.deadline = 0;
			final_cleanup();
		}
	}
	else if (bphase == 4) {
		// The transfer record may be wiped already, so its rejected mark is used only when the id
		// still agrees. A rejected REFER gives reason 9, a 408 gives 11 and other failures give
		// 10.
		const bool rejected = blind.id == id && blind.refer_rejected;
		const unsigned reason = rejected ? 9 : bcode == 408 ? 11 : 10;
		consult_return(reason, bcode);
	}
	else if (bphase == 5) {
		// The result is unknown, so neither leg is touched: the parties may be connected already.
		// The record stays active while a leg is open.
		consult_publish(15, 5, 12, bcode);
		consult.deadline = 0;
	}
}

void returning_step()
{
	if (consult.phase != 9)
		return;
	const uint64_t now = tmr_jiffies();
	// Time spent in a system hold does not count: the deadline moves along, and the full 15 s are
	// available afterwards.
	if (system_hold_active()) {
		consult.deadline = now + kReturnMs;
		return;
	}
	// The re-INVITE waits until the target is closed, its session has finished and the first
	// call's dialog allows a change. The condition is tried again at each tick until the deadline.
	if (!consult.resume_submitted && !target_open() &&
	    !consult.closing_pending && consult.deadline != 0 &&
	    now < consult.deadline && original_open() &&
	    call_sdp_change_allowed(consult.original)) {
		consult.resume_submitted = true;
		call_set_media_direction(consult.original, SDP_SENDRECV,
					 SDP_INACTIVE);
		if (modify_note(9, call_modify(consult.original)) != 0) {
			consult.deadline = 0;
			consult_publish(10, 3, 8, 500);
			return;
		}
	}
	if (!consult.resume_answer)
		return;
	// Reached once the hook saw an answer with sendrecv on both sides, usually some ticks after
	// the re-INVITE.
	consult.held = false;
	consult.returning = false;
	consult.deadline = 0;
	if (consult.return_reason == 2)
		consult_publish(11, 2, 2, consult.return_code);
	else
		consult_publish(14, 3, consult.return_reason,
				consult.return_code);
	// Must follow the publication, because consult_publish stops the first call's audio in phases
	// above 8. In the other order the user would be back on a silent call.
	product_select_media(consult.original);
	(void)call_update_media(consult.original);
}

void deadline_step()
{
	if (consult.deadline == 0 || tmr_jiffies() < consult.deadline)
		return;
	const unsigned p = consult.phase;
	if (p == 13 && consult.platform_completed) {
		final_cleanup();
		return;
	}
	if (p == 9) {
		// The text tells which wait ran out: the target's session, the answer to the re-INVITE, or
		// the chance to send it.
		note(consult.closing_pending
			     ? "CONSULT_MODIFY stage=CLEANUP_TIMEOUT code=408"
		     : consult.resume_submitted
			     ? "CONSULT_MODIFY stage=RESPONSE_TIMEOUT code=408"
			     : "CONSULT_MODIFY stage=SDP_WAIT_TIMEOUT code=408");
		consult.deadline = 0;
		consult_publish(10, 3, 8, 408);
		return;
	}
	// No final word on the REFER within 45 s. The transfer may still have worked, so phase 15 is
	// published instead of taking the first call back.
	if (p == 7) {
		consult.deadline = 0;
		consult_publish(15, 5, 11, 408);
		return;
	}
	// Covers an unanswered hold (15 s) and an unanswered dial (45 s). A dial started at 100000 ms
	// returns with code 408 at the first tick from 145000 ms on.
	if (consult_active()) {
		consult.deadline = 0;
		consult_return(11, 408);
	}
}

void release_step()
{
	// References are dropped here, after the other steps, so those can still use the calls.
	// target_closed stays set afterwards and keeps consult_event from binding a later outgoing
	// call as a new target.
	if (consult.target != nullptr && consult.target_closed)
		consult.target =
			static_cast<struct call *>(mem_deref(consult.target));
	const bool platform = consult.platform_completed && consult.phase == 13;
	if (consult.original != nullptr &&
	    (consult.original_closed || (!consult_active() && !platform)))
		consult.original =
			static_cast<struct call *>(mem_deref(consult.original));
	// The deadline also marks the platform wait as running, so clearing it makes this happen once.
	// It then lets new consultations be queued again.
	if (platform && consult.deadline != 0 && consult.original == nullptr &&
	    consult.target == nullptr) {
		consult.deadline = 0;
		set_media_busy(false);
	}
}

// Makes the established replacing call the core's call in place of the
// replaced one, publishes the transfer and, when asked, ends the replaced
// call; false when there is nothing to promote or the core refused.
bool replacement_promote(sip_core_t *core, bool hang_up_original)
{
	// Can be called repeatedly: until the replacing call is established it returns false and
	// changes nothing.
	replacement_record_t &r = replacement;
	if (core == nullptr || r.target == nullptr || !r.established ||
	    r.target_closed || r.promoted ||
	    sip_core_baresip_blind_promote(
		    core, r.original, r.target,
		    call_product_instance_id_v1(r.target)) != 0)
		return false;
	// Set before the hang-up below, whose close event would otherwise try the promotion again.
	r.promoted = true;
	product_select_media(r.target);
	// Reuses the transfer record to show the finished replacement as an incoming transfer, with an
	// id from the same series as outgoing ones.
	blind_reset();
	blind.direction = 2;
	blind.replacement_incoming = true;
	blind.id = next_transfer_id();
	blind.generation = core->call.runtime_generation;
	blind.call_id = core->call.call_id;
	(void)text_copy(blind.target_user, sizeof(blind.target_user), r.peer);
	blind.deadline = tmr_jiffies() + kBlindEndedMs;
	blind_publish(3, 200);
	if (hang_up_original)
		hang_up(r.original);
	note("CONSULT_REPLACES result=SUCCEEDED");
	return true;
}

// Answers the replacing call, promotes it once established and clears the record at the end. Each
// step depends on flags that replacement_event sets.
void replacement_tick(sip_core_t *core)
{
	replacement_record_t &r = replacement;
	if (r.original == nullptr)
		return;
	if (r.target != nullptr && r.accepted && !r.answered &&
	    !r.target_closed && call_state(r.target) == CALL_STATE_INCOMING) {
		// Set before answering, so a failed answer is not tried again at the next tick.
		r.answered = true;
		if (call_answer(r.target, 200, VIDMODE_OFF) != 0)
			ua_hangup(call_get_ua(r.target), r.target, 500,
				  "Server Internal Error");
	}
	if (!r.old_closed)
		(void)replacement_promote(core, true);
	if (r.old_closed || r.target_closed || r.promoted ||
	    tmr_jiffies() >= r.deadline) {
		// The replacement failed or timed out while the old call is still up, so that call gets
		// back the audio that the prepare hook stopped. The extra reference keeps it valid across
		// replacement_reset, which drops the record's own.
		const bool restore = !r.old_closed && !r.promoted;
		struct call *original = restore ? static_cast<struct call *>(
							  mem_ref(r.original))
						: nullptr;
		replacement_reset();
		if (original != nullptr) {
			(void)call_update_media(original);
			mem_deref(original);
		}
	}
}

// Exactly one Replaces header is accepted. The value points into the message and is valid only as
// long as the message is.
bool msg_replaces(const struct sip_msg *msg, struct pl *value)
{
	if (sip_msg_hdr_count(msg, SIP_HDR_REPLACES) != 1)
		return false;
	const struct sip_hdr *h = sip_msg_hdr(msg, SIP_HDR_REPLACES);
	if (h == nullptr)
		return false;
	*value = h->val;
	return true;
}

void reject(const struct sip_msg *msg)
{
	(void)sip_treply(nullptr, uag_sip(), msg, 481,
			 "Call/Transaction Does Not Exist");
	note("CONSULT_REPLACES result=REJECTED");
}

bool str_is(const char *a, std::string_view b)
{
	// The lengths are compared first, so a tag that is merely a prefix of the other does not
	// match.
	return a != nullptr && std::strlen(a) == b.size() &&
	       std::memcmp(a, b.data(), b.size()) == 0;
}

// The caller holds consult_lock. The phase is returned even when `*valid` is false, so both must
// be checked. A command still waiting makes the new one invalid instead of being overwritten.
uint32_t command_valid_phase(uint64_t generation, uint64_t call_id, uint64_t id,
			     bool *valid)
{
	const uint8_t *s = consult_shared.snapshot;
	*valid = generation != 0 && call_id != 0 && id != 0 &&
		 consult_shared.command == CMD_NONE && get(s + 32, 8) == id &&
		 get(s + 40, 8) == generation && get(s + 48, 8) == call_id;
	return static_cast<uint32_t>(get(s + 8, 4));
}

} // namespace

bool consult_active()
{
	if (consult.id == 0)
		return false;
	// Phases 11 to 14 are final. Phase 15 is final for the transfer, but the record still has work
	// while one of its legs is open.
	const unsigned p = consult.phase;
	return (p >= 1 && p <= 10) ||
	       (p == 15 && (original_open() || target_open()));
}

void consult_publish(unsigned phase, unsigned outcome, unsigned reason,
		     unsigned code)
{
	// The fields are stored first because flags() and the snapshot are computed from them.
	consult.phase = phase;
	consult.outcome = outcome;
	consult.reason = reason;
	consult.code = code;
	// Also applies to the final phases 11 and 14, so whoever returns to the first call must start
	// its audio after publishing.
	if (original_open() && (phase == 7 || phase > 8))
		audio_halt(consult.original);
	const uint32_t f = flags();
	{
		std::lock_guard<std::mutex> g(consult_lock);
		snapshot_build_locked(f);
	}
	char line[128];
	(void)std::snprintf(line, sizeof(line),
			    "CONSULT_TRANSFER phase=%u outcome=%u reason=%u "
			    "code=%u flags=%u",
			    phase, outcome, reason, code, f);
	note(line);
}

bool consult_platform_enter(uint64_t transfer_id)
{
	// Applies solely to the transfer this consultation submitted, while its result is still
	// awaited.
	if (transfer_id == 0 || consult.phase != 7 ||
	    consult.refer_id != transfer_id || consult.original == nullptr ||
	    hold_music_direct(consult.original) ||
	    blind.cancel_token[0] != '\0')
		return false;
	consult.platform_completed = true;
	// Replaces the 45 s REFER deadline. From here both legs remain as signalling without local
	// audio, and media_busy makes new starts fail with -12.
	consult.deadline = tmr_jiffies() + kPlatformMs;
	set_media_busy(true);
	for (struct call *leg : {consult.original, consult.target}) {
		if (leg == nullptr || call_audio(leg) == nullptr)
			continue;
		audio_mute(call_audio(leg), true);
		audio_stop(call_audio(leg));
	}
	note("CONSULT_PLATFORM stage=LOCAL_AUDIO_STOPPED timeout_s=60");
	return true;
}

bool consult_platform_running()
{
	return consult.platform_completed && consult.phase <= 13 &&
	       consult.deadline != 0;
}

void consult_tick(sip_core_t *core)
{
	// The order matters. A failure is handled before the answer flags are read, answers come
	// before the deadline so that one noted in time is not called a timeout, and releasing comes
	// last because the other steps use the calls.
	replacement_tick(core);
	intake(core);
	modify_failure_step();
	held_step();
	refer_step();
	returning_step();
	deadline_step();
	release_step();
}

void consult_reset()
{
	if (consult_active()) {
		consult.held = false;
		consult_publish(12, 2, 3, 487);
	}
	// Set before the hang-up, so that the target's close starts no return. The first call is not
	// hung up here; the record only lets go of it.
	consult.stopping = true;
	if (target_open())
		hang_up(consult.target);
	record_wipe();
	// A command left in the slot would block later ones, which require it to be empty.
	std::lock_guard<std::mutex> g(consult_lock);
	consult_shared.command = CMD_NONE;
	consult_shared.generation = 0;
	consult_shared.call_id = 0;
	consult_shared.id = 0;
	consult_shared.target[0] = '\0';
}

void replacement_reset()
{
	// Keeps a close during the hang-up from promoting anything. A promoted target is left alone,
	// as it is the core's call by then.
	replacement.stopping = true;
	if (replacement.target != nullptr && !replacement.target_closed &&
	    !replacement.promoted)
		hang_up(replacement.target);
	mem_deref(replacement.original);
	mem_deref(replacement.target);
	mem_deref(replacement.ua);
	replacement = replacement_record_t{};
}

// True for the target's events, which are dealt with here. The close of the first call is handled
// too but returns false.
bool consult_event(enum bevent_ev ev, struct bevent *event)
{
	struct call *call = event != nullptr ? bevent_get_call(event) : nullptr;
	if (call == nullptr || consult.id == 0)
		return false;
	// Only the call our own dial is placing right now: a later call of
	// the user's is none of the consultation's business.
	if (ev == BEVENT_CALL_OUTGOING && consult.dialing &&
	    consult.phase == 3 && consult.target == nullptr &&
	    !consult.target_closed && call != consult.original &&
	    call_get_ua(call) == consult.ua) {
		target_bind(call);
		return true;
	}
	if (call == consult.target) {
		switch (ev) {
		case BEVENT_CALL_RINGING:
			if (consult.phase == 3)
				consult_publish(3, 1, 1, 180);
			break;
		case BEVENT_CALL_PROGRESS:
			(void)call_update_media(call);
			if (consult.phase == 3)
				consult_publish(3, 1, 1, 183);
			break;
		case BEVENT_CALL_ESTABLISHED:
			if (consult.phase == 3) {
				// Required by commit. The deadline is cleared because the talk with the target has
				// no time limit.
				consult.established = true;
				consult.deadline = 0;
				consult_publish(5, 1, 1, 200);
			}
			break;
		case BEVENT_CALL_CLOSED: {
			if (consult.target_closed)
				break;
			consult.target_closed = true;
			// A target that is busy in phase 3 gives reason 5 and code 486. A normal end after the
			// answer has a status below 300, which is reported as reason 4 with 487. In phase 7
			// the close is left to refer_step, since the target may drop this leg once the
			// transfer works.
			const unsigned status = call_scode(call);
			if (consult_active() && !consult.stopping &&
			    !consult.returning && consult.phase != 7)
				consult_return(consult.established ? 4 : 5,
					       status >= 300 ? status : 487);
			break;
		}
		default:
			break;
		}
		return true;
	}
	if (call == consult.original && ev == BEVENT_CALL_CLOSED &&
	    !consult.original_closed) {
		consult.original_closed = true;
		consult.held = false;
		if (!consult_active() || consult.stopping)
			return false;
		const sip_core_t *core = internal_route.core;
		const bool by_user = core != nullptr &&
				     (core->call.flags & kLocalEnd) != 0;
		// The transfer has already succeeded but the tick has not seen it yet, so this close is
		// its expected result and not a lost call.
		if (blind.id != 0 && blind.id == consult.refer_id &&
		    blind.phase == 3) {
			consult_publish(13, 4, 1, blind.code);
			if (!consult.platform_completed) {
				consult.deadline = 0;
				final_cleanup();
			}
		}
		else if (by_user || consult.phase != 7) {
			// Published first: in phase 12 the record is inactive, and the target's close changes
			// nothing more.
			consult_publish(12, 2, 3, 487);
			consult.deadline = 0;
			if (target_open())
				hang_up(consult.target);
		}
		else {
			if (target_open())
				hang_up(consult.target);
			// The other party left while the REFER was pending, so the phase stays 7 and the
			// result is still awaited. Publishing the same values again refreshes the flags.
			consult_publish(7, consult.outcome, consult.reason,
					consult.code);
		}
	}
	return false;
}

bool replacement_event(enum bevent_ev ev, struct bevent *event)
{
	struct call *call = event != nullptr ? bevent_get_call(event) : nullptr;
	replacement_record_t &r = replacement;
	if (call == nullptr || r.original == nullptr)
		return false;
	if (call == r.target) {
		// Events only set flags here; answering and the usual promotion happen in
		// replacement_tick.
		if (ev == BEVENT_CALL_INCOMING)
			r.accepted = true;
		else if (ev == BEVENT_CALL_ESTABLISHED)
			r.established = true;
		else if (ev == BEVENT_CALL_CLOSED)
			r.target_closed = true;
		// Once promoted, the call is the core's own and its events are no longer claimed.
		return !r.promoted;
	}
	if (call == r.original && ev == BEVENT_CALL_CLOSED && !r.old_closed) {
		r.old_closed = true;
		// The transferor may end the replaced dialog as soon as it
		// learns the replacing call is up, before our tick promoted
		// it. That end must not take the replacing call along: it
		// takes the old call's place now, as at the tick (the core
		// then follows the new call and ignores the old one's close).
		// A hang-up by our own user still ends both.
		sip_core_t *core = internal_route.core;
		const bool by_user = core != nullptr &&
				     (core->call.flags & 0x080) != 0;
		if (!r.promoted && !r.stopping && !by_user)
			(void)replacement_promote(core, false);
		if (!r.promoted && !r.stopping && r.target != nullptr &&
		    !r.target_closed)
			hang_up(r.target);
	}
	return false;
}

bool replacement_target(const struct call *call)
{
	return call != nullptr && call == replacement.target;
}

bool replacement_pending()
{
	return replacement.original != nullptr;
}

bool replacement_original(const struct call *call)
{
	return call != nullptr && call == replacement.original &&
	       replacement.target != nullptr && !replacement.target_closed;
}

void product_replaces_receive(const struct sip_msg *msg,
			      struct sipsess_sock *sock)
{
	struct pl value = PL_INIT;
	struct ua *ua = uag_find_msg(msg);
	sip_core_t *core = internal_route.core;
	struct call *current = core != nullptr
				       ? sip_core_baresip_blind_current(core)
				       : nullptr;
	// Accepts an INVITE outside a dialog, from the expected origin, whose Replaces names the
	// current call, and only while no other call, consultation, transfer or replacement is under
	// way. Failing a test gives 481 and leaves the call alone.
	if (!msg_replaces(msg, &value) || pl_isset(&msg->to.tag) ||
	    ua == nullptr || !ua_req_check_origin(ua, msg) ||
	    current == nullptr ||
	    sip_product_replaces_match_v1(ua_calls(ua), &value) != current ||
	    consult_active() || blind.phase == 1 || blind.phase == 2 ||
	    replacement.original != nullptr || uag_call_count() != 1) {
		reject(msg);
		return;
	}
	// Filled before the INVITE is passed on, because the requirement and prepare hooks compare
	// against it.
	replacement = replacement_record_t{};
	replacement.original = static_cast<struct call *>(mem_ref(current));
	replacement.ua = static_cast<struct ua *>(mem_ref(ua));
	replacement.deadline = tmr_jiffies() + kReplacementMs;
	struct config *cfg = conf_config();
	const uint32_t limit = cfg != nullptr ? cfg->call.max_calls : 0;
	// The limit is raised just for this one request, so the replacing call is not refused as one
	// too many; other incoming calls keep the configured limit.
	if (cfg != nullptr)
		cfg->call.max_calls = 2;
	sipsess_conn_handler(msg, sock);
	if (cfg != nullptr)
		cfg->call.max_calls = limit;
	// The prepare hook took no call from this INVITE, so there is nothing to wait for.
	if (replacement.target == nullptr)
		replacement_reset();
}

// What the rest of the layer reads of the consultation.
struct call *consult_original()
{
	return consult.original;
}
unsigned consult_phase()
{
	return consult.phase;
}
bool consult_held()
{
	return consult.held;
}
bool consult_returning()
{
	return consult.returning;
}
bool consult_original_call(const struct call *call)
{
	return call != nullptr && consult_active() && call == consult.original;
}
// The core keeps following the first call during a consultation, so its audio requests are
// redirected here to the target while that is open. NULL means the call has no part in a
// consultation.
struct call *consult_audio_call(struct call *call)
{
	if (!consult_original_call(call))
		return nullptr;
	return target_open() && !consult.returning ? consult.target : call;
}
bool consult_completion_call(const struct call *call)
{
	return call != nullptr && consult_platform_running() &&
	       (call == consult.original || call == consult.target);
}
void consult_mute_follow(struct call *call, bool muted)
{
	if (!consult_original_call(call) || !target_open() ||
	    call_audio(consult.target) == nullptr)
		return;
	audio_mute(call_audio(consult.target), muted);
}
// Outside a consultation the call itself is returned. During one, tones go to the established
// target or nowhere: NULL with `*busy` set keeps them from reaching the held party.
struct call *consult_dtmf_target(struct call *call, bool *busy)
{
	if (busy != nullptr)
		*busy = false;
	if (!consult_original_call(call))
		return call;
	if (!target_open() ||
	    call_state(consult.target) != CALL_STATE_ESTABLISHED) {
		if (busy != nullptr)
			*busy = true;
		return nullptr;
	}
	return consult.target;
}

extern "C" {

void sip_product_consult_answer_v1(struct call *call, const struct sip_msg *msg)
{
	if (call == nullptr || msg == nullptr)
		return;
	// These two get each answer before the filter below, since they track re-INVITEs of their own.
	blind_answer(call, msg);
	system_hold_answer(call, msg);
	if (call != consult.original || !consult_active() || msg->scode < 200 ||
	    msg->scode > 299)
		return;
	const struct sdp_media *m =
		call_audio(call) != nullptr
			? stream_sdpmedia(audio_strm(call_audio(call)))
			: nullptr;
	// 99 stands for a call without audio and equals none of the SDP directions, so neither test
	// below can succeed.
	const unsigned local = m != nullptr ? sdp_media_ldir(m) : 99;
	const unsigned remote = m != nullptr ? sdp_media_rdir(m) : 99;
	char line[96];
	(void)std::snprintf(line, sizeof(line),
			    "CONSULT_SDP phase=%u code=%u local=%u remote=%u",
			    consult.phase, msg->scode, local, remote);
	note(line);
	// A 2xx alone is not enough. If the answer leaves the stream in another direction, the flag
	// stays unset and the 15 s deadline ends the attempt.
	if (consult.phase == 1 && local == SDP_SENDONLY &&
	    (remote == SDP_SENDONLY || remote == SDP_INACTIVE))
		consult.hold_answer = true;
	if (consult.phase == 9 && local == SDP_SENDRECV &&
	    remote == SDP_SENDRECV)
		consult.resume_answer = true;
}

void sip_product_consult_modify_result_v1(void *arg, struct sip_dialog *dlg,
					  int err, uint16_t scode)
{
	auto *call = static_cast<struct call *>(arg);
	const bool failed = err != 0 || scode >= 300;
	// Status 488 stays 488, a local ETIMEDOUT without a status becomes 408, and other local errors
	// become 500.
	const unsigned code = (scode >= 300 && scode <= 699) ? scode
			      : err == ETIMEDOUT	     ? 408
							     : 500;
	system_hold_modify_result(dlg, err, scode);
	if (failed)
		blind_modify_result(call, dlg, true, code);
	else
		blind_sdp_answered(call);
	if (call == nullptr || call != consult.original || !consult_active() ||
	    dlg == nullptr || dlg != call_product_dialog_v1(call))
		return;
	char line[128];
	(void)std::snprintf(line, sizeof(line),
			    "CONSULT_MODIFY stage=CALLBACK phase=%u source=%s "
			    "err=%d code=%u",
			    consult.phase,
			    err != 0	 ? "LOCAL_ERROR"
			    : scode != 0 ? "SIP_RESPONSE"
					 : "NO_RESPONSE",
			    err, failed ? code : scode);
	note(line);
	// In phase 9 a failure counts only after the resume was sent; before that it can belong to the
	// earlier hold. It is just noted here, and modify_failure_step acts on it at the next tick.
	if (failed && (consult.phase == 1 ||
		       (consult.phase == 9 && consult.resume_submitted))) {
		consult.modify_failure = code;
		consult.modify_failure_phase = consult.phase;
	}
}

void sip_product_consult_session_closed_v1(struct sip_dialog *dlg)
{
	if (dlg == nullptr)
		return;
	blind_session_closed(dlg);
	if (dlg == consult.closing_dialog && consult.returning &&
	    consult.closing_pending) {
		// This releases returning_step, which may now send the re-INVITE to the first call.
		consult.closing_pending = false;
		consult.closing_dialog = static_cast<struct sip_dialog *>(
			mem_deref(consult.closing_dialog));
		note("CONSULT_CLEANUP stage=SESSION_CLOSED");
	}
}

struct call *sip_product_replaces_match_v1(const struct list *calls,
					   const struct pl *value)
{
	if (calls == nullptr || value == nullptr || value->p == nullptr)
		return nullptr;
	replaces_parts_t parts;
	if (!replaces_parts(std::string_view(value->p, value->l), &parts))
		return nullptr;
	struct call *found = nullptr;
	for (struct le *le = list_head(calls); le != nullptr; le = le->next) {
		auto *call = static_cast<struct call *>(le->data);
		struct sip_dialog *dlg = call_product_dialog_v1(call);
		// The mirror of commit: the sender's to-tag is our local tag and its from-tag our remote
		// one. Calls that are not yet established cannot be replaced.
		if (call_state(call) != CALL_STATE_ESTABLISHED ||
		    dlg == nullptr ||
		    !str_is(sip_dialog_callid(dlg), parts.call_id) ||
		    !str_is(sip_dialog_ltag(dlg), parts.to_tag) ||
		    !str_is(sip_dialog_rtag(dlg), parts.from_tag))
			continue;
		// Two matching calls are ambiguous, so none is returned.
		if (found != nullptr)
			return nullptr;
		found = call;
	}
	return found;
}

bool sip_product_replaces_prepare_v1(struct call *call, struct call *replaced,
				     const struct sip_msg *msg)
{
	replacement_record_t &r = replacement;
	// Binds one call to the record product_replaces_receive has just filled; a second one, or one
	// of another user agent, is refused.
	if (call == nullptr || replaced == nullptr || r.original == nullptr ||
	    r.original != replaced || r.target != nullptr ||
	    call_get_ua(call) != r.ua)
		return false;
	r.target = static_cast<struct call *>(mem_ref(call));
	audio_halt(replaced);
	const struct pl *user = msg != nullptr ? &msg->from.uri.user : nullptr;
	// The caller's user part is shown only if it has 1 to 64 printable ASCII characters without
	// spaces; otherwise a fixed text takes its place.
	bool ok = user != nullptr && user->p != nullptr && user->l >= 1 &&
		  user->l <= 64;
	for (size_t i = 0; ok && i < user->l; ++i) {
		const auto c = static_cast<unsigned char>(user->p[i]);
		ok = c >= 0x21 && c <= 0x7e;
	}
	if (ok)
		(void)std::snprintf(r.peer, sizeof(r.peer), "%.*s",
				    static_cast<int>(user->l), user->p);
	else
		(void)text_copy(r.peer, sizeof(r.peer), "Nieznany");
	return true;
}

bool sip_product_replaces_requirement_v1(const struct sip_msg *msg,
					 struct ua *ua)
{
	struct pl value = PL_INIT;
	return msg != nullptr && ua != nullptr &&
	       replacement.original != nullptr && replacement.ua == ua &&
	       msg_replaces(msg, &value) &&
	       sip_product_replaces_match_v1(ua_calls(ua), &value) ==
		       replacement.original;
}

int sip_core_baresip_consult_start(uint64_t generation, uint64_t call_id,
				   const uint8_t *target, uint32_t size)
{
	// A NULL target becomes an empty text, so the copy below has a valid source. Size 0 is allowed
	// and means hold now and dial later with consult_dial.
	const std::string_view text(
		target != nullptr ? reinterpret_cast<const char *>(target) : "",
		target != nullptr ? size : 0);
	if (generation == 0 || call_id == 0 ||
	    (target == nullptr && size != 0) ||
	    (size != 0 && !blind_number(text)))
		return -1;
	// blind_lock is taken before consult_lock; code that needs both must keep this order to avoid
	// a deadlock.
	std::lock_guard<std::mutex> g(blind_lock);
	const uint32_t bphase =
		static_cast<uint32_t>(get(blind_shared.snapshot + 12, 4));
	if (blind_shared.queued || blind_shared.media_busy || bphase == 1 ||
	    bphase == 2)
		return -12;
	std::lock_guard<std::mutex> c(consult_lock);
	const uint8_t *s = consult_shared.snapshot;
	const uint32_t phase = static_cast<uint32_t>(get(s + 8, 4));
	const uint32_t f = static_cast<uint32_t>(get(s + 20, 4));
	// Uses the snapshot because the record belongs to the worker. Mask 0x21 is flag bits 0 and 5:
	// first call held, or target open. A 0 returned below means queued; the worker may still
	// refuse.
	if (consult_shared.command != CMD_NONE || (phase >= 1 && phase <= 10) ||
	    (phase == 15 && (f & 0x21) != 0))
		return -12;
	consult_shared.command = CMD_START;
	consult_shared.generation = generation;
	consult_shared.call_id = call_id;
	consult_shared.id = 0;
	std::memcpy(consult_shared.target, text.data(), text.size());
	consult_shared.target[text.size()] = '\0';
	return 0;
}

int sip_core_baresip_consult_dial(uint64_t generation, uint64_t call_id,
				  uint64_t consult_id, const uint8_t *target,
				  uint32_t size)
{
	if (target == nullptr ||
	    !blind_number(std::string_view(
		    reinterpret_cast<const char *>(target), size)))
		return -1;
	std::lock_guard<std::mutex> g(consult_lock);
	bool valid = false;
	const uint32_t phase =
		command_valid_phase(generation, call_id, consult_id, &valid);
	// Phase 2 is the hold without a number, the one phase that waits for a dial.
	if (!valid || phase != 2)
		return -3;
	consult_shared.command = CMD_DIAL;
	consult_shared.generation = generation;
	consult_shared.call_id = call_id;
	consult_shared.id = consult_id;
	std::memcpy(consult_shared.target, target, size);
	consult_shared.target[size] = '\0';
	return 0;
}

int sip_core_baresip_consult_action(uint64_t generation, uint64_t call_id,
				    uint64_t consult_id, uint32_t action)
{
	std::lock_guard<std::mutex> g(consult_lock);
	bool valid = false;
	const uint32_t phase =
		command_valid_phase(generation, call_id, consult_id, &valid);
	// START and DIAL match none of these, so they are refused with -3 here and must use their own
	// functions, which check the number.
	const bool allowed =
		(action == CMD_RETURN && phase >= 1 && phase <= 6) ||
		(action == CMD_TRANSFER && phase == 5) ||
		(action == CMD_RETRY && phase == 10);
	if (!valid || !allowed)
		return -3;
	consult_shared.command = action;
	consult_shared.generation = generation;
	consult_shared.call_id = call_id;
	consult_shared.id = consult_id;
	consult_shared.target[0] = '\0';
	return 0;
}

void sip_core_baresip_consult_snapshot(uint8_t *out)
{
	if (out == nullptr)
		return;
	std::lock_guard<std::mutex> g(consult_lock);
	std::memcpy(out, consult_shared.snapshot, 256);
	// A published snapshot starts with 0x43, so a first byte of 0 means nothing has been published
	// yet. The reader then gets a valid header with phase 0. `out` must have room for 256 bytes.
	if (out[0] == 0) {
		std::memset(out, 0, 256);
		put(out, kMagic, 4);
		put(out + 4, 1, 2);
		put(out + 6, 256, 2);
	}
}

} // extern "C"
