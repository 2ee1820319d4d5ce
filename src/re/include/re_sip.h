/*
 * SIP stack: messages, transports, requests, transactions, dialogs.
 *
 * Names and signatures follow libre 4.x so that the user-agent code built
 * on it compiles unchanged.  Header ids are the Jenkins one-at-a-time hash
 * of the lower-cased header name, reduced to 12 bits; "X-" headers have no
 * id and are looked up by name.
 */
#ifndef ZT_RE_SIP_H__
#define ZT_RE_SIP_H__

/* Declares the whole surface of a SIP user-agent stack that sends over UDP alone, from raw
   datagram to dialog. A received buffer is decoded into a message whose slices refer back to that
   buffer, and listeners, transactions and dialogs then work on the decoded form. Outgoing requests
   are built from a method, a URI or dialog and formatted text, and each datagram must pass an
   allow-list before it leaves. Datagrams of a call also pass a per-call gate: one owner begins the
   call, leases of its capability travel in contexts through the SIP layers, and the gate is told
   of replies so that its phase follows the call. Call records start with their size and version. */
struct tcp_conn;
struct tls;
struct re_printf;

enum {
	SIP_PORT = 5060,
	SIP_PORT_TLS = 5061,
};

/** Transports; only UDP can be used in this stack */
enum sip_transp {
	/* Sits outside the real transports, which start at 0, so a value must be checked against it
	   before it is used as an array index. */
	SIP_TRANSP_NONE = -1,
	SIP_TRANSP_UDP = 0,
	SIP_TRANSP_TCP,
	SIP_TRANSP_TLS,
	SIP_TRANSP_WS,
	SIP_TRANSP_WSS,
	/* Equals 5, the number of transports from 0 to 4. A new transport goes before this entry, or
	   tables sized by it come out too short. */
	SIP_TRANSPC,
};

/** Header ids (hash of the lower-case name, low 12 bits) */
enum sip_hdrid {
	/* The ids are 12-bit hashes, so they run from 0 to 4095 and two names can share one. An
	   unlisted header may hash to a listed id, so compare the name too where the difference
	   matters. The values must not be renumbered, since they have to equal what the hash gives. */
	SIP_HDR_ACCEPT = 3186,
	SIP_HDR_ACCEPT_CONTACT = 232,
	SIP_HDR_ACCEPT_ENCODING = 708,
	SIP_HDR_ACCEPT_LANGUAGE = 2867,
	SIP_HDR_ACCEPT_RESOURCE_PRIORITY = 1848,
	SIP_HDR_ALERT_INFO = 274,
	SIP_HDR_ALLOW = 2429,
	SIP_HDR_ALLOW_EVENTS = 66,
	SIP_HDR_ANSWER_MODE = 2905,
	SIP_HDR_AUTHENTICATION_INFO = 3144,
	SIP_HDR_AUTHORIZATION = 2503,
	SIP_HDR_CALL_ID = 3095,
	SIP_HDR_CALL_INFO = 586,
	SIP_HDR_CONTACT = 229,
	SIP_HDR_CONTENT_DISPOSITION = 1425,
	SIP_HDR_CONTENT_ENCODING = 580,
	SIP_HDR_CONTENT_LANGUAGE = 3371,
	SIP_HDR_CONTENT_LENGTH = 3861,
	SIP_HDR_CONTENT_TYPE = 809,
	SIP_HDR_CSEQ = 746,
	SIP_HDR_DATE = 1027,
	SIP_HDR_ENCRYPTION = 3125,
	SIP_HDR_ERROR_INFO = 21,
	SIP_HDR_EVENT = 3286,
	SIP_HDR_EXPIRES = 1983,
	SIP_HDR_FLOW_TIMER = 584,
	SIP_HDR_FROM = 1963,
	SIP_HDR_HIDE = 283,
	SIP_HDR_HISTORY_INFO = 2582,
	SIP_HDR_IDENTITY = 2362,
	SIP_HDR_IDENTITY_INFO = 980,
	SIP_HDR_IN_REPLY_TO = 1577,
	SIP_HDR_JOIN = 3479,
	SIP_HDR_MAX_BREADTH = 3701,
	SIP_HDR_MAX_FORWARDS = 3549,
	SIP_HDR_MIME_VERSION = 3659,
	SIP_HDR_MIN_EXPIRES = 1121,
	SIP_HDR_MIN_SE = 2847,
	SIP_HDR_ORGANIZATION = 3247,
	SIP_HDR_PATH = 2741,
	SIP_HDR_PERMISSION_MISSING = 1409,
	SIP_HDR_PRIORITY = 3520,
	SIP_HDR_PRIVACY = 3150,
	SIP_HDR_PRIV_ANSWER_MODE = 2476,
	SIP_HDR_PROXY_AUTHENTICATE = 116,
	SIP_HDR_PROXY_AUTHORIZATION = 2363,
	SIP_HDR_PROXY_REQUIRE = 3562,
	SIP_HDR_P_ACCESS_NETWORK_INFO = 1662,
	SIP_HDR_P_ANSWER_STATE = 42,
	SIP_HDR_P_ASSERTED_IDENTITY = 1233,
	SIP_HDR_P_ASSOCIATED_URI = 900,
	SIP_HDR_P_CALLED_PARTY_ID = 3347,
	SIP_HDR_P_CHARGING_FUNCTION_ADDRESSES = 2171,
	SIP_HDR_P_CHARGING_VECTOR = 25,
	SIP_HDR_P_DCS_BILLING_INFO = 2017,
	SIP_HDR_P_DCS_LAES = 693,
	SIP_HDR_P_DCS_OSPS = 1788,
	SIP_HDR_P_DCS_REDIRECT = 1872,
	SIP_HDR_P_DCS_TRACE_PARTY_ID = 3027,
	SIP_HDR_P_EARLY_MEDIA = 2622,
	SIP_HDR_P_MEDIA_AUTHORIZATION = 1035,
	SIP_HDR_P_PREFERRED_IDENTITY = 1263,
	SIP_HDR_P_PROFILE_KEY = 1904,
	SIP_HDR_P_REFUSED_URI_LIST = 1047,
	SIP_HDR_P_SERVED_USER = 1588,
	SIP_HDR_P_USER_DATABASE = 2827,
	SIP_HDR_P_VISITED_NETWORK_ID = 3867,
	SIP_HDR_RACK = 2523,
	SIP_HDR_REASON = 3732,
	SIP_HDR_RECORD_ROUTE = 278,
	SIP_HDR_REFERRED_BY = 3456,
	SIP_HDR_REFER_SUB = 2458,
	SIP_HDR_REFER_TO = 1521,
	SIP_HDR_REJECT_CONTACT = 285,
	SIP_HDR_REPLACES = 2534,
	SIP_HDR_REPLY_TO = 2404,
	SIP_HDR_REQUEST_DISPOSITION = 3715,
	SIP_HDR_REQUIRE = 3905,
	SIP_HDR_RESOURCE_PRIORITY = 1643,
	SIP_HDR_RESPONSE_KEY = 1548,
	SIP_HDR_RETRY_AFTER = 409,
	SIP_HDR_ROUTE = 661,
	SIP_HDR_RSEQ = 445,
	SIP_HDR_SECURITY_CLIENT = 1358,
	SIP_HDR_SECURITY_SERVER = 811,
	SIP_HDR_SECURITY_VERIFY = 519,
	SIP_HDR_SERVER = 973,
	SIP_HDR_SERVICE_ROUTE = 1655,
	SIP_HDR_SESSION_EXPIRES = 1979,
	SIP_HDR_SIP_ETAG = 1997,
	SIP_HDR_SIP_IF_MATCH = 3056,
	SIP_HDR_SUBJECT = 1043,
	SIP_HDR_SUBSCRIPTION_STATE = 2884,
	SIP_HDR_SUPPORTED = 119,
	SIP_HDR_TARGET_DIALOG = 3450,
	SIP_HDR_TIMESTAMP = 938,
	SIP_HDR_TO = 1449,
	SIP_HDR_TRIGGER_CONSENT = 3180,
	SIP_HDR_UNSUPPORTED = 982,
	SIP_HDR_USER_AGENT = 4064,
	SIP_HDR_VIA = 3961,
	SIP_HDR_WARNING = 2108,
	SIP_HDR_WWW_AUTHENTICATE = 2763,
	/* Lies outside the range 0 to 4095 and so can never equal a hashed name. */
	SIP_HDR_NONE = -1
};

