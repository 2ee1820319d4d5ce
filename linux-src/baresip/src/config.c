/*
 * Core configuration: parsed from configuration text held in memory.
 *
 * Every key is optional and keeps its default when absent.  A key that
 * is present with a value that cannot be used is refused with EINVAL and
 * leaves the previous configuration untouched, so a typo never turns into
 * a silently different setting.
 */
#include <string.h>
#include <sys/socket.h>
#include "core.h"

/* Turns configuration text held in memory into typed settings and keeps the accepted result for
   later callers. conf_configure_buf starts from defaults, runs one parser per section over a
   scratch copy, and swaps in the new settings and the parsed text together once all of them have
   succeeded. The section parsers rest on small readers whose ENOENT means "keep what is there",
   while other errors abort the load. The stored settings, their ready flag and the parsed text are
   shared static state: conf_config fills in defaults by itself when nothing was loaded, whereas
   conf_modules needs an earlier successful load. */
static struct config core_config;
/* Set once core_config holds loaded settings or defaults; nothing clears it again, not even
   conf_close. */
static bool core_config_ready;
/* Parsed text behind core_config, owned here. It is NULL until the first successful load and again
   after conf_close. */
static struct conf *conf_obj;

void config_set_defaults(struct config *cfg)
{
	if (!cfg)
		return;

	/* Clearing first gives the fields not named below a defined value: empty strings, false flags
	   and no DNS servers. */
	memset(cfg, 0, sizeof(*cfg));

	cfg->sip.transports = 0;
	cfg->sip.transp = SIP_TRANSP_UDP;
	cfg->sip.verify_server = true;
	cfg->sip.tos = 0xa0;

	cfg->call.local_timeout = 120;
	cfg->call.max_calls = 4;
	cfg->call.hold_other_calls = true;
	cfg->call.accept = false;

	cfg->audio.txmode = AUDIO_MODE_POLL;
	cfg->audio.src_fmt = AUFMT_S16LE;
	cfg->audio.play_fmt = AUFMT_S16LE;
	cfg->audio.enc_fmt = AUFMT_S16LE;
	cfg->audio.dec_fmt = AUFMT_S16LE;
	cfg->audio.buffer.min = 20;
	cfg->audio.buffer.max = 160;
	cfg->audio.adaptive = true; /* the receive buffer drains its surplus */
	cfg->audio.silence = -35.0;
	cfg->audio.telev_pt = 101;

	cfg->avt.rtp_tos = 0xb8;
	cfg->avt.rtpv_tos = 0x88;
	cfg->avt.rtp_ports.min = 1024;
	cfg->avt.rtp_ports.max = 49152;
	cfg->avt.audio.jbtype = JBUF_FIXED;
	cfg->avt.audio.jbuf_del.min = 1;
	cfg->avt.audio.jbuf_del.max = 10;
	cfg->avt.audio.jbuf_sz = 32;
	cfg->avt.video.jbtype = JBUF_FIXED;
	cfg->avt.video.jbuf_del.min = 1;
	cfg->avt.video.jbuf_del.max = 50;
	cfg->avt.video.jbuf_sz = 256;
	cfg->avt.rxmode = RECEIVE_MODE_MAIN;

	cfg->video.width = 352;
	cfg->video.height = 288;
	cfg->video.bitrate = 500000;
	cfg->video.fps = 25.0;

	cfg->net.af = AF_UNSPEC;
	cfg->net.use_linklocal = true;
}

/* Strict value readers: each returns ENOENT for an absent key, EINVAL
 * for a present key whose value does not fit. */

static int get_pl(const struct conf *conf, const char *name, struct pl *pl)
{
	/* Whatever error the lookup gives is folded into ENOENT, so callers need to tell only "absent"
	   from "present". */
	int err = conf_get(conf, name, pl);

	if (err)
		return ENOENT;

	return 0;
}

/* Accepts plain decimal digits only, with no sign, blank or hex prefix, and writes *v only when
   the whole value is valid and at most max. */
