/*
 * User agents and the user-agent group.  The group holds the SIP stack,
 * its transports and the list of user agents; it opens no listener of
 * its own: incoming sessions arrive only through the product's session
 * socket, which hands accepted INVITEs to sipsess_conn_handler.
 */
#include <string.h>
#include "core.h"

/* UA_EXTENSIONS_MAX bounds extensionv in struct ua; add_extension drops a tag that would exceed
   it. HTSIZE is passed for all three table sizes of sip_alloc. */
enum {
	UA_EXTENSIONS_MAX = 8,
	CUSER_RANDOM_LEN = 15,
	SIP_DEFAULT_PORT = 5060,
	HTSIZE = 16,
};

/* Reference-counted: ua_alloc creates it and ua_destructor releases what it owns once the last
   reference goes. It can outlive its place in uag.ual, because ua_destroy unlinks it even while
   others still hold references. */
struct ua {
	struct le le;
	struct account *acc;
	struct list regl; /* registration clients */
	struct list calls;
	/* The entries point at string literals passed by set_extensions, so they are not freed. */
	struct pl extensionv[UA_EXTENSIONS_MAX];
	size_t extensionc;
	char *cuser;
	char *pub_gruu;
	struct list hdr_filter;
	struct list custom_hdrs;
	char *ansval;
	struct sa dst; /* the last dial target */
};

/* State of the one group, kept in the static variable below. ua_init fills it, ua_close releases
   it, and the user agents read cfg and sip from it while they live. */
struct uag {
	struct config_sip *cfg;
	struct list ual;
	struct sip *sip;
	struct sip_lsnr *lsnr;	      /* never created */
	struct sipsess_sock *sock;    /* never created */
	struct sipevent_sock *evsock; /* never created */
	/* Bit mask indexed by the SIP_TRANSP_ values, taken from the configuration or, if that is 0,
	   from the arguments of ua_init. */
	uint32_t transports;
	/* Set by ua_stop_all when a destroyed user agent is still referenced elsewhere; ua_destructor
	   then closes the stack in its place. */
	bool delayed_close;
	bool closing; /* the stack's graceful close was asked for */
	ua_exit_h *exith;
	void *arg;
	bool nodial;
	char *eprm;
	struct tls *tls;
	struct tls *wss_tls;
};

static struct uag uag;

/* Group */

/*
 * The stack closes gracefully once per group. Asking again after its exit
 * (a second gentle stop, or a delayed close behind one) would close the
 * already closed stack once more and report its exit, and call the
 * group's exit handler, a second time.
 */
static void close_sip_gently(void)
{
	if (uag.closing)
		return;

	/* Set before the call, so that a nested request made while sip_close runs returns at the test
	   above. */
	uag.closing = true;
	sip_close(uag.sip, false);
}

static void exit_handler(void *arg)
{
	(void)arg;

	(void)bevent_app_emit(BEVENT_EXIT, NULL, NULL);

	if (uag.exith)
		uag.exith(uag.arg);
}

/* Carried through the walk over the local addresses. local is NULL when no address is configured,
   and err keeps the first failure, after which no more transports are added. */
struct transp_ctx {
	const struct sa *local;
	int err;
};

/* Adds the enabled transports for one local address. Every later step is tested only while err is
   0, so the first failure decides the result. */
static int add_transp(const struct sa *laddr)
{
	int err = 0;

	if (u32mask_enabled(uag.transports, SIP_TRANSP_UDP))
		err |= sip_transp_add(uag.sip, SIP_TRANSP_UDP, laddr);
	if (!err && u32mask_enabled(uag.transports, SIP_TRANSP_TCP))
		err |= sip_transp_add(uag.sip, SIP_TRANSP_TCP, laddr);
	/* The stack carries SIP over UDP only and refuses every other
	 * transport; no TLS context is built for TLS or WSS, so no
	 * certificate or private key is read for a transport that could
	 * never be added. */
	if (!err && u32mask_enabled(uag.transports, SIP_TRANSP_TLS))
		err |= EPROTONOSUPPORT;
	if (!err && u32mask_enabled(uag.transports, SIP_TRANSP_WS))
		err |= sip_transp_add_websock(uag.sip, SIP_TRANSP_WS, laddr,
					      false, NULL, NULL);
	if (!err && u32mask_enabled(uag.transports, SIP_TRANSP_WSS))
		err |= EPROTONOSUPPORT;

	return err;
}

static bool transp_ifaddr_handler(const char *ifname, const struct sa *sa,
				  void *arg)
{
	struct transp_ctx *ctx = arg;
	struct sa laddr;
	(void)ifname;

	if (ctx->local) {
		/* SA_ADDR leaves the port out of the comparison: the interface has to own the configured
		   address, while the port is taken from the configuration by the copy below. */
		if (!sa_cmp(sa, ctx->local, SA_ADDR))
			return false;

		laddr = *ctx->local;
	}
	else {
		sa_cpy(&laddr, sa);
		/* Port 0 lets the system choose a free port. */
		sa_set_port(&laddr, 0);
	}

	if (!ctx->err)
		ctx->err = add_transp(&laddr);

	/* False lets the walk go on to the next address; a failure travels back in ctx->err instead. */
	return false;
}

/* Creates the stack and adds transports on the local addresses. The three flags count only when
   the configured transport mask is 0. Once sip_alloc has been tried, every failure leaves through
   ua_close, so no half-built group remains; the early EINVAL changes nothing. */
