/*
 * SIP requests: checks, transport choice, DNS resolution with failover,
 * one client transaction per attempt, CANCEL and loop detection.
 *
 * A request is reference counted with a single reference.  While it is
 * in progress that reference is shared: the request ends itself (clearing
 * the owner's pointer) when its outcome is known, and the owner may let
 * go of it earlier, which aborts it.  An INVITE that already heard a
 * provisional response then stays alive on its own until its CANCEL has
 * done its work.
 */
#include <string.h>
#include "sip.h"

enum {
	CALLER_PART_SIZE = 2048,
	ATTEMPT_SIZE = 1024,
	SENDH_HDRS_SIZE = 256,
};

struct sip_request {
	struct le le;
	struct list cachel;
	struct list addrl;
	struct list srvl;
	struct sip_request **reqp;
	struct sip_ctrans *ct;
	struct dns_query *dnsq;
	struct dns_query *dnsq2;
	struct sip *sip;
	struct sip_product_call_tx_context product_call;
	struct sip_product_call_tx_context *product_call_result;
	struct mbuf **product_call_sent;
	char *met;
	char *uri;
	char *host;
	char *branch;
	struct mbuf *mb;
	sip_send_h *sendh;
	sip_resp_h *resph;
	void *arg;
	size_t sortkey;
	enum sip_transp tp;
	bool tp_selected;
	bool stateful;
	bool canceled;
	bool provrecv;
	uint16_t port;
	uint16_t srcport;
	int dns_err;
};

static int request_next(struct sip_request *req);

static bool udp_only(void)
{
	return sip_product_tx_register_udp_only_v1() == 1;
}

static void release_parts(struct sip_request *req)
{
	list_unlink(&req->le);
	req->dnsq = mem_deref(req->dnsq);
	req->dnsq2 = mem_deref(req->dnsq2);
	req->ct = mem_deref(req->ct);
	list_flush(&req->cachel);
	list_flush(&req->addrl);
	list_flush(&req->srvl);
	req->met = mem_deref(req->met);
	req->uri = mem_deref(req->uri);
	req->host = mem_deref(req->host);
	req->branch = mem_deref(req->branch);
	req->mb = mem_deref(req->mb);
}

static void destructor(void *arg)
{
	struct sip_request *req = arg;

	if (req->reqp && req->stateful) {
		/* The owner let go of a request in progress: abort it.  An
		 * INVITE that heard a provisional response keeps itself
		 * alive for its CANCEL; everything else ends now, or it
		 * would linger until the stack closes. */
		req->reqp = NULL;
		req->sendh = NULL;
		req->resph = NULL;

		sip_request_cancel(req);

		if (req->ct) {
			mem_ref(req);
			return;
		}
	}

	/* A call's request gives its lease back first; one that cannot
	 * stays alive rather than leave the lease behind. */
	if (req->product_call.holder &&
	    sip_product_call_tx_context_close(req->sip, &req->product_call)) {
		mem_ref(req);
		return;
	}

	release_parts(req);
}

/* Ends the request with its one outcome. */
static void terminate(struct sip_request *req, int err,
		      const struct sip_msg *msg)
{
	sip_resp_h *resph = req->resph;
	void *arg = req->arg;

	if (req->reqp) {
		*req->reqp = NULL;
		req->reqp = NULL;
	}

	list_unlink(&req->le);
	req->sendh = NULL;
	req->resph = NULL;

	if (resph)
		resph(err, msg, arg);

	mem_deref(req);
}

/* Method allowed, ACK stateless and everything else stateful, transport
 * allowed. */
static int request_check(const char *met, int metl, bool stateful,
			 enum sip_transp tp)
{
	bool ack;

	if (!sip_product_tx_method_allowed_v1(met, metl))
		return EACCES;

	ack = (metl == -1) ? !strcmp(met, "ACK")
			   : (metl == 3 && !memcmp(met, "ACK", 3));
	if (ack == stateful)
		return EACCES;

	if (tp != SIP_TRANSP_NONE && !sip_product_tx_transport_allowed_v1(tp))
		return EACCES;

	return 0;
}

static bool tp_usable(struct sip *sip, enum sip_transp tp)
{
	return sip_product_tx_transport_allowed_v1(tp) &&
	       sip_transp_supported(sip, tp, AF_UNSPEC);
}