static int pl_to_u32(const struct pl *pl, uint32_t max, uint32_t *v)
{
	uint64_t n = 0;

	/* Ten digits are enough for UINT32_MAX, and the largest ten-digit number, 9999999999, cannot
	   overflow the 64-bit sum. Leading zeros count towards the ten. */
	if (!pl->l || pl->l > 10)
		return EINVAL;

	for (size_t i = 0; i < pl->l; i++) {
		if (pl->p[i] < '0' || pl->p[i] > '9')
			return EINVAL;
		n = n * 10 + (uint64_t)(pl->p[i] - '0');
	}

	/* This also catches ten-digit values beyond 32 bits: 4294967296 is refused even when max is
	   UINT32_MAX, so the cast below loses nothing. */
	if (n > max)
		return EINVAL;

	*v = (uint32_t)n;

	return 0;
}

static int get_u32(const struct conf *conf, const char *name, uint32_t max,
		   uint32_t *v)
{
	struct pl pl;
	int err = get_pl(conf, name, &pl);

	return err ? err : pl_to_u32(&pl, max, v);
}

/* Accepts yes/true/1 and no/false/0, the words in either case. Other text, an empty value
   included, is EINVAL and leaves *v alone. */
static int get_bool(const struct conf *conf, const char *name, bool *v)
{
	struct pl pl;
	int err = get_pl(conf, name, &pl);

	if (err)
		return err;

	if (!pl_strcasecmp(&pl, "yes") || !pl_strcasecmp(&pl, "true") ||
	    !pl_strcmp(&pl, "1"))
		*v = true;
	else if (!pl_strcasecmp(&pl, "no") || !pl_strcasecmp(&pl, "false") ||
		 !pl_strcmp(&pl, "0"))
		*v = false;
	else
		return EINVAL;

	return 0;
}

static int get_str(const struct conf *conf, const char *name, char *str,
		   size_t sz)
{
	struct pl pl;
	int err = get_pl(conf, name, &pl);

	if (err)
		return err;

	/* An overlong string is refused instead of cut short; one byte of sz is reserved for the
	   terminator. */
	if (pl.l >= sz)
		return EINVAL;

	return pl_strcpy(&pl, str, sz);
}

static int pl_to_range(const struct pl *pl, struct range *rng)
{
	struct pl a, b;
	/* Both bounds are collected here so that *rng never ends up half written when the second one
	   fails. */
	struct range r;

	/* The pattern may match in the middle of the text, which is why the ends are compared
	   afterwards: "20-160ms" matches as 20 and 160, but the match stops before "ms" and the value
	   is refused. */
	if (re_regex(pl->p, pl->l, "[0-9]+-[0-9]+", &a, &b))
		return EINVAL;

	/* the whole value must be the range */
	if (a.p != pl->p || b.p + b.l != pl->p + pl->l)
		return EINVAL;

	if (pl_to_u32(&a, UINT32_MAX, &r.min) ||
	    pl_to_u32(&b, UINT32_MAX, &r.max))
		return EINVAL;

	/* Equal bounds are allowed, so "20-20" is a valid range; "160-20" is not. */
	if (r.min > r.max)
		return EINVAL;

	*rng = r;

	return 0;
}

/* Returns ENOENT when the key is absent. Limits that depend on the setting, such as port numbers,
   are left to the caller. */
int conf_get_range(const struct conf *conf, const char *name, struct range *rng)
{
	struct pl pl;
	int err;

	if (!conf || !name || !rng)
		return EINVAL;

	err = get_pl(conf, name, &pl);

	return err ? err : pl_to_range(&pl, rng);
}

/* "module,device": the device may itself contain commas. */
int conf_get_csv(const struct conf *conf, const char *name, char *str1,
		 size_t sz1, char *str2, size_t sz2)
{
	struct pl pl, a, b = PL_INIT;
	const char *c;
	int err;

	if (!conf || !name || !str1 || !str2)
		return EINVAL;

	err = get_pl(conf, name, &pl);
	if (err)
		return err;

	/* Only the first comma splits. "alsa,plughw:1,0" is 15 bytes long: the module takes 4, and 15
	   - 4 - 1 = 10 remain for the device "plughw:1,0". */
	c = pl_strchr(&pl, ',');
	if (c) {
		a.p = pl.p;
		a.l = (size_t)(c - pl.p);
		b.p = c + 1;
		b.l = pl.l - a.l - 1;
	}
	else {
		a = pl;
	}

	/* The module is mandatory and the device optional. Both lengths are checked before either
	   buffer is written, so the copies below fit and a refusal changes neither string. */
	if (!a.l || a.l >= sz1 || b.l >= sz2)
		return EINVAL;

	pl_strcpy(&a, str1, sz1);
	/* A missing device must overwrite str2, or a device from earlier settings would stay paired
	   with the new module. */
	if (b.l)
		pl_strcpy(&b, str2, sz2);
	else
		str2[0] = '\0';

	return 0;
}

