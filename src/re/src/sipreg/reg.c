/*
 * REGISTER client.
 *
 * One dialog carries every REGISTER of a binding.  Each attempt (the
 * first send, a refresh, a retry) starts with fresh authentication and a
 * fresh loop state; challenges and a 423 are answered within the attempt.
 * A new REGISTER always releases the previous request first.
 */
#include <string.h>
#include <re.h>

/* Keeps a contact registered with a SIP registrar. request() sends each REGISTER and
   response_handler picks the next step: an immediate resend after a challenge or a 423, or a timer
   whose handler starts a new attempt as refresh or retry. An expires of 0 stands for unregistering
   and leads to a separate ending without the normal refresh. When the last reference goes while a
   binding exists, the destructor revives the object until a closing REGISTER has its outcome. */
enum {
	DEFAULT_EXPIRES = 3600,
	DEFAULT_RWAIT = 90,
	HDRS_SIZE = 256,
	FAILWAIT_MAX = 1800, /* seconds */
	FAILWAIT_BASE = 30,  /* seconds */
	FAILWAIT_EXP_MAX = 6,

	/* The refresh timer follows the grant, however short: refreshing
	 * later than the registrar keeps the binding loses it. Only a 2xx
	 * that keeps no binding (expiry 0) waits as for a 60 s grant
	 * instead of sending again at once, and a huge grant is capped so
	 * that the delay in milliseconds cannot overflow. */
	GRANT_ZERO_RETRY = 60,
	GRANT_MAX = 30 * 86400,
};

struct sipreg {
	struct sip_loopstate ls;
	struct sa laddr;
	struct tmr tmr;
	struct sip *sip;
	struct sip_keepalive *ka;
	struct sip_request *req;
	struct sip_dialog *dlg;
	struct sip_auth *auth;
	struct mbuf *hdrs;
	char *cuser;
	char *cparams;
	sip_resp_h *resph;
	void *arg;
	uint32_t expires;
	/* Expiry taken from the last 2xx, which may differ from the requested expires. */
	uint32_t pexpires;
	/* Failures since the last 2xx; it lengthens the retry delay. */
	uint32_t failc;
	/* Percentage of the granted time after which the binding is refreshed. */
	uint32_t rwait;
	/* Delay in milliseconds for the next timer start. */
	uint32_t wait;
	/* Seconds between attempts while expires is 0; zero means no such attempts. */
	uint32_t fbregint;
	enum sip_transp tp;
	bool registered;
	bool auth_challenged;
	bool terminated;
	char *params;
	int regid;
	uint16_t srcport;
};

static int request(struct sipreg *reg, bool reset_ls);

/* Stands in for a missing or departed response handler, so that resph can be called without a NULL
   check. */
static void dummy_handler(int err, const struct sip_msg *msg, void *arg)
{
	(void)err;
	(void)msg;
	(void)arg;
}

/* Can run twice. The first run may take a new reference to keep the object alive for a response;
   response_handler drops it at the end, and the second run finds terminated set and frees
   everything. */
static void destructor(void *arg)
{
	struct sipreg *reg = arg;

	tmr_cancel(&reg->tmr);

	if (!reg->terminated) {
		reg->terminated = true;
		reg->resph = dummy_handler;

		/* Wait for the REGISTER in flight, or unregister first. */
		if (reg->req) {
			mem_ref(reg);
			return;
		}

		if (reg->registered && !request(reg, true)) {
			mem_ref(reg);
			return;
		}
	}

	mem_deref(reg->req);
	mem_deref(reg->ka);
	mem_deref(reg->dlg);
	mem_deref(reg->auth);
	mem_deref(reg->cuser);
	mem_deref(reg->cparams);
	mem_deref(reg->params);
	mem_deref(reg->hdrs);
	mem_deref(reg->sip);
}