static int transport_select(struct sip *sip, const struct uri *route,
			    enum sip_transp given, enum sip_transp *tpp,
			    bool *explicitp)
{
	enum sip_transp tp = SIP_TRANSP_NONE;
	bool expl = false;
	struct pl pl;

	if (!sip || !route)
		return EINVAL;

	if (pl_strcasecmp(&route->scheme, "sip"))
		return EACCES;

	if (given != SIP_TRANSP_NONE) {
		tp = given;
		expl = true;
	}
	else if (0 == msg_param_decode(&route->params, "transport", &pl)) {
		tp = sip_transp_decode(&pl);
		if (tp == SIP_TRANSP_NONE)
			return EPROTONOSUPPORT;
		if (!sip_product_tx_transport_allowed_v1(tp))
			return EACCES;
		if (!sip_transp_supported(sip, tp, AF_UNSPEC))
			return EPROTONOSUPPORT;
		expl = true;
	}
	else if (sip->tp_def != SIP_TRANSP_NONE &&
		 tp_usable(sip, sip->tp_def)) {
		tp = sip->tp_def;
	}
	else {
		for (int i = SIP_TRANSP_UDP; i < SIP_TRANSPC; i++) {
			if (tp_usable(sip, (enum sip_transp)i)) {
				tp = (enum sip_transp)i;
				break;
			}
		}
		if (tp == SIP_TRANSP_NONE)
			return EPROTONOSUPPORT;
	}

	if (!sip_product_tx_transport_allowed_v1(tp))
		return EACCES;

	*tpp = tp;
	*explicitp = expl;

	return 0;
}

/* Builds the whole message on every transmission of the attempt. */
static int connect_handler(struct sa *src, const struct sa *dst,
			   struct mbuf *mb, void *arg)
{
	struct sip_request *req = arg;
	struct mbuf *hdrs = NULL, *cont = NULL;
	int err;

	mbuf_rewind(mb);

	hdrs = mbuf_alloc(SENDH_HDRS_SIZE);
	if (!hdrs)
		return ENOMEM;

	if (req->sendh) {
		err = req->sendh(req->tp, src, dst, hdrs, &cont, req->arg);
		if (err)
			goto out;
	}

	err = mbuf_printf(mb, "%s %s SIP/2.0\r\n", req->met, req->uri);
	err |= mbuf_printf(mb, "Via: SIP/2.0/%s %J;branch=%s;rport\r\n",
			   sip_transp_name(req->tp), src, req->branch);
	err |= mbuf_write_mem(mb, hdrs->buf, hdrs->end);
	err |= mbuf_write_mem(mb, mbuf_buf(req->mb), mbuf_get_left(req->mb));
	if (cont)
		err |= mbuf_write_mem(mb, mbuf_buf(cont), mbuf_get_left(cont));
	if (err)
		err = ENOMEM;

out:
	if (err)
		mbuf_rewind(mb);
	else
		mb->pos = 0;

	mem_deref(hdrs);
	mem_deref(cont);

	return err;
}

static void response_handler(int err, const struct sip_msg *msg, void *arg)
{
	struct sip_request *req = arg;

	if (msg && msg->scode < 200) {
		if (!req->provrecv) {
			req->provrecv = true;
			if (req->canceled)
				(void)sip_ctrans_cancel(req->ct);
		}

		if (req->resph)
			req->resph(0, msg, req->arg);

		return;
	}

	/* The transaction goes on alone (or ends) after a final outcome. */
	req->ct = NULL;

	/* Failover: the owner sees only the last destination's outcome.
	 * A call's request has one destination only. */
	if (!req->canceled && !req->product_call.holder &&
	    (err || msg->scode == 503) && (req->addrl.head || req->srvl.head)) {
		if (!request_next(req))
			return;
	}

	terminate(req, err, msg);
}

