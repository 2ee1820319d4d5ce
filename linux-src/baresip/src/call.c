/*
 * Call object: one SIP call of a user agent with its session, SDP
 * session, media streams, timers and state; creation, hang-up and
 * destruction, the process-unique instance id, and the call's side of
 * the capability-bound transmit path.  Signalling and media flow are in
 * call_sig.c.
 */
#include <string.h>
#include <time.h>
#include "core.h"
#include "call_priv.h"

/* Process-wide: never reset, so an id is never given twice. */
static uint64_t product_call_instance_serial;

/* Indexed directly by enum call_state, so the order must follow the enum. call_state_name() takes
   CALL_STATE_UNKNOWN as the last valid index. */
static const char *const state_names[] = {
	"IDLE",	       "INCOMING",   "OUTGOING", "RINGING", "EARLY",
	"ESTABLISHED", "TERMINATED", "TRANSFER", "UNKNOWN",
};

/* Gives the call its id once; a second attempt gets EALREADY and changes nothing. The serial is
   incremented before use, so the first call gets 1 and 0 is left to mean "no id". */
static int product_call_instance_assign(struct call *call)
{
	if (call->product_instance_id)
		return EALREADY;

	/* Refuses instead of wrapping, since the next increment would produce 0 and then repeat old
	   ids. */
	if (product_call_instance_serial == UINT64_MAX)
		return EOVERFLOW;

	call->product_instance_id = ++product_call_instance_serial;

	return 0;
}

/* Takes a transmit lease on the stack for this call. The call must have its instance id and must
   hold no trace of an earlier lease: no stack, no holder flag and an all-zero root. On failure
   these fields are back in that state, so another attempt is possible. */
int product_call_tx_root_begin(struct call *call, struct sip *sip,
			       uint64_t attempt_serial, uint64_t dialog_serial)
{
	int err;

	if (!call || !sip || !attempt_serial || !dialog_serial)
		return EINVAL;

	if (!call->product_instance_id || call->product_call_tx_sip ||
	    call->product_call_tx_root_holder ||
	    !mem_all_zero(&call->product_call_tx_root,
			  sizeof(call->product_call_tx_root)))
		return EINVAL;

	/* The reference is taken before the lease, because the release needs this same stack and it
	   must live at least as long as the lease. */
	call->product_call_tx_sip = mem_ref(sip);

	err = sip_product_call_tx_owner_begin_v1(sip, attempt_serial,
						 dialog_serial,
						 call->product_instance_id,
						 &call->product_call_tx_root);
	if (err) {
		/* Clears anything the failed begin may have written; leftover bytes would make the
		   all-zero check above refuse the next attempt. */
		mem_secclean(&call->product_call_tx_root,
			     sizeof(call->product_call_tx_root));
		call->product_call_tx_sip =
			mem_deref(call->product_call_tx_sip);
		return err;
	}

	call->product_call_tx_root_holder = true;

	return 0;
}

/* Gives the lease back and then drops the stack. Without a lease it only wipes the root and drops
   the reference, so calling it again does no harm. Nonzero means that the fields were left as they
   were, which the destructor relies on. */
int product_call_tx_root_release(struct call *call)
{
	int err;

	if (!call)
		return EINVAL;

	if (call->product_call_tx_root_holder) {
		if (!call->product_call_tx_sip)
			return EPROTO;

		/* A lease that could not be released stays with the call,
		 * together with the stack it belongs to. */
		err = sip_product_call_tx_capability_release_v1(
			call->product_call_tx_sip, &call->product_call_tx_root);
		if (err)
			return err;

		call->product_call_tx_root_holder = false;
	}

	mem_secclean(&call->product_call_tx_root,
		     sizeof(call->product_call_tx_root));
	call->product_call_tx_sip = mem_deref(call->product_call_tx_sip);

	return 0;
}

/* Runs from the closed event, from hang-up and from the destructor, so one call may pass here
   several times and time_stop keeps the latest of them. The DTMF and answer timers are left to the
   destructor. */
void call_stop_streams(struct call *call)
{
	call->time_stop = time(NULL);
	audio_stop(call->audio);
	video_stop(call->video);
	tmr_cancel(&call->tmr_inv);
	tmr_cancel(&call->tmr_reinv);
}

