// User-agent backend of the telephony core: creation, configuration text,
// the start, stop and finalize sequence over the function tables, the one
// stop timer, and the account slots.
//
// Everything runs on the runtime's worker thread. The library reports
// synchronously from inside several of its calls (ua_alloc, ua_register,
// ua_stop_all), so every entry point counts itself in a depth counter and
// pins the core; whatever would nest is deferred to a 0 ms timer or
// refused, and a broken invariant becomes a failed run that stops itself.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sip_core_baresip_api.h"
#include "sip_core_baresip_backend_internal.h"
#include "sip_core_baresip_product_adapters.h"
#include "sip_core_internal.h"

namespace {

using Backend = sip_core_baresip_backend_t;

// Each size constant is compared with the struct_size a caller filled in and, through the
// assertions below, with the compiled layout. A table that gains or loses a field needs its size
// changed here; callers built against the other layout are then refused before a function pointer
// is read from a shifted offset.
constexpr uint32_t kApiSize = 256;
constexpr uint32_t kApiVersion = 2;
constexpr uint32_t kCallApiSize = 160;
constexpr uint32_t kCallApiVersion = 4;
constexpr uint32_t kAccountsApiSize = 48;
constexpr uint32_t kAccountsApiVersion = 1;
constexpr uint32_t kMediaNatSize = 288;
constexpr uint32_t kAudioSize = 160;
// Longest wait for an orderly stop. begin_stop arms it before it unregisters and before an
// unforced ua_stop_all; if it expires first, force_failed_stop ends the run by force.
constexpr uint32_t kStopTimeoutMs = 5000;
// An incoming call that is neither answered nor ended within 90 seconds is hung up by
// ring_timeout. The ring shares the single stop timer, so arming another kind replaces it.
constexpr uint32_t kRingTimeoutMs = 90000;
constexpr uint32_t kRegisterIntervalS = 60;
constexpr const char *kUserAgentName = "quorVanex";
// Address of the placeholder agent that install_idle_ua puts in when account 1 is removed or
// replaced. With regint=0 it has no registration interval, so the run keeps a primary agent that
// does not sign on anywhere.
constexpr const char *kIdleAor = "sip:quorvanex-idle@127.0.0.1;regint=0";

static_assert(sizeof(sip_core_baresip_api_v1_t) == kApiSize);
static_assert(sizeof(sip_core_baresip_call_api_v1_t) == kCallApiSize);
static_assert(sizeof(sip_core_baresip_accounts_api_v1_t) == kAccountsApiSize);
static_assert(sizeof(sip_core_baresip_media_nat_config_v1_t) == kMediaNatSize);
static_assert(sizeof(sip_core_baresip_audio_config_v1_t) == kAudioSize);
static_assert(sizeof(sip_core_baresip_account_status_v1_t) == 40);

// T must be the object itself: for an array such as b->password the template deduces the array
// type and clears the whole buffer, whereas a pointer argument would clear just the pointer.
template <typename T>
void wipe(T &object)
{
	sip_core_secure_clear(&object, static_cast<uint32_t>(sizeof(T)));
}

// A lost event still counts as acceptance, so callers go on with their own state change. Were it
// taken as a refusal, primary_event would leave the backend in STARTING after the core had already
// taken the start.
bool accepted(sip_core_result_t r)
{
	return r == SIP_CORE_RESULT_OK || r == SIP_CORE_RESULT_EVENT_LOST;
}

// --- byte rules --------------------------------------------------------

bool is_alnum(uint8_t c)
{
	// Plain range tests keep the result independent of the locale and refuse bytes above 0x7F.
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
	       (c >= 'A' && c <= 'Z');
}

// Host names: letters, digits, '-' and '.', a letter or digit at each end.
bool host_ok(const uint8_t *p, uint32_t size)
{
	// The size test has to come first: with size 0, p[size - 1] would index far outside the
	// buffer. By these rules "a-1.b" passes, while "-a" and "a." fail at their ends.
	if (size == 0 || !is_alnum(p[0]) || !is_alnum(p[size - 1]))
		return false;
	for (uint32_t i = 0; i < size; ++i)
		if (!is_alnum(p[i]) && p[i] != '-' && p[i] != '.')
			return false;
	return true;
}

// Account logins: letters, digits and "+-._~", the same rule the core
// applies to the primary account. Anything else ("@", ";", ":", "<")
// would change where the account address points.
bool login_ok(const uint8_t *p, uint32_t size)
{
	// An empty login passes this loop, so the length is the caller's duty; view_ok demands 1 to
	// 256 bytes before it calls.
	for (uint32_t i = 0; i < size; ++i) {
		const uint8_t c = p[i];
		if (!is_alnum(c) && c != '+' && c != '-' && c != '.' &&
		    c != '_' && c != '~')
			return false;
	}
	return true;
}

bool audio_name_ok(const uint8_t *name, uint32_t size)
{
	// The size is bounded before it serves as an index, so name[size] is read at position 31 at
	// the furthest. The zero byte there must agree with the stated size: "abc" with size 2 is
	// refused because name[2] is 'c'.
	if (size < 1 || size > 31 || name[size] != 0)
		return false;
	for (uint32_t i = 0; i < size; ++i) {
		const uint8_t c = name[i];
		// The names are written unquoted into the configuration text, where a comma, blank or
		// newline would begin another value or another line.
		if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
		      c == '-' || c == '_'))
			return false;
	}
	return true;
}

// --- table and record checks -------------------------------------------

template <typename Table>
bool all_set(const Table &t, size_t first, size_t count)
{
	// The operations are consecutive function pointers.
	for (size_t i = 0; i < count; ++i) {
		// The table is read as raw bytes by offset and each pointer is copied out with memcpy,
		// which avoids reading the structure through an unrelated pointer type. Entry i lies at
		// first + i * sizeof(fn), so a field of another size between the operations would shift
		// all entries behind it.
		void (*fn)(void);
		std::memcpy(&fn,
			    reinterpret_cast<const uint8_t *>(&t) + first +
				    i * sizeof(fn),
			    sizeof(fn));
		if (fn == nullptr)
			return false;
	}
	return true;
}

bool api_ok(const sip_core_baresip_api_v1_t &a)
{
	// The 26 operations are counted from dbg_disable, so an operation added to the table needs
	// this count raised or it goes unchecked. runtime_activation_verified may be 0 here: such a
	// backend can be created, but backend_start then answers BACKEND_UNAVAILABLE.
	return a.struct_size == kApiSize && a.abi_version == kApiVersion &&
	       a.runtime_activation_verified <= 1 && a.reserved[0] == 0 &&
	       a.reserved[1] == 0 && a.reserved[2] == 0 &&
	       all_set(a, offsetof(sip_core_baresip_api_v1_t, dbg_disable), 26);
}

bool call_api_ok(const sip_core_baresip_call_api_v1_t &c)
{
	// These are the faults of a malformed table, which create answers with INVALID_ARGUMENT.
	// call_mode and the busy flags are tested apart from this, because a well-formed table without
	// those abilities gets BACKEND_UNAVAILABLE. The 16 operations are counted from call_dial.
	return c.struct_size == kCallApiSize &&
	       c.abi_version == kCallApiVersion &&
	       c.dial_ownership_verified == 1 &&
	       all_set(c, offsetof(sip_core_baresip_call_api_v1_t, call_dial),
		       16);
}

bool media_nat_ok(const sip_core_baresip_media_nat_config_v1_t &m)
{
	// mode 1 becomes the stun and mode 2 the ice form of the account address in build_aor, so a
	// further mode needs a branch there as well as here.
	if (m.struct_size != kMediaNatSize || m.abi_version != 1 ||
	    (m.mode != 1 && m.mode != 2) || m.stun_host_size < 1 ||
	    m.stun_host_size > 253 || m.stun_port < 1 || m.stun_port > 65535 ||
	    m.rtp_timeout_seconds < 1 || m.rtp_timeout_seconds > 3600 ||
	    m.natpinhole > 1 || m.reserved0 != 0 || m.reserved[0] != 0 ||
	    m.reserved[1] != 0)
		return false;
	if (!host_ok(m.stun_host, m.stun_host_size))
		return false;
	// Bytes behind the host must be zero up to the end of the array. A stun_host_size of 4 with
	// "stun.example" in the array fails at index 4, so a size that cuts a longer name short is
	// refused.
	for (uint32_t i = m.stun_host_size; i < sizeof(m.stun_host); ++i)
		if (m.stun_host[i] != 0)
			return false;
	return true;
}

bool audio_ok(const sip_core_baresip_audio_config_v1_t &a)
{
	// build_config writes the sample rate from this record but has one channel and the s16 format
	// as fixed text. Accepting other channels or formats here would make the record and the
	// configuration disagree.
	if (a.struct_size != kAudioSize || a.abi_version != 1 ||
	    a.sample_rate != 8000 || a.packet_time_ms != 20 ||
	    a.channels != 1 || a.format != 1)
		return false;
	for (uint32_t r : a.reserved)
		if (r != 0)
			return false;
	return audio_name_ok(a.module_name, a.module_name_size) &&
	       audio_name_ok(a.source_name, a.source_name_size) &&
	       audio_name_ok(a.player_name, a.player_name_size);
}

bool view_ok(const sip_core_backend_account_view_v1_t *v)
{
	// Pointers and lengths are settled before a byte is read, since the loops below trust the
	// sizes, and build_aor later copies by them without a check of its own. transport has to be 1
	// because build_aor writes transport=udp in all cases.
	if (v == nullptr || v->login == nullptr || v->password == nullptr ||
	    v->server == nullptr)
		return false;
	if (v->login_size < 1 || v->login_size > 256 || v->password_size < 1 ||
	    v->password_size > 1024 || v->server_size < 1 ||
	    v->server_size > 253 || v->port < 1 || v->port > 65535 ||
	    v->transport != 1)
		return false;
	if (!login_ok(v->login, v->login_size) ||
	    !host_ok(v->server, v->server_size))
		return false;
	// The password is handed to the library as a zero-terminated string, so a zero byte inside it
	// would silently shorten it. Line ends are refused too.
	for (uint32_t i = 0; i < v->password_size; ++i) {
		const uint8_t c = v->password[i];
		if (c == 0 || c == '\n' || c == '\r')
			return false;
	}
	return true;
}

// --- bounded text ------------------------------------------------------

class Text {
      public:
	// The buffer stays the caller's. The first piece that does not fit clears ok_ and later pieces
	// are then ignored, so a caller can add a whole text and test ok() once at the end. No
	// terminator is written; a caller that needs a C string adds its own, as build_aor does.
	Text(uint8_t *buffer, uint32_t capacity)
	    : buffer_(buffer), capacity_(capacity)
	{}
	void add(const void *bytes, uint32_t size)
	{
		// size_ stays within capacity_, so this subtraction cannot wrap, while size_ + size could.
		// With capacity 100 and 95 bytes used, a piece of 5 fits and a piece of 6 fails without
		// writing a part of it.
		if (!ok_ || capacity_ - size_ < size) {
			ok_ = false;
			return;
		}
		std::memcpy(buffer_ + size_, bytes, size);
		size_ += size;
	}
	void add(const char *s)
	{
		add(s, static_cast<uint32_t>(std::strlen(s)));
	}
	// Every number written is at most 65535.
	void add_decimal(uint32_t value)
	{
		if (value > 99999) {
			ok_ = false;
			return;
		}
		// Digits are filled in from the right: 5060 puts '0', '6', '0', '5' at indexes 4 down to
		// 1, n becomes 4, and the text starts at digits + 1. The loop tests at its end so that 0
		// yields one digit and not an empty text.
		char digits[5];
		uint32_t n = 0;
		do {
			digits[4 - n++] = static_cast<char>('0' + value % 10);
			value /= 10;
		} while (value != 0);
		add(digits + 5 - n, n);
	}
	bool ok() const
	{
		return ok_;
	}
	uint32_t size() const
	{
		return size_;
	}

      private:
	uint8_t *buffer_;
	uint32_t capacity_;
	uint32_t size_ = 0;
	bool ok_ = true;
};

bool build_config(Backend *b)
{
	Text t(b->config, sizeof(b->config));
	// The backend memory starts zeroed and create copies a NAT record in just after checking its
	// struct_size, so a nonzero size doubles as the sign that one was given.
	const bool nat = b->media_nat.struct_size != 0;
	const bool audio = b->audio_configured != 0;
	if (audio && !nat)
		t.add("sip_transports udp\nsip_trans_def udp\nnet_af ipv4\n"
		      "module g711.so\n");
	else
		t.add("sip_transports udp\nsip_trans_def udp\nnet_af ipv4\n"
		      "dns_getaddrinfo yes\nmodule g711.so\nmodule stun.so\n"
		      "module ice.so\nice_policy all\n");
	t.add("rtp_timeout ");
	// Without a NAT record there is no timeout to take over, and the line is written with 0.
	t.add_decimal(nat ? b->media_nat.rtp_timeout_seconds : 0);
	t.add("\n");
	if (audio) {
		const auto &a = b->audio;
		t.add("module ");
		t.add(a.module_name, a.module_name_size);
		// The checked module name is completed with ".so", and the source and player names with
		// ",default" as the device part, so the record has to hold bare names.
		t.add(".so\ncall_accept yes\naudio_source ");
		t.add(a.source_name, a.source_name_size);
		t.add(",default\naudio_player ");
		t.add(a.player_name, a.player_name_size);
		t.add(",default\nausrc_srate ");
		t.add_decimal(a.sample_rate);
		t.add("\nauplay_srate ");
		t.add_decimal(a.sample_rate);
		t.add("\n");
	}
	else {
		t.add("call_accept yes\naudio_source z006sine,1000\n"
		      "audio_player z006null,discard\nausrc_srate 8000\n"
		      "auplay_srate 8000\n");
	}
	t.add("ausrc_channels 1\nauplay_channels 1\nausrc_format s16\n"
	      "auplay_format s16\nauenc_format s16\naudec_format s16\n"
	      "audio_telev_pt 101\n");
	if (audio && !nat)
		t.add("dns_getaddrinfo yes\n");
	// A text that did not fit leaves size 0 and a false result; create then clears and frees the
	// backend, so no run starts on a cut configuration.
	b->config_size = t.ok() ? t.size() : 0;
	return t.ok();
}

void wipe_credentials(Backend *b)
{
	// The address is cleared with the rest because it contains the login and the server. It does
	// no harm to call this twice, and the exits of start, close and slot operations rely on that
	// instead of tracking who has wiped already.
	wipe(b->login);
	wipe(b->password);
	wipe(b->server);
	wipe(b->aor);
	b->login_size = 0;
	b->password_size = 0;
	b->server_size = 0;
}

// Copies the account into the transient buffers and builds its address.
bool build_aor(Backend *b, const sip_core_backend_account_view_v1_t *v)
{
	// The view must have passed view_ok, since its sizes are used unchecked. Clearing first
	// matters for more than secrecy: the copies bring no terminator, and the zeros behind them end
	// the strings that configure_agent passes on, even when the previous login was longer.
	wipe_credentials(b);
	std::memcpy(b->login, v->login, v->login_size);
	b->login_size = v->login_size;
	std::memcpy(b->password, v->password, v->password_size);
	b->password_size = v->password_size;
	std::memcpy(b->server, v->server, v->server_size);
	b->server_size = v->server_size;

	// The limit does not include the terminator. A text of exactly SIP_CORE_BARESIP_AOR_MAX bytes
	// gets its zero written at that very index, so the array has to hold one byte more than the
	// limit.
	Text t(b->aor, SIP_CORE_BARESIP_AOR_MAX);
	t.add("sip:");
	t.add(b->login, b->login_size);
	t.add("@");
	t.add(b->server, b->server_size);
	t.add(":");
	t.add_decimal(v->port);
	// The address says interval 0 for all accounts; configure_agent sets the interval that
	// applies, 60 or 0, from the flags. Until then the new agent has no reason to register by
	// itself.
	t.add(";transport=udp;regint=0");
	const auto &m = b->media_nat;
	if (m.struct_size != 0) {
		t.add(m.mode == 1 ? ";medianat=stun;stunserver=stun:"
				  : ";medianat=ice;stunserver=stun:");
		t.add(m.stun_host, m.stun_host_size);
		t.add(":");
		t.add_decimal(m.stun_port);
		if (m.natpinhole)
			t.add(";natpinhole=yes");
	}
	// Nothing downstream uses a cut address, so the credentials go at once and the caller has just
	// a false result to handle.
	if (!t.ok()) {
		wipe_credentials(b);
		return false;
	}
	b->aor[t.size()] = 0;
	return true;
}

const char *text(const uint8_t *bytes)
{
	return reinterpret_cast<const char *>(bytes);
}

// --- owner and core ----------------------------------------------------

void notify_owner(Backend *b)
{
	// Once the owner has been told something during a start, the run cannot be withdrawn silently.
	// backend_start reads this mark and ends such a run by an orderly stop instead of returning a
	// plain error.
	if (b->start_operation_active)
		b->synchronous_callback_committed = 1;
	if (b->owner_event_handler != nullptr)
		b->owner_event_handler(b->owner_event_argument);
}

// True while the library is reporting an event to this backend. Its own frames are then on the
// stack, so removing handlers or letting go of the reported call has to wait.
bool in_callback(const Backend *b)
{
	return b->event_callback_depth != 0 || b->raw_event_callback_depth != 0;
}

bool in_dial_or_raw(const Backend *b)
{
	// Stopping or finalizing is refused in this state, because the dial or the raw event still
	// works on the call and the tracker. The callers record call_effect_fault and leave the rest
	// to settle_faults.
	return b->dial_transaction_guard != nullptr ||
	       b->raw_event_callback_depth != 0;
}

