/*
 * Registration clients of a user agent.  Each client wraps one REGISTER
 * client of the SIP stack and turns its outcomes into the user agent's
 * registration events.  A regular client registers with the account's
 * interval; a fallback client (interval 0) only probes the registrar.
 */
#include <string.h>
#include "core.h"

enum {
	SCODE_TRANSPORT_ERROR = 999,
};

struct reg {
	struct le le;
	struct ua *ua;		 /* owner, not referenced */
	struct sipreg *sipreg;	 /* the SIP stack's REGISTER client */
	unsigned id;		 /* 0 plain, 1 and 2 outbound flows */
	uint32_t regint;	 /* seconds; 0 for a fallback client */
	struct sa paddr;	 /* where the last 2xx came from */
	uint16_t scode;		 /* last status, 999 transport error */
	char *srv;		 /* the registrar's Server header */
	int af;			 /* family of the local address used */
	struct list custom_hdrs; /* headers added to every REGISTER */
};

static void destructor(void *arg)
{
	struct reg *reg = arg;

	list_unlink(&reg->le);
	reg->sipreg = mem_deref(reg->sipreg);
	reg->srv = mem_deref(reg->srv);
	list_flush(&reg->custom_hdrs);
}

static int auth_handler(char **username, char **password, const char *realm,
			void *arg)
{
	return account_auth(arg, username, password, realm);
}

static bool is_fallback(const struct reg *reg)
{
	return reg->regint == 0;
}

/* A Contact of ours in the 2xx may name our public GRUU. */
static bool gruu_handler(const struct sip_hdr *hdr, const struct sip_msg *msg,
			 void *arg)
{
	struct reg *reg = arg;
	struct sip_addr addr;
	struct pl val;
	(void)msg;

	if (sip_addr_decode(&addr, &hdr->val))
		return false;

	if (pl_strcmp(&addr.uri.user, ua_local_cuser(reg->ua)))
		return false;

	if (!msg_param_decode(&addr.params, "pub-gruu", &val))
		(void)ua_pub_gruu_set(reg->ua, &val);

	return true;
}

static void register_handler(int err, const struct sip_msg *msg, void *arg)
{
	struct reg *reg = arg;
	const struct sip_hdr *hdr;
	const bool fallback = is_fallback(reg);
	const enum bevent_ev ev_fail = fallback ? BEVENT_FALLBACK_FAIL
						: BEVENT_REGISTER_FAIL;
	const enum bevent_ev ev_ok = fallback ? BEVENT_FALLBACK_OK
					      : BEVENT_REGISTER_OK;

	if (err || !msg) {
		reg->scode = SCODE_TRANSPORT_ERROR;
		(void)bevent_ua_emit(ev_fail, reg->ua, "%m",
				     err ? err : ETIMEDOUT);
		return;
	}

	hdr = sip_msg_hdr(msg, SIP_HDR_SERVER);
	if (hdr) {
		reg->srv = mem_deref(reg->srv);
		(void)pl_strdup(&reg->srv, &hdr->val);
	}

	if (msg->scode < 200)
		return;

	if (msg->scode >= 300) {
		reg->scode = msg->scode;
		(void)bevent_ua_emit(ev_fail, reg->ua, "%u %r", msg->scode,
				     &msg->reason);
		return;
	}

	reg->paddr = msg->src;
	{
		struct sa laddr;

		if (!sip_transp_laddr(uag_sip(), &laddr, msg->tp, NULL))
			reg->af = sa_af(&laddr);
	}
	reg->scode = msg->scode;

	(void)sip_msg_hdr_apply(msg, true, SIP_HDR_CONTACT, gruu_handler, reg);

	if (!fallback && sipreg_registered(reg->sipreg) &&
	    sip_product_registration_date_v1)
		sip_product_registration_date_v1(reg->ua, msg);

	(void)bevent_ua_emit(ev_ok, reg->ua, "%u %r", msg->scode, &msg->reason);
}

