/*
 * SIP transports: UDP only.
 *
 * Each UDP transport owns its socket and a send dispatcher; the socket is
 * locked to the dispatcher for its whole life, so every datagram leaves
 * through sip_transp_send and is checked once more under the socket's
 * mutex right before sendto.  Connection-oriented transports cannot be
 * created; their names and helpers remain for the code that formats URIs
 * and Via headers.
 */
#include <stdarg.h>
#include <string.h>
#include <strings.h>
#include <stdio.h>
#include "sip.h"

struct sip_ccert {
	struct le he;
	char *file;
};

static bool udp_only(void)
{
	return sip_product_tx_register_udp_only_v1() == 1;
}

static void transp_destructor(void *arg)
{
	struct sip_transport *transp = arg;

	/* The dispatcher stops sending before the socket stops delivering;
	 * the socket keeps its own reference to the dispatcher until it is
	 * freed itself. */
	if (transp->product_dispatcher)
		(void)product_call_tx_dispatcher_retire(
			transp->product_dispatcher);

	if (transp->sock)
		udp_handler_set(transp->sock, NULL, NULL);

	list_unlink(&transp->le);
	hash_flush(transp->ht_ccert);
	mem_deref(transp->ht_ccert);
	mem_deref(transp->sock);
	mem_deref(transp->product_dispatcher);
}

/* True when the Content-Length value is a number larger than the bytes
 * that follow the header block; a missing or non-numeric value is left to
 * the layers above, as before. */
static bool body_truncated(const struct sip_msg *msg, size_t body_left)
{
	const struct pl *v = &msg->clen;
	uint64_t n = 0;

	if (!pl_isset(v))
		return false;

	for (size_t i = 0; i < v->l; i++) {
		if (v->p[i] < '0' || v->p[i] > '9')
			return false;
	}

	for (size_t i = 0; i < v->l; i++) {
		n = n * 10 + (uint64_t)(v->p[i] - '0');
		if (n > body_left)
			return true;
	}

	return false;
}

static void udp_recv_handler(const struct sa *src, struct mbuf *mb, void *arg)
{
	struct sip_transport *transp = arg;
	struct stun_unknown_attr ua;
	struct stun_msg *stun_msg;
	struct sip_msg *msg;
	struct sip *sip;
	size_t pos;
	int err;

	if (mbuf_get_left(mb) <= 4)
		return;

	/* STUN on the SIP port: responses complete the stack's own STUN
	 * transactions; nothing is ever answered. */
	pos = mb->pos;
	if (0 == stun_msg_decode(&stun_msg, mb, &ua)) {
		if (stun_msg_method(stun_msg) == STUN_METHOD_BINDING) {
			switch (stun_msg_class(stun_msg)) {
			case STUN_CLASS_SUCCESS_RESP:
			case STUN_CLASS_ERROR_RESP:
				(void)stun_ctrans_recv(transp->sip->stun,
						       stun_msg, &ua);
				break;

			default:
				break;
			}
		}

		mem_deref(stun_msg);
		return;
	}
	mb->pos = pos;

	err = sip_msg_decode(&msg, mb);
	if (err) {
		(void)re_fprintf(stderr, "sip: msg decode err: %m\n", err);
		return;
	}

	/* On UDP a datagram that ends before its declared body is broken
	 * (or was cut by the receive buffer): nobody sees it and nothing is
	 * answered.  Bytes beyond the declared body are ignored as before. */
	if (body_truncated(msg, mbuf_get_left(mb))) {
		mem_deref(msg);
		return;
	}

	msg->sock = mem_ref(transp->sock);
	msg->src = *src;
	msg->dst = transp->laddr;
	msg->tp = SIP_TRANSP_UDP;
	sa_set_scopeid(&msg->src, sa_scopeid(&transp->laddr));

	/* A listener may close the stack while it handles the message. */
	sip = mem_ref(transp->sip);
	sip_recv(sip, msg, 0);
	mem_deref(msg);
	mem_deref(sip);
}

