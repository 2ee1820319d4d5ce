/*
 * Notifier: accepting a SUBSCRIBE or REFER and sending NOTIFYs.  One
 * NOTIFY is in flight at a time; a newer state waits and replaces the
 * older one.  A NOTIFY that says "terminated" ends the subscription, and
 * the close handler runs once it has its outcome.
 */
#include <string.h>
#include "sipevent.h"

/* Runs the notifier side of a subscription. sipevent_accept builds a sipnot from the request,
   links it into the socket's table, answers and arms the expiry timer through sipnot_refresh. The
   application then reports states through sipevent_notify or sipevent_notifyf, which store them in
   the object and leave composing the message to sipnot_notify; responses come back to
   notify_resp_handler. The subscription ends in not_close, which marks it terminated and hands the
   outcome to the application. */
enum {
	REFER_EXPIRES_DFL = 60,
};

/* Also runs for an object that sipevent_accept gave up on halfway. It was zeroed on allocation and
   mem_deref accepts NULL, so members not yet set do no harm. */
static void not_destructor(void *arg)
{
	struct sipnot *not = arg;

	hash_unlink(&not ->he);
	tmr_cancel(&not ->tmr);
	mem_deref(not ->req);
	mem_deref(not ->dlg);
	mem_deref(not ->auth);
	mem_deref(not ->mb);
	mem_deref(not ->event);
	mem_deref(not ->id);
	mem_deref(not ->cuser);
	mem_deref(not ->ctype);
	mem_deref(not ->sock);
	mem_deref(not ->sip);
}

/* Frees nothing: the object stays with whoever holds the reference. Afterwards sipevent_notify
   returns EINVAL and sipnot_refresh does nothing. */
static void not_close(struct sipnot * not, int err, const struct sip_msg *msg)
{
	sipnot_close_h *closeh = not ->closeh;

	not ->terminated = true;
	tmr_cancel(&not ->tmr);
	/* Cleared before the call so that the handler runs at most once, even if a later response
	   leads back here. */
	not ->closeh = NULL;

	if (closeh)
		closeh(err, msg, not ->arg);
}

static void expiry_handler(void *arg)
{
	struct sipnot *not = arg;

	not ->substate = SIPEVENT_TERMINATED;
	not ->reason = SIPEVENT_TIMEOUT;
	if (sipnot_notify(not ))
		not_close(not, ETIMEDOUT, NULL);
}

/* Sets a new lifetime in seconds, replacing the earlier one. expires_at and the timer must change
   together: the first feeds the Expires values shown to the peer, the second ends the
   subscription. */
void sipnot_refresh(struct sipnot * not, uint32_t expires)
{
	if (!not || not ->terminated)
		return;

	if (!expires) {
		/* an unsubscribe: one final NOTIFY */
		not ->substate = SIPEVENT_TERMINATED;
		not ->reason = SIPEVENT_TIMEOUT;
		if (sipnot_notify(not ))
			not_close(not, 0, NULL);
		return;
	}

	/* The cast comes before the multiplication: 5,000,000 s is 5,000,000,000 ms, which would wrap
	   in 32 bits. */
	not ->expires_at = tmr_jiffies() + (uint64_t)expires * 1000;
	tmr_start(&not ->tmr, (uint64_t)expires * 1000, expiry_handler, not );
}

static int contact_handler(enum sip_transp tp, struct sa *src,
			   const struct sa *dst, struct mbuf *mb,
			   struct mbuf **contp, void *arg)
{
	struct sipnot *not = arg;
	struct sip_contact contact;
	(void)dst;
	(void)contp;

	sip_contact_set(&contact, not ->cuser, src, tp);

	return mbuf_printf(mb, "%H", sip_contact_print, &contact);
}

static void notify_resp_handler(int err, const struct sip_msg *msg, void *arg)
{
	struct sipnot *not = arg;

	if (!err && msg && msg->scode < 200)
		return;

	/* The loop check keeps a peer that goes on challenging from causing endless retries. If the
	   check, the authentication or the resend fails, control falls through and the close handler
	   gets the 401 or 407 itself, with err 0. */
	if (!err && msg && (msg->scode == 401 || msg->scode == 407) &&
	    !sip_request_loops(&not ->ls, msg->scode) &&
	    !sip_auth_authenticate(not ->auth, msg)) {
		not ->notify_pending = false;
		if (!sipnot_notify(not ))
			return;
	}

	if (err || !msg || msg->scode >= 300) {
		not_close(not, err, msg);
		return;
	}

	if (not ->termsent) {
		not_close(not, 0, msg);
		return;
	}

	if (not ->notify_pending)
		(void)sipnot_notify(not );
}