int ua_init(const char *software, bool udp, bool tcp, bool tls)
{
	struct network *net = baresip_network();
	struct config *cfg = conf_config();
	struct transp_ctx ctx = {0};
	struct sa local;
	int err;

	if (!net || !cfg)
		return EINVAL;

	/* A pointer into the global configuration, not a copy, so that configuration must outlive the
	   group's use of it. */
	uag.cfg = &cfg->sip;
	uag.transports = cfg->sip.transports;
	if (!uag.transports) {
		u32mask_enable(&uag.transports, SIP_TRANSP_UDP, udp);
		u32mask_enable(&uag.transports, SIP_TRANSP_TCP, tcp);
		u32mask_enable(&uag.transports, SIP_TRANSP_TLS, tls);
		u32mask_enable(&uag.transports, SIP_TRANSP_WS, true);
		u32mask_enable(&uag.transports, SIP_TRANSP_WSS, true);
	}

	err = sip_alloc(&uag.sip, net_dnsc(net), HTSIZE, HTSIZE, HTSIZE,
			software, exit_handler, NULL);
	if (err)
		goto out;

	/* This system takes incoming sessions only from the product's own
	 * socket; a stack that would serve requests itself is refused. */
	if (sip_product_uas_disabled_v1() != 1) {
		err = EPROTO;
		goto out;
	}

	if (str_isset(cfg->sip.local)) {
		/* Two notations are tried: sa_decode first, then a bare address with port 0. EINVAL
		   results only when both fail. */
		if (sa_decode(&local, cfg->sip.local, strlen(cfg->sip.local)) &&
		    sa_set_str(&local, cfg->sip.local, 0)) {
			err = EINVAL;
			goto out;
		}

		/* Points at a variable of this function, which is enough because ctx is used only during
		   the walk below. */
		ctx.local = &local;
	}

	(void)net_laddr_apply(net, transp_ifaddr_handler, &ctx);
	err = ctx.err;
	if (err)
		goto out;

	err = sip_transp_set_default(uag.sip, cfg->sip.transp);

out:
	if (err)
		ua_close();

	return err;
}

/* Also serves as the error path of ua_init, so any of these pointers may still be NULL. mem_deref
   returns NULL, which clears each field as it is released, and a second call finds nothing left to
   release. */
void ua_close(void)
{
	uag.evsock = mem_deref(uag.evsock);
	uag.sock = mem_deref(uag.sock);
	uag.lsnr = mem_deref(uag.lsnr);
	uag.sip = mem_deref(uag.sip);
	uag.eprm = mem_deref(uag.eprm);
	uag.tls = mem_deref(uag.tls);
	uag.wss_tls = mem_deref(uag.wss_tls);

	list_flush(&uag.ual);
	/* The flags are cleared after the flush, because the destructors it can run still read
	   delayed_close and may set closing. The next ua_init then starts with both false. */
	uag.delayed_close = false;
	uag.closing = false;
}

/* Destroys every user agent, then closes the stack. If some agent is still referenced elsewhere,
   the close is left to ua_destructor, whatever forced says. */
void ua_stop_all(bool forced)
{
	bool held = false;

	/* The loop ends because ua_destroy unlinks the head before anything else. An agent with two
	   references returns 1 and counts as held; one with a single reference returns 0 and is gone. */
	while (uag.ual.head) {
		if (ua_destroy(uag.ual.head->data))
			held = true;
	}

	if (held) {
		uag.delayed_close = true;
		return;
	}

	if (!forced) {
		close_sip_gently();
		return;
	}

	sipsess_close_all(uag.sock);
	sip_close(uag.sip, true);
}

void uag_set_exit_handler(ua_exit_h *exith, void *arg)
{
	uag.exith = exith;
	uag.arg = arg;
}

struct sip *uag_sip(void)
{
	return uag.sip;
}

struct sipsess_sock *uag_sipsess_sock(void)
{
	return uag.sock;
}

struct sipevent_sock *uag_sipevent_sock(void)
{
	return uag.evsock;
}

struct config_sip *uag_cfg(void)
{
	return uag.cfg;
}

struct list *uag_list(void)
{
	return &uag.ual;
}

struct tls *uag_tls(void)
{
	return uag.tls;
}

const char *uag_eprm(void)
{
	return uag.eprm;
}

bool uag_nodial(void)
{
	return uag.nodial;
}

bool uag_delayed_close(void)
{
	return uag.delayed_close;
}

/* Sums the calls of all listed user agents; sipsess_conn_handler compares the result with the
   configured maximum. */
uint32_t uag_call_count(void)
{
	uint32_t n = 0;

	for (struct le *le = uag.ual.head; le; le = le->next) {
		const struct ua *ua = le->data;

		n += list_count(&ua->calls);
	}

	return n;
}

/* Tells whether two URIs can talk over the same address family. For IPv6, both hosts must be
   link-local or neither, since a link-local address does not reach beyond its own link. */
static bool uri_af_match(const struct uri *a, const struct uri *b)
{
	struct sa sa, sb;

	if (sa_set(&sa, &a->host, 0) || sa_set(&sb, &b->host, 0))
		return true; /* a host name has no family */

	if (sa_af(&sa) != sa_af(&sb))
		return false;

	if (sa_af(&sa) == AF_INET6 &&
	    sa_is_linklocal(&sa) != sa_is_linklocal(&sb))
		return false;

	return true;
}

/* Picks the user agent an incoming request is meant for, in two passes: first accounts that
   register, matched by their contact user, then accounts that do not, matched by transport,
   address family and user. The result is borrowed, without a new reference. */
struct ua *uag_find_msg(const struct sip_msg *msg)
{
	struct ua *catchall = NULL;

	if (!msg)
		return NULL;

	for (struct le *le = uag.ual.head; le; le = le->next) {
		struct ua *ua = le->data;

		if (!account_regint(ua->acc))
			continue;

		/* The registered contact carries cuser, possibly with a random suffix, so the request is
		   compared with that and not with the user of the account's URI. The comparison returns 0
		   on a match. */
		if (!pl_strcasecmp(&msg->uri.user, ua->cuser))
			return ua;

		/* Just a candidate: the search goes on, so an exact match later in either pass still wins.
		   The first candidate is kept, and one from this pass has precedence over those of the
		   second. */
		if (!catchall && account_catchall(ua->acc) &&
		    ua_isregistered(ua))
			catchall = ua;
	}

	for (struct le *le = uag.ual.head; le; le = le->next) {
		struct ua *ua = le->data;
		const struct uri *luri = account_luri(ua->acc);
		struct pl tp;

		if (account_regint(ua->acc))
			continue;

		/* msg_param_decode returns 0 when the parameter exists, so an account without a transport
		   parameter accepts a request over any transport. */
		if (!msg_param_decode(&luri->params, "transport", &tp) &&
		    sip_transp_decode(&tp) != msg->tp)
			continue;

		if (!uri_af_match(&msg->uri, luri))
			continue;

		if (!pl_casecmp(&msg->uri.user, &luri->user))
			return ua;

		if (!catchall && account_catchall(ua->acc))
			catchall = ua;
	}