enum {
	/* Milliseconds, as are the two below: the basic timers of RFC 3261. Doubling from T1 and
	   stopping at T2 gives retransmission gaps of 500, 1000, 2000, 4000 and again 4000. */
	SIP_T1 = 500,
	SIP_T2 = 4000,
	SIP_T4 = 5000,
};

/** Decoded Via value */
struct sip_via {
	/* The sender's own claim, as text, of where it can be reached. It may differ from the address
	   the packet really came from, which the message keeps in src. */
	struct pl sentby;
	struct sa addr;
	struct pl params;
	struct pl branch;
	struct pl val;
	enum sip_transp tp;
};

/** Decoded address (name-addr or addr-spec) */
struct sip_addr {
	struct pl dname;
	struct pl auri;
	struct uri uri;
	struct pl params;
};

/** Decoded address with its tag and whole value (To, From) */
struct sip_taddr {
	/* Text slices borrow from the decoded value and are not NUL-terminated, so print and compare
	   them by length. */
	struct pl dname;
	struct pl auri;
	struct uri uri;
	struct pl params;
	/* Empty when the header has no tag, as in the To of a request that starts a dialog. The dialog
	   exists only once the other side has added its tag. */
	struct pl tag;
	struct pl val;
};

/** Decoded CSeq value */
struct sip_cseq {
	/* On the wire the number comes first: "314 INVITE" gives num 314 and met INVITE. */
	struct pl met;
	uint32_t num;
};

/** Decoded RAck value */
struct sip_rack {
	/* The wire order differs from the field order: "1 314 INVITE" gives rel_seq 1, cseq 314 and
	   met INVITE. The first number matches the RSeq of the provisional reply, the other two its
	   CSeq. */
	struct pl met;
	uint32_t rel_seq;
	uint32_t cseq;
};

/** One header (or one element of a comma-separated header) */
struct sip_hdr {
	/* This link and the next are separate so that one record can be in the line list and the hash
	   at once. Both must be unlinked before the record is freed. */
	struct le le; /* element of the message's line list */
	struct le he; /* element of the message's header hash */
	struct pl name;
	struct pl val;
	enum sip_hdrid id;
};

