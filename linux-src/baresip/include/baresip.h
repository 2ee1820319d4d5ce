/*
 * The user-agent library layer: configuration, accounts, registries of
 * codecs, audio devices, filters and modules, the network helpers and the
 * audio receive path.  Names, signatures and meanings follow the
 * user-agent library interface that the call, user-agent and audio
 * modules are written against.
 */
#ifndef BARESIP_H__
#define BARESIP_H__

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <re.h>
#include "re_compat_audio.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BARESIP_VERSION "4.10.0"

#ifndef NET_MAX_NS
/* The guard lets a build set another limit. The value sizes the nsv array in struct config_net,
   which is embedded in struct config, so sources that share a configuration must be compiled with
   the same value or they disagree on its layout. */
#define NET_MAX_NS (4)
#endif

#define VIDEO_TIMEBASE 1000000U

/* These types are left incomplete here. Code that sees nothing but this header can pass pointers
   to them, but it cannot embed one by value, take its size or read its fields. */
struct sa;
struct sdp_media;
struct sdp_session;
struct stream;
struct ua;
struct call;
struct audio;
struct video;
struct vidframe;
struct dnsc;
struct udp_sock;
struct rtp_sock;
struct rtcp_msg;

/*
 * Account
 */

enum answermode {
	/* Manual answering is fixed at zero, so zero-filled memory reads as manual and a mode that
	   answers by itself has to be chosen explicitly. */
	ANSWERMODE_MANUAL = 0,
	ANSWERMODE_EARLY,
	ANSWERMODE_AUTO,
	ANSWERMODE_EARLY_AUDIO,
	ANSWERMODE_EARLY_VIDEO,
};

enum dtmfmode {
	DTMFMODE_RTP_EVENT = 0,
	DTMFMODE_SIP_INFO,
	DTMFMODE_AUTO,
};

enum sipansbeep {
	SIPANSBEEP_OFF,
	SIPANSBEEP_ON,
	SIPANSBEEP_LOCAL,
};

enum jbuf_type {
	JBUF_OFF,
	JBUF_FIXED,
	JBUF_ADAPTIVE,
};

enum inreq_mode {
	INREQ_MODE_OFF = 0,
	INREQ_MODE_ON,
};

/* Reliable provisional responses (RFC 3262) of an account */
enum account_rel100 {
	/* The values are written out because zero has to stay "disabled" and the other two are
	   distinct modes, not bits. A plain truth test treats enabled (1) and required (2) alike, so
	   compare against the constant where the difference matters. */
	ACCOUNT_REL100_DISABLED = 0,
	ACCOUNT_REL100_ENABLED = 1,
	ACCOUNT_REL100_REQUIRED = 2,
};

struct account;
struct stun_uri;

int account_alloc(struct account **accp, const char *sipaddr);
/* The signature fits the re library's %H conversion, which takes a print function and its
   argument: re_printf("%H", account_debug, acc). The other functions here that start with a struct
   re_printf pointer are used the same way. */
int account_debug(struct re_printf *pf, const struct account *acc);
int account_set_auth_user(struct account *acc, const char *user);
int account_set_auth_pass(struct account *acc, const char *pass);
/* An account has more than one outbound entry, and ix picks the one to write. Read it back with
   the same ix through account_outbound. */
int account_set_outbound(struct account *acc, const char *ob, unsigned ix);
int account_set_sipnat(struct account *acc, const char *sipnat);
int account_set_answermode(struct account *acc, enum answermode mode);
int account_set_rel100_mode(struct account *acc, enum account_rel100 mode);
int account_set_dtmfmode(struct account *acc, enum dtmfmode mode);
int account_set_inreq_mode(struct account *acc, enum inreq_mode mode);
int account_set_display_name(struct account *acc, const char *dname);
int account_set_regint(struct account *acc, uint32_t regint);
int account_set_stun_uri(struct account *acc, const char *uri);
int account_set_stun_host(struct account *acc, const char *host);
int account_set_stun_port(struct account *acc, uint16_t port);
int account_set_stun_user(struct account *acc, const char *user);
int account_set_stun_pass(struct account *acc, const char *pass);
int account_set_ausrc_dev(struct account *acc, const char *dev);
int account_set_auplay_dev(struct account *acc, const char *dev);
int account_set_mediaenc(struct account *acc, const char *mediaenc);
int account_set_medianat(struct account *acc, const char *medianat);
int account_set_audio_codecs(struct account *acc, const char *codecs);
int account_set_video_codecs(struct account *acc, const char *codecs);
int account_set_mwi(struct account *acc, bool value);
int account_set_call_transfer(struct account *acc, bool value);
int account_set_rtcp_mux(struct account *acc, bool value);
/* This setter returns nothing, unlike the neighbouring call transfer and RTCP multiplexing
   setters, so a caller cannot learn from it whether the value was taken. */
void account_set_catchall(struct account *acc, bool value);
/* Two strings come back at once, so they go through username and password while the return value
   carries the error. Check the result before using either pointer. */
int account_auth(const struct account *acc, char **username, char **password,
		 const char *realm);
/* The list is returned without const even though the account is const. A holder of a read-only
   account pointer can therefore still change its codec list, and the compiler will not object. */
struct list *account_aucodecl(const struct account *acc);
struct list *account_vidcodecl(const struct account *acc);
struct sip_addr *account_laddr(const struct account *acc);
struct uri *account_luri(const struct account *acc);
uint32_t account_regint(const struct account *acc);
uint32_t account_fbregint(const struct account *acc);
uint32_t account_pubint(const struct account *acc);
uint32_t account_ptime(const struct account *acc);
uint32_t account_prio(const struct account *acc);
uint32_t account_rwait(const struct account *acc);
enum answermode account_answermode(const struct account *acc);
enum account_rel100 account_rel100_mode(const struct account *acc);
enum dtmfmode account_dtmfmode(const struct account *acc);
enum inreq_mode account_inreq_mode(const struct account *acc);
const char *account_display_name(const struct account *acc);
const char *account_aor(const struct account *acc);
const char *account_auth_user(const struct account *acc);
const char *account_auth_pass(const struct account *acc);
const char *account_outbound(const struct account *acc, unsigned ix);
const char *account_sipnat(const struct account *acc);
const char *account_stun_user(const struct account *acc);
const char *account_stun_pass(const struct account *acc);
const char *account_stun_host(const struct account *acc);
const struct stun_uri *account_stun_uri(const struct account *acc);
uint16_t account_stun_port(const struct account *acc);
const char *account_mediaenc(const struct account *acc);
const char *account_medianat(const struct account *acc);
const char *account_regq(const struct account *acc);
const char *account_params(const struct account *acc);
bool account_mwi(const struct account *acc);
bool account_call_transfer(const struct account *acc);
bool account_rtcp_mux(const struct account *acc);
bool account_natpinhole(const struct account *acc);
bool account_catchall(const struct account *acc);
const char *account_extra(const struct account *acc);
int account_answerdelay(const struct account *acc);
void account_set_answerdelay(struct account *acc, int adelay);
bool account_sip_autoanswer(const struct account *acc);
void account_set_sip_autoanswer(struct account *acc, bool allow);
bool account_sip_autoredirect(const struct account *acc);
void account_set_sip_autoredirect(struct account *acc, bool allow);
enum sipansbeep account_sipansbeep(const struct account *acc);
void account_set_sipansbeep(struct account *acc, enum sipansbeep beep);
/* An RTP payload type is a seven-bit field, so a usable number is at most 127 although the
   parameter is 32 bits wide. */
void account_set_autelev_pt(struct account *acc, uint32_t pt);
uint32_t account_autelev_pt(struct account *acc);
const char *account_uas_user(const struct account *acc);
const char *account_uas_pass(const struct account *acc);
bool account_uas_isset(const struct account *acc);
const char *account_ausrc_mod(const struct account *acc);
const char *account_ausrc_dev(const struct account *acc);
const char *account_auplay_mod(const struct account *acc);
const char *account_auplay_dev(const struct account *acc);
const struct mnat *account_mnat(const struct account *acc);
const struct menc *account_menc(const struct account *acc);