static int udp_transp_add(struct sip *sip, const struct sa *laddr)
{
	struct sip_transport *transp;
	int err;

	if (!sip || !laddr || !sa_isset(laddr, SA_ADDR))
		return EINVAL;

	transp = mem_zalloc(sizeof(*transp), transp_destructor);
	if (!transp)
		return ENOMEM;

	transp->sip = sip;
	transp->tp = SIP_TRANSP_UDP;
	transp->tos = sip->tos;

	err = udp_listen(&transp->sock, laddr, udp_recv_handler, transp);
	if (err)
		goto out;

	err = product_call_tx_dispatcher_alloc(&transp->product_dispatcher);
	if (err)
		goto out;

	transp->product_dispatcher->socket_identity = (uintptr_t)transp->sock;

	err = udp_product_direct_send_lock_v3(
		transp->sock, product_call_tx_dispatcher_preflight,
		product_call_tx_dispatcher_complete,
		(struct udp_product_direct_send_owner *)
			transp->product_dispatcher);
	if (err) {
		err = EACCES;
		goto out;
	}

	err = udp_local_get(transp->sock, &transp->laddr);
	if (err)
		goto out;

	/* The stack's type of service holds for every transport, also one
	 * added after it was set. */
	if (sip->tos)
		(void)udp_settos(transp->sock, sip->tos);

	list_append(&sip->transpl, &transp->le, transp);

out:
	if (err)
		mem_deref(transp);

	return err;
}

static int transp_add_checked(struct sip *sip, enum sip_transp tp,
			      const struct sa *laddr)
{
	if (!udp_only())
		return EPROTO;

	if (!sip_product_tx_transport_allowed_v1(tp))
		return EACCES;

	return udp_transp_add(sip, laddr);
}

int sip_transp_add(struct sip *sip, enum sip_transp tp, const struct sa *laddr,
		   ...)
{
	return transp_add_checked(sip, tp, laddr);
}

int sip_transp_add_sock(struct sip *sip, enum sip_transp tp, bool listen,
			const struct sa *laddr, ...)
{
	(void)listen;

	return transp_add_checked(sip, tp, laddr);
}

int sip_transp_add_websock(struct sip *sip, enum sip_transp tp,
			   const struct sa *laddr, bool server,
			   const char *cert, struct tls *tls)
{
	(void)sip;
	(void)tp;
	(void)laddr;
	(void)server;
	(void)cert;
	(void)tls;

	if (!udp_only())
		return EPROTO;

	return EACCES;
}

static void ccert_destructor(void *arg)
{
	struct sip_ccert *ccert = arg;

	hash_unlink(&ccert->he);
	mem_deref(ccert->file);
}

int sip_transp_add_ccert(struct sip *sip, const struct uri *uri,
			 const char *ccertfile)
{
	char *key = NULL;
	uint32_t hsh;
	struct le *le;
	int err;

	if (!sip || !uri || !ccertfile)
		return EINVAL;

	err = re_sdprintf(&key, "\"%r\" <%r:%r@%r:%d>", &uri->user,
			  &uri->scheme, &uri->user, &uri->host, uri->port);
	if (err)
		return err;

	hsh = hash_joaat_str(key);
	mem_deref(key);

	/* Client certificates belong to TLS transports only. */
	for (le = list_head(&sip->transpl); le; le = le->next) {
		struct sip_transport *transp = le->data;
		struct sip_ccert *ccert;

		if (transp->tp != SIP_TRANSP_TLS || !transp->ht_ccert)
			continue;

		ccert = mem_zalloc(sizeof(*ccert), ccert_destructor);
		if (!ccert)
			return ENOMEM;

		err = str_dup(&ccert->file, ccertfile);
		if (err) {
			mem_deref(ccert);
			return err;
		}

		hash_append(transp->ht_ccert, hsh, &ccert->he, ccert);
	}

	return 0;
}

void sip_transp_flush(struct sip *sip)
{
	if (!sip)
		return;

	hash_flush(sip->ht_conn);
	hash_flush(sip->ht_conncfg);
	list_flush(&sip->transpl);
}

int sip_transp_init(struct sip *sip, uint32_t sz)
{
	int err;

	if (!sip)
		return EINVAL;

	err = hash_alloc(&sip->ht_conn, sz);
	if (err)
		return err;

	return hash_alloc(&sip->ht_conncfg, sz);
}