static int print_state(struct re_printf *pf, const struct sipnot * not )
{
	if (not ->substate == SIPEVENT_TERMINATED) {
		int err = re_hprintf(pf, "terminated;reason=%s",
				     sipevent_reason_name(not ->reason));
		if (not ->retry_after)
			err |= re_hprintf(pf, ";retry-after=%u",
					  not ->retry_after);
		return err;
	}

	{
		const uint64_t now = tmr_jiffies();
		/* Rounded up, so that a started second still counts: 1500 ms left give (1500 + 999) / 1000
		   = 2. A deadline already past gives 0 instead of wrapping the unsigned subtraction. */
		const uint32_t left =
			not ->expires_at > now
				? (uint32_t)((not ->expires_at - now + 999) /
					     1000)
				: 0;

		return re_hprintf(pf, "%s;expires=%u",
				  sipevent_substate_name(not ->substate), left);
	}
}

int sipnot_notify(struct sipnot * not )
{
	/* A missing buffer and one with nothing left to read both mean no body: Content-Type is then
	   omitted and Content-Length is 0. */
	const bool body = not ->mb && mbuf_get_left(not ->mb) > 0;
	int err;

	if (not ->termsent)
		return EALREADY;

	if (not ->req) {
		not ->notify_pending = true;
		return 0;
	}

	err = sip_drequestf(&not ->req, not ->sip, true, "NOTIFY", not ->dlg, 0,
			    not ->auth, contact_handler, notify_resp_handler,
			    not,
			    "Event: %s%s%s\r\n"
			    "Subscription-State: %H\r\n"
			    "%s%s%s"
			    "Content-Length: %zu\r\n"
			    "\r\n"
			    "%b",
			    not ->event, not ->id ? ";id=" : "",
			    not ->id ? not ->id : "", print_state, not,
			    body ? "Content-Type: " : "",
			    body ? not ->ctype : "", body ? "\r\n" : "",
			    body ? mbuf_get_left(not ->mb) : (size_t)0,
			    body ? mbuf_buf(not ->mb) : NULL,
			    body ? mbuf_get_left(not ->mb) : (size_t)0);
	if (err)
		return err;

	not ->notify_pending = false;
	/* Reached only when the request layer took the NOTIFY. On an error termsent stays false, and
	   the caller has to deal with the failure. */
	if (not ->substate == SIPEVENT_TERMINATED) {
		not ->termsent = true;
		tmr_cancel(&not ->tmr);
	}

	return 0;
}

/* Expires tells the time left at this moment, so a new lifetime must be set with sipnot_refresh
   before the reply. */
int sipnot_reply(struct sipnot * not, const struct sip_msg *msg, uint16_t scode,
		 const char *reason)
{
	struct sip_contact contact;
	const uint64_t now = tmr_jiffies();
	const uint32_t left =
		not ->expires_at > now
			? (uint32_t)((not ->expires_at - now + 999) / 1000)
			: 0;

	sip_contact_set(&contact, not ->cuser, &msg->dst, msg->tp);

	return sip_treplyf(NULL, NULL, not ->sip, msg, true, scode, reason,
			   "%H"
			   "Expires: %u\r\n"
			   "Content-Length: 0\r\n"
			   "\r\n",
			   sip_contact_print, &contact, left);
}

/* On success *notp receives the caller's reference. On an error *notp is left alone, the partial
   object is freed and the close handler is not called. */