	return catchall;
}

/* User agent */

static void ua_destructor(void *arg)
{
	struct ua *ua = arg;

	/* Does nothing if ua_destroy has already unlinked the agent or if ua_alloc failed before
	   linking it. */
	list_unlink(&ua->le);

	/* Emitted before the clients are flushed, so handlers can still look at them. */
	if (!list_isempty(&ua->regl))
		(void)bevent_ua_emit(BEVENT_UNREGISTERING, ua, NULL);

	/* ua_destroy flushes the calls itself, so this loop finds some only when the last reference
	   goes another way, such as the list flush in ua_close, or when calls were added afterwards. */
	for (struct le *le = ua->calls.head; le; le = le->next)
		(void)bevent_call_emit(BEVENT_CALL_CLOSED, le->data,
				       "User-Agent deleted");

	/* The calls were given the account in ua_call_alloc, so they are released before it. */
	list_flush(&ua->calls);
	list_flush(&ua->regl);
	mem_deref(ua->cuser);
	mem_deref(ua->pub_gruu);
	mem_deref(ua->ansval);
	mem_deref(ua->acc);
	list_flush(&ua->custom_hdrs);
	list_flush(&ua->hdr_filter);

	/* Agents that were still held had already been unlinked by ua_stop_all, so with the list empty
	   the first of them to be freed asks for the close. Clearing the flag keeps the others from
	   asking again. */
	if (uag.delayed_close && list_isempty(&uag.ual)) {
		close_sip_gently();
		uag.delayed_close = false;
	}
}

/* Ignores case like the lookup in uag_find_msg; otherwise two agents differing only in case would
   both match one request. */
static bool cuser_taken(const char *user)
{
	for (struct le *le = uag.ual.head; le; le = le->next) {
		const struct ua *ua = le->data;

		if (!str_casecmp(ua->cuser, user))
			return true;
	}

	return false;
}

/* Chooses the contact user. It runs before ua_alloc links the agent, so the agent does not find
   its own name taken. A second account with user "alice" gets "alice-" followed by 15 random
   characters. */
static int make_cuser(struct ua *ua)
{
	static const char alnum[] = "abcdefghijklmnopqrstuvwxyz"
				    "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
	const struct uri *luri = account_luri(ua->acc);
	char rnd[CUSER_RANDOM_LEN + 1];
	char *user = NULL;
	int err;

	err = pl_strdup(&user, &luri->user);
	if (err)
		return err;

	if (!cuser_taken(user) && !(uag.cfg && uag.cfg->cuser_random)) {
		/* Ownership of the string moves to the agent, so user is not released on this path. */
		ua->cuser = user;
		return 0;
	}

	for (size_t i = 0; i < CUSER_RANDOM_LEN; i++)
		rnd[i] = alnum[rand_u32() % (sizeof(alnum) - 1)];
	rnd[CUSER_RANDOM_LEN] = '\0';

	err = re_sdprintf(&ua->cuser, "%s-%s", user, rnd);
	mem_deref(user);

	return err;
}

/* Stores a pointer to ext without copying it, so ext must live as long as the agent; the callers
   pass literals. */
static void add_extension(struct ua *ua, const char *ext)
{
	if (ua->extensionc >= UA_EXTENSIONS_MAX)
		return;

	pl_set_str(&ua->extensionv[ua->extensionc++], ext);
}

/* Registration */

static int set_extensions(struct ua *ua);

static bool uses_outbound(const struct ua *ua)
{
	const char *sipnat = account_sipnat(ua->acc);

	return sipnat && !str_casecmp(sipnat, "outbound");
}

/* With SIP outbound one client per configured outbound proxy (reg-id 1
 * and 2), else one client when the account registers at all. */
static int create_register_clients(struct ua *ua)
{
	int err = 0;

	if (uses_outbound(ua)) {
		for (unsigned i = 0; i < 2 && !err; i++) {
			if (account_outbound(ua->acc, i))
				err = reg_add(&ua->regl, ua, i + 1);
		}
	}
	else if (account_regint(ua->acc)) {
		err = reg_add(&ua->regl, ua, 0);
	}

	return err;
}

/* Stores the public GRUU, which ua_cuser then prefers over cuser. The value must not point into
   the string stored before, because that one is freed before the copy is made. */
int ua_pub_gruu_set(struct ua *ua, const struct pl *pval)
{
	struct pl val;

	if (!ua || !pval)
		return EINVAL;

	val = *pval;
	/* Strips one surrounding pair of quotes on a local copy: "abc" with quotes has length 5 and
	   becomes abc with length 3. The length test keeps a single quote character from counting as
	   both ends. */
	if (val.l >= 2 && val.p[0] == '"' && val.p[val.l - 1] == '"') {
		++val.p;
		val.l -= 2;
	}

	/* If the copy below fails, the field stays NULL and ua_cuser falls back to cuser. */
	ua->pub_gruu = mem_deref(ua->pub_gruu);

	return pl_strdup(&ua->pub_gruu, &val);
}

/* Writes each parameter with a leading ";", so they can be joined in any combination.
   ua_start_register cuts off the first one. */
static int contact_params(struct mbuf *mb, const struct ua *ua)
{
	const struct mnat *mnat = account_mnat(ua->acc);
	int err = 0;

	if (uag.cfg && str_isset(uag.cfg->uuid))
		err |= mbuf_printf(mb, ";+sip.instance=\"<urn:uuid:%s>\"",
				   uag.cfg->uuid);

	if (str_isset(account_regq(ua->acc)))
		err |= mbuf_printf(mb, ";q=%s", account_regq(ua->acc));

	if (mnat && str_isset(mnat->ftag))
		err |= mbuf_printf(mb, ";%s", mnat->ftag);

	return err;
}

/* Registers through every client of the agent, creating the clients if there are none. With
   fallback set, the interval passed on is 0, failures are reported as BEVENT_FALLBACK_FAIL and
   BEVENT_REGISTERING is not emitted. An account with interval 0 succeeds without doing anything. */
