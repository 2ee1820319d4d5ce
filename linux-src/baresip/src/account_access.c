/*
 * Accounts: changing and reading an account's settings after it was
 * made from its address text (account.c).  The outbound proxies and the
 * codec lists go through the same decoders as their address parameters;
 * a refused value leaves the account as it was.
 */
#include "core.h"
#include "account_decode.h"

/* Changes and reads the settings of an existing account. Setters check the account pointer first,
   and those that return a code give EINVAL when it is NULL; the void ones then do nothing. Text is
   stored through two helpers, one for plain strings and one for passwords, while encryption and
   NAT names are looked up in the module lists before they are stored. Getters accept a NULL
   account and answer with a neutral value, and the strings they return still belong to the
   account, so a later setter can make them stale. account_auth() differs by handing out copies
   that the caller must release. */
static int set_str(char **dst, const char *src)
{
	return str_dup_replace(dst, src);
}

/* Stores a password, or clears it when src is NULL or empty. On failure the old password stays in
   place. */
static int set_secret(char **dst, const char *src)
{
	char *s = NULL;
	int err;

	/* The copy is made before the old value is freed, for two reasons: a failed allocation returns
	   with *dst untouched, and src may be the very string that *dst holds, as when a caller passes
	   back what account_auth_pass() returned. */
	if (str_isset(src)) {
		err = str_dup(&s, src);
		if (err)
			return err;
	}

	/* With an empty src, s is still NULL here, so the field ends up NULL and not as an empty
	   string. account_auth() and account_debug() test the pointer alone to see whether a password
	   exists. */
	secret_free(dst);
	*dst = s;

	return 0;
}

/* Setters */

int account_set_auth_user(struct account *acc, const char *user)
{
	if (!acc)
		return EINVAL;

	return set_str(&acc->auth_user, user);
}

int account_set_auth_pass(struct account *acc, const char *pass)
{
	if (!acc)
		return EINVAL;

	return set_secret(&acc->auth_pass, pass);
}

/* Sets or clears one outbound proxy slot. Because ix is unsigned, a negative number from a caller
   turns into a huge one and fails the same bounds check. */
int account_set_outbound(struct account *acc, const char *ob, unsigned ix)
{
	if (!acc || ix >= ARRAY_SIZE(acc->outboundv))
		return EINVAL;

	if (str_isset(ob)) {
		struct pl pl;

		pl_set_str(&pl, ob);
		return account_outbound_decode(acc, &pl, ix);
	}

	/* mem_deref() returns NULL, so this one line drops the reference and empties the slot. A slot
	   that was already empty stays so, and the other slots keep their positions. */
	acc->outboundv[ix] = mem_deref(acc->outboundv[ix]);

	return 0;
}

int account_set_sipnat(struct account *acc, const char *sipnat)
{
	if (!acc)
		return EINVAL;

	/* Only "outbound" is accepted, in any letter case; other non-empty text gives EINVAL. NULL or
	   empty text skips the check and goes on to set_str(). */
	if (str_isset(sipnat) && str_casecmp(sipnat, "outbound"))
		return EINVAL;

	return set_str(&acc->sipnat, sipnat);
}

int account_set_answermode(struct account *acc, enum answermode mode)
{
	/* The range test relies on the order of the enum: MANUAL must stay the first value and
	   EARLY_VIDEO the last. A mode added after EARLY_VIDEO is refused until this bound is moved. */
	if (!acc || mode < ANSWERMODE_MANUAL || mode > ANSWERMODE_EARLY_VIDEO)
		return EINVAL;

	acc->answermode = mode;

	return 0;
}

int account_set_rel100_mode(struct account *acc, enum account_rel100 mode)
{
	/* Also depends on enum order, with DISABLED lowest and REQUIRED highest. */
	if (!acc || mode < ACCOUNT_REL100_DISABLED ||
	    mode > ACCOUNT_REL100_REQUIRED)
		return EINVAL;

	acc->rel100 = mode;

	return 0;
}

int account_set_dtmfmode(struct account *acc, enum dtmfmode mode)
{
	if (!acc || mode < DTMFMODE_RTP_EVENT || mode > DTMFMODE_AUTO)
		return EINVAL;

	acc->dtmfmode = mode;

	return 0;
}

int account_set_inreq_mode(struct account *acc, enum inreq_mode mode)
{
	if (!acc || (mode != INREQ_MODE_OFF && mode != INREQ_MODE_ON))
		return EINVAL;

	acc->inreq_mode = mode;

	return 0;
}

int account_set_display_name(struct account *acc, const char *dname)
{
	if (!acc)
		return EINVAL;

	return set_str(&acc->dispname, dname);
}

/* Stores the number as given, without a range check. The call itself starts no registration and
   changes none. */
int account_set_regint(struct account *acc, uint32_t regint)
{
	if (!acc)
		return EINVAL;

	acc->regint = regint;

	return 0;
}