/** Decoded SIP message; every text slice points into mb */
struct sip_msg {
	/* Copying this struct copies only slices and pointers, so the copy is valid no longer than mb
	   is. Code that needs the message later must hold a reference to it or duplicate the texts. */
	struct sa src;
	struct sa dst;
	struct pl ver;
	struct pl met;
	struct pl ruri;
	struct uri uri;
	/* Has a meaning for replies only; requests carry met and ruri instead. Check req before
	   reading either group. */
	uint16_t scode;
	struct pl reason;
	struct list hdrl;
	struct sip_via via;
	struct sip_taddr to;
	struct sip_taddr from;
	struct sip_cseq cseq;
	struct sip_rack rack;
	uint32_t rel_seq;
	struct msg_ctype ctyp;
	struct pl callid;
	struct pl maxfwd;
	/* Kept as text so that a header that is absent (an empty slice) stays distinct from "Expires:
	   0", which ends a registration. */
	struct pl expires;
	struct pl clen;
	struct hash *hdrht;
	struct mbuf *mb;
	/* Untyped because the kind of socket depends on tp; read tp before casting. */
	void *sock;
	uint64_t tag;
	enum sip_transp tp;
	bool req;
};

struct sip_loopstate {
	/* Has to persist across the retries of one logical request, since a loop shows only in a run
	   of failures. Clear it with sip_loopstate_reset before an unrelated request. */
	uint32_t failc;
	uint16_t last_scode;
};

/** What a Contact header is printed from */
struct sip_contact {
	/* This pointer and addr are borrowed, not copied. Both targets must stay alive and unchanged
	   until the contact has been printed. */
	const char *uri;
	const struct sa *addr;
	enum sip_transp tp;
};

/** Per-peer connection settings */
struct sip_conncfg {
	struct le he;
	struct sa paddr;
	uint16_t srcport;
};

struct sip;
struct sip_lsnr;
struct sip_request;
struct sip_strans;
struct sip_auth;
struct sip_dialog;
struct sip_keepalive;
struct dnsc;

/* The result tells whether the handler took the message; by libre's convention true ends the
   search through the listeners. */
typedef bool(sip_msg_h)(const struct sip_msg *msg, void *arg);
/* src is writable and dst is not, so the handler can settle the source address but not redirect
   the datagram. It runs late, when the local address is known, which lets it write a Contact that
   the peer can reach. contp lets it hand back a further buffer. */
typedef int(sip_send_h)(enum sip_transp tp, struct sa *src,
			const struct sa *dst, struct mbuf *mb,
			struct mbuf **contp, void *arg);
typedef int(sip_conn_h)(struct sa *src, const struct sa *dst, struct mbuf *mb,
			void *arg);
/* Check err before touching msg: a transport failure or timeout has no reply to go with it. */
typedef void(sip_resp_h)(int err, const struct sip_msg *msg, void *arg);
typedef void(sip_cancel_h)(void *arg);
typedef void(sip_exit_h)(void *arg);
/* The handler supplies both strings through the double pointers, chosen by realm because one
   request may be challenged by several servers. */
typedef int(sip_auth_h)(char **username, char **password, const char *realm,
			void *arg);
/* By libre's convention true stops the walk, and the apply function then returns that header. */
typedef bool(sip_hdr_h)(const struct sip_hdr *hdr, const struct sip_msg *msg,
			void *arg);
typedef void(sip_keepalive_h)(int err, void *arg);
typedef void(sip_trace_h)(bool tx, enum sip_transp tp, const struct sa *src,
			  const struct sa *dst, const uint8_t *pkt, size_t len,
			  void *arg);

/* Stack object */
int sip_alloc(struct sip **sipp, struct dnsc *dnsc, uint32_t ctsz,
	      uint32_t stsz, uint32_t tcsz, const char *software,
	      sip_exit_h *exith, void *arg);
/* Without force, libre's convention is to let open transactions finish first and report the end
   through the exit handler given to sip_alloc. Keep that handler's argument alive until then. */
void sip_close(struct sip *sip, bool force);
/* One listener sees either requests or replies, chosen by req; register two to receive both. */
int sip_listen(struct sip_lsnr **lsnrp, struct sip *sip, bool req,
	       sip_msg_h *msgh, void *arg);
int sip_debug(struct re_printf *pf, const struct sip *sip);
int sip_send(struct sip *sip, void *sock, enum sip_transp tp,
	     const struct sa *dst, struct mbuf *mb);
void sip_set_trace_handler(struct sip *sip, sip_trace_h *traceh);
int sip_send_conn(struct sip *sip, void *sock, enum sip_transp tp,
		  const struct sa *dst, struct mbuf *mb, sip_conn_h *connh,
		  void *arg);

/* Transports */
int sip_transp_add(struct sip *sip, enum sip_transp tp, const struct sa *laddr,
		   ...);
/* The trailing arguments depend on tp and are not checked by the compiler, so a wrong type or a
   missing one is undefined behaviour. */
int sip_transp_add_sock(struct sip *sip, enum sip_transp tp, bool listen,
			const struct sa *laddr, ...);