/* The URI arrives as a struct pl, a pointer with a length and no terminator, so it can point
   straight into a parsed message. The result goes to strp as a string. account_uri_complete takes
   a terminated string instead and writes into a buffer. */
int account_uri_complete_strdup(const struct account *acc, char **strp,
				const struct pl *uri);
int account_uri_complete(const struct account *acc, struct mbuf *buf,
			 const char *uri);

/*
 * Contacts
 */

struct contact;
struct contacts;

int contact_init(struct contacts **contactsp);
int contact_add(struct contacts *contacts, struct contact **contactp,
		const struct pl *addr);
void contact_remove(struct contacts *contacts, struct contact *c);
bool contact_block_access(const struct contacts *contacts, const char *uri);
struct contact *contact_find(const struct contacts *contacts, const char *uri);
struct list *contact_list(const struct contacts *contacts);
const char *contact_str(const struct contact *c);
const char *contact_uri(const struct contact *c);

/*
 * Call (types shared with the call module)
 */

enum call_event {
	/* This first event has the value zero, so a zeroed variable cannot be told apart from an
	   incoming call. Code that needs a "no event yet" state must keep it separately. */
	CALL_EVENT_INCOMING,
	CALL_EVENT_OUTGOING,
	CALL_EVENT_RINGING,
	CALL_EVENT_PROGRESS,
	CALL_EVENT_ANSWERED,
	CALL_EVENT_ESTABLISHED,
	CALL_EVENT_CLOSED,
	CALL_EVENT_TRANSFER,
	CALL_EVENT_TRANSFER_FAILED,
	CALL_EVENT_MENC,
};

enum call_state {
	/* The numbers are labels and not a scale of progress. CALL_STATE_TERMINATED is 6 and
	   CALL_STATE_TRANSFER is 7, so a test such as st >= CALL_STATE_TERMINATED would also match a
	   call being transferred. Compare with the individual states. */
	CALL_STATE_IDLE = 0,
	CALL_STATE_INCOMING,
	CALL_STATE_OUTGOING,
	CALL_STATE_RINGING,
	CALL_STATE_EARLY,
	CALL_STATE_ESTABLISHED,
	CALL_STATE_TERMINATED,
	CALL_STATE_TRANSFER,
	CALL_STATE_UNKNOWN
};

enum supported_tags {
	/* call_supported takes its tags as a uint16_t, so a value added here has to fit in 16 bits to
	   survive the call. */
	REPLACES = 1,
};

enum vidmode {
	VIDMODE_OFF = 0,
	VIDMODE_ON,
};

/* This names a function type, not a pointer to one, which is why users of it write call_event_h
   *eh. The same name can declare a handler in advance, as in static call_event_h my_handler, and
   the compiler then checks the definition against it. The other handler types in this header work
   alike. */
typedef void(call_event_h)(struct call *call, enum call_event ev,
			   const char *str, void *arg);
typedef void(call_dtmf_h)(struct call *call, char key, void *arg);

/*
 * Custom headers
 */

typedef int(custom_hdrs_h)(const struct pl *name, const struct pl *val,
			   void *arg);

/* The header value is built from fmt and its arguments while the name is a plain string. Text that
   may contain a percent sign has to be passed as an argument to "%s", otherwise it is read as a
   conversion. */
int custom_hdrs_add(struct list *hdrs, const char *name, const char *fmt, ...);
/* The handler gets name and value as struct pl, so neither is terminated. Print them with the re
   library's %r, or copy them before handing them to code that expects a C string. */
int custom_hdrs_apply(const struct list *hdrs, custom_hdrs_h *h, void *arg);
int custom_hdrs_print(struct re_printf *pf, const struct list *custom_hdrs);

/*
 * Configuration
 */

struct range {
	/* Both ends belong to the range as in_range tests it. The unit depends on the field that uses
	   the type: milliseconds for the audio buffer, frames for the jitter buffer delay. */
	uint32_t min;
	uint32_t max;
};

/* Defined in the header as static inline so that each source file gets its own copy and no
   link-time definition is needed. */
static inline bool in_range(const struct range *rng, uint32_t val)
{
	/* A missing range contains nothing. With min 20 and max 160, the values 20 and 160 pass while
	   19 and 161 fail. A zeroed range accepts just 0, and a range whose min is above its max
	   accepts no value, because both comparisons must hold. */
	return rng ? (val >= rng->min && val <= rng->max) : false;
}

typedef int(confline_h)(const struct pl *addr, void *arg);

/* The text comes with its length in sz, so it is described by two arguments and the caller passes
   the byte count, not the size of a larger array around it. */
int conf_configure_buf(const uint8_t *buf, size_t sz);
int conf_modules(void);
int conf_get_range(const struct conf *conf, const char *name,
		   struct range *rng);
int conf_get_sa(const struct conf *conf, const char *name, struct sa *sa);
/* This function is declared a second time in the jitter buffer section below. C allows that as
   long as the two declarations agree, so a change to the signature has to be made in both places. */
enum jbuf_type conf_get_jbuf_type(const struct pl *pl);
bool conf_aubuf_adaptive(const struct pl *pl);
void conf_close(void);
struct conf *conf_cur(void);

enum audio_mode {
	AUDIO_MODE_POLL = 0,
	AUDIO_MODE_THREAD,
};

enum rtp_receive_mode {
	RECEIVE_MODE_MAIN = 0,
	RECEIVE_MODE_THREAD,
};

/* The mode is the return value, so there is no separate error result. A caller that must reject
   unknown text has to compare the text itself before calling. */
enum rtp_receive_mode resolve_receive_mode(const struct pl *fmt);
const char *rtp_receive_mode_str(enum rtp_receive_mode rxmode);

struct config_sip {
	/* Text settings are arrays inside the structure, so one place is taken by the terminator: this
	   field holds up to 63 characters. Longer input has to be cut or refused by whoever fills it. */
	char uuid[64];
	char local[64];
	char cert[256];
	char cafile[256];
	char capath[256];
	/* With the re library's numbering, where UDP is 0, TCP is 1 and TLS is 2, allowing UDP and TLS
	   gives (1u << 0) | (1u << 2), which is 5. Do not store a transport number here directly: TLS
	   as the plain number 2 would read as the TCP bit. */
	uint32_t transports;	/* bit per enum sip_transp, 0 = not set */
	enum sip_transp transp; /* default outgoing transport           */
	bool verify_server;
	bool verify_client;
	int tls_resume;
	uint8_t tos;
	uint32_t reg_filt; /* registrar filter transport mask       */
	bool cuser_random; /* random contact user for every account */
};

struct config_call {
	uint32_t local_timeout; /* incoming call timeout [s], 0 = off */
	/* Test for zero before comparing with the number of calls. A bare check of count >= max_calls
	   would be true at once for 0 and refuse every call instead of allowing any number. */
	uint32_t max_calls;	/* 0 = unlimited                      */
	bool hold_other_calls;
	bool accept; /* accept incoming INVITEs at once    */
};

struct config_audio {
	char audio_path[256];
	/* Module names get 16 bytes, so at most 15 characters fit, while device names get 128. The
	   module and the device are kept apart because the registry is searched by module name and the
	   device string is then handed to that module. */
	char src_mod[16];
	char src_dev[128];
	char play_mod[16];
	char play_dev[128];
	char alert_mod[16];
	char alert_dev[128];
	/* Playback and capture have separate rates and channel counts, since the two directions can
	   use different devices and codecs. Do not take one for the other when sizing buffers. */
	uint32_t srate_play;
	uint32_t srate_src;
	uint32_t channels_play;
	uint32_t channels_src;
	enum audio_mode txmode;
	bool level;
	int src_fmt;
	int play_fmt;
	int enc_fmt;
	int dec_fmt;
	/* This range is a time, so the number of samples it stands for depends on the format: 20 ms is
	   160 samples at 8000 Hz mono but 1920 samples at 48000 Hz stereo. It is separate from the
	   jitter buffer below, which counts frames and packets. */
	struct range buffer; /* receive buffer [ms] */
	bool adaptive;
	double silence; /* [dB] */
	uint32_t telev_pt;
};