int ua_start_register(struct ua *ua, bool fallback)
{
	const enum bevent_ev ev_fail = fallback ? BEVENT_FALLBACK_FAIL
						: BEVENT_REGISTER_FAIL;
	struct mbuf *params = NULL;
	struct uri uri;
	char *reg_uri = NULL;
	char *pstr = NULL;
	int err;

	if (!ua)
		return EINVAL;

	if (!account_regint(ua->acc))
		return 0;

	/* The registrar is the account's URI without its user. */
	uri = *account_luri(ua->acc);
	/* uri is a copy of the struct, so clearing these fields leaves the account's own URI as it
	   was. */
	uri.user = pl_null;
	uri.password = pl_null;
	err = re_sdprintf(&reg_uri, "%H", uri_encode, &uri);
	if (err)
		goto out;

	params = mbuf_alloc(64);
	if (!params) {
		err = ENOMEM;
		goto out;
	}

	err = contact_params(params, ua);
	if (!err && params->end) {
		/* Skips one byte and copies the remaining end - 1 bytes. With no parameters written, pstr
		   stays NULL. */
		params->pos = 1; /* without the first ";" */
		err = mbuf_strdup(params, &pstr, params->end - 1);
	}
	if (err)
		goto out;

	if (list_isempty(&ua->regl)) {
		err = create_register_clients(ua);
		if (err)
			goto out;
	}

	if (!fallback)
		(void)bevent_ua_emit(BEVENT_REGISTERING, ua, NULL);

	for (struct le *le = ua->regl.head; le; le = le->next) {
		struct reg *reg = le->data;
		const unsigned id = reg_id(reg);
		/* Reverses the numbering of create_register_clients: id 2 uses outbound proxy 1, id 1 uses
		   proxy 0, and id 0, the client without SIP outbound, also uses proxy 0. */
		const char *proxy = account_outbound(ua->acc, id ? id - 1 : 0);

		err = reg_set_custom_hdrs(reg, &ua->custom_hdrs);
		if (!err)
			err = reg_register(
				reg, reg_uri, pstr,
				fallback ? 0 : account_regint(ua->acc), proxy);
		if (err) {
			(void)bevent_ua_emit(ev_fail, ua, "%m", err);
			/* The first failure ends the loop, so the clients after it are not started by this
			   call. */
			break;
		}
	}

out:
	mem_deref(pstr);
	mem_deref(params);
	mem_deref(reg_uri);

	return err;
}

int ua_register(struct ua *ua)
{
	if (!ua)
		return EINVAL;

	return ua_start_register(ua, false);
}

void ua_unregister(struct ua *ua)
{
	if (!ua || list_isempty(&ua->regl))
		return;

	(void)bevent_ua_emit(BEVENT_UNREGISTERING, ua, NULL);

	for (struct le *le = ua->regl.head; le; le = le->next)
		reg_unregister(le->data);
}

void ua_stop_register(struct ua *ua)
{
	if (!ua || list_isempty(&ua->regl))
		return;

	(void)bevent_ua_emit(BEVENT_UNREGISTERING, ua, NULL);

	for (struct le *le = ua->regl.head; le; le = le->next)
		reg_stop(le->data);
}

bool ua_isregistered(const struct ua *ua)
{
	if (!ua)
		return false;

	for (struct le *le = ua->regl.head; le; le = le->next) {
		if (reg_isok(le->data))
			return true;
	}

	return false;
}

/* Hands out the agent's own list, not a copy; the cast drops const so that callers can walk or
   change it. */
struct list *ua_regl(const struct ua *ua)
{
	return ua ? (struct list *)&ua->regl : NULL;
}

/* Rebuilds what depends on the account after it has changed. The new clients are not registered
   here; that takes a call to ua_register. If set_extensions fails, the agent is left without
   clients. */
int ua_update_account(struct ua *ua)
{
	int err;

	if (!ua)
		return EINVAL;

	list_flush(&ua->regl);

	err = set_extensions(ua);
	if (err)
		return err;

	return create_register_clients(ua);
}

/* The option tags this user agent supports, from its account. */
static int set_extensions(struct ua *ua)
{
	/* ua_update_account runs this again on a live agent, so the old tags must go or they would be
	   listed twice. */
	ua->extensionc = 0;

	if (account_medianat(ua->acc) &&
	    !str_casecmp(account_medianat(ua->acc), "ice"))
		add_extension(ua, "ice");

	if (uag.cfg && str_isset(uag.cfg->uuid))
		add_extension(ua, "gruu");

	if (uses_outbound(ua)) {
		/* SIP outbound identifies a device by its instance id, which contact_params builds from
		   the uuid. Without a uuid the account is refused. */
		if (!uag.cfg || !str_isset(uag.cfg->uuid))
			return ENOSYS;

		add_extension(ua, "path");
		add_extension(ua, "outbound");
	}

	return 0;
}

/* Builds a user agent from an address of record and links it into the group. The steps depend on
   each other: the contact user, the extensions and the clients all read the account. *uap is
   written only on success. */
int ua_alloc(struct ua **uap, const char *aor)
{
	struct ua *ua;
	char *buf = NULL;
	bool dispatched = false;
	int err;

	if (!uap || !aor)
		return EINVAL;

	ua = mem_zalloc(sizeof(*ua), ua_destructor);
	if (!ua)
		return ENOMEM;

	if (str_isset(uag.eprm))
		err = re_sdprintf(&buf, "%s;%s", aor, uag.eprm);
	else
		err = str_dup(&buf, aor);
	if (err)
		goto out;

	err = account_alloc(&ua->acc, buf);
	if (err)
		goto out;

	err = make_cuser(ua);
	if (err)
		goto out;

	err = set_extensions(ua);
	if (err)
		goto out;

	err = create_register_clients(ua);
	if (err)
		goto out;

	/* Linked before the event, so that handlers of BEVENT_CREATE already find the agent in
	   uag_list. */
	list_append(&uag.ual, &ua->le, ua);

	err = bevent_ua_emit_internal(&dispatched, BEVENT_CREATE, ua, "%s",
				      account_aor(ua->acc));
	if (err && dispatched) {
		/* Handlers have seen the user agent: end it the way every
		 * user agent ends. */
		(void)ua_destroy(ua);
		/* ua_destroy has given up this function's reference, so the mem_deref at the end must not
		   do so again. */
		ua = NULL;
		goto out;
	}
	if (err) {
		/* No handler was told of this agent. With its clients flushed here, the destructor finds
		   regl empty and emits no BEVENT_UNREGISTERING for it. */
		list_unlink(&ua->le);
		list_flush(&ua->regl);
	}

out:
	mem_deref(buf);

	/* The destructor may run on a partly built agent; mem_zalloc left the fields not yet set at
	   zero, and it accepts those. */
	if (err)
		mem_deref(ua);
	else
		*uap = ua;

	return err;
}