/* One attempt towards one destination. */
static int request(struct sip_request *req, enum sip_transp tp,
		   const struct sa *dst)
{
	struct mbuf *mb = NULL;
	char *branch = NULL;
	int err;

	err = request_check(req->met, -1, req->stateful, tp);
	if (err)
		return err;

	req->provrecv = false;

	mb = mbuf_alloc(ATTEMPT_SIZE);
	err = re_sdprintf(&branch, "z9hG4bK%016llx",
			  (unsigned long long)rand_u64());
	if (err || !mb) {
		err = ENOMEM;
		goto out;
	}

	mem_deref(req->branch);
	req->branch = branch;
	branch = NULL;

	if (req->srcport) {
		struct sip_conncfg cfg;

		memset(&cfg, 0, sizeof(cfg));
		cfg.srcport = req->srcport;
		err = sip_conncfg_set(req->sip, dst, &cfg);
		if (err)
			goto out;
	}

	if (req->product_call.holder && req->stateful) {
		err = sip_ctrans_request_product_call(
			&req->ct, req->sip, tp, dst, req->met, req->branch,
			req->host, mb, connect_handler, response_handler, req,
			&req->product_call);
	}
	else if (req->product_call.holder) {
		err = sip_transp_send_product_call(req->sip, tp, dst, req->met,
						   mb, connect_handler, req,
						   &req->product_call);
		if (!err && req->product_call_result) {
			req->product_call_result->transaction_serial =
				req->product_call.transaction_serial;
			req->product_call_result->retransmission_serial =
				req->product_call.retransmission_serial;
		}
		if (!err && req->product_call_sent) {
			mem_deref(*req->product_call_sent);
			*req->product_call_sent = mem_ref(mb);
		}
	}
	else if (req->stateful) {
		err = sip_ctrans_request(&req->ct, req->sip, tp, dst, req->met,
					 req->branch, req->host, mb,
					 connect_handler, response_handler,
					 req);
	}
	else {
		err = sip_transp_send(NULL, req->sip, NULL, tp, dst, req->host,
				      req->met, mb, connect_handler, NULL, req);
	}

out:
	mem_deref(branch);
	mem_deref(mb);

	return err;
}

static int rr_to_sa(struct sa *sa, const struct dnsrr *rr, uint16_t port)
{
	switch (rr->type) {
	case DNS_TYPE_A:
		sa_set_in(sa, rr->rdata.a.addr, port);
		return 0;

	case DNS_TYPE_AAAA:
		sa_set_in6(sa, rr->rdata.aaaa.addr, port);
		return 0;

	default:
		return EINVAL;
	}
}

static bool rr_append(struct dnsrr *rr, void *arg)
{
	struct list *lst = arg;

	list_append(lst, &rr->le, mem_ref(rr));

	return false;
}

static int addr_lookup(struct sip_request *req, const char *name);

/* Addresses of the next SRV target, from the cache or by lookup. */
static int srv_next(struct sip_request *req, bool *pending)
{
	struct dnsrr *rr;
	struct le *le;

	le = list_head(&req->srvl);
	if (!le)
		return ENOENT;

	rr = le->data;
	list_unlink(&rr->le);

	req->port = rr->rdata.srv.port;

	for (le = list_head(&req->cachel); le;) {
		struct dnsrr *c = le->data;

		le = le->next;

		if ((c->type != DNS_TYPE_A && c->type != DNS_TYPE_AAAA) ||
		    str_casecmp(c->name, rr->rdata.srv.target))
			continue;

		list_unlink(&c->le);
		list_append(&req->addrl, &c->le, c);
	}

	if (req->addrl.head) {
		dns_rrlist_sort_addr(&req->addrl, req->sortkey);
		mem_deref(rr);
		*pending = false;
		return 0;
	}

	{
		int err = addr_lookup(req, rr->rdata.srv.target);
		mem_deref(rr);
		*pending = true;
		return err;
	}
}

/* Tries destinations until one attempt starts. */
static int request_next(struct sip_request *req)
{
	int err = ENOENT;

	for (;;) {
		struct dnsrr *rr;
		struct le *le;
		struct sa dst;
		bool pending = false;

		le = list_head(&req->addrl);
		if (!le) {
			err = srv_next(req, &pending);
			if (err || pending)
				return err;
			continue;
		}

		rr = le->data;
		list_unlink(&rr->le);

		err = rr_to_sa(&dst, rr, req->port);
		mem_deref(rr);
		if (!err)
			err = request(req, req->tp, &dst);

		if (!err)
			return 0;

		if (!req->addrl.head && !req->srvl.head)
			return err;
	}
}

static void dns_failed(struct sip_request *req, int err)
{
	terminate(req, err, NULL);
}

/* After a lookup: try the destinations; a stateless request is done
 * with its one send (unless the next target's addresses are still being
 * looked up). */
static void dns_next(struct sip_request *req)
{
	int err = request_next(req);

	if (err)
		terminate(req, err, NULL);
	else if (!req->stateful && !req->dnsq && !req->dnsq2)
		terminate(req, 0, NULL);
}

static void addr_handler(int err, const struct dnshdr *hdr, struct list *ansl,
			 struct list *authl, struct list *addl, void *arg)
{
	struct sip_request *req = arg;
	(void)hdr;
	(void)authl;
	(void)addl;

	if (err)
		req->dns_err = err;