int sip_transp_add_websock(struct sip *sip, enum sip_transp tp,
			   const struct sa *laddr, bool server,
			   const char *cert, struct tls *tls);
int sip_transp_add_ccert(struct sip *sip, const struct uri *uri,
			 const char *ccertfile);
void sip_transp_flush(struct sip *sip);
bool sip_transp_isladdr(const struct sip *sip, enum sip_transp tp,
			const struct sa *laddr);
const char *sip_transp_name(enum sip_transp tp);
const char *sip_transp_srvid(enum sip_transp tp);
const char *sip_transp_param(enum sip_transp tp);
enum sip_transp sip_transp_decode(const struct pl *pl);
bool sip_transp_reliable(enum sip_transp tp);
/* Fills in a default for port 0 and keeps another port. UDP with 0 gives 5060, TLS with 0 gives
   5061, and 5080 stays 5080. */
uint16_t sip_transp_port(enum sip_transp tp, uint16_t port);
int sip_transp_laddr(struct sip *sip, struct sa *laddr, enum sip_transp tp,
		     const struct sa *dst);
/* Depends on the address family as well: UDP may be usable over IPv4 while no IPv6 address has
   been added. */
bool sip_transp_supported(struct sip *sip, enum sip_transp tp, int af);
int sip_transp_set_default(struct sip *sip, enum sip_transp tp);
void sip_transp_rmladdr(struct sip *sip, const struct sa *laddr);
int sip_settos(struct sip *sip, uint8_t tos);
int sip_conncfg_set(struct sip *sip, const struct sa *paddr,
		    const struct sip_conncfg *conncfg);
struct sip_conncfg *sip_conncfg_find(struct sip *sip, const struct sa *paddr);

/* Requests */
int sip_request(struct sip_request **reqp, struct sip *sip, bool stateful,
		const char *met, int metl, const char *uri, int uril,
		const struct uri *route, struct mbuf *mb, size_t sortkey,
		sip_send_h *sendh, sip_resp_h *resph, void *arg);
/* fmt supplies the remaining headers, the blank line and the body, so it must include
   Content-Length and the CRLFs. It takes libre's format codes, not those of the C library, and its
   arguments are unchecked. */
int sip_requestf(struct sip_request **reqp, struct sip *sip, bool stateful,
		 const char *met, const char *uri, const struct uri *route,
		 struct sip_auth *auth, sip_send_h *sendh, sip_resp_h *resph,
		 void *arg, const char *fmt, ...);
/* Target, route and tags come from dlg. cseq matters for an ACK, which must repeat the number of
   its INVITE and not take a new one. */
int sip_drequestf(struct sip_request **reqp, struct sip *sip, bool stateful,
		  const char *met, struct sip_dialog *dlg, uint32_t cseq,
		  struct sip_auth *auth, sip_send_h *sendh, sip_resp_h *resph,
		  void *arg, const char *fmt, ...);
void sip_request_cancel(struct sip_request *req);
/* Matters for cancelling: RFC 3261 lets a CANCEL go out only after a provisional reply has
   arrived. */
bool sip_request_provrecv(const struct sip_request *req);
/* Call it once for each reply, as the answer rests on the count and last status kept in ls. It
   stops endless retries, such as a server that answers every set of credentials with 401. */
bool sip_request_loops(struct sip_loopstate *ls, uint16_t scode);
void sip_loopstate_reset(struct sip_loopstate *ls);

/* Replies and server transactions */
int sip_strans_alloc(struct sip_strans **stp, struct sip *sip,
		     const struct sip_msg *msg, sip_cancel_h *cancelh,
		     void *arg);
/* Takes the address of the caller's pointer, so the call can create or clear the transaction. Read
   the pointer again afterwards and keep no second copy of it. */
int sip_strans_reply(struct sip_strans **stp, struct sip *sip,
		     const struct sip_msg *msg, const struct sa *dst,
		     uint16_t scode, struct mbuf *mb);
const struct sip_msg *sip_strans_cancel_msg(const struct sip_strans *st);
int sip_treplyf(struct sip_strans **stp, struct mbuf **mbp, struct sip *sip,
		const struct sip_msg *msg, bool rec_route, uint16_t scode,
		const char *reason, const char *fmt, ...);
int sip_treply(struct sip_strans **stp, struct sip *sip,
	       const struct sip_msg *msg, uint16_t scode, const char *reason);
/* Has no transaction argument, so nothing is kept with which to repeat the reply if it is lost;
   use sip_treplyf where that matters. */
int sip_replyf(struct sip *sip, const struct sip_msg *msg, uint16_t scode,
	       const char *reason, const char *fmt, ...);
int sip_reply(struct sip *sip, const struct sip_msg *msg, uint16_t scode,
	      const char *reason);
/* rport chooses the port the packet came from over the one named in Via (RFC 3581), which is what
   reaches a client behind NAT. */
void sip_reply_addr(struct sa *addr, const struct sip_msg *msg, bool rport);

/* Digest authentication */
int sip_auth_authenticate(struct sip_auth *auth, const struct sip_msg *msg);
/* With ref set, arg is held by a counted reference and must therefore come from mem_alloc.
   Otherwise the caller keeps it alive for as long as auth exists. */
