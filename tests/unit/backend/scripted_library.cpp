#include "scripted_library.hpp"

#include "sip_core_baresip_api.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zt::test {

namespace {
ScriptedLibrary *lib(void *context)
{
	return static_cast<ScriptedLibrary *>(context);
}
std::string str(const char *s)
{
	return s ? std::string(s) : std::string("(null)");
}
} // namespace

std::string ptr_text(const void *pointer)
{
	char buf[32];
	(void)std::snprintf(buf, sizeof(buf), "%p", pointer);
	return buf;
}

struct ScriptedOps {
	static ScriptedLibrary *L(void *c)
	{
		return lib(c);
	}
	static int run(void *c, const std::string &text,
		       const std::string &name)
	{
		ScriptedLibrary *l = lib(c);
		l->record(text, name);
		return l->result(name);
	}
	static void dbg_disable(void *c)
	{
		run(c, "dbg_disable", "dbg_disable");
	}
	static int conf_configure_buf(void *c, const uint8_t *text, size_t size)
	{
		const int r =
			run(c,
			    "conf_configure_buf " +
				    std::string(reinterpret_cast<const char *>(
							text),
						size),
			    "conf_configure_buf");
		if (r == 0)
			L(c)->conf_loaded = true;
		return r;
	}
	static struct config *conf_config(void *c)
	{
		run(c, "conf_config", "conf_config");
		if (L(c)->conf_config_null)
			return nullptr;
		return reinterpret_cast<struct config *>(&L(c)->config_object_);
	}
	static void conf_close(void *c)
	{
		run(c, "conf_close", "conf_close");
		L(c)->conf_loaded = false;
	}
	static int baresip_init(void *c, struct config *cfg)
	{
		// Modules and devices come up before a failure can happen,
		// and stay until baresip_close.
		const bool was_up = L(c)->baresip_up;
		L(c)->baresip_up = true;
		const int r = run(c, "baresip_init", "baresip_init");
		return r != 0 ? r : (was_up ? EBUSY : 0);
	}
	static void baresip_close(void *c)
	{
		run(c, "baresip_close", "baresip_close");
		L(c)->baresip_up = false;
	}
	static int ua_init(void *c, const char *name, uint32_t udp,
			   uint32_t tcp, uint32_t tls)
	{
		// The group's stack and transports come up before a
		// failure can happen; a group still up refuses another.
		const bool was_up = L(c)->ua_up;
		L(c)->ua_up = true;
		const int r = run(c,
				  "ua_init " + str(name) + " " +
					  std::to_string(udp) + " " +
					  std::to_string(tcp) + " " +
					  std::to_string(tls),
				  "ua_init");
		return r != 0 ? r : (was_up ? EBUSY : 0);
	}
	static void ua_close(void *c)
	{
		run(c, "ua_close", "ua_close");
		L(c)->ua_up = false;
	}
	static int bevent_register(void *c, sip_core_baresip_event_h h,
				   sip_core_baresip_raw_event_h raw, void *arg)
	{
		const int r = run(c, "bevent_register", "bevent_register");
		if (r == 0) {
			L(c)->event_handler = h;
			L(c)->raw_event_handler = raw;
			L(c)->event_argument = arg;
		}
		return r;
	}
	static void bevent_unregister(void *c)
	{
		run(c, "bevent_unregister", "bevent_unregister");
		L(c)->event_handler = nullptr;
		L(c)->raw_event_handler = nullptr;
	}
	static int ua_alloc(void *c, struct ua **out, const char *aor)
	{
		ScriptedLibrary *l = L(c);
		l->record("ua_alloc " + str(aor), "ua_alloc");
		struct ua *ua = l->ua_alloc_null ? nullptr
						 : l->ua(l->next_agent_++);
		// The library announces a new agent from inside its creation.
		*out = nullptr;
		if (ua != nullptr)
			l->raise_event(SIP_CORE_BARESIP_EVENT_UA_CREATED, ua);
		auto it = l->inside.find("ua_alloc");
		if (it != l->inside.end())
			it->second();
		*out = ua;
		return l->result("ua_alloc");
	}
	static struct account *ua_account(void *c, struct ua *ua)
	{
		ScriptedLibrary *l = L(c);
		l->record("ua_account " + ptr_text(ua), "ua_account");
		if (l->ua_account_null)
			return nullptr;
		const auto n = static_cast<unsigned>(
			reinterpret_cast<char *>(ua) - l->agents_);
		return reinterpret_cast<struct account *>(&l->accounts_[n]);
	}
	static int set_text(void *c, const char *name, const char *value)
	{
		return run(c, std::string(name) + " " + str(value), name);
	}
	static int auth_user(void *c, struct account *, const char *v)
	{
		return set_text(c, "account_set_auth_user", v);
	}
	static int auth_pass(void *c, struct account *, const char *v)
	{
		return set_text(c, "account_set_auth_pass", v);
	}
	static int set_number(void *c, const char *name, uint32_t v)
	{
		return run(c, std::string(name) + " " + std::to_string(v),
			   name);
	}
	static int regint(void *c, struct account *, uint32_t v)
	{
		return set_number(c, "account_set_regint", v);
	}
	static int mwi(void *c, struct account *, uint32_t v)
	{
		return set_number(c, "account_set_mwi", v);
	}
	static int transfer(void *c, struct account *, uint32_t v)
	{
		return set_number(c, "account_set_call_transfer", v);
	}
	static int video(void *c, struct account *, const char *v)
	{
		return set_text(c, "account_set_video_codecs", v);
	}
	static int ua_update_account(void *c, struct ua *ua)
	{
		return run(c, "ua_update_account " + ptr_text(ua),
			   "ua_update_account");
	}
	static int ua_register(void *c, struct ua *ua)
	{
		ScriptedLibrary *l = L(c);
		l->record("ua_register " + ptr_text(ua), "ua_register");
		const int r = l->result("ua_register");
		auto it = l->inside.find("ua_register");
		if (it != l->inside.end())
			it->second();
		return r;
	}
	static uint32_t ua_isregistered(void *c, struct ua *ua)
	{
		return L(c)->registered.count(ua) ? 1 : 0;
	}
	static void uag_set_exit_handler(void *c, sip_core_baresip_exit_h h,
					 void *arg, uint64_t epoch)
	{
		run(c,
		    std::string("uag_set_exit_handler ") +
			    (h ? "set " : "null ") + (arg ? "arg " : "null ") +
			    std::to_string(epoch),
		    "uag_set_exit_handler");
		L(c)->exit_handler = h;
		L(c)->exit_argument = arg;
		L(c)->exit_epoch = epoch;
	}
	static void ua_stop_all(void *c, uint32_t forced)
	{
		ScriptedLibrary *l = L(c);
		l->record("ua_stop_all " + std::to_string(forced),
			  "ua_stop_all");
		auto it = l->inside.find("ua_stop_all");
		if (it != l->inside.end())
			it->second();
	}
	static void stop_timer_start(void *c, uint32_t delay,
				     sip_core_baresip_timer_h h, void *arg)
	{
		ScriptedLibrary *l = L(c);
		l->record("stop_timer_start " + std::to_string(delay),
			  "stop_timer_start");
		l->timer_delay = delay;
		tmr_start(&l->timer_, delay, h, arg);
	}
	static void stop_timer_cancel(void *c)
	{
		run(c, "stop_timer_cancel", "stop_timer_cancel");
		tmr_cancel(&L(c)->timer_);
	}
	static void ua_unregister(void *c, struct ua *ua)
	{
		ScriptedLibrary *l = L(c);
		l->record("ua_unregister " + ptr_text(ua), "ua_unregister");
		auto it = l->inside.find("ua_unregister");
		if (it != l->inside.end())
			it->second();
	}

