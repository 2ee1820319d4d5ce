/*
 * Event dispatch.  Handlers are called in registration order on the
 * event-loop thread.  The handler list never changes while an event is
 * being dispatched, and an exclusive handler, when registered, is the
 * only entry and sees every event.
 */
#include <stdio.h>
#include <string.h>
#include "core.h"

/* Delivers events to registered handlers and carries a stop flag and an error code back to the
   emitter. The emit functions wrap their subject in an event on the stack, format its text and run
   it through either the exclusive or the shared dispatcher. A global depth counter, raised around
   the handler calls, makes registration changes fail or do nothing meanwhile, so the list can be
   walked without copying it. None of this state is locked, so calls belong on one thread. */
enum {
	MODULE_EVENT_MAX = 4096,
};

/* ec tells which union member is valid, and the getters check it before reading one. The event and
   its text last only for the dispatch, so a handler must copy what it wants to keep. */
struct bevent {
	enum bevent_ev ev;
	const char *txt;
	int err;
	bool stop;
	enum bevent_class ec;
	union {
		struct ua *ua;
		struct call *call;
		void *arg;
		const struct sip_msg *msg;
	} u;
};

struct ehe {
	struct le le;
	bevent_h *h;
	void *arg;
};

static struct list ehel;
/* A counter rather than a flag, because a handler may itself emit an event; changes stay blocked
   until the outermost dispatch ends. */
static uint64_t dispatch_depth;
static bevent_h *exclusive_eh;
static void *exclusive_arg;

/* Indexed by enum bevent_ev, so the order here must match the enum. */
static const char *const event_names[BEVENT_MAX] = {
	"REGISTERING",	   "REGISTER_OK",
	"REGISTER_FAIL",   "UNREGISTERING",
	"FALLBACK_OK",	   "FALLBACK_FAIL",
	"MWI_NOTIFY",	   "CREATE",
	"SHUTDOWN",	   "EXIT",
	"CALL_INCOMING",   "CALL_OUTGOING",
	"CALL_RINGING",	   "CALL_PROGRESS",
	"CALL_ANSWERED",   "CALL_ESTABLISHED",
	"CALL_CLOSED",	   "TRANSFER",
	"CALL_REDIRECT",   "TRANSFER_FAILED",
	"CALL_DTMF_START", "CALL_DTMF_END",
	"CALL_RTPESTAB",   "CALL_RTCP",
	"CALL_MENC",	   "VU_TX_REPORT",
	"VU_RX_REPORT",	   "AUDIO_ERROR",
	"CALL_LOCAL_SDP",  "CALL_REMOTE_SDP",
	"CALL_HOLD",	   "CALL_RESUME",
	"REFER",	   "MODULE",
	"END_OF_FILE",	   "CUSTOM",
	"SIPSESS_CONN",	   "SIPSESS_FAILED",
};

const char *bevent_str(enum bevent_ev ev)
{
	/* The cast turns negative values into large ones, so one comparison covers both ends. */
	if ((unsigned)ev >= BEVENT_MAX)
		return "?";

	return event_names[ev];
}

/* Unlinks the entry, so releasing it with mem_deref() is all that removal takes. */
static void ehe_destructor(void *arg)
{
	struct ehe *ehe = arg;

	list_unlink(&ehe->le);
}

static struct ehe *ehe_find(bevent_h *eh)
{
	for (struct le *le = ehel.head; le; le = le->next) {
		struct ehe *ehe = le->data;

		if (ehe->h == eh)
			return ehe;
	}

	return NULL;
}

static int ehe_append(bevent_h *eh, void *arg)
{
	struct ehe *ehe = mem_zalloc(sizeof(*ehe), ehe_destructor);

	if (!ehe)
		return ENOMEM;

	ehe->h = eh;
	ehe->arg = arg;
	list_append(&ehel, &ehe->le, ehe);

	return 0;
}

/* Gives EBUSY during a dispatch or while an exclusive handler is set. A handler function has at
   most one entry, whatever its argument. */
int bevent_register(bevent_h *eh, void *arg)
{
	if (!eh)
		return EINVAL;

	if (exclusive_eh || dispatch_depth)
		return EBUSY;

	/* Registering again moves the handler to the end with the new
	 * argument. */
	mem_deref(ehe_find(eh));

	return ehe_append(eh, arg);
}

/* Has no effect during a dispatch or while an exclusive handler is set; that one leaves through
   bevent_unregister_exclusive(). */
void bevent_unregister(bevent_h *eh)
{
	if (exclusive_eh || dispatch_depth)
		return;

	mem_deref(ehe_find(eh));
}