int sip_auth_alloc(struct sip_auth **authp, sip_auth_h *authh, void *arg,
		   bool ref);
void sip_auth_reset(struct sip_auth *auth);

/** Server-side challenge: the realm is borrowed, the nonce owned */
struct sip_uas_auth {
	/* The string must outlive this record, and freeing the record must leave it alone. */
	const char *realm;
	char *nonce;
	bool stale; /* the last check found the nonce too old */
};

/** Looks up a user: writes the 16-byte MD5 HA1, returns 0 when known */
typedef int(sip_uas_auth_h)(uint8_t *ha1, const struct pl *user,
			    const char *realm, void *arg);

/* HA1 is the MD5 of user, realm and password joined by colons, so changing the realm invalidates
   hashes stored by the lookup handler. */
int sip_uas_auth_gen(struct sip_uas_auth **authp, const struct sip_msg *msg,
		     const char *realm);
int sip_uas_auth_print(struct re_printf *pf, const struct sip_uas_auth *auth);
/* auth is not const because the check records its finding in stale. A stale nonce calls for a new
   challenge, not a refusal, since the password may well be right. */
int sip_uas_auth_check(struct sip_uas_auth *auth, const struct sip_msg *msg,
		       sip_uas_auth_h *authh, void *arg);

/* Contact */
void sip_contact_set(struct sip_contact *contact, const char *uri,
		     const struct sa *addr, enum sip_transp tp);
int sip_contact_print(struct re_printf *pf, const struct sip_contact *contact);

/* Dialogs */
int sip_dialog_alloc(struct sip_dialog **dlgp, const char *uri,
		     const char *to_uri, const char *from_name,
		     const char *from_uri, const char *routev[],
		     uint32_t routec);
/* Builds the dialog of the called side from a received request. sip_dialog_create completes one of
   the calling side, made by sip_dialog_alloc, from the reply. */
int sip_dialog_accept(struct sip_dialog **dlgp, const struct sip_msg *msg);
int sip_dialog_create(struct sip_dialog *dlg, const struct sip_msg *msg);
/* For one INVITE answered by several phones: each reply brings its own To tag and needs its own
   dialog, while Call-ID and local tag stay those of odlg. */
int sip_dialog_fork(struct sip_dialog **dlgp, struct sip_dialog *odlg,
		    const struct sip_msg *msg);
int sip_dialog_update(struct sip_dialog *dlg, const struct sip_msg *msg);
bool sip_dialog_rseq_valid(struct sip_dialog *dlg, const struct sip_msg *msg);
int sip_dialog_encode(struct mbuf *mb, struct sip_dialog *dlg, uint32_t cseq,
		      const char *met);
const char *sip_dialog_uri(const struct sip_dialog *dlg);
const char *sip_dialog_ltag(const struct sip_dialog *dlg);
const char *sip_dialog_rtag(const struct sip_dialog *dlg);
const struct uri *sip_dialog_route(const struct sip_dialog *dlg);
uint32_t sip_dialog_hash(const struct sip_dialog *dlg);
const char *sip_dialog_callid(const struct sip_dialog *dlg);
int sip_dialog_set_callid(struct sip_dialog *dlg, const char *callid);
void sip_dialog_set_srcport(struct sip_dialog *dlg, uint16_t srcport);
uint16_t sip_dialog_srcport(struct sip_dialog *dlg);
uint32_t sip_dialog_lseq(const struct sip_dialog *dlg);
/* Kept apart from sip_dialog_lseq because an ACK needs the INVITE's number even after later
   requests have moved the sequence on. */
uint32_t sip_dialog_lseqinv(const struct sip_dialog *dlg);
enum sip_transp sip_dialog_tp(const struct sip_dialog *dlg);
bool sip_dialog_established(const struct sip_dialog *dlg);
bool sip_dialog_cmp(const struct sip_dialog *dlg, const struct sip_msg *msg);
/* Leaves the remote tag out of the comparison, so it also matches a reply from a second fork,
   which sip_dialog_cmp turns down. */
bool sip_dialog_cmp_half(const struct sip_dialog *dlg,
			 const struct sip_msg *msg);

/* Messages */
int sip_msg_decode(struct sip_msg **msgp, struct mbuf *mb);
/* Returns a pointer into the message, or NULL when the header is absent; it is valid only while
   msg is. */
const struct sip_hdr *sip_msg_hdr(const struct sip_msg *msg, enum sip_hdrid id);
const struct sip_hdr *sip_msg_hdr_apply(const struct sip_msg *msg, bool fwd,
					enum sip_hdrid id, sip_hdr_h *h,
					void *arg);
const struct sip_hdr *sip_msg_xhdr(const struct sip_msg *msg, const char *name);
const struct sip_hdr *sip_msg_xhdr_apply(const struct sip_msg *msg, bool fwd,
					 const char *name, sip_hdr_h *h,
					 void *arg);
/* Elements of a comma-separated header can be records of their own, so this is not necessarily the
   number of header lines. */
uint32_t sip_msg_hdr_count(const struct sip_msg *msg, enum sip_hdrid id);
uint32_t sip_msg_xhdr_count(const struct sip_msg *msg, const char *name);
bool sip_msg_hdr_has_value(const struct sip_msg *msg, enum sip_hdrid id,
			   const char *value);