/* The transport of tp that the system would send from towards dst. */
static struct sip_transport *transp_find(const struct sip *sip,
					 enum sip_transp tp,
					 const struct sa *dst)
{
	struct sip_transport *fallback = NULL;
	const int af = dst ? sa_af(dst) : 0;
	const bool has_addr = dst && sa_isset(dst, SA_ADDR);
	struct le *le;

	if (!sip)
		return NULL;

	for (le = list_head(&sip->transpl); le; le = le->next) {
		struct sip_transport *transp = le->data;
		struct sa dsttmp, src;

		if (transp->tp != tp)
			continue;

		if (af && sa_af(&transp->laddr) != af)
			continue;

		if (!has_addr)
			return transp;

		if (sa_is_linklocal(&transp->laddr) != sa_is_linklocal(dst))
			continue;

		if (!fallback)
			fallback = transp;

		dsttmp = *dst;
		sa_set_scopeid(&dsttmp, sa_scopeid(&transp->laddr));

		if (net_dst_source_addr_get(&dsttmp, &src))
			continue;

		if (sa_cmp(&src, &transp->laddr, SA_ADDR))
			return transp;
	}

	return fallback;
}

int sip_transp_laddr(struct sip *sip, struct sa *laddr, enum sip_transp tp,
		     const struct sa *dst)
{
	const struct sip_transport *transp;

	if (!sip || !laddr)
		return EINVAL;

	transp = transp_find(sip, tp, dst);
	if (!transp)
		return EPROTONOSUPPORT;

	*laddr = transp->laddr;

	/* A configured source port applies to connections only. */
	if (tp != SIP_TRANSP_UDP && dst) {
		const struct sip_conncfg *cfg = sip_conncfg_find(sip, dst);

		if (cfg && cfg->srcport)
			sa_set_port(laddr, cfg->srcport);
	}

	return 0;
}

int sip_transp_send(struct sip_connqent **qentp, struct sip *sip, void *sock,
		    enum sip_transp tp, const struct sa *dst, char *host,
		    const char *method, struct mbuf *mb, sip_conn_h *connh,
		    sip_transp_h *transph, void *arg)
{
	struct sip_transport *transp;
	struct sa dstc, laddr;
	int err;

	(void)qentp;
	(void)host;
	(void)transph;

	if (!udp_only())
		return EPROTO;

	if (!sip_product_tx_transport_allowed_v1(tp))
		return EACCES;

	if (sock || !sip_product_tx_method_allowed_v1(method, -1))
		return EACCES;

	if (!dst || !mb || !sip)
		return EINVAL;

	dstc = *dst;
	if (sa_af(&dstc) == AF_INET6 && sa_is_linklocal(&dstc)) {
		err = sip_transp_laddr(sip, &laddr, tp, &dstc);
		if (err)
			return err;

		sa_set_scopeid(&dstc, sa_scopeid(&laddr));
	}

	if (tp != SIP_TRANSP_UDP)
		return EPROTONOSUPPORT;

	err = sip_transp_laddr(sip, &laddr, tp, dst);
	if (err)
		return err;

	if (connh) {
		err = connh(&laddr, dst, mb, arg);
		if (err)
			return err;
	}

	transp = transp_find(sip, SIP_TRANSP_UDP, &dstc);
	if (!transp)
		return EPROTONOSUPPORT;

	err = sip_product_tx_message_validate_v1(mb);
	if (err)
		return err;

	return udp_product_direct_send_v1(transp->sock, &dstc, mb);
}

bool sip_transp_supported(struct sip *sip, enum sip_transp tp, int af)
{
	struct le *le;

	if (!sip)
		return false;

	for (le = list_head(&sip->transpl); le; le = le->next) {
		const struct sip_transport *transp = le->data;

		if (transp->tp != tp)
			continue;

		if (af && sa_af(&transp->laddr) != af)
			continue;

		return true;
	}

	return false;
}

int sip_transp_set_default(struct sip *sip, enum sip_transp tp)
{
	if (!sip)
		return EINVAL;

	sip->tp_def = tp;

	return 0;
}

bool sip_transp_isladdr(const struct sip *sip, enum sip_transp tp,
			const struct sa *laddr)
{
	struct le *le;

	if (!sip || !laddr)
		return false;

	for (le = list_head(&sip->transpl); le; le = le->next) {
		const struct sip_transport *transp = le->data;

		if (tp != SIP_TRANSP_NONE && transp->tp != tp)
			continue;

		if (sa_cmp(&transp->laddr, laddr, SA_ALL))
			return true;
	}

	return false;
}

