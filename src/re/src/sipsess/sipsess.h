/*
 * Session module internals shared by its files.
 */
#ifndef ZT_SIPSESS_INTERNAL_H__
#define ZT_SIPSESS_INTERNAL_H__

#include <re.h>
#include "sip/sip.h"

/* Declares the state of the SIP session layer and the functions that act on it. A session points
   to its socket object and keeps one list for replies and one for requests; the reply and request
   records hold a list link and a pointer back to their session. The socket object carries the SIP
   listeners and two hash tables, one for sessions and one for ACKs. Functions such as sipsess_find
   and sipsess_target_refresh take the socket and a message, because the session has yet to be
   looked up from them. */
enum {
	/* Counted in milliseconds, as tmr_start does, this is 32 seconds, or 64 times the usual SIP T1
	   of 500 ms. */
	SIPSESS_REPLY_LIFETIME = 32000, /* wait for ACK/PRACK, keep ACKs */
	SIPSESS_CLOSING_WAIT = SIP_T1,	/* an ended session's ACK, at close */
};

struct sipsess {
	struct le he;
	/* tmr_start links a timer by address into the thread's timer list, so this one has to be
	   cancelled before the session's memory is freed. */
	struct tmr tmr;
	struct list replyl;
	struct list requestl;
	struct sip_loopstate ls;
	struct sipsess_sock *sock;
	const struct sip_msg *msg;
	struct sip_request *req;
	struct sip_dialog *dlg;
	struct sip_strans *st;
	struct sip_auth *auth;
	struct sip *sip;
	char *cuser;
	char *ctype;
	char *close_hdrs;
	struct mbuf *hdrs;
	struct mbuf *desc;
	/* Held by value, so the session does not depend on a caller's structure staying alive. */
	struct sip_product_call_tx_capability_v1 product_call_tx_capability;
	sipsess_desc_h *desch;
	sipsess_offer_h *offerh;
	sipsess_answer_h *answerh;
	sipsess_progr_h *progrh;
	sipsess_estab_h *estabh;
	sipsess_info_h *infoh;
	sipsess_refer_h *referh;
	sipsess_close_h *closeh;
	sipsess_redirect_h *redirecth;
	sipsess_prack_h *prackh;
	/* One argument shared by the handlers given to sipsess_alloc; the authentication handler has
	   its own, aarg. */
	void *arg;
	uint64_t product_call_tx_dialog_serial;
	uint32_t rel_seq;
	bool product_call_tx_holder;
	bool product_call_tx_constructing;
	bool product_call_tx_construction_aborted;
	bool owner;
	bool modify_pending;
	bool established;
	bool peerterm;
	bool rel100_supported;
	bool provrecv; /* a provisional answered our INVITE */
	/* A count and not a flag, because each reply record carries its own awaiting_prack and more
	   than one can be open at once. */
	int prack_waiting_cnt;
	int terminated;
	enum sdp_neg_state neg_state;
};

struct sipsess_sock {
	struct sip_lsnr *lsnr_resp;
	struct sip_lsnr *lsnr_req;
	struct hash *ht_sess;
	/* The ACK functions take the socket and not a session, so sipsess_ack_again needs only the
	   socket and the message. */
	struct hash *ht_ack;
	struct sip *sip;
	sipsess_conn_h *connh;
	void *arg;
	bool product_call_client_only;
};

struct sipsess_reply {
	struct le le;
	struct tmr tmr;
	/* A second timer beside tmr lets one reply run two delays at the same time; both must be
	   cancelled before the record is freed. */
	struct tmr tmrg;
	const struct sip_msg *msg;
	struct mbuf *mb;
	struct sipsess *sess;
	bool awaiting_prack;
	uint16_t scode;
	uint32_t seq;
	uint32_t rel_seq;
	uint32_t txc;
};

struct sipsess_request {
	struct le le;
	struct sip_loopstate ls;
	struct sipsess *sess;
	struct sip_request *req;
	char *ctype;
	struct mbuf *body;
	sip_resp_h *resph;
	struct tmr tmr;
	void *arg;
	bool own_arg; /* arg is a memory object the record owns */
};

/* cseq, rseq and met are the three values a RAck header names. For "RAck: 7 314 INVITE", rseq is
   7, cseq is 314 and met is INVITE. */