// More than one backend frame is open: whatever must reach the core is
// left to the outermost one.
bool nested(const Backend *b)
{
	// One open operation frame makes a sum of 1 and is not nested; an event reported from inside
	// that operation makes it 2. During a dial or a raw event the answer is yes whatever the sum.
	return in_dial_or_raw(b) ||
	       b->backend_operation_depth + b->event_callback_depth > 1;
}

bool quiescent(const Backend *b)
{
	// The phase is deliberately not part of this test, since its callers differ: attaching the
	// accounts table asks for IDLE in addition, mutation_check for RUNNING.
	return !b->destroying && b->event_callback_depth == 0 &&
	       b->raw_event_callback_depth == 0 &&
	       b->stop_dispatch_depth == 0 && b->backend_operation_depth == 0 &&
	       b->dial_transaction_guard == nullptr &&
	       !b->account_operation_active && !b->busy_lifecycle_fault &&
	       !b->call_effect_fault;
}

// One backend frame: counts itself and pins the core so that commands
// arriving from inside library callbacks are refused by the core.
class Frame {
      public:
	// The member pointer selects which depth is counted, so one class serves operations, events
	// and raw events. The core pointer is kept from entry because the body can clear b->core, as
	// request_finalize_stopped does, and the destructor still has to restore the pin of that same
	// core.
	Frame(Backend *b, uint32_t Backend::*counter)
	    : b_(b), counter_(counter), core_(b->core)
	{
		// A counter at its limit is left alone and the fault is recorded. entered() is then false,
		// and the caller has to skip the work the frame was meant to cover.
		if (b_->*counter_ == UINT32_MAX) {
			b_->call_effect_fault = 1;
			core_ = nullptr;
			return;
		}
		entered_ = true;
		b_->*counter_ += 1;
		if (core_ != nullptr) {
			// The old pin is saved rather than assumed to be 0. With two frames the outer saves 0
			// and sets 1, the inner saves 1 and restores 1, and the core is unpinned when the
			// outer one closes.
			saved_pin_ = core_->backend_operation_active;
			core_->backend_operation_active = 1;
		}
	}
	~Frame()
	{
		if (!entered_)
			return;
		b_->*counter_ -= 1;
		if (core_ != nullptr)
			core_->backend_operation_active = saved_pin_;
	}
	bool entered() const
	{
		return entered_;
	}
	// A copy would run the destructor twice, lowering the depth once too often and releasing the
	// pin early.
	Frame(const Frame &) = delete;
	Frame &operator=(const Frame &) = delete;

      private:
	Backend *b_;
	uint32_t Backend::*counter_;
	sip_core_t *core_;
	uint32_t saved_pin_ = 0;
	bool entered_ = false;
};

// Pins the core without counting (close, exit handler).
class Pin {
      public:
	// Because no depth is raised, nested() and quiescent() do not see this pin. Code under it can
	// still report to the core, as backend_exit_handler does through report_failed.
	explicit Pin(sip_core_t *core) : core_(core)
	{
		if (core_ != nullptr) {
			saved_ = core_->backend_operation_active;
			core_->backend_operation_active = 1;
		}
	}
	~Pin()
	{
		if (core_ != nullptr)
			core_->backend_operation_active = saved_;
	}
	Pin(const Pin &) = delete;
	Pin &operator=(const Pin &) = delete;

      private:
	sip_core_t *core_;
	uint32_t saved_ = 0;
};

// --- forward declarations ------------------------------------------------

void backend_stop_timeout(void *argument);
void backend_exit_handler(void *argument, uint64_t epoch);
void backend_event_handler(void *argument, uint32_t event, struct ua *ua);
void backend_call_event_handler(void *argument, uint32_t event,
				struct bevent *event_object);
void begin_stop(Backend *b);
void request_finalize_stopped(Backend *b);

// --- stop timer --------------------------------------------------------

void cancel_stop_timer(Backend *b)
{
	// One library timer serves all purposes and timer_kind says what its expiry will mean. Whoever
	// cancels it drops whatever was pending, so callers first check that the kind is one they own.
	if (b->timer_kind != SIP_CORE_BARESIP_TIMER_NONE)
		b->api.stop_timer_cancel(b->api.context);
	b->timer_kind = SIP_CORE_BARESIP_TIMER_NONE;
}

// Arms the shared timer for one purpose. A timer already running for the same kind keeps its
// deadline, and one of another kind is replaced. For FINALIZE the strongest request wins:
// stop_kind 0 finalizes, 1 stops the agents first, 2 stops them by force; asking for 2 and then 0
// leaves 2.
void arm_stop_timer(Backend *b, uint32_t kind, uint32_t stop_kind = 0)
{
	if (kind == SIP_CORE_BARESIP_TIMER_FINALIZE &&
	    stop_kind > b->deferred_stop_kind)
		b->deferred_stop_kind = stop_kind;
	if (b->timer_kind == kind)
		return;
	cancel_stop_timer(b);
	// BEGIN_STOP and FINALIZE keep delay 0: they are meant to run as soon as the current library
	// frames have returned to the loop.
	uint32_t delay = 0;
	if (kind == SIP_CORE_BARESIP_TIMER_STOP_TIMEOUT)
		delay = kStopTimeoutMs;
	else if (kind == SIP_CORE_BARESIP_TIMER_RING)
		delay = kRingTimeoutMs;
	// The kind is recorded before the timer starts, since backend_stop_timeout ignores an expiry
	// while the kind is NONE.
	b->timer_kind = kind;
	b->api.stop_timer_start(b->api.context, delay, backend_stop_timeout, b);
}

void arm_deferred_finalize(Backend *b, uint32_t stop_kind)
{
	arm_stop_timer(b, SIP_CORE_BARESIP_TIMER_FINALIZE, stop_kind);
}

// --- busy admission, retained calls --------------------------------------

void close_busy_admission(Backend *b)
{
	// This makes no library call; it sets marks that release_busy_candidate and detach_events act
	// on later, so it can be used from inside a callback.
	b->busy_accepting = 0;
	if (b->busy_timer_armed) {
		if (b->busy_timer_epoch == UINT64_MAX) {
			b->busy_lifecycle_fault = 1;
		}
		else {
			// Raising the epoch invalidates an expiry that is already on its way. A timer armed
			// with epoch 7 finds 8 here and backend_busy_timeout returns. At the highest value the
			// epoch cannot move on, so that case becomes a fault.
			b->busy_timer_epoch++;
			b->busy_timer_armed = 0;
			b->busy_timer_cancel_pending = 1;
		}
	}
	if (b->busy_candidate.present)
		b->busy_cleanup_pending = 1;
}

void release_incoming_call(Backend *b, bool cancel_timeout)
{
	// The timer is cancelled just when it is the ring. A stop or finalize request using the same
	// timer has to survive the end of the call.
	if (cancel_timeout && b->timer_kind == SIP_CORE_BARESIP_TIMER_RING)
		cancel_stop_timer(b);
	// The record is copied and cleared before anything is released, so an event raised by the
	// release finds no incoming call and cannot release the same pair again.
	sip_core_baresip_incoming_call_t taken = b->incoming_call;
	wipe(b->incoming_call);
	if (taken.present && (taken.retained_ua || taken.retained_call)) {
		// The call's last media statistics are taken before it goes.
		if (taken.retained_call != nullptr)
			sip_core_baresip_z006_rtp_snapshot_live_v1(
				taken.retained_call);
		b->call_api.dial_pair_release(b->call_api.context,
					      taken.retained_ua,
					      taken.retained_call);
	}
	wipe(taken);
}

void release_busy_candidate(Backend *b)
{
	// The timer goes before the pair, because its callback acts on the candidate that is released
	// next.
	if (b->busy_timer_cancel_pending) {
		b->call_api.busy_timer_cancel(b->call_api.context);
		b->busy_timer_cancel_pending = 0;
	}
	if (b->busy_candidate.present) {
		sip_core_baresip_busy_candidate_t taken = b->busy_candidate;
		wipe(b->busy_candidate);
		if (taken.retained_ua || taken.retained_call)
			b->call_api.busy_pair_release(b->call_api.context,
						      taken.retained_ua,
						      taken.retained_call);
		wipe(taken);
	}
	b->busy_cleanup_pending = 0;
}

void detach_events(Backend *b)
{
	// Admission closes at once, but while a callback or ua_stop_all is on the stack the handler
	// and the tracker stay in place, as those frames still use them. The deferred finalize timer
	// then comes through here again and completes the detaching.
	close_busy_admission(b);
	if (in_callback(b) || b->stop_dispatch_depth != 0)
		return;
	if (b->busy_timer_cancel_pending) {
		b->call_api.busy_timer_cancel(b->call_api.context);
		b->busy_timer_cancel_pending = 0;
	}
	if (b->event_registered) {
		b->api.bevent_unregister(b->api.context);
		b->event_registered = 0;
	}
	sip_core_baresip_call_tracker_quiesce(&b->call_tracker);
}

void stop_all(Backend *b, uint32_t forced)
{
	if (b->stop_dispatch_depth == UINT32_MAX) {
		b->call_effect_fault = 1;
		return;
	}
	// The depth tells backend_exit_handler that an exit is expected. The library may report it
	// from inside ua_stop_all while an operation frame is open, a situation the handler otherwise
	// treats as a fault.
	b->stop_dispatch_depth++;
	b->api.ua_stop_all(b->api.context, forced);
	b->stop_dispatch_depth--;
}

// --- account slots (shared part) -----------------------------------------

void slot_touched(Backend *b, uint32_t account_id)
{
	// The counter is shared by all slots, so of two changes the later one has the higher revision
	// whichever accounts they touched. At its limit it stays put instead of wrapping to 0 and
	// looking old.
	if (b->account_revision_counter != UINT64_MAX)
		b->account_revision_counter++;
	b->accounts[account_id - 1].revision = b->account_revision_counter;
	// Bits are numbered by account, not by index: account 3 sets bit 3, the value 8, and bit 0
	// stays unused. Account 1 is marked just when its registration is disabled and it behaves like
	// the other slots.
	if (account_id != 1 || b->primary_register_disabled)
		b->account_changes |= 1u << account_id;
}

void slot_clear(Backend *b, uint32_t account_id)
{
	sip_core_baresip_account_slot_t &s = b->accounts[account_id - 1];
	s.ua_handle = nullptr;
	s.flags = 0;
	s.state = SIP_CORE_BARESIP_SLOT_EMPTY;
	s.last_result = 0;
	slot_touched(b, account_id);
}

// Unbinds and destroys the slot's user agent; nothing for an empty slot.
void slot_release(Backend *b, uint32_t account_id)
{
	sip_core_baresip_account_slot_t &s = b->accounts[account_id - 1];
	if (s.ua_handle == nullptr)
		return;
	// The order matters: the agent is unbound from its account, then the slot is emptied, and the
	// agent is destroyed last. Events raised by the destruction thus find no slot through slot_of
	// and change no state.
	struct ua *ua = s.ua_handle;
	if (b->accounts_api_present)
		b->accounts_api.ua_bind(b->accounts_api.context, ua, 0, 0);
	slot_clear(b, account_id);
	if (b->accounts_api_present)
		b->accounts_api.ua_destroy(b->accounts_api.context, ua);
}

uint32_t slot_of(const Backend *b, const struct ua *ua)
{
	// Empty slots hold a null handle, so without this test a null agent would match the first of
	// them. The answer is the account number, index 0 giving 1, which leaves 0 free to mean none.
	if (ua == nullptr)
		return 0;
	for (uint32_t i = 0; i < SIP_CORE_BARESIP_ACCOUNTS; ++i)
		if (b->accounts[i].ua_handle == ua)
			return i + 1;
	return 0;
}

int32_t last_result_of(const Backend *b, struct ua *ua)
{
	if (!b->accounts_api_present)
		return 0;
	return b->accounts_api.ua_last_result(b->accounts_api.context, ua);
}

// --- fail closed -------------------------------------------------------

void report_failed(Backend *b)
{
	// Inside a nested frame the core is not called. The flag takes the place of the report, and
	// settle_faults makes it once the outermost frame has closed.
	if (nested(b)) {
		b->call_effect_fault = 1;
		return;
	}
	if (b->failed_reported || b->core == nullptr)
		return;
	const sip_core_result_t r = sip_core_backend_failed(
		b->core, b->generation, SIP_CORE_RESULT_BACKEND_ERROR);
	// A refused report leaves failed_reported at 0 and the phase as it was, so a later call can
	// try again. After an accepted one, further calls in the same run do nothing.
	if (!accepted(r))
		return;
	b->failed_reported = 1;
	b->phase = SIP_CORE_BARESIP_PHASE_FAILED;
	close_busy_admission(b);
	notify_owner(b);
}

// A fault found on the way out of the outermost frame: the run is reported
// failed and stops itself in order.
void settle_faults(Backend *b)
{
	// Entry points call this after their frame has closed. The fault flags are not cleared here;
	// they stay until close_runtime completes, so this can be entered several times for one fault
	// and has to recognise what was done before.
	if (!b->busy_lifecycle_fault && !b->call_effect_fault)
		return;
	// During a start, backend_start itself decides how the run ends, so a fault is left for it to
	// find.
	if (nested(b) || b->core == nullptr || b->finalizer_done ||
	    b->start_operation_active)
		return;
	close_busy_admission(b);
	const bool was_reported = b->failed_reported;
	report_failed(b);
	// The stop is begun from a 0 ms timer and not called directly, which lets the frames that met
	// the fault return first. If a stop is under way or already scheduled, nothing is armed.
	const bool stopping = b->stop_requested ||
			      b->timer_kind ==
				      SIP_CORE_BARESIP_TIMER_BEGIN_STOP;
	if (!stopping)
		arm_stop_timer(b, SIP_CORE_BARESIP_TIMER_BEGIN_STOP);
	// When failure and stop were both known before this call, the owner has nothing new to learn;
	// otherwise it is told once more.
	if (was_reported && stopping)
		return;
	notify_owner(b);
}

// --- close -------------------------------------------------------------

int close_runtime(Backend *b, bool forced)
{
	// Takes a run apart in roughly the reverse order of start_steps. Each library stage has a flag
	// that is tested and then cleared, so a start that broke off half-way closes what it had
	// opened, and a repeated call skips what is gone. A nonzero result means the library was left
	// open.
	Pin pin(b->core);
	if (forced)
		b->close_force_stop_pending = 1;
	close_busy_admission(b);
	cancel_stop_timer(b);
	b->deferred_stop_kind = 0;
	detach_events(b);
	// The exit handler goes before the agents are stopped below, so that an exit caused by this
	// close is not taken for an unexpected end of the run.
	if (b->exit_handler_registered) {
		b->api.uag_set_exit_handler(b->api.context, nullptr, nullptr,
					    0);
		b->exit_handler_registered = 0;
	}

	// The dialled call must be given back while the library still runs. If the owner cannot be
	// emptied, the close breaks off here with the library open, and the stored status makes the
	// next backend_request_stop retry the finalization instead of starting a new stop.
	if (!sip_core_baresip_dial_owner_is_empty(&b->dial_owner)) {
		int status =
			sip_core_baresip_dial_owner_close_empty(&b->dial_owner);
		if (status == 0 &&
		    !sip_core_baresip_dial_owner_is_empty(&b->dial_owner))
			status = EBUSY;
		if (status != 0) {
			b->dial_owner_close_status = status;
			wipe_credentials(b);
			return status;
		}
	}

	// The timer was cancelled above, so the ring needs no second look.
	release_incoming_call(b, false);
	if (!in_callback(b) && b->stop_dispatch_depth == 0)
		release_busy_candidate(b);

	for (uint32_t id = 1; id <= SIP_CORE_BARESIP_ACCOUNTS; ++id) {
		sip_core_baresip_account_slot_t &s = b->accounts[id - 1];
		if (s.ua_handle == nullptr && s.state == 0)
			continue;
		// Agents are unbound but not destroyed one by one: the handles are dropped and ua_close
		// below ends the whole group.
		if (s.ua_handle != nullptr && b->accounts_api_present)
			b->accounts_api.ua_bind(b->accounts_api.context,
						s.ua_handle, 0, 0);
		s.ua_handle = nullptr;
		s.flags = 0;
		s.state = SIP_CORE_BARESIP_SLOT_EMPTY;
		s.last_result = 0;
		if (b->account_revision_counter != UINT64_MAX)
			b->account_revision_counter++;
		s.revision = b->account_revision_counter;
		if (id != 1)
			b->account_changes |= 1u << id;
	}

	// A forced close stops the agents here before closing them. On the unforced path that is left
	// to whoever led up to the finalization, such as begin_stop or the finalize timer.
	if (b->ua_initialized) {
		if (forced)
			stop_all(b, 1);
		b->api.ua_close(b->api.context);
		b->ua_initialized = 0;
	}
	if (b->conf_configured) {
		b->api.conf_close(b->api.context);
		b->conf_configured = 0;
	}
	if (b->baresip_initialized) {
		b->api.baresip_close(b->api.context);
		b->baresip_initialized = 0;
	}

	// This reset is reached by a complete close and not by the early return above. Fault flags
	// that survive a broken close therefore keep start_refused from letting a new run begin over a
	// library that is still open.
	b->ua_handle = nullptr;
	b->creating_ua = 0;
	b->account_operation_active = 0;
	b->unregister_pending = 0;
	b->registration_confirmed = 0;
	b->deferred_stop_kind = 0;
	b->async_terminal_serial_resolved = 0;
	b->async_terminal_proof_pending = 0;
	b->close_force_stop_pending = 0;
	b->dial_owner_close_status = 0;
	b->busy_lifecycle_fault = 0;
	b->call_effect_fault = 0;
	b->call_owner_notify_pending = 0;
	b->dial_owner_committed_expected = 0;
	wipe_credentials(b);
	return 0;
}