	// Call table: each operation is recorded, runs its `inside` hook (where
	// the library would raise call events) and returns its scripted result.
	static int run_inside(void *c, const std::string &text,
			      const std::string &name)
	{
		ScriptedLibrary *l = L(c);
		l->record(text, name);
		auto it = l->inside.find(name);
		if (it != l->inside.end()) {
			auto hook = it->second;
			hook();
		}
		return l->result(name);
	}
	static int call_dial(void *c, struct ua *ua, const uint8_t *target,
			     uint32_t size, struct call **out)
	{
		const int r = run_inside(
			c,
			"call_dial " + ptr_text(ua) + " " +
				std::string(
					reinterpret_cast<const char *>(target),
					size),
			"call_dial");
		*out = L(c)->dial_returns;
		return r;
	}
	static int call_accept(void *c, struct ua *, struct call *call)
	{
		return run_inside(c, "call_accept " + ptr_text(call),
				  "call_accept");
	}
	static int call_reject(void *c, struct ua *, struct call *call)
	{
		return run_inside(c, "call_reject " + ptr_text(call),
				  "call_reject");
	}
	static int call_hangup(void *c, struct ua *, struct call *call)
	{
		return run_inside(c, "call_hangup " + ptr_text(call),
				  "call_hangup");
	}
	static int call_muted(void *c, struct call *call, uint32_t muted)
	{
		return run(c,
			   "call_set_muted " + ptr_text(call) + " " +
				   std::to_string(muted),
			   "call_set_muted");
	}
	static int call_dtmf(void *c, struct call *call, uint32_t symbol)
	{
		return run(c,
			   "call_send_dtmf " + ptr_text(call) + " " +
				   std::string(1, static_cast<char>(symbol)),
			   "call_send_dtmf");
	}
	static uint32_t event_status(void *argument, struct call *)
	{
		return static_cast<ScriptedCallEvent *>(argument)->status;
	}
	// The product chain as the real adapters run it: library events 10
	// to 16 of the expected agent, the admitted hook, the tracker, and a
	// busy reply for an incoming call that finds the tracker busy.
	static sip_core_result_t ingress(
		void *c, struct sip_core_baresip_call_tracker *tracker,
		uint32_t raw, struct bevent *object, struct ua *expected,
		uint64_t generation,
		sip_core_baresip_call_admitted_event_h admitted,
		void *admitted_argument, sip_core_baresip_call_effect_h effect,
		void *effect_argument, sip_core_baresip_busy_defer_h busy,
		void *busy_argument)
	{
		ScriptedLibrary *l = L(c);
		run_inside(c, "call_event_ingress " + std::to_string(raw),
			   "call_event_ingress");
		auto *e = reinterpret_cast<ScriptedCallEvent *>(object);
		if (raw < 10 || raw > 16)
			return 1;
		if (e == nullptr || e->event != raw || e->call == nullptr ||
		    e->ua != expected || e->instance == 0)
			return 1;
		const uint32_t mapped = raw - 9;
		if (admitted != nullptr) {
			const sip_core_result_t r =
				admitted(admitted_argument, mapped, e->ua,
					 e->call, generation, e->instance);
			if (r != 0)
				return r;
			if (l->after_admitted)
				l->after_admitted();
		}
		const sip_core_result_t r =
			sip_core_baresip_call_tracker_ingress(
				tracker, mapped, e->call, e->instance,
				generation, 0, nullptr,
				mapped == 7 ? event_status : nullptr, e, effect,
				effect_argument);
		if (mapped == 1 && r == SIP_CORE_RESULT_CALL_BUSY &&
		    busy != nullptr) {
			struct ua *ua = l->busy_ua != nullptr ? l->busy_ua
							      : e->ua;
			l->busy_results.push_back(
				busy(busy_argument, ua, e->call, generation,
				     e->instance, l->busy_code));
		}
		return r;
	}
	static int retain(void *c, const std::string &name, struct ua *ua,
			  struct call *call, struct ua **out_ua,
			  struct call **out_call, int &live)
	{
		ScriptedLibrary *l = L(c);
		const int r = run(c, name + " " + ptr_text(call), name);
		const auto half = l->retain_keeps.find(name);
		const int keep = half == l->retain_keeps.end() ? 3
							       : half->second;
		*out_ua = (keep & 1) ? ua : nullptr;
		*out_call = (keep & 2) ? call : nullptr;
		if (*out_ua != nullptr || *out_call != nullptr)
			live++;
		return r;
	}
	static int dial_retain(void *c, struct ua *ua, struct call *call,
			       uint64_t, struct ua **out_ua,
			       struct call **out_call)
	{
		return retain(c, "dial_pair_retain", ua, call, out_ua, out_call,
			      L(c)->live_dial_pairs);
	}
	static int busy_retain(void *c, struct ua *ua, struct call *call,
			       uint64_t, struct ua **out_ua,
			       struct call **out_call)
	{
		return retain(c, "busy_pair_retain", ua, call, out_ua, out_call,
			      L(c)->live_busy_pairs);
	}
	static void busy_release(void *c, struct ua *ua, struct call *call)
	{
		run(c,
		    "busy_pair_release " + ptr_text(ua) + " " + ptr_text(call),
		    "busy_pair_release");
		L(c)->live_busy_pairs--;
	}
	static int busy_validate(void *c, struct ua *, struct call *call,
				 uint64_t, uint32_t code)
	{
		return run(c,
			   "busy_candidate_validate " + ptr_text(call) + " " +
				   std::to_string(code),
			   "busy_candidate_validate");
	}
	static int busy_action(void *c, struct ua *, struct call *call,
			       uint64_t, uint32_t code)
	{
		return run(c,
			   "busy_action " + ptr_text(call) + " " +
				   std::to_string(code),
			   "busy_action");
	}
	static void busy_fire(void *argument)
	{
		ScriptedLibrary *l = static_cast<ScriptedLibrary *>(argument);
		if (l->busy_handler_ != nullptr)
			l->busy_handler_(l->busy_argument_, l->busy_epoch_);
	}
	static int busy_timer_start(void *c, uint32_t delay,
				    sip_core_baresip_busy_timer_h handler,
				    void *argument, uint64_t epoch)
	{
		ScriptedLibrary *l = L(c);
		const int r = run(c,
				  "busy_timer_start " + std::to_string(delay) +
					  " " + std::to_string(epoch),
				  "busy_timer_start");
		if (r == 0) {
			l->busy_handler_ = handler;
			l->busy_argument_ = argument;
			l->busy_epoch_ = epoch;
			tmr_start(&l->busy_timer_, delay, busy_fire, l);
		}
		return r;
	}
	static void busy_timer_cancel(void *c)
	{
		run(c, "busy_timer_cancel", "busy_timer_cancel");
		tmr_cancel(&L(c)->busy_timer_);
	}
	static int dial_validate(void *c, struct ua *, struct call *call,
				 uint64_t, uint64_t, uint64_t)
	{
		return run(c, "dial_pair_validate " + ptr_text(call),
			   "dial_pair_validate");
	}
	static void dial_release(void *c, struct ua *ua, struct call *call)
	{
		run(c,
		    "dial_pair_release " + ptr_text(ua) + " " + ptr_text(call),
		    "dial_pair_release");
		L(c)->live_dial_pairs--;
	}