/* Replaces the whole STUN URI. A NULL or empty uri removes it, after which account_set_stun_host()
   and account_set_stun_port() return EINVAL until a new one is set. */
int account_set_stun_uri(struct account *acc, const char *uri)
{
	struct stun_uri *su = NULL;
	struct pl pl;
	int err;

	if (!acc)
		return EINVAL;

	if (str_isset(uri)) {
		pl_set_str(&pl, uri);
		/* Decoding goes into a local first, so text that does not parse returns the error while
		   the account still holds its former URI. */
		err = stunuri_decode(&su, &pl);
		if (err)
			return err;
	}

	mem_deref(acc->stun_host);
	acc->stun_host = su;

	return 0;
}

int account_set_stun_host(struct account *acc, const char *host)
{
	/* Host and port are parts of an existing STUN URI object, so one must have been set before
	   either can be changed on its own. */
	if (!acc || !acc->stun_host)
		return EINVAL;

	return stunuri_set_host(acc->stun_host, host);
}

int account_set_stun_port(struct account *acc, uint16_t port)
{
	if (!acc || !acc->stun_host)
		return EINVAL;

	return stunuri_set_port(acc->stun_host, port);
}

int account_set_stun_user(struct account *acc, const char *user)
{
	if (!acc)
		return EINVAL;

	return set_str(&acc->stun_user, user);
}

int account_set_stun_pass(struct account *acc, const char *pass)
{
	if (!acc)
		return EINVAL;

	return set_secret(&acc->stun_pass, pass);
}

int account_set_ausrc_dev(struct account *acc, const char *dev)
{
	if (!acc)
		return EINVAL;

	return set_str(&acc->ausrc_dev, dev);
}

int account_set_auplay_dev(struct account *acc, const char *dev)
{
	if (!acc)
		return EINVAL;

	return set_str(&acc->auplay_dev, dev);
}

/* Keeps two fields in step: the name in mencid and the module it stands for in menc. A name that
   is not in the module list gives ENOENT before either is touched. */
int account_set_mediaenc(struct account *acc, const char *mencid)
{
	const struct menc *menc = NULL;
	int err;

	if (!acc)
		return EINVAL;

	if (str_isset(mencid)) {
		menc = menc_find(baresip_mencl(), mencid);
		if (!menc)
			return ENOENT;
	}

	/* Storing the name can fail, so the pointer is assigned only afterwards; otherwise menc could
	   point to the new module while mencid still named the old one. Clearing takes the same path
	   with menc left NULL. */
	err = set_str(&acc->mencid, mencid);
	if (!err)
		acc->menc = menc;

	return err;
}

int account_set_medianat(struct account *acc, const char *mnatid)
{
	const struct mnat *mnat = NULL;
	int err;

	if (!acc)
		return EINVAL;

	if (str_isset(mnatid)) {
		mnat = mnat_find(baresip_mnatl(), mnatid);
		if (!mnat)
			return ENOENT;
	}

	/* As with media encryption, the name goes first and the pointer follows only on success, so
	   account_medianat() and account_mnat() agree. */
	err = set_str(&acc->mnatid, mnatid);
	if (!err)
		acc->mnat = mnat;

	return err;
}

int account_set_audio_codecs(struct account *acc, const char *codecs)
{
	struct pl pl;

	if (!acc)
		return EINVAL;

	/* Clearing the list does not leave the account without audio codecs: account_aucodecl() then
	   answers with the list from baresip_aucodecl(). */
	if (!str_isset(codecs)) {
		list_clear(&acc->aucodecl);
		return 0;
	}

	pl_set_str(&pl, codecs);

	return account_aucodecs_decode(acc, &pl);
}

int account_set_video_codecs(struct account *acc, const char *codecs)
{
	struct pl pl;

	if (!acc)
		return EINVAL;

	/* An empty list alone would not turn video off, because account_vidcodecl() falls back to
	   baresip_vidcodecl() when the account has none of its own. The videoen flag is therefore
	   cleared as well. */
	if (!str_isset(codecs)) {
		list_clear(&acc->vidcodecl);
		acc->videoen = false;
		return 0;
	}

	pl_set_str(&pl, codecs);

	return account_vidcodecs_decode(acc, &pl);
}

int account_set_mwi(struct account *acc, bool value)
{
	if (!acc)
		return EINVAL;

	acc->mwi = value;

	return 0;
}

int account_set_call_transfer(struct account *acc, bool value)
{
	if (!acc)
		return EINVAL;

	acc->refer = value;

	return 0;
}

int account_set_rtcp_mux(struct account *acc, bool value)
{
	if (!acc)
		return EINVAL;

	acc->rtcp_mux = value;

	return 0;
}

void account_set_catchall(struct account *acc, bool value)
{
	if (acc)
		acc->catchall = value;
}