struct config_video {
	char src_mod[16];
	char src_dev[128];
	char disp_mod[16];
	char disp_dev[128];
	unsigned width, height;
	uint32_t bitrate;
	uint32_t send_bitrate;
	uint32_t burst_bits;
	/* A floating-point rate allows fractional values such as 29.97, so the time per frame should
	   not be worked out with integer division. */
	double fps;
	bool fullscreen;
	int enc_fmt;
};

struct config_avt {
	/* In a type-of-service octet the DSCP value sits in the upper six bits. DSCP 46, used for
	   voice, is therefore written as 46 << 2, which is 184. */
	uint8_t rtp_tos;
	uint8_t rtpv_tos;
	/* A media stream uses one RTP/RTCP socket pair, so the size of this range limits how many
	   streams can run at once: 100 ports give at most 50 pairs. */
	struct range rtp_ports;
	struct range rtp_bw;
	bool rtcp_mux;
	/* Audio and video share one unnamed structure type, so a field added here appears in both.
	   Their values remain independent. */
	struct {
		enum jbuf_type jbtype;
		/* Because the delay is counted in frames, its length in time follows the packet time: 5
		   frames are 100 ms with 20 ms packets but 50 ms with 10 ms packets. */
		struct range jbuf_del; /* delay [frames] */
		uint32_t jbuf_sz;      /* [packets]      */
	} audio, video;
	bool rtp_stats;
	/* The configuration holds seconds, but stream_enable_rtp_timeout and call_enable_rtp_timeout
	   take milliseconds. A setting of 60 has to be passed as 60000. The product is 32 bits wide,
	   so values above 4294967 seconds would wrap. */
	uint32_t rtp_timeout; /* [s], 0 = off */
	bool bundle;
	enum rtp_receive_mode rxmode;
};

struct config_net {
	int af; /* AF_UNSPEC, AF_INET or AF_INET6 */
	char ifname[64];
	struct {
		/* The server is stored as text, while net_use_nameserver takes an array of struct sa, so
		   an entry has to be decoded before it can be passed on. */
		char addr[64];
		bool fallback;
	} nsv[NET_MAX_NS];
	/* Counts the filled entries of nsv and must not go above NET_MAX_NS. Loops have to stop at nsc
	   and not at the array size, because later entries hold no configured server. */
	size_t nsc;
	bool use_linklocal;
	bool use_getaddrinfo;
};

/* None of the parts contains a pointer, since strings are stored in place. A whole configuration
   can therefore be copied by plain assignment and needs no release of its own, but the copy does
   not follow later changes. A pointer added to one of the parts would end this. */
struct config {
	struct config_sip sip;
	struct config_call call;
	struct config_audio audio;
	struct config_video video;
	struct config_avt avt;
	struct config_net net;
};

int config_parse_conf(struct config *cfg, const struct conf *conf);
void config_set_defaults(struct config *cfg);
int config_print(struct re_printf *pf, const struct config *cfg);
struct config *conf_config(void);

/*
 * Audio source
 */

struct ausrc;
struct ausrc_st;

/* The parameters are passed to the allocation and info handlers without const, so a driver is able
   to change them. Read the values again after the call before computing sizes from them. */
struct ausrc_prm {
	uint32_t srate;
	uint8_t ch;
	/* Together with rate and channels this gives the samples in one frame: srate * ch * ptime /
	   1000. For 48000 Hz, 2 channels and 20 ms that is 48000 * 2 * 20 / 1000 = 1920 samples over
	   both channels. */
	uint32_t ptime;	 /* [ms] */
	int fmt;	 /* enum aufmt */
	size_t duration; /* [ms], 0 = endless */
};

/* Audio is pushed: the source calls this handler with a frame it has captured. The player works
   the other way round and calls its handler to get a frame filled. */
typedef void(ausrc_read_h)(struct auframe *af, void *arg);
typedef void(ausrc_error_h)(int err, const char *str, void *arg);

/* There is no separate start handler, so a source may begin delivering as soon as it is allocated,
   possibly before this call returns. Everything the handlers reach through arg has to be set up
   beforehand. */
typedef int(ausrc_alloc_h)(struct ausrc_st **stp, const struct ausrc *ausrc,
			   struct ausrc_prm *prm, const char *device,
			   ausrc_read_h *rh, ausrc_error_h *errh, void *arg);
typedef int(ausrc_info_h)(const struct ausrc *ausrc, struct ausrc_prm *prm,
			  const char *device);

struct ausrc {
	/* The list link is part of the structure, so one source can be in just one list at a time. The
	   registry needs no extra node for it. */
	struct le le;
	const char *name;
	struct list dev_list;
	ausrc_alloc_h *alloch;
	/* ausrc_register has no parameter for this handler or for dev_list. A module that offers them
	   sets the fields on the structure it gets back from registration. */
	ausrc_info_h *infoh;
};

/* The new entry comes back through asp, so the caller does not supply the structure. Filters and
   codecs differ: there the module passes its own structure, and registration returns nothing. */
int ausrc_register(struct ausrc **asp, struct list *ausrcl, const char *name,
		   ausrc_alloc_h *alloch);
const struct ausrc *ausrc_find(const struct list *ausrcl, const char *name);
/* Takes the same arguments as an allocation handler, with a registry and a module name in place of
   the driver entry. Callers thus select a source by name and do not call alloch themselves. */
int ausrc_alloc(struct ausrc_st **stp, struct list *ausrcl, const char *name,
		struct ausrc_prm *prm, const char *device, ausrc_read_h *rh,
		ausrc_error_h *errh, void *arg);
int ausrc_info(struct list *ausrcl, const char *name, struct ausrc_prm *prm,
	       const char *device);

/*
 * Audio player
 */

struct auplay;
struct auplay_st;

struct auplay_prm {
	uint32_t srate;
	uint8_t ch;
	uint32_t ptime; /* [ms] */
	int fmt;	/* enum aufmt */
};

/* The player calls this when it needs audio, and the handler fills the samples of the frame it is
   given. The handler sets the timing of playback, so a handler that blocks here holds up the
   device. */
typedef void(auplay_write_h)(struct auframe *af, void *arg);

/* Unlike the source's allocation handler this one takes no error callback. A player can report
   failure from the allocation itself, but this interface gives it no way to announce one later. */
typedef int(auplay_alloc_h)(struct auplay_st **stp, const struct auplay *ap,
			    struct auplay_prm *prm, const char *device,
			    auplay_write_h *wh, void *arg);

struct auplay {
	struct le le;
	const char *name;
	struct list dev_list;
	auplay_alloc_h *alloch;
};

int auplay_register(struct auplay **pp, struct list *auplayl, const char *name,
		    auplay_alloc_h *alloch);
const struct auplay *auplay_find(const struct list *auplayl, const char *name);
int auplay_alloc(struct auplay_st **stp, struct list *auplayl, const char *name,
		 struct auplay_prm *prm, const char *device, auplay_write_h *wh,
		 void *arg);

/*
 * Audio filter
 */

struct aufilt;

/* This is the common head of a filter's encoder state. It contains no function pointers, so af is
   the way from a state in the chain back to its encode handler. The decoder has a type of its own,
   which keeps the compiler from accepting a state of the wrong direction. */
struct aufilt_enc_st {
	const struct aufilt *af;
	struct le le;
};

struct aufilt_dec_st {
	const struct aufilt *af;
	struct le le;
};

struct aufilt_prm {
	uint32_t srate;
	uint8_t ch;
	int fmt;
};

/* Both update handlers take the ctx slot, through which the two directions of one filter can share
   data. An echo canceller needs this, since it compares the captured signal with the played one. */
typedef int(aufilt_encupd_h)(struct aufilt_enc_st **stp, void **ctx,
			     const struct aufilt *af, struct aufilt_prm *prm,
			     const struct audio *au);
/* There is one frame argument and no separate output, so a filter changes the frame in place and
   the next filter in the chain sees the result. The order of the chain therefore matters. */
typedef int(aufilt_encode_h)(struct aufilt_enc_st *st, struct auframe *af);
typedef int(aufilt_decupd_h)(struct aufilt_dec_st **stp, void **ctx,
			     const struct aufilt *af, struct aufilt_prm *prm,
			     const struct audio *au);