static void call_destructor(void *arg)
{
	struct call *call = arg;

	/* Never torn down while holding a lease: keep the call alive. */
	if (product_call_tx_root_release(call)) {
		/* The library looks at the reference count again after the destructor, so a reference
		   taken here cancels the release. This works only because nothing has been torn down yet,
		   hence the lease must be handled first. */
		mem_ref(call);
		return;
	}

	mem_secclean(&call->product_caller, sizeof(call->product_caller));

	/* Media and timers stop before the objects they use are released. */
	call_stop_streams(call);

	list_unlink(&call->le);
	tmr_cancel(&call->tmr_dtmf);
	tmr_cancel(&call->tmr_answ);
	tmr_cancel(&call->tmr_reinv);

	/* mem_deref() accepts NULL, so a call that call_alloc() gave up half-way can pass through here
	   as well. The user agent and the linked call are absent from the list because call_alloc()
	   stores them without taking a reference. */
	mem_deref(call->sess);
	mem_deref(call->id);
	mem_deref(call->local_uri);
	mem_deref(call->local_name);
	mem_deref(call->contact_uri);
	mem_deref(call->peer_uri);
	mem_deref(call->peer_name);
	mem_deref(call->replaces);
	mem_deref(call->aluri);
	mem_deref(call->diverter_uri);
	mem_deref(call->audio);
	mem_deref(call->video);
	mem_deref(call->sdp);
	mem_deref(call->mnats);
	mem_deref(call->mencs);
	mem_deref(call->sub);
	mem_deref(call->not );
	mem_deref(call->acc);
	mem_deref(call->user_data);
	list_flush(&call->custom_hdrs);
}

void call_event_handler(struct call *call, enum call_event ev, const char *fmt,
			...)
{
	call_event_h *eh;
	void *eh_arg;
	char buf[256];
	va_list ap;

	if (!call)
		return;

	/* The state changes before the handler runs, so the handler already sees a terminated call. */
	if (ev == CALL_EVENT_CLOSED) {
		call->state = CALL_STATE_TERMINATED;
		call_stop_streams(call);
	}

	/* Read before the handler is entered; after it returns, the call must not be used here. */
	eh = call->eh;
	eh_arg = call->arg;

	/* Keeps the text a valid string even if formatting writes nothing. */
	buf[0] = '\0';
	va_start(ap, fmt);
	(void)re_vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);

	/* The handler may release the call. */
	if (eh)
		eh(call, ev, buf, eh_arg);
}

/* Auto-answer hints */

struct hint {
	struct call *call;
	/* alert marks the second pass, over Alert-Info, where the URI is kept too. found tells
	   decode_autoanswer() that a header matched, which the delay alone could not show. */
	bool alert;
	bool found;
};

/* Returning true ends the walk over the headers, so the first one with a usable hint wins; false
   moves on to the next. */
static bool hint_handler(const struct sip_hdr *hdr, const struct sip_msg *msg,
			 void *arg)
{
	struct hint *h = arg;
	struct call *call = h->call;
	struct pl v;
	(void)msg;

	if (!msg_param_decode(&hdr->val, "answer-after", &v)) {
		/* The parameter is in seconds and the field in milliseconds: "answer-after=5" gives 5000. */
		call->adelay = (int32_t)(pl_u32(&v) * 1000);
	}
	else if (!msg_param_decode(&hdr->val, "info", &v) &&
		 !pl_strcasecmp(&v, "alert-autoanswer")) {
		/* msg_param_decode() returns zero when the parameter is present, so a missing "delay" is
		   the case that yields 0. */
		call->adelay = msg_param_decode(&hdr->val, "delay", &v)
				       ? 0
				       : (int32_t)pl_u32(&v);
	}
	else {
		return false;
	}

	if (h->alert) {
		struct pl uri;

		/* Captures the text between the angle brackets. A header without brackets still counts as
		   a hint, just without an alert URI. */
		if (!re_regex(hdr->val.p, hdr->val.l, "<[^>]*>", &uri))
			(void)pl_strdup(&call->aluri, &uri);
	}

	h->found = true;

	return true;
}

/* True only if the value before the first semicolon is "Auto" in any letter case. *require is
   written only in that case; otherwise it keeps the caller's value. */