void account_set_answerdelay(struct account *acc, int adelay)
{
	if (acc)
		acc->adelay = adelay;
}

void account_set_sip_autoanswer(struct account *acc, bool allow)
{
	if (acc)
		acc->sipans = allow;
}

void account_set_sip_autoredirect(struct account *acc, bool allow)
{
	if (acc)
		acc->autoredirect = allow;
}

void account_set_sipansbeep(struct account *acc, enum sipansbeep beep)
{
	if (acc)
		acc->sipansbeep = beep;
}

/* A refused value is dropped without notice and the earlier one is kept. After 101 has been
   stored, a call with 95 or 128 leaves 101, while 0, 96 and 127 are stored. */
void account_set_autelev_pt(struct account *acc, uint32_t pt)
{
	/* telephone events need a dynamic payload type; 0 turns them off */
	if (acc && (pt == 0 || (pt >= 96 && pt <= 127)))
		acc->autelev_pt = pt;
}

/* Authentication: copies the account gives away, so that replacing the
 * password here never changes a copy that is in use. */

int account_auth(const struct account *acc, char **username, char **password,
		 const char *realm)
{
	/* Both copies are built in locals and handed over together at the end, so on error the
	   caller's pointers are not written and there is nothing to release. */
	char *u = NULL, *p = NULL;
	int err;

	(void)realm;

	if (!acc || !username || !password)
		return EINVAL;

	/* Without a separate auth user, the user part of the account's own address is used. That part
	   is a pointer and length and not a terminated string, hence pl_strdup(). */
	if (acc->auth_user)
		err = str_dup(&u, acc->auth_user);
	else
		err = pl_strdup(&u, &acc->luri.user);
	if (err)
		return err;

	/* An account without a password is no error: the call succeeds and *password is set to NULL,
	   which the caller must be ready for. */
	if (acc->auth_pass) {
		err = str_dup(&p, acc->auth_pass);
		if (err) {
			/* The user name has not been handed over yet, so it must be released here or it would
			   leak. */
			mem_deref(u);
			return err;
		}
	}

	*username = u;
	*password = p;

	return 0;
}

/* Accessors */

struct list *account_aucodecl(const struct account *acc)
{
	/* The cast drops const, so callers get the account's own list and not a copy. A NULL account
	   or an empty list gives the general list instead. */
	return (acc && !list_isempty(&acc->aucodecl))
		       ? (struct list *)&acc->aucodecl
		       : baresip_aucodecl();
}

struct list *account_vidcodecl(const struct account *acc)
{
	return (acc && !list_isempty(&acc->vidcodecl))
		       ? (struct list *)&acc->vidcodecl
		       : baresip_vidcodecl();
}

/* Points into the account itself, so the result is valid only as long as the account is and must
   not be released on its own. */
struct sip_addr *account_laddr(const struct account *acc)
{
	return acc ? (struct sip_addr *)&acc->laddr : NULL;
}

struct uri *account_luri(const struct account *acc)
{
	return acc ? (struct uri *)&acc->luri : NULL;
}

uint32_t account_regint(const struct account *acc)
{
	return acc ? acc->regint : 0;
}

uint32_t account_fbregint(const struct account *acc)
{
	return acc ? acc->fbregint : 0;
}

uint32_t account_pubint(const struct account *acc)
{
	return acc ? acc->pubint : 0;
}

uint32_t account_ptime(const struct account *acc)
{
	return acc ? acc->ptime : 0;
}

uint32_t account_prio(const struct account *acc)
{
	return acc ? acc->prio : 0;
}

uint32_t account_rwait(const struct account *acc)
{
	return acc ? acc->rwait : 0;
}

enum answermode account_answermode(const struct account *acc)
{
	return acc ? acc->answermode : ANSWERMODE_MANUAL;
}

enum account_rel100 account_rel100_mode(const struct account *acc)
{
	return acc ? acc->rel100 : ACCOUNT_REL100_DISABLED;
}

enum dtmfmode account_dtmfmode(const struct account *acc)
{
	return acc ? acc->dtmfmode : DTMFMODE_RTP_EVENT;
}

enum inreq_mode account_inreq_mode(const struct account *acc)
{
	return acc ? acc->inreq_mode : INREQ_MODE_OFF;
}

const char *account_display_name(const struct account *acc)
{
	return acc ? acc->dispname : NULL;
}

const char *account_aor(const struct account *acc)
{
	return acc ? acc->aor : NULL;
}

const char *account_params(const struct account *acc)
{
	return acc ? acc->params_str : NULL;
}

const char *account_auth_user(const struct account *acc)
{
	return acc ? acc->auth_user : NULL;
}

const char *account_auth_pass(const struct account *acc)
{
	return acc ? acc->auth_pass : NULL;
}

