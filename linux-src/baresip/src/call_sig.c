/*
 * Call signalling and media flow: placing and accepting INVITEs,
 * answers and provisional responses, the session callbacks, keeping the
 * media streams in step with the negotiated SDP, hold detection,
 * transfer and DTMF.
 */
#include <ctype.h>
#include <string.h>
#include <time.h>
#include "core.h"
#include "call_priv.h"

/* Carries a call from its INVITE to its close and keeps the media in step. An outgoing call runs
   from call_connect to send_invite, directly or once call_mnat_handler reports success; an
   incoming one is set up by call_accept and then moved on by call_progress or call_answer. Session
   callbacks decode the peer's SDP into call->sdp, after which call_update_media applies it to the
   streams and starts or stops audio and video. CALL_STATE_TERMINATED blocks such updates, and
   results reach the user through call_event_handler. */
enum {
	/* Stands for the release of a key, whichever key it was; it is not a digit that can be sent. */
	KEYCODE_REL = 0x04,
	/* Bounds both the formatted reason text and the whole sipfrag body in call_notify_sipfrag. */
	SIPFRAG_MAX = 512,
	DTMF_INFO_DURATION = 250,
};

static void sess_close_handler(int err, const struct sip_msg *msg, void *arg);

/* The argument here is the account, not the call, so registrations pass call->acc next to a
   handler argument that is the call itself. */
static int auth_handler(char **username, char **password, const char *realm,
			void *arg)
{
	return account_auth(arg, username, password, realm);
}

static struct stream *call_audio_strm(const struct call *call)
{
	return audio_strm(call->audio);
}

static const struct sdp_media *audio_sdpm(const struct call *call)
{
	return stream_sdpmedia(call_audio_strm(call));
}

static enum sdp_dir audio_rdir(const struct call *call)
{
	const struct sdp_media *m = audio_sdpm(call);

	/* A missing media line reads as inactive, which dir_held counts as held. */
	return m ? sdp_media_rdir(m) : SDP_INACTIVE;
}

/* Media */

static int update_streams(struct call *call)
{
	int err = 0;

	if (!call)
		return EINVAL;

	/* A late callback must not restart media on a dead call, so the streams are stopped again and
	   the caller gets ECANCELED. */
	if (call->state == CALL_STATE_TERMINATED) {
		call_stop_streams(call);
		return ECANCELED;
	}

	/* The product hook is optional: when it is absent a ready stream is enough, and when it is
	   present and returns false the audio is stopped even though the stream is ready. */
	if (stream_is_ready(call_audio_strm(call)) &&
	    (!sip_product_blind_audio_allowed_v1 ||
	     sip_product_blind_audio_allowed_v1(call)))
		err |= audio_update(call->audio);
	else
		audio_stop(call->audio);

	if (stream_is_ready(video_strm(call->video)))
		err |= video_update(call->video, call->peer_uri);
	else
		video_stop(call->video);

	/* Errors are ORed so that an audio failure does not keep video from being updated. Two
	   failures merge, for example 22 | 12 gives 30, so test the result for nonzero rather than for
	   one code. */
	return err;
}

/* Brings attributes, streams and NAT traversal in line with the decoded SDP but leaves audio and
   video playback alone. That split lets call_answer apply the offer before its answer has gone
   out. */
static int call_apply_sdp(struct call *call)
{
	int err = 0;

	if (call->audio)
		audio_sdp_attr_decode(call->audio);
	if (call->video)
		video_sdp_attr_decode(call->video);

	for (struct le *le = call->streaml.head; le; le = le->next) {
		struct stream *strm = le->data;

		stream_update(strm);
		/* RTCP starts just for streams that are ready; the others get it later from
		   stream_mnatconn_handler or call_menc_event_handler. */
		if (stream_is_ready(strm))
			err |= stream_start_rtcp(strm);
	}

	if (call->mnats && account_mnat(call->acc) &&
	    account_mnat(call->acc)->updateh)
		err |= account_mnat(call->acc)->updateh(call->mnats);

	return err;
}

int call_update_media(struct call *call)
{
	if (!call)
		return EINVAL;

	/* Returns before touching the streams, so unlike update_streams this path does not stop them. */
	if (call->state == CALL_STATE_TERMINATED)
		return ECANCELED;

	return call_apply_sdp(call) | update_streams(call);
}

void call_set_mdir(struct call *call, enum sdp_dir a, enum sdp_dir v)
{
	struct stream *vs;

	if (!call)
		return;

	stream_set_ldir(call_audio_strm(call), a);

	vs = video_strm(call->video);
	/* With no video display registered the receive bit is masked off: SDP_SENDRECV becomes
	   SDP_SENDONLY, and SDP_RECVONLY becomes SDP_INACTIVE. The peer is then not invited to send
	   video that cannot be shown. */
	if (vs)
		stream_set_ldir(vs, list_isempty(baresip_vidispl())
					    ? (enum sdp_dir)(v & SDP_SENDONLY)
					    : v);
}

void call_get_mdir(struct call *call, enum sdp_dir *ap, enum sdp_dir *vp)
{
	if (!call)
		return;

	if (ap)
		*ap = stream_ldir(call_audio_strm(call));
	/* Missing video reads as inactive, the same value call_set_media_estdir stores when video is
	   disabled, so reinv_timeout sees no difference between them. */
	if (vp)
		*vp = video_strm(call->video)
			      ? stream_ldir(video_strm(call->video))
			      : SDP_INACTIVE;
}

/* Records the wanted directions without touching a stream or sending anything; reinv_timeout
   compares and applies them after establishment. */
void call_set_media_estdir(struct call *call, enum sdp_dir a, enum sdp_dir v)
{
	if (!call)
		return;

	call->estadir = a;
	call->estvdir = call->use_video ? v : SDP_INACTIVE;
}

void call_get_media_estdir(struct call *call, enum sdp_dir *ap,
			   enum sdp_dir *vp)
{
	if (!call)
		return;

	if (ap)
		*ap = call->estadir;
	if (vp)
		*vp = call->estvdir;
}

/* Sets the wanted and the present directions together. No offer is sent, so the peer learns of the
   change with the next SDP. */
void call_set_media_direction(struct call *call, enum sdp_dir a, enum sdp_dir v)
{
	call_set_media_estdir(call, a, v);
	call_set_mdir(call, a, v);
}

void call_set_audio_ldir(struct call *call, enum sdp_dir dir)
{
	if (call)
		stream_set_ldir(call_audio_strm(call), dir);
}

/* Applies the direction as given, without the display check that call_set_mdir makes. */
void call_set_video_ldir(struct call *call, enum sdp_dir dir)
{
	if (call && video_strm(call->video))
		stream_set_ldir(video_strm(call->video), dir);
}

int call_set_video_dir(struct call *call, enum sdp_dir dir)
{
	if (!call)
		return EINVAL;

	call_set_media_estdir(call, call->estadir, dir);
	/* Reads back estvdir instead of using dir, because the call above turns it into SDP_INACTIVE
	   when the call has no video. */
	call_set_video_ldir(call, call->estvdir);

	return call_modify(call);
}

int call_sdp_get(const struct call *call, struct mbuf **descp, bool offer)
{
	if (!call)
		return EINVAL;

	return sdp_encode(descp, call->sdp, offer);
}

/* The pointer leads into the call object, so it is valid no longer than the call and its content
   changes with call_reset_transp. */
const struct sa *call_laddr(const struct call *call)
{
	return call ? &call->laddr : NULL;
}