static bool answer_mode_auto(const struct sip_msg *msg, enum sip_hdrid id,
			     bool *require)
{
	const struct sip_hdr *hdr = sip_msg_hdr(msg, id);
	struct pl val, prm = PL_INIT;
	const char *semi;

	if (!hdr)
		return false;

	val = hdr->val;
	semi = pl_strchr(&val, ';');
	/* Splits value and parameters: "Auto ;require" becomes "Auto " and ";require". The trim below
	   then removes the blank, without which the comparison would fail. */
	if (semi) {
		prm.p = semi;
		prm.l = (size_t)(val.p + val.l - semi);
		val.l = (size_t)(semi - val.p);
	}

	pl_trim_blank(&val);
	if (pl_strcasecmp(&val, "Auto"))
		return false;

	*require = prm.l && !re_regex(prm.p, prm.l, ";[ \t]*require", NULL);

	return true;
}

/* Returns true when the call must be hung up (Answer-Mode: Auto that the
 * account does not allow). */
static bool decode_autoanswer(struct call *call, const struct sip_msg *msg)
{
	struct hint h = {.call = call};
	bool require = false;

	(void)sip_msg_hdr_apply(msg, true, SIP_HDR_CALL_INFO, hint_handler, &h);
	/* Alert-Info is consulted only when Call-Info gave no hint. */
	if (!h.found) {
		h.alert = true;
		(void)sip_msg_hdr_apply(msg, true, SIP_HDR_ALERT_INFO,
					hint_handler, &h);
	}

	/* The handler has already set the delay, so a hint takes precedence over the answer mode
	   headers. */
	if (h.found)
		return false;

	if (answer_mode_auto(msg, SIP_HDR_ANSWER_MODE, &require) ||
	    answer_mode_auto(msg, SIP_HDR_PRIV_ANSWER_MODE, &require)) {
		/* "require" overrides the account setting. Plain "Auto" needs the account's consent, and
		   without it the result is true, meaning hang up. */
		if (require || account_sip_autoanswer(call->acc)) {
			call->adelay = 0;
			return false;
		}

		return true;
	}

	return false;
}

/* Prefers History-Info and falls back to Diversion. No header, or none with a non-empty part in
   angle brackets, is a normal case: 0 is returned and diverter_uri stays NULL. Only a failed copy
   is an error. */
static int decode_diverter(struct call *call, const struct sip_msg *msg)
{
	const struct sip_hdr *hdr = sip_msg_hdr(msg, SIP_HDR_HISTORY_INFO);
	struct pl uri;

	if (!hdr)
		hdr = sip_msg_xhdr(msg, "Diversion");
	if (!hdr)
		return 0;

	if (re_regex(hdr->val.p, hdr->val.l, "<[^>]+>", &uri))
		return 0;

	return pl_strdup(&call->diverter_uri, &uri);
}

/* Returns the lowest number that no call in the list uses: with MIN and MIN + 2 taken, the result
   is MIN + 1. 0 tells call_alloc() that the range is used up. */
static uint32_t free_linenum(const struct list *lst)
{
	for (uint32_t n = CALL_PRODUCT_LINENUM_MIN;
	     n <= CALL_PRODUCT_LINENUM_MAX; n++) {
		if (!call_find_linenum(lst, n))
			return n;
	}

	return 0;
}

/* Builds a call and appends it to lst. A non-NULL msg means an incoming call, whose peer, contact
   and answer delay are read from it. Once the memory exists, each failure goes through out, where
   the destructor undoes the partial work; *callp is written only on success. */