bool sip_msg_xhdr_has_value(const struct sip_msg *msg, const char *name,
			    const char *value);
struct tcp_conn *sip_msg_tcpconn(const struct sip_msg *msg);
void sip_msg_dump(const struct sip_msg *msg);

int sip_addr_decode(struct sip_addr *addr, const struct pl *pl);
int sip_via_decode(struct sip_via *via, const struct pl *pl);
int sip_cseq_decode(struct sip_cseq *cseq, const struct pl *pl);
int sip_rack_decode(struct sip_rack *rack, const struct pl *pl);

/* Keepalive */
int sip_keepalive_start(struct sip_keepalive **kap, struct sip *sip,
			const struct sip_msg *msg, uint32_t interval,
			sip_keepalive_h *kah, void *arg);
uint64_t sip_keepalive_wait(uint32_t interval);

/*
 * Product policy of this stack.
 *
 * Constant switches: each gives a fixed answer that the places reading
 * it depend on (UDP only, no server listener of the user-agent group,
 * the call owner and gate offline, STUN sending allowed).
 */
uint32_t sip_product_tx_register_udp_only_v1(void);
bool sip_product_tx_transport_allowed_v1(enum sip_transp tp);
uint32_t sip_product_uas_disabled_v1(void);
uint32_t sip_product_call_tx_owner_offline_v1(void);
uint32_t sip_product_call_tx_gate_offline_v1(void);

/* Outbound allow-list: every datagram the stack sends must pass it. */
enum {
	/* In bytes: 32 KiB, well under the 65507 bytes that one UDP datagram over IPv4 can carry. */
	SIP_PRODUCT_TX_MESSAGE_MAX = 32768
};

/* method_length -1: NUL-terminated.  Byte-exact comparison. */
bool sip_product_tx_method_allowed_v1(const char *method, int method_length);
/* 0 when the datagram from mb's position to its end is an admitted form,
 * else EINVAL, EBADMSG or ENOMEM.  The position is left unchanged. */
int sip_product_tx_message_validate_v1(const struct mbuf *message);

/* Inbound request helpers */
enum sip_product_uas_candidate_v1 {
	/* Being 0, this is also what a zeroed variable holds, so a result that was never set counts as
	   a rejection. */
	SIP_PRODUCT_UAS_CANDIDATE_REJECT = 0,
	SIP_PRODUCT_UAS_CANDIDATE_PLAIN_INITIAL_INVITE = 1,
};

bool sip_product_uas_request_blocked_v1(const struct sip_msg *msg);
/* msg and wire must describe the same datagram. The raw bytes are passed as well because decoded
   slices do not show everything that was on the wire. */
enum sip_product_uas_candidate_v1 sip_product_uas_candidate_classify_v1(
	const struct sip_msg *msg, const uint8_t *wire, size_t wire_size);

/* Opaque records of the call transmit gate and of a call capability;
 * they are kept inside each transport's send dispatcher. */
struct sip_product_call_tx_gate_v1 {
	/* 8192 bytes, declared as 64-bit words for alignment. The size is part of the layout of each
	   dispatcher that embeds it, so the real state has to fit within it. */
	uint64_t private_words[1024];
};

struct sip_product_call_tx_capability_v1 {
	/* 72 bytes. Assigning the struct copies the bytes but takes no lease; each further holder
	   needs sip_product_call_tx_capability_acquire_v1. */
	uint64_t private_words[9];
};

/*
 * Call transmit gate: the per-call state machine inside a transport's send
 * dispatcher that decides whether a datagram of a capability-bound call
 * may leave.  Records start with struct_size and abi_version (1).
 */
enum {
	SIP_PRODUCT_CALL_TX_METHOD_MAX = 8,
	SIP_PRODUCT_CALL_TX_URI_MAX = 512,
	SIP_PRODUCT_CALL_TX_CALL_ID_MAX = 256,
	SIP_PRODUCT_CALL_TX_BRANCH_MAX = 128,
	SIP_PRODUCT_CALL_TX_TAG_MAX = 128,
	/* Roles run from 1 to 5, so a table of this size is indexed by role - 1: BYE, role 5, uses
	   slot 4. */
	SIP_PRODUCT_CALL_TX_ROLE_COUNT = 5,
	SIP_PRODUCT_CALL_TX_SHA256_SIZE = 32,
	SIP_PRODUCT_CALL_TX_ABI_VERSION = 1,
};

#define SIP_PRODUCT_CALL_TX_CAPABILITY_MAGIC 0x43545843u
#define SIP_PRODUCT_CALL_TX_GATE_MAGIC	     0x43545847u

/* Roles of the five call datagrams */
enum sip_product_call_tx_role {
	/* Starts at 1, so a zeroed candidate names no role. */
	SIP_PRODUCT_CALL_TX_ROLE_INVITE = 1,
	SIP_PRODUCT_CALL_TX_ROLE_CANCEL = 2,
	/* The two ACKs are separate roles because SIP treats them differently. This one belongs to the
	   INVITE's transaction and reuses its branch, while the ACK for a 2xx is a transaction of its
	   own with a new branch. */
	SIP_PRODUCT_CALL_TX_ROLE_ACK_NON_2XX = 3,
	SIP_PRODUCT_CALL_TX_ROLE_ACK_2XX = 4,
	SIP_PRODUCT_CALL_TX_ROLE_BYE = 5,
};