void request_finalize_stopped(Backend *b)
{
	// Ends the run in a fixed sequence: the library is closed, the core is told, and then the
	// owner. From a dial or a raw event it just records a fault, and from an event or stop_all it
	// comes back by the timer.
	if (in_dial_or_raw(b)) {
		b->call_effect_fault = 1;
		return;
	}
	if (b->event_callback_depth != 0 || b->stop_dispatch_depth != 0) {
		arm_deferred_finalize(b, 0);
		return;
	}
	// If a finalize timer is armed, that expiry will do the work. finalizer_active keeps out a
	// second entry when the library calls made by close_runtime report back into this backend.
	if (b->timer_kind == SIP_CORE_BARESIP_TIMER_FINALIZE ||
	    b->finalizer_active || b->finalizer_done || b->core == nullptr)
		return;
	b->finalizer_active = 1;
	const int status = close_runtime(b, false);
	b->finalizer_active = 0;
	// Core and generation are kept after a failed close, because backend_request_stop must still
	// be able to address this run and retry.
	if (status != 0) {
		b->phase = SIP_CORE_BARESIP_PHASE_FAILED;
		report_failed(b);
		return;
	}
	// The backend counts as finished before the core hears of it, so events and timers that arrive
	// from then on are ignored. The core pointer is held in a local because b->core is cleared
	// before the owner is notified.
	b->finalizer_done = 1;
	b->phase = SIP_CORE_BARESIP_PHASE_IDLE;
	sip_core_t *core = b->core;
	const uint64_t generation = b->generation;
	const sip_core_result_t r = sip_core_backend_stopped(core, generation);
	b->core = nullptr;
	b->generation = 0;
	if (accepted(r))
		notify_owner(b);
}

void force_failed_stop(Backend *b)
{
	// The failure is reported before finalization, which clears b->core and the generation the
	// report needs.
	b->unregister_pending = 0;
	report_failed(b);
	if (b->ua_initialized) {
		if (b->event_callback_depth != 0) {
			// Inside an event the forced stop is postponed with stop kind 2. The finalize request
			// below then asks again with kind 0, and arm_stop_timer keeps the higher value, so the
			// forced stop is not lost.
			arm_deferred_finalize(b, 2);
		}
		else {
			detach_events(b);
			stop_all(b, 1);
		}
	}
	request_finalize_stopped(b);
}

void begin_stop(Backend *b)
{
	// Starts an orderly stop, once per run thanks to stop_requested. A confirmed registration is
	// withdrawn first and the answer awaited; otherwise the agents are stopped directly. The run
	// then ends through primary_event, the exit handler or the stop timeout.
	if (in_dial_or_raw(b)) {
		b->call_effect_fault = 1;
		return;
	}
	if (b->stop_requested || b->finalizer_done)
		return;
	// A stop that was scheduled and is now requested directly must not fire a second time.
	if (b->timer_kind == SIP_CORE_BARESIP_TIMER_BEGIN_STOP)
		cancel_stop_timer(b);
	b->stop_requested = 1;
	b->phase = SIP_CORE_BARESIP_PHASE_STOPPING;
	close_busy_admission(b);

	// Withdrawing a registration needs the agent and the event that confirms it. With either of
	// them gone the answer could not arrive, so the run is ended by force at once.
	if (b->registration_confirmed &&
	    (!b->ua_initialized || b->ua_handle == nullptr ||
	     !b->event_registered)) {
		force_failed_stop(b);
		return;
	}
	if (!b->registration_confirmed) {
		detach_events(b);
		if (!b->ua_initialized) {
			request_finalize_stopped(b);
		}
		else if (b->event_callback_depth != 0) {
			arm_deferred_finalize(b, 1);
		}
		else {
			// The timeout is armed before the agents are stopped, since the library may report the
			// exit from inside stop_all and the exit handler then replaces it with the finalize
			// timer. In the other order the 5 second timeout would replace the finalize request.
			arm_stop_timer(b, SIP_CORE_BARESIP_TIMER_STOP_TIMEOUT);
			stop_all(b, 0);
		}
		return;
	}
	// This is set before the call because primary_event reads it, and the answer to the unregister
	// request can arrive before ua_unregister returns.
	b->unregister_pending = 1;
	arm_stop_timer(b, SIP_CORE_BARESIP_TIMER_STOP_TIMEOUT);
	b->api.ua_unregister(b->api.context, b->ua_handle);
}

// --- ring timeout ------------------------------------------------------

// Runs outside every frame and with the core unpinned: the hang-up goes
// through the core's own command path, which refuses a pinned core.
void ring_timeout(Backend *b)
{
	// The record must belong to the current run, and the core must have given the call an id;
	// otherwise the core has no call to hang up. In the good case the hang-up comes back as
	// backend_call_hangup_product, and the record is released at the closed event.
	const sip_core_baresip_incoming_call_t &in = b->incoming_call;
	if (b->phase == SIP_CORE_BARESIP_PHASE_RUNNING && b->core != nullptr &&
	    in.present && in.generation == b->generation && in.call_id != 0) {
		const sip_core_result_t r = sip_core_backend_call_hangup_owned(
			b->core, in.generation, in.call_id);
		if (!accepted(r)) {
			b->call_effect_fault = 1;
			settle_faults(b);
			return;
		}
		notify_owner(b);
		return;
	}
	// A ring that expires without a matching call means that record and timer no longer agree, so
	// the pair is given back and the run is failed.
	release_incoming_call(b, false);
	b->call_effect_fault = 1;
	settle_faults(b);
}

void backend_stop_timeout(void *argument)
{
	// Expiry of the shared timer, called by the library loop. It reads the purpose from
	// timer_kind, and except for the ring the work runs in an operation frame whose faults are
	// settled after the frame has closed.
	Backend *b = static_cast<Backend *>(argument);
	if (b == nullptr || b->destroying || b->finalizer_done ||
	    b->timer_kind == SIP_CORE_BARESIP_TIMER_NONE)
		return;
	// The expiry is expected from the loop, with no frame of this backend open. If one is open
	// after all, the kind stays set and the fault is left to the outermost frame.
	if (in_dial_or_raw(b) || in_callback(b) ||
	    b->backend_operation_depth != 0 || b->stop_dispatch_depth != 0) {
		b->call_effect_fault = 1;
		return;
	}
	const uint32_t kind = b->timer_kind;
	const uint32_t stop_kind = b->deferred_stop_kind;
	// Kind and stop kind are taken over and reset before the work begins, because begin_stop and
	// the finalization arm the same timer anew.
	b->timer_kind = SIP_CORE_BARESIP_TIMER_NONE;
	b->deferred_stop_kind = 0;
	if (kind == SIP_CORE_BARESIP_TIMER_RING) {
		ring_timeout(b);
		return;
	}
	{
		Frame frame(b, &Backend::backend_operation_depth);
		if (frame.entered()) {
			switch (kind) {
			case SIP_CORE_BARESIP_TIMER_BEGIN_STOP:
				begin_stop(b);
				break;
			case SIP_CORE_BARESIP_TIMER_STOP_TIMEOUT:
				force_failed_stop(b);
				break;
			case SIP_CORE_BARESIP_TIMER_FINALIZE:
				// Kind 2 stops by force and finalizes right away. Kind 1 stops the agents gently
				// and waits for the library to report its exit. Kind 0 has nothing left to stop.
				if (stop_kind == 2) {
					detach_events(b);
					stop_all(b, 1);
					request_finalize_stopped(b);
				}
				else if (stop_kind == 1) {
					if (!b->ua_initialized) {
						request_finalize_stopped(b);
						break;
					}
					detach_events(b);
					stop_all(b, 0);
					// stop_all may have caused the exit report already, and with it a finalize
					// timer. A timeout is armed just when nothing else is pending, so that it does
					// not push the finalization aside.
					if (b->timer_kind ==
						    SIP_CORE_BARESIP_TIMER_NONE &&
					    !b->finalizer_done)
						arm_stop_timer(
							b,
							SIP_CORE_BARESIP_TIMER_STOP_TIMEOUT);
				}
				else {
					request_finalize_stopped(b);
				}
				break;
			default:
				b->call_effect_fault = 1;
				break;
			}
		}
	}
	settle_faults(b);
}

// --- exit handler ------------------------------------------------------

void backend_exit_handler(void *argument, uint64_t epoch)
{
	Backend *b = static_cast<Backend *>(argument);
	// The epoch is the generation given when the handler was installed. An exit that belongs to an
	// earlier run therefore does not touch the present one.
	if (b == nullptr || b->generation == 0 || epoch != b->generation ||
	    b->destroying || b->finalizer_done ||
	    b->dial_owner_close_status != 0 ||
	    b->phase == SIP_CORE_BARESIP_PHASE_IDLE)
		return;
	// An exit reported while an operation is open is acceptable if stop_all caused it, which
	// stop_dispatch_depth shows. Otherwise the library ended in the middle of other work, and that
	// is a fault.
	if (in_dial_or_raw(b) || b->event_callback_depth != 0 ||
	    (b->backend_operation_depth != 0 && b->stop_dispatch_depth == 0)) {
		b->call_effect_fault = 1;
		return;
	}
	Pin pin(b->core);
	// An exit while the run is starting, running or still waiting for its unregister answer was
	// not the planned end, so the core hears of a failure before the stop.
	if (b->unregister_pending ||
	    b->phase == SIP_CORE_BARESIP_PHASE_STARTING ||
	    b->phase == SIP_CORE_BARESIP_PHASE_RUNNING)
		report_failed(b);
	// Closing the library from within its own exit report is avoided; the finalization follows
	// from the 0 ms timer.
	arm_deferred_finalize(b, 0);
}

// --- registration events -----------------------------------------------

void update_slot_from_event(Backend *b, uint32_t id, uint32_t event,
			    struct ua *ua, bool registered_counts)
{
	// The revision moves just for the four registration events; anything else returns before
	// slot_touched and does not show up as a change.
	sip_core_baresip_account_slot_t &s = b->accounts[id - 1];
	switch (event) {
	case SIP_CORE_BARESIP_EVENT_REGISTERING:
		s.state = SIP_CORE_BARESIP_SLOT_REGISTERING;
		break;
	case SIP_CORE_BARESIP_EVENT_REGISTER_OK:
		// REGISTER_OK also answers an unregister request, so the event alone does not prove a
		// registration. The agent is asked, and one that is no longer registered goes back to
		// CONFIGURED. For the primary in STOPPING, registered_counts is false and the result is
		// CONFIGURED in either case.
		s.state = (registered_counts &&
			   b->api.ua_isregistered(b->api.context, ua))
				  ? SIP_CORE_BARESIP_SLOT_REGISTERED
				  : SIP_CORE_BARESIP_SLOT_CONFIGURED;
		s.last_result = last_result_of(b, ua);
		break;
	case SIP_CORE_BARESIP_EVENT_REGISTER_FAIL:
		s.state = SIP_CORE_BARESIP_SLOT_FAILED;
		s.last_result = last_result_of(b, ua);
		break;
	case SIP_CORE_BARESIP_EVENT_UNREGISTERING:
		s.state = SIP_CORE_BARESIP_SLOT_UNREGISTERING;
		break;
	default:
		return;
	}
	slot_touched(b, id);
}

void primary_event(Backend *b, uint32_t event, struct ua *ua)
{
	// The slot shown for account 1 follows the same events as the run itself. It is updated first,
	// so an owner notified further down already reads the new state.
	if (event >= SIP_CORE_BARESIP_EVENT_REGISTERING &&
	    event <= SIP_CORE_BARESIP_EVENT_UNREGISTERING &&
	    slot_of(b, ua) == 1)
		update_slot_from_event(b, 1, event, ua,
				       b->phase !=
					       SIP_CORE_BARESIP_PHASE_STOPPING);

	const bool faulted = b->busy_lifecycle_fault || b->call_effect_fault;
	switch (event) {
	case SIP_CORE_BARESIP_EVENT_REGISTER_OK:
		if (b->phase == SIP_CORE_BARESIP_PHASE_STARTING) {
			// A start with a pending fault does not become a running one. The phase remains
			// STARTING and settle_faults turns the fault into a stop.
			if (faulted ||
			    !b->api.ua_isregistered(b->api.context, ua))
				return;
			const sip_core_result_t r = sip_core_backend_started(
				b->core, b->generation);
			// If the core refuses the start, the phase stays as it is and no owner is told;
			// RUNNING is entered after acceptance, because call operations are let through by that
			// phase.
			if (!accepted(r))
				return;
			b->phase = SIP_CORE_BARESIP_PHASE_RUNNING;
			b->registration_confirmed = 1;
			b->busy_accepting = b->call_api_present;
			notify_owner(b);
		}
		else if (b->phase == SIP_CORE_BARESIP_PHASE_STOPPING &&
			 b->unregister_pending) {
			// While the run waits for its unregister answer, a late confirmation of an earlier
			// registration may still come in. The wait goes on until the agent itself says it is
			// no longer registered.
			if (b->api.ua_isregistered(b->api.context, ua))
				return;
			b->unregister_pending = 0;
			b->registration_confirmed = 0;
			if (b->ua_initialized)
				arm_deferred_finalize(b, 1);
			else
				force_failed_stop(b);
		}
		break;
	case SIP_CORE_BARESIP_EVENT_REGISTER_FAIL:
		if (b->phase == SIP_CORE_BARESIP_PHASE_STOPPING &&
		    b->unregister_pending) {
			force_failed_stop(b);
		}
		else if (b->phase == SIP_CORE_BARESIP_PHASE_STARTING ||
			 b->phase == SIP_CORE_BARESIP_PHASE_RUNNING) {
			// When this happens inside a dial or a raw event, report_failed has merely set
			// call_effect_fault. The stop timer is then not armed here; settle_faults does that
			// after the outermost frame.
			report_failed(b);
			if (!in_dial_or_raw(b))
				arm_stop_timer(
					b, SIP_CORE_BARESIP_TIMER_BEGIN_STOP);
		}
		break;
	default:
		break;
	}
}

void backend_event_handler(void *argument, uint32_t event, struct ua *ua)
{
	Backend *b = static_cast<Backend *>(argument);
	if (b == nullptr || b->finalizer_done || b->destroying)
		return;
	{
		Frame frame(b, &Backend::event_callback_depth);
		if (frame.entered()) {
			// The library announces a new agent from inside ua_alloc, before the handle is
			// returned. creating_ua is set just around the primary's allocation, so agents of
			// other accounts and the idle one are not mistaken for it.
			if (event == SIP_CORE_BARESIP_EVENT_UA_CREATED) {
				if (b->creating_ua && b->ua_handle == nullptr)
					b->ua_handle = ua;
			}
			else if (ua != nullptr && ua == b->ua_handle &&
				 !b->primary_register_disabled) {
				// Events of the primary agent drive the phase of the run, unless its registration
				// is disabled.
				primary_event(b, event, ua);
			}
			else if (const uint32_t id = slot_of(b, ua);
				 id != 0 &&
				 (id != 1 || b->primary_register_disabled)) {
				// Events of the remaining accounts, and of account 1 when its registration is
				// disabled, change their slot alone. A failed registration there does not end the
				// run.
				update_slot_from_event(b, id, event, ua, true);
				notify_owner(b);
			}
		}
	}
	settle_faults(b);
}

// --- start ---------------------------------------------------------------

bool start_refused(const Backend *b)
{
	// Requires an idle backend with no frame open. The two fault flags are cleared by a completed
	// close, so a run whose close broke off keeps the next one from starting.
	return b->destroying || b->finalizer_active ||
	       b->backend_operation_depth != 0 || in_callback(b) ||
	       b->stop_dispatch_depth != 0 ||
	       b->dial_transaction_guard != nullptr ||
	       b->account_operation_active || b->busy_lifecycle_fault ||
	       b->call_effect_fault || b->phase != SIP_CORE_BARESIP_PHASE_IDLE;
}

// Gives the agent its account from the transient copies (registration
// every 60 s with flags 1, never with 0; no message waiting, transfer or
// video), wipes the copies, then lets the agent take the account over.
bool configure_agent(Backend *b, struct ua *ua, uint32_t flags)
{
	const sip_core_baresip_api_v1_t &a = b->api;
	void *ctx = a.context;
	struct account *acc = a.ua_account(ctx, ua);
	// The setters return 0 on success, and the chain stops at the first that fails or when there
	// is no account.
	const bool ok =
		acc != nullptr &&
		a.account_set_auth_user(ctx, acc, text(b->login)) == 0 &&
		a.account_set_auth_pass(ctx, acc, text(b->password)) == 0 &&
		a.account_set_regint(ctx, acc,
				     flags ? kRegisterIntervalS : 0) == 0 &&
		a.account_set_mwi(ctx, acc, 0) == 0 &&
		a.account_set_call_transfer(ctx, acc, 0) == 0 &&
		a.account_set_video_codecs(ctx, acc, "") == 0;
	// The copies are wiped before the outcome is looked at, so success and failure leave no
	// password in the backend.
	wipe_credentials(b);
	return ok && a.ua_update_account(ctx, ua) == 0;
}