int call_alloc(struct call **callp, const struct config *cfg, struct list *lst,
	       const char *local_name, const char *local_uri,
	       struct account *acc, struct ua *ua, const struct call_prm *prm,
	       const struct sip_msg *msg, struct call *xcall, struct dnsc *dnsc,
	       call_event_h *eh, void *arg)
{
	struct call *call;
	bool hangup = false;
	int err = 0;

	if (!callp || !prm || !cfg || !local_uri || !acc || !ua)
		return EINVAL;

	call = mem_zalloc(sizeof(*call), call_destructor);
	if (!call)
		return ENOMEM;

	call->config_avt = cfg->avt;
	call->config_call = cfg->call;
	/* Must come before the first jump to out, because the destructor cancels all four timers. */
	tmr_init(&call->tmr_inv);
	tmr_init(&call->tmr_answ);
	tmr_init(&call->tmr_reinv);
	tmr_init(&call->tmr_dtmf);

	err = product_call_instance_assign(call);
	if (err)
		goto out;

	call->cfg = cfg;
	call->acc = mem_ref(acc);
	/* Borrowed, unlike the account above: no reference is taken, so the user agent must outlive
	   the call. */
	call->ua = ua;
	call->eh = eh;
	call->arg = arg;
	call->af = prm->af;
	call->use_rtp = prm->use_rtp;
	call->estadir = SDP_SENDRECV;
	call->estvdir = SDP_SENDRECV;
	call->state = CALL_STATE_IDLE;
	/* Stands for no answer delay. It has to be set before decode_autoanswer(), which may replace
	   it. */
	call->adelay = -1;

	if (msg) {
		const struct sip_hdr *hdr;

		/* Only remembered here; the hang-up waits until the call is complete and in the list. */
		hangup = decode_autoanswer(call, msg);

		err = decode_diverter(call, msg);
		err |= str_dup(&call->local_uri, local_uri);
		if (local_name)
			err |= str_dup(&call->local_name, local_name);
		hdr = sip_msg_hdr(msg, SIP_HDR_CONTACT);
		if (hdr) {
			struct sip_addr addr;

			if (!sip_addr_decode(&addr, &hdr->val))
				err |= pl_strdup(&call->contact_uri,
						 &addr.auri);
		}
		err |= pl_strdup(&call->peer_uri, &msg->from.auri);
		if (err)
			goto out;

		if (sip_msg_hdr_has_value(msg, SIP_HDR_SUPPORTED, "replaces"))
			call->supported |= REPLACES;
	}
	else {
		err = str_dup(&call->local_uri, local_uri);
		if (local_name)
			err |= str_dup(&call->local_name, local_name);
		if (err)
			goto out;
	}

	call->laddr = prm->laddr;
	err = sdp_session_alloc(&call->sdp, &prm->laddr);
	if (err)
		goto out;

	/* A body in the INVITE is taken as the offer. The NAT and encryption sessions below receive
	   the negation, which tells them whether this side makes the offer. */
	if (msg && mbuf_get_left(msg->mb))
		call->got_offer = true;

	if (account_mnat(acc)) {
		const struct mnat *mnat = account_mnat(acc);

		err = mnat->sessh(&call->mnats, mnat, dnsc, call->af,
				  account_stun_uri(acc), account_stun_user(acc),
				  account_stun_pass(acc), call->sdp,
				  !call->got_offer, call_mnat_handler, call);
		if (err)
			goto out;

		call->mnat_wait = true;
	}

	if (account_menc(acc)) {
		const struct menc *menc = account_menc(acc);

		/* The session handler is optional; an encryption module without one is skipped. */
		if (menc->sessh) {
			err = menc->sessh(&call->mencs, call->sdp,
					  !call->got_offer,
					  call_menc_event_handler,
					  call_menc_error_handler, call);
			if (err)
				goto out;
		}
	}

	/* Video needs all three: a mode other than off, a video codec in the account, and at least one
	   source or display. Otherwise the video direction becomes inactive. */
	call->use_video = prm->vidmode != VIDMODE_OFF &&
			  !list_isempty(account_vidcodecl(acc)) &&
			  (!list_isempty(baresip_vidsrcl()) ||
			   !list_isempty(baresip_vidispl()));
	if (!call->use_video)
		call->estvdir = SDP_INACTIVE;

	if (xcall) {
		call->not = mem_ref(xcall->not );
		call->xcall = xcall;
	}

	/* Seconds to milliseconds: 30 becomes 30000. A configured 0 leaves the field at 0. */
	if (cfg->avt.rtp_timeout)
		call->rtp_timeout_ms = cfg->avt.rtp_timeout * 1000;

	/* The last step that can fail, placed before the call enters the list. */
	call->linenum = free_linenum(lst);
	if (!call->linenum) {
		err = ENOENT;
		goto out;
	}

	list_append(lst, &call->le, call);

	/* The link back is set only now that nothing can fail, otherwise the other call could be left
	   pointing to released memory. */
	if (xcall)
		xcall->xcall = call;

	/* The return value stays 0 and the call is still handed out, but in state TERMINATED. */
	if (hangup)
		call_hangup(call, 0, NULL);

out:
	if (err)
		mem_deref(call);
	else
		*callp = call;

	return err;
}

/* Ends the call in one of three ways, chosen by state: drop the session, abort it if an incoming
   call was answered but not acknowledged, or reject it if unanswered. scode, reason and fmt matter
   only for the rejection. */
