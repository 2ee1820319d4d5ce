/*
 * Network: the local interface addresses in use, the DNS client and the
 * address helpers (local address toward a destination, scope ids).
 */
#include <string.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include "core.h"

/* One local address. The list entry owns itself: its destructor unlinks it, so mem_deref() is all
   it takes to remove it. */
struct laddr {
	struct le le;
	struct sa sa;
	char ifname[64];
};

struct network {
	struct config_net cfg;
	struct list laddrs;
	struct dnsc *dnsc;
	struct sa nsv[NET_MAX_NS];
	uint32_t nsn;
	/* AF_UNSPEC enables both IPv4 and IPv6. It starts as cfg.af and is changed by net_set_af()
	   without touching cfg. */
	int af;
};

static void net_destructor(void *arg)
{
	struct network *net = arg;

	list_flush(&net->laddrs);
	mem_deref(net->dnsc);
}

static void laddr_destructor(void *arg)
{
	struct laddr *la = arg;

	list_unlink(&la->le);
}

bool net_af_enabled(const struct network *net, int af)
{
	if (!net || (af != AF_INET && af != AF_INET6))
		return false;

	return net->af == AF_UNSPEC || net->af == af;
}

/* Affects later filter checks only; addresses already in the list stay there. */
int net_set_af(struct network *net, int af)
{
	if (!net)
		return EINVAL;
	if (af != AF_UNSPEC && af != AF_INET && af != AF_INET6)
		return EAFNOSUPPORT;

	net->af = af;

	return 0;
}

/* Decides whether an interface address may be used. A null ifname skips the interface check, even
   if one is configured. */
bool net_ifaddr_filter(const struct network *net, const char *ifname,
		       const struct sa *sa)
{
	if (!net || !sa)
		return false;

	if (str_isset(net->cfg.ifname) && ifname &&
	    str_cmp(net->cfg.ifname, ifname))
		return false;

	if (!net_af_enabled(net, sa_af(sa)))
		return false;

	if (sa_is_linklocal(sa) && !net->cfg.use_linklocal)
		return false;

	if (sa_is_any(sa))
		return false;

	return true;
}

/* SA_ADDR leaves the port out of the comparison, so callers may pass an address with a port set. */
static struct laddr *laddr_find(const struct network *net, const struct sa *sa)
{
	for (struct le *le = net->laddrs.head; le; le = le->next) {
		struct laddr *la = le->data;

		if (sa_cmp(&la->sa, sa, SA_ADDR))
			return la;
	}

	return NULL;
}

/* Adds an address without applying net_ifaddr_filter(), which is up to the caller. A known address
   is a success and keeps its first interface name. */
int net_add_address_ifname(struct network *net, const struct sa *sa,
			   const char *ifname)
{
	struct laddr *la;

	if (!net || !sa || !sa_isset(sa, SA_ADDR))
		return EINVAL;

	if (laddr_find(net, sa))
		return 0;

	la = mem_zalloc(sizeof(*la), laddr_destructor);
	if (!la)
		return ENOMEM;

	la->sa = *sa;
	/* Entries carry no port, so a caller gets the bare address. */
	sa_set_port(&la->sa, 0);
	if (ifname)
		str_ncpy(la->ifname, ifname, sizeof(la->ifname));

	list_append(&net->laddrs, &la->le, la);

	return 0;
}

int net_add_address(struct network *net, const struct sa *ip)
{
	return net_add_address_ifname(net, ip, NULL);
}

int net_rm_address(struct network *net, const struct sa *ip)
{
	struct laddr *la;

	if (!net || !ip)
		return EINVAL;

	la = laddr_find(net, ip);
	if (!la)
		return ENOENT;

	mem_deref(la);

	return 0;
}

int net_flush_addresses(struct network *net)
{
	if (!net)
		return EINVAL;

	list_flush(&net->laddrs);

	return 0;
}

/* Makes ip the sole local address. The flush comes first, so if adding fails the list is left
   empty. */
int net_set_address(struct network *net, const struct sa *ip)
{
	int err = net_flush_addresses(net);

	return err ? err : net_add_address(net, ip);
}

/* Returns false in both cases, because true would end the walk over the interfaces. */
static bool if_handler(const char *ifname, const struct sa *sa, void *arg)
{
	struct network *net = arg;

	if (!net_ifaddr_filter(net, ifname, sa))
		return false;

	(void)net_add_address_ifname(net, sa, ifname);

	return false;
}

/* Fills nsv and nsn, kept for net_debug(), and creates the client with the same servers. A bad
   configured address is an error, while a failed system lookup just leaves the client with no
   servers. */