// Steps 3 to 6 of a start; false when a step failed.
bool start_steps(Backend *b, const sip_core_backend_account_view_v1_t *view)
{
	// Nothing is undone here on failure: a flag is set for what may need closing and backend_start
	// calls close_runtime, which goes by these flags. A new step that acquires something needs a
	// flag and a place in that function.
	const sip_core_baresip_api_v1_t &a = b->api;
	void *ctx = a.context;
	a.dbg_disable(ctx);
	if (a.conf_configure_buf(ctx, b->config, b->config_size) != 0)
		return false;
	b->conf_configured = 1;
	struct config *config = a.conf_config(ctx);
	if (config == nullptr)
		return false;
	// Initialisation can load modules and devices before it fails; the
	// close must undo it whatever its result.
	b->baresip_initialized = 1;
	if (a.baresip_init(ctx, config) != 0)
		return false;
	// The same for the group: whatever an initialisation that fails
	// half-way has set up (its stack, transports, sockets) is closed with
	// the run, so that the next start finds nothing left over.
	b->ua_initialized = 1;
	if (a.ua_init(ctx, kUserAgentName, 1, 0, 0) != 0)
		return false;
	// The generation travels with the handler as its epoch, so that a late exit report can be
	// matched with the run it belongs to.
	a.uag_set_exit_handler(ctx, backend_exit_handler, b, b->generation);
	b->exit_handler_registered = 1;
	// The tracker is armed before events are registered, because call_events_admitted drops call
	// events unless the tracker's armed generation equals that of the run.
	if (sip_core_baresip_call_tracker_arm(&b->call_tracker,
					      b->generation) != 0)
		return false;
	if (a.bevent_register(ctx, backend_event_handler,
			      backend_call_event_handler, b) != 0)
		return false;
	b->event_registered = 1;

	if (!build_aor(b, view))
		return false;
	struct ua *ua = nullptr;
	b->creating_ua = 1;
	const int alloc_err = a.ua_alloc(ctx, &ua, text(b->aor));
	b->creating_ua = 0;
	// The agent announced by the creation event and the one returned must be the same. Two
	// different handles would leave it open which agent the events and the slot refer to.
	if (alloc_err != 0 || ua == nullptr ||
	    (b->ua_handle != nullptr && b->ua_handle != ua))
		return false;
	b->ua_handle = ua;
	const uint32_t flags = b->primary_register_disabled ? 0 : 1;
	sip_core_baresip_account_slot_t &slot = b->accounts[0];
	slot.ua_handle = ua;
	slot.state = SIP_CORE_BARESIP_SLOT_CONFIGURED;
	slot.flags = flags;
	slot.last_result = 0;
	slot_touched(b, 1);
	if (b->accounts_api_present)
		b->accounts_api.ua_bind(b->accounts_api.context, ua, 1, flags);

	if (!configure_agent(b, ua, flags))
		return false;
	if (b->busy_lifecycle_fault || b->call_effect_fault)
		return false;

	// Without a registration there is no answer to wait for, so the run is up as soon as its agent
	// is configured. registration_confirmed stays 0, and begin_stop therefore skips the unregister
	// step.
	if (b->primary_register_disabled) {
		const sip_core_result_t r =
			sip_core_backend_started(b->core, b->generation);
		if (!accepted(r))
			return false;
		b->phase = SIP_CORE_BARESIP_PHASE_RUNNING;
		b->busy_accepting = b->call_api_present;
		notify_owner(b);
		return true;
	}
	// Success here means that the request went out. The run stays in STARTING until primary_event
	// sees the confirmation, which may come from inside this call; faults raised by such a report
	// are checked right after.
	if (a.ua_register(ctx, ua) != 0)
		return false;
	return !b->busy_lifecycle_fault && !b->call_effect_fault;
}

void end_run_idle(Backend *b)
{
	b->phase = SIP_CORE_BARESIP_PHASE_IDLE;
	b->finalizer_done = 1;
	b->core = nullptr;
	b->generation = 0;
}

// Result 0 means that the start is under way, or that it failed and the core learns of it through
// a failure report or a pending stop. An error is returned when no such report reached the core,
// and the caller has to treat the run as not started.
sip_core_result_t backend_start(void *context, sip_core_t *core,
				uint64_t generation,
				const sip_core_backend_account_view_v1_t *view)
{
	Backend *b = static_cast<Backend *>(context);
	if (b == nullptr || core == nullptr || generation == 0 ||
	    start_refused(b))
		return SIP_CORE_RESULT_BACKEND_ERROR;
	if (b->api.runtime_activation_verified != 1)
		return SIP_CORE_RESULT_BACKEND_UNAVAILABLE;
	if (!view_ok(view))
		return SIP_CORE_RESULT_BACKEND_ERROR;

	b->core = core;
	b->generation = generation;
	b->phase = SIP_CORE_BARESIP_PHASE_STARTING;
	b->stop_requested = 0;
	b->failed_reported = 0;
	b->unregister_pending = 0;
	b->registration_confirmed = 0;
	b->deferred_stop_kind = 0;
	b->busy_accepting = 0;
	b->busy_lifecycle_fault = 0;
	b->finalizer_done = 0;
	// While this is set, settle_faults stays out, and notify_owner records that someone outside
	// has heard of the run.
	b->start_operation_active = 1;
	b->synchronous_callback_committed = 0;

	bool ok;
	{
		Frame frame(b, &Backend::backend_operation_depth);
		ok = frame.entered() && start_steps(b, view);
		wipe_credentials(b);
		// Nobody has been told about this run yet, so it can be undone on the spot and answered
		// with a plain error. start_operation_active is cleared before the close so that the close
		// is not counted as part of the start.
		if (!ok && !b->synchronous_callback_committed &&
		    !in_callback(b)) {
			b->start_operation_active = 0;
			if (close_runtime(b, true) == 0) {
				end_run_idle(b);
				return SIP_CORE_RESULT_BACKEND_ERROR;
			}
			// The close broke off because the dial owner was not empty. Core and generation are
			// kept for the report below and for a later stop request.
			b->phase = SIP_CORE_BARESIP_PHASE_FAILED;
		}
	}
	b->start_operation_active = 0;
	if (ok) {
		settle_faults(b);
		return 0;
	}
	if (b->synchronous_callback_committed) {
		// The core has heard from this run already: it ends through
		// an orderly stop.
		if (b->phase == SIP_CORE_BARESIP_PHASE_RUNNING) {
			// The run had reached RUNNING before a later check failed. The core is told of the
			// failure and the stop begins directly, since no frame is open any more.
			report_failed(b);
			begin_stop(b);
		}
		else {
			// The owner was told but the run did not reach RUNNING. Raising the fault lets
			// settle_faults report the failure and schedule the stop.
			b->call_effect_fault = 1;
			settle_faults(b);
		}
		return 0;
	}
	// The close could not run to the end.
	report_failed(b);
	// failed_reported shows whether the core took the report. If it did, a second error through
	// the result would announce the same failure twice.
	return b->failed_reported ? 0 : SIP_CORE_RESULT_BACKEND_ERROR;
}

sip_core_result_t backend_request_stop(void *context, uint64_t generation)
{
	Backend *b = static_cast<Backend *>(context);
	if (b == nullptr || b->destroying || b->core == nullptr ||
	    generation != b->generation ||
	    b->phase == SIP_CORE_BARESIP_PHASE_IDLE)
		return SIP_CORE_RESULT_BACKEND_ERROR;
	// A stop asked for from inside a callback or an operation is not carried out. The fault it
	// leaves makes the outermost frame stop the run.
	if (b->dial_transaction_guard != nullptr || in_callback(b) ||
	    b->backend_operation_depth != 0) {
		b->call_effect_fault = 1;
		return SIP_CORE_RESULT_BACKEND_ERROR;
	}
	{
		Frame frame(b, &Backend::backend_operation_depth);
		if (frame.entered()) {
			// An earlier close got stuck at the dial owner, so the agents need no second stop and
			// just the finalization is retried. failed_reported is reset so that another failure
			// can be reported for this attempt.
			if (b->dial_owner_close_status != 0) {
				b->failed_reported = 0;
				request_finalize_stopped(b);
			}
			else {
				begin_stop(b);
			}
		}
	}
	settle_faults(b);
	return 0;
}

void backend_destroy(void *context)
{
	Backend *b = static_cast<Backend *>(context);
	if (b == nullptr || b->destroying)
		return;
	// Destruction is accepted with no frame open and either no core attached or a core that is
	// itself being destroyed. Otherwise the core would be left with a pointer to freed memory.
	if (b->backend_operation_depth != 0 || in_callback(b) ||
	    b->stop_dispatch_depth != 0 ||
	    b->dial_transaction_guard != nullptr ||
	    (b->core != nullptr && !b->core->destroy_operation_active)) {
		b->call_effect_fault = 1;
		settle_faults(b);
		return;
	}
	// The owner is removed first, so the close below notifies nobody, and destroying makes events,
	// timers and exit reports return at once.
	b->owner_event_handler = nullptr;
	b->owner_event_argument = nullptr;
	b->core = nullptr;
	b->generation = 0;
	b->destroying = 1;
	b->destroy_operation_active = 1;
	// If the close breaks off, the memory is kept, because the library is still open and holds
	// this pointer as its callback argument.
	if (close_runtime(b, true) != 0)
		return;
	// The allocator is stored inside the block being freed, so it is copied out before the block
	// is cleared.
	const sip_core_allocator_v1_t alloc = b->allocator;
	sip_core_secure_clear(b, sizeof(*b));
	alloc.deallocate(alloc.context, b, sizeof(*b));
}

// --- calls: shared checks ------------------------------------------------

// The pair of the busy reply and the dial owner's pair come from the call
// table; these are the exact callbacks the owner must carry.
sip_core_baresip_dial_owner_callbacks_t owner_callbacks(const Backend *b)
{
	return {b->call_api.context, b->call_api.dial_pair_retain,
		b->call_api.dial_pair_validate, b->call_api.dial_pair_release};
}

bool owner_callbacks_exact(const Backend *b)
{
	const sip_core_baresip_dial_owner_callbacks_t want = owner_callbacks(b);
	const sip_core_baresip_dial_owner_callbacks_t &have =
		b->dial_owner.callbacks;
	return have.argument == want.argument && have.retain == want.retain &&
	       have.validate == want.validate && have.release == want.release;
}

bool finalized(const Backend *b)
{
	return b->destroying || b->finalizer_done || b->finalizer_active;
}

// Preconditions shared by every call operation; `effect_fault` is false
// only for accept, which a pending call-effect fault does not block.
bool call_preconditions(const Backend *b, sip_core_t *core, uint64_t generation,
			bool effect_fault = true)
{
	// The operation depth has to be 0 here because call_operation opens its own frame afterwards;
	// a call operation from inside another one is refused.
	return !finalized(b) && b->phase == SIP_CORE_BARESIP_PHASE_RUNNING &&
	       b->event_registered && b->call_api_present && core != nullptr &&
	       core == b->core && b->ua_handle != nullptr && generation != 0 &&
	       generation == b->generation && !in_callback(b) &&
	       b->stop_dispatch_depth == 0 && b->backend_operation_depth == 0 &&
	       b->dial_transaction_guard == nullptr &&
	       !b->busy_lifecycle_fault &&
	       !(effect_fault && b->call_effect_fault);
}

// Runs a call operation in a frame; a pending owner notification goes out
// and a fault raised meanwhile fails the run and the operation.
template <typename Body>
sip_core_result_t call_operation(Backend *b, Body body)
{
	// A notification that became due during the body goes out after the frame has closed.
	// backend_call_event_handler leaves it pending when an event arrives inside the operation, and
	// without this step the owner would not be told.
	sip_core_result_t r;
	{
		Frame frame(b, &Backend::backend_operation_depth);
		r = frame.entered() ? body() : SIP_CORE_RESULT_BACKEND_ERROR;
	}
	if (b->call_owner_notify_pending && !nested(b)) {
		b->call_owner_notify_pending = 0;
		notify_owner(b);
	}
	// A fault outweighs the result of the body: even if the library accepted the action, the
	// caller gets an error and the run is stopped.
	if (b->busy_lifecycle_fault || b->call_effect_fault) {
		settle_faults(b);
		return SIP_CORE_RESULT_BACKEND_ERROR;
	}
	return r;
}

bool is_slot_ua(const Backend *b, const struct ua *ua)
{
	return slot_of(b, ua) != 0;
}

// The retained incoming call is the core's call (generation, call id) and
// the tracker's.
bool incoming_is(const Backend *b, uint64_t generation, uint64_t call_id)
{
	const sip_core_baresip_incoming_call_t &in = b->incoming_call;
	const sip_core_baresip_call_tracker_t &t = b->call_tracker;
	return in.present && in.retained_ua != nullptr &&
	       in.retained_call != nullptr && is_slot_ua(b, in.retained_ua) &&
	       in.generation == generation && in.call_id == call_id &&
	       t.generation == generation && t.call_id == call_id &&
	       t.direction == 1 && t.call_instance_id == in.call_instance_id;
}

bool incoming_validates(const Backend *b)
{
	const sip_core_baresip_incoming_call_t &in = b->incoming_call;
	return b->call_api.dial_pair_validate(b->call_api.context,
					      in.retained_ua, in.retained_call,
					      in.generation, in.call_id,
					      in.call_instance_id) == 0;
}

// The committed outgoing call of (generation, call id), ready to be acted
// on.
bool committed_outgoing_is(const Backend *b, uint64_t generation,
			   uint64_t call_id)
{
	const sip_core_baresip_dial_owner_t &o = b->dial_owner;
	// Callback depth and finalize_pending must be 0: a call whose event is still being handled, or
	// whose end is already noted, is not offered for a new action.
	return o.state == SIP_CORE_BARESIP_OWNER_COMMITTED &&
	       sip_core_baresip_dial_owner_control_valid(&o) &&
	       o.generation == generation && o.call_id == call_id &&
	       o.retained_ua != nullptr && o.retained_call != nullptr &&
	       o.call_instance_id != 0 && o.callback_depth == 0 &&
	       o.finalize_pending == 0 && o.fault == 0 &&
	       owner_callbacks_exact(b);
}

bool owner_validates(const Backend *b)
{
	const sip_core_baresip_dial_owner_t &o = b->dial_owner;
	return b->call_api.dial_pair_validate(b->call_api.context,
					      o.retained_ua, o.retained_call,
					      o.generation, o.call_id,
					      o.call_instance_id) == 0;
}

// The local end a hang-up records: the runtime's own stop ends the call
// for that reason, everything else is the user's hang-up.
uint32_t hangup_local_end(const sip_core_t *core)
{
	const sip_core_call_storage_t &c = core->call;
	return c.state == SIP_CORE_CALL_STATE_ENDING &&
			       c.end_reason == SIP_CORE_END_RUNTIME_STOP
		       ? SIP_CORE_BARESIP_LOCAL_END_STOP
		       : SIP_CORE_BARESIP_LOCAL_END_HANGUP;
}

// --- owned dial ------------------------------------------------------------

struct OwnedDialScope {
	// This scope lives on the stack of one dial operation, and dial_transaction_guard points to it
	// while the library dials. The dial handler, the rollback and the event handlers note in it
	// what they saw, and classify_dial judges the notes afterwards.
	Backend *backend;
	sip_core_t *core;
	uint64_t generation;
	uint64_t call_id;
	uint64_t call_instance_id;
	uint64_t terminal_serial_resolved;
	int handler_status;
	// consumed stays set once the dial handler has run, so it cannot run twice for one scope;
	// active is set just while call_dial is being made.
	uint32_t consumed;
	uint32_t active;
	// Set once the outgoing event has bound the library's call to the dial owner.
	uint32_t bind_seen;
	// Set when a further, non-closing event arrived after the bind. The call has then moved on and
	// can no longer be rolled back as if it had not existed.
	uint32_t nonbind_event_seen;
	uint32_t terminal_seen;
	uint32_t terminal_tracker_resolved;
	uint32_t terminal_completed;
	uint32_t rollback_attempted;
	uint32_t rollback_succeeded;
	uint32_t owner_fault;
};

// The user agent of the account a call is placed on; NULL when that
// account has no agent.
struct ua *dial_ua(const Backend *b, uint32_t account_id)
{
	if (account_id > SIP_CORE_BARESIP_ACCOUNTS)
		return nullptr;
	// Accounts 0 and 1 both lead to the first slot; account 3 leads to index 2. Subtracting 1 from
	// 0 without this case would wrap the index.
	return b->accounts[account_id <= 1 ? 0 : account_id - 1].ua_handle;
}

bool owner_exactly(const Backend *b, uint32_t state, uint64_t generation,
		   uint64_t call_id, uint64_t instance)
{
	// An armed owner must hold no pair and no instance id yet; in another state it must hold all
	// three, with the expected instance. A leftover value in either case means that the owner and
	// the dial no longer describe the same call.
	const sip_core_baresip_dial_owner_t &o = b->dial_owner;
	if (!sip_core_baresip_dial_owner_control_valid(&o) ||
	    o.state != state || o.generation != generation ||
	    o.call_id != call_id || o.callback_depth != 0 ||
	    o.finalize_pending != 0 || o.fault != 0 ||
	    !owner_callbacks_exact(b))
		return false;
	if (state == SIP_CORE_BARESIP_OWNER_ARMED)
		return o.retained_ua == nullptr && o.retained_call == nullptr &&
		       o.call_instance_id == 0;
	return o.retained_ua != nullptr && o.retained_call != nullptr &&
	       o.call_instance_id == instance && instance != 0;
}