int call_modify(struct call *call)
{
	struct mbuf *desc = NULL;
	int err = 0;

	if (!call)
		return EINVAL;

	/* When the session permits no refresh at this moment the offer is left out and just the local
	   media are updated. A return of 0 therefore does not prove that the peer was told. */
	if (sipsess_refresh_allowed(call->sess)) {
		/* Emitted before encoding, so a change a listener makes to the SDP is still in the offer,
		   and an error from the event stops the offer. */
		err = bevent_call_emit(BEVENT_CALL_LOCAL_SDP, call, "offer");
		if (err)
			return err;

		err = sdp_encode(&desc, call->sdp, true);
		if (!err)
			err = sipsess_modify(call->sess, desc);
		mem_deref(desc);
		if (err)
			return err;
	}

	return call_update_media(call);
}

/* Sends a session change without a description. No offer is made from this side, and unlike
   call_modify the local media are left as they are. */
int call_modify_nosdp(struct call *call)
{
	if (!call || !call->sess)
		return EINVAL;

	return sipsess_modify(call->sess, NULL);
}

int call_hold(struct call *call, bool hold)
{
	if (!call || !call->sess)
		return EINVAL;

	/* Asking for the state the call is already in succeeds without sending a new offer. */
	if (hold == call->on_hold)
		return 0;

	call->on_hold = hold;

	/* The streams must change before call_modify encodes the SDP, or the offer would still carry
	   the old directions. */
	for (struct le *le = call->streaml.head; le; le = le->next)
		stream_hold(le->data, hold);

	return call_modify(call);
}

int call_reset_transp(struct call *call, const struct sa *laddr)
{
	if (!call || !laddr)
		return EINVAL;

	/* Both copies have to change: call_laddr reports this one, while the SDP session uses its own
	   when the new offer is encoded. */
	call->laddr = *laddr;
	sdp_session_set_laddr(call->sdp, laddr);

	return call_modify(call);
}

/* Hold and resume of the peer, seen from this side: the peer takes no
 * media from us while our side of its direction lacks the send bit. */
static bool dir_held(enum sdp_dir d)
{
	/* Directions are seen from this side, so a peer that sends a=sendonly shows up as SDP_RECVONLY
	   and counts as holding us. */
	return d == SDP_INACTIVE || d == SDP_RECVONLY;
}

/* Compares the peer's audio direction before and after an SDP was decoded, so the caller must
   sample old_rdir before decoding. From SDP_SENDRECV to SDP_RECVONLY raises a hold, from there to
   SDP_INACTIVE raises nothing, and back to SDP_SENDRECV raises a resume. */
static void detect_hold_resume(struct call *call, enum sdp_dir old_rdir,
			       bool is_offer)
{
	const enum sdp_dir rdir = audio_rdir(call);

	/* Directions settled during call setup are the starting point, not a hold or a resume. */
	if (call->state != CALL_STATE_ESTABLISHED)
		return;

	/* Just an offer can begin a hold. An answer may be inactive merely because our own offer was,
	   so it can do no more than end a remote hold already recorded. */
	if (is_offer) {
		if (!dir_held(old_rdir) && dir_held(rdir)) {
			call->remote_hold = true;
			(void)bevent_call_emit(BEVENT_CALL_HOLD, call, "");
		}
		else if (dir_held(old_rdir) && !dir_held(rdir)) {
			call->remote_hold = false;
			(void)bevent_call_emit(BEVENT_CALL_RESUME, call, "");
		}
	}
	else if (!dir_held(rdir) && call->remote_hold) {
		call->remote_hold = false;
		(void)bevent_call_emit(BEVENT_CALL_RESUME, call, "");
	}
}

/* Stream events */

static void stream_mnatconn_handler(struct stream *strm, void *arg)
{
	struct call *call = arg;
	int err;

	/* With a media encryption session, connectivity is not enough to start media. The key exchange
	   starts here, and call_menc_event_handler starts the media once the stream is reported
	   secure. */
	if (call->mencs) {
		err = stream_start_mediaenc(strm);
		if (err)
			call_event_handler(call, CALL_EVENT_CLOSED,
					   "mediaenc failed %m", err);
		return;
	}

	if (stream_is_ready(strm)) {
		(void)stream_start_rtcp(strm);
		(void)update_streams(call);
	}
}

static void stream_rtpestab_handler(struct stream *strm, void *arg)
{
	struct call *call = arg;

	(void)bevent_call_emit(BEVENT_CALL_RTPESTAB, call, "%s",
			       stream_name(strm));
}

static void stream_rtcp_handler(struct stream *strm, struct rtcp_msg *msg,
				void *arg)
{
	struct call *call = arg;

	/* Runs before the null check, so the hook is told even when there is no decoded message. */
	if (sip_product_media_rtcp_v1)
		sip_product_media_rtcp_v1(call);

	if (!msg)
		return;

	switch (msg->hdr.pt) {
	case RTCP_SR:
		/* Renewed with each sender report, so the close headers are in place beforehand whichever
		   side ends the call. */
		if (call->config_avt.rtp_stats)
			(void)sipsess_set_close_headers(call->sess,
							"X-RTP-Stat: %H\r\n",
							rtpstat_print, call);
		(void)bevent_call_emit(BEVENT_CALL_RTCP, call, "%s",
				       stream_name(strm));
		break;

	case RTCP_APP:
		(void)bevent_call_emit(BEVENT_CALL_RTCP, call, "%s",
				       stream_name(strm));
		break;

	default:
		break;
	}
}

static void stream_error_handler(struct stream *strm, int err, void *arg)
{
	struct call *call = arg;
	(void)strm;
	(void)err;

	call->scode = 701;
	/* Set before the streams stop and the event goes out, so code reached from either one finds
	   the call terminated and cannot start media again. */
	call->state = CALL_STATE_TERMINATED;
	call_stop_streams(call);
	call_event_handler(call, CALL_EVENT_CLOSED, "rtp stream error");
}

static void audio_event_handler(int key, bool end, void *arg)
{
	struct call *call = arg;

	/* key is a key code (an ASCII character) from the telephone-event
	 * decoder, so it fits a char */
	char k = (char)(key & 0x7f);

	/* The end of an event replaces the key, so the handler learns that a key was released but not
	   which one. */
	if (end)
		k = KEYCODE_REL;

	if (call->dtmfh)
		call->dtmfh(call, k, call->arg);
}

static void audio_level_handler(bool tx, double lvl, void *arg)
{
	struct call *call = arg;

	(void)bevent_call_emit(tx ? BEVENT_VU_TX : BEVENT_VU_RX, call, "%.2f",
			       lvl);
}

static void audio_error_handler(int err, const char *str, void *arg)
{
	struct call *call = arg;

	/* Zero is not a failure here: it reports that the audio source reached its end, and the call
	   goes on. */
	if (!err) {
		(void)bevent_call_emit(BEVENT_END_OF_FILE, call, "");
		return;
	}

	(void)bevent_call_emit(BEVENT_AUDIO_ERROR, call, "%d,%s", err, str);
	call_stop_streams(call);
	call_event_handler(call, CALL_EVENT_CLOSED, "%s", str);
}

static void video_error_handler(int err, const char *str, void *arg)
{
	struct call *call = arg;
	(void)err;

	call_stop_streams(call);
	call_event_handler(call, CALL_EVENT_CLOSED, "%s", str);
}

/* Builds audio, optional video and their handlers from fields already in the call, so the URIs,
   address family, NAT and encryption sessions and got_offer must be set first. On an error it
   returns at once and leaves what was built attached to the call. */