/* Ends a user agent and returns how many references others still hold; 0 means it has been freed.
   ua_stop_all relies on this to decide whether the stack can close at once. */
int ua_destroy(struct ua *ua)
{
	uint32_t refs;

	if (!ua)
		return 0;

	list_unlink(&ua->le);

	(void)bevent_ua_emit(BEVENT_SHUTDOWN, ua, NULL);

	list_flush(&ua->calls);

	/* Read before the release, since ua may no longer exist after it, and after the flush, so that
	   references dropped along with the calls are not counted. With 3 references left, the result
	   is 2. */
	refs = mem_nrefs(ua) - 1;
	mem_deref(ua);

	return (int)refs;
}

struct account *ua_account(const struct ua *ua)
{
	return ua ? ua->acc : NULL;
}

struct list *ua_calls(const struct ua *ua)
{
	return ua ? (struct list *)&ua->calls : NULL;
}

const char *ua_cuser(const struct ua *ua)
{
	if (!ua)
		return NULL;

	/* The public GRUU, once set, replaces the generated name; ua_local_cuser returns the generated
	   one in either case. */
	return ua->pub_gruu ? ua->pub_gruu : ua->cuser;
}

const char *ua_local_cuser(const struct ua *ua)
{
	return ua ? ua->cuser : NULL;
}

int ua_print_allowed(struct re_printf *pf, const struct ua *ua)
{
	/* This system advertises no methods. */
	(void)pf;
	(void)ua;

	return 0;
}

/* Writes, for example, "Supported: ice,gruu" and a line end. An agent without extensions writes
   nothing, so no empty header appears. */
int ua_print_supported(struct re_printf *pf, const struct ua *ua)
{
	int err;

	if (!ua || !ua->extensionc)
		return 0;

	err = re_hprintf(pf, "Supported:");
	for (size_t i = 0; i < ua->extensionc; i++)
		err |= re_hprintf(pf, "%s%r", i ? "," : " ",
				  &ua->extensionv[i]);
	err |= re_hprintf(pf, "\r\n");

	return err;
}

int ua_print_require(struct re_printf *pf, const struct ua *ua)
{
	if (!ua || account_rel100_mode(ua->acc) != ACCOUNT_REL100_REQUIRED)
		return 0;

	return re_hprintf(pf, "Require: 100rel\r\n");
}

/* Calls */

static void ua_call_event_handler(struct call *call, enum call_event ev,
				  const char *str, void *arg)
{
	struct ua *ua = arg;
	const char *peeruri = call_peeruri(call);

	switch (ev) {
	case CALL_EVENT_INCOMING:
		/* A blocked contact ends here: the call is released before BEVENT_CALL_INCOMING is
		   emitted, and the code that raised the event may not find the call alive afterwards. */
		if (contact_block_access(baresip_contacts(), peeruri)) {
			(void)bevent_call_emit(BEVENT_CALL_CLOSED, call, "%s",
					       "Rejected by contact");
			mem_deref(call);
			return;
		}

		(void)bevent_call_emit(BEVENT_CALL_INCOMING, call, "%s",
				       peeruri);

		switch (account_answermode(ua->acc)) {
		case ANSWERMODE_EARLY:
		case ANSWERMODE_EARLY_AUDIO:
		case ANSWERMODE_EARLY_VIDEO:
			/* A handler of the event just emitted may have ended the call, for example through
			   ua_hangup, so it is looked up in the agent's list before it is used. */
			if (call_in_list(&ua->calls, call))
				(void)call_progress(call);
			break;

		default:
			break;
		}
		break;

	case CALL_EVENT_OUTGOING:
		(void)bevent_call_emit(BEVENT_CALL_OUTGOING, call, "%s",
				       peeruri);
		break;

	case CALL_EVENT_RINGING:
		(void)bevent_call_emit(BEVENT_CALL_RINGING, call, "%s",
				       peeruri);
		break;

	case CALL_EVENT_PROGRESS:
		(void)bevent_call_emit(BEVENT_CALL_PROGRESS, call, "%s",
				       peeruri);
		break;

	case CALL_EVENT_ANSWERED:
		(void)bevent_call_emit(BEVENT_CALL_ANSWERED, call, "%s",
				       peeruri);
		break;

	case CALL_EVENT_ESTABLISHED:
		(void)bevent_call_emit(BEVENT_CALL_ESTABLISHED, call, "%s",
				       peeruri);
		break;

	case CALL_EVENT_CLOSED:
		(void)bevent_call_emit(BEVENT_CALL_CLOSED, call, "%s", str);
		/* Released after the event, so handlers still get a live call. */
		mem_deref(call);
		break;

	case CALL_EVENT_TRANSFER:
		(void)bevent_call_emit(BEVENT_CALL_TRANSFER, call, "%s", str);
		break;

	case CALL_EVENT_TRANSFER_FAILED:
		(void)bevent_call_emit(BEVENT_CALL_TRANSFER_FAILED, call, "%s",
				       str);
		break;

	case CALL_EVENT_MENC:
		(void)bevent_call_emit(BEVENT_CALL_MENC, call, "%s", str);
		break;
	}
}

static void ua_call_dtmf_handler(struct call *call, char key, void *arg)
{
	(void)arg;

	/* Both values mark the end of a digit; any other key is reported as the start of one. */
	if (key == 0 || key == 0x04)
		(void)bevent_call_emit(BEVENT_CALL_DTMF_END, call, NULL);
	else
		(void)bevent_call_emit(BEVENT_CALL_DTMF_START, call, "%c", key);
}

/* The media address of an incoming offer: "c=" with the port of the
 * audio (else video) line. */