	// Accounts table.
	static struct ua *raw_event_ua(void *, struct bevent *object)
	{
		const auto *e = reinterpret_cast<ScriptedCallEvent *>(object);
		return e != nullptr ? e->ua : nullptr;
	}
	static void ua_destroy(void *c, struct ua *ua)
	{
		run(c, "ua_destroy " + ptr_text(ua), "ua_destroy");
	}
	static void ua_bind(void *c, struct ua *ua, uint32_t id, uint32_t flags)
	{
		run(c,
		    "ua_bind " + ptr_text(ua) + " " + std::to_string(id) + " " +
			    std::to_string(flags),
		    "ua_bind");
	}
	static int32_t ua_last_result(void *c, struct ua *ua)
	{
		auto it = L(c)->last_result.find(ua);
		return it == L(c)->last_result.end() ? 0 : it->second;
	}
};

ScriptedLibrary::ScriptedLibrary()
{
	tmr_init(&timer_);
	tmr_init(&busy_timer_);
}

ScriptedLibrary::~ScriptedLibrary()
{
	tmr_cancel(&timer_);
	tmr_cancel(&busy_timer_);
}

struct call *ScriptedLibrary::call(unsigned n)
{
	return reinterpret_cast<struct call *>(&calls_[n % kCalls]);
}