int conf_get_sa(const struct conf *conf, const char *name, struct sa *sa)
{
	struct pl pl;
	int err;

	if (!conf || !name || !sa)
		return EINVAL;

	err = get_pl(conf, name, &pl);
	if (err)
		return err;

	/* The address-with-port form is tried first; if that fails, the whole value is taken as a bare
	   address with port 0. Either failure is reported as EINVAL, keeping ENOENT for an absent key. */
	err = sa_decode(sa, pl.p, pl.l);
	if (err)
		err = sa_set(sa, &pl, 0);

	return err ? EINVAL : 0;
}

static int pl_to_fmt(const struct pl *pl, int *fmt)
{
	if (!pl_strcasecmp(pl, "s16"))
		*fmt = AUFMT_S16LE;
	else if (!pl_strcasecmp(pl, "float"))
		*fmt = AUFMT_FLOAT;
	else if (!pl_strcasecmp(pl, "s24_3le"))
		*fmt = AUFMT_S24_3LE;
	else
		return EINVAL;

	return 0;
}

static int get_fmt(const struct conf *conf, const char *name, int *fmt)
{
	struct pl pl;
	int err = get_pl(conf, name, &pl);

	return err ? err : pl_to_fmt(&pl, fmt);
}

/* Lenient counterpart of parse_jbuf_type: NULL and unknown text give JBUF_FIXED, so a caller
   cannot tell a typo from "fixed". */
enum jbuf_type conf_get_jbuf_type(const struct pl *pl)
{
	if (!pl)
		return JBUF_FIXED;
	if (!pl_strcasecmp(pl, "off"))
		return JBUF_OFF;
	if (!pl_strcasecmp(pl, "adaptive"))
		return JBUF_ADAPTIVE;

	return JBUF_FIXED;
}

bool conf_aubuf_adaptive(const struct pl *pl)
{
	return pl && !pl_strcasecmp(pl, "adaptive");
}

/* Unknown text and NULL fall back to the main mode without an error, unlike the rtp_rxmode check
   in parse_avt. */
enum rtp_receive_mode resolve_receive_mode(const struct pl *fmt)
{
	if (fmt && !pl_strcasecmp(fmt, "thread"))
		return RECEIVE_MODE_THREAD;

	return RECEIVE_MODE_MAIN;
}

const char *rtp_receive_mode_str(enum rtp_receive_mode rxmode)
{
	switch (rxmode) {
	case RECEIVE_MODE_MAIN:
		return "main";
	case RECEIVE_MODE_THREAD:
		return "thread";
	default:
		return "???";
	}
}

static int transp_decode(const struct pl *pl, enum sip_transp *tp)
{
	static const struct {
		const char *name;
		enum sip_transp tp;
	} names[] = {
		{"udp", SIP_TRANSP_UDP}, {"tcp", SIP_TRANSP_TCP},
		{"tls", SIP_TRANSP_TLS}, {"ws", SIP_TRANSP_WS},
		{"wss", SIP_TRANSP_WSS},
	};

	for (size_t i = 0; i < ARRAY_SIZE(names); i++) {
		/* The whole token has to match, ignoring case. Blanks are not trimmed, so "udp, tcp" fails
		   on its second token. */
		if (!pl_strcasecmp(pl, names[i].name)) {
			*tp = names[i].tp;
			return 0;
		}
	}

	return EINVAL;
}