	(void)dns_rrlist_apply2(ansl, NULL, DNS_TYPE_A, DNS_TYPE_AAAA,
				DNS_CLASS_IN, true, rr_append, &req->addrl);

	/* wait for the other family */
	if (req->dnsq || req->dnsq2)
		return;

	if (req->canceled)
		return;

	dns_rrlist_sort_addr(&req->addrl, req->sortkey);

	if (!req->addrl.head && !req->srvl.head) {
		err = req->dns_err ? req->dns_err : EDESTADDRREQ;
		dns_failed(req, err);
		return;
	}

	dns_next(req);
}

static int addr_lookup(struct sip_request *req, const char *name)
{
	bool any = false;
	int err;

	req->dns_err = 0;

	if (sip_transp_supported(req->sip, req->tp, AF_INET)) {
		err = dnsc_query(&req->dnsq, req->sip->dnsc, name, DNS_TYPE_A,
				 DNS_CLASS_IN, true, addr_handler, req);
		if (err)
			return err;
		any = true;
	}

	if (sip_transp_supported(req->sip, req->tp, AF_INET6)) {
		err = dnsc_query(&req->dnsq2, req->sip->dnsc, name,
				 DNS_TYPE_AAAA, DNS_CLASS_IN, true,
				 addr_handler, req);
		if (err)
			return err;
		any = true;
	}

	return any ? 0 : EPROTONOSUPPORT;
}

static bool cache_handler(struct dnsrr *rr, void *arg)
{
	struct sip_request *req = arg;

	switch (rr->type) {
	case DNS_TYPE_A:
		if (!sip_transp_supported(req->sip, req->tp, AF_INET))
			return false;
		break;

	case DNS_TYPE_AAAA:
		if (!sip_transp_supported(req->sip, req->tp, AF_INET6))
			return false;
		break;

	case DNS_TYPE_CNAME:
		break;

	default:
		return false;
	}

	list_append(&req->cachel, &rr->le, mem_ref(rr));

	return false;
}

static int srv_lookup(struct sip_request *req);

/* The next transport below tp that is allowed, added and has an SRV
 * service prefix; SIP_TRANSP_NONE when there is none. */
static enum sip_transp tp_below(struct sip_request *req, int tp)
{
	for (--tp; tp >= SIP_TRANSP_UDP; tp--) {
		if (tp_usable(req->sip, (enum sip_transp)tp) &&
		    tp <= SIP_TRANSP_TLS)
			return (enum sip_transp)tp;
	}

	return SIP_TRANSP_NONE;
}

static void srv_handler(int err, const struct dnshdr *hdr, struct list *ansl,
			struct list *authl, struct list *addl, void *arg)
{
	struct sip_request *req = arg;
	bool pending = false;
	(void)hdr;
	(void)authl;

	if (req->canceled)
		return;

	(void)dns_rrlist_apply(ansl, NULL, DNS_TYPE_SRV, DNS_CLASS_IN, false,
			       rr_append, &req->srvl);

	if (!req->srvl.head) {
		enum sip_transp tp;

		if (req->tp_selected) {
			req->port = sip_transp_port(req->tp, 0);
			err = addr_lookup(req, req->host);
			goto out;
		}

		tp = tp_below(req, req->tp);
		if (tp != SIP_TRANSP_NONE) {
			req->tp = tp;
			err = srv_lookup(req);
			goto out;
		}

		for (int i = SIP_TRANSP_UDP; i < SIP_TRANSPC; i++) {
			if (tp_usable(req->sip, (enum sip_transp)i)) {
				req->tp = (enum sip_transp)i;
				req->port = sip_transp_port(req->tp, 0);
				err = addr_lookup(req, req->host);
				goto out;
			}
		}

		err = EPROTONOSUPPORT;
		goto out;
	}

	dns_rrlist_sort(&req->srvl, DNS_TYPE_SRV, req->sortkey);

	(void)dns_rrlist_apply(addl, NULL, DNS_QTYPE_ANY, DNS_CLASS_IN, false,
			       cache_handler, req);

	err = srv_next(req, &pending);
	if (!err && !pending) {
		dns_next(req);
		return;
	}

out:
	if (err)
		dns_failed(req, err);
}

static int srv_lookup(struct sip_request *req)
{
	char name[256];

	if (re_snprintf(name, sizeof(name), "%s.%s", sip_transp_srvid(req->tp),
			req->host) < 0)
		return ENOMEM;

	return dnsc_query(&req->dnsq, req->sip->dnsc, name, DNS_TYPE_SRV,
			  DNS_CLASS_IN, true, srv_handler, req);
}