void ScriptedLibrary::raise_call(uint32_t event, struct ua *ua,
				 struct call *call, uint64_t instance,
				 uint32_t status)
{
	ScriptedCallEvent e{event, ua, call, instance, status};
	if (raw_event_handler != nullptr)
		raw_event_handler(event_argument, event,
				  reinterpret_cast<struct bevent *>(&e));
}

bool ScriptedLibrary::busy_timer_running() const
{
	return tmr_isrunning(&busy_timer_);
}

struct ua *ScriptedLibrary::ua(unsigned n)
{
	return reinterpret_cast<struct ua *>(&agents_[n % kAgents]);
}

int ScriptedLibrary::result(const std::string &name)
{
	auto it = fail.find(name);
	return it == fail.end() ? 0 : it->second;
}

void ScriptedLibrary::record(const std::string &text, const std::string &)
{
	calls.push_back(text);
}

bool ScriptedLibrary::timer_running() const
{
	return tmr_isrunning(&timer_);
}

void ScriptedLibrary::raise_event(uint32_t event, struct ua *ua)
{
	if (event_handler != nullptr)
		event_handler(event_argument, event, ua);
}

void ScriptedLibrary::raise_exit()
{
	raise_exit_with_epoch(exit_epoch);
}

void ScriptedLibrary::raise_exit_with_epoch(uint64_t epoch)
{
	if (exit_handler != nullptr)
		exit_handler(exit_argument, epoch);
}