static int parse_sip(struct config_sip *sip, const struct conf *conf)
{
	struct pl pl;
	uint32_t u;
	int err;

	err = get_str(conf, "sip_listen", sip->local, sizeof(sip->local));
	if (err && err != ENOENT)
		return err;
	err = get_str(conf, "sip_certificate", sip->cert, sizeof(sip->cert));
	if (err && err != ENOENT)
		return err;
	err = get_str(conf, "sip_cafile", sip->cafile, sizeof(sip->cafile));
	if (err && err != ENOENT)
		return err;
	err = get_str(conf, "sip_capath", sip->capath, sizeof(sip->capath));
	if (err && err != ENOENT)
		return err;

	/* The list replaces the mask as a whole. "udp,tls" sets the two bits numbered SIP_TRANSP_UDP
	   and SIP_TRANSP_TLS, a repeated name changes nothing, and an empty value leaves the mask 0. */
	if (!get_pl(conf, "sip_transports", &pl)) {
		struct pl v = pl, tok;
		uint32_t mask = 0;

		/* comma-separated list of transports */
		while (v.l) {
			const char *c = pl_strchr(&v, ',');
			enum sip_transp tp;

			tok.p = v.p;
			tok.l = c ? (size_t)(c - v.p) : v.l;

			/* An empty token matches no name, so "udp,,tcp" is refused here. */
			if (transp_decode(&tok, &tp))
				return EINVAL;

			u32mask_enable(&mask, (uint8_t)tp, true);

			if (!c)
				break;
			/* Steps over the token and its comma. Without the check that follows, "udp," would
			   leave nothing to read and end the loop as if it were complete. */
			pl_advance(&v, (ssize_t)tok.l + 1);
			if (!v.l)
				return EINVAL; /* trailing comma */
		}

		sip->transports = mask;
	}

	if (!get_pl(conf, "sip_trans_def", &pl)) {
		if (transp_decode(&pl, &sip->transp))
			return EINVAL;
	}

	err = get_bool(conf, "sip_verify_server", &sip->verify_server);
	if (err && err != ENOENT)
		return err;

	err = get_bool(conf, "sip_cuser_random", &sip->cuser_random);
	if (err && err != ENOENT)
		return err;

	/* Read through a 32-bit temporary because the field is 8 bits wide; the limit of 255 makes the
	   narrowing exact. */
	err = get_u32(conf, "sip_tos", 255, &u);
	if (!err)
		sip->tos = (uint8_t)u;
	else if (err != ENOENT)
		return err;

	return 0;
}

/* The number readers write straight into the struct, which is fine because config_parse_conf
   passes a scratch copy. Only upper limits are checked, so 0 is accepted for both numbers. */
static int parse_call(struct config_call *call, const struct conf *conf)
{
	int err;

	err = get_u32(conf, "call_local_timeout", 86400, &call->local_timeout);
	if (err && err != ENOENT)
		return err;
	err = get_u32(conf, "call_max_calls", 256, &call->max_calls);
	if (err && err != ENOENT)
		return err;
	err = get_bool(conf, "call_hold_other_calls", &call->hold_other_calls);
	if (err && err != ENOENT)
		return err;
	err = get_bool(conf, "call_accept", &call->accept);
	if (err && err != ENOENT)
		return err;

	return 0;
}

/* Fields may already be overwritten when a later key fails; the caller has to discard the struct
   on error. */
