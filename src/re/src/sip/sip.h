/*
 * SIP stack internals shared by the files of the sip module.
 *
 * The stack object and its listeners are laid out here so that the
 * transaction, reply and transport code all see the same structure.
 */
#ifndef ZT_SIP_INTERNAL_H__
#define ZT_SIP_INTERNAL_H__

#include <re.h>

struct sip_product_tx_dispatcher;
struct stun;
struct websock;

struct sip {
	struct list transpl;
	struct list lsnrl;
	struct list reql;
	struct hash *ht_ctrans;
	struct hash *ht_strans;
	struct hash *ht_strans_mrg;
	struct hash *ht_conn;
	struct hash *ht_udpconn;
	struct hash *ht_conncfg;
	struct dnsc *dnsc;
	struct stun *stun;
	struct websock *websock;
	char *software;
	sip_exit_h *exith;
	sip_trace_h *traceh;
	void *arg;
	bool closing;
	uint8_t tos;
	enum sip_transp tp_def;
	struct sip_product_tx_dispatcher *product_call_tx_dispatcher;
};

struct sip_lsnr {
	struct le le;
	struct sip_lsnr **lsnrp;
	sip_msg_h *msgh;
	void *arg;
	bool req;
};

static inline void sip_pl_set(struct pl *pl, const char *p, size_t l)
{
	pl->p = p;
	pl->l = l;
}

struct sip_connqent;

/* One UDP transport: its socket is locked to its send dispatcher. */
struct sip_transport {
	struct le le;
	struct sa laddr;
	struct sip *sip;
	struct hash *ht_ccert;
	void *tls;
	struct sip_product_tx_dispatcher *product_dispatcher;
	struct udp_sock *sock;
	enum sip_transp tp;
	uint8_t tos;
	void *http_cli;
	void *http_sock;
};

typedef void(sip_transp_h)(int err, void *arg);

/* Transports */
int sip_transp_init(struct sip *sip, uint32_t sz);
int sip_transp_send(struct sip_connqent **qentp, struct sip *sip, void *sock,
		    enum sip_transp tp, const struct sa *dst, char *host,
		    const char *method, struct mbuf *mb, sip_conn_h *connh,
		    sip_transp_h *transph, void *arg);
int sip_transp_debug(struct re_printf *pf, const struct sip *sip);

/* The line rules every outgoing datagram must meet */
bool sip_product_tx_wire_form_ok(const uint8_t *p, size_t n);

/* Receive dispatch: the inbound request filter, then the listeners */
void sip_recv(struct sip *sip, const struct sip_msg *msg, size_t start);

/* Keepalives (none is ever created on this stack) */
struct sip_keepalive {
	struct le le;
	struct sip_keepalive **kap;
	sip_keepalive_h *kah;
	void *arg;
};

void sip_keepalive_signal(struct list *kal, int err);

/* Requests and client transactions */
struct sip_ctrans;

void sip_request_close(struct sip *sip);
void sip_request_close_sent_byes(struct sip *sip);
int sip_ctrans_request(struct sip_ctrans **ctp, struct sip *sip,
		       enum sip_transp tp, const struct sa *dst, char *met,
		       char *branch, char *host, struct mbuf *mb,
		       sip_conn_h *connh, sip_resp_h *resph, void *arg);
int sip_ctrans_request_product_call(
	struct sip_ctrans **ctp, struct sip *sip, enum sip_transp tp,
	const struct sa *dst, char *met, char *branch, char *host,
	struct mbuf *mb, sip_conn_h *connh, sip_resp_h *resph, void *arg,
	const struct sip_product_call_tx_context *ctx);
int sip_ctrans_cancel(struct sip_ctrans *ct);
int sip_drequest_product_call_ack(struct mbuf **sentp, struct sip *sip,
				  struct sip_dialog *dlg, uint32_t cseq,
				  sip_send_h *sendh, void *arg,
				  struct sip_product_call_tx_context *ctx);
int sip_ctrans_init(struct sip *sip, uint32_t sz);
int sip_ctrans_debug(struct re_printf *pf, const struct sip *sip);

/*
 * Product hooks of the feature layer.  Each one is optional: the stack
 * tests for it and behaves as if it said "no" when it is absent.
 */
bool sip_product_blind_method_v1(const char *method, int method_length)
	__attribute__((weak, visibility("hidden")));