/* Needs an empty list: every shared handler must be unregistered first. */
int bevent_register_exclusive(bevent_h *eh, void *arg)
{
	int err;

	if (!eh)
		return EINVAL;

	if (exclusive_eh || dispatch_depth || !list_isempty(&ehel))
		return EBUSY;

	err = ehe_append(eh, arg);
	if (err)
		return err;

	exclusive_eh = eh;
	exclusive_arg = arg;

	return 0;
}

/* Handler and argument must both match the registered pair, otherwise EPERM. EPROTO means that the
   list doesn't hold exactly that one entry. */
int bevent_unregister_exclusive(bevent_h *eh, void *arg)
{
	struct ehe *ehe;

	if (!eh)
		return EINVAL;

	if (dispatch_depth)
		return EBUSY;

	if (eh != exclusive_eh || arg != exclusive_arg)
		return EPERM;

	if (list_count(&ehel) != 1)
		return EPROTO;

	ehe = ehel.head->data;
	if (ehe->h != eh || ehe->arg != arg)
		return EPROTO;

	mem_deref(ehe);
	if (!list_isempty(&ehel))
		return EPROTO;

	/* Cleared only once the list is known to be empty, since this pointer is what blocks other
	   registrations and selects the dispatcher. */
	exclusive_eh = NULL;
	exclusive_arg = NULL;

	return 0;
}

/* A call event yields the agent that owns the call; classes other than these two have none. */
static struct ua *event_ua(const struct bevent *event)
{
	switch (event->ec) {
	case BEVENT_CLASS_UA:
		return event->u.ua;

	case BEVENT_CLASS_CALL:
		return call_get_ua(event->u.call);

	default:
		return NULL;
	}
}

static void dispatch_exclusive(struct bevent *event)
{
	struct call *call = NULL;

	/* The handler may release the call; it stays alive until the
	 * dispatch is over. */
	if (event->ec == BEVENT_CLASS_CALL)
		call = mem_ref(event->u.call);

	++dispatch_depth;

	for (struct le *le = ehel.head; le && !event->stop;) {
		struct ehe *ehe = le->data;

		le = le->next;
		ehe->h(event->ev, event, ehe->arg);
	}

	--dispatch_depth;
	mem_deref(call);
}

static void dispatch_shared(struct bevent *event)
{
	/* Looked up before any handler runs, because a handler may end the call and the agent is
	   needed afterwards to check for that. */
	struct ua *ua = event_ua(event);
	struct call *call = event->ec == BEVENT_CLASS_CALL ? event->u.call
							   : NULL;

	++dispatch_depth;

	for (struct le *le = ehel.head; le;) {
		struct ehe *ehe = le->data;

		le = le->next;
		ehe->h(event->ev, event, ehe->arg);

		if (event->stop)
			break;

		/* A handler that ended the call ends this event too. */
		if (call && ua && !call_in_list(ua_calls(ua), call))
			break;
	}

	--dispatch_depth;
}

/* The depth is tested before it is raised, as a wrap to zero would unblock list changes in
   mid-dispatch. */
static void bevent_emit_base(struct bevent *event)
{
	if (dispatch_depth == UINT64_MAX) {
		event->err = EOVERFLOW;
		return;
	}

	if (exclusive_eh)
		dispatch_exclusive(event);
	else
		dispatch_shared(event);
}

/* Returns the error a handler left in the event, or the formatting error. In the latter case no
   handler ran and *dispatched stays false, which lets a caller tell the two apart. */
static int bevent_emit(struct bevent *event, bool *dispatched, const char *fmt,
		       va_list ap)
{
	char *txt = NULL;
	int err;

	if (dispatched)
		*dispatched = false;

	if (fmt) {
		err = re_vsdprintf(&txt, fmt, ap);
		if (err)
			return err;
	}

	event->err = 0;
	event->txt = txt ? txt : "";

	if (dispatched)
		*dispatched = true;

	bevent_emit_base(event);

	/* Freed only after the dispatch, since event->txt points into it. */
	mem_deref(txt);

	return event->err;
}

int bevent_call_emit(enum bevent_ev ev, struct call *call, const char *fmt, ...)
{
	struct bevent event = {.ev = ev, .ec = BEVENT_CLASS_CALL};
	va_list ap;
	int err;

	if (!call)
		return EINVAL;

	event.u.call = call;

	va_start(ap, fmt);
	err = bevent_emit(&event, NULL, fmt, ap);
	va_end(ap);

	return err;
}

int bevent_ua_emit(enum bevent_ev ev, struct ua *ua, const char *fmt, ...)
{
	struct bevent event = {.ev = ev, .ec = BEVENT_CLASS_UA};
	va_list ap;
	int err;

	if (!ua)
		return EINVAL;

	event.u.ua = ua;

	va_start(ap, fmt);
	err = bevent_emit(&event, NULL, fmt, ap);
	va_end(ap);

	return err;
}