int call_streams_alloc(struct call *call)
{
	struct stream_param strm_prm = {0};
	int err;

	if (!call)
		return EINVAL;

	strm_prm.use_rtp = call->use_rtp;
	strm_prm.rtcp_mux = account_rtcp_mux(call->acc);
	strm_prm.af = call->af;
	strm_prm.cname = call->local_uri;
	strm_prm.peer = call->peer_uri;

	/* The negated got_offer tells the media code whether this side makes the offer. */
	err = audio_alloc(&call->audio, &call->streaml, &strm_prm, call->cfg,
			  call->acc, call->sdp, account_mnat(call->acc),
			  call->mnats, account_menc(call->acc), call->mencs,
			  account_ptime(call->acc), account_aucodecl(call->acc),
			  !call->got_offer, audio_event_handler,
			  audio_level_handler, audio_error_handler, call);
	if (err)
		return err;

	if (call->use_video) {
		err = video_alloc(&call->video, &call->streaml, &strm_prm,
				  call->cfg, call->acc, call->sdp,
				  account_mnat(call->acc), call->mnats,
				  account_menc(call->acc), call->mencs, "main",
				  account_vidcodecl(call->acc),
				  baresip_vidfiltl(), !call->got_offer,
				  video_error_handler, call);
		if (err)
			return err;
	}

	/* Walks the list rather than naming audio and video, so handlers reach whichever streams the
	   allocations above added. */
	for (struct le *le = call->streaml.head; le; le = le->next) {
		struct stream *strm = le->data;

		err = stream_set_session_handlers(strm, stream_mnatconn_handler,
						  stream_rtpestab_handler,
						  stream_rtcp_handler,
						  stream_error_handler, call);
		if (err)
			return err;

		stream_enable_natpinhole(strm, account_natpinhole(call->acc));
	}

	/* Bundling comes after the allocations because the group is encoded from the complete stream
	   list. */
	if (call->config_avt.bundle) {
		for (struct le *le = call->streaml.head; le; le = le->next) {
			err = stream_bundle_init(le->data, !call->got_offer);
			if (err)
				return err;
		}

		err = bundle_sdp_encode(call->sdp, &call->streaml);
		if (err)
			return err;
	}

	if (call->cfg->audio.level && !call->got_offer)
		audio_enable_level(call->audio, true);

	return 0;
}

/* Media NAT and media encryption */

static int send_invite(struct call *call);

/* Handles failure, refusal and success of NAT traversal. An error or a nonzero status code closes
   the call; otherwise the step that was waiting for the addresses is resumed. */
void call_mnat_handler(int err, uint16_t scode, const char *reason, void *arg)
{
	struct call *call = arg;

	if (err) {
		call_event_handler(call, CALL_EVENT_CLOSED, "%m", err);
		return;
	}
	if (scode) {
		call_event_handler(call, CALL_EVENT_CLOSED, "%u %s", scode,
				   reason);
		return;
	}

	/* Nothing is waiting any more, so this is a later change of addresses and the peer gets a new
	   offer. */
	if (!call->mnat_wait) {
		(void)call_modify(call);
		return;
	}

	/* Cleared before going on, so a further report takes the path above and does not send a second
	   INVITE or announce the call twice. */
	call->mnat_wait = false;

	if (call->outgoing) {
		err = send_invite(call);
		if (err)
			call_event_handler(call, CALL_EVENT_CLOSED, "%m", err);
	}
	else {
		/* call_accept held this event back because NAT traversal was in use. */
		call_event_handler(call, CALL_EVENT_INCOMING, "%s",
				   call->peer_uri);
	}
}

void call_menc_event_handler(enum menc_event event, const char *prm,
			     struct stream *strm, void *arg)
{
	struct call *call = arg;

	/* A secure event counts for a stream when its parameter names audio or video. Other events
	   pass through to the user below without changing the media. */
	if (event == MENC_EVENT_SECURE && prm && strm &&
	    (strstr(prm, "audio") || strstr(prm, "video"))) {
		stream_set_secure(strm, true);
		/* RTCP is started here when the parameter says it is covered too; update_streams then
		   starts the media that were held back. */
		if (strstr(prm, "RTCP"))
			(void)stream_start_rtcp(strm);
		(void)update_streams(call);
	}

	if (str_isset(prm))
		call_event_handler(call, CALL_EVENT_MENC, "%u,%s", event, prm);
	else
		call_event_handler(call, CALL_EVENT_MENC, "%u", event);
}

void call_menc_error_handler(int err, void *arg)
{
	struct call *call = arg;
	(void)err;

	call_event_handler(call, CALL_EVENT_CLOSED, "mediaenc failed");
}

/* Session handlers */

static bool has_sdp_body(const struct sip_msg *msg)
{
	if (!mbuf_get_left(msg->mb))
		return false;

	if (msg_ctype_cmp(&msg->ctyp, "application", "sdp"))
		return true;

	/* Multipart is accepted on its type alone; whether it really holds an SDP part shows when
	   decode_body runs. */
	return msg_ctype_cmp(&msg->ctyp, "multipart", "mixed");
}

static int decode_body(struct call *call, const struct sip_msg *msg, bool offer)
{
	int err;

	if (msg_ctype_cmp(&msg->ctyp, "multipart", "mixed")) {
		/* Has to come first: it moves the buffer to the SDP part, so sdp_decode does not read the
		   surrounding multipart text. */
		err = sdp_decode_multipart(&msg->ctyp.params, msg->mb);
		if (err)
			return err;
	}

	return sdp_decode(call->sdp, msg->mb, offer);
}

static int sess_offer_handler(struct mbuf **descp, const struct sip_msg *msg,
			      void *arg)
{
	struct call *call = arg;
	enum sdp_dir old_rdir;
	int err;

	/* A request without a body asks this side to offer, so an offer is encoded and no remote state
	   changes. */
	if (!mbuf_get_left(msg->mb)) {
		err = sdp_encode(descp, call->sdp, true);
		if (!err)
			(void)bevent_call_emit(BEVENT_CALL_LOCAL_SDP, call,
					       "offer");
		return err;
	}

	/* Sampled before decode_body overwrites the remote direction, or a hold could not be told from
	   no change. */
	old_rdir = audio_rdir(call);
	call->got_offer = true;

	err = decode_body(call, msg, true);
	if (err)
		return err;

	detect_hold_resume(call, old_rdir, true);
	(void)bevent_call_emit(BEVENT_CALL_REMOTE_SDP, call, "offer");

	/* Media are updated before the answer is encoded, so a failure here returns without producing
	   an answer. */
	err = call_update_media(call);
	if (err)
		return err;

	err = sdp_encode(descp, call->sdp, false);
	if (err)
		return err;

	(void)bevent_call_emit(BEVENT_CALL_LOCAL_SDP, call, "answer");

	return 0;
}