enum sip_product_call_tx_state {
	SIP_PRODUCT_CALL_TX_STATE_INIT = 0,
	SIP_PRODUCT_CALL_TX_STATE_ARMED = 1,
	SIP_PRODUCT_CALL_TX_STATE_ACTIVE = 2,
	SIP_PRODUCT_CALL_TX_STATE_CLOSED = 3,
	SIP_PRODUCT_CALL_TX_STATE_POISONED = 4,
};

/* Phases: 1 no INVITE yet, 6 INVITE sent, 2 provisional, 3 final
 * 3xx-6xx, 4 2xx, 5 ACK for the 2xx sent, 7 finished. */
enum sip_product_call_tx_phase {
	/* The numbers do not follow the course of a call, so never compare phases with less-than. An
	   answered call goes 1, 6, 2, 4, 5, 7 and a refused one 1, 6, 3, 7; a test for "at least 4"
	   would wrongly take in INVITE_SENT. */
	SIP_PRODUCT_CALL_TX_PHASE_IDLE = 1,
	SIP_PRODUCT_CALL_TX_PHASE_PROVISIONAL = 2,
	SIP_PRODUCT_CALL_TX_PHASE_FINAL_FAILURE = 3,
	SIP_PRODUCT_CALL_TX_PHASE_FINAL_2XX = 4,
	SIP_PRODUCT_CALL_TX_PHASE_ACKED_2XX = 5,
	SIP_PRODUCT_CALL_TX_PHASE_INVITE_SENT = 6,
	SIP_PRODUCT_CALL_TX_PHASE_FINISHED = 7,
};

struct sip_product_call_tx_candidate_v1 {
	/* With 64-bit pointers: 12 words of 4 bytes, 6 serials of 8, 6 pointer and length pairs of 16,
	   the destination pointer and 24 reserved bytes give 48 + 48 + 96 + 8 + 24 = 224. A new field
	   must come out of reserved or change the version. */
	uint32_t struct_size; /* 224 */
	uint32_t abi_version;
	uint32_t role;
	uint32_t flags;	    /* bit 0: retransmission */
	uint32_t transport; /* 1: UDP */
	uint32_t direction; /* 1: outgoing */
	uint32_t transaction_mode;
	uint32_t phase;
	uint32_t response_class;
	uint32_t prior_actions;
	uint32_t cseq;
	uint32_t retransmission_serial;
	/* Each serial is paired with the expected one, so a datagram left over from an earlier
	   attempt, dialog or transaction can be told from a current one. */
	uint64_t attempt_serial;
	uint64_t expected_attempt_serial;
	uint64_t dialog_serial;
	uint64_t expected_dialog_serial;
	uint64_t transaction_serial;
	uint64_t expected_transaction_serial;
	/* This and the texts below are borrowed byte ranges without a terminating NUL. Always pass the
	   length, and keep the memory alive through the stage call. */
	const uint8_t *method;
	size_t method_size;
	const uint8_t *request_uri;
	size_t request_uri_size;
	const uint8_t *call_id;
	size_t call_id_size;
	const uint8_t *via_branch;
	size_t via_branch_size;
	const uint8_t *from_tag;
	size_t from_tag_size;
	const uint8_t *to_tag;
	size_t to_tag_size;
	const struct sa *destination;
	uint64_t reserved[3];
};

struct sip_product_call_tx_observation_v1 {
	/* 16 bytes of words, 16 of serials, 48 of pointer and length pairs and 24 reserved make 104,
	   again with 64-bit pointers. */
	uint32_t struct_size; /* 104 */
	uint32_t abi_version;
	uint32_t phase;
	uint32_t response_class;
	uint64_t attempt_serial;
	uint64_t dialog_serial;
	const uint8_t *call_id;
	size_t call_id_size;
	const uint8_t *from_tag;
	size_t from_tag_size;
	const uint8_t *to_tag;
	size_t to_tag_size;
	uint64_t reserved[3];
};

struct sip_product_call_tx_snapshot_v1 {
	/* 48 bytes of words, 24 of serials and 24 reserved make 96. Without pointers in it, the size
	   is the same on 32-bit and 64-bit targets. */
	uint32_t struct_size; /* 96 */
	uint32_t abi_version;
	uint32_t state;
	uint32_t phase;
	uint32_t response_class;
	uint32_t prior_actions;
	uint32_t staged;
	uint32_t pending;
	uint32_t locked;
	uint32_t poisoned;
	uint32_t reserved0;
	uint32_t reserved1;
	uint64_t attempt_serial;
	uint64_t dialog_serial;
	uint64_t last_transaction_serial;
	uint64_t reserved[3];
};

struct udp_sock;

int sip_product_call_tx_gate_init_v1(struct sip_product_call_tx_gate_v1 *gate);
int sip_product_call_tx_gate_arm_v1(struct sip_product_call_tx_gate_v1 *gate,
				    uint64_t attempt_serial);
/* Comes before the send: the candidate describes the datagram about to leave, and the gate judges
   it against the phase and serials it holds. */
int sip_product_call_tx_gate_stage_v1(
	struct sip_product_call_tx_gate_v1 *gate,
	const struct sip_product_call_tx_candidate_v1 *candidate);