void call_hangupf(struct call *call, uint16_t scode, const char *reason,
		  const char *fmt, ...)
{
	va_list ap;

	if (!call)
		return;

	/* Must precede the branches below, since the headers belong to the closing message and the
	   session may be gone afterwards. */
	if (call->config_avt.rtp_stats && call->sess)
		(void)sipsess_set_close_headers(
			call->sess, "X-RTP-Stat: %H\r\n", rtpstat_print, call);

	if (call->state != CALL_STATE_INCOMING) {
		/* The notification goes out before the session is dropped. */
		if (call->not )
			(void)call_notify_sipfrag(call, 487,
						  "Request Terminated");

		call->sess = mem_deref(call->sess);
	}
	else if (call->answered) {
		/* Answered but not yet acknowledged: the session carries on
		 * alone until the caller's ACK (or the 2xx's timeout) and then
		 * sends the BYE; for the call it ends here. */
		sipsess_abort(call->sess);
	}
	else {
		/* The session stays until the call is released. */
		if (!scode)
			scode = 486;
		if (!str_isset(reason))
			reason = "Busy Here";

		if (fmt) {
			/* The headers are formatted into a string first and then passed through "%s", so a
			   percent sign in the result is not taken as a format again. */
			char *hdrs = NULL;

			va_start(ap, fmt);
			if (!re_vsdprintf(&hdrs, fmt, ap))
				(void)sipsess_reject(call->sess, scode, reason,
						     "%s", hdrs);
			va_end(ap);
			mem_deref(hdrs);
		}
		else {
			(void)sipsess_reject(call->sess, scode, reason, NULL);
		}
	}

	/* Set after the branches, because they choose by the old state. */
	call->state = CALL_STATE_TERMINATED;
	call_stop_streams(call);
}

void call_hangup(struct call *call, uint16_t scode, const char *reason)
{
	call_hangupf(call, scode, reason, NULL);
}

/* Product accessors */

uint64_t call_product_instance_id_v1(const struct call *call)
{
	/* 0 is unambiguous for "no call", as ids start at 1. */
	return call ? call->product_instance_id : 0;
}

int call_product_caller_get_v1(struct call_product_caller_snapshot_v1 *snap,
			       const struct call *call)
{
	if (!snap)
		return EINVAL;

	/* With a NULL call the copy still wipes snap before it returns EINVAL, so no old caller data
	   stays in it. */
	return product_caller_copy(snap, call ? &call->product_caller : NULL);
}

struct sip_dialog *call_product_dialog_v1(const struct call *call)
{
	return call ? sipsess_dialog(call->sess) : NULL;
}

/* True exactly while call_hangupf() would take its rejecting branch, with the added condition that
   the call is not outgoing. */
bool call_product_busy_rejectable_v1(const struct call *call)
{
	return call && call->state == CALL_STATE_INCOMING && !call->outgoing &&
	       !call->answered;
}

/* Accessors */

const char *call_id(const struct call *call)
{
	return call ? call->id : NULL;
}

const char *call_peeruri(const struct call *call)
{
	return call ? call->peer_uri : NULL;
}

/* For an outgoing call this is the peer URI. For an incoming one it comes from the Contact header
   and is NULL if that was absent or could not be decoded. */
const char *call_contacturi(const struct call *call)
{
	if (!call)
		return NULL;

	return call->outgoing ? call->peer_uri : call->contact_uri;
}

const char *call_localuri(const struct call *call)
{
	return call ? call->local_uri : NULL;
}

const char *call_peername(const struct call *call)
{
	return call ? call->peer_name : NULL;
}

const char *call_diverteruri(const struct call *call)
{
	return call ? call->diverter_uri : NULL;
}

const char *call_alerturi(const struct call *call)
{
	return call ? call->aluri : NULL;
}

struct ua *call_get_ua(const struct call *call)
{
	return call ? call->ua : NULL;
}

struct account *call_account(const struct call *call)
{
	return call ? call->acc : NULL;
}

struct audio *call_audio(const struct call *call)
{
	return call ? call->audio : NULL;
}

struct video *call_video(const struct call *call)
{
	return call ? call->video : NULL;
}

/* The cast drops const, but the list is part of the call and is valid only as long as the call. */
struct list *call_streaml(const struct call *call)
{
	return call ? (struct list *)&call->streaml : NULL;
}

uint16_t call_scode(const struct call *call)
{
	return call ? call->scode : 0;
}