typedef int(aufilt_decode_h)(struct aufilt_dec_st *st, struct auframe *af);

struct aufilt {
	struct le le;
	const char *name;
	bool enabled;
	aufilt_encupd_h *encupdh;
	aufilt_encode_h *ench;
	aufilt_decupd_h *decupdh;
	aufilt_decode_h *dech;
};

/* The module's own structure is linked into the list through its le field. It has to stay valid
   and must not be registered again until it has been unregistered. */
void aufilt_register(struct list *aufiltl, struct aufilt *af);
/* No list is passed, because a linked element of the re library knows the list it belongs to. */
void aufilt_unregister(struct aufilt *af);
void aufilt_enable(struct list *aufiltl, const char *name, bool enable);

/*
 * Audio codec
 */

struct auenc_param {
	uint32_t bitrate;
};

struct auenc_state;
struct audec_state;
struct aucodec;

/* The state is passed by address, so a handler can create it on the first call and adjust the
   existing one on later calls, for instance when a new SDP exchange changes the format parameters. */
typedef int(auenc_update_h)(struct auenc_state **aesp, const struct aucodec *ac,
			    struct auenc_param *prm, const char *fmtp);
/* On entry len holds the room in buf, on return the bytes written, so it has to be set again
   before each call. sampc counts samples over all channels. For G.711 a 20 ms mono frame at 8000
   Hz is 160 samples and gives 160 bytes. */
typedef int(auenc_encode_h)(struct auenc_state *aes, bool *marker, uint8_t *buf,
			    size_t *len, int fmt, const void *sampv,
			    size_t sampc);
typedef int(audec_update_h)(struct audec_state **adsp, const struct aucodec *ac,
			    const char *fmtp);
/* Here sampc works in both directions: it gives the room in sampv on entry and the number of
   decoded samples on return. A caller that reuses the variable without resetting it would offer
   the room of the previous frame. */
typedef int(audec_decode_h)(struct audec_state *ads, int fmt, void *sampv,
			    size_t *sampc, bool marker, const uint8_t *buf,
			    size_t len);
/* Produces a replacement for a lost packet from the decoder's own state. There is no marker
   argument, because the packet that would have carried it did not arrive. */
typedef int(audec_plc_h)(struct audec_state *ads, int fmt, void *sampv,
			 size_t *sampc, const uint8_t *buf, size_t len);

struct aucodec {
	struct le le;
	/* The number is kept as text so that payload type zero remains usable: PCMU has "0", while
	   NULL means that the type is assigned dynamically. Test the pointer and not the numeric
	   value. */
	const char *pt; /* static payload type, or NULL */
	const char *name;
	uint32_t srate; /* audio sample rate */
	/* Sample counts and RTP timestamps can run at different speeds. G.722 samples at 16000 Hz but
	   has an RTP clock of 8000 Hz, so a 20 ms packet holds 320 samples while its timestamp
	   advances by 160. Use crate for timestamps and srate for buffers. */
	uint32_t crate; /* RTP clock rate    */
	uint8_t ch;
	/* The channel count signalled for RTP may differ from the audio being coded. Opus is announced
	   with two channels in SDP even when the content is mono. */
	uint8_t pch;	/* channels in the RTP packet */
	uint32_t ptime; /* [ms], 0 = any     */
	const char *fmtp;
	auenc_update_h *encupdh;
	auenc_encode_h *ench;
	audec_update_h *decupdh;
	audec_decode_h *dech;
	audec_plc_h *plch;
	/* These two take part in SDP negotiation: the first writes the codec's format parameters into
	   a description, the second decides whether a format offered by the peer matches this one.
	   They are needed where the codec name and rate alone do not settle compatibility. */
	sdp_fmtp_enc_h *fmtp_ench;
	sdp_fmtp_cmp_h *fmtp_cmph;
};

void aucodec_register(struct list *aucodecl, struct aucodec *ac);
void aucodec_unregister(struct aucodec *ac);
/* The name alone does not identify an entry, because the same codec can be registered at several
   rates or channel counts. Pass the values that tell them apart. */
const struct aucodec *aucodec_find(const struct list *aucodecl,
				   const char *name, uint32_t srate,
				   uint8_t ch);

/*
 * Video codec (no video codec is built; the registry stays empty)
 */

struct vidcodec {
	struct le le;
	const char *pt;
	const char *name;
	const char *variant;
	const char *fmtp;
};

void vidcodec_register(struct list *vidcodecl, struct vidcodec *vc);
void vidcodec_unregister(struct vidcodec *vc);
const struct vidcodec *vidcodec_find(const struct list *vidcodecl,
				     const char *name, const char *variant);

/*
 * Video sources and displays (none in this build), video stream
 */

struct mnat;
struct mnat_sess;
struct menc;
struct menc_sess;

/* There is no allocation handler here, so an entry can be listed and found by name but not opened
   through this structure. */
struct vidsrc {
	struct le le;
	const char *name;
};

struct vidisp {
	struct le le;
	const char *name;
};

const struct vidsrc *vidsrc_find(const struct list *vidsrcl, const char *name);
const struct vidisp *vidisp_find(const struct list *vidispl, const char *name);

struct stream_param;
typedef void(video_err_h)(int err, const char *str, void *arg);

int video_alloc(struct video **vp, struct list *streaml,
		const struct stream_param *stream_prm, const struct config *cfg,
		const struct account *acc, struct sdp_session *sdp_sess,
		const struct mnat *mnat, struct mnat_sess *mnat_sess,
		const struct menc *menc, struct menc_sess *menc_sess,
		const char *content, const struct list *vidcodecl,
		const struct list *vidfiltl, bool offerer, video_err_h *errh,
		void *arg);
int video_update(struct video *v, const char *peer);
int video_start_source(struct video *v);
int video_start_display(struct video *v, const char *peer);
void video_stop(struct video *v);
void video_stop_display(struct video *v);
struct stream *video_strm(const struct video *v);
const struct vidcodec *video_codec(const struct video *vid, bool tx);
void video_sdp_attr_decode(struct video *v);
void video_req_keyframe(struct video *vid);
int video_debug(struct re_printf *pf, const struct video *v);

/*
 * Media encryption and media NAT registries
 */

struct menc;
struct menc_sess;
struct menc_media;

enum menc_event {
	MENC_EVENT_SECURE,
	MENC_EVENT_VERIFY_REQUEST,
	MENC_EVENT_PEER_VERIFIED,
};

/* The event names the stream it belongs to, while the error handler below receives no stream. An
   error is thus reported for the session as a whole. */
typedef void(menc_event_h)(enum menc_event event, const char *prm,
			   struct stream *strm, void *arg);
typedef void(menc_error_h)(int err, void *arg);
/* Encryption has two levels. This creates the state for the session, and the media handler is then
   called with it for a single stream, so the session has to exist first and must outlast its
   media. */
typedef int(menc_sess_h)(struct menc_sess **sessp, struct sdp_session *sdp,
			 bool offerer, menc_event_h *eventh,
			 menc_error_h *errorh, void *arg);
typedef int(menc_media_h)(struct menc_media **mp, struct menc_sess *sess,
			  struct rtp_sock *rtp, struct udp_sock *rtpsock,
			  struct udp_sock *rtcpsock, const struct sa *raddr_rtp,
			  const struct sa *raddr_rtcp, struct sdp_media *sdpm,
			  const struct stream *strm);
typedef int(menc_txrekey_h)(struct menc_media *m);

struct menc {
	struct le le;
	const char *id;
	/* The transport name that goes into the SDP media line, such as RTP/SAVP for SRTP. Both sides
	   have to agree on it for the media line to be accepted. */
	const char *sdp_proto;
	bool wait_secure;
	menc_sess_h *sessh;
	menc_media_h *mediah;
	menc_txrekey_h *txrekeyh;
};

void menc_register(struct list *mencl, struct menc *menc);
void menc_unregister(struct menc *menc);
const struct menc *menc_find(const struct list *mencl, const char *id);
const char *menc_event_name(enum menc_event event);

struct mnat;
struct mnat_sess;
struct mnat_media;