std::vector<std::string> ScriptedLibrary::names() const
{
	std::vector<std::string> out;
	for (const std::string &c : calls)
		out.push_back(c.substr(0, c.find(' ')));
	return out;
}

std::vector<std::string> ScriptedLibrary::calls_of(
	const std::string &prefix) const
{
	std::vector<std::string> out;
	for (const std::string &c : calls)
		if (c.compare(0, prefix.size(), prefix) == 0)
			out.push_back(c);
	return out;
}

size_t ScriptedLibrary::count(const std::string &name) const
{
	size_t n = 0;
	for (const std::string &c : names())
		n += c == name;
	return n;
}

sip_core_baresip_api_v1_t ScriptedLibrary::api()
{
	sip_core_baresip_api_v1_t a{};
	a.struct_size = sizeof(a);
	a.abi_version = 2;
	a.credential_wipe_verified = 1;
	a.runtime_activation_verified = 1;
	a.context = this;
	a.dbg_disable = ScriptedOps::dbg_disable;
	a.conf_configure_buf = ScriptedOps::conf_configure_buf;
	a.conf_config = ScriptedOps::conf_config;
	a.conf_close = ScriptedOps::conf_close;
	a.baresip_init = ScriptedOps::baresip_init;
	a.baresip_close = ScriptedOps::baresip_close;
	a.ua_init = ScriptedOps::ua_init;
	a.ua_close = ScriptedOps::ua_close;
	a.bevent_register = ScriptedOps::bevent_register;
	a.bevent_unregister = ScriptedOps::bevent_unregister;
	a.ua_alloc = ScriptedOps::ua_alloc;
	a.ua_account = ScriptedOps::ua_account;
	a.account_set_auth_user = ScriptedOps::auth_user;
	a.account_set_auth_pass = ScriptedOps::auth_pass;
	a.account_set_regint = ScriptedOps::regint;
	a.account_set_mwi = ScriptedOps::mwi;
	a.account_set_call_transfer = ScriptedOps::transfer;
	a.account_set_video_codecs = ScriptedOps::video;
	a.ua_update_account = ScriptedOps::ua_update_account;
	a.ua_register = ScriptedOps::ua_register;
	a.ua_isregistered = ScriptedOps::ua_isregistered;
	a.uag_set_exit_handler = ScriptedOps::uag_set_exit_handler;
	a.ua_stop_all = ScriptedOps::ua_stop_all;
	a.stop_timer_start = ScriptedOps::stop_timer_start;
	a.stop_timer_cancel = ScriptedOps::stop_timer_cancel;
	a.ua_unregister = ScriptedOps::ua_unregister;
	return a;
}