enum call_state call_state(const struct call *call)
{
	return call ? call->state : CALL_STATE_UNKNOWN;
}

const char *call_state_name(enum call_state st)
{
	/* The cast turns a negative value into a large one, so a single comparison covers both ends of
	   the table. */
	if ((unsigned)st > CALL_STATE_UNKNOWN)
		return "???";

	return state_names[st];
}

const char *call_statename(const struct call *call)
{
	return call_state_name(call_state(call));
}

bool call_is_onhold(const struct call *call)
{
	return call ? call->on_hold : false;
}

bool call_is_outgoing(const struct call *call)
{
	return call ? call->outgoing : false;
}

uint32_t call_linenum(const struct call *call)
{
	return call ? call->linenum : 0;
}

int32_t call_answer_delay(const struct call *call)
{
	return call ? call->adelay : -1;
}

void call_set_answer_delay(struct call *call, int32_t adelay)
{
	if (call)
		call->adelay = adelay;
}

void call_enable_rtp_timeout(struct call *call, uint32_t timeout_ms)
{
	if (call)
		call->rtp_timeout_ms = timeout_ms;
}

const char *call_user_data(const struct call *call)
{
	return call ? call->user_data : NULL;
}

/* NULL or an empty string just clears the data. The old string is released before the new one is
   read, so user_data must not point into it. */
int call_set_user_data(struct call *call, const char *user_data)
{
	if (!call)
		return EINVAL;

	call->user_data = mem_deref(call->user_data);

	if (!str_isset(user_data))
		return 0;

	return str_dup(&call->user_data, user_data);
}

int call_msg_src(const struct call *call, struct sa *sa)
{
	if (!call || !sa)
		return EINVAL;

	*sa = call->msg_src;

	return 0;
}

enum sip_transp call_transp(const struct call *call)
{
	/* Minus one marks "no call" and is not a real transport. */
	if (!call)
		return (enum sip_transp) - 1;

	return sip_dialog_tp(sipsess_dialog(call->sess));
}

/* Counts up to the present moment, not to time_stop, so the value keeps growing after the call
   ends. A call that has not started gives 0. */
uint32_t call_duration(const struct call *call)
{
	if (!call || !call->time_start)
		return 0;

	return (uint32_t)(time(NULL) - call->time_start);
}

uint32_t call_setup_duration(const struct call *call)
{
	/* Guards the unsigned result: with time_conn 100 and time_start 107 the answer is 7, but with
	   time_start still 0 the difference would be negative. */
	if (!call || !call->time_conn || call->time_start < call->time_conn)
		return 0;

	return (uint32_t)(call->time_start - call->time_conn);
}

/* All requested tags must be present; tags of 0 is therefore true for any call. */
bool call_supported(struct call *call, uint16_t tags)
{
	if (!call)
		return false;

	return (call->supported & tags) == tags;
}

/* NULL means "keep the current value", so a handler cannot be removed this way. */
void call_set_handlers(struct call *call, call_event_h *eh, call_dtmf_h *dtmfh,
		       void *arg)
{
	if (!call)
		return;

	if (eh)
		call->eh = eh;
	if (dtmfh)
		call->dtmfh = dtmfh;
	if (arg)
		call->arg = arg;
}

int call_set_custom_hdrs(struct call *call, const struct list *hdrs)
{
	if (!call)
		return EINVAL;

	/* The old headers go first, so a failed copy does not bring them back. */
	list_flush(&call->custom_hdrs);

	return custom_hdrs_copy(&call->custom_hdrs, hdrs);
}

const struct list *call_get_custom_hdrs(const struct call *call)
{
	return call ? &call->custom_hdrs : NULL;
}

struct call *call_find_id(const struct list *calls, const char *id)
{
	if (!calls || !id)
		return NULL;

	for (struct le *le = calls->head; le; le = le->next) {
		struct call *call = le->data;

		if (call->id && !str_cmp(call->id, id))
			return call;
	}

	return NULL;
}

/* Like call_find_id(), skips calls that have no id yet; an empty id finds nothing. */
struct call *call_find_id_pl(const struct list *calls, const struct pl *id)
{
	if (!calls || !pl_isset(id))
		return NULL;

	for (struct le *le = calls->head; le; le = le->next) {
		struct call *call = le->data;

		if (call->id && !pl_strcmp(id, call->id))
			return call;
	}

	return NULL;
}