int backend_owned_dial_handler(void *argument, const uint8_t *target,
			       uint32_t size, struct call **out_call)
{
	auto *s = static_cast<OwnedDialScope *>(argument);
	if (out_call != nullptr)
		*out_call = nullptr;
	// The scope is good for one dial. A second call with it is refused before anything is armed.
	if (s == nullptr || s->backend == nullptr || s->consumed || s->active)
		return EINVAL;
	s->consumed = 1;
	Backend *b = s->backend;
	if (finalized(b) || b->phase != SIP_CORE_BARESIP_PHASE_RUNNING ||
	    !b->event_registered || !b->call_api_present ||
	    b->core != s->core || b->generation != s->generation ||
	    b->dial_transaction_guard != nullptr ||
	    !sip_core_baresip_dial_owner_is_empty(&b->dial_owner)) {
		s->owner_fault = 1;
		return EBUSY;
	}
	const sip_core_baresip_dial_owner_callbacks_t cb = owner_callbacks(b);
	// The owner is armed before the library dials, because the outgoing event comes from inside
	// call_dial and must find an armed owner to bind its call to.
	const int armed = sip_core_baresip_dial_owner_arm(
		&b->dial_owner, &cb, s->generation, s->call_id);
	if (armed != 0) {
		s->owner_fault = 1;
		return armed;
	}
	s->active = 1;
	b->dial_transaction_guard = s;
	struct ua *primary = b->ua_handle;
	struct ua *ua = dial_ua(b, s->core->call.account_id);
	// ENOENT stands when the account has no agent. The owner remains armed with no call, and the
	// rollback clears it.
	int status = ENOENT;
	struct call *call = nullptr;
	if (ua != nullptr)
		status = b->call_api.call_dial(b->call_api.context, ua, target,
					       size, &call);
	// The chain names each stage the dial may have reached; several
	// stages end in the same fault, kept apart so the order stays visible.
	// NOLINTBEGIN(bugprone-branch-clone)
	if (b->phase != SIP_CORE_BARESIP_PHASE_RUNNING || b->core != s->core ||
	    b->generation != s->generation || b->ua_handle != primary ||
	    b->dial_transaction_guard != s) {
		s->owner_fault = 1;
	}
	else if (s->terminal_seen) {
		// The call ended while it was being dialled. That is a regular outcome if the tracker has
		// settled the end and the owner has let go of its pair.
		if (!s->terminal_tracker_resolved || !s->terminal_completed ||
		    !sip_core_baresip_dial_owner_is_empty(&b->dial_owner))
			s->owner_fault = 1;
	}
	else if (s->bind_seen) {
		if (!owner_exactly(b, SIP_CORE_BARESIP_OWNER_BOUND,
				   s->generation, s->call_id,
				   s->call_instance_id))
			s->owner_fault = 1;
	}
	else if (!owner_exactly(b, SIP_CORE_BARESIP_OWNER_ARMED, s->generation,
				s->call_id, 0)) {
		s->owner_fault = 1;
	}
	// NOLINTEND(bugprone-branch-clone)
	if (b->dial_transaction_guard == s)
		b->dial_transaction_guard = nullptr;
	s->active = 0;
	s->handler_status = status;
	if (out_call != nullptr)
		*out_call = call;
	return status;
}

int backend_owned_dial_rollback(void *argument, uint32_t reason)
{
	auto *s = static_cast<OwnedDialScope *>(argument);
	if (s == nullptr || s->backend == nullptr || s->rollback_attempted ||
	    s->active || s->backend->dial_transaction_guard != nullptr)
		return EBUSY;
	Backend *b = s->backend;
	s->rollback_attempted = 1;
	// A call that has already ended took its owner along, so there is nothing to take back and
	// being asked to do so is a fault.
	if (s->terminal_seen) {
		s->owner_fault = 1;
		return EPROTO;
	}
	// Rolling back is allowed after an owner that was merely armed, or after a bound call if the
	// dial answered EINVAL and nothing followed the bind. EBUSY refuses it, which classify_dial
	// turns into a failed run.
	if (s->owner_fault || reason != 1 ||
	    (s->bind_seen && s->handler_status != EINVAL) ||
	    s->nonbind_event_seen || b->call_owner_notify_pending)
		return EBUSY;
	const int r = sip_core_baresip_dial_owner_rollback(
		&b->dial_owner, s->generation, s->call_id);
	if (r == 0)
		s->rollback_succeeded = 1;
	else
		s->owner_fault = 1;
	return r;
}

// Step 4 of the owned dial: what the report and the scope together mean.
// 1 in `fail_closed` when the run must fail.
sip_core_result_t classify_dial(Backend *b, OwnedDialScope &s,
				const sip_core_baresip_call_dial_report_t &rep,
				bool &fail_closed)
{
	// The flag starts out true, so a path that does not explicitly recognise the outcome fails the
	// run. A new accepted outcome has to clear it itself.
	fail_closed = true;
	const sip_core_baresip_call_tracker_t &t = b->call_tracker;
	const bool tracker_idle = t.call_instance_id == 0 && t.call_id == 0 &&
				  t.dial_in_flight == 0 &&
				  t.dial_guard == nullptr &&
				  t.effect_guard == nullptr;
	if (s.active || b->dial_transaction_guard != nullptr)
		return SIP_CORE_RESULT_BACKEND_ERROR;
	// The call was placed and ended within the dial. It counts as success without a commit, since
	// there is no call left to own, and the closing event has already reported the end.
	if (s.terminal_seen) {
		if (s.terminal_tracker_resolved && s.terminal_completed &&
		    s.consumed && s.bind_seen && !s.rollback_attempted &&
		    !s.owner_fault && rep.result == 0 &&
		    rep.rollback_outcome == 0 && rep.rollback_reason == 0) {
			b->dial_owner_committed_expected = 0;
			fail_closed = false;
			return 0;
		}
		return SIP_CORE_RESULT_BACKEND_ERROR;
	}
	if (rep.result != 0) {
		// The tracker refused before the dial handler ran. Nothing was armed, so its result is
		// passed on and the run continues.
		if (!s.consumed && !s.rollback_attempted && !s.bind_seen) {
			fail_closed = false;
			return rep.result;
		}
		// The dial failed and was taken back completely: the owner is empty and the tracker idle
		// but still armed for this run. The caller gets an error while the run goes on. If one of
		// these conditions does not hold, the run fails.
		if (rep.result == SIP_CORE_RESULT_BACKEND_ERROR &&
		    rep.rollback_outcome == 1 && rep.rollback_reason == 1 &&
		    s.consumed && !s.nonbind_event_seen &&
		    s.rollback_attempted && s.rollback_succeeded &&
		    !s.owner_fault &&
		    sip_core_baresip_dial_owner_is_empty(&b->dial_owner) &&
		    !b->call_owner_notify_pending && tracker_idle &&
		    t.armed_generation == s.generation) {
			fail_closed = false;
			return SIP_CORE_RESULT_BACKEND_ERROR;
		}
		return SIP_CORE_RESULT_BACKEND_ERROR;
	}
	if (rep.rollback_outcome != 0)
		return SIP_CORE_RESULT_BACKEND_ERROR;
	if (!s.consumed && !s.bind_seen && !s.rollback_attempted &&
	    !s.nonbind_event_seen) {
		fail_closed = false;
		return 0;
	}
	// The tracker must show the same outgoing call as the scope, with its outgoing event seen and
	// no end from either side. seen_events holds one bit per event number.
	const bool tracker_bound =
		t.generation == s.generation && t.call_id == s.call_id &&
		t.direction == 2 && t.call_instance_id == s.call_instance_id &&
		(t.seen_events & (1u << SIP_CORE_BARESIP_CALL_OUTGOING)) &&
		t.dial_guard == nullptr && t.dial_in_flight == 0 &&
		t.local_end == 0 &&
		!(t.seen_events & (1u << SIP_CORE_BARESIP_CALL_CLOSED));
	if (s.consumed && s.bind_seen && s.call_instance_id != 0 &&
	    !s.rollback_attempted && !s.owner_fault &&
	    owner_exactly(b, SIP_CORE_BARESIP_OWNER_BOUND, s.generation,
			  s.call_id, s.call_instance_id) &&
	    tracker_bound) {
		// The commit makes the owner responsible for the call beyond this dial.
		// dial_owner_committed_expected then lets owner_event_outside_dial notice if the owner
		// vanishes while the tracker still follows the call.
		if (sip_core_baresip_dial_owner_commit(&b->dial_owner,
						       s.generation, s.call_id,
						       s.call_instance_id) != 0)
			return SIP_CORE_RESULT_BACKEND_ERROR;
		b->dial_owner_committed_expected = 1;
		fail_closed = false;
		return 0;
	}
	return SIP_CORE_RESULT_BACKEND_ERROR;
}

// --- call operations -------------------------------------------------------

sip_core_result_t backend_call_accept(void *context, sip_core_t *core,
				      uint64_t generation, uint64_t call_id)
{
	Backend *b = static_cast<Backend *>(context);
	// The call mode is looked at before the arguments, so a backend without call support answers
	// BACKEND_UNAVAILABLE even for arguments it would refuse.
	if (b != nullptr && b->call_api.call_mode != 1)
		return SIP_CORE_RESULT_BACKEND_UNAVAILABLE;
	if (b == nullptr || core == nullptr || generation == 0 || call_id == 0)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (!call_preconditions(b, core, generation, false) ||
	    !incoming_is(b, generation, call_id) ||
	    b->call_tracker.local_end != 0 || !incoming_validates(b))
		return SIP_CORE_RESULT_BACKEND_ERROR;
	return call_operation(b, [&]() -> sip_core_result_t {
		const sip_core_baresip_incoming_call_t &in = b->incoming_call;
		if (b->call_api.call_accept(b->call_api.context, in.retained_ua,
					    in.retained_call) != 0)
			return SIP_CORE_RESULT_BACKEND_ERROR;
		// An answered call no longer needs the ring timeout. Just that kind is cancelled, so a
		// stop that has been armed in the meantime remains.
		if (b->timer_kind == SIP_CORE_BARESIP_TIMER_RING)
			cancel_stop_timer(b);
		return b->busy_lifecycle_fault ? SIP_CORE_RESULT_BACKEND_ERROR
					       : 0;
	});
}

using PairAction = int (*)(void *context, struct ua *ua, struct call *call);

// Records who ends the call, then asks the library to end it. The pair is
// copied first: the library may close the call from inside, which
// releases the record that holds it.
sip_core_result_t end_pair(Backend *b, uint64_t generation, uint64_t call_id,
			   uint32_t local_end, PairAction action, struct ua *ua,
			   struct call *call)
{
	return call_operation(b, [&]() -> sip_core_result_t {
		// The mark is set before the action because the closed event may arrive from inside it,
		// and the tracker then already knows that this side ended the call.
		if (sip_core_baresip_call_tracker_mark_local_end(
			    &b->call_tracker, generation, call_id, local_end) !=
		    0)
			return SIP_CORE_RESULT_BACKEND_ERROR;
		// The tracker now says the call was ended here while the library declined to do it. The
		// two cannot be brought back into line, so the run is failed.
		if (action(b->call_api.context, ua, call) != 0) {
			b->call_effect_fault = 1;
			return SIP_CORE_RESULT_BACKEND_ERROR;
		}
		return 0;
	});
}

// Reject or hang-up of the retained incoming call.
sip_core_result_t end_incoming(Backend *b, sip_core_t *core,
			       uint64_t generation, uint64_t call_id,
			       uint32_t local_end, bool reject)
{
	// A call whose end is already on its way is not ended twice: the
	// library would be asked again for a call it is closing.
	if (!call_preconditions(b, core, generation) ||
	    !incoming_is(b, generation, call_id) ||
	    b->call_tracker.local_end != 0 || !incoming_validates(b))
		return SIP_CORE_RESULT_BACKEND_ERROR;
	return end_pair(
		b, generation, call_id, local_end,
		reject ? b->call_api.call_reject : b->call_api.call_hangup,
		b->incoming_call.retained_ua, b->incoming_call.retained_call);
}

sip_core_result_t backend_call_reject(void *context, sip_core_t *core,
				      uint64_t generation, uint64_t call_id)
{
	Backend *b = static_cast<Backend *>(context);
	if (b != nullptr && b->call_api.call_mode != 1)
		return SIP_CORE_RESULT_BACKEND_UNAVAILABLE;
	if (b == nullptr || core == nullptr || generation == 0 || call_id == 0)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	return end_incoming(b, core, generation, call_id,
			    SIP_CORE_BARESIP_LOCAL_END_REJECT, true);
}

sip_core_result_t backend_call_hangup_product(void *context, sip_core_t *core,
					      uint64_t generation,
					      uint64_t call_id)
{
	Backend *b = static_cast<Backend *>(context);
	if (b != nullptr && b->call_api.call_mode != 1)
		return SIP_CORE_RESULT_BACKEND_UNAVAILABLE;
	if (b == nullptr || core == nullptr || generation == 0 || call_id == 0)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	// The reason is read from the core before the library is asked, because a closed event during
	// the action can change the core's call.
	const uint32_t local_end = hangup_local_end(core);
	const sip_core_baresip_incoming_call_t &in = b->incoming_call;
	if (in.present && in.generation == generation && in.call_id == call_id)
		return end_incoming(b, core, generation, call_id, local_end,
				    false);
	// Not the retained incoming call, so it has to be the committed outgoing one. A dial that has
	// not been committed yet cannot be ended this way.
	if (!call_preconditions(b, core, generation) ||
	    !committed_outgoing_is(b, generation, call_id) ||
	    !owner_validates(b))
		return SIP_CORE_RESULT_BACKEND_ERROR;
	const sip_core_result_t r = end_pair(b, generation, call_id, local_end,
					     b->call_api.call_hangup,
					     b->dial_owner.retained_ua,
					     b->dial_owner.retained_call);
	// The owner learns of the end once the library reports it.
	if (r == 0 && b->phase == SIP_CORE_BARESIP_PHASE_RUNNING)
		notify_owner(b);
	return r;
}

// The established call of (generation, call id) that mute and DTMF act
// on; NULL when there is none.
struct call *established_call(Backend *b, uint64_t generation, uint64_t call_id)
{
	// The tracker, the core's ids and the retained pair have to agree on one call, and the library
	// must still confirm the pair. A call whose end has been requested here is left out, so muting
	// and DTMF do not reach a closing call.
	const sip_core_baresip_call_tracker_t &t = b->call_tracker;
	const sip_core_baresip_incoming_call_t &in = b->incoming_call;
	if (t.generation != generation || t.call_id != call_id ||
	    t.phase != 1 || t.local_end != 0 || t.effect_guard != nullptr)
		return nullptr;
	if (t.direction == 1 && incoming_is(b, generation, call_id))
		return incoming_validates(b) ? in.retained_call : nullptr;
	if (t.direction == 2 && committed_outgoing_is(b, generation, call_id) &&
	    b->dial_owner.call_instance_id == t.call_instance_id)
		return owner_validates(b) ? b->dial_owner.retained_call
					  : nullptr;
	return nullptr;
}

// Shared path of mute and DTMF. The call is looked up before the frame opens and act runs inside
// it; act returns 0 on success, and another value becomes BACKEND_ERROR without failing the run.
template <typename Act>
sip_core_result_t media_operation(void *context, sip_core_t *core,
				  uint64_t generation, uint64_t call_id,
				  Act act)
{
	Backend *b = static_cast<Backend *>(context);
	if (b == nullptr || core == nullptr || generation == 0 || call_id == 0)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (b->call_api.call_mode != 1)
		return SIP_CORE_RESULT_BACKEND_UNAVAILABLE;
	if (!call_preconditions(b, core, generation))
		return SIP_CORE_RESULT_BACKEND_ERROR;
	struct call *call = established_call(b, generation, call_id);
	if (call == nullptr)
		return SIP_CORE_RESULT_BACKEND_ERROR;
	return call_operation(b, [&]() -> sip_core_result_t {
		return act(b, call) == 0 ? 0 : SIP_CORE_RESULT_BACKEND_ERROR;
	});
}

sip_core_result_t backend_call_set_muted(void *context, sip_core_t *core,
					 uint64_t generation, uint64_t call_id,
					 uint32_t muted)
{
	if (muted > 1)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	return media_operation(context, core, generation, call_id,
			       [muted](Backend *b, struct call *call) {
				       return b->call_api.call_set_muted(
					       b->call_api.context, call,
					       muted);
			       });
}

bool dtmf_symbol(uint32_t symbol)
{
	// The symbol is a character code, not a digit value: the key 5 arrives as 53, and the number 5
	// itself is refused. Letters are not accepted.
	return (symbol >= '0' && symbol <= '9') || symbol == '*' ||
	       symbol == '#';
}

sip_core_result_t backend_call_send_dtmf_product(void *context,
						 sip_core_t *core,
						 uint64_t generation,
						 uint64_t call_id,
						 uint32_t symbol)
{
	if (!dtmf_symbol(symbol))
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	return media_operation(context, core, generation, call_id,
			       [symbol](Backend *b, struct call *call) {
				       return b->call_api.call_send_dtmf(
					       b->call_api.context, call,
					       symbol);
			       });
}

// --- busy defer --------------------------------------------------------------

void backend_busy_timeout(void *argument, uint64_t epoch);

void busy_fail_closed(Backend *b)
{
	b->busy_lifecycle_fault = 1;
	settle_faults(b);
}