static enum sip_transp naptr_transport(const struct dnsrr *rr)
{
	static const struct {
		const char *service;
		enum sip_transp tp;
	} services[] = {
		{"SIP+D2U", SIP_TRANSP_UDP},  {"SIP+D2T", SIP_TRANSP_TCP},
		{"SIPS+D2T", SIP_TRANSP_TLS}, {"SIP+D2W", SIP_TRANSP_WS},
		{"SIPS+D2W", SIP_TRANSP_WSS},
	};

	if (!rr->rdata.naptr.services)
		return SIP_TRANSP_NONE;

	for (size_t i = 0; i < ARRAY_SIZE(services); i++) {
		if (!str_casecmp(rr->rdata.naptr.services, services[i].service))
			return services[i].tp;
	}

	return SIP_TRANSP_NONE;
}

static bool naptr_pick(struct dnsrr *rr, void *arg)
{
	struct sip_request *req = arg;
	enum sip_transp tp = naptr_transport(rr);

	if (tp == SIP_TRANSP_NONE || !tp_usable(req->sip, tp))
		return false;

	req->tp = tp;
	req->tp_selected = true;

	return true;
}

static void naptr_handler(int err, const struct dnshdr *hdr, struct list *ansl,
			  struct list *authl, struct list *addl, void *arg)
{
	struct sip_request *req = arg;
	struct dnsrr *rr;
	(void)hdr;
	(void)authl;

	if (req->canceled)
		return;

	dns_rrlist_sort(ansl, DNS_TYPE_NAPTR, req->sortkey);

	rr = dns_rrlist_apply(ansl, NULL, DNS_TYPE_NAPTR, DNS_CLASS_IN, false,
			      naptr_pick, req);
	if (!rr) {
		enum sip_transp tp = tp_below(req, SIP_TRANSPC);

		if (tp == SIP_TRANSP_NONE) {
			err = EPROTONOSUPPORT;
			goto out;
		}

		req->tp = tp;
		err = srv_lookup(req);
		goto out;
	}

	/* SRV records of the chosen service from the additional section */
	(void)dns_rrlist_apply(addl, rr->rdata.naptr.replace, DNS_TYPE_SRV,
			       DNS_CLASS_IN, false, rr_append, &req->srvl);

	if (!req->srvl.head) {
		err = dnsc_query(&req->dnsq, req->sip->dnsc,
				 rr->rdata.naptr.replace, DNS_TYPE_SRV,
				 DNS_CLASS_IN, true, srv_handler, req);
		goto out;
	}

	{
		bool pending = false;

		dns_rrlist_sort(&req->srvl, DNS_TYPE_SRV, req->sortkey);

		(void)dns_rrlist_apply(addl, NULL, DNS_QTYPE_ANY, DNS_CLASS_IN,
				       false, cache_handler, req);

		err = srv_next(req, &pending);
		if (!err && !pending) {
			dns_next(req);
			return;
		}
	}

out:
	if (err)
		dns_failed(req, err);
}

/* Starts the first attempt or the lookup for it.  *done tells that a
 * stateless request has been sent and is over. */
static int sip_request_send(struct sip_request *req, const struct uri *route,
			    bool *done)
{
	struct sa dst;
	int err;

	err = request_check(req->met, -1, req->stateful, req->tp);
	if (err)
		return err;

	if (!udp_only())
		return EPROTO;

	req->port = sip_transp_port(req->tp, route->port);

	if (0 == sa_set_str(&dst, req->host, req->port)) {
		err = request(req, req->tp, &dst);
		*done = !err && !req->stateful;
		return err;
	}

	/* A call's request never resolves names. */
	if (req->product_call.holder)
		return EACCES;

	if (!req->sip->dnsc)
		return EINVAL;

	/* The installed DNS client never resolves through the system
	 * resolver alone, so an explicit transport without a port always
	 * goes by SRV. */
	if (route->port)
		return addr_lookup(req, req->host);

	if (req->tp_selected)
		return srv_lookup(req);

	return dnsc_query(&req->dnsq, req->sip->dnsc, req->host, DNS_TYPE_NAPTR,
			  DNS_CLASS_IN, true, naptr_handler, req);
}