static int sess_answer_handler(const struct sip_msg *msg, void *arg)
{
	struct call *call = arg;
	/* The direction before this answer, kept for detect_hold_resume further down. */
	enum sdp_dir old_rdir = audio_rdir(call);
	int err;

	if (call->state == CALL_STATE_TERMINATED)
		return ECANCELED;

	if (sip_msg_hdr_has_value(msg, SIP_HDR_SUPPORTED, "replaces"))
		call->supported |= REPLACES;

	/* The offer was ours, so sess_estab_handler need not start the streams; this handler does it
	   below. */
	call->got_offer = false;

	/* The answered event belongs to the first 2xx to an INVITE. Provisional responses, other
	   methods and later re-INVITEs on an established call do not raise it. */
	if (msg->scode >= 200 && msg->scode < 300 &&
	    !pl_strcmp(&msg->cseq.met, "INVITE") &&
	    call->state != CALL_STATE_ESTABLISHED)
		call_event_handler(call, CALL_EVENT_ANSWERED, "%s",
				   call->peer_uri);

	err = decode_body(call, msg, false);
	if (err)
		return err;

	detect_hold_resume(call, old_rdir, false);

	/* The bundle group is read before call_update_media so that the streams are updated with the
	   grouping known. */
	if (call->config_avt.bundle) {
		err = bundle_sdp_decode(call->sdp, &call->streaml);
		if (err)
			return err;
	}

	err = bevent_call_emit(BEVENT_CALL_REMOTE_SDP, call, "answer");
	if (err)
		return err;

	err = call_update_media(call);
	if (err)
		return err;

	if (sip_product_consult_answer_v1)
		sip_product_consult_answer_v1(call, msg);

	return 0;
}

/* Runs shortly after establishment and re-offers when the streams do not yet have the wanted
   directions, for example when audio is still receive-only from early media but send and receive
   is wanted. */
static void reinv_timeout(void *arg)
{
	struct call *call = arg;
	enum sdp_dir a, v;

	/* A local hold placed since establishment keeps its directions:
	 * re-offering the wanted ones would silently take it back. */
	if (call->state == CALL_STATE_TERMINATED || call->on_hold)
		return;

	call_get_mdir(call, &a, &v);
	/* Already as wanted, so no needless re-INVITE is sent. */
	if (a == call->estadir && v == call->estvdir)
		return;

	call_set_mdir(call, call->estadir, call->estvdir);
	(void)call_modify(call);
}

static void sess_estab_handler(const struct sip_msg *msg, void *arg)
{
	struct call *call = arg;
	uint64_t delay;
	(void)msg;

	/* A repeated call must not restart the timers or report establishment twice, and a terminated
	   call must not come back to life. */
	if (call->state == CALL_STATE_ESTABLISHED ||
	    call->state == CALL_STATE_TERMINATED)
		return;

	call->state = CALL_STATE_ESTABLISHED;

	/* When the peer made the offer, call_answer merely applied the SDP, so audio starts here. For
	   our own offer the answer handler has already started the media. */
	if (call->got_offer)
		(void)update_streams(call);

	tmr_cancel(&call->tmr_inv);
	call->time_start = time(NULL);

	if (call->rtp_timeout_ms) {
		for (struct le *le = call->streaml.head; le; le = le->next)
			stream_enable_rtp_timeout(le->data,
						  call->rtp_timeout_ms);
	}

	/* A REFER subscription still open gets its final 200, which also releases it. */
	if (call->not )
		(void)call_notify_sipfrag(call, 200, "OK");

	/* The caller waits 200 to 299 ms and the callee 50 to 149 ms: a random 65535 leaves 35, giving
	   235 or 85. As the ranges do not overlap, two ends using these delays do not start their
	   re-offers together. */
	delay = call->outgoing ? 200 + rand_u16() % 100 : 50 + rand_u16() % 100;
	tmr_start(&call->tmr_reinv, delay, reinv_timeout, call);

	call_event_handler(call, CALL_EVENT_ESTABLISHED, "%s", call->peer_uri);
}

static void sess_progr_handler(const struct sip_msg *msg, void *arg)
{
	struct call *call = arg;
	bool media = false;

	call->msg_src = msg->src;

	/* 100 never gets here; 181, 182 and the rest still tell the user
	 * the call is progressing and may bring early media, but only
	 * 180 and 183 name a state of their own. */
	if (msg->scode == 180)
		call->state = CALL_STATE_RINGING;
	else if (msg->scode == 183)
		call->state = CALL_STATE_EARLY;

	/* The body is decoded as an answer to our offer. A body that fails to decode is treated like
	   none, so the call is reported as ringing. */
	if (has_sdp_body(msg) && !decode_body(call, msg, false))
		media = true;

	/* The early answer's media are set up by the answer handler. */
	if (media) {
		call_event_handler(call, CALL_EVENT_PROGRESS, "%s",
				   call->peer_uri);
	}
	else {
		/* A response without usable SDP also ends early media that an earlier one may have
		   started. */
		call_stop_streams(call);
		call_event_handler(call, CALL_EVENT_RINGING, "%s",
				   call->peer_uri);
	}
}

static void sess_redirect_handler(const struct sip_msg *msg, const char *uri,
				  void *arg)
{
	struct call *call = arg;

	(void)bevent_call_emit(BEVENT_CALL_REDIRECT, call, "%d,%s", msg->scode,
			       uri);
}

static void dtmf_end_handler(void *arg)
{
	struct call *call = arg;

	if (call->dtmfh)
		call->dtmfh(call, KEYCODE_REL, call->arg);
}

static void sess_info_handler(struct sip *sip, const struct sip_msg *msg,
			      void *arg)
{
	struct call *call = arg;
	struct pl sig, dur;
	const char *body = (const char *)mbuf_buf(msg->mb);
	/* The body is not taken to be null-terminated, so the searches below are bounded by this
	   length. */
	const size_t len = mbuf_get_left(msg->mb);

	/* An INFO of another type is refused if it has content, while an empty one is accepted and
	   ignored. */
	if (!msg_ctype_cmp(&msg->ctyp, "application", "dtmf-relay")) {
		if (len)
			(void)sip_reply(sip, msg, 488, "Not Acceptable Here");
		else
			(void)sip_reply(sip, msg, 200, "OK");
		return;
	}

	if (re_regex(body, len, "Signal=[ ]*[0-9*#a-d]+", NULL, &sig) ||
	    re_regex(body, len, "Duration=[ ]*[0-9]+", NULL, &dur)) {
		(void)sip_reply(sip, msg, 400, "Bad Request");
		return;
	}

	(void)sip_reply(sip, msg, 200, "OK");

	/* The sender already has its 200, so a missing handler is not visible to the peer. */
	if (!call->dtmfh)
		return;

	/* The one INFO stands for both press and release: with Signal=5 and Duration=250, '5' is
	   passed on now and the release 250 ms later. A further digit within that time restarts the
	   timer, so a single release follows both. */
	tmr_start(&call->tmr_dtmf, pl_u32(&dur), dtmf_end_handler, call);
	call->dtmfh(call, (char)toupper((unsigned char)sig.p[0]), call->arg);
}

static void notify_close_handler(int err, const struct sip_msg *msg, void *arg)
{
	struct call *call = arg;

	/* Released first, so an event handler that looks at the call no longer finds the ended
	   subscription. */
	call->not = mem_deref(call->not );

	if (err)
		call_event_handler(call, CALL_EVENT_TRANSFER_FAILED, "%m", err);
	else if (msg && msg->scode >= 300)
		call_event_handler(call, CALL_EVENT_TRANSFER_FAILED, "%u %r",
				   msg->scode, &msg->reason);
}