int backend_busy_defer(void *argument, struct ua *ua, struct call *call,
		       uint64_t generation, uint64_t instance, uint32_t code)
{
	// Called during call-event ingress for a call that is to be refused as busy. Instead of
	// answering inside the event, it retains the call and starts a 0 ms timer, and
	// backend_busy_timeout sends the reply. Result 0 means that the reply is scheduled.
	Backend *b = static_cast<Backend *>(argument);
	if (b == nullptr)
		return EINVAL;
	if (ua == nullptr || call == nullptr || generation == 0 ||
	    instance == 0 || code != 486) {
		busy_fail_closed(b);
		return EINVAL;
	}
	// A run that is stopping or no longer admits busy replies is a normal situation, so this is
	// answered with ECANCELED and raises no fault.
	if (finalized(b) || b->phase != SIP_CORE_BARESIP_PHASE_RUNNING ||
	    !b->busy_accepting || !b->event_registered ||
	    !b->call_api_present || b->core == nullptr || !is_slot_ua(b, ua) ||
	    generation != b->generation ||
	    generation != b->call_tracker.armed_generation)
		return ECANCELED;
	// The request must come directly from one raw call event, with each depth at exactly 1. A
	// deeper nesting would mean that a second event was being handled inside the first.
	if (b->event_callback_depth != 1 || b->raw_event_callback_depth != 1) {
		busy_fail_closed(b);
		return EDEADLK;
	}
	sip_core_baresip_busy_candidate_t &c = b->busy_candidate;
	// There is room for one candidate. The same call asked for again is already taken care of and
	// succeeds; a different one while the first is pending fails the run.
	if (c.present) {
		if (c.retained_ua == ua && c.retained_call == call &&
		    c.generation == generation &&
		    c.call_instance_id == instance && c.response_code == code)
			return 0;
		busy_fail_closed(b);
		return EBUSY;
	}
	if (b->busy_timer_epoch == UINT64_MAX) {
		busy_fail_closed(b);
		return EOVERFLOW;
	}
	struct ua *kept_ua = nullptr;
	struct call *kept_call = nullptr;
	const int status = b->call_api.busy_pair_retain(
		b->call_api.context, ua, call, instance, &kept_ua, &kept_call);
	const bool none = kept_ua == nullptr && kept_call == nullptr;
	const bool both = kept_ua != nullptr && kept_call != nullptr;
	if (none) {
		busy_fail_closed(b);
		return status != 0 ? status : EPROTO;
	}
	// The pair is recorded even when the retain reported an error or gave back just one half.
	// release_busy_candidate can then return whatever was taken.
	c.retained_ua = kept_ua;
	c.retained_call = kept_call;
	c.generation = generation;
	c.call_instance_id = instance;
	c.response_code = code;
	c.present = 1;
	b->busy_cleanup_pending = 1;
	if (status != 0 || !both) {
		busy_fail_closed(b);
		return status != 0 ? status : EPROTO;
	}
	// The epoch is raised before the timer is armed, so from a zeroed backend the first one is 1,
	// and backend_busy_timeout can refuse 0 as invalid.
	b->busy_timer_epoch++;
	b->busy_timer_armed = 1;
	const int started = b->call_api.busy_timer_start(b->call_api.context, 0,
							 backend_busy_timeout,
							 b,
							 b->busy_timer_epoch);
	// A start that reports an error may still have left something behind, so a cancel is noted for
	// the next cleanup.
	if (started != 0) {
		b->busy_timer_armed = 0;
		b->busy_timer_cancel_pending = 1;
		busy_fail_closed(b);
		return started;
	}
	return 0;
}

void backend_busy_timeout(void *argument, uint64_t epoch)
{
	Backend *b = static_cast<Backend *>(argument);
	if (b == nullptr || !b->busy_timer_armed || epoch == 0 ||
	    epoch != b->busy_timer_epoch)
		return;
	b->busy_timer_armed = 0;
	// Inside another frame the reply is not sent. The candidate stays in the backend and is
	// released when the run closes.
	if (in_callback(b) || b->backend_operation_depth != 0 ||
	    b->stop_dispatch_depth != 0 ||
	    b->dial_transaction_guard != nullptr) {
		b->busy_timer_cancel_pending = 1;
		busy_fail_closed(b);
		return;
	}
	// The candidate moves into a local and the slot is emptied before the library is called, so a
	// busy call reported meanwhile finds the slot free.
	sip_core_baresip_busy_candidate_t c = b->busy_candidate;
	wipe(b->busy_candidate);
	b->busy_cleanup_pending = 0;
	const sip_core_baresip_call_api_v1_t api = b->call_api;
	if (!c.present || c.retained_ua == nullptr ||
	    c.retained_call == nullptr) {
		if (c.retained_ua != nullptr || c.retained_call != nullptr)
			api.busy_pair_release(api.context, c.retained_ua,
					      c.retained_call);
		wipe(c);
		busy_fail_closed(b);
		return;
	}
	// The run may have changed between the event and this expiry. A candidate that no longer fits
	// gets no reply, but its pair is still released below.
	const bool qualifies =
		b->phase == SIP_CORE_BARESIP_PHASE_RUNNING &&
		b->busy_accepting && b->event_registered &&
		b->core != nullptr && c.generation == b->generation &&
		c.generation == b->call_tracker.armed_generation &&
		is_slot_ua(b, c.retained_ua);
	if (qualifies) {
		// ESTALE, ECANCELED and ENOENT are taken as the call having gone in the meantime: no reply
		// is sent and no fault raised. Another error, or a reply that fails, ends the run.
		const int valid = api.busy_candidate_validate(
			api.context, c.retained_ua, c.retained_call,
			c.call_instance_id, c.response_code);
		if (valid != 0 && valid != ESTALE && valid != ECANCELED &&
		    valid != ENOENT)
			b->busy_lifecycle_fault = 1;
		if (valid == 0 && !b->busy_lifecycle_fault &&
		    !b->call_effect_fault &&
		    api.busy_action(api.context, c.retained_ua, c.retained_call,
				    c.call_instance_id, c.response_code) != 0)
			b->busy_lifecycle_fault = 1;
	}
	api.busy_pair_release(api.context, c.retained_ua, c.retained_call);
	wipe(c);
	settle_faults(b);
}

// --- call-event ingress ------------------------------------------------------

struct OwnerEventScope {
	// One scope exists per raw call event. The admission callback fills it during ingress, and
	// backend_call_event_handler uses it afterwards to close the owner's bracket, check the end of
	// a call and decide about the retained incoming pair.
	Backend *backend;
	OwnedDialScope *transaction;
	// Copy of the owner as this event is allowed to leave it. It is taken on entry and refreshed
	// after a bind or a requested end, and leave_owner compares the owner with it.
	sip_core_baresip_dial_owner_t admitted_owner;
	uint64_t terminal_serial_before;
	uint32_t entered;
	uint32_t admitted_owner_present;
	uint32_t terminal_requested;
	uint32_t terminal_tracker_proved;
	uint32_t z006_incoming_retained;
	uint32_t z006_incoming_closed;
};

bool tracker_shows_armed_dial(const Backend *b, uint64_t generation,
			      uint64_t call_id)
{
	const sip_core_baresip_call_tracker_t &t = b->call_tracker;
	return t.generation == generation && t.call_id == call_id &&
	       t.direction == 2 && t.dial_in_flight == 1 &&
	       t.dial_guard != nullptr && t.call_instance_id == 0;
}

bool tracker_shows_bound(const Backend *b, uint64_t generation,
			 uint64_t call_id, uint64_t instance)
{
	const sip_core_baresip_call_tracker_t &t = b->call_tracker;
	return t.generation == generation && t.call_id == call_id &&
	       t.direction == 2 && t.call_instance_id == instance &&
	       instance != 0 && t.dial_in_flight == 0;
}

bool tracker_idle(const sip_core_baresip_call_tracker_t &t)
{
	return t.call_instance_id == 0 && t.call_id == 0 &&
	       t.dial_in_flight == 0 && t.dial_guard == nullptr &&
	       t.effect_guard == nullptr;
}

// Enters the owner for this event and records what it was on entry.
bool enter_owner(OwnerEventScope *s)
{
	Backend *b = s->backend;
	sip_core_baresip_dial_owner_t &o = b->dial_owner;
	// Entering raises the owner's callback depth, so a requested end does not release the pair
	// while the event still uses it. Each successful entry needs one leave_owner.
	if (sip_core_baresip_dial_owner_callback_enter(&o, o.generation,
						       o.call_id) != 0)
		return false;
	s->entered = 1;
	s->admitted_owner = o;
	s->admitted_owner_present = 1;
	return true;
}

// The closed event of the owner's call: the owner finalizes once the
// bracket closes.
sip_core_result_t request_owner_terminal(OwnerEventScope *s, uint64_t instance)
{
	Backend *b = s->backend;
	sip_core_baresip_dial_owner_t &o = b->dial_owner;
	// The serial is noted before the tracker handles the close, and check_terminal later expects
	// it to have moved by exactly one.
	s->terminal_serial_before = b->call_tracker.terminal_serial;
	const int r = sip_core_baresip_dial_owner_terminal(&o, o.generation,
							   o.call_id, instance);
	// Inside the bracket the owner can merely note the end, so EINPROGRESS is the expected answer.
	// Even 0 would be wrong here, as the pair would have been released in the middle of the event.
	if (r != EINPROGRESS)
		return SIP_CORE_RESULT_BACKEND_ERROR;
	s->terminal_requested = 1;
	// The request has changed finalize_pending, so the copy is renewed; otherwise leave_owner
	// would take this change for corruption.
	s->admitted_owner = o;
	if (s->transaction != nullptr)
		s->transaction->terminal_seen = 1;
	return 0;
}

sip_core_result_t dial_event(OwnerEventScope *s, uint32_t event, struct ua *ua,
			     struct call *call, uint64_t generation,
			     uint64_t instance)
{
	Backend *b = s->backend;
	OwnedDialScope *tx = s->transaction;
	sip_core_baresip_dial_owner_t &o = b->dial_owner;
	// Both marks are needed: owner_fault makes classify_dial reject the dial, and
	// call_effect_fault stops the run after the outermost frame.
	auto fault = [&]() {
		tx->owner_fault = 1;
		b->call_effect_fault = 1;
		return SIP_CORE_RESULT_BACKEND_ERROR;
	};
	if (tx->backend != b || !tx->active || tx->generation != generation ||
	    tx->call_id == 0 || tx->owner_fault ||
	    b->dial_owner_committed_expected || b->call_effect_fault ||
	    b->busy_lifecycle_fault)
		return fault();
	if (event < SIP_CORE_BARESIP_CALL_OUTGOING ||
	    event > SIP_CORE_BARESIP_CALL_CLOSED)
		return 0;
	// An empty owner is acceptable after the dialled call has ended. Late events then get 1, the
	// answer this code gives for a call that is not the owner's; before that point an empty owner
	// is a fault.
	if (sip_core_baresip_dial_owner_is_empty(&o)) {
		if (tx->terminal_tracker_resolved)
			return 1;
		return fault();
	}
	// The first event of a dial has to be the outgoing one, while the tracker still shows the dial
	// in flight without an instance. It binds agent, call and instance to the owner.
	if (o.state == SIP_CORE_BARESIP_OWNER_ARMED) {
		if (event != SIP_CORE_BARESIP_CALL_OUTGOING ||
		    !owner_callbacks_exact(b) || tx->bind_seen ||
		    !tracker_shows_armed_dial(b, generation, tx->call_id) ||
		    !enter_owner(s))
			return fault();
		// After the bind the depth must be 1, for this event alone, and the tracker must still
		// show the unbound dial, which proves that no other event slipped in between.
		if (sip_core_baresip_dial_owner_bind(&o, generation,
						     tx->call_id, ua, call,
						     instance) != 0 ||
		    o.state != SIP_CORE_BARESIP_OWNER_BOUND ||
		    o.callback_depth != 1 ||
		    !tracker_shows_armed_dial(b, generation, tx->call_id))
			return fault();
		tx->call_instance_id = instance;
		tx->bind_seen = 1;
		s->admitted_owner = o;
		return 0;
	}
	if (o.state == SIP_CORE_BARESIP_OWNER_BOUND ||
	    o.state == SIP_CORE_BARESIP_OWNER_COMMITTED) {
		// Another call's event may arrive during the dial, for instance on a different account. It
		// is answered with 1 and leaves the owner alone.
		if (o.retained_ua != ua || o.retained_call != call ||
		    o.call_instance_id != instance || o.finalize_pending != 0)
			return 1;
		if (o.state != SIP_CORE_BARESIP_OWNER_BOUND ||
		    !tracker_shows_bound(b, generation, tx->call_id,
					 instance) ||
		    !enter_owner(s))
			return fault();
		if (event == SIP_CORE_BARESIP_CALL_OUTGOING)
			return 0;
		if (event == SIP_CORE_BARESIP_CALL_CLOSED)
			return request_owner_terminal(s, instance) == 0
				       ? 0
				       : fault();
		tx->nonbind_event_seen = 1;
		return 0;
	}
	return fault();
}

sip_core_result_t owner_event_outside_dial(OwnerEventScope *s, uint32_t event,
					   struct ua *ua, struct call *call,
					   uint64_t generation,
					   uint64_t instance)
{
	Backend *b = s->backend;
	sip_core_baresip_dial_owner_t &o = b->dial_owner;
	const sip_core_baresip_call_tracker_t &t = b->call_tracker;
	// The previous outgoing call has ended but its owner has not finished letting go. A further
	// event is tolerated if the tracker is idle at the recorded serial and the owner is empty or
	// finalizing; a different picture is a fault.
	if (b->async_terminal_proof_pending) {
		const bool owner_done =
			sip_core_baresip_dial_owner_is_empty(&o) ||
			(o.state == SIP_CORE_BARESIP_OWNER_COMMITTED &&
			 o.finalize_pending != 0 && owner_callbacks_exact(b));
		if (tracker_idle(t) &&
		    t.terminal_serial == b->async_terminal_serial_resolved &&
		    owner_done)
			return 1;
		b->call_effect_fault = 1;
		return SIP_CORE_RESULT_BACKEND_ERROR;
	}
	if (!sip_core_baresip_dial_owner_is_empty(&o)) {
		if (o.generation != generation || o.retained_ua != ua ||
		    o.retained_call != call || o.call_instance_id != instance)
			return 1;
		if (o.state == SIP_CORE_BARESIP_OWNER_COMMITTED &&
		    o.call_id == t.call_id && owner_callbacks_exact(b) &&
		    tracker_shows_bound(b, generation, o.call_id, instance) &&
		    enter_owner(s)) {
			if (event == SIP_CORE_BARESIP_CALL_CLOSED &&
			    request_owner_terminal(s, instance) != 0) {
				b->call_effect_fault = 1;
				return SIP_CORE_RESULT_BACKEND_ERROR;
			}
			return 0;
		}
		b->call_effect_fault = 1;
		return SIP_CORE_RESULT_BACKEND_ERROR;
	}
	// No owner is present. That is a fault just when a committed call was expected and the tracker
	// still follows it; otherwise the result tells whether the tracker has a call or dial of its
	// own, 0, or nothing, 1.
	if (!b->dial_owner_committed_expected ||
	    !tracker_shows_bound(b, generation, t.call_id, instance))
		return t.call_instance_id == 0 && t.dial_guard == nullptr ? 1
									  : 0;
	b->call_effect_fault = 1;
	return SIP_CORE_RESULT_BACKEND_ERROR;
}

sip_core_result_t backend_dial_owner_admitted_event(
	void *argument, uint32_t event, struct ua *ua, struct call *call,
	uint64_t generation, uint64_t instance)
{
	auto *s = static_cast<OwnerEventScope *>(argument);
	if (s == nullptr || s->backend == nullptr || ua == nullptr ||
	    call == nullptr || generation == 0 || instance == 0 || s->entered)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	Backend *b = s->backend;
	sip_core_baresip_incoming_call_t &in = b->incoming_call;
	if (event == SIP_CORE_BARESIP_CALL_INCOMING &&
	    b->call_api.call_mode == 1) {
		// With another call or dial present the new one is not retained and the event goes on,
		// leaving it to the core to treat the call as busy.
		if (in.present || b->call_tracker.call_instance_id != 0 ||
		    b->call_tracker.dial_in_flight != 0 ||
		    !sip_core_baresip_dial_owner_is_empty(&b->dial_owner))
			return 0;
		struct ua *kept_ua = nullptr;
		struct call *kept_call = nullptr;
		const int r = b->call_api.dial_pair_retain(b->call_api.context,
							   ua, call, instance,
							   &kept_ua,
							   &kept_call);
		// A retain that failed or gave back half a pair is undone at once, so the record below is
		// filled in just with both halves.
		if (r != 0 || kept_ua == nullptr || kept_call == nullptr) {
			if (kept_ua != nullptr || kept_call != nullptr)
				b->call_api.dial_pair_release(
					b->call_api.context, kept_ua,
					kept_call);
			return SIP_CORE_RESULT_BACKEND_ERROR;
		}
		in.retained_ua = kept_ua;
		in.retained_call = kept_call;
		in.generation = generation;
		// The core has not taken the call yet, so there is no id. backend_call_event_handler
		// enters it once the core has committed the call, and releases the pair if it does not.
		in.call_id = 0;
		in.call_instance_id = instance;
		in.present = 1;
		s->z006_incoming_retained = 1;
		return 0;
	}
	if (in.present && in.retained_ua == ua && in.retained_call == call &&
	    in.generation == generation && in.call_instance_id == instance) {
		// A further event for a call that the core has not admitted, or whose pair the library no
		// longer confirms, is an error.
		if (in.call_id == 0 || !incoming_validates(b))
			return SIP_CORE_RESULT_BACKEND_ERROR;
		// The pair is still needed for the rest of the ingress, so the close is merely noted and
		// the release follows after it.
		if (event == SIP_CORE_BARESIP_CALL_CLOSED)
			s->z006_incoming_closed = 1;
		return 0;
	}
	if (s->transaction != nullptr)
		return dial_event(s, event, ua, call, generation, instance);
	return owner_event_outside_dial(s, event, ua, call, generation,
					instance);
}

// Step 4 of the handler: the owner may only have changed the way the
// event allows; then its bracket closes.
void leave_owner(Backend *b, OwnerEventScope &s)
{
	sip_core_baresip_dial_owner_t &o = b->dial_owner;
	const sip_core_baresip_dial_owner_t &was = s.admitted_owner;
	const bool callbacks_ok = owner_callbacks_exact(b);
	const bool same_place = o.generation == was.generation &&
				o.call_id == was.call_id &&
				o.callback_depth == was.callback_depth;
	// Compared with the admitted copy, nothing may have moved since the event's own change. A
	// difference means that other code touched the owner while the event was running.
	bool consistent = callbacks_ok && same_place &&
			  o.retained_ua == was.retained_ua &&
			  o.retained_call == was.retained_call &&
			  o.call_instance_id == was.call_instance_id &&
			  o.state == was.state &&
			  o.finalize_pending == was.finalize_pending;
	if (!consistent) {
		// Leaving the bracket can release the pair through these callbacks, so the proper ones are
		// put back first.
		if (!callbacks_ok)
			o.callbacks = owner_callbacks(b);
		if (s.transaction != nullptr)
			s.transaction->owner_fault = 1;
		b->call_effect_fault = 1;
	}
	// If the end of the call was requested, the owner finalizes during this leave, which is why
	// check_terminal runs after this function.
	const int left = sip_core_baresip_dial_owner_callback_leave(&o);
	if (left != 0)
		b->call_effect_fault = 1;
}