/* Two kinds of failure arrive here. err is a local error, while scode with its reason is a status
   from the protocol. Test both, because a refusal by the server can come with err at zero. */
typedef void(mnat_estab_h)(int err, uint16_t scode, const char *reason,
			   void *arg);
typedef void(mnat_connected_h)(const struct sa *raddr1, const struct sa *raddr2,
			       void *arg);
/* The outcome is delivered later through estabh. A return value of zero means that the work has
   started, not that the addresses are ready. */
typedef int(mnat_sess_h)(struct mnat_sess **sessp, const struct mnat *mnat,
			 struct dnsc *dnsc, int af, const struct stun_uri *srv,
			 const char *user, const char *pass,
			 struct sdp_session *sdp, bool offerer,
			 mnat_estab_h *estabh, void *arg);
/* The two sockets are a pair, matching the two addresses passed to the connected handler. The
   session handle ties this stream to the state created by the session handler. */
typedef int(mnat_media_h)(struct mnat_media **mp, struct mnat_sess *sess,
			  struct udp_sock *sock1, struct udp_sock *sock2,
			  struct sdp_media *sdpm, mnat_connected_h *connh,
			  void *arg);
typedef int(mnat_update_h)(struct mnat_sess *sess);
typedef void(mnat_attr_h)(struct mnat_media *mm, const char *name,
			  const char *value);

struct mnat {
	struct le le;
	const char *id;
	const char *ftag;
	bool wait_connected;
	mnat_sess_h *sessh;
	mnat_media_h *mediah;
	mnat_update_h *updateh;
	mnat_attr_h *attrh;
};

void mnat_register(struct list *mnatl, struct mnat *mnat);
void mnat_unregister(struct mnat *mnat);
const struct mnat *mnat_find(const struct list *mnatl, const char *id);

/*
 * STUN URI
 */

enum stun_scheme {
	STUN_SCHEME_STUN,
	STUN_SCHEME_STUNS,
	STUN_SCHEME_TURN,
	STUN_SCHEME_TURNS,
};

struct stun_uri {
	enum stun_scheme scheme;
	char *host;
	uint16_t port;
	int proto;
};

/* Takes unterminated text and builds a new structure, returned through sup. The setters below then
   change single parts, so a host or port can be replaced without composing the URI again. */
int stunuri_decode(struct stun_uri **sup, const struct pl *pl);
int stunuri_set_host(struct stun_uri *su, const char *host);
int stunuri_set_port(struct stun_uri *su, uint16_t port);
int stunuri_print(struct re_printf *pf, const struct stun_uri *su);
const char *stunuri_scheme_name(enum stun_scheme scheme);

/*
 * Network
 */

struct network;

int net_alloc(struct network **netp, const struct config_net *cfg);
/* srvv is an array and srvc its number of elements, not its size in bytes. */
int net_use_nameserver(struct network *net, const struct sa *srvv, size_t srvc);
int net_set_address(struct network *net, const struct sa *ip);
int net_add_address(struct network *net, const struct sa *ip);
int net_add_address_ifname(struct network *net, const struct sa *sa,
			   const char *ifname);
int net_flush_addresses(struct network *net);
int net_rm_address(struct network *net, const struct sa *ip);
bool net_af_enabled(const struct network *net, int af);
int net_set_af(struct network *net, int af);
int net_debug(struct re_printf *pf, const struct network *net);
/* Calls ifh for the local addresses. By the re library's convention a handler returns true to end
   the walk, and the result tells whether that happened, so false means that the end was reached
   without a match. */
bool net_laddr_apply(const struct network *net, net_ifaddr_h *ifh, void *arg);
bool net_ifaddr_filter(const struct network *net, const char *ifname,
		       const struct sa *sa);
/* The address belongs to the network object. Copy it if it has to outlast a change to the address
   list, such as a flush or the removal of an address. */
const struct sa *net_laddr_af(const struct network *net, int af);
const struct sa *net_laddr_for(const struct network *net, const struct sa *dst);
bool net_is_laddr(const struct network *net, struct sa *sa);
/* Writes the scope into dst. An IPv6 link-local address such as fe80::1 can exist on several
   interfaces at once, so without a scope the system cannot tell which one to send from. */
int net_set_dst_scopeid(const struct network *net, struct sa *dst);
struct dnsc *net_dnsc(const struct network *net);

/*
 * Jitter buffer (the installed libre's, frame-count delay)
 */

enum jbuf_type conf_get_jbuf_type(const struct pl *pl);

/*
 * SDP
 */

bool sdp_media_has_media(const struct sdp_media *m);
/* Encoding reads the streams and writes to the SDP, hence the const list. Decoding goes the other
   way and may change the streams, so the two cannot be exchanged even though they take the same
   kinds of object. */
int bundle_sdp_encode(struct sdp_session *sdp, const struct list *streaml);
int bundle_sdp_decode(struct sdp_session *sdp, struct list *streaml);

/*
 * Modules (all linked statically)
 */

int module_preload(const char *module);
int module_load(const char *path, const char *name);
void module_unload(const char *name);
void module_app_unload(void);

/*
 * Library instance
 */

int baresip_init(struct config *cfg);
void baresip_close(void);
/* This and the functions below take no handle, so there is one library instance per process. The
   pointers they return belong to that instance and should not be kept past baresip_close. */
struct network *baresip_network(void);
struct contacts *baresip_contacts(void);
struct list *baresip_mnatl(void);
struct list *baresip_mencl(void);
/* This is the list that modules give to aucodec_register, and it has the type audio_alloc expects
   for its codecs. A codec has to be in the list before a call takes its choice from it. */
struct list *baresip_aucodecl(void);
struct list *baresip_ausrcl(void);
struct list *baresip_auplayl(void);
struct list *baresip_aufiltl(void);
struct list *baresip_vidcodecl(void);
struct list *baresip_vidsrcl(void);
struct list *baresip_vidispl(void);
struct list *baresip_vidfiltl(void);
const char *baresip_version(void);

/*
 * Media stream parameters (shared with the audio and stream modules)
 */

struct stream_param {
	bool use_rtp;
	bool rtcp_mux;
	int af;
	/* The canonical name sent in RTCP. Streams of one participant need the same value, because a
	   receiver uses it to relate audio and video to each other. The structure holds a plain
	   pointer, so the string has to stay valid while the parameters are in use. */
	const char *cname;
	const char *peer;
};

enum media_type {
	MEDIA_AUDIO = 0,
	MEDIA_VIDEO,
};

/* lostc is the number of packets missing before this one, which lets the audio side conceal the
   gap before decoding. ignore is an output: the handler sets it to tell the stream to disregard
   the packet. */
typedef void(stream_rtp_h)(const struct rtp_header *hdr, struct rtpext *extv,
			   size_t extc, struct mbuf *mb, unsigned lostc,
			   bool *ignore, void *arg);
typedef int(stream_pt_h)(uint8_t pt, struct mbuf *mb, void *arg);

/* ---- Audio object and media stream: begin ------------------------------ */

/*
 * Media stream (one RTP/RTCP socket pair and one SDP media line)
 */

struct rtcp_stats;
struct jbuf_stat;

typedef void(stream_mnatconn_h)(struct stream *strm, void *arg);
typedef void(stream_rtpestab_h)(struct stream *strm, void *arg);
typedef void(stream_rtcp_h)(struct stream *strm, struct rtcp_msg *msg,
			    void *arg);
typedef void(stream_error_h)(struct stream *strm, int err, void *arg);

void stream_update(struct stream *s);
const struct rtcp_stats *stream_rtcp_stats(const struct stream *strm);
const struct sdp_media *stream_sdpmedia(const struct stream *s);
struct rtp_sock *stream_rtp_sock(const struct stream *strm);
const struct sa *stream_raddr(const struct stream *strm);
enum media_type stream_type(const struct stream *strm);
const char *stream_name(const struct stream *strm);
const char *stream_mid(const struct stream *strm);
const char *media_kind_name(enum media_type type);
/* The stream is not const because handing out an identifier changes it. Identifiers must be unique
   within a media line, so ask once per header extension and keep the answer. */