static void sess_refer_handler(struct sip *sip, const struct sip_msg *msg,
			       void *arg)
{
	struct call *call = arg;
	const struct sip_hdr *hdr = sip_msg_hdr(msg, SIP_HDR_REFER_TO);
	struct sipevent_event se = {.event = {"refer", 5}};
	int err;

	if (!hdr) {
		(void)sip_reply(sip, msg, 400, "Missing Refer-To header");
		return;
	}

	/* A new REFER takes the place of an earlier one, whose subscription is dropped. */
	call->not = mem_deref(call->not );

	/* Replies 202 and opens the subscription through which call_notify_sipfrag later reports the
	   progress of the transfer. */
	err = sipevent_accept(&call->not, uag_sipevent_sock(), msg,
			      sipsess_dialog(call->sess), &se, 202, "Accepted",
			      60, 60, 60, ua_cuser(call->ua), "message/sipfrag",
			      auth_handler, call->acc, true,
			      notify_close_handler, call, "Allow: %H\r\n",
			      ua_print_allowed, call->ua);
	if (err)
		return;

	(void)call_notify_sipfrag(call, 100, "Trying");

	/* This state is what lets sess_close_handler recognise a pending transfer and put the call
	   back to established if the new call fails. */
	call->state = CALL_STATE_TRANSFER;
	call_event_handler(call, CALL_EVENT_TRANSFER, "%r", &hdr->val);
}

/* Ends the session for a local error, a final response or neither, in which case the reason stays
   empty. Subscribers and the linked call are told before this call reports itself closed. */
static void sess_close_handler(int err, const struct sip_msg *msg, void *arg)
{
	struct call *call = arg;
	struct call *xcall = call->xcall;
	char reason[128] = "";

	if (err) {
		(void)re_snprintf(reason, sizeof(reason), "%m", err);
		if (call->not )
			(void)call_notify_sipfrag(call, 500, "%m", err);
	}
	else if (msg) {
		call->scode = msg->scode;
		(void)re_snprintf(reason, sizeof(reason), "%u %r", msg->scode,
				  &msg->reason);
		if (call->not )
			(void)call_notify_sipfrag(call, msg->scode, "%r",
						  &msg->reason);
	}

	/* A linked call still in transfer means the new call failed, so the original one returns to
	   established and learns why. */
	if (xcall) {
		if (xcall->state == CALL_STATE_TRANSFER) {
			xcall->state = CALL_STATE_ESTABLISHED;
			call_event_handler(xcall, CALL_EVENT_TRANSFER_FAILED,
					   "%s", reason);
		}
		/* Cut on both sides, so neither call keeps a pointer to one that may be gone. */
		xcall->xcall = NULL;
		call->xcall = NULL;
	}

	call_stop_streams(call);

	/* A Reason header is appended to the text after a comma, as in "487 Request
	   Terminated,Q.850;cause=16". */
	if (msg && sip_msg_hdr(msg, SIP_HDR_REASON))
		call_event_handler(call, CALL_EVENT_CLOSED, "%s,%r", reason,
				   &sip_msg_hdr(msg, SIP_HDR_REASON)->val);
	else
		call_event_handler(call, CALL_EVENT_CLOSED, "%s", reason);
}

static void prack_handler(const struct sip_msg *msg, void *arg)
{
	struct call *call = arg;
	(void)msg;

	/* Resumes what had to wait for the PRACK. A queued answer takes precedence, as it makes a
	   queued progress response pointless. */
	if (call->ans_queued && !call->answered) {
		(void)call_answer(call, 200, VIDMODE_ON);
	}
	else if (call->progr_queued && !call->answered) {
		/* Cleared before the retry because call_progress_dir sets it again if another PRACK is
		   still awaited. */
		call->progr_queued = false;
		(void)call_progress(call);
	}
}

/* Outgoing call */

static int send_invite(struct call *call)
{
	const char *routev[1];
	uint32_t routec = 0;
	int err;

	/* Streams exist here when NAT traversal needed them early. Otherwise call_sess_desc_handler
	   builds them and emits this event itself, so the first offer is announced in either case. */
	if (!list_isempty(&call->streaml)) {
		err = bevent_call_emit(BEVENT_CALL_LOCAL_SDP, call, "offer");
		if (err)
			return err;
	}

	/* The outbound proxy is optional; without one the route count stays 0 and no route array is
	   passed. */
	routev[0] = account_outbound(call->acc, 0);
	if (routev[0])
		routec = 1;

	/* No SDP is given here: call_sess_desc_handler supplies it once the local source address is
	   known. The REFER handler is left out when the account does not permit transfers. */
	err = sipsess_connect(
		&call->sess, uag_sipsess_sock(), call->peer_uri,
		call->local_name, call->local_uri, ua_cuser(call->ua),
		routec ? routev : NULL, routec, "application/sdp", auth_handler,
		call->acc, true, call->id, call_sess_desc_handler,
		sess_offer_handler, sess_answer_handler, sess_progr_handler,
		sess_estab_handler, sess_info_handler,
		account_call_transfer(call->acc) ? sess_refer_handler : NULL,
		sess_close_handler, call, "Allow: %H\r\n%H%H%H%H",
		ua_print_allowed, call->ua, ua_print_supported, call->ua,
		ua_print_require, call->ua, print_replaces, call,
		custom_hdrs_print, &call->custom_hdrs);
	if (err)
		return err;

	(void)sipsess_set_redirect_handler(call->sess, sess_redirect_handler);
	(void)sipsess_set_prack_handler(call->sess, prack_handler);
	call->time_conn = time(NULL);

	return 0;
}

int print_replaces(struct re_printf *pf, const struct call *call)
{
	/* Prints nothing for a call without a Replaces value, so the header list in send_invite can
	   include it unconditionally. */
	if (!call || !str_isset(call->replaces))
		return 0;

	return re_hprintf(pf, "Replaces: %s\r\n", call->replaces);
}

int call_sess_desc_handler(struct mbuf **descp, const struct sa *src,
			   const struct sa *dst, void *arg)
{
	struct call *call = arg;
	int err;
	(void)dst;

	/* The streams allocated below take their address family from this field. */
	call->af = sa_af(src);

	/* With NAT traversal the session address is left alone, so the source address does not
	   overwrite what it worked out. */
	if (!call->mnats) {
		call->laddr = *src;
		sdp_session_set_laddr(call->sdp, src);
	}

	/* If the streams exist already they are kept, and the function just encodes the current offer. */
	if (list_isempty(&call->streaml)) {
		err = call_streams_alloc(call);
		if (err)
			return err;

		/* Must come before the event and the encoding, so that both see the wanted directions. */
		call_set_mdir(call, call->estadir, call->estvdir);
		err = bevent_call_emit(BEVENT_CALL_LOCAL_SDP, call, "offer");
		if (err)
			return err;
	}

	return sdp_encode(descp, call->sdp, true);
}

static int mbuf_print_handler(const char *p, size_t size, void *arg)
{
	return mbuf_write_mem(arg, (const uint8_t *)p, size);
}

static int unescape_replaces(struct call *call, const struct pl *val)
{
	/* Unescaping shortens text or keeps its length, as "%3B" becomes ";", so the input length is
	   enough; the extra byte keeps the size above zero. */
	struct mbuf *mb = mbuf_alloc(val->l + 1);
	struct re_printf pf = {mbuf_print_handler, mb};
	int err;

	if (!mb)
		return ENOMEM;

	err = uri_header_unescape(&pf, val);
	if (!err) {
		/* Writing left the position at the end; without the rewind nothing would be copied. */
		mb->pos = 0;
		err = mbuf_strdup(mb, &call->replaces, mb->end);
	}

	mem_deref(mb);

	return err;
}

/* Turns the dialled address into peer_uri, peer_name and an optional Replaces value, then sends
   the INVITE or leaves that to call_mnat_handler. */