void check_terminal(Backend *b, OwnerEventScope &s)
{
	const sip_core_baresip_call_tracker_t &t = b->call_tracker;
	// The serial moves by one per ended call, from 41 to 42 for example, and goes from the highest
	// value to 1. Zero is skipped because async_terminal_serial_resolved uses it to mean that
	// nothing is recorded.
	const uint64_t expected = s.terminal_serial_before == UINT64_MAX
					  ? 1
					  : s.terminal_serial_before + 1;
	const bool proved = t.terminal_serial == expected && tracker_idle(t);
	if (s.transaction != nullptr) {
		if (!proved) {
			s.transaction->owner_fault = 1;
			b->call_effect_fault = 1;
			return;
		}
		// Within a dial the outcome is kept in the dial's scope for classify_dial, and the
		// backend's own fields stay untouched.
		s.transaction->terminal_serial_resolved = expected;
		s.transaction->terminal_tracker_resolved = 1;
		s.transaction->terminal_completed =
			sip_core_baresip_dial_owner_is_empty(&b->dial_owner);
		return;
	}
	if (!proved) {
		b->call_effect_fault = 1;
		return;
	}
	if (sip_core_baresip_dial_owner_is_empty(&b->dial_owner)) {
		b->dial_owner_committed_expected = 0;
		b->async_terminal_proof_pending = 0;
		b->async_terminal_serial_resolved = 0;
	}
	else {
		// The tracker is done but the owner still holds something. Until that is resolved, the
		// recorded serial keeps new dials from starting.
		b->async_terminal_proof_pending = 1;
		b->async_terminal_serial_resolved = expected;
	}
}

bool effects_consistent(const sip_core_baresip_call_effect_scope_t &e,
			sip_core_result_t r)
{
	// The sums have to agree: one effect applied gives calls 1 and dispatched 1, and either
	// committed 1 or busy 1. The result must match as well, so a busy effect demands CALL_BUSY,
	// and a commit does not go with it.
	if (e.in_flight || e.rejected || e.failed || e.calls != e.dispatched ||
	    e.calls != e.committed + e.busy)
		return false;
	if (e.committed != 0)
		return e.busy == 0 && (r == 0 || r == 2);
	if (e.busy != 0)
		return r == SIP_CORE_RESULT_CALL_BUSY;
	return r == 0 || r == 1 || r == SIP_CORE_RESULT_CALL_BUSY;
}

bool call_events_admitted(const Backend *b)
{
	return b->phase == SIP_CORE_BARESIP_PHASE_RUNNING && !finalized(b) &&
	       b->event_registered && b->call_api_present &&
	       b->core != nullptr && b->ua_handle != nullptr &&
	       b->generation != 0 &&
	       b->generation == b->call_tracker.armed_generation &&
	       !b->busy_lifecycle_fault && !b->call_effect_fault;
}

void backend_call_event_handler(void *argument, uint32_t raw_event,
				struct bevent *event_object)
{
	// Passes one raw call event through the tracker and brings owner, incoming record and core
	// into line afterwards. Work that could reach the owner or stop the run is held back until the
	// three frames have closed.
	Backend *b = static_cast<Backend *>(argument);
	if (b == nullptr || !call_events_admitted(b))
		return;
	// The depths are checked together beforehand, so that the three frames below are entered
	// either all or not at all.
	if (b->raw_event_callback_depth == UINT32_MAX ||
	    b->backend_operation_depth == UINT32_MAX) {
		b->call_effect_fault = 1;
		return;
	}
	if (b->event_callback_depth == UINT32_MAX)
		return;
	sip_core_t *core = b->core;
	{
		Frame raw(b, &Backend::raw_event_callback_depth);
		Frame events(b, &Backend::event_callback_depth);
		Frame operation(b, &Backend::backend_operation_depth);

		// For the duration of the event the core's next account is the one whose agent received
		// it, so a new incoming call is entered under that account. The old value is put back, as
		// it may be the choice made for the next outgoing call.
		const uint32_t saved_account = core->call.next_account_id;
		struct ua *expected = b->ua_handle;
		if (b->accounts_api_present) {
			struct ua *ua = b->accounts_api.raw_event_ua(
				b->accounts_api.context, event_object);
			const uint32_t slot = slot_of(b, ua);
			if (slot != 0) {
				core->call.next_account_id = slot;
				expected = ua;
			}
		}
		OwnerEventScope owner{};
		owner.backend = b;
		owner.transaction = static_cast<OwnedDialScope *>(
			b->dial_transaction_guard);
		sip_core_baresip_call_effect_scope_t effects{};
		effects.core = core;
		effects.generation = b->generation;
		// The ingress gets the admission callback, the effect callback and the busy callback in
		// one call. Their scopes are on this stack, so none of them may be kept beyond it.
		const sip_core_result_t r = b->call_api.call_event_ingress(
			b->call_api.context, &b->call_tracker, raw_event,
			event_object, expected, b->generation,
			backend_dial_owner_admitted_event, &owner,
			sip_core_baresip_call_effect_apply_v1, &effects,
			backend_busy_defer, b);
		core->call.next_account_id = saved_account;

		// The bracket is closed before the end is checked, because the owner gives up its pair on
		// leaving and check_terminal looks at whether it is empty.
		if (owner.entered)
			leave_owner(b, owner);
		if (owner.terminal_requested)
			check_terminal(b, owner);

		const bool consistent = effects_consistent(effects, r);
		if (!consistent)
			b->call_effect_fault = 1;
		sip_core_baresip_incoming_call_t &in = b->incoming_call;
		const sip_core_baresip_call_tracker_t &t = b->call_tracker;
		if (consistent && effects.committed != 0) {
			if (owner.z006_incoming_retained && in.present &&
			    t.call_instance_id == in.call_instance_id &&
			    t.direction == 1 && t.generation == b->generation &&
			    t.call_id != 0) {
				in.call_id = t.call_id;
				// The ring timeout is armed if the shared timer is free. A stop that is already
				// pending takes precedence and will end the call anyway.
				if (b->timer_kind ==
				    SIP_CORE_BARESIP_TIMER_NONE)
					arm_stop_timer(
						b, SIP_CORE_BARESIP_TIMER_RING);
			}
			b->call_owner_notify_pending = 1;
		}
		// A call retained for an incoming event that the core did not
		// take (busy, refused) is nobody's: it goes now.
		const bool retained_unused = owner.z006_incoming_retained &&
					     in.present && in.call_id == 0;
		// The release comes after the ingress, when neither the tracker nor the effects use the
		// call any longer. It also covers inconsistent effects, where the run is about to fail.
		if (owner.z006_incoming_closed || !consistent ||
		    retained_unused)
			release_incoming_call(b, true);
		sip_core_secure_clear(&effects, sizeof(effects));
		sip_core_secure_clear(&owner, sizeof(owner));
	}
	// Inside a dial or another operation the pending notice and faults are left alone;
	// call_operation deals with them when its frame closes.
	if (b->raw_event_callback_depth != 0 ||
	    b->dial_transaction_guard != nullptr || nested(b))
		return;
	if (b->busy_lifecycle_fault || b->call_effect_fault) {
		settle_faults(b);
		return;
	}
	if (b->call_owner_notify_pending &&
	    b->phase == SIP_CORE_BARESIP_PHASE_RUNNING) {
		b->call_owner_notify_pending = 0;
		notify_owner(b);
	}
}

// --- creation ------------------------------------------------------------

void *heap_allocate(void *, size_t size)
{
	return std::malloc(size);
}
void heap_deallocate(void *, void *memory, size_t)
{
	std::free(memory);
}

// A failed creation leaves whatever out record was given zeroed.
void clear_outputs(sip_core_backend_ops_v1_t *out_ops,
		   sip_core_backend_call_ops_v1_t *out_call_ops,
		   void **out_context)
{
	if (out_ops != nullptr)
		std::memset(out_ops, 0, sizeof(*out_ops));
	if (out_call_ops != nullptr)
		std::memset(out_call_ops, 0, sizeof(*out_call_ops));
	if (out_context != nullptr)
		*out_context = nullptr;
}

sip_core_result_t create(
	const sip_core_baresip_api_v1_t *api,
	const sip_core_baresip_call_api_v1_t *call_api,
	const sip_core_baresip_media_nat_config_v1_t *media_nat,
	const sip_core_baresip_audio_config_v1_t *audio,
	const sip_core_allocator_v1_t *allocator,
	sip_core_baresip_owner_event_h owner_event_handler,
	void *owner_event_argument, sip_core_backend_ops_v1_t *out_ops,
	sip_core_backend_call_ops_v1_t *out_call_ops, void **out_context)
{
	// The outputs are cleared before the first check, so each refusal below leaves the caller with
	// zeroed records.
	clear_outputs(out_ops, out_call_ops, out_context);
	if (out_ops == nullptr || out_context == nullptr ||
	    (call_api == nullptr) != (out_call_ops == nullptr))
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (call_api == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (api == nullptr || owner_event_handler == nullptr || !api_ok(*api))
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (!call_api_ok(*call_api))
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (media_nat != nullptr && !media_nat_ok(*media_nat))
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (audio != nullptr && !audio_ok(*audio))
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	// The tables are well formed but do not vouch for abilities this backend depends on, hence
	// BACKEND_UNAVAILABLE instead of INVALID_ARGUMENT.
	if (api->credential_wipe_verified != 1 ||
	    call_api->busy_lifecycle_verified != 1 ||
	    call_api->busy_action_verified != 1 || call_api->call_mode != 1)
		return SIP_CORE_RESULT_BACKEND_UNAVAILABLE;
	sip_core_allocator_v1_t alloc{heap_allocate, heap_deallocate, nullptr};
	if (allocator != nullptr) {
		if (allocator->allocate == nullptr ||
		    allocator->deallocate == nullptr)
			return SIP_CORE_RESULT_INVALID_ARGUMENT;
		alloc = *allocator;
	}
	void *memory = alloc.allocate(alloc.context, sizeof(Backend));
	if (memory == nullptr)
		return SIP_CORE_RESULT_OUT_OF_MEMORY;
	// A caller's allocator may return memory that is not aligned for the record. Using it would be
	// undefined, so it is given back and reported as out of memory.
	if (reinterpret_cast<uintptr_t>(memory) % alignof(Backend) != 0) {
		alloc.deallocate(alloc.context, memory, sizeof(Backend));
		return SIP_CORE_RESULT_OUT_OF_MEMORY;
	}
	// The zeros are the initial state: no agent, no timer, no fault, and a NAT record with
	// struct_size 0, which counts as absent. A field whose idle value is not zero has to be set
	// below.
	std::memset(memory, 0, sizeof(Backend));
	Backend *b = static_cast<Backend *>(memory);
	sip_core_baresip_call_tracker_init(&b->call_tracker);
	sip_core_baresip_dial_owner_init(&b->dial_owner);
	b->api = *api;
	b->call_api = *call_api;
	b->call_api_present = 1;
	b->allocator = alloc;
	b->owner_event_handler = owner_event_handler;
	b->owner_event_argument = owner_event_argument;
	if (media_nat != nullptr)
		b->media_nat = *media_nat;
	if (audio != nullptr) {
		b->audio = *audio;
		b->audio_configured = 1;
	}
	b->phase = SIP_CORE_BARESIP_PHASE_IDLE;
	// No run exists yet, and finalizer_done says so: events and timers return at once until
	// backend_start clears it.
	b->finalizer_done = 1;
	// The configuration is built here and not at the start, so a record that does not fit is
	// refused at creation.
	if (!build_config(b)) {
		sip_core_secure_clear(b, sizeof(*b));
		alloc.deallocate(alloc.context, b, sizeof(*b));
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	}
	*out_ops = sip_core_backend_ops_v1_t{sizeof(sip_core_backend_ops_v1_t),
					     1,
					     backend_start,
					     backend_request_stop,
					     backend_destroy,
					     {0, 0}};
	*out_call_ops = sip_core_backend_call_ops_v1_t{
		sizeof(sip_core_backend_call_ops_v1_t),
		1,
		sip_core_baresip_backend_product_dial_owned_v1,
		backend_call_accept,
		backend_call_reject,
		backend_call_hangup_product,
		backend_call_set_muted,
		backend_call_send_dtmf_product,
		{0, 0}};
	*out_context = b;
	return 0;
}

// --- account slots -------------------------------------------------------

// The backend of a core, accepted only when the core really runs over it.
Backend *backend_of(sip_core_t *core)
{
	// The context may be cast when at least one of two operations is this backend's own. If both
	// differ, the context belongs to some other backend and is not touched.
	if (core == nullptr || core->backend_context == nullptr)
		return nullptr;
	if (core->backend_ops.start != backend_start &&
	    core->call_ops.call_accept != backend_call_accept)
		return nullptr;
	return static_cast<Backend *>(core->backend_context);
}

bool ua_busy(const Backend *b, sip_core_t *core, uint32_t id, struct ua *ua)
{
	// Changing a slot destroys its agent, so each place that may still hold it is asked: the
	// core's call including one waiting for its route, a waiting call, the retained incoming call,
	// the dialled call and the busy candidate.
	const sip_core_call_storage_t &c = core->call;
	const bool call_live = c.state >= SIP_CORE_CALL_STATE_INCOMING &&
			       c.state <= SIP_CORE_CALL_STATE_ENDING;
	if (c.call_id != 0 && c.account_id == id &&
	    (call_live || c.route_pending))
		return true;
	if (sip_core_baresip_waiting_ua_in_use(ua))
		return true;
	if (b->incoming_call.present && b->incoming_call.retained_ua == ua)
		return true;
	if (b->dial_owner.retained_ua == ua)
		return true;
	return b->busy_candidate.present && b->busy_candidate.retained_ua == ua;
}

sip_core_result_t mutation_check(Backend *b, sip_core_t *core,
				 uint64_t generation, uint32_t id)
{
	// Account 1 can be changed at run time just when its registration is disabled; otherwise its
	// agent carries the run. The checks go from the arguments to the state, so a caller with an
	// old generation gets STALE_GENERATION and not a state error.
	if (id < 1 || id > SIP_CORE_BARESIP_ACCOUNTS ||
	    (id == 1 && !b->primary_register_disabled))
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (!b->accounts_api_present)
		return SIP_CORE_RESULT_BACKEND_UNAVAILABLE;
	if (generation == 0 || generation != b->generation)
		return SIP_CORE_RESULT_STALE_GENERATION;
	if (core != b->core || b->phase != SIP_CORE_BARESIP_PHASE_RUNNING ||
	    b->finalizer_done || b->stop_requested || !b->ua_initialized ||
	    !quiescent(b) || core->backend_operation_active)
		return SIP_CORE_RESULT_INVALID_STATE;
	struct ua *ua = b->accounts[id - 1].ua_handle;
	if (ua != nullptr && ua_busy(b, core, id, ua))
		return SIP_CORE_RESULT_CALL_BUSY;
	return 0;
}

// Replaces the primary user agent (account 1) by one that never
// registers, so that the run keeps a primary user agent.
bool install_idle_ua(Backend *b)
{
	// Account 1 removed earlier: the primary agent is the idle one.
	if (b->accounts[0].ua_handle == nullptr && b->ua_handle != nullptr)
		return true;
	const sip_core_baresip_api_v1_t &a = b->api;
	struct ua *idle = nullptr;
	// The replacement is created before the old agent is released, so a failure leaves account 1
	// as it was.
	if (a.ua_alloc(a.context, &idle, kIdleAor) != 0 || idle == nullptr) {
		if (idle != nullptr)
			b->accounts_api.ua_destroy(b->accounts_api.context,
						   idle);
		return false;
	}
	struct account *acc = a.ua_account(a.context, idle);
	if (acc == nullptr || a.account_set_regint(a.context, acc, 0) != 0) {
		b->accounts_api.ua_destroy(b->accounts_api.context, idle);
		return false;
	}
	// The primary handle moves to the idle agent first, because slot_release destroys the old one
	// and b->ua_handle must not point to it by then.
	b->ua_handle = idle;
	slot_release(b, 1);
	return true;
}

bool ua_in_use(const Backend *b, const struct ua *ua)
{
	return ua == b->ua_handle || slot_of(b, ua) != 0;
}

// Steps 1 to 6 of a slot set-up; the caller wipes and notifies.
sip_core_result_t slot_setup(Backend *b, uint32_t id, uint32_t flags,
			     const sip_core_backend_account_view_v1_t *view,
			     struct ua **stray)
{
	const sip_core_baresip_api_v1_t &a = b->api;
	void *ctx = a.context;
	// The old agent goes before the new one is built. If a later step fails, the account is left
	// empty and does not fall back to its former settings.
	if (id != 1)
		slot_release(b, id);
	else if (!install_idle_ua(b))
		return SIP_CORE_RESULT_BACKEND_ERROR;

	if (!build_aor(b, view))
		return SIP_CORE_RESULT_BACKEND_ERROR;
	struct ua *ua = nullptr;
	const int err = a.ua_alloc(ctx, &ua, text(b->aor));
	// Until the set-up is complete, the new agent belongs to no slot. Through stray the caller
	// destroys it on each failing path; an agent already in use is excluded, as destroying it
	// would break another account.
	if (ua != nullptr && !ua_in_use(b, ua))
		*stray = ua;
	if (err != 0 || ua == nullptr || ua_in_use(b, ua))
		return SIP_CORE_RESULT_BACKEND_ERROR;

	if (!configure_agent(b, ua, flags))
		return SIP_CORE_RESULT_BACKEND_ERROR;

	*stray = nullptr;
	sip_core_baresip_account_slot_t &s = b->accounts[id - 1];
	s.ua_handle = ua;
	s.flags = flags;
	s.last_result = 0;
	s.state = SIP_CORE_BARESIP_SLOT_CONFIGURED;
	slot_touched(b, id);
	if (id == 1) {
		// The idle agent has served its purpose. The primary handle is switched to the new agent
		// before the idle one is destroyed, so the run has a primary throughout.
		struct ua *idle = b->ua_handle;
		b->ua_handle = ua;
		b->accounts_api.ua_destroy(b->accounts_api.context, idle);
	}
	b->accounts_api.ua_bind(b->accounts_api.context, ua, id, flags);

	if (flags == 1) {
		// The state is set before the request, since an answer from inside ua_register updates the
		// slot and must not be overwritten afterwards.
		s.state = SIP_CORE_BARESIP_SLOT_REGISTERING;
		if (a.ua_register(ctx, ua) != 0) {
			// Other accounts lose their agent when the request fails. Account 1's agent is the
			// primary of the run by now, so it stays and the slot shows the failure.
			if (id != 1) {
				slot_release(b, id);
			}
			else {
				s.state = SIP_CORE_BARESIP_SLOT_FAILED;
				s.last_result = SIP_CORE_RESULT_BACKEND_ERROR;
				slot_touched(b, id);
			}
			return SIP_CORE_RESULT_BACKEND_ERROR;
		}
	}
	return 0;
}

// Runs a slot mutation inside the operation discipline; the owner is told
// whatever the result.
template <typename Body>
sip_core_result_t slot_operation(Backend *b, Body body)
{
	sip_core_result_t r;
	{
		Frame frame(b, &Backend::backend_operation_depth);
		if (!frame.entered()) {
			r = SIP_CORE_RESULT_INVALID_STATE;
		}
		else {
			// This mark makes quiescent() and start_refused() turn away further changes until the
			// body has returned.
			b->account_operation_active = 1;
			r = body();
			b->account_operation_active = 0;
		}
		wipe_credentials(b);
	}
	// The owner is notified after the frame has closed, even on failure, because a failed set-up
	// may still have removed the previous agent.
	notify_owner(b);
	settle_faults(b);
	return r;
}

} // namespace