/* min(1800, 30 * 2^min(n, 6)) seconds, times a random 0.5 to 1.0 */
static uint32_t failwait(uint32_t n)
{
	/* The exponent is limited before the shift, so a large failure count cannot shift out of
	   range. n = 6 gives 30 << 6 = 1920, which is then cut to 1800. */
	uint32_t s = FAILWAIT_BASE
		     << (n < FAILWAIT_EXP_MAX ? n : FAILWAIT_EXP_MAX);

	if (s > FAILWAIT_MAX)
		s = FAILWAIT_MAX;

	/* Seconds times 500 to 1000 gives milliseconds directly: n = 1 means 60 s, so 30,000 to 60,000
	   ms. The random part spreads out clients that failed together. */
	return s * (500u + rand_u16() % 501u);
}

/* The timer is started before resph is called, and reg is not touched after the call, so the
   handler may release it. */
static void tmr_handler(void *arg)
{
	struct sipreg *reg = arg;
	int err;

	err = request(reg, true);
	if (err) {
		++reg->failc;
		tmr_start(&reg->tmr, failwait(reg->failc), tmr_handler, reg);
		reg->resph(err, NULL, reg->arg);
	}
}

/* A failed keepalive means the flow to the registrar is gone, so the binding is registered again
   after a back-off delay. */
static void keepalive_handler(int err, void *arg)
{
	struct sipreg *reg = arg;

	reg->ka = mem_deref(reg->ka);

	if (reg->terminated)
		return;

	++reg->failc;
	tmr_start(&reg->tmr, failwait(reg->failc), tmr_handler, reg);
	reg->resph(err, NULL, reg->arg);
}

/* Carries the expiry out of contact_handler. It starts as the requested value, which stands if no
   Contact in the response matches. */
struct grant {
	const struct sipreg *reg;
	uint32_t expires;
};

/* Our own binding: user, host address and transport as we sent them. */
static bool contact_handler(const struct sip_hdr *hdr,
			    const struct sip_msg *msg, void *arg)
{
	struct grant *g = arg;
	const struct sipreg *reg = g->reg;
	struct sip_addr addr;
	enum sip_transp tp = SIP_TRANSP_UDP;
	struct sa host;
	struct pl pl;

	if (sip_addr_decode(&addr, &hdr->val))
		return false;

	if (pl_strcmp(&addr.uri.user, reg->cuser))
		return false;

	/* laddr is what send_handler wrote into the Contact. The port is left out of the comparison,
	   and a host name instead of an address does not match. */
	if (sa_set(&host, &addr.uri.host, 0) ||
	    !sa_cmp(&host, &reg->laddr, SA_ADDR))
		return false;

	/* Without a transport parameter a Contact counts as UDP. */
	if (0 == msg_param_decode(&addr.uri.params, "transport", &pl))
		tp = sip_transp_decode(&pl);

	if (tp != reg->tp)
		return false;

	/* The Contact's own expires parameter takes precedence over the message's Expires header. */
	if (0 == msg_param_decode(&addr.params, "expires", &pl))
		g->expires = pl_u32(&pl);
	else if (pl_isset(&msg->expires))
		g->expires = pl_u32(&msg->expires);
	else
		g->expires = DEFAULT_EXPIRES;

	/* Ends the walk through the Contact headers at the first match. */
	return true;
}