int call_connect(struct call *call, const struct pl *paddr)
{
	struct sip_addr addr;
	int err;

	if (!call || !pl_isset(paddr))
		return EINVAL;

	call->outgoing = true;

	call->id = mem_deref(call->id);
	/* The random 64-bit value is printed with leading zeros to 16 hex digits, so 42 becomes
	   000000000000002a; send_invite passes it on as the session's call id. */
	err = re_sdprintf(&call->id, "%016llx", (unsigned long long)rand_u64());
	if (err)
		return err;

	call->peer_uri = mem_deref(call->peer_uri);
	call->peer_name = mem_deref(call->peer_name);

	/* Nonzero means the text is not a valid address; it is then taken over as it stands. */
	if (sip_addr_decode(&addr, paddr)) {
		err = pl_strdup(&call->peer_uri, paddr);
	}
	else {
		struct pl rval;
		struct pl uri = addr.auri;

		/* A Replaces value inside the URI is moved to the call, and print_replaces sends it as a
		   header of the INVITE. */
		if (!re_regex(addr.uri.headers.p, addr.uri.headers.l,
			      "Replaces=[^&]+", &rval)) {
			err = unescape_replaces(call, &rval);
			if (err)
				return err;
		}

		/* The address without its URI headers. */
		if (pl_isset(&addr.uri.headers)) {
			/* Cuts at the question mark: "sip:100@host?Replaces=x" leaves "sip:100@host". The view
			   gets shorter while the caller's text stays unchanged. */
			const char *q = pl_strchr(&uri, '?');

			if (q)
				uri.l = (size_t)(q - uri.p);
		}

		/* A bare URI's parameters decode as the address's
		 * parameters; they belong to the URI that is dialled. */
		if (!pl_strchr(paddr, '<') && pl_isset(&addr.params))
			err = re_sdprintf(&call->peer_uri, "%r%r", &uri,
					  &addr.params);
		else
			err = pl_strdup(&call->peer_uri, &uri);
		if (!err && pl_isset(&addr.dname))
			err = pl_strdup(&call->peer_name, &addr.dname);
	}
	if (err)
		return err;

	call->state = CALL_STATE_OUTGOING;
	call_event_handler(call, CALL_EVENT_OUTGOING, "%s", call->peer_uri);

	if (!call->mnats)
		return send_invite(call);

	/* NAT traversal works on existing streams, so they are built now; the INVITE follows when
	   call_mnat_handler finds mnat_wait set. */
	err = call_streams_alloc(call);
	if (err)
		return err;

	call_set_mdir(call, call->estadir, call->estvdir);

	return 0;
}

/* Incoming call */

static void inv_timeout(void *arg)
{
	struct call *call = arg;

	call_event_handler(call, CALL_EVENT_CLOSED, "Local timeout");
}

static bool af_mismatch(const struct call *call, const struct stream *strm)
{
	const struct sdp_media *m = stream_sdpmedia(strm);
	const struct sa *raddr = m ? sdp_media_raddr(m) : NULL;

	/* A stream without a media line or a remote address counts as matching, so unused media do not
	   get the call refused. */
	return raddr && sa_isset(raddr, SA_ADDR) && sa_af(raddr) != call->af;
}

static bool has_codec(const struct stream *strm)
{
	const struct sdp_media *m = stream_sdpmedia(strm);

	/* A null name asks for any common format, not for a particular codec. */
	return m && sdp_media_rformat(m, NULL) != NULL;
}

/* Checks an incoming INVITE, sends 180 and puts the call into the incoming state. Refusals are
   answered here with replied set and can still return 0, so the return value alone does not say
   that the call was accepted. */
int call_accept(struct call *call, struct sipsess_sock *sess_sock,
		const struct sip_msg *msg)
{
	const struct sip_hdr *rhdr;
	int err;

	if (!call || !msg)
		return EINVAL;

	/* Hung up while it was created (an Answer-Mode the account does
	 * not allow): the INVITE gets the busy answer of an unanswered
	 * call and nothing else. */
	if (call->state == CALL_STATE_TERMINATED) {
		call->replied = true;
		(void)sip_treply(NULL, uag_sip(), msg, 486, "Busy Here");
		return ECANCELED;
	}

	call->outgoing = false;

	if (pl_isset(&msg->from.dname)) {
		struct pl dname = msg->from.dname;

		/* a quoted display name is kept without its quotes */
		if (dname.l >= 2 && dname.p[0] == '"' &&
		    dname.p[dname.l - 1] == '"') {
			++dname.p;
			/* The quotes at both ends go: "Desk" with its quotes has length 6 and leaves 4. Just
			   the local view is moved, not the message. */
			dname.l -= 2;
		}

		call->peer_name = mem_deref(call->peer_name);
		err = pl_strdup(&call->peer_name, &dname);
		if (err)
			return err;
	}

	/* The local media lines must exist before the offer is decoded, as the offer is matched
	   against them. */
	err = call_streams_alloc(call);
	if (err)
		return err;

	if (call->got_offer) {
		const struct stream *as = call_audio_strm(call);
		const struct stream *vs = video_strm(call->video);

		err = sdp_decode(call->sdp, msg->mb, true);
		if (err)
			return err;

		if (af_mismatch(call, as) || af_mismatch(call, vs)) {
			call->replied = true;
			(void)sip_treply(NULL, uag_sip(), msg, 488,
					 "Not Acceptable Here");
			call_event_handler(call, CALL_EVENT_CLOSED,
					   "Wrong address family");
			return 0;
		}

		/* One usable medium is enough; the call is refused just when neither audio nor video
		   shares a codec with the peer. */
		if (!has_codec(as) && !has_codec(vs)) {
			call->replied = true;
			(void)sip_treply(NULL, uag_sip(), msg, 488,
					 "Not Acceptable Here");
			call_event_handler(call, CALL_EVENT_CLOSED,
					   "No common audio or video codecs");
			return 0;
		}

		if (call->config_avt.bundle) {
			err = bundle_sdp_decode(call->sdp, &call->streaml);
			if (err)
				return err;
		}

		(void)bevent_call_emit(BEVENT_CALL_REMOTE_SDP, call, "offer");
	}

	/* Checked before sipsess_accept, so a Replaces that matches nothing is refused without the
	   peer first seeing a 180. */
	rhdr = sip_msg_hdr(msg, SIP_HDR_REPLACES);
	if (rhdr && pl_isset(&rhdr->val)) {
		struct call *rcall = NULL;

		/* Without the optional matching hook no call can be found, so an INVITE with Replaces gets
		   481. */
		if (sip_product_replaces_match_v1)
			rcall = sip_product_replaces_match_v1(
				ua_calls(call->ua), &rhdr->val);

		if (!rcall) {
			call->replied = true;
			(void)sip_treply(NULL, uag_sip(), msg, 481,
					 "Call/Transaction Does Not Exist");
			call_event_handler(
				call, CALL_EVENT_CLOSED,
				"Replaces header without matching dialog.");
			return 0;
		}

		if (!sip_product_replaces_prepare_v1 ||
		    !sip_product_replaces_prepare_v1(call, rcall, msg)) {
			call->replied = true;
			(void)sip_treply(NULL, uag_sip(), msg, 481,
					 "Call/Transaction Does Not Exist");
			return EACCES;
		}
	}

	err = sipsess_accept(
		&call->sess, sess_sock, msg, 180, "Ringing",
		(enum rel100_mode)account_rel100_mode(call->acc),
		ua_cuser(call->ua), "application/sdp", NULL, auth_handler,
		call->acc, true, sess_offer_handler, sess_answer_handler,
		sess_estab_handler, sess_info_handler,
		account_call_transfer(call->acc) ? sess_refer_handler : NULL,
		sess_close_handler, call, "Allow: %H\r\n%H", ua_print_allowed,
		call->ua, ua_print_require, call->ua);
	if (err)
		return err;

	/* From here on the id is the dialog's Call-ID, which call_replace_transfer later puts into its
	   Replaces value. */
	call->id = mem_deref(call->id);
	err = str_dup(&call->id, sip_dialog_callid(sipsess_dialog(call->sess)));
	if (err)
		return err;

	call->state = CALL_STATE_INCOMING;
	(void)call_product_caller_decode_v1(&call->product_caller, msg);
	(void)sipsess_set_prack_handler(call->sess, prack_handler);

	/* The setting is in seconds and 0 means no limit. The ULL factor widens the product to 64
	   bits: 5000000 seconds become 5000000000 ms, more than 32 bits hold. */
	if (call->config_call.local_timeout)
		tmr_start(&call->tmr_inv,
			  call->config_call.local_timeout * 1000ULL,
			  inv_timeout, call);

	call->msg_src = msg->src;
	/* Unless changed later, the directions wanted after establishment are those the streams have
	   now. */
	call_get_mdir(call, &call->estadir, &call->estvdir);

	/* With NAT traversal the event waits for call_mnat_handler, so the user is not asked to answer
	   before addresses are known. */
	if (!call->mnats)
		call_event_handler(call, CALL_EVENT_INCOMING, "%s",
				   call->peer_uri);

	return 0;
}