const char *sip_transp_name(enum sip_transp tp)
{
	switch (tp) {
	case SIP_TRANSP_UDP:
		return "UDP";
	case SIP_TRANSP_TCP:
		return "TCP";
	case SIP_TRANSP_TLS:
		return "TLS";
	case SIP_TRANSP_WS:
		return "WS";
	case SIP_TRANSP_WSS:
		return "WSS";
	default:
		return "???";
	}
}

const char *sip_transp_srvid(enum sip_transp tp)
{
	switch (tp) {
	case SIP_TRANSP_UDP:
		return "_sip._udp";
	case SIP_TRANSP_TCP:
		return "_sip._tcp";
	case SIP_TRANSP_TLS:
		return "_sips._tcp";
	default:
		return "???";
	}
}

const char *sip_transp_param(enum sip_transp tp)
{
	return sip_tp_param(tp);
}

enum sip_transp sip_transp_decode(const struct pl *pl)
{
	static const char *names[SIP_TRANSPC] = {"udp", "tcp", "tls", "ws",
						 "wss"};

	for (int tp = 0; tp < SIP_TRANSPC; tp++) {
		if (0 == pl_strcasecmp(pl, names[tp]))
			return (enum sip_transp)tp;
	}

	return SIP_TRANSP_NONE;
}

bool sip_transp_reliable(enum sip_transp tp)
{
	return sip_tp_reliable(tp);
}

uint16_t sip_transp_port(enum sip_transp tp, uint16_t port)
{
	return sip_tp_port(tp, port);
}

int sip_settos(struct sip *sip, uint8_t tos)
{
	struct le *le;
	int err = 0;

	if (!sip)
		return EINVAL;

	sip->tos = tos;

	for (le = list_head(&sip->transpl); le; le = le->next) {
		struct sip_transport *transp = le->data;
		int e;

		transp->tos = tos;

		if (transp->tp != SIP_TRANSP_UDP)
			continue;

		e = udp_settos(transp->sock, tos);
		if (e && !err)
			err = e;
	}

	return err;
}

void sip_transp_rmladdr(struct sip *sip, const struct sa *laddr)
{
	struct le *le;

	if (!sip || !laddr)
		return;

	le = list_head(&sip->transpl);
	while (le) {
		struct sip_transport *transp = le->data;

		le = le->next;

		if (sa_cmp(&transp->laddr, laddr, SA_ADDR))
			mem_deref(transp);
	}
}

struct tcp_conn *sip_msg_tcpconn(const struct sip_msg *msg)
{
	(void)msg;

	/* Every message of this stack arrives over UDP. */
	return NULL;
}

/* Keepalives over connections never start on a UDP-only stack. */
int sip_keepalive_tcp(struct sip_keepalive *ka, void *conn, uint32_t interval)
{
	(void)ka;
	(void)conn;
	(void)interval;

	return EACCES;
}

int sip_transp_debug(struct re_printf *pf, const struct sip *sip)
{
	bool used[SIP_TRANSPC] = {false};
	bool any = false;
	struct le *le;
	int err = 0;

	if (!sip)
		return 0;

	for (le = list_head(&sip->transpl); le; le = le->next) {
		const struct sip_transport *transp = le->data;

		if (transp->tp >= 0 && transp->tp < SIP_TRANSPC) {
			used[transp->tp] = true;
			any = true;
		}
	}

	err |= re_hprintf(pf, "transports:\n");
	for (int tp = 0; tp < SIP_TRANSPC; tp++) {
		if (!any || used[tp])
			err |= re_hprintf(pf, "  %s\n",
					  sip_transp_name((enum sip_transp)tp));
	}

	err |= re_hprintf(pf, "transport sockets:\n");
	for (le = list_head(&sip->transpl); le; le = le->next) {
		const struct sip_transport *transp = le->data;

		if (!sa_port(&transp->laddr))
			continue;

		err |= re_hprintf(pf, "  %J (%s)\n", &transp->laddr,
				  sip_transp_name(transp->tp));
	}

	/* No connection is ever made on this stack. */
	err |= re_hprintf(pf, "connections:\n");

	err |= re_hprintf(pf, "connection configurations:\n");
	for (uint32_t i = 0; sip->ht_conncfg && i < hash_bsize(sip->ht_conncfg);
	     i++) {
		for (le = list_head(hash_list(sip->ht_conncfg, i)); le;
		     le = le->next) {
			const struct sip_conncfg *cfg = le->data;

			err |= re_hprintf(pf, "  TCP source port  %u\n",
					  cfg->srcport);
		}
	}

	return err;
}