static void response_handler(int err, const struct sip_msg *msg, void *arg)
{
	const struct sip_hdr *minexp;
	struct sipreg *reg = arg;

	/* Assumes failure: paths that reach the timer below without a 2xx use this delay. The + 1
	   stands for the failure that is counted only later. */
	reg->wait = failwait(reg->failc + 1);

	if (err || !msg) {
		++reg->failc;
		goto out;
	}

	if (sip_request_loops(&reg->ls, msg->scode)) {
		++reg->failc;
		goto out;
	}

	if (msg->scode < 200)
		return;

	if (msg->scode < 300) {
		struct grant g = {reg, reg->expires};
		uint64_t refresh;
		uint32_t granted;

		(void)sip_msg_hdr_apply(msg, true, SIP_HDR_CONTACT,
					contact_handler, &g);

		reg->pexpires = g.expires;
		reg->failc = 0;
		reg->registered = g.expires != 0;

		granted = g.expires;
		if (granted == 0)
			granted = GRANT_ZERO_RETRY;
		else if (granted > GRANT_MAX)
			granted = GRANT_MAX;

		/* Seconds * 1000 * rwait / 100: 3600 s at 90 percent gives 3,240,000 ms, or 54 minutes.
		   The largest case, 2,592,000 s at 95 percent, gives 2,462,400,000 ms and still fits the
		   32-bit wait. */
		refresh = (uint64_t)granted * reg->rwait * 10u;
		reg->wait = (uint32_t)refresh;

		if (reg->regid > 0 && !reg->ka && !reg->terminated &&
		    sip_msg_hdr_has_value(msg, SIP_HDR_REQUIRE, "outbound")) {
			const struct sip_hdr *ft;
			uint32_t interval = 0;

			ft = sip_msg_hdr(msg, SIP_HDR_FLOW_TIMER);
			if (ft)
				interval = pl_u32(&ft->val);

			/* The stack may refuse outbound keepalives; the
			 * registration carries on without one. */
			(void)sip_keepalive_start(&reg->ka, reg->sip, msg,
						  interval, keepalive_handler,
						  reg);
		}

		goto out;
	}

	/* The owner is gone and no binding exists, so there is nothing to undo and the reference kept
	   by the destructor is dropped. */
	if (reg->terminated && !reg->registered) {
		mem_deref(reg);
		return;
	}

	switch (msg->scode) {
	case 401:
	case 407:
		if (!reg->auth_challenged) {
			/* a new attempt forgets every earlier realm */
			sip_auth_reset(reg->auth);
			reg->auth_challenged = true;
		}

		err = sip_auth_authenticate(reg->auth, msg);
		if (err) {
			if (err == EAUTH)
				err = 0;
			++reg->failc;
			break;
		}

		/* Passing false keeps the loop state, so repeated challenges within one attempt are still
		   noticed. */
		err = request(reg, false);
		if (err) {
			++reg->failc;
			break;
		}
		return;

	case 403:
		sip_auth_reset(reg->auth);
		++reg->failc;
		break;

	case 423:
		minexp = sip_msg_hdr(msg, SIP_HDR_MIN_EXPIRES);
		/* While unregistering, expires is 0 and must stay so; taking over Min-Expires would create
		   a binding instead of removing it. */
		if (minexp && pl_u32(&minexp->val) > 0 && reg->expires) {
			/* The new value also applies to later refreshes. */
			reg->expires = pl_u32(&minexp->val);

			err = request(reg, false);
			if (err) {
				++reg->failc;
				break;
			}
			return;
		}

		++reg->failc;
		break;

	default:
		++reg->failc;
		break;
	}

out:
	if (reg->expires) {
		/* The owner let go while this REGISTER was under way. If a binding exists, request() sends
		   one more with expires 0, and its response then takes the other branch, which frees the
		   object. */
		if (reg->terminated) {
			/* A stack that is closing takes no more requests. */
			if (reg->registered && err != ECONNABORTED &&
			    !request(reg, true))
				return;

			mem_deref(reg);
			return;
		}

		tmr_start(&reg->tmr, reg->wait, tmr_handler, reg);
		reg->resph(err, msg, reg->arg);
	}
	else {
		const bool client_error = msg && msg->scode >= 400 &&
					  msg->scode < 500;

		/* A 4xx switches the fallback attempts off until sipreg_set_fbregint is called again. */
		if (client_error)
			reg->fbregint = 0;

		if (reg->terminated) {
			mem_deref(reg);
			return;
		}

		if (!client_error && reg->fbregint)
			tmr_start(&reg->tmr, reg->fbregint * 1000ull,
				  tmr_handler, reg);
		else
			tmr_cancel(&reg->tmr);

		reg->resph(err, msg, reg->arg);
	}
}

/* Called by the request layer with the chosen transport and local address. Both are recorded
   because contact_handler later recognises our binding by them. */