/* Feeds received replies back to the gate. Without it the phase would stay at INVITE_SENT, and
   later roles that depend on a reply, such as either ACK, would have no basis. */
int sip_product_call_tx_gate_observe_v1(
	struct sip_product_call_tx_gate_v1 *gate,
	const struct sip_product_call_tx_observation_v1 *observation);
int sip_product_call_tx_gate_snapshot_v1(
	const struct sip_product_call_tx_gate_v1 *gate,
	struct sip_product_call_tx_snapshot_v1 *snapshot);
int sip_product_call_tx_gate_lock_udp_v1(
	struct sip_product_call_tx_gate_v1 *gate, struct udp_sock *us);
bool sip_product_call_tx_sa_exact(const struct sa *left,
				  const struct sa *right);

/*
 * Call owner and capabilities: the one owner of a call holds a 72-byte
 * capability; leases of it are carried by the sessions, transactions and
 * requests that send for the call.  Event-loop thread only.
 */
struct sip_product_call_tx_owner_snapshot_v1 {
	/* 14 words of 4 bytes, 6 serials of 8 and 24 reserved bytes make 56 + 48 + 24 = 128. */
	uint32_t struct_size; /* 128 */
	uint32_t abi_version;
	uint32_t state;
	uint32_t holders;
	uint32_t callback_depth;
	uint32_t pending_kind;
	uint32_t staged;
	uint32_t pending;
	uint32_t gate_locked;
	uint32_t gate_poisoned;
	uint32_t gate_phase;
	uint32_t gate_response_class;
	uint32_t gate_prior_actions;
	uint32_t reserved0;
	uint64_t dispatcher_serial;
	uint64_t transport_epoch;
	uint64_t attempt_serial;
	uint64_t dialog_serial;
	uint64_t call_instance_id;
	uint64_t last_transaction_serial;
	uint64_t reserved[3];
};

/* A lease carried through the SIP layers on a call's behalf */
struct sip_product_call_tx_context {
	/* Stored by value, so copying a context duplicates the bytes without a new lease. Use
	   sip_product_call_tx_context_clone instead. */
	struct sip_product_call_tx_capability_v1 capability;
	uint64_t transaction_serial;
	uint32_t retransmission_serial;
	uint32_t role;
	/* Tells whether this context has a lease to give back, so that closing does not release one it
	   never took. */
	bool holder;
};

/* First step of a call: fills in the owner's capability, from which the other leases are acquired.
   Each lease is released by its holder, and the owner is retired last. */
int sip_product_call_tx_owner_begin_v1(
	struct sip *sip, uint64_t attempt_serial, uint64_t dialog_serial,
	uint64_t call_instance_id,
	struct sip_product_call_tx_capability_v1 *capability);
int sip_product_call_tx_capability_acquire_v1(
	struct sip *sip, const struct sip_product_call_tx_capability_v1 *source,
	struct sip_product_call_tx_capability_v1 *acquired);
int sip_product_call_tx_capability_release_v1(
	struct sip *sip, struct sip_product_call_tx_capability_v1 *capability);
/* Needs no capability, as a stack has a single call owner at a time. */
int sip_product_call_tx_owner_retire_v1(struct sip *sip);
int sip_product_call_tx_owner_snapshot_v1(
	struct sip *sip,
	const struct sip_product_call_tx_capability_v1 *capability,
	struct sip_product_call_tx_owner_snapshot_v1 *snapshot);

int sip_product_call_tx_context_init(
	struct sip *sip, struct sip_product_call_tx_context *context,
	const struct sip_product_call_tx_capability_v1 *capability,
	uint32_t role);
/* Gives dst a lease and role of its own, for example role 2 for the CANCEL of an INVITE context.
   Both contexts must then be closed separately. */
int sip_product_call_tx_context_clone(
	struct sip *sip, struct sip_product_call_tx_context *dst,
	const struct sip_product_call_tx_context *src, uint32_t role);
int sip_product_call_tx_context_close(
	struct sip *sip, struct sip_product_call_tx_context *context);
/* The context records no phase, so the caller works it out from the reply and passes it in along
   with the dialog serial. */
int sip_product_call_tx_context_observe(
	struct sip *sip, struct sip_product_call_tx_context *context,
	const struct sip_msg *msg, uint32_t phase, uint64_t dialog_serial);

/* In-dialog request of a capability-bound call: numeric host, UDP, no
 * DNS, no failover, no authentication; the context's role decides the
 * method (1 INVITE, 5 BYE through a transaction, 4 ACK stateless). */
int sip_drequestf_product_call(struct sip_request **reqp, struct sip *sip,
			       bool stateful, const char *met,
			       struct sip_dialog *dlg, uint32_t cseq,
			       struct sip_auth *auth, sip_send_h *sendh,
			       sip_resp_h *resph, void *arg,
			       struct sip_product_call_tx_context *ctx,
			       const char *fmt, ...);

/* method must name the same method as the request line in mb, and context supplies the lease and
   role under which the datagram is judged. */
int sip_transp_send_product_call(struct sip *sip, enum sip_transp tp,
				 const struct sa *dst, const char *method,
				 struct mbuf *mb, sip_conn_h *connh, void *arg,
				 struct sip_product_call_tx_context *context);

#endif
