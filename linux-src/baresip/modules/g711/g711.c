/*
 * G.711 audio codec module: PCMU (payload type 0) and PCMA (payload
 * type 8) at 8000 Hz, mono.
 */
#include <baresip.h>

/* The two laws differ only in how one sample is converted. */
static int g711_encode(uint8_t (*pcm2law)(int16_t), bool *marker, uint8_t *buf,
		       size_t *len, int fmt, const void *sampv, size_t sampc)
{
	const int16_t *p = sampv;

	(void)marker;

	/* A null sampv passes when sampc is 0; the loop then does nothing and *len becomes 0. */
	if (!buf || !len || (!sampv && sampc))
		return EINVAL;

	if (fmt != AUFMT_S16LE)
		return ENOTSUP;

	/* On entry *len is the room in buf, on success the bytes written. Each sample becomes one
	   byte, so 160 samples (20 ms) need 160 bytes; a smaller buffer is refused before anything is
	   written. */
	if (*len < sampc)
		return ENOMEM;

	for (size_t i = 0; i < sampc; i++)
		buf[i] = pcm2law(p[i]);

	*len = sampc;

	return 0;
}

/* The reverse of g711_encode: *sampc goes in as the room in sampv, counted in samples rather than
   bytes, and comes out as the number decoded. An empty payload gives 0 samples. */
static int g711_decode(int16_t (*law2pcm)(uint8_t), int fmt, void *sampv,
		       size_t *sampc, bool marker, const uint8_t *buf,
		       size_t len)
{
	int16_t *p = sampv;

	(void)marker;

	if (!sampv || !sampc || (!buf && len))
		return EINVAL;

	if (fmt != AUFMT_S16LE)
		return ENOTSUP;

	/* Bytes compare directly with samples here: 160 payload bytes fill 160 samples, which take 320
	   bytes of memory. */
	if (*sampc < len)
		return ENOMEM;

	for (size_t i = 0; i < len; i++)
		p[i] = law2pcm(buf[i]);

	*sampc = len;

	return 0;
}

/* Each sample is converted on its own, with nothing carried between calls, so the codec state
   stays unused. */
static int pcmu_encode(struct auenc_state *aes, bool *marker, uint8_t *buf,
		       size_t *len, int fmt, const void *sampv, size_t sampc)
{
	(void)aes;

	return g711_encode(g711_pcm2ulaw, marker, buf, len, fmt, sampv, sampc);
}

static int pcmu_decode(struct audec_state *ads, int fmt, void *sampv,
		       size_t *sampc, bool marker, const uint8_t *buf,
		       size_t len)
{
	(void)ads;

	return g711_decode(g711_ulaw2pcm, fmt, sampv, sampc, marker, buf, len);
}

static int pcma_encode(struct auenc_state *aes, bool *marker, uint8_t *buf,
		       size_t *len, int fmt, const void *sampv, size_t sampc)
{
	(void)aes;

	return g711_encode(g711_pcm2alaw, marker, buf, len, fmt, sampv, sampc);
}

static int pcma_decode(struct audec_state *ads, int fmt, void *sampv,
		       size_t *sampc, bool marker, const uint8_t *buf,
		       size_t len)
{
	(void)ads;

	return g711_decode(g711_alaw2pcm, fmt, sampv, sampc, marker, buf, len);
}

static struct aucodec pcmu = {
	.pt = "0",
	.name = "PCMU",
	.srate = 8000,
	.crate = 8000,
	.ch = 1,
	.pch = 1,
	.ench = pcmu_encode,
	.dech = pcmu_decode,
};

static struct aucodec pcma = {
	.pt = "8",
	.name = "PCMA",
	.srate = 8000,
	.crate = 8000,
	.ch = 1,
	.pch = 1,
	.ench = pcma_encode,
	.dech = pcma_decode,
};

static int module_init(void)
{
	struct list *aucodecl = baresip_aucodecl();

	aucodec_register(aucodecl, &pcmu);
	aucodec_register(aucodecl, &pcma);

	return 0;
}

static int module_close(void)
{
	/* The registered entries are this module's own static structs, so both must leave the codec
	   list before the module is unloaded. */
	aucodec_unregister(&pcma);
	aucodec_unregister(&pcmu);

	return 0;
}

const struct mod_export exports_g711 = {
	"g711",
	"audio codec",
	module_init,
	module_close,
};