int sipevent_accept(struct sipnot **notp, struct sipevent_sock *sock,
		    const struct sip_msg *msg, struct sip_dialog *dlg,
		    const struct sipevent_event *event, uint16_t scode,
		    const char *reason, uint32_t expires_min,
		    uint32_t expires_dfl, uint32_t expires_max,
		    const char *cuser, const char *ctype, sip_auth_h *authh,
		    void *aarg, bool aref, sipnot_close_h *closeh, void *arg,
		    const char *fmt, ...)
{
	const bool refer = msg && !pl_strcmp(&msg->met, "REFER");
	struct sip_contact contact;
	struct sipnot * not ;
	uint32_t expires;
	char *hdrs = NULL;
	int err;

	if (!notp || !sock || !msg || !scode || scode >= 300 || !reason ||
	    !cuser || !ctype || expires_dfl < expires_min ||
	    expires_max < expires_dfl)
		return EINVAL;

	if (!refer && (!event || !pl_isset(&event->event)))
		return EINVAL;

	not = mem_zalloc(sizeof(*not ), not_destructor);
	if (!not )
		return ENOMEM;

	/* The dialog must be in place before the hash_append below, whose key is its Call-ID. */
	if (dlg) {
		not ->dlg = mem_ref(dlg);
	}
	else {
		err = sip_dialog_accept(&not ->dlg, msg);
		if (err)
			goto out;
	}

	hash_append(sock->ht_not, hash_joaat_str(sip_dialog_callid(not ->dlg)),
		    &not ->he, not );

	err = sip_auth_alloc(&not ->auth, authh, aarg, aref);
	if (err)
		goto out;

	/* The REFER's CSeq number serves as the id, which tells apart several REFERs in one dialog.
	   refer_send stores the same number on the subscriber's side. */
	if (refer) {
		err = str_dup(&not ->event, "refer");
		err |= re_sdprintf(&not ->id, "%u", msg->cseq.num);
	}
	else {
		err = pl_strdup(&not ->event, &event->event);
		if (!err && pl_isset(&event->id))
			err = pl_strdup(&not ->id, &event->id);
	}
	err |= str_dup(&not ->cuser, cuser);
	err |= str_dup(&not ->ctype, ctype);
	/* ORed error codes can form a meaningless value, so they are all reported as ENOMEM. */
	if (err) {
		err = ENOMEM;
		goto out;
	}

	not ->sock = mem_ref(sock);
	not ->sip = mem_ref(sock->sip);
	not ->closeh = closeh;
	not ->arg = arg;
	not ->substate = SIPEVENT_PENDING;

	if (refer || !pl_isset(&msg->expires)) {
		expires =
			refer ? (expires_dfl ? expires_dfl : REFER_EXPIRES_DFL)
			      : expires_dfl;
	}
	else {
		expires = pl_u32(&msg->expires);
		/* Zero skips the lower limit. With limits of 60 and 3600, a request for 10 becomes 60,
		   7200 becomes 3600 and 0 stays 0. */
		if (expires && expires < expires_min)
			expires = expires_min;
		if (expires > expires_max)
			expires = expires_max;
	}

	if (fmt) {
		va_list ap;

		va_start(ap, fmt);
		err = re_vsdprintf(&hdrs, fmt, ap);
		va_end(ap);
		if (err)
			goto out;
	}

	sip_contact_set(&contact, cuser, &msg->dst, msg->tp);

	/* the answer to a REFER has no Expires (RFC 3515) */
	if (refer)
		err = sip_treplyf(NULL, NULL, sock->sip, msg, true, scode,
				  reason, "%H%sContent-Length: 0\r\n\r\n",
				  sip_contact_print, &contact,
				  hdrs ? hdrs : "");
	else
		err = sip_treplyf(
			NULL, NULL, sock->sip, msg, true, scode, reason,
			"%H%sExpires: %u\r\nContent-Length: 0\r\n\r\n",
			sip_contact_print, &contact, hdrs ? hdrs : "", expires);
	if (err)
		goto out;

	/* A grant of 0 is armed as one second, because sipnot_refresh takes 0 as an unsubscribe and
	   would end the subscription before the caller has its pointer. */
	sipnot_refresh(not, expires ? expires : 1);

out:
	mem_deref(hdrs);
	if (err)
		mem_deref(not );
	else
		*notp = not ;

	return err;
}

/* A NULL mb keeps the body of the previous call. A new buffer is shared by reference, not copied,
   so the caller should not alter it afterwards. */
int sipevent_notify(struct sipnot * not, struct mbuf *mb,
		    enum sipevent_subst state, enum sipevent_reason reason,
		    uint32_t retry_after)
{
	if (!not || not ->terminated || not ->termsent)
		return EINVAL;

	if (mb) {
		mem_deref(not ->mb);
		not ->mb = mem_ref(mb);
	}

	not ->substate = state;
	not ->reason = reason;
	not ->retry_after = retry_after;

	return sipnot_notify(not );
}

int sipevent_notifyf(struct sipnot * not, struct mbuf **mbp,
		     enum sipevent_subst state, enum sipevent_reason reason,
		     uint32_t retry_after, const char *fmt, ...)
{
	struct mbuf *mb;
	va_list ap;
	int err;

	if (!not || not ->terminated || !fmt)
		return EINVAL;

	/* A buffer from an earlier call is used as it is and fmt is ignored, so one body can be
	   formatted once and given to several subscriptions. */
	if (mbp && *mbp)
		return sipevent_notify(not, *mbp, state, reason, retry_after);

	mb = mbuf_alloc(256);
	if (!mb)
		return ENOMEM;

	va_start(ap, fmt);
	err = mbuf_vprintf(mb, fmt, ap);
	va_end(ap);
	if (err)
		goto out;

	/* Writing left pos at the end; without the rewind the body would look empty to sipnot_notify. */
	mb->pos = 0;

	err = sipevent_notify(not, mb, state, reason, retry_after);

out:
	/* The local reference either moves to the caller or is dropped here. The subscription took its
	   own in sipevent_notify. */
	if (mbp && !err)
		*mbp = mb;
	else
		mem_deref(mb);

	return err;
}