static int parse_audio(struct config_audio *au, const struct conf *conf)
{
	struct pl pl;
	int err;

	err = get_str(conf, "audio_path", au->audio_path,
		      sizeof(au->audio_path));
	if (err && err != ENOENT)
		return err;

	err = conf_get_csv(conf, "audio_player", au->play_mod,
			   sizeof(au->play_mod), au->play_dev,
			   sizeof(au->play_dev));
	if (err && err != ENOENT)
		return err;
	err = conf_get_csv(conf, "audio_source", au->src_mod,
			   sizeof(au->src_mod), au->src_dev,
			   sizeof(au->src_dev));
	if (err && err != ENOENT)
		return err;
	err = conf_get_csv(conf, "audio_alert", au->alert_mod,
			   sizeof(au->alert_mod), au->alert_dev,
			   sizeof(au->alert_dev));
	if (err && err != ENOENT)
		return err;

	/* sample rates up to 192 kHz, 0 = the codec's */
	err = get_u32(conf, "ausrc_srate", 192000, &au->srate_src);
	if (err && err != ENOENT)
		return err;
	err = get_u32(conf, "auplay_srate", 192000, &au->srate_play);
	if (err && err != ENOENT)
		return err;
	err = get_u32(conf, "ausrc_channels", 8, &au->channels_src);
	if (err && err != ENOENT)
		return err;
	err = get_u32(conf, "auplay_channels", 8, &au->channels_play);
	if (err && err != ENOENT)
		return err;

	if (!get_pl(conf, "audio_txmode", &pl)) {
		if (!pl_strcasecmp(&pl, "poll"))
			au->txmode = AUDIO_MODE_POLL;
		else if (!pl_strcasecmp(&pl, "thread"))
			au->txmode = AUDIO_MODE_THREAD;
		else
			return EINVAL;
	}

	err = get_bool(conf, "audio_level", &au->level);
	if (err && err != ENOENT)
		return err;

	err = get_fmt(conf, "ausrc_format", &au->src_fmt);
	if (err && err != ENOENT)
		return err;
	err = get_fmt(conf, "auplay_format", &au->play_fmt);
	if (err && err != ENOENT)
		return err;
	err = get_fmt(conf, "auenc_format", &au->enc_fmt);
	if (err && err != ENOENT)
		return err;
	err = get_fmt(conf, "audec_format", &au->dec_fmt);
	if (err && err != ENOENT)
		return err;

	err = conf_get_range(conf, "audio_buffer", &au->buffer);
	if (err && err != ENOENT)
		return err;
	/* The test on err limits this check to a range that was really given. As min <= max already
	   holds, both bounds end up within 1 to 10000. */
	if (!err && (!au->buffer.min || au->buffer.max > 10000))
		return EINVAL;

	if (!get_pl(conf, "audio_buffer_mode", &pl)) {
		if (!pl_strcasecmp(&pl, "adaptive"))
			au->adaptive = true;
		else if (!pl_strcasecmp(&pl, "fixed"))
			au->adaptive = false;
		else
			return EINVAL;
	}

	/* Characters are checked by hand before the conversion, so that stray text is refused. "-35.5"
	   counts three digits and one dot; "-." has no digit, and "+3" or "1e3" contains a character
	   that is not allowed. */
	if (!get_pl(conf, "audio_silence", &pl)) {
		size_t i = 0, dots = 0, digits = 0;

		/* a plain decimal number, such as -35 or -35.5 */
		if (pl.l && pl.p[0] == '-')
			i = 1;
		for (; i < pl.l; i++) {
			if (pl.p[i] == '.')
				++dots;
			else if (pl.p[i] >= '0' && pl.p[i] <= '9')
				++digits;
			else
				return EINVAL;
		}
		if (!digits || dots > 1)
			return EINVAL;

		au->silence = pl_float(&pl);
		/* The level has to lie between -96 and 0 inclusive; a positive number such as 35 is
		   refused. */
		if (au->silence > 0.0 || au->silence < -96.0)
			return EINVAL;
	}

	/* telephone events need a dynamic payload type */
	err = get_u32(conf, "audio_telev_pt", 127, &au->telev_pt);
	if (err && err != ENOENT)
		return err;
	/* Together with the reader's upper limit this leaves 96 to 127. The lower bound is tested only
	   for a value that was given. */
	if (!err && au->telev_pt < 96)
		return EINVAL;

	return 0;
}

/* Returns 0, not ENOENT, for an absent key and leaves *t as it was, so the caller treats any
   nonzero result as fatal. */
static int parse_jbuf_type(const struct conf *conf, const char *name,
			   enum jbuf_type *t)
{
	struct pl pl;

	if (get_pl(conf, name, &pl))
		return 0;

	if (!pl_strcasecmp(&pl, "off"))
		*t = JBUF_OFF;
	else if (!pl_strcasecmp(&pl, "fixed"))
		*t = JBUF_FIXED;
	else if (!pl_strcasecmp(&pl, "adaptive"))
		*t = JBUF_ADAPTIVE;
	else
		return EINVAL;

	return 0;
}

/* Jitter buffer keys are read for audio only; the video jitter buffer keeps the values already in
   the struct. */