uint8_t stream_generate_extmap_id(struct stream *strm);
/* The value comes back through a pointer because zero is a legal SSRC. The return value is what
   tells "none received yet" from a real identifier. */
int stream_ssrc_rx(const struct stream *strm, uint32_t *ssrc);
int stream_jbuf_stats(const struct stream *strm, struct jbuf_stat *stat);

uint32_t stream_metric_get_tx_n_packets(const struct stream *strm);
/* A 32-bit byte count wraps at 4 GiB. At 8000 bytes per second that takes about six days, so
   compute differences in uint32_t arithmetic, which stays right across one wrap, and do not
   compare totals directly. */
uint32_t stream_metric_get_tx_n_bytes(const struct stream *strm);
uint32_t stream_metric_get_tx_n_err(const struct stream *strm);
uint32_t stream_metric_get_tx_bitrate(const struct stream *strm);
double stream_metric_get_tx_avg_bitrate(const struct stream *strm);
uint32_t stream_metric_get_rx_n_packets(const struct stream *strm);
uint32_t stream_metric_get_rx_n_bytes(const struct stream *strm);
uint32_t stream_metric_get_rx_n_err(const struct stream *strm);
uint32_t stream_metric_get_rx_bitrate(const struct stream *strm);
double stream_metric_get_rx_avg_bitrate(const struct stream *strm);

void stream_set_secure(struct stream *strm, bool secure);
bool stream_is_secure(const struct stream *strm);
int stream_start_mediaenc(struct stream *strm);
int stream_start_rtcp(const struct stream *strm);
int stream_enable(struct stream *strm, bool enable);
int stream_enable_tx(struct stream *strm, bool enable);
int stream_enable_rx(struct stream *strm, bool enable);
void stream_enable_natpinhole(struct stream *strm, bool enable);
int stream_open_natpinhole(const struct stream *strm);
void stream_set_rtcp_interval(struct stream *s, uint32_t n);
void stream_hold(struct stream *s, bool hold);
/* The re library's directions are bit masks: inactive 0, receive 1, send 2, and both 3. The common
   part of two directions is found with a bitwise and, so 3 & 1 leaves receive only. */
void stream_set_ldir(struct stream *s, enum sdp_dir dir);
enum sdp_dir stream_ldir(const struct stream *s);
/* Sending and receiving are set separately, because the two directions may use different codecs.
   Timestamps mean nothing without the rate: 160 ticks are 20 ms at 8000 Hz but 10 ms at 16000 Hz. */
void stream_set_srate(struct stream *s, uint32_t srate_tx, uint32_t srate_rx);
bool stream_is_ready(const struct stream *strm);
void stream_enable_rtp_timeout(struct stream *strm, uint32_t timeout_ms);
/* The handlers share a single arg, so it has to lead to everything they need. The stream is passed
   to each of them, which lets one set of handlers serve several streams. */
int stream_set_session_handlers(struct stream *strm,
				stream_mnatconn_h *mnatconnh,
				stream_rtpestab_h *rtpestabh,
				stream_rtcp_h *rtcph, stream_error_h *errorh,
				void *arg);
void stream_mnat_attr(struct stream *strm, const char *name, const char *value);
int stream_bundle_init(struct stream *strm, bool offerer);
int stream_debug(struct re_printf *pf, const struct stream *s);

/* Lets the hold-music source's RTP through while the stream is on hold;
 * a NULL stream is ignored. */
void stream_product_hold_source(struct stream *strm, bool enabled);

/*
 * Audio object (one per call: source, encoder and transmit thread,
 * decoder and player)
 */

typedef void(audio_event_h)(int key, bool end, void *arg);
/* One handler serves both directions. tx is true for the level of the sent audio and false for the
   received audio. */
typedef void(audio_level_h)(bool tx, double lvl, void *arg);
typedef void(audio_err_h)(int err, const char *str, void *arg);

/* Takes the account without const, unlike video_alloc, so audio is able to change account
   settings. The three handlers near the end share arg, which must be valid before the call. */
int audio_alloc(struct audio **ap, struct list *streaml,
		const struct stream_param *stream_prm, const struct config *cfg,
		struct account *acc, struct sdp_session *sdp_sess,
		const struct mnat *mnat, struct mnat_sess *mnat_sess,
		const struct menc *menc, struct menc_sess *menc_sess,
		uint32_t ptime, const struct list *aucodecl, bool offerer,
		audio_event_h *eventh, audio_level_h *levelh, audio_err_h *errh,
		void *arg);
void audio_mute(struct audio *a, bool muted);
bool audio_ismuted(const struct audio *a);
void audio_set_devicename(struct audio *a, const char *src, const char *play);
int audio_set_source(struct audio *au, const char *mod, const char *device);
int audio_set_player(struct audio *au, const char *mod, const char *device);
/* The level is returned through a pointer because 0.0 is a valid reading in decibels. Use the
   value only when the call reports success. */
int audio_level_get(const struct audio *au, double *level);
void audio_enable_level(struct audio *au, bool enable);
int audio_debug(struct re_printf *pf, const struct audio *a);
struct stream *audio_strm(const struct audio *au);
int audio_set_bitrate(struct audio *au, uint32_t bitrate);
bool audio_rxaubuf_started(const struct audio *au);
int audio_update(struct audio *a);
int audio_start_source(struct audio *a, struct list *ausrcl,
		       struct list *aufiltl);
void audio_stop(struct audio *a);
bool audio_started(const struct audio *a);
void audio_set_hold(struct audio *au, bool hold);
void audio_set_conference(struct audio *au, bool conference);
bool audio_is_conference(const struct audio *au);
int audio_send_digit(struct audio *a, char key);
void audio_sdp_attr_decode(struct audio *a);
/* The two directions can run with different codecs. Choose with tx, and do not take the rate of
   the sending codec for received audio. */
const struct aucodec *audio_codec(const struct audio *au, bool tx);
struct config_audio *audio_config(struct audio *au);

/* Transmit-buffer statistics of the audio object. */
struct audio_tx_stat {
	/* Overruns and deliberate drops are counted apart, as they call for different remedies. The
	   audio lost before encoding is their sum: 3 overruns and 2 drops mean 5 frames. An underrun
	   is not part of it, since that frame had not arrived. */
	uint64_t n_overrun;  /* frames lost because they did not fit    */
	uint64_t n_underrun; /* frames not there at their due time       */
	uint64_t n_frames;   /* frames encoded and handed to the stream  */
	uint64_t n_dropped;  /* frames discarded to bring the delay down  */
};
/* The figures are written into the caller's structure, so differences between two moments are
   obtained by keeping two copies. */
void audio_tx_stats(const struct audio *au, struct audio_tx_stat *st);

/* Receive-buffer statistics of the audio object. */
struct audio_rx_stat {
	uint64_t n_underrun; /* player reads the buffer could not fill */
	uint64_t n_overrun;  /* frames lost at the buffer's maximum    */
	/* As on the sending side, intended drops are separate from losses at the limit. A growing
	   value here means that delay is being worked off, whereas n_overrun means that the buffer was
	   full. */
	uint64_t n_drained;  /* surplus frames dropped to lower delay  */
};
void audio_rx_stats(const struct audio *au, struct audio_rx_stat *st);

/*
 * A module clock the transmit threads drive (the WAV-file module's):
 * every running "Audio TX" thread calls tick() once per wake-up, with no
 * lock of its own held, between one start() and one stop().  now(), when
 * given, is the time in microseconds the thread paces its frames by
 * (without it, the monotonic clock).  NULL removes the clock; a thread
 * keeps the clock it started with.
 */
struct audio_tx_clock {
	void (*start)(void);
	/* With two calls running, two threads call this, possibly at the same moment. The callback
	   therefore needs its own protection for shared state, and it must not treat the number of
	   ticks as a measure of time. */
	void (*tick)(void);
	void (*stop)(void);
	/* Time points are only comparable when they come from the same clock, so a thread must not mix
	   these values with the monotonic clock. A 20 ms frame is 20000 units. */
	uint64_t (*now)(void);
};
/* Since running threads keep the clock they started with, the structure and its functions have to
   stay valid after a change to NULL or to another clock, until each of those threads has called
   stop(). */