int call_answer(struct call *call, uint16_t scode, enum vidmode vmode)
{
	struct mbuf *desc = NULL;
	int err;

	if (!call || !call->sess)
		return EINVAL;

	/* Cancelled before the checks below, so the automatic answer does not fire later even if this
	   attempt fails. */
	tmr_cancel(&call->tmr_answ);

	if (call->state != CALL_STATE_INCOMING)
		return EINVAL;

	/* The reliable provisional response must be acknowledged first. The caller gets EAGAIN and has
	   to retry; answ_timeout does so by setting ans_queued. */
	if (sipsess_awaiting_prack(call->sess))
		return EAGAIN;

	if (vmode == VIDMODE_OFF)
		call->video = mem_deref(call->video);

	/* Without an offer from the peer there is no remote SDP to apply yet; it arrives later through
	   sess_answer_handler. */
	if (call->got_offer) {
		err = call_apply_sdp(call);
		if (err)
			return err;
	}

	(void)bevent_call_emit(BEVENT_CALL_LOCAL_SDP, call, "%s",
			       call->got_offer ? "answer" : "offer");

	/* An INVITE without SDP is answered with our offer, hence the negated flag. */
	err = sdp_encode(&desc, call->sdp, !call->got_offer);
	if (err)
		return err;

	if (scode >= 200 && scode < 300)
		err = sipsess_answer(call->sess, scode, "Answering", desc,
				     "Allow: %H\r\n%H", ua_print_allowed,
				     call->ua, ua_print_supported, call->ua);
	else
		err = sipsess_answer(call->sess, scode, "Answering", desc,
				     "Allow: %H\r\n", ua_print_allowed,
				     call->ua);
	mem_deref(desc);
	if (err)
		return err;

	/* Set after a successful send, so a failed attempt can be repeated; prack_handler checks it to
	   avoid a second answer. */
	call->answered = true;
	call->ans_queued = false;

	/* Video is started without waiting for establishment, while audio waits for
	   sess_estab_handler. */
	if (call->got_offer && stream_is_ready(video_strm(call->video)))
		(void)video_update(call->video, call->peer_uri);

	return 0;
}

static void answ_timeout(void *arg)
{
	struct call *call = arg;

	/* An answer now would be refused with EAGAIN, so it is left to prack_handler. */
	if (sipsess_awaiting_prack(call->sess))
		call->ans_queued = true;
	else
		(void)call_answer(call, 200, VIDMODE_ON);
}

void call_start_answtmr(struct call *call, uint32_t ms)
{
	if (!call)
		return;

	tmr_start(&call->tmr_answ, ms, answ_timeout, call);
}

int call_progress_dir(struct call *call, enum sdp_dir adir, enum sdp_dir vdir)
{
	struct mbuf *desc = NULL;
	int err;

	if (!call)
		return EINVAL;

	/* Sending progress also ends the local timeout for an unanswered call. */
	tmr_cancel(&call->tmr_inv);

	if (adir != call->estadir || vdir != call->estvdir)
		call_set_mdir(call, adir, vdir);

	err = sdp_encode(&desc, call->sdp, false);
	if (err)
		return err;

	err = sipsess_progress(call->sess, 183, "Session Progress",
			       (enum rel100_mode)account_rel100_mode(call->acc),
			       desc, "Allow: %H\r\n%H", ua_print_allowed,
			       call->ua, ua_print_require, call->ua);
	mem_deref(desc);

	/* EAGAIN means a PRACK is still outstanding and prack_handler should try again; any other
	   result clears a queued request. */
	call->progr_queued = err == EAGAIN;
	if (err)
		return err;

	if (call->got_offer) {
		(void)bevent_call_emit(BEVENT_CALL_LOCAL_SDP, call, "answer");
		(void)call_update_media(call);
	}

	return 0;
}

int call_progress(struct call *call)
{
	enum sdp_dir adir, vdir;

	if (!call)
		return EINVAL;

	call_get_mdir(call, &adir, &vdir);

	/* The answer mode narrows the early directions. With early audio, SDP_SENDRECV becomes
	   SDP_RECVONLY, SDP_SENDONLY becomes SDP_INACTIVE, and video is switched off; early video does
	   the reverse, and other modes carry no early media. */
	switch (account_answermode(call->acc)) {
	case ANSWERMODE_EARLY:
		break;

	case ANSWERMODE_EARLY_AUDIO:
		adir &= SDP_RECVONLY;
		vdir = SDP_INACTIVE;
		break;

	case ANSWERMODE_EARLY_VIDEO:
		vdir &= SDP_RECVONLY;
		adir = SDP_INACTIVE;
		break;

	default:
		adir = SDP_INACTIVE;
		vdir = SDP_INACTIVE;
		break;
	}

	return call_progress_dir(call, adir, vdir);
}

/* Queries */

bool call_refresh_allowed(const struct call *call)
{
	return call ? sipsess_refresh_allowed(call->sess) : false;
}

bool call_ack_pending(const struct call *call)
{
	return call ? sipsess_ack_pending(call->sess) : false;
}

enum sdp_neg_state call_sdp_neg_state(const struct call *call)
{
	return call ? sipsess_sdp_neg_state(call->sess) : SDP_NEG_NONE;
}

bool call_sdp_change_allowed(const struct call *call)
{
	const enum sdp_neg_state st = call_sdp_neg_state(call);

	/* Needed although the state was already read: a null call yields SDP_NEG_NONE, which would
	   count as allowed below. */
	if (!call)
		return false;

	/* A change is possible before negotiation starts or while the peer's offer awaits our answer.
	   A finished negotiation can be reopened just on an established call, and our own pending
	   offer blocks changes. */
	return st == SDP_NEG_NONE || st == SDP_NEG_REMOTE_OFFER ||
	       (call->state == CALL_STATE_ESTABLISHED && st == SDP_NEG_DONE);
}

bool call_has_audio(const struct call *call)
{
	return call && sdp_media_has_media(audio_sdpm(call));
}

bool call_has_video(const struct call *call)
{
	return call &&
	       sdp_media_has_media(stream_sdpmedia(video_strm(call->video)));
}