static int sdp_media_addr(struct sa *sa, const struct sip_msg *msg)
{
	const char *p = (const char *)mbuf_buf(msg->mb);
	const size_t l = mbuf_get_left(msg->mb);
	struct pl af, addr, port;

	if (!l)
		return ENOENT;

	/* The first matching "c=" line is used, wherever it stands in the body. */
	if (re_regex(p, l, "c=IN IP[46]1 [^ \r\n]+", &af, &addr))
		return ENOENT;

	/* "m=audio 4000" gives port 4000. Video is tried only when no audio line matches, and with
	   neither the port is 0. */
	if (re_regex(p, l, "m=audio [0-9]+", &port) &&
	    re_regex(p, l, "m=video [0-9]+", &port))
		pl_set_str(&port, "0");

	if (sa_set(sa, &addr, (uint16_t)pl_u32(&port)))
		return EINVAL;

	/* The family named in the line must agree with that of the parsed address, so "IP4" followed
	   by an IPv6 address is refused. */
	if ((pl_u32(&af) == 4) != (sa_af(sa) == AF_INET))
		return EINVAL;

	return 0;
}

/* Creates an incoming call when msg is given, an outgoing one otherwise. It settles the address
   family first, then a local address of that family for the media, and adds the call to the
   agent's list. */
int ua_call_alloc(struct call **callp, struct ua *ua, enum vidmode vmode,
		  const struct sip_msg *msg, struct call *xcall,
		  const char *local_uri, bool use_rtp)
{
	struct network *net = baresip_network();
	struct call_prm cprm = {0};
	struct sa raddr;
	bool have_raddr = false;
	int af = AF_UNSPEC;
	int err;

	if (!callp || !ua)
		return EINVAL;

	sa_init(&raddr, AF_UNSPEC);

	if (msg) {
		/* For an incoming call the offered media address decides the family, then the last dial
		   target, and finally the local address the request arrived on. */
		if (!sdp_media_addr(&raddr, msg)) {
			af = sa_af(&raddr);
			have_raddr = true;
		}
		else if (sa_isset(&ua->dst, SA_ADDR)) {
			af = sa_af(&ua->dst);
		}
		else {
			af = sa_af(&msg->dst);
		}
	}
	else if (sa_isset(&ua->dst, SA_ADDR)) {
		af = sa_af(&ua->dst);
	}
	else {
		af = net_af_enabled(net, AF_INET) ? AF_INET : AF_INET6;
	}

	/* The 488 is sent here, and EAFNOSUPPORT tells ua_accept_with_socket not to answer a second
	   time. The other failures below send nothing. */
	if (!net_af_enabled(net, af)) {
		if (msg)
			(void)sip_treply(NULL, uag.sip, msg, 488,
					 "Not Acceptable Here");
		return EAFNOSUPPORT;
	}

	/* The address the peer has already reached is preferred for media if its family fits.
	   Otherwise the local address is chosen by the offered remote address, or by the family alone. */
	if (msg && sa_isset(&msg->dst, SA_ADDR) && sa_af(&msg->dst) == af) {
		sa_cpy(&cprm.laddr, &msg->dst);
	}
	else if (have_raddr) {
		const struct sa *l = net_laddr_for(net, &raddr);

		if (!l)
			return EINVAL;
		sa_cpy(&cprm.laddr, l);
	}
	else {
		const struct sa *l = net_laddr_af(net, af);

		if (!l)
			return EINVAL;
		sa_cpy(&cprm.laddr, l);
	}
	/* The copied address may carry the SIP port; only the address itself is wanted here. */
	sa_set_port(&cprm.laddr, 0);

	cprm.vidmode = vmode;
	cprm.af = af;
	cprm.use_rtp = use_rtp;

	err = call_alloc(callp, conf_config(), &ua->calls,
			 account_display_name(ua->acc),
			 local_uri ? local_uri : account_aor(ua->acc), ua->acc,
			 ua, &cprm, msg, xcall, net_dnsc(net),
			 ua_call_event_handler, ua);
	if (err)
		return err;

	if (!list_isempty(&ua->custom_hdrs))
		(void)call_set_custom_hdrs(*callp, &ua->custom_hdrs);

	call_set_handlers(*callp, NULL, ua_call_dtmf_handler, ua);

	return 0;
}

/* Turns an INVITE into a call on the given socket. Failures from the URI copy onward are answered
   with 500, unless a final answer has already gone out. */
int ua_accept_with_socket(struct ua *ua, const struct sip_msg *msg,
			  struct sipsess_sock *sock)
{
	struct call *call = NULL;
	char *to_uri = NULL;
	int err;

	if (!ua || !msg || !sock)
		return EINVAL;

	for (struct le *le = ua->calls.head; le; le = le->next) {
		const struct call *c = le->data;

		/* An INVITE whose Call-ID belongs to an existing call gets EINVAL and no response from
		   here. */
		if (call_id(c) && !pl_strcmp(&msg->callid, call_id(c)))
			return EINVAL;
	}

	err = pl_strdup(&to_uri, &msg->to.auri);
	if (err)
		goto error;

	err = ua_call_alloc(&call, ua, VIDMODE_ON, msg, NULL, to_uri, true);
	mem_deref(to_uri);
	if (err == EAFNOSUPPORT)
		return err; /* already answered 488 */
	if (err)
		goto error;

	/* Copies the headers named in the filter from the request to the call before it is accepted,
	   because the call may be gone once call_accept returns. */
	for (struct le *le = ua->hdr_filter.head; le; le = le->next) {
		const char *name = le->data;
		const struct sip_hdr *hdr = sip_msg_xhdr(msg, name);

		if (hdr)
			(void)custom_hdrs_add(
				(struct list *)call_get_custom_hdrs(call), name,
				"%r", &hdr->val);
	}

	err = call_accept(call, sock, msg);
	if (!err)
		return 0; /* the call may be gone already (closed) */

	/* A refusal that call_accept sent itself is the only answer. */
	if (call_replied(call)) {
		mem_deref(call);
		return err;
	}

	mem_deref(call);

error:
	(void)sip_treply(NULL, uag.sip, msg, 500, "Call Error");

	return err;
}

/* Checks each Require entry as one option tag and stops at the first that is not supported.
   unsupported then points into msg, so it is valid only as long as the message. */