static int sip_request_alloc(struct sip_request **reqp, struct sip *sip,
			     bool stateful, const char *met, int metl,
			     const char *uri, int uril, const struct uri *route,
			     struct mbuf *mb, size_t sortkey,
			     enum sip_transp tp_given, sip_send_h *sendh,
			     sip_resp_h *resph, void *arg)
{
	struct sip_request *req;
	enum sip_transp tp;
	bool expl;
	struct pl pl;
	int err;

	err = transport_select(sip, route, tp_given, &tp, &expl);
	if (err)
		return err;

	req = mem_zalloc(sizeof(*req), destructor);
	if (!req)
		return ENOMEM;

	list_append(&sip->reql, &req->le, req);

	err = (metl >= 0) ? re_sdprintf(&req->met, "%b", met, (size_t)metl)
			  : str_dup(&req->met, met);
	if (err)
		goto out;

	err = (uril >= 0) ? re_sdprintf(&req->uri, "%b", uri, (size_t)uril)
			  : str_dup(&req->uri, uri);
	if (err)
		goto out;

	if (0 == msg_param_decode(&route->params, "maddr", &pl))
		err = pl_strdup(&req->host, &pl);
	else
		err = pl_strdup(&req->host, &route->host);
	if (err)
		goto out;

	req->mb = mem_ref(mb);
	req->sip = sip;
	req->sortkey = sortkey;
	req->stateful = stateful;
	req->sendh = sendh;
	req->resph = resph;
	req->arg = arg;
	req->tp = tp;
	req->tp_selected = expl;

out:
	if (err)
		mem_deref(req);
	else
		*reqp = req;

	return err;
}

/* Ends a request that has nothing in flight, without telling its owner. */
static void release_quietly(struct sip_request *req)
{
	if (req->reqp) {
		*req->reqp = NULL;
		req->reqp = NULL;
	}

	list_unlink(&req->le);
	mem_deref(req);
}

static int request_start(struct sip_request *req, struct sip_request **reqp,
			 const struct uri *route)
{
	bool done = false;
	int err;

	if (reqp) {
		*reqp = req;
		req->reqp = reqp;
	}

	err = sip_request_send(req, route, &done);
	if (err || done)
		release_quietly(req);

	return err;
}

int sip_request(struct sip_request **reqp, struct sip *sip, bool stateful,
		const char *met, int metl, const char *uri, int uril,
		const struct uri *route, struct mbuf *mb, size_t sortkey,
		sip_send_h *sendh, sip_resp_h *resph, void *arg)
{
	struct sip_request *req = NULL;
	int err;

	if (!met)
		return EINVAL;

	err = request_check(met, metl, stateful, SIP_TRANSP_NONE);
	if (err)
		return err;

	if (!sip || !uri || !route || !mb)
		return EINVAL;

	err = sip_request_alloc(&req, sip, stateful, met, metl, uri, uril,
				route, mb, sortkey, SIP_TRANSP_NONE, sendh,
				resph, arg);
	if (err)
		return err;

	return request_start(req, reqp, route);
}

/* The caller's part of a request opens with Max-Forwards and, when
 * authenticating, the credentials for this request.  *mbp is set once
 * the buffer exists, even when writing to it failed. */
static int caller_part_alloc(struct mbuf **mbp, struct sip_auth *auth,
			     const char *met, const char *uri)
{
	struct mbuf *mb;
	int err;

	mb = mbuf_alloc(CALLER_PART_SIZE);
	if (!mb)
		return ENOMEM;

	*mbp = mb;

	err = mbuf_write_str(mb, "Max-Forwards: 70\r\n");

	if (!err && auth)
		err = sip_auth_encode(mb, auth, met, uri);

	return err;
}

int sip_requestf(struct sip_request **reqp, struct sip *sip, bool stateful,
		 const char *met, const char *uri, const struct uri *route,
		 struct sip_auth *auth, sip_send_h *sendh, sip_resp_h *resph,
		 void *arg, const char *fmt, ...)
{
	struct sip_request *req = NULL;
	struct uri lroute;
	struct mbuf *mb = NULL;
	va_list ap;
	int err;

	if (!met)
		return EINVAL;

	err = request_check(met, -1, stateful, SIP_TRANSP_NONE);
	if (err)
		return err;

	if (!sip || !uri || !fmt)
		return EINVAL;

	if (!route) {
		struct pl pl;

		pl_set_str(&pl, uri);
		if (uri_decode(&lroute, &pl))
			return EINVAL;

		route = &lroute;
	}

	err = caller_part_alloc(&mb, auth, met, uri);

	if (!err) {
		va_start(ap, fmt);
		err = mbuf_vprintf(mb, fmt, ap);
		va_end(ap);
	}

	if (err)
		goto out;

	mb->pos = 0;

	err = sip_request_alloc(&req, sip, stateful, met, -1, uri, -1, route,
				mb, (size_t)arg, SIP_TRANSP_NONE, sendh, resph,
				arg);
	if (err)
		goto out;

	err = request_start(req, reqp, route);

out:
	mem_deref(mb);

	return err;
}