/* NULL stands for an empty slot as well as for an index past the end. */
const char *account_outbound(const struct account *acc, unsigned ix)
{
	if (!acc || ix >= ARRAY_SIZE(acc->outboundv))
		return NULL;

	return acc->outboundv[ix];
}

const char *account_sipnat(const struct account *acc)
{
	return acc ? acc->sipnat : NULL;
}

const char *account_stun_user(const struct account *acc)
{
	return acc ? acc->stun_user : NULL;
}

const char *account_stun_pass(const struct account *acc)
{
	return acc ? acc->stun_pass : NULL;
}

const char *account_stun_host(const struct account *acc)
{
	return (acc && acc->stun_host) ? acc->stun_host->host : NULL;
}

const struct stun_uri *account_stun_uri(const struct account *acc)
{
	return acc ? acc->stun_host : NULL;
}

uint16_t account_stun_port(const struct account *acc)
{
	return (acc && acc->stun_host) ? acc->stun_host->port : 0;
}

const char *account_mediaenc(const struct account *acc)
{
	return acc ? acc->mencid : NULL;
}

const char *account_medianat(const struct account *acc)
{
	return acc ? acc->mnatid : NULL;
}

const struct mnat *account_mnat(const struct account *acc)
{
	return acc ? acc->mnat : NULL;
}

const struct menc *account_menc(const struct account *acc)
{
	return acc ? acc->menc : NULL;
}

const char *account_regq(const struct account *acc)
{
	return acc ? acc->regq : NULL;
}

bool account_mwi(const struct account *acc)
{
	return acc ? acc->mwi : false;
}

bool account_call_transfer(const struct account *acc)
{
	return acc ? acc->refer : false;
}

bool account_rtcp_mux(const struct account *acc)
{
	return acc ? acc->rtcp_mux : false;
}

bool account_natpinhole(const struct account *acc)
{
	return acc ? acc->pinhole : false;
}

bool account_catchall(const struct account *acc)
{
	return acc ? acc->catchall : false;
}

const char *account_extra(const struct account *acc)
{
	return acc ? acc->extra : NULL;
}

int account_answerdelay(const struct account *acc)
{
	return acc ? acc->adelay : 0;
}

bool account_sip_autoanswer(const struct account *acc)
{
	return acc ? acc->sipans : false;
}

bool account_sip_autoredirect(const struct account *acc)
{
	return acc ? acc->autoredirect : false;
}

enum sipansbeep account_sipansbeep(const struct account *acc)
{
	return acc ? acc->sipansbeep : SIPANSBEEP_OFF;
}

uint32_t account_autelev_pt(struct account *acc)
{
	return acc ? acc->autelev_pt : 0;
}

const char *account_uas_user(const struct account *acc)
{
	return acc ? acc->uas_user : NULL;
}

const char *account_uas_pass(const struct account *acc)
{
	return acc ? acc->uas_pass : NULL;
}

/* Both user and password must be non-empty; one without the other counts as not set. */
bool account_uas_isset(const struct account *acc)
{
	return acc && str_isset(acc->uas_user) && str_isset(acc->uas_pass);
}

const char *account_ausrc_mod(const struct account *acc)
{
	return acc ? acc->ausrc_mod : NULL;
}

const char *account_ausrc_dev(const struct account *acc)
{
	return acc ? acc->ausrc_dev : NULL;
}

const char *account_auplay_mod(const struct account *acc)
{
	return acc ? acc->auplay_mod : NULL;
}

const char *account_auplay_dev(const struct account *acc)
{
	return acc ? acc->auplay_dev : NULL;
}

/* Prints nothing and returns 0 for a NULL account. Optional strings are replaced by empty ones
   before they reach %s, the password shows only as "(set)" or blank, and the two modes appear as
   their enum numbers. */
int account_debug(struct re_printf *pf, const struct account *acc)
{
	if (!acc)
		return 0;

	/* never prints a password */
	return re_hprintf(pf,
			  "\nAccount:\n"
			  " address:      %s\n"
			  " display name: %s\n"
			  " auth user:    %s\n"
			  " auth pass:    %s\n"
			  " regint:       %u\n"
			  " ptime:        %u\n"
			  " answermode:   %d\n"
			  " dtmfmode:     %d\n"
			  " mwi:          %s\n"
			  " call transfer:%s\n"
			  " medianat:     %s\n"
			  " mediaenc:     %s\n",
			  acc->aor, acc->dispname ? acc->dispname : "",
			  acc->auth_user ? acc->auth_user : "",
			  acc->auth_pass ? "(set)" : "", acc->regint,
			  acc->ptime, acc->answermode, acc->dtmfmode,
			  acc->mwi ? "yes" : "no", acc->refer ? "yes" : "no",
			  acc->mnatid ? acc->mnatid : "",
			  acc->mencid ? acc->mencid : "");
}