sip_core_baresip_call_api_v1_t ScriptedLibrary::call_api()
{
	sip_core_baresip_call_api_v1_t c{};
	c.struct_size = sizeof(c);
	c.abi_version = 4;
	c.call_mode = 1;
	c.busy_lifecycle_verified = 1;
	c.busy_action_verified = 1;
	c.dial_ownership_verified = 1;
	c.context = this;
	c.call_dial = ScriptedOps::call_dial;
	c.call_accept = ScriptedOps::call_accept;
	c.call_reject = ScriptedOps::call_reject;
	c.call_hangup = ScriptedOps::call_hangup;
	c.call_set_muted = ScriptedOps::call_muted;
	c.call_send_dtmf = ScriptedOps::call_dtmf;
	c.call_event_ingress = ScriptedOps::ingress;
	c.busy_pair_retain = ScriptedOps::busy_retain;
	c.busy_pair_release = ScriptedOps::busy_release;
	c.busy_candidate_validate = ScriptedOps::busy_validate;
	c.busy_action = ScriptedOps::busy_action;
	c.busy_timer_start = ScriptedOps::busy_timer_start;
	c.busy_timer_cancel = ScriptedOps::busy_timer_cancel;
	c.dial_pair_retain = ScriptedOps::dial_retain;
	c.dial_pair_validate = ScriptedOps::dial_validate;
	c.dial_pair_release = ScriptedOps::dial_release;
	return c;
}

sip_core_baresip_accounts_api_v1_t ScriptedLibrary::accounts_api()
{
	sip_core_baresip_accounts_api_v1_t a{};
	a.struct_size = sizeof(a);
	a.abi_version = 1;
	a.context = this;
	a.raw_event_ua = ScriptedOps::raw_event_ua;
	a.ua_destroy = ScriptedOps::ua_destroy;
	a.ua_bind = ScriptedOps::ua_bind;
	a.ua_last_result = ScriptedOps::ua_last_result;
	return a;
}

} // namespace zt::test

namespace zt::test {

std::map<const struct call *, sip_core_incoming_identity_t>
	&scripted_identities()
{
	static std::map<const struct call *, sip_core_incoming_identity_t> m;
	return m;
}

} // namespace zt::test

// The product layer's identity store, as the scripted library holds it.
extern "C" int sip_core_baresip_read_identity(const struct call *call,
					      sip_core_incoming_identity_t *out)
{
	if (out == nullptr)
		return -1;
	*out = sip_core_incoming_identity_t{};
	const auto &m = zt::test::scripted_identities();
	const auto it = m.find(call);
	if (call == nullptr || it == m.end())
		return -1;
	*out = it->second;
	return 0;
}