bool call_early_video_available(const struct call *call)
{
	if (!call)
		return false;

	/* Looks through the peer's media lines, so it works before the local video stream has been
	   updated. */
	for (struct le *le = sdp_session_medial(call->sdp, false)->head; le;
	     le = le->next) {
		const struct sdp_media *m = le->data;
		const enum sdp_dir d = sdp_media_rdir(m);

		/* Directions are from this side, so one with the receive bit means the peer is ready to
		   send video. */
		if (!str_cmp(sdp_media_name(m), "video") &&
		    (d == SDP_RECVONLY || d == SDP_SENDRECV))
			return true;
	}

	return false;
}

/* DTMF out */

int call_send_digit(struct call *call, char key)
{
	const enum dtmfmode mode = call ? account_dtmfmode(call->acc)
					: DTMFMODE_RTP_EVENT;
	struct mbuf *body;
	int err;

	if (!call)
		return EINVAL;

	/* Automatic mode uses RTP events if the peer negotiated telephone-event and falls back to SIP
	   INFO otherwise. */
	if (mode == DTMFMODE_RTP_EVENT ||
	    (mode == DTMFMODE_AUTO &&
	     sdp_media_rformat(audio_sdpm(call), "telephone-event")))
		return audio_send_digit(call->audio, key);

	/* An INFO carries its own duration, so the release needs no message and succeeds silently. */
	if (key == KEYCODE_REL)
		return 0;

	if (!((key >= '0' && key <= '9') || key == '*' || key == '#' ||
	      (key >= 'a' && key <= 'd') || (key >= 'A' && key <= 'D')))
		return EINVAL;

	body = mbuf_alloc(64);
	if (!body)
		return ENOMEM;

	err = mbuf_printf(body, "Signal=%c\r\nDuration=%u\r\n", key,
			  DTMF_INFO_DURATION);
	if (!err) {
		/* Rewound so that the body is sent from its start; key '5' gives the lines Signal=5 and
		   Duration=250. */
		body->pos = 0;
		err = sipsess_info(call->sess, "application/dtmf-relay", body,
				   NULL, NULL);
	}

	mem_deref(body);

	return err;
}

/* Transfer */

static void sub_notify_handler(struct sip *sip, const struct sip_msg *msg,
			       void *arg)
{
	struct call *call = arg;
	struct pl scode, reason;
	uint16_t sc;

	/* The notification body has to hold a SIP status line, which tells how the transferred call is
	   doing. */
	if (re_regex((const char *)mbuf_buf(msg->mb), mbuf_get_left(msg->mb),
		     "SIP/2.0 [0-9]+ [^\r\n]+", &scode, &reason)) {
		(void)sip_reply(sip, msg, 400, "Bad sipfrag");
		return;
	}

	(void)sip_reply(sip, msg, 200, "OK");

	sc = (uint16_t)pl_u32(&scode);
	/* A code of 300 or more reports a failed transfer and a 2xx closes this call, as the peer now
	   talks to the target. Provisional codes are acknowledged without an event. */
	if (sc >= 300)
		call_event_handler(call, CALL_EVENT_TRANSFER_FAILED, "%u %r",
				   sc, &reason);
	else if (sc >= 200)
		call_event_handler(call, CALL_EVENT_CLOSED, "Call transfered");
}

static void sub_close_handler(int err, const struct sip_msg *msg,
			      const struct sipevent_substate *substate,
			      void *arg)
{
	struct call *call = arg;
	(void)substate;
	(void)err;

	call->sub = mem_deref(call->sub);

	/* Just a refusal is reported here; a subscription that ends in another way raises no event. */
	if (msg && msg->scode >= 300)
		call_event_handler(call, CALL_EVENT_TRANSFER_FAILED, "%u %r",
				   msg->scode, &msg->reason);
}

static int send_refer(struct call *call, const char *fmt, ...)
{
	char *hdrs = NULL;
	va_list ap;
	int err;

	va_start(ap, fmt);
	err = re_vsdprintf(&hdrs, fmt, ap);
	va_end(ap);
	if (err)
		return err;

	/* One subscription is kept per call, so a new transfer attempt drops the previous one. */
	call->sub = mem_deref(call->sub);
	/* The finished headers go in through "%s", because they may contain escapes such as %3B that
	   must not be read as format directives. */
	err = sipevent_drefer(&call->sub, uag_sipevent_sock(),
			      sipsess_dialog(call->sess), ua_cuser(call->ua),
			      auth_handler, call->acc, true, sub_notify_handler,
			      sub_close_handler, call, "%s", hdrs);
	mem_deref(hdrs);

	return err;
}

int call_transfer(struct call *call, const char *uri)
{
	char *target = NULL;
	struct sip_addr addr;
	struct pl pl;
	int err;

	if (!call || !uri)
		return EINVAL;

	pl_set_str(&pl, uri);
	/* Text that is not a full address, such as a bare extension, is completed from the account. */
	if (sip_addr_decode(&addr, &pl)) {
		err = account_uri_complete_strdup(call->acc, &target, &pl);
		if (err)
			return err;
	}
	else {
		err = str_dup(&target, uri);
		if (err)
			return err;
	}

	err = send_refer(call, "Refer-To: %s\r\nReferred-by: %s\r\n", target,
			 account_aor(call->acc));
	mem_deref(target);

	return err;
}

/* Asks the peer of target_call to call the peer of source_call and take over that dialog. */
int call_replace_transfer(struct call *target_call, struct call *source_call)
{
	struct sip_dialog *dlg;

	if (!target_call || !source_call)
		return EINVAL;

	dlg = sipsess_dialog(source_call->sess);

	/* The doubled percent signs leave %3B and %3D, which stand for ";" and "=" inside the URI. The
	   tags are named from the view of the party being replaced, so its to-tag is our remote tag
	   and its from-tag our local one. */
	return send_refer(
		target_call,
		"Refer-To: <%s?Replaces=%s%%3Bto-tag%%3D%s%%3Bfrom-tag%%3D%s>"
		"\r\nReferred-By: %s\r\n",
		source_call->peer_uri, source_call->id, sip_dialog_rtag(dlg),
		sip_dialog_ltag(dlg), account_aor(target_call->acc));
}

/* Tells the peer that sent a REFER how the transfer is going. A code of 200 or more is final and
   closes the subscription, so callers test call->not before the next report. */
int call_notify_sipfrag(struct call *call, uint16_t scode, const char *reason,
			...)
{
	char frag[SIPFRAG_MAX];
	struct mbuf *mb;
	va_list ap;
	int err;

	if (!call)
		return EINVAL;

	va_start(ap, reason);
	(void)re_vsnprintf(frag, sizeof(frag), reason, ap);
	va_end(ap);

	mb = mbuf_alloc(SIPFRAG_MAX);
	if (!mb)
		return ENOMEM;

	err = mbuf_printf(mb, "SIP/2.0 %u %s\r\n", scode, frag);
	if (err)
		goto out;
	/* The reason can fill 511 characters, and with 12 for "SIP/2.0 200 " and 2 for the line end
	   the body reaches 525, so it is cut to 512. */
	if (mb->end > SIPFRAG_MAX)
		mb->end = SIPFRAG_MAX;

	mb->pos = 0;

	if (scode >= 200) {
		err = sipevent_notify(call->not, mb, SIPEVENT_TERMINATED,
				      SIPEVENT_NORESOURCE, 0);
		/* The pointer becomes null with the release, so sess_estab_handler and sess_close_handler
		   do not both send a final report. */
		call->not = mem_deref(call->not );
	}
	else {
		err = sipevent_notify(call->not, mb, SIPEVENT_ACTIVE,
				      SIPEVENT_NORESOURCE, 0);
	}

out:
	mem_deref(mb);

	return err;
}