void audio_tx_clock_set(const struct audio_tx_clock *clk);

/*
 * Product hook: asked whenever a call's audio source starts.  Returns the
 * source module to use instead of the configured one (with its device in
 * *devicep), or NULL for the configured source.  Optional: without it the
 * configured source is always used.
 */
const char *sip_product_audio_source_v1(const struct audio *au,
					const char **devicep)
	__attribute__((weak));

/* ---- Audio object and media stream: end -------------------------------- */

/* ---- Calls, user agents and events: begin ------------------------------ */

/*
 * Call
 */

/* Caller snapshot of an incoming call (read by the product layer). */
enum {
	CALL_PRODUCT_CALLER_UNKNOWN = 0,   /* nothing usable known          */
	CALL_PRODUCT_CALLER_WITHHELD = 1,  /* the caller withholds identity */
	CALL_PRODUCT_CALLER_PRESENTED = 2, /* number presented in user      */
	/* This is a size and not a privacy value. It shares the enumeration to be a compile-time
	   constant, so code that switches over the privacy values should leave it out. */
	CALL_PRODUCT_CALLER_USER_MAX = 64,
};

/* The layout consists of two 32-bit fields and 64 bytes, 72 bytes in total, with no padding and no
   pointers. A snapshot can be copied as a block and stays readable after the call is gone. */
struct call_product_caller_snapshot_v1 {
	uint32_t privacy;
	/* Gives the number of bytes used in user. Go by this and not by a string length, because a
	   number that fills all 64 bytes leaves no room for a terminator. */
	uint32_t user_size;
	uint8_t user[CALL_PRODUCT_CALLER_USER_MAX];
};

uint64_t call_product_instance_id_v1(const struct call *call);
int call_product_caller_get_v1(struct call_product_caller_snapshot_v1 *snap,
			       const struct call *call);
/* Fills the same structure from a SIP message instead of a call, so the caller details can be read
   before a call object exists. */
int call_product_caller_decode_v1(struct call_product_caller_snapshot_v1 *snap,
				  const struct sip_msg *msg);
struct sip_dialog *call_product_dialog_v1(const struct call *call);
bool call_product_busy_rejectable_v1(const struct call *call);

/* The digits rule of a presented caller number. */
bool product_caller_user_valid(const char *user, size_t len);

int call_connect(struct call *call, const struct pl *paddr);
int call_answer(struct call *call, uint16_t scode, enum vidmode vmode);
int call_progress_dir(struct call *call, enum sdp_dir adir, enum sdp_dir vdir);
int call_progress(struct call *call);
void call_hangup(struct call *call, uint16_t scode, const char *reason);
void call_hangupf(struct call *call, uint16_t scode, const char *reason,
		  const char *fmt, ...);
int call_modify(struct call *call);
int call_modify_nosdp(struct call *call);
int call_hold(struct call *call, bool hold);
int call_update_media(struct call *call);
int call_set_video_dir(struct call *call, enum sdp_dir dir);
void call_set_mdir(struct call *call, enum sdp_dir a, enum sdp_dir v);
void call_get_mdir(struct call *call, enum sdp_dir *ap, enum sdp_dir *vp);
void call_set_media_direction(struct call *call, enum sdp_dir a,
			      enum sdp_dir v);
void call_set_media_estdir(struct call *call, enum sdp_dir a, enum sdp_dir v);
void call_get_media_estdir(struct call *call, enum sdp_dir *ap,
			   enum sdp_dir *vp);
void call_set_audio_ldir(struct call *call, enum sdp_dir dir);
void call_set_video_ldir(struct call *call, enum sdp_dir dir);
int call_sdp_get(const struct call *call, struct mbuf **descp, bool offer);
int call_send_digit(struct call *call, char key);
int call_transfer(struct call *call, const char *uri);
/* Both arguments have the same type, so the compiler does not notice when they are swapped. The
   target comes first and the source second. */
int call_replace_transfer(struct call *target_call, struct call *source_call);
/* The variable arguments follow reason, which makes reason the format string. Pass text received
   from elsewhere as "%s" with an argument. */
int call_notify_sipfrag(struct call *call, uint16_t scode, const char *reason,
			...);
int call_reset_transp(struct call *call, const struct sa *laddr);
const struct sa *call_laddr(const struct call *call);
bool call_refresh_allowed(const struct call *call);
bool call_ack_pending(const struct call *call);
enum sdp_neg_state call_sdp_neg_state(const struct call *call);
/* SDP permits one open offer at a time. While an offer waits for its answer a new one must not be
   sent, so ask here before changing the media. */
bool call_sdp_change_allowed(const struct call *call);
bool call_has_audio(const struct call *call);
bool call_has_video(const struct call *call);
bool call_early_video_available(const struct call *call);
/* The time is in milliseconds, whereas the timeout in the call configuration is in seconds. */
void call_start_answtmr(struct call *call, uint32_t ms);

/* The text accessors return pointers the caller does not own. Copy a string that is needed after
   the call has ended. */
const char *call_id(const struct call *call);
const char *call_peeruri(const struct call *call);
const char *call_contacturi(const struct call *call);
const char *call_localuri(const struct call *call);
const char *call_peername(const struct call *call);
const char *call_diverteruri(const struct call *call);
const char *call_alerturi(const struct call *call);
struct ua *call_get_ua(const struct call *call);
struct account *call_account(const struct call *call);
struct audio *call_audio(const struct call *call);
struct video *call_video(const struct call *call);
struct list *call_streaml(const struct call *call);
uint16_t call_scode(const struct call *call);
enum call_state call_state(const struct call *call);
const char *call_statename(const struct call *call);
const char *call_state_name(enum call_state st);
bool call_is_onhold(const struct call *call);
bool call_is_outgoing(const struct call *call);
uint32_t call_linenum(const struct call *call);
int32_t call_answer_delay(const struct call *call);
void call_set_answer_delay(struct call *call, int32_t adelay);
void call_enable_rtp_timeout(struct call *call, uint32_t timeout_ms);
const char *call_user_data(const struct call *call);
int call_set_user_data(struct call *call, const char *user_data);
int call_msg_src(const struct call *call, struct sa *sa);
enum sip_transp call_transp(const struct call *call);
uint32_t call_duration(const struct call *call);
uint32_t call_setup_duration(const struct call *call);
bool call_supported(struct call *call, uint16_t tags);
void call_set_handlers(struct call *call, call_event_h *eh, call_dtmf_h *dtmfh,
		       void *arg);
int call_set_custom_hdrs(struct call *call, const struct list *hdrs);
const struct list *call_get_custom_hdrs(const struct call *call);
struct call *call_find_id(const struct list *calls, const char *id);
/* The same search for an identifier that is not terminated, such as one taken directly from a
   parsed SIP header, which saves making a copy first. */
struct call *call_find_id_pl(const struct list *calls, const struct pl *id);
struct call *call_find_linenum(const struct list *calls, uint32_t linenum);
void call_set_current(struct list *calls, struct call *call);
bool call_sess_cmp(const struct call *call, const struct sip_msg *msg);
int call_debug(struct re_printf *pf, const struct call *call);
int call_status(struct re_printf *pf, const struct call *call);
int call_info(struct re_printf *pf, const struct call *call);

/*
 * User agent and user-agent group
 */

typedef void(ua_exit_h)(void *arg);

/* The three transport flags are neighbouring values of the same type, so a wrong order compiles
   without warning. The order is UDP, TCP, TLS. */
int ua_init(const char *software, bool udp, bool tcp, bool tls);
void ua_close(void);
/* Returns nothing, and ending calls and registrations needs SIP exchanges that run in the event
   loop. Set the exit handler first, as it is how the application learns that the user agents are
   gone. */
void ua_stop_all(bool forced);
void uag_set_exit_handler(ua_exit_h *exith, void *arg);
struct sip *uag_sip(void);
struct sipsess_sock *uag_sipsess_sock(void);
struct sipevent_sock *uag_sipevent_sock(void);
struct config_sip *uag_cfg(void);
struct list *uag_list(void);
struct tls *uag_tls(void);
const char *uag_eprm(void);
bool uag_nodial(void);
bool uag_delayed_close(void);
uint32_t uag_call_count(void);
struct ua *uag_find_msg(const struct sip_msg *msg);