static int dns_init(struct network *net)
{
	struct sa nsv[NET_MAX_NS];
	uint32_t nsn = ARRAY_SIZE(nsv);
	char domain[64];
	int err;

	/* configured name servers take precedence over the system's */
	if (net->cfg.nsc) {
		nsn = 0;
		for (size_t i = 0; i < net->cfg.nsc && i < NET_MAX_NS; i++) {
			const char *addr = net->cfg.nsv[i].addr;

			if (sa_decode(&nsv[nsn], addr, strlen(addr)) &&
			    sa_set_str(&nsv[nsn], addr, 53))
				return EINVAL;
			++nsn;
		}
	}
	else {
		err = dns_srv_get(domain, sizeof(domain), nsv, &nsn);
		if (err)
			nsn = 0;
	}

	memcpy(net->nsv, nsv, nsn * sizeof(nsv[0]));
	net->nsn = nsn;

	return dnsc_alloc(&net->dnsc, NULL, nsv, nsn);
}

int net_alloc(struct network **netp, const struct config_net *cfg)
{
	struct network *net;
	int err;

	if (!netp || !cfg)
		return EINVAL;

	net = mem_zalloc(sizeof(*net), net_destructor);
	if (!net)
		return ENOMEM;

	net->cfg = *cfg;
	net->af = cfg->af;

	(void)net_if_apply(if_handler, net);

	err = dns_init(net);
	if (err) {
		/* The destructor also releases the addresses collected above; *netp has not been written. */
		mem_deref(net);
		return err;
	}

	*netp = net;

	return 0;
}

/* Replaces the whole server list in the record and in the running client. Servers beyond
   NET_MAX_NS are dropped without an error. */
int net_use_nameserver(struct network *net, const struct sa *srvv, size_t srvc)
{
	if (!net || (!srvv && srvc))
		return EINVAL;

	if (srvc > NET_MAX_NS)
		srvc = NET_MAX_NS;

	memcpy(net->nsv, srvv, srvc * sizeof(*srvv));
	net->nsn = (uint32_t)srvc;

	return dnsc_srv_set(net->dnsc, net->nsv, net->nsn);
}

/* Stops as soon as ifh returns true and passes that on; false means that no address was accepted
   or the list is empty. */
bool net_laddr_apply(const struct network *net, net_ifaddr_h *ifh, void *arg)
{
	if (!net || !ifh)
		return false;

	for (struct le *le = net->laddrs.head; le; le = le->next) {
		struct laddr *la = le->data;

		if (ifh(la->ifname, &la->sa, arg))
			return true;
	}

	return false;
}

/* The result points into the address list and is not a reference: removing or flushing that
   address makes it invalid. */
const struct sa *net_laddr_af(const struct network *net, int af)
{
	const struct sa *fallback = NULL;

	if (!net)
		return NULL;

	/* prefer an address that is neither loopback nor link-local */
	for (struct le *le = net->laddrs.head; le; le = le->next) {
		struct laddr *la = le->data;

		if (sa_af(&la->sa) != af)
			continue;

		if (!sa_is_loopback(&la->sa) && !sa_is_linklocal(&la->sa))
			return &la->sa;

		/* Keep the first loopback or link-local address, used only if the loop finds nothing
		   better. */
		if (!fallback)
			fallback = &la->sa;
	}

	return fallback;
}

/* Looks up the source address for reaching dst, then returns it only if it is in the list. An
   address that was filtered out or removed thus gives NULL. */
const struct sa *net_laddr_for(const struct network *net, const struct sa *dst)
{
	struct laddr *la;
	struct sa src;

	if (!net || !dst)
		return NULL;

	if (net_dst_source_addr_get(dst, &src))
		return NULL;

	la = laddr_find(net, &src);

	return la ? &la->sa : NULL;
}

bool net_is_laddr(const struct network *net, struct sa *sa)
{
	if (!net || !sa)
		return false;

	return laddr_find(net, sa) != NULL;
}

/* A link-local IPv6 address is ambiguous without its interface, so dst takes the scope id of the
   first such local address. Other destinations are left alone and succeed; with no link-local
   address to borrow from, the result is ECONNREFUSED. */
int net_set_dst_scopeid(const struct network *net, struct sa *dst)
{
	if (!net || !dst)
		return EINVAL;

	if (sa_af(dst) != AF_INET6 || !sa_is_linklocal(dst))
		return 0;

	for (struct le *le = net->laddrs.head; le; le = le->next) {
		struct laddr *la = le->data;

		if (sa_af(&la->sa) == AF_INET6 && sa_is_linklocal(&la->sa)) {
			sa_set_scopeid(dst, sa_scopeid(&la->sa));
			return 0;
		}
	}

	return ECONNREFUSED;
}

struct dnsc *net_dnsc(const struct network *net)
{
	return net ? net->dnsc : NULL;
}

int net_debug(struct re_printf *pf, const struct network *net)
{
	int err = 0;

	if (!net)
		return 0;

	/* Errors are ORed so that printing goes on; the result is useful as zero or non-zero, not as
	   one particular error code. */
	err |= re_hprintf(pf, "--- Network debug ---\n");
	for (struct le *le = net->laddrs.head; le; le = le->next) {
		struct laddr *la = le->data;

		err |= re_hprintf(pf, " %10s:  %j\n", la->ifname, &la->sa);
	}
	for (uint32_t i = 0; i < net->nsn; i++)
		err |= re_hprintf(pf, " dns: %J\n", &net->nsv[i]);

	return err;
}