/* Like bevent_ua_emit(), but also reports whether the event got as far as dispatch. */
int bevent_ua_emit_internal(bool *dispatched, enum bevent_ev ev, struct ua *ua,
			    const char *fmt, ...)
{
	struct bevent event = {.ev = ev, .ec = BEVENT_CLASS_UA};
	va_list ap;
	int err;

	if (!dispatched || !ua)
		return EINVAL;

	event.u.ua = ua;

	va_start(ap, fmt);
	err = bevent_emit(&event, dispatched, fmt, ap);
	va_end(ap);

	return err;
}

/* arg may be NULL here; the call, agent and SIP variants refuse a NULL subject with EINVAL. */
int bevent_app_emit(enum bevent_ev ev, void *arg, const char *fmt, ...)
{
	struct bevent event = {.ev = ev, .ec = BEVENT_CLASS_APP};
	va_list ap;
	int err;

	event.u.arg = arg;

	va_start(ap, fmt);
	err = bevent_emit(&event, NULL, fmt, ap);
	va_end(ap);

	return err;
}

int bevent_sip_msg_emit(enum bevent_ev ev, const struct sip_msg *msg,
			const char *fmt, ...)
{
	struct bevent event = {.ev = ev, .ec = BEVENT_CLASS_SIP};
	va_list ap;
	int err;

	if (!msg)
		return EINVAL;

	event.u.msg = msg;

	va_start(ap, fmt);
	err = bevent_emit(&event, NULL, fmt, ap);
	va_end(ap);

	return err;
}

/* Joins its parts with commas, so "menu", "key" and the text "5" arrive as "menu,key,5". It
   returns nothing: if formatting or allocation fails there is no event, and an error set by a
   handler is not passed on. */
void module_event(const char *module, const char *event, struct ua *ua,
		  struct call *call, const char *fmt, ...)
{
	struct bevent bev = {.ev = BEVENT_MODULE};
	char *txt = NULL;
	char *buf;
	va_list ap;
	int n;

	if (!module || !event)
		return;

	if (fmt) {
		int err;

		va_start(ap, fmt);
		err = re_vsdprintf(&txt, fmt, ap);
		va_end(ap);
		if (err)
			return;
	}

	buf = mem_zalloc(MODULE_EVENT_MAX, NULL);
	if (!buf)
		goto out;

	/* The text is cut at the buffer's end. */
	n = snprintf(buf, MODULE_EVENT_MAX, "%s,%s,%s", module, event,
		     txt ? txt : "");
	if (n < 0)
		goto out;

	/* The call wins when both are given; handlers can still get an agent through the call. */
	if (call) {
		bev.ec = BEVENT_CLASS_CALL;
		bev.u.call = call;
	}
	else if (ua) {
		bev.ec = BEVENT_CLASS_UA;
		bev.u.ua = ua;
	}
	else {
		bev.ec = BEVENT_CLASS_UNDEFINED;
	}

	bev.txt = buf;
	bevent_emit_base(&bev);

out:
	mem_deref(buf);
	mem_deref(txt);
}

enum bevent_ev bevent_get_value(const struct bevent *event)
{
	return event ? event->ev : BEVENT_MAX;
}

/* Never returns NULL, so the result can be printed or compared directly. */
const char *bevent_get_text(const struct bevent *event)
{
	return event && event->txt ? event->txt : "";
}

struct call *bevent_get_call(const struct bevent *event)
{
	if (!event || event->ec != BEVENT_CLASS_CALL)
		return NULL;

	return event->u.call;
}

struct ua *bevent_get_ua(const struct bevent *event)
{
	return event ? event_ua(event) : NULL;
}

const struct sip_msg *bevent_get_msg(const struct bevent *event)
{
	if (!event || event->ec != BEVENT_CLASS_SIP)
		return NULL;

	return event->u.msg;
}

void *bevent_get_apparg(const struct bevent *event)
{
	if (!event || event->ec != BEVENT_CLASS_APP)
		return NULL;

	return event->u.arg;
}

/* Handlers later in the list don't see the event; the current one runs to its end. */
void bevent_stop(struct bevent *event)
{
	if (event)
		event->stop = true;
}

/* The last value set is the one the emitter gets. It doesn't stop the dispatch, and a later
   handler may overwrite it, even with 0. */
void bevent_set_error(struct bevent *event, int err)
{
	if (event)
		event->err = err;
}

enum bevent_class bevent_get_class(const struct bevent *event)
{
	return event ? event->ec : BEVENT_CLASS_UNDEFINED;
}