static int send_handler(enum sip_transp tp, struct sa *src,
			const struct sa *dst, struct mbuf *mb,
			struct mbuf **contp, void *arg)
{
	struct sipreg *reg = arg;
	int err;
	(void)dst;
	(void)contp;

	reg->tp = tp;
	/* On transports other than UDP, a configured source port replaces the one in src, and so also
	   appears in the Contact. */
	if (tp != SIP_TRANSP_UDP && reg->srcport)
		sa_set_port(src, reg->srcport);

	reg->laddr = *src;

	err = mbuf_printf(mb, "Contact: <sip:%s@%J%s%s%s>;expires=%u%s%s",
			  reg->cuser, &reg->laddr, sip_transp_param(tp),
			  reg->cparams ? ";" : "",
			  reg->cparams ? reg->cparams : "", reg->expires,
			  reg->params ? ";" : "",
			  reg->params ? reg->params : "");

	if (reg->regid > 0)
		err |= mbuf_printf(mb, ";reg-id=%d", reg->regid);

	err |= mbuf_write_str(mb, "\r\n");

	return err ? ENOMEM : 0;
}

static int request(struct sipreg *reg, bool reset_ls)
{
	/* Once the owner has let go, whatever is sent must remove the binding. */
	if (reg->terminated)
		reg->expires = 0;

	if (reset_ls) {
		reg->auth_challenged = false;
		sip_loopstate_reset(&reg->ls);
	}

	/* One REGISTER in flight: a pending one is let go (and cancelled
	 * by the request layer's own rules). */
	reg->req = mem_deref(reg->req);

	return sip_drequestf(
		&reg->req, reg->sip, true, "REGISTER", reg->dlg, 0, reg->auth,
		send_handler, response_handler, reg,
		"%s%b"
		"Content-Length: 0\r\n"
		"\r\n",
		reg->regid > 0 ? "Supported: gruu, outbound, path\r\n" : "",
		reg->hdrs->buf, reg->hdrs->end);
}

/* Shared by both public constructors. On an error *regp is not written. */
static int vsipreg_alloc(struct sipreg **regp, struct sip *sip,
			 const char *reg_uri, const char *to_uri,
			 const char *from_name, const char *from_uri,
			 uint32_t expires, const char *cuser,
			 const char *routev[], uint32_t routec, int regid,
			 sip_auth_h *authh, void *aarg, bool aref,
			 sip_resp_h *resph, void *arg, const char *params,
			 const char *fmt, va_list ap)
{
	struct sipreg *reg;
	int err;

	if (!regp || !sip || !reg_uri || !to_uri || !from_uri || !cuser)
		return EINVAL;

	reg = mem_zalloc(sizeof(*reg), destructor);
	if (!reg)
		return ENOMEM;

	err = sip_dialog_alloc(&reg->dlg, reg_uri, to_uri, from_name, from_uri,
			       routev, routec);
	if (err)
		goto out;

	err = sip_auth_alloc(&reg->auth, authh, aarg, aref);
	if (err)
		goto out;

	err = str_dup(&reg->cuser, cuser);
	if (params)
		err |= str_dup(&reg->params, params);
	if (err) {
		err = ENOMEM;
		goto out;
	}

	reg->hdrs = mbuf_alloc(HDRS_SIZE);
	if (!reg->hdrs) {
		err = ENOMEM;
		goto out;
	}

	if (fmt) {
		err = mbuf_vprintf(reg->hdrs, fmt, ap);
		reg->hdrs->pos = 0;
		if (err)
			goto out;
	}

	reg->sip = mem_ref(sip);
	reg->expires = expires;
	reg->rwait = DEFAULT_RWAIT;
	reg->resph = resph ? resph : dummy_handler;
	reg->arg = arg;
	reg->regid = regid;
	reg->tp = SIP_TRANSP_UDP;

out:
	if (err) {
		/* never sent anything: free without unregistering */
		reg->terminated = true;
		mem_deref(reg);
	}
	else {
		*regp = reg;
	}

	return err;
}