struct sipsess_prack {
	uint32_t cseq;
	uint32_t rseq;
	char *met;
	struct sipsess_request *req;
};

/* Session object */
int sipsess_alloc(struct sipsess **sessp, struct sipsess_sock *sock,
		  const char *cuser, const char *ctype, struct mbuf *desc,
		  sip_auth_h *authh, void *aarg, bool aref,
		  sipsess_desc_h *desch, sipsess_offer_h *offerh,
		  sipsess_answer_h *answerh, sipsess_progr_h *progrh,
		  sipsess_estab_h *estabh, sipsess_info_h *infoh,
		  sipsess_refer_h *referh, sipsess_close_h *closeh, void *arg);
struct sipsess *sipsess_find(struct sipsess_sock *sock,
			     const struct sip_msg *msg);
void sipsess_terminate(struct sipsess *sess, int err,
		       const struct sip_msg *msg);
void sipsess_release_wait(struct sipsess *sess);
void sipsess_replies_done(struct sipsess *sess);
void sipsess_closing(struct sipsess *sess);
bool sipsess_on_loop_thread(void);
int sipsess_bye(struct sipsess *sess, bool reset_ls);
bool sipsess_has_body(const struct mbuf *mb);
int sipsess_contact_send_handler(enum sip_transp tp, struct sa *src,
				 const struct sa *dst, struct mbuf *mb,
				 struct mbuf **contp, void *arg);

/* ACK store */
int sipsess_ack(struct sipsess_sock *sock, struct sip_dialog *dlg,
		uint32_t cseq, struct sip_auth *auth, const char *ctype,
		struct mbuf *desc);
int sipsess_ack_product_call(
	struct sipsess_sock *sock, struct sip_dialog *dlg, uint32_t cseq,
	const struct sip_product_call_tx_capability_v1 *capability,
	const struct sip_msg *msg);
int sipsess_ack_again(struct sipsess_sock *sock, const struct sip_msg *msg);

/* Outgoing INVITE */
int sipsess_invite(struct sipsess *sess, bool reset_ls);

/* Changes */
int sipsess_reinvite(struct sipsess *sess, bool reset_ls);
int sipsess_update(struct sipsess *sess);
void sipsess_target_refresh(struct sipsess_sock *sock,
			    const struct sip_msg *msg);
void sipsess_prack_recv(struct sipsess_sock *sock, const struct sip_msg *msg);
int sipsess_prack(struct sipsess *sess, uint32_t cseq, uint32_t rseq,
		  const struct pl *met, struct mbuf *desc);

/* Replies */
int sipsess_reply_1xx(struct sipsess *sess, const struct sip_msg *msg,
		      uint16_t scode, const char *reason,
		      enum rel100_mode rel100, struct mbuf *desc,
		      const char *fmt, va_list *ap);
/* The argument list is passed by pointer, so va_start and va_end stay with the caller. Unlike the
   1xx form there is no rel100 mode to choose. */
int sipsess_reply_2xx(struct sipsess *sess, const struct sip_msg *msg,
		      uint16_t scode, const char *reason, struct mbuf *desc,
		      const char *fmt, va_list *ap);
int sipsess_reply_ack(struct sipsess *sess, const struct sip_msg *msg);
int sipsess_reply_prack(struct sipsess *sess, const struct sip_msg *msg,
			bool *awaiting_prack);

/* In-dialog request records */
int sipsess_handover(struct sipsess *sess, struct sipsess **sessp, int err);
int sipsess_request_alloc(struct sipsess_request **reqp, struct sipsess *sess,
			  const char *ctype, struct mbuf *body,
			  sip_resp_h *resph, void *arg);

/*
 * Product hooks of the feature layer; each is optional and simply not
 * called when absent.
 */
bool sip_product_blind_refer_v1(struct sip *sip, const struct sip_msg *msg)
	__attribute__((weak, visibility("hidden")));
/* An undefined weak function has a null address, so a caller must test the name itself before
   calling it. Hidden visibility means the definition has to be linked into the same binary. */
void sip_product_consult_session_closed_v1(struct sip_dialog *dlg)
	__attribute__((weak, visibility("hidden")));
void sip_product_consult_modify_result_v1(void *arg, struct sip_dialog *dlg,
					  int err, uint16_t scode)
	__attribute__((weak, visibility("hidden")));

#endif