int ua_alloc(struct ua **uap, const char *aor);
int ua_destroy(struct ua *ua);
int ua_connect(struct ua *ua, struct call **callp, const char *from_uri,
	       const char *req_uri, enum vidmode vmode);
int ua_connect_dir(struct ua *ua, struct call **callp, const char *from_uri,
		   const char *req_uri, enum vidmode vmode, enum sdp_dir adir,
		   enum sdp_dir vdir);
int ua_answer(struct ua *ua, struct call *call, enum vidmode vmode);
void ua_hangup(struct ua *ua, struct call *call, uint16_t scode,
	       const char *reason);
struct call *ua_find_call_msg(struct ua *ua, const struct sip_msg *msg);
int ua_add_custom_hdr(struct ua *ua, const struct pl *name,
		      const struct pl *value);
int ua_rm_custom_hdr(struct ua *ua, struct pl *name);
bool ua_req_check_origin(const struct ua *ua, const struct sip_msg *msg);
struct account *ua_account(const struct ua *ua);
struct list *ua_calls(const struct ua *ua);
const char *ua_cuser(const struct ua *ua);
const char *ua_local_cuser(const struct ua *ua);
bool ua_isregistered(const struct ua *ua);
int ua_update_account(struct ua *ua);
int ua_register(struct ua *ua);
void ua_unregister(struct ua *ua);
void ua_stop_register(struct ua *ua);

struct reg;

bool reg_isok(const struct reg *reg);
const struct sa *reg_laddr(const struct reg *reg);
const struct sa *reg_paddr(const struct reg *reg);
/* Has the form of the re library's session connection handler, so it can be given to the session
   socket, which then calls it for new incoming INVITE requests. */
void sipsess_conn_handler(const struct sip_msg *msg, void *arg);

/*
 * Product hooks consulted by the call and user-agent modules.  Each is
 * optional; the callers say what happens without it.
 */
struct call *sip_product_replaces_match_v1(const struct list *calls,
					   const struct pl *replaces)
	__attribute__((weak));
/* A weak function that nobody defines has a null address, and calling it would crash. Test the
   name first, as in if (sip_product_replaces_prepare_v1), before making the call. The same goes
   for the other weak hooks. */
bool sip_product_replaces_prepare_v1(struct call *call, struct call *replaced,
				     const struct sip_msg *msg)
	__attribute__((weak));
void sip_product_consult_answer_v1(struct call *call, const struct sip_msg *msg)
	__attribute__((weak));
bool sip_product_replaces_requirement_v1(const struct sip_msg *msg,
					 struct ua *ua) __attribute__((weak));
bool sip_product_blind_audio_allowed_v1(struct call *call)
	__attribute__((weak));
void sip_product_media_rtcp_v1(struct call *call) __attribute__((weak));
/* Offered every 2xx of a regular REGISTER that left the client
 * registered. */
void sip_product_registration_date_v1(struct ua *ua, const struct sip_msg *msg)
	__attribute__((weak));

/*
 * Events: everything that happens to accounts, calls, SIP messages and
 * the application, handed to registered handlers.
 */

enum bevent_ev {
	/* Apart from this zero the values follow from the position. Inserting an event in the middle
	   renumbers those after it, so code that uses these numbers has to be rebuilt, and tables
	   indexed by event need the same change. */
	BEVENT_REGISTERING = 0,
	BEVENT_REGISTER_OK,
	BEVENT_REGISTER_FAIL,
	BEVENT_UNREGISTERING,
	BEVENT_FALLBACK_OK,
	BEVENT_FALLBACK_FAIL,
	BEVENT_MWI_NOTIFY,
	BEVENT_CREATE,
	BEVENT_SHUTDOWN,
	BEVENT_EXIT,
	BEVENT_CALL_INCOMING,
	BEVENT_CALL_OUTGOING,
	BEVENT_CALL_RINGING,
	BEVENT_CALL_PROGRESS,
	BEVENT_CALL_ANSWERED,
	BEVENT_CALL_ESTABLISHED,
	BEVENT_CALL_CLOSED,
	BEVENT_CALL_TRANSFER,
	BEVENT_CALL_REDIRECT,
	BEVENT_CALL_TRANSFER_FAILED,
	BEVENT_CALL_DTMF_START,
	BEVENT_CALL_DTMF_END,
	BEVENT_CALL_RTPESTAB,
	BEVENT_CALL_RTCP,
	BEVENT_CALL_MENC,
	BEVENT_VU_TX,
	BEVENT_VU_RX,
	BEVENT_AUDIO_ERROR,
	BEVENT_CALL_LOCAL_SDP,
	BEVENT_CALL_REMOTE_SDP,
	BEVENT_CALL_HOLD,
	BEVENT_CALL_RESUME,
	BEVENT_REFER,
	BEVENT_MODULE,
	BEVENT_END_OF_FILE,
	BEVENT_CUSTOM,
	BEVENT_SIPSESS_CONN,
	BEVENT_SIPSESS_FAILED,
	/* Not an event but the number of them. It is 38 here, so valid events run from 0 to 37 and an
	   array with BEVENT_MAX elements covers them. New events go before it. */
	BEVENT_MAX,
};

enum bevent_class {
	/* The classes mirror the emit functions for user agents, calls, the application and SIP
	   messages. Check the class before using an object from the event, because what was attached
	   depends on how the event was sent. */
	BEVENT_CLASS_UA = 0,
	BEVENT_CLASS_CALL,
	BEVENT_CLASS_APP,
	BEVENT_CLASS_SIP,
	BEVENT_CLASS_UNDEFINED,
};

struct bevent;

typedef void(bevent_h)(enum bevent_ev ev, struct bevent *event, void *arg);

int bevent_register(bevent_h *eh, void *arg);
/* Just the handler is given, without its argument. Two registrations of the same function with
   different arguments therefore cannot be told apart here. The exclusive variant below takes both. */
void bevent_unregister(bevent_h *eh);
int bevent_register_exclusive(bevent_h *eh, void *arg);
int bevent_unregister_exclusive(bevent_h *eh, void *arg);

/* The text is built from fmt and can be read by handlers with bevent_get_text. Pass foreign text
   through "%s". The return value should be checked, since a handler can set an error on the event. */
int bevent_call_emit(enum bevent_ev ev, struct call *call, const char *fmt,
		     ...);
int bevent_ua_emit(enum bevent_ev ev, struct ua *ua, const char *fmt, ...);
/* Adds dispatched as an output beside the error code, so a caller can tell an event that was
   delivered from one that was not, which the return value alone would leave open. */
int bevent_ua_emit_internal(bool *dispatched, enum bevent_ev ev, struct ua *ua,
			    const char *fmt, ...);
int bevent_app_emit(enum bevent_ev ev, void *arg, const char *fmt, ...);
int bevent_sip_msg_emit(enum bevent_ev ev, const struct sip_msg *msg,
			const char *fmt, ...);
void module_event(const char *module, const char *event, struct ua *ua,
		  struct call *call, const char *fmt, ...);

enum bevent_ev bevent_get_value(const struct bevent *event);
const char *bevent_get_text(const struct bevent *event);
struct call *bevent_get_call(const struct bevent *event);
struct ua *bevent_get_ua(const struct bevent *event);
const struct sip_msg *bevent_get_msg(const struct bevent *event);
void *bevent_get_apparg(const struct bevent *event);
/* Lets a handler that has dealt with the event keep it from handlers that would come later. What
   they see thus depends on the order in which handlers are run. */
void bevent_stop(struct bevent *event);
void bevent_set_error(struct bevent *event, int err);
const char *bevent_str(enum bevent_ev ev);
enum bevent_class bevent_get_class(const struct bevent *event);
int bevent_odict_encode(struct odict *od, struct bevent *event);
/* Adds to a dictionary that the caller already has, so the statistics become part of a larger
   event and are not returned as an object of their own. */
int event_add_au_jb_stat(struct odict *od_parent, const struct call *call);

/* ---- Calls, user agents and events: end -------------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* BARESIP_H__ */