static bool require_ok(struct ua *ua, const struct sip_msg *msg,
		       struct pl *unsupported)
{
	for (struct le *le = msg->hdrl.head; le; le = le->next) {
		const struct sip_hdr *hdr = le->data;
		struct pl tag;
		bool ok = false;

		if (hdr->id != SIP_HDR_REQUIRE)
			continue;

		tag = hdr->val;
		pl_trim_blank(&tag);

		/* "replaces" is not among the agent's extensions. It passes only if the product's function
		   is present, hence the test of its address, and accepts this request. */
		if (!pl_strcasecmp(&tag, "replaces") &&
		    sip_product_replaces_requirement_v1 &&
		    sip_product_replaces_requirement_v1(msg, ua))
			ok = true;

		for (size_t i = 0; !ok && i < ua->extensionc; i++) {
			if (!pl_casecmp(&tag, &ua->extensionv[i]))
				ok = true;
		}

		if (!ok) {
			*unsupported = tag;
			return false;
		}
	}

	return true;
}

/* Announces the failure, then answers. The 420 and 421 cases do not come through here, as their
   responses need an extra header. */
static void refuse(const struct sip_msg *msg, uint16_t scode,
		   const char *reason)
{
	(void)bevent_sip_msg_emit(BEVENT_SIPSESS_FAILED, msg, "%u %s", scode,
				  reason);
	(void)sip_treply(NULL, uag.sip, msg, scode, reason);
}

/* Runs an incoming INVITE through the checks below; the first that fails decides the response. The
   user agent must be found before the origin, extension and 100rel checks, which all read it. */
void sipsess_conn_handler(const struct sip_msg *msg, void *arg)
{
	/* arg is used as the session socket when the group has none of its own. */
	struct sipsess_sock *sock = uag.sock ? uag.sock : arg;
	const struct config *cfg = conf_config();
	struct pl unsupported;
	struct ua *ua;

	if (!msg)
		return;

	/* RFC 3261 requires a branch to start with this cookie. The length is tested first because the
	   string is not terminated and may be shorter than 7 bytes. */
	if (msg->via.branch.l < 7 || memcmp(msg->via.branch.p, "z9hG4bK", 7)) {
		refuse(msg, 606, "Not Acceptable");
		return;
	}

	ua = uag_find_msg(msg);
	if (!ua) {
		refuse(msg, 404, "Not Found");
		return;
	}

	if (!ua_req_check_origin(ua, msg)) {
		refuse(msg, 403, "Forbidden");
		return;
	}

	/* A maximum of 0 means no limit. With a maximum of 4, three calls allow one more (3 + 1 is not
	   above 4), while four lead to 486. */
	if (cfg && cfg->call.max_calls &&
	    uag_call_count() + 1 > cfg->call.max_calls) {
		refuse(msg, 486, "Max Calls");
		return;
	}

	if (!require_ok(ua, msg, &unsupported)) {
		(void)bevent_sip_msg_emit(BEVENT_SIPSESS_FAILED, msg, "%u %s",
					  420, "Bad Extension");
		(void)sip_treplyf(NULL, NULL, uag.sip, msg, false, 420,
				  "Bad Extension",
				  "Unsupported: %r\r\n"
				  "Content-Length: 0\r\n\r\n",
				  &unsupported);
		return;
	}

	/* The account insists on reliable provisional responses, so the peer has to name 100rel in
	   either Supported or Require. */
	if (account_rel100_mode(ua->acc) == ACCOUNT_REL100_REQUIRED &&
	    !sip_msg_hdr_has_value(msg, SIP_HDR_SUPPORTED, "100rel") &&
	    !sip_msg_hdr_has_value(msg, SIP_HDR_REQUIRE, "100rel")) {
		(void)bevent_sip_msg_emit(BEVENT_SIPSESS_FAILED, msg, "%u %s",
					  421, "Extension required");
		(void)sip_treplyf(NULL, NULL, uag.sip, msg, false, 421,
				  "Extension required",
				  "Require: 100rel\r\n"
				  "Content-Length: 0\r\n\r\n");
		return;
	}

	/* Without automatic acceptance no response is sent here; the event leaves it to its handlers
	   to deal with the request. */
	if (cfg && cfg->call.accept)
		(void)ua_accept_with_socket(ua, msg, sock);
	else
		(void)bevent_sip_msg_emit(BEVENT_SIPSESS_CONN, msg,
					  "incoming call");
}

/* The filter applies only to transports set in reg_filt and to accounts whose inreq mode is on;
   other requests pass. */
bool ua_req_check_origin(const struct ua *ua, const struct sip_msg *msg)
{
	if (!ua || !msg)
		return false;

	if (!uag.cfg || !u32mask_enabled(uag.cfg->reg_filt, (uint8_t)msg->tp))
		return true;

	if (account_inreq_mode(ua->acc) != INREQ_MODE_ON)
		return true;

	/* Only the registrar's address may reach a registered account;
	 * the registration clients keep that address. */
	for (struct le *le = ua->regl.head; le; le = le->next) {
		const struct sa *paddr = reg_paddr(le->data);

		/* Both address and port must match, and a client without a known address is skipped. If no
		   client matches, the request is refused. */
		if (sa_isset(paddr, SA_ALL) && sa_cmp(paddr, &msg->src, SA_ALL))
			return true;
	}

	return false;
}

/* Dialling */

static int append_params(struct mbuf *mb, const struct pl *req,
			 const struct uri *luri)
{
	struct pl rest = luri->params;
	struct pl name, val, sep;
	int err = 0;

	while (!re_regex(rest.p, rest.l, ";[^;=]+[=]*[^;]*", &name, &sep,
			 &val)) {
		struct pl exists;
		char key[64];

		/* Moves past the match before any continue below; otherwise a skipped parameter would be
		   found again without end. From ";transport=udp;x" the first round leaves ";x", which then
		   has no "=" and is copied as a bare name. */
		rest.l -= (size_t)(val.p + val.l - rest.p);
		rest.p = val.p + val.l;

		/* The key needs room for its terminating zero, so names of 64 characters or more are left
		   out. */
		if (name.l >= sizeof(key))
			continue;
		(void)pl_strcpy(&name, key, sizeof(key));

		/* 0 means the dialled URI already has this parameter; its own value takes precedence over
		   the account's. */
		if (!msg_param_exists(req, key, &exists))
			continue;

		if (sep.l)
			err |= mbuf_printf(mb, ";%r=%r", &name, &val);
		else
			err |= mbuf_printf(mb, ";%r", &name);
	}

	return err;
}