bool sip_product_blind_validate_v1(const struct sip_msg *msg)
	__attribute__((weak, visibility("hidden")));
bool sip_product_blind_receive_v1(const struct sip_msg *msg)
	__attribute__((weak, visibility("hidden")));
bool sipsess_product_reinvite_match_v1(struct sip *sip, sip_msg_h *msgh,
				       void *arg, const struct sip_msg *msg)
	__attribute__((weak, visibility("hidden")));
/* Session sockets hear of a graceful close through their listeners. */
void sipsess_stack_closing(struct sip *sip, sip_msg_h *msgh, void *arg)
	__attribute__((weak, visibility("hidden")));

/*
 * Send dispatcher: one per UDP transport, the only client of its
 * socket's direct-send lock.
 */
enum {
	SIP_PRODUCT_CALL_TX_DISPATCHER_MAGIC = 0x43545844,
	SIP_PRODUCT_CALL_TX_MAX_LEASES = 32,
};

enum product_call_tx_pending_kind {
	PRODUCT_CALL_TX_PENDING_NONE = 0,
	PRODUCT_CALL_TX_PENDING_REGISTER = 1,
	PRODUCT_CALL_TX_PENDING_CALL = 2,
};

enum product_call_tx_dispatcher_state {
	PRODUCT_CALL_TX_DISPATCHER_IDLE = 0,
	PRODUCT_CALL_TX_DISPATCHER_OWNED = 1,
	PRODUCT_CALL_TX_DISPATCHER_ACTIVE = 2,
	PRODUCT_CALL_TX_DISPATCHER_DONE = 3,
	PRODUCT_CALL_TX_DISPATCHER_POISONED = 4,
	PRODUCT_CALL_TX_DISPATCHER_RETIRED = 5,
};

struct sip_product_tx_dispatcher {
	struct sip_product_call_tx_gate_v1 gate;
	struct sip_product_call_tx_capability_v1 capability;
	uint64_t dispatcher_serial;
	uint64_t transport_epoch;
	uint64_t next_owner_serial;
	uint64_t active_leases[SIP_PRODUCT_CALL_TX_MAX_LEASES];
	uintptr_t socket_identity;
	uint32_t magic;
	uint32_t state;
	uint32_t holders;
	uint32_t callback_depth;
	uint32_t pending_kind;
};

int product_call_tx_dispatcher_alloc(struct sip_product_tx_dispatcher **dp);
int product_call_tx_dispatcher_preflight(struct udp_sock *us,
					 const struct sa *dst,
					 const struct mbuf *mb, void *arg);
int product_call_tx_dispatcher_complete(struct udp_sock *us, int send_error,
					void *arg);
int product_call_tx_dispatcher_retire(struct sip_product_tx_dispatcher *d);
bool product_call_tx_dispatcher_sync_gate_poison(
	struct sip_product_tx_dispatcher *d);
bool product_call_tx_dispatcher_valid(const struct sip_product_tx_dispatcher *d);
int product_call_tx_serial_draw(uint64_t *serial);

/*
 * The dispatcher's view of its call transmit gate.  Until a call owner
 * has begun on the transport, the gate block is all zero and cannot be
 * read.
 */
struct product_call_tx_gate_view {
	uint32_t state;
	uint32_t phase;
	uint32_t response_class;
	uint32_t prior_actions;
	uint64_t attempt_serial;
	uint64_t dialog_serial;
	uint64_t last_transaction_serial;
	bool staged;
	bool pending;
	bool locked;
	bool poisoned;
};

int product_call_tx_gate_read(const struct sip_product_tx_dispatcher *d,
			      struct product_call_tx_gate_view *view);
int product_call_tx_gate_preflight(struct sip_product_tx_dispatcher *d,
				   struct udp_sock *us, const struct sa *dst,
				   const struct mbuf *mb);
int product_call_tx_gate_complete(struct sip_product_tx_dispatcher *d,
				  struct udp_sock *us, int send_error);
void product_call_tx_gate_clear_staged(struct sip_product_tx_dispatcher *d);

/* The gate block itself (gate.c) */
int product_call_tx_gate_bind(struct sip_product_call_tx_gate_v1 *g,
			      uintptr_t sock, bool need_staged);