static int drequest(struct sip_request **reqp, struct sip *sip, bool stateful,
		    const char *met, struct sip_dialog *dlg, uint32_t cseq,
		    struct sip_auth *auth, sip_send_h *sendh, sip_resp_h *resph,
		    void *arg, struct sip_product_call_tx_context *ctx,
		    struct mbuf **sentp, const char *fmt, va_list ap)
{
	struct sip_request *req = NULL;
	const struct uri *route;
	struct mbuf *mb = NULL;
	int err;

	route = sip_dialog_route(dlg);
	if (!sip_dialog_uri(dlg) || !route)
		return EINVAL;

	err = caller_part_alloc(&mb, auth, met, sip_dialog_uri(dlg));

	if (!err)
		err = sip_dialog_encode(mb, dlg, cseq, met);

	if (!err && sip->software)
		err = mbuf_printf(mb, "User-Agent: %s\r\n", sip->software);

	if (!err)
		err = mbuf_vprintf(mb, fmt, ap);

	if (err)
		goto out;

	mb->pos = 0;

	err = sip_request_alloc(&req, sip, stateful, met, -1,
				sip_dialog_uri(dlg), -1, route, mb,
				sip_dialog_hash(dlg), sip_dialog_tp(dlg), sendh,
				resph, arg);
	if (err)
		goto out;

	req->srcport = sip_dialog_srcport(dlg);

	if (ctx) {
		struct sa numeric;

		if (req->tp != SIP_TRANSP_UDP ||
		    sa_set_str(&numeric, req->host, 0)) {
			release_quietly(req);
			err = EACCES;
			goto out;
		}

		err = sip_product_call_tx_context_clone(sip, &req->product_call,
							ctx, ctx->role);
		if (err) {
			release_quietly(req);
			goto out;
		}

		if (!stateful) {
			req->product_call_result = ctx;
			req->product_call_sent = sentp;
		}
	}

	err = request_start(req, reqp, route);

out:
	mem_deref(mb);

	return err;
}

int sip_drequestf(struct sip_request **reqp, struct sip *sip, bool stateful,
		  const char *met, struct sip_dialog *dlg, uint32_t cseq,
		  struct sip_auth *auth, sip_send_h *sendh, sip_resp_h *resph,
		  void *arg, const char *fmt, ...)
{
	va_list ap;
	int err;

	if (!met)
		return EINVAL;

	err = request_check(met, -1, stateful, SIP_TRANSP_NONE);
	if (err)
		return err;

	if (!sip || !dlg || !fmt)
		return EINVAL;

	va_start(ap, fmt);
	err = drequest(reqp, sip, stateful, met, dlg, cseq, auth, sendh, resph,
		       arg, NULL, NULL, fmt, ap);
	va_end(ap);

	return err;
}

/* The role of a call context decides method and mode of its request. */
static bool product_request_fits(const struct sip_product_call_tx_context *c,
				 const char *met, bool stateful)
{
	if (!c->holder || c->transaction_serial || c->retransmission_serial)
		return false;

	switch (c->role) {
	case SIP_PRODUCT_CALL_TX_ROLE_INVITE:
		return stateful && !strcmp(met, "INVITE");
	case SIP_PRODUCT_CALL_TX_ROLE_BYE:
		return stateful && !strcmp(met, "BYE");
	case SIP_PRODUCT_CALL_TX_ROLE_ACK_2XX:
		return !stateful && !strcmp(met, "ACK");
	default:
		return false;
	}
}

int sip_drequestf_product_call(struct sip_request **reqp, struct sip *sip,
			       bool stateful, const char *met,
			       struct sip_dialog *dlg, uint32_t cseq,
			       struct sip_auth *auth, sip_send_h *sendh,
			       sip_resp_h *resph, void *arg,
			       struct sip_product_call_tx_context *ctx,
			       const char *fmt, ...)
{
	va_list ap;
	int err;

	if (!met)
		return EINVAL;

	err = request_check(met, -1, stateful, SIP_TRANSP_NONE);
	if (err)
		return err;

	if (!ctx)
		return EINVAL;

	if (auth || !product_request_fits(ctx, met, stateful))
		return EACCES;

	if (!sip || !dlg || !fmt)
		return EINVAL;

	va_start(ap, fmt);
	err = drequest(reqp, sip, stateful, met, dlg, cseq, NULL, sendh, resph,
		       arg, ctx, NULL, fmt, ap);
	va_end(ap);

	return err;
}