int reg_add(struct list *lst, struct ua *ua, unsigned regid)
{
	struct reg *reg;

	if (!lst || !ua)
		return EINVAL;

	reg = mem_zalloc(sizeof(*reg), destructor);
	if (!reg)
		return ENOMEM;

	reg->ua = ua;
	reg->id = regid;
	sa_init(&reg->paddr, AF_UNSPEC);

	list_append(lst, &reg->le, reg);

	return 0;
}

int reg_register(struct reg *reg, const char *reg_uri, const char *params,
		 uint32_t regint, const char *outbound)
{
	struct account *acc;
	const char *routev[1];
	bool failed;
	int err;

	if (!reg || !reg_uri)
		return EINVAL;

	acc = ua_account(reg->ua);
	routev[0] = outbound;

	reg->regint = regint;
	reg->scode = 0;

	failed = sipreg_failed(reg->sipreg);
	reg->sipreg = mem_deref(reg->sipreg);

	/* The user agent advertises no methods: "Allow: " stays empty. */
	err = sipreg_alloc(&reg->sipreg, uag_sip(), reg_uri, account_aor(acc),
			   account_display_name(acc), account_aor(acc), regint,
			   ua_local_cuser(reg->ua), routev, outbound ? 1 : 0,
			   (int)reg->id, auth_handler, acc, true,
			   register_handler, reg, params, "Allow: %H\r\n%H",
			   ua_print_allowed, reg->ua, custom_hdrs_print,
			   &reg->custom_hdrs);
	if (err)
		return err;

	if (account_rwait(acc)) {
		err = sipreg_set_rwait(reg->sipreg, account_rwait(acc));
		if (err)
			return err;
	}

	err = sipreg_set_fbregint(reg->sipreg, account_fbregint(acc));
	if (err)
		return err;

	sipreg_set_srcport(reg->sipreg, acc->tcpsrcport);

	if (failed)
		sipreg_incfailc(reg->sipreg);

	return sipreg_send(reg->sipreg);
}

void reg_unregister(struct reg *reg)
{
	if (!reg)
		return;

	sipreg_unregister(reg->sipreg);
}

/* The REGISTER client has no silent stop: releasing it unregisters a
 * binding that is still registered, and ends quietly otherwise. */
void reg_stop(struct reg *reg)
{
	if (!reg)
		return;

	reg->sipreg = mem_deref(reg->sipreg);
}

int reg_set_custom_hdrs(struct reg *reg, const struct list *hdrs)
{
	int err;

	if (!reg)
		return EINVAL;

	list_flush(&reg->custom_hdrs);

	if (!hdrs)
		return 0;

	err = custom_hdrs_copy(&reg->custom_hdrs, hdrs);
	if (err)
		list_flush(&reg->custom_hdrs);

	return err;
}

bool reg_isok(const struct reg *reg)
{
	if (!reg || !reg->sipreg)
		return false;

	return sipreg_registered(reg->sipreg) && reg->scode == 200;
}

bool reg_failed(const struct reg *reg)
{
	return reg && reg->sipreg && sipreg_failed(reg->sipreg);
}

uint16_t reg_scode(const struct reg *reg)
{
	return reg ? reg->scode : 0;
}

unsigned reg_id(const struct reg *reg)
{
	return reg ? reg->id : 0;
}

uint32_t reg_regint(const struct reg *reg)
{
	return reg ? reg->regint : 0;
}

int reg_af(const struct reg *reg)
{
	return reg ? reg->af : AF_UNSPEC;
}

const char *reg_srv(const struct reg *reg)
{
	return reg ? reg->srv : NULL;
}

const struct sa *reg_laddr(const struct reg *reg)
{
	return reg && reg->sipreg ? sipreg_laddr(reg->sipreg) : NULL;
}

const struct sa *reg_paddr(const struct reg *reg)
{
	return reg ? &reg->paddr : NULL;
}

uint32_t reg_proxy_expires(const struct reg *reg)
{
	return reg && reg->sipreg ? sipreg_proxy_expires(reg->sipreg) : 0;
}