static int parse_avt(struct config_avt *avt, const struct conf *conf)
{
	struct pl pl;
	uint32_t u;
	int err;

	err = get_u32(conf, "rtp_tos", 255, &u);
	if (!err)
		avt->rtp_tos = (uint8_t)u;
	else if (err != ENOENT)
		return err;

	err = get_u32(conf, "rtpv_tos", 255, &u);
	if (!err)
		avt->rtpv_tos = (uint8_t)u;
	else if (err != ENOENT)
		return err;

	err = conf_get_range(conf, "rtp_ports", &avt->rtp_ports);
	if (err && err != ENOENT)
		return err;
	/* Port 0 is refused and the upper bound must fit 16 bits; the range reader itself accepts
	   anything up to UINT32_MAX. */
	if (!err && (!avt->rtp_ports.min || avt->rtp_ports.max > 65535))
		return EINVAL;

	err = conf_get_range(conf, "rtp_bandwidth", &avt->rtp_bw);
	if (err && err != ENOENT)
		return err;

	err = get_bool(conf, "rtcp_mux", &avt->rtcp_mux);
	if (err && err != ENOENT)
		return err;

	err = parse_jbuf_type(conf, "audio_jitter_buffer_type",
			      &avt->audio.jbtype);
	if (err)
		return err;

	err = conf_get_range(conf, "audio_jitter_buffer_delay",
			     &avt->audio.jbuf_del);
	if (err && err != ENOENT)
		return err;
	if (!err &&
	    (!avt->audio.jbuf_del.min || avt->audio.jbuf_del.max > 1000))
		return EINVAL;

	err = get_u32(conf, "audio_jitter_buffer_size", 1000,
		      &avt->audio.jbuf_sz);
	if (err && err != ENOENT)
		return err;

	err = get_bool(conf, "rtp_stats", &avt->rtp_stats);
	if (err && err != ENOENT)
		return err;

	/* the limit is kept in milliseconds later on */
	err = get_u32(conf, "rtp_timeout", UINT32_MAX / 1000,
		      &avt->rtp_timeout);
	/* The limit is 4294967 seconds: times 1000 that is 4294967000, which still fits in 32 bits. */
	if (err && err != ENOENT)
		return err;

	/* media multiplexing (BUNDLE) is not built */
	err = get_bool(conf, "avt_bundle", &avt->bundle);
	if (err && err != ENOENT)
		return err;
	/* An explicit "no" passes; only switching it on is refused. */
	if (!err && avt->bundle)
		return EINVAL;

	/* "thread" is refused here although resolve_receive_mode recognises it. */
	if (!get_pl(conf, "rtp_rxmode", &pl)) {
		if (!pl_strcasecmp(&pl, "main"))
			avt->rxmode = RECEIVE_MODE_MAIN;
		else
			return EINVAL; /* only the event-loop receive */
	}

	return 0;
}

/* Runs once per dns_server line, in order. A nonzero return ends the walk and fails the
   configuration, as happens when there are more servers than nsv has slots. */
static int dns_server_handler(const struct pl *pl, void *arg)
{
	struct config_net *net = arg;

	if (net->nsc >= ARRAY_SIZE(net->nsv))
		return EOVERFLOW;
	if (pl->l >= sizeof(net->nsv[0].addr))
		return EINVAL;

	/* an address with port, or a bare address */
	{
		struct sa sa;

		/* The decoded address serves only as a syntax check and is dropped; what gets stored is
		   the text, so a bare address is kept without a port. */
		if (sa_decode(&sa, pl->p, pl->l) && sa_set(&sa, pl, 53))
			return EINVAL;
	}

	pl_strcpy(pl, net->nsv[net->nsc].addr, sizeof(net->nsv[0].addr));
	/* Counted only after the slot is filled, so entries below nsc are complete. */
	++net->nsc;

	return 0;
}

static int parse_net(struct config_net *net, const struct conf *conf)
{
	struct pl pl;
	int err;

	err = get_str(conf, "net_interface", net->ifname, sizeof(net->ifname));
	if (err && err != ENOENT)
		return err;

	if (!get_pl(conf, "net_af", &pl)) {
		if (!pl_strcasecmp(&pl, "ipv4"))
			net->af = AF_INET;
		else if (!pl_strcasecmp(&pl, "ipv6"))
			net->af = AF_INET6;
		else if (!pl_strcasecmp(&pl, "unspec"))
			net->af = AF_UNSPEC;
		else
			return EINVAL;
	}

	/* The handler appends, so the count has to restart; otherwise servers already in the struct
	   would stay in front of the new ones. Text without dns_server lines therefore yields an empty
	   list. */
	net->nsc = 0;
	err = conf_apply(conf, "dns_server", dns_server_handler, net);
	if (err)
		return err;

	err = get_bool(conf, "net_use_linklocal", &net->use_linklocal);
	if (err && err != ENOENT)
		return err;

	err = get_bool(conf, "dns_getaddrinfo", &net->use_getaddrinfo);
	if (err && err != ENOENT)
		return err;

	return 0;
}

/* Module lines are checked here already, so that a typo in a module name
 * fails the configuration and not only the later module load. */
static int module_name_handler(const struct pl *pl, void *arg)
{
	(void)arg;

	/* Only the form is tested: 1 to 64 bytes and no slash. Whether a module of that name exists is
	   not looked up here. */
	if (!pl->l || pl->l > 64 || pl_strchr(pl, '/'))
		return EINVAL;

	return 0;
}