struct call *call_find_linenum(const struct list *calls, uint32_t linenum)
{
	if (!calls)
		return NULL;

	for (struct le *le = calls->head; le; le = le->next) {
		struct call *call = le->data;

		if (call->linenum == linenum)
			return call;
	}

	return NULL;
}

/* The current call is the one at the tail. call_alloc() appends there as well, so a new call
   becomes current by itself. */
void call_set_current(struct list *calls, struct call *call)
{
	if (!calls || !call)
		return;

	list_unlink(&call->le);
	list_append(calls, &call->le, call);
}

bool call_in_list(const struct list *calls, const struct call *call)
{
	if (!calls || !call)
		return false;

	return list_contains(calls, &call->le);
}

bool call_sess_cmp(const struct call *call, const struct sip_msg *msg)
{
	if (!call || !call->sess || !msg)
		return false;

	/* Compares addresses: it must be the very message object the session holds, not one with equal
	   content. */
	return sipsess_msg(call->sess) == msg;
}

bool call_replied(const struct call *call)
{
	return call ? call->replied : false;
}

/* Reports */

static int print_duration(struct re_printf *pf, const struct call *call)
{
	const uint32_t dur = call_duration(call);

	/* Hours, minutes and seconds: 3725 prints as 1:02:05. */
	return re_hprintf(pf, "%u:%02u:%02u", dur / 3600, dur / 60 % 60,
			  dur % 60);
}

int call_debug(struct re_printf *pf, const struct call *call)
{
	int err;

	if (!call)
		return 0;

	err = re_hprintf(pf, "===== Call debug (%s) =====\n",
			 call_statename(call));
	err |= re_hprintf(pf, " local_uri: %s <%s>\n peer_uri:  %s <%s>\n",
			  call->local_name, call->local_uri, call->peer_name,
			  call->peer_uri);
	err |= re_hprintf(pf, " af=%s id=%s\n", net_af2name(call->af),
			  call->id);
	err |= re_hprintf(pf, " autoanswer delay: %d\n", call->adelay);
	err |= re_hprintf(pf, " direction: %s\n",
			  call->outgoing ? "outgoing" : "incoming");

	return err;
}

/* Unlike call_debug() and call_info(), a NULL call is an error here. States other than early and
   established print nothing and return 0. */
int call_status(struct re_printf *pf, const struct call *call)
{
	int err;

	if (!call)
		return EINVAL;

	switch (call->state) {
	case CALL_STATE_EARLY:
	case CALL_STATE_ESTABLISHED:
		break;
	default:
		return 0;
	}

	/* The carriage return without a newline lets each report overwrite the last one on a terminal. */
	err = re_hprintf(pf, "\r[%H]", print_duration, call);

	for (struct le *le = call->streaml.head; le; le = le->next)
		err |= stream_debug(pf, le->data);

	err |= re_hprintf(pf, " (bit/s)");

	return err;
}

int call_info(struct re_printf *pf, const struct call *call)
{
	if (!call)
		return 0;

	return re_hprintf(pf, "[line %u, id %s]  %H  %9s  %s  %s",
			  call->linenum, call->id, print_duration, call,
			  call_statename(call),
			  call->on_hold ? "(on hold)" : "", call->peer_uri);
}

/* Describes the audio stream only and prints nothing without one. Lost packets and jitter come in
   the order received, sent, and are 0 while there are no RTCP statistics. Jitter is divided by
   1000 in whole numbers, so 20500 prints as 20. */
int rtpstat_print(struct re_printf *pf, const struct call *call)
{
	const struct stream *s = audio_strm(call ? call->audio : NULL);
	const struct rtcp_stats *rtcp = stream_rtcp_stats(s);

	if (!s)
		return 0;

	return re_hprintf(pf, "CD=%u;PS=%u;OS=%u;PR=%u;OR=%u;PL=%d,%d;JI=%u,%u",
			  call_duration(call),
			  stream_metric_get_tx_n_packets(s),
			  stream_metric_get_tx_n_bytes(s),
			  stream_metric_get_rx_n_packets(s),
			  stream_metric_get_rx_n_bytes(s),
			  rtcp ? rtcp->rx.lost : 0, rtcp ? rtcp->tx.lost : 0,
			  rtcp ? rtcp->rx.jit / 1000 : 0,
			  rtcp ? rtcp->tx.jit / 1000 : 0);
}