extern "C" {

sip_core_result_t sip_core_baresip_backend_create_with_calls_and_media_v1(
	const sip_core_baresip_api_v1_t *api,
	const sip_core_baresip_call_api_v1_t *call_api,
	const sip_core_baresip_media_nat_config_v1_t *media_nat,
	const sip_core_baresip_audio_config_v1_t *audio,
	const sip_core_allocator_v1_t *allocator,
	sip_core_baresip_owner_event_h owner_event_handler,
	void *owner_event_argument, sip_core_backend_ops_v1_t *out_ops,
	sip_core_backend_call_ops_v1_t *out_call_ops, void **out_context)
{
	if (audio == nullptr) {
		clear_outputs(out_ops, out_call_ops, out_context);
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	}
	return create(api, call_api, media_nat, audio, allocator,
		      owner_event_handler, owner_event_argument, out_ops,
		      out_call_ops, out_context);
}

sip_core_result_t sip_core_baresip_backend_create_with_calls_and_media_nat_v1(
	const sip_core_baresip_api_v1_t *api,
	const sip_core_baresip_call_api_v1_t *call_api,
	const sip_core_baresip_media_nat_config_v1_t *media_nat,
	const sip_core_allocator_v1_t *allocator,
	sip_core_baresip_owner_event_h owner_event_handler,
	void *owner_event_argument, sip_core_backend_ops_v1_t *out_ops,
	sip_core_backend_call_ops_v1_t *out_call_ops, void **out_context)
{
	return create(api, call_api, media_nat, nullptr, allocator,
		      owner_event_handler, owner_event_argument, out_ops,
		      out_call_ops, out_context);
}

sip_core_result_t sip_core_baresip_backend_product_dial_owned_v1(
	void *context, sip_core_t *core, uint64_t generation, uint64_t call_id,
	const uint8_t *target, uint32_t target_size)
{
	Backend *b = static_cast<Backend *>(context);
	if (b == nullptr || core == nullptr || target == nullptr ||
	    generation == 0 || call_id == 0)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (b->call_api.call_mode != 1)
		return SIP_CORE_RESULT_BACKEND_UNAVAILABLE;
	// The remains of the previous outgoing call must be gone: no commit expected and no end
	// waiting to be proved. A new dial over them could not tell its own events from late ones.
	if (!call_preconditions(b, core, generation) ||
	    generation != b->call_tracker.armed_generation ||
	    b->dial_owner_committed_expected ||
	    b->async_terminal_proof_pending ||
	    b->async_terminal_serial_resolved != 0)
		return SIP_CORE_RESULT_BACKEND_ERROR;
	if (!sip_core_baresip_dial_owner_is_empty(&b->dial_owner))
		return SIP_CORE_RESULT_CALL_BUSY;
	return call_operation(b, [&]() -> sip_core_result_t {
		OwnedDialScope scope{};
		scope.backend = b;
		scope.core = core;
		scope.generation = generation;
		scope.call_id = call_id;
		// The tracker runs the dial handler and, if the dial fails, the rollback. Both work on the
		// same scope, which stays valid because the call returns before the scope is cleared.
		const sip_core_baresip_call_dial_report_t report =
			sip_core_baresip_call_tracker_dial_product_rollback_v1(
				&b->call_tracker, core, generation, call_id,
				target, target_size, backend_owned_dial_handler,
				&scope, backend_owned_dial_rollback, &scope);
		bool fail_closed = true;
		sip_core_result_t r =
			classify_dial(b, scope, report, fail_closed);
		if (fail_closed) {
			// The core then ends the new call as failed.
			b->call_effect_fault = 1;
			r = SIP_CORE_RESULT_BACKEND_ERROR;
		}
		sip_core_secure_clear(&scope, sizeof(scope));
		return r;
	});
}

sip_core_result_t sip_core_baresip_backend_ring_timeout_arm(
	sip_core_baresip_backend_t *b, struct ua *ua, struct call *call,
	uint64_t call_id, uint64_t call_instance_id)
{
	// Takes over a call for the ring timeout without retaining it here. Later cleanup releases it
	// through dial_pair_release, so the caller hands over references it already holds and keeps
	// them when an error is returned. The record and the timer must both be free.
	if (b == nullptr || ua == nullptr || call == nullptr || call_id == 0 ||
	    call_instance_id == 0 ||
	    b->phase != SIP_CORE_BARESIP_PHASE_RUNNING ||
	    b->incoming_call.present ||
	    b->timer_kind != SIP_CORE_BARESIP_TIMER_NONE)
		return SIP_CORE_RESULT_BACKEND_ERROR;
	b->incoming_call.retained_ua = ua;
	b->incoming_call.retained_call = call;
	b->incoming_call.generation = b->generation;
	b->incoming_call.call_id = call_id;
	b->incoming_call.call_instance_id = call_instance_id;
	b->incoming_call.present = 1;
	arm_stop_timer(b, SIP_CORE_BARESIP_TIMER_RING);
	return 0;
}

sip_core_result_t sip_core_baresip_backend_accounts_attach_v1(
	sip_core_t *core, const sip_core_baresip_accounts_api_v1_t *accounts)
{
	Backend *b = backend_of(core);
	if (b == nullptr || accounts == nullptr ||
	    accounts->struct_size != kAccountsApiSize ||
	    accounts->abi_version != kAccountsApiVersion ||
	    accounts->raw_event_ua == nullptr ||
	    accounts->ua_destroy == nullptr || accounts->ua_bind == nullptr ||
	    accounts->ua_last_result == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	// The table can be exchanged just between runs, because agents of a running one are bound and
	// destroyed through it.
	if (b->phase != SIP_CORE_BARESIP_PHASE_IDLE || !quiescent(b))
		return SIP_CORE_RESULT_INVALID_STATE;
	b->accounts_api = *accounts;
	b->accounts_api_present = 1;
	return 0;
}

sip_core_result_t sip_core_baresip_backend_primary_register_v1(sip_core_t *core,
							       uint32_t enabled)
{
	Backend *b = backend_of(core);
	if (b == nullptr || enabled > 1)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (b->phase != SIP_CORE_BARESIP_PHASE_IDLE || !quiescent(b))
		return SIP_CORE_RESULT_INVALID_STATE;
	// The setting is stored inverted, so a zeroed backend registers its primary account. It takes
	// effect with the next start.
	b->primary_register_disabled = enabled ? 0 : 1;
	return 0;
}

sip_core_result_t sip_core_baresip_backend_account_set_v1(
	sip_core_t *core, uint64_t generation, uint32_t account_id,
	uint32_t flags, const sip_core_backend_account_view_v1_t *view)
{
	Backend *b = backend_of(core);
	if (b == nullptr || flags > 1 || !view_ok(view))
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	sip_core_result_t r = mutation_check(b, core, generation, account_id);
	if (r != 0)
		return r;
	return slot_operation(b, [&]() {
		struct ua *stray = nullptr;
		const sip_core_result_t result =
			slot_setup(b, account_id, flags, view, &stray);
		// Whatever the failing step was, an agent that did not reach its slot is destroyed here in
		// one place.
		if (stray != nullptr)
			b->accounts_api.ua_destroy(b->accounts_api.context,
						   stray);
		return result;
	});
}

sip_core_result_t sip_core_baresip_backend_account_remove_v1(
	sip_core_t *core, uint64_t generation, uint32_t account_id)
{
	Backend *b = backend_of(core);
	if (b == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	sip_core_result_t r = mutation_check(b, core, generation, account_id);
	if (r != 0)
		return r;
	// Removing an account that has no agent succeeds without notifying the owner.
	if (b->accounts[account_id - 1].ua_handle == nullptr)
		return 0;
	return slot_operation(b, [&]() -> sip_core_result_t {
		if (account_id != 1) {
			slot_release(b, account_id);
			return 0;
		}
		// Account 1 is not simply released, since the run needs a primary agent; the idle one
		// takes its place.
		return install_idle_ua(b) ? 0 : SIP_CORE_RESULT_BACKEND_ERROR;
	});
}

sip_core_result_t sip_core_baresip_backend_account_status_v1(
	sip_core_t *core, uint32_t account_id,
	sip_core_baresip_account_status_v1_t *out)
{
	if (out == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	std::memset(out, 0, sizeof(*out));
	Backend *b = backend_of(core);
	if (b == nullptr || account_id < 1 ||
	    account_id > SIP_CORE_BARESIP_ACCOUNTS)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	const sip_core_baresip_account_slot_t &s = b->accounts[account_id - 1];
	out->struct_size = sizeof(*out);
	out->abi_version = 1;
	out->account_id = account_id;
	out->revision = s.revision;
	out->generation = b->generation;
	// An empty slot reports zero for state, flags and result, but its revision is filled in, so a
	// removal can still be seen.
	if (s.ua_handle != nullptr) {
		out->state = s.state;
		out->flags = s.flags;
		out->last_result = s.last_result;
	}
	return 0;
}

uint32_t sip_core_baresip_backend_account_changes_v1(sip_core_t *core)
{
	Backend *b = backend_of(core);
	if (b == nullptr)
		return 0;
	// Reading clears the set, so there can be one reader; a second would miss changes. A value of
	// 10 has bits 1 and 3 set and names accounts 1 and 3.
	const uint32_t changes = b->account_changes;
	b->account_changes = 0;
	return changes;
}

sip_core_result_t sip_core_baresip_backend_dial_account_v1(sip_core_t *core,
							   uint32_t account_id)
{
	Backend *b = backend_of(core);
	if (b == nullptr || account_id > SIP_CORE_BARESIP_ACCOUNTS)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	// Account 0 is passed on without a slot check; dial_ua later treats it like account 1.
	if (account_id != 0 &&
	    (b->phase != SIP_CORE_BARESIP_PHASE_RUNNING ||
	     b->accounts[account_id - 1].ua_handle == nullptr))
		return SIP_CORE_RESULT_ACCOUNT_NOT_CONFIGURED;
	return sip_core_call_next_account_internal(core, account_id);
}

struct call *sip_core_baresip_blind_current(sip_core_t *core)
{
	// Finds the established call that both core and tracker agree on, from whichever record
	// retains it. The pointer is borrowed: the caller gets no reference, and the next event may
	// release the call.
	Backend *b = backend_of(core);
	if (b == nullptr || b->core != core || finalized(b) ||
	    b->phase != SIP_CORE_BARESIP_PHASE_RUNNING || b->stop_requested ||
	    b->call_api.call_mode != 1)
		return nullptr;
	const sip_core_call_storage_t &c = core->call;
	const sip_core_baresip_call_tracker_t &t = b->call_tracker;
	if (c.state != SIP_CORE_CALL_STATE_ACTIVE ||
	    c.runtime_generation != b->generation ||
	    t.generation != b->generation || c.call_id == 0 ||
	    c.call_id != t.call_id || t.call_instance_id == 0 || t.phase != 1 ||
	    t.local_end != 0 || t.effect_guard != nullptr)
		return nullptr;
	const sip_core_baresip_incoming_call_t &in = b->incoming_call;
	if (in.present && in.call_instance_id == t.call_instance_id)
		return in.retained_call;
	const sip_core_baresip_dial_owner_t &o = b->dial_owner;
	if (o.state == SIP_CORE_BARESIP_OWNER_COMMITTED &&
	    o.call_instance_id == t.call_instance_id)
		return o.retained_call;
	return nullptr;
}

struct call *sip_core_baresip_system_current(sip_core_t *core)
{
	struct call *call = sip_core_baresip_blind_current(core);
	if (call != nullptr)
		return call;
	Backend *b = backend_of(core);
	if (b == nullptr || b->core != core || finalized(b) ||
	    b->phase != SIP_CORE_BARESIP_PHASE_RUNNING || b->stop_requested)
		return nullptr;
	// Beyond the active call, this also covers an incoming one that is still ringing or being
	// accepted, provided no end has been requested here.
	const sip_core_call_storage_t &c = core->call;
	if (c.state != SIP_CORE_CALL_STATE_INCOMING &&
	    c.state != SIP_CORE_CALL_STATE_ACCEPTING)
		return nullptr;
	const sip_core_baresip_incoming_call_t &in = b->incoming_call;
	const sip_core_baresip_call_tracker_t &t = b->call_tracker;
	if (in.present && c.runtime_generation == b->generation &&
	    in.generation == b->generation &&
	    incoming_is(b, in.generation, c.call_id) && t.local_end == 0)
		return in.retained_call;
	return nullptr;
}

int sip_core_baresip_blind_promote(sip_core_t *core, struct call *old_call,
				   struct call *new_call,
				   uint64_t call_instance_id)
{
	// Puts new_call in the place of the active call, keeping the core's call id. It must be called
	// with no frame open, since it rewrites the owner and the tracker that an event handler would
	// be comparing.
	Backend *b = backend_of(core);
	if (b == nullptr || old_call == nullptr || new_call == nullptr ||
	    call_instance_id == 0 ||
	    sip_core_baresip_blind_current(core) != old_call ||
	    in_callback(b) || b->backend_operation_depth != 0 ||
	    b->stop_dispatch_depth != 0 ||
	    b->dial_transaction_guard != nullptr ||
	    b->call_api.dial_pair_retain == nullptr ||
	    b->call_api.dial_pair_release == nullptr)
		return EINVAL;
	sip_core_baresip_incoming_call_t &in = b->incoming_call;
	sip_core_baresip_dial_owner_t &o = b->dial_owner;
	const bool incoming = in.present && in.retained_call == old_call;
	if (!incoming && (o.callback_depth != 0 || o.finalize_pending != 0 ||
			  o.retained_call != old_call))
		return EINVAL;
	struct ua *ua = incoming ? in.retained_ua : o.retained_ua;
	if (ua == nullptr)
		ua = b->ua_handle;
	struct ua *kept_ua = nullptr;
	struct call *kept_call = nullptr;
	const int r = b->call_api.dial_pair_retain(b->call_api.context, ua,
						   new_call, call_instance_id,
						   &kept_ua, &kept_call);
	// The retain must return exactly the agent and call that were asked for. Otherwise what it
	// gave is released, and the old call stays in place untouched.
	if (r != 0 || kept_ua != ua || kept_call != new_call) {
		if (kept_ua != nullptr || kept_call != nullptr)
			b->call_api.dial_pair_release(b->call_api.context,
						      kept_ua, kept_call);
		return EINVAL;
	}
	struct ua *old_ua = incoming ? in.retained_ua : o.retained_ua;
	if (incoming) {
		in.retained_ua = kept_ua;
		in.retained_call = kept_call;
		in.call_instance_id = call_instance_id;
	}
	else {
		o.retained_ua = kept_ua;
		o.retained_call = kept_call;
		o.call_instance_id = call_instance_id;
	}
	// The tracker follows the new instance from here on, so its events are matched with the
	// current call and those of the old call no longer are.
	b->call_tracker.call_instance_id = call_instance_id;
	// The old call goes with the agent reference its retain took.
	b->call_api.dial_pair_release(b->call_api.context, old_ua, old_call);
	return 0;
}

sip_core_result_t sip_core_baresip_incoming_identity(
	sip_core_t *core, uint64_t generation, uint64_t call_id,
	sip_core_incoming_identity_t *out_identity)
{
	if (out_identity == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	// The output is cleared before the checks, so a refused request does not leave an earlier
	// caller's identity in it.
	sip_core_secure_clear(out_identity, sizeof(*out_identity));
	Backend *b = backend_of(core);
	if (b == nullptr || b->core != core || generation == 0 ||
	    b->generation != generation || b->call_api.call_mode != 1 ||
	    !incoming_is(b, generation, call_id))
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	return sip_core_baresip_read_identity(b->incoming_call.retained_call,
					      out_identity) == 0
		       ? SIP_CORE_RESULT_OK
		       : SIP_CORE_RESULT_INVALID_ARGUMENT;
}

} // extern "C"
