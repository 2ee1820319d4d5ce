/*
 * REGISTER client: one object per registration binding.
 *
 * Names and signatures follow libre 4.x.  At most one REGISTER of a
 * client is in flight; every registration attempt starts with fresh
 * authentication; releasing a registered client unregisters it.
 */
#ifndef ZT_RE_SIPREG_H__
#define ZT_RE_SIPREG_H__

struct sipreg;

int sipreg_alloc(struct sipreg **regp, struct sip *sip, const char *reg_uri,
		 const char *to_uri, const char *from_name,
		 const char *from_uri, uint32_t expires, const char *cuser,
		 const char *routev[], uint32_t routec, int regid,
		 sip_auth_h *authh, void *aarg, bool aref, sip_resp_h *resph,
		 void *arg, const char *params, const char *fmt, ...);
/* sipreg_alloc followed by sipreg_send */
int sipreg_register(struct sipreg **regp, struct sip *sip, const char *reg_uri,
		    const char *to_uri, const char *from_name,
		    const char *from_uri, uint32_t expires, const char *cuser,
		    const char *routev[], uint32_t routec, int regid,
		    sip_auth_h *authh, void *aarg, bool aref, sip_resp_h *resph,
		    void *arg, const char *params, const char *fmt, ...);
int sipreg_send(struct sipreg *reg);
void sipreg_unregister(struct sipreg *reg);

int sipreg_set_rwait(struct sipreg *reg, uint32_t rwait);
int sipreg_set_fbregint(struct sipreg *reg, uint32_t fbregint);
void sipreg_set_srcport(struct sipreg *reg, uint16_t srcport);
int sipreg_set_contact_params(struct sipreg *reg, const char *cparams);

const struct sa *sipreg_laddr(const struct sipreg *reg);
uint32_t sipreg_proxy_expires(const struct sipreg *reg);
bool sipreg_registered(const struct sipreg *reg);
bool sipreg_failed(const struct sipreg *reg);
void sipreg_incfailc(struct sipreg *reg);

#endif