/* Dials req_uri, completed with the parameters of the account's URI. *callp is set only on
   success, and the pointer is borrowed: the call stays in the agent's list. */
int ua_connect_dir(struct ua *ua, struct call **callp, const char *from_uri,
		   const char *req_uri, enum vidmode vmode, enum sdp_dir adir,
		   enum sdp_dir vdir)
{
	struct call *call = NULL;
	struct mbuf *dialbuf;
	struct sip_addr addr;
	struct pl pl;
	char *text = NULL;
	int err;

	if (!ua || !str_isset(req_uri))
		return EINVAL;

	if (uag.nodial)
		return EACCES;

	dialbuf = mbuf_alloc(64);
	if (!dialbuf)
		return ENOMEM;

	err = mbuf_write_str(dialbuf, req_uri);
	if (!err) {
		struct pl req;

		pl_set_str(&req, req_uri);
		err = append_params(dialbuf, &req, account_luri(ua->acc));
	}
	if (err)
		goto out;

	/* Writing moved the position to the end; the copy has to start at the beginning. */
	dialbuf->pos = 0;
	err = mbuf_strdup(dialbuf, &text, dialbuf->end);
	if (err)
		goto out;

	pl_set_str(&pl, text);
	/* Forgets the previous target first, so that dialling a host name does not inherit the address
	   family of an earlier numeric one. */
	sa_init(&ua->dst, AF_UNSPEC);
	if (!sip_addr_decode(&addr, &pl)) {
		if (!sa_set(&ua->dst, &addr.uri.host,
			    addr.uri.port ? addr.uri.port : SIP_DEFAULT_PORT)) {
			if (sa_af(&ua->dst) == AF_INET6 &&
			    sa_is_linklocal(&ua->dst)) {
				/* A link-local IPv6 address is ambiguous without the interface it belongs to, so
				   the scope id has to be set before the address is used. */
				err = net_set_dst_scopeid(baresip_network(),
							  &ua->dst);
				if (err)
					goto out;
			}
		}
	}

	err = ua_call_alloc(&call, ua, vmode, NULL, NULL, from_uri, true);
	if (err)
		goto out;

	if (adir != SDP_SENDRECV || vdir != SDP_SENDRECV)
		call_set_media_direction(call, adir, vdir);

	/* pl points into text, which is therefore released only after this call. */
	err = call_connect(call, &pl);
	if (err) {
		mem_deref(call);
		goto out;
	}

	if (callp)
		*callp = call;

out:
	mem_deref(text);
	mem_deref(dialbuf);

	return err;
}

int ua_connect(struct ua *ua, struct call **callp, const char *from_uri,
	       const char *req_uri, enum vidmode vmode)
{
	return ua_connect_dir(ua, callp, from_uri, req_uri, vmode, SDP_SENDRECV,
			      SDP_SENDRECV);
}

int ua_answer(struct ua *ua, struct call *call, enum vidmode vmode)
{
	if (!ua)
		return EINVAL;

	if (!call) {
		/* Without a given call, the first one in the list that is still incoming is answered. */
		for (struct le *le = ua->calls.head; le; le = le->next) {
			if (call_state(le->data) == CALL_STATE_INCOMING) {
				call = le->data;
				break;
			}
		}

		if (!call)
			return ENOENT;
	}

	return call_answer(call, 200, vmode);
}

void ua_hangup(struct ua *ua, struct call *call, uint16_t scode,
	       const char *reason)
{
	if (!ua)
		return;

	if (!call) {
		/* Without a given call, the last one in the list is ended. The call is released at the
		   end, so the caller must not use its pointer afterwards unless it holds a reference of
		   its own. */
		call = ua->calls.tail ? ua->calls.tail->data : NULL;
		if (!call)
			return;
	}

	call_hangup(call, scode, reason);

	(void)bevent_call_emit(BEVENT_CALL_CLOSED, call, "%s",
			       reason ? reason : "Rejected by user");

	mem_deref(call);
}

struct call *ua_find_call_msg(struct ua *ua, const struct sip_msg *msg)
{
	if (!ua || !msg)
		return NULL;

	for (struct le *le = ua->calls.tail; le; le = le->prev) {
		struct call *call = le->data;

		if (call_sess_cmp(call, msg))
			return call;
	}

	return NULL;
}

int ua_add_custom_hdr(struct ua *ua, const struct pl *name,
		      const struct pl *value)
{
	if (!ua || !name || !value)
		return EINVAL;

	return custom_hdrs_add_pl(&ua->custom_hdrs, name, value);
}

/* Passes the name to leave out and the list that collects the other headers to keep_other_hdr. */
struct hdr_keep {
	const struct pl *name;
	struct list *out;
};

static int keep_other_hdr(const struct pl *name, const struct pl *val,
			  void *arg)
{
	struct hdr_keep *keep = arg;

	if (!pl_casecmp(name, keep->name))
		return 0;

	return custom_hdrs_add_pl(keep->out, name, val);
}

/* Removes every header with this name, ignoring case, by copying the others to a new list. The
   agent's list is replaced only once all copies have succeeded, so a failure leaves it as it was. */
int ua_rm_custom_hdr(struct ua *ua, struct pl *name)
{
	struct list kept = LIST_INIT;
	struct hdr_keep keep = {name, &kept};
	int err;

	if (!ua || !name)
		return EINVAL;

	err = custom_hdrs_apply(&ua->custom_hdrs, keep_other_hdr, &keep);
	if (err) {
		list_flush(&kept);
		return err;
	}

	list_flush(&ua->custom_hdrs);
	/* Entries are moved one at a time because each one records the list it belongs to; copying the
	   list head would leave them tied to the local variable. */
	while (kept.head) {
		struct le *le = kept.head;

		list_unlink(le);
		list_append(&ua->custom_hdrs, le, le->data);
	}

	return 0;
}
