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

/* Server transactions */
int  sip_strans_init(struct sip *sip, uint32_t sz);
int  sip_strans_debug(struct re_printf *pf, const struct sip *sip);

/* Digest authentication: appends one Authorization or
 * Proxy-Authorization header per known realm */
int  sip_auth_encode(struct mbuf *mb, struct sip_auth *auth, const char *met,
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
	static const uint16_t defport[SIP_TRANSPC] = {
		5060, 5060, 5061, 80, 443
	};

	if (port || tp < 0 || tp >= SIP_TRANSPC)
		return port;

	return defport[tp];
}

static inline const char *sip_tp_param(enum sip_transp tp)
{
	switch (tp) {

	case SIP_TRANSP_UDP: return "";
	case SIP_TRANSP_TCP: return ";transport=tcp";
	case SIP_TRANSP_TLS: return ";transport=tls";
	case SIP_TRANSP_WS:  return ";transport=ws";
	case SIP_TRANSP_WSS: return ";transport=wss";
	default:             return "";
	}
}

/*
 * Finds parameter `name` (case-insensitive) in a ";a=b;c" list.  On a
 * match *span covers ";name[=value]" and *val the value (may be empty).
 */
bool sip_param_find(const struct pl *params, const char *name,
		    struct pl *span, struct pl *val);

#endif
