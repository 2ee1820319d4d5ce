/*
 * SIP sessions: INVITE sessions over the project's SIP stack.
 *
 * Names and signatures follow libre 4.x so that the user-agent code built
 * on it compiles unchanged.
 */
#ifndef ZT_RE_SIPSESS_H__
#define ZT_RE_SIPSESS_H__

/* Declares the call side of the SIP stack: a listening socket reports incoming INVITEs, and
   sessions hang off that socket whichever side starts the call. An outgoing call begins with a
   connect function. An incoming one goes from the sipsess_conn_h handler through sipsess_accept to
   progress, answer or reject. From then on events come back through the handlers given at
   creation, which share one arg, and the sipsess_close_h handler reports the end of the call. */
struct sipsess_sock;
struct sipsess;

/** Offer/answer state of a session */
enum sdp_neg_state {
	SDP_NEG_NONE = 0,
	SDP_NEG_LOCAL_OFFER,
	SDP_NEG_REMOTE_OFFER,
	SDP_NEG_PREVIEW_ANSWER,
	SDP_NEG_DONE,
};

/** How reliable provisional responses (100rel) are used */
enum rel100_mode {
	REL100_DISABLED = 0,
	REL100_ENABLED = 1,
	REL100_REQUIRED = 2,
};

/* Returns no verdict, unlike sipevent_subscribe_h; the handler takes the call by passing msg to
   sipsess_accept. */
typedef void(sipsess_conn_h)(const struct sip_msg *msg, void *arg);
/* Gets both addresses, so the description can be built for the path the call uses. */
typedef int(sipsess_desc_h)(struct mbuf **descp, const struct sa *src,
			    const struct sa *dst, void *arg);
typedef int(sipsess_offer_h)(struct mbuf **descp, const struct sip_msg *msg,
			     void *arg);
typedef int(sipsess_answer_h)(const struct sip_msg *msg, void *arg);
typedef void(sipsess_progr_h)(const struct sip_msg *msg, void *arg);
typedef void(sipsess_estab_h)(const struct sip_msg *msg, void *arg);
/* The stack is passed along because libre's reply functions need it together with the request. */
typedef void(sipsess_info_h)(struct sip *sip, const struct sip_msg *msg,
			     void *arg);
typedef void(sipsess_refer_h)(struct sip *sip, const struct sip_msg *msg,
			      void *arg);
typedef void(sipsess_close_h)(int err, const struct sip_msg *msg, void *arg);
typedef void(sipsess_redirect_h)(const struct sip_msg *msg, const char *uri,
				 void *arg);
typedef void(sipsess_prack_h)(const struct sip_msg *msg, void *arg);

int sipsess_listen(struct sipsess_sock **sockp, struct sip *sip,
		   uint32_t htsize, sipsess_conn_h *connh, void *arg);
void sipsess_close_all(struct sipsess_sock *sock);

/* No ready description is passed, unlike in sipsess_accept: desch supplies it through descp.
   routec must match the length of routev, which carries no terminator of its own. */
int sipsess_connect(struct sipsess **sessp, struct sipsess_sock *sock,
		    const char *to_uri, const char *from_name,
		    const char *from_uri, const char *cuser,
		    const char *routev[], uint32_t routec, const char *ctype,
		    sip_auth_h *authh, void *aarg, bool aref,
		    const char *callid, sipsess_desc_h *desch,
		    sipsess_offer_h *offerh, sipsess_answer_h *answerh,
		    sipsess_progr_h *progrh, sipsess_estab_h *estabh,
		    sipsess_info_h *infoh, sipsess_refer_h *referh,
		    sipsess_close_h *closeh, void *arg, const char *fmt, ...);

/*
 * Capability-bound calls: a client-only socket (no request listener, no
 * ordinary sessions) and a session that holds a lease of a call
 * capability and sends its INVITE, ACK and BYE only through the call
 * transmit gate.  Event-loop thread only.
 */
int sipsess_listen_product_call_client_v1(struct sipsess_sock **sockp,
					  struct sip *sip, uint32_t htsize);
int sipsess_connect_product_call_v1(
	struct sipsess **sessp, struct sipsess_sock *sock,
	const struct sip_product_call_tx_capability_v1 *capability,
	const char *to_uri, const char *from_name, const char *from_uri,
	const char *cuser, const char *routev[], uint32_t routec,
	const char *ctype, sip_auth_h *authh, void *aarg, bool aref,
	const char *callid, sipsess_desc_h *desch, sipsess_offer_h *offerh,
	sipsess_answer_h *answerh, sipsess_progr_h *progrh,
	sipsess_estab_h *estabh, sipsess_info_h *infoh, sipsess_refer_h *referh,
	sipsess_close_h *closeh, void *arg, const char *fmt, ...);

int sipsess_accept(struct sipsess **sessp, struct sipsess_sock *sock,
		   const struct sip_msg *msg, uint16_t scode,
		   const char *reason, enum rel100_mode rel100,
		   const char *cuser, const char *ctype, struct mbuf *desc,
		   sip_auth_h *authh, void *aarg, bool aref,
		   sipsess_offer_h *offerh, sipsess_answer_h *answerh,
		   sipsess_estab_h *estabh, sipsess_info_h *infoh,
		   sipsess_refer_h *referh, sipsess_close_h *closeh, void *arg,
		   const char *fmt, ...);

/* rel100 is chosen per response, apart from the mode given to sipsess_accept. SIP never sends 100
   reliably, so reliable responses start at 101. */
int sipsess_progress(struct sipsess *sess, uint16_t scode, const char *reason,
		     enum rel100_mode rel100, struct mbuf *desc,
		     const char *fmt, ...);
int sipsess_answer(struct sipsess *sess, uint16_t scode, const char *reason,
		   struct mbuf *desc, const char *fmt, ...);
int sipsess_reject(struct sipsess *sess, uint16_t scode, const char *reason,
		   const char *fmt, ...);
int sipsess_modify(struct sipsess *sess, struct mbuf *desc);
/* resph and arg belong to this one request and are separate from the session's own handlers and
   arg. */
int sipsess_info(struct sipsess *sess, const char *ctype, struct mbuf *body,
		 sip_resp_h *resph, void *arg);

/* The connect and accept functions have no parameter for this handler, so it can only be set once
   the session exists. */
int sipsess_set_redirect_handler(struct sipsess *sess,
				 sipsess_redirect_h *redirecth);
int sipsess_set_prack_handler(struct sipsess *sess, sipsess_prack_h *prackh);
int sipsess_set_close_headers(struct sipsess *sess, const char *hdrs, ...);
void sipsess_abort(struct sipsess *sess);

/* This is the dialog type that sipevent_drefer takes, so a REFER can be sent inside the call's own
   dialog. */
struct sip_dialog *sipsess_dialog(const struct sipsess *sess);
const struct sip_msg *sipsess_msg(const struct sipsess *sess);
/* RFC 3262 forbids a second reliable provisional response until the first has been acknowledged by
   PRACK. */
bool sipsess_awaiting_prack(const struct sipsess *sess);
bool sipsess_refresh_allowed(const struct sipsess *sess);
bool sipsess_ack_pending(const struct sipsess *sess);
enum sdp_neg_state sipsess_sdp_neg_state(const struct sipsess *sess);

#endif