/* Keys absent from conf generally keep what cfg held on entry, so the caller chooses the base
   values. cfg is written only on full success. */
int config_parse_conf(struct config *cfg, const struct conf *conf)
{
	struct config tmp;
	int err;

	if (!cfg || !conf)
		return EINVAL;

	/* The parsers work on this copy because they modify fields before later keys have been
	   checked. */
	tmp = *cfg;

	err = parse_sip(&tmp.sip, conf);
	if (!err)
		err = parse_call(&tmp.call, conf);
	if (!err)
		err = parse_audio(&tmp.audio, conf);
	if (!err)
		err = parse_avt(&tmp.avt, conf);
	if (!err)
		err = parse_net(&tmp.net, conf);
	/* Module names are only validated; nothing from these lines is stored in cfg. conf_modules
	   passes the parsed text on for the actual loading. */
	if (!err)
		err = conf_apply(conf, "module", module_name_handler, NULL);
	if (!err)
		err = conf_apply(conf, "module_app", module_name_handler, NULL);

	if (!err)
		*cfg = tmp;

	return err;
}

int conf_configure_buf(const uint8_t *buf, size_t sz)
{
	struct conf *conf = NULL;
	struct config cfg;
	int err;

	if (!buf || !sz)
		return EINVAL;

	err = conf_alloc_buf(&conf, buf, sz);
	if (err)
		return err;

	/* Each load starts from defaults, not from the current settings, so a key missing from the new
	   text returns to its default. */
	config_set_defaults(&cfg);

	err = config_parse_conf(&cfg, conf);
	if (err) {
		/* Only the new object is released; conf_obj and core_config still describe the last
		   successful load. */
		mem_deref(conf);
		return err;
	}

	/* The old text is released only now that nothing can fail any more. Ownership of conf moves to
	   conf_obj, so it must not be released here again. */
	mem_deref(conf_obj);
	conf_obj = conf;
	/* Copied in place, so pointers handed out by conf_config stay valid but show the new values. */
	core_config = cfg;
	core_config_ready = true;

	return 0;
}

/* Never returns NULL. The pointer refers to static storage: it must not be released, and writes
   through it change the shared settings. */
struct config *conf_config(void)
{
	if (!core_config_ready) {
		config_set_defaults(&core_config);
		core_config_ready = true;
	}

	return &core_config;
}

/* Borrowed pointer, NULL when nothing is loaded. The next successful load or conf_close drops the
   reference behind it, so it should not be kept. */
struct conf *conf_cur(void)
{
	return conf_obj;
}

int conf_modules(void)
{
	if (!conf_obj)
		return ENOENT;

	return module_init(conf_obj);
}

void conf_close(void)
{
	/* mem_deref returns NULL, which clears the pointer and makes a second call harmless. The
	   settings in core_config remain readable. */
	conf_obj = mem_deref(conf_obj);
}

/* Prints a selection for diagnosis, not text to load again: transports and address family appear
   as numbers, which the parsers refuse. A NULL cfg prints nothing and counts as success. */
int config_print(struct re_printf *pf, const struct config *cfg)
{
	if (!cfg)
		return 0;

	return re_hprintf(pf,
			  "sip_transports\t\t0x%x\n"
			  "sip_trans_def\t\t%d\n"
			  "call_local_timeout\t%u\n"
			  "call_max_calls\t\t%u\n"
			  "call_accept\t\t%s\n"
			  "audio_player\t\t%s,%s\n"
			  "audio_source\t\t%s,%s\n"
			  "ausrc_srate\t\t%u\n"
			  "auplay_srate\t\t%u\n"
			  "audio_telev_pt\t\t%u\n"
			  "rtp_ports\t\t%u-%u\n"
			  "rtp_timeout\t\t%u\n"
			  "net_af\t\t\t%d\n",
			  cfg->sip.transports, cfg->sip.transp,
			  cfg->call.local_timeout, cfg->call.max_calls,
			  cfg->call.accept ? "yes" : "no", cfg->audio.play_mod,
			  cfg->audio.play_dev, cfg->audio.src_mod,
			  cfg->audio.src_dev, cfg->audio.srate_src,
			  cfg->audio.srate_play, cfg->audio.telev_pt,
			  cfg->avt.rtp_ports.min, cfg->avt.rtp_ports.max,
			  cfg->avt.rtp_timeout, cfg->net.af);
}