static int drequestf_sent(struct mbuf **sentp, struct sip *sip,
			  struct sip_dialog *dlg, uint32_t cseq,
			  sip_send_h *sendh, void *arg,
			  struct sip_product_call_tx_context *ctx,
			  const char *fmt, ...)
{
	va_list ap;
	int err;

	va_start(ap, fmt);
	err = drequest(NULL, sip, false, "ACK", dlg, cseq, NULL, sendh, NULL,
		       arg, ctx, sentp, fmt, ap);
	va_end(ap);

	return err;
}

/* The ACK of a call's 2xx, with the bytes that went out, which the
 * session keeps for retransmitted 2xx responses. */
int sip_drequest_product_call_ack(struct mbuf **sentp, struct sip *sip,
				  struct sip_dialog *dlg, uint32_t cseq,
				  sip_send_h *sendh, void *arg,
				  struct sip_product_call_tx_context *ctx)
{
	if (!sentp || !ctx)
		return EINVAL;

	if (!product_request_fits(ctx, "ACK", false))
		return EACCES;

	if (!sip || !dlg)
		return EINVAL;

	return drequestf_sent(sentp, sip, dlg, cseq, sendh, arg, ctx,
			      "Content-Length: 0\r\n\r\n");
}

void sip_request_cancel(struct sip_request *req)
{
	if (!req || req->canceled)
		return;

	req->canceled = true;

	if (req->provrecv) {
		(void)sip_ctrans_cancel(req->ct);
		return;
	}

	/* A call's INVITE keeps going: its CANCEL follows the first
	 * provisional response. */
	if (req->product_call.holder)
		return;

	/* Nothing answered yet: abandon the attempt and any lookup. */
	req->ct = mem_deref(req->ct);
	req->dnsq = mem_deref(req->dnsq);
	req->dnsq2 = mem_deref(req->dnsq2);
}

bool sip_request_provrecv(const struct sip_request *req)
{
	return req ? req->provrecv : false;
}

void sip_request_close(struct sip *sip)
{
	uint32_t n;

	if (!sip)
		return;

	/* A handler may end or start other requests; take the head each
	 * time, at most as many times as there were requests. */
	for (n = list_count(&sip->reql); n > 0; n--) {
		struct le *le = list_head(&sip->reql);
		struct sip_request *req;

		if (!le)
			break;

		req = le->data;
		req->ct = mem_deref(req->ct);
		req->dnsq = mem_deref(req->dnsq);
		req->dnsq2 = mem_deref(req->dnsq2);

		terminate(req, ECONNABORTED, NULL);
	}
}

/* A BYE ends a call that is already over for its owner, and RFC 3261
 * lets its client transaction be given up when the stack shuts down: a
 * graceful close must not wait out the 32 s of a BYE to a peer that has
 * vanished. Only a BYE that went out at least once is given up; one
 * still resolving its destination would leave the peer without it. */
void sip_request_close_sent_byes(struct sip *sip)
{
	uint32_t n;

	if (!sip)
		return;

	/* A handler may end or start other requests: look again from the
	 * head after each, at most as many times as there were requests. */
	for (n = list_count(&sip->reql); n > 0; n--) {
		struct sip_request *bye = NULL;
		struct le *le;

		for (le = list_head(&sip->reql); le; le = le->next) {
			struct sip_request *req = le->data;

			if (req->ct && req->met &&
			    0 == str_cmp(req->met, "BYE")) {
				bye = req;
				break;
			}
		}

		if (!bye)
			break;

		bye->ct = mem_deref(bye->ct);
		terminate(bye, ECONNABORTED, NULL);
	}
}

bool sip_request_loops(struct sip_loopstate *ls, uint16_t scode)
{
	bool loop;

	if (!ls || scode < 200)
		return false;

	if (scode < 300) {
		ls->failc = 0;
		ls->last_scode = scode;
		return false;
	}

	++ls->failc;

	if (scode < 400)
		loop = ls->failc > 15;
	else if (scode == 401 || scode == 407 || scode == 491)
		loop = ls->failc >= 16;
	else
		loop = ls->failc >= 16 || scode == ls->last_scode;

	ls->last_scode = scode;

	return loop;
}

void sip_loopstate_reset(struct sip_loopstate *ls)
{
	if (!ls)
		return;

	ls->failc = 0;
	ls->last_scode = 0;
}