int product_call_tx_gate_unbind(struct sip_product_call_tx_gate_v1 *g,
				uintptr_t sock);
void product_call_tx_gate_clear_staged_block(
	struct sip_product_call_tx_gate_v1 *g);
int product_call_tx_gate_preflight_block(struct sip_product_call_tx_gate_v1 *g,
					 struct udp_sock *us,
					 const struct sa *dst,
					 const struct mbuf *mb);
int product_call_tx_gate_complete_block(struct sip_product_call_tx_gate_v1 *g,
					struct udp_sock *us, int send_error);
const char *product_call_tx_role_method(uint32_t role);
uint32_t product_call_tx_role_mode(uint32_t role);
bool product_call_tx_dest_valid(const struct sa *sa);

/* Strict parser of a call datagram (gate_wire.c) */
struct product_call_tx_bytes {
	const uint8_t *p;
	size_t n;
};

struct product_call_tx_wire_view {
	struct product_call_tx_bytes method;
	struct product_call_tx_bytes request_uri;
	struct product_call_tx_bytes via_branch;
	struct product_call_tx_bytes from_tag;
	struct product_call_tx_bytes to_tag;
	struct product_call_tx_bytes call_id;
	struct product_call_tx_bytes cseq_method;
	uint32_t cseq;
	size_t body_offset;
	size_t body_size;
	const uint8_t *body;
	bool content_type_sdp;
};

int product_call_tx_wire_parse(const uint8_t *buf, size_t n,
			       struct product_call_tx_wire_view *v);
/* CSeq, method, Request-URI, Call-ID, branch and tags as parsed */
void product_call_tx_candidate_identity(
	struct sip_product_call_tx_candidate_v1 *c,
	const struct product_call_tx_wire_view *v);
bool product_call_tx_visible(const uint8_t *p, size_t n);

/* SHA-256 over at most one datagram (sha256.c) */
int product_call_tx_sha256(const uint8_t *data, size_t len,
			   uint8_t digest[SIP_PRODUCT_CALL_TX_SHA256_SIZE]);
int product_call_tx_sha256_selftest(void);
/* Present only in a test build that checks the failing self-test */
bool product_call_tx_sha256_selftest_fault(void)
	__attribute__((weak, visibility("hidden")));

/* Capabilities (owner.c) */
bool product_call_tx_capability_valid(
	const struct sip_product_call_tx_capability_v1 *cap);

/* Server transactions */
int sip_strans_init(struct sip *sip, uint32_t sz);
int sip_strans_debug(struct re_printf *pf, const struct sip *sip);

/* Digest authentication: appends one Authorization or
 * Proxy-Authorization header per known realm */
int sip_auth_encode(struct mbuf *mb, struct sip_auth *auth, const char *met,
		    const char *uri);

/* Header ids */
enum sip_hdrid sip_hdrid_of(const char *name, size_t len);

/*
 * Transport facts the message helpers need.  They are kept local so that
 * these files do not depend on the transport code.
 */
static inline bool sip_tp_reliable(enum sip_transp tp)
{
	return tp > SIP_TRANSP_UDP && tp < SIP_TRANSPC;
}

static inline uint16_t sip_tp_port(enum sip_transp tp, uint16_t port)
{
	static const uint16_t defport[SIP_TRANSPC] = {5060, 5060, 5061, 80,
						      443};

	if (port || tp < 0 || tp >= SIP_TRANSPC)
		return port;

	return defport[tp];
}

static inline const char *sip_tp_param(enum sip_transp tp)
{
	switch (tp) {
	case SIP_TRANSP_UDP:
		return "";
	case SIP_TRANSP_TCP:
		return ";transport=tcp";
	case SIP_TRANSP_TLS:
		return ";transport=tls";
	case SIP_TRANSP_WS:
		return ";transport=ws";
	case SIP_TRANSP_WSS:
		return ";transport=wss";
	default:
		return "";
	}
}

/*
 * Finds parameter `name` (case-insensitive) in a ";a=b;c" list.  On a
 * match *span covers ";name[=value]" and *val the value (may be empty).
 */
bool sip_param_find(const struct pl *params, const char *name, struct pl *span,
		    struct pl *val);

/* libre's uri_decode, with a quick path for plain SIP URIs; same result. */
int sip_uri_decode(struct uri *uri, const struct pl *pl);

#endif