int sipreg_alloc(struct sipreg **regp, struct sip *sip, const char *reg_uri,
		 const char *to_uri, const char *from_name,
		 const char *from_uri, uint32_t expires, const char *cuser,
		 const char *routev[], uint32_t routec, int regid,
		 sip_auth_h *authh, void *aarg, bool aref, sip_resp_h *resph,
		 void *arg, const char *params, const char *fmt, ...)
{
	va_list ap;
	int err;

	va_start(ap, fmt);
	err = vsipreg_alloc(regp, sip, reg_uri, to_uri, from_name, from_uri,
			    expires, cuser, routev, routec, regid, authh, aarg,
			    aref, resph, arg, params, fmt, ap);
	va_end(ap);

	return err;
}

/* Allocates and sends in one step. With sipreg_alloc the caller sends later through sipreg_send
   and can use the setters in between. */
int sipreg_register(struct sipreg **regp, struct sip *sip, const char *reg_uri,
		    const char *to_uri, const char *from_name,
		    const char *from_uri, uint32_t expires, const char *cuser,
		    const char *routev[], uint32_t routec, int regid,
		    sip_auth_h *authh, void *aarg, bool aref, sip_resp_h *resph,
		    void *arg, const char *params, const char *fmt, ...)
{
	struct sipreg *reg = NULL;
	va_list ap;
	int err;

	va_start(ap, fmt);
	err = vsipreg_alloc(&reg, sip, reg_uri, to_uri, from_name, from_uri,
			    expires, cuser, routev, routec, regid, authh, aarg,
			    aref, resph, arg, params, fmt, ap);
	va_end(ap);
	if (err)
		return err;

	err = sipreg_send(reg);
	if (err) {
		mem_deref(reg);
		return err;
	}

	*regp = reg;

	return 0;
}

int sipreg_send(struct sipreg *reg)
{
	if (!reg)
		return EINVAL;

	return request(reg, true);
}

/* The object stays alive and the outcome arrives through the response handler. As expires remains
   0, a later sipreg_send unregisters too. */
void sipreg_unregister(struct sipreg *reg)
{
	if (!reg)
		return;

	reg->expires = 0;

	(void)sipreg_send(reg);
}

/* The upper limit of 95 percent places the refresh before the binding expires and keeps the delay
   within 32 bits. */
int sipreg_set_rwait(struct sipreg *reg, uint32_t rwait)
{
	if (!reg || rwait < 5 || rwait > 95)
		return EINVAL;

	reg->rwait = rwait;

	return 0;
}

int sipreg_set_fbregint(struct sipreg *reg, uint32_t fbregint)
{
	if (!reg)
		return EINVAL;

	reg->fbregint = fbregint;

	return 0;
}

void sipreg_set_srcport(struct sipreg *reg, uint16_t srcport)
{
	if (!reg)
		return;

	reg->srcport = srcport;
	sip_dialog_set_srcport(reg->dlg, srcport);
}

/* Takes effect with the next REGISTER. The old string is released first, so a failed copy leaves
   no parameters at all. */
int sipreg_set_contact_params(struct sipreg *reg, const char *cparams)
{
	if (!reg)
		return EINVAL;

	reg->cparams = mem_deref(reg->cparams);

	return cparams ? str_dup(&reg->cparams, cparams) : 0;
}

const struct sa *sipreg_laddr(const struct sipreg *reg)
{
	return reg ? &reg->laddr : NULL;
}

uint32_t sipreg_proxy_expires(const struct sipreg *reg)
{
	return reg ? reg->pexpires : 0;
}

bool sipreg_registered(const struct sipreg *reg)
{
	return reg ? reg->registered : false;
}

/* Can be true while sipreg_registered is true as well: a failed refresh raises the count but
   leaves the registered flag alone. */
bool sipreg_failed(const struct sipreg *reg)
{
	return reg ? reg->failc > 0 : false;
}

void sipreg_incfailc(struct sipreg *reg)
{
	if (reg)
		++reg->failc;
}
