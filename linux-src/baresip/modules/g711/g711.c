/*
 * G.711 audio codec module: PCMU (payload type 0) and PCMA (payload
 * type 8) at 8000 Hz, mono.
 */
#include <baresip.h>

static int pcmu_encode(struct auenc_state *aes, bool *marker, uint8_t *buf,
		       size_t *len, int fmt, const void *sampv, size_t sampc)
{
	const int16_t *p = sampv;

	(void)aes;
	(void)marker;

	if (!buf || !len || (!sampv && sampc))
		return EINVAL;

	if (fmt != AUFMT_S16LE)
		return ENOTSUP;

	if (*len < sampc)
		return ENOMEM;

	for (size_t i = 0; i < sampc; i++)
		buf[i] = g711_pcm2ulaw(p[i]);

	*len = sampc;

	return 0;
}

static int pcmu_decode(struct audec_state *ads, int fmt, void *sampv,
		       size_t *sampc, bool marker, const uint8_t *buf,
		       size_t len)
{
	int16_t *p = sampv;

	(void)ads;
	(void)marker;

	if (!sampv || !sampc || (!buf && len))
		return EINVAL;

	if (fmt != AUFMT_S16LE)
		return ENOTSUP;

	if (*sampc < len)
		return ENOMEM;

	for (size_t i = 0; i < len; i++)
		p[i] = g711_ulaw2pcm(buf[i]);

	*sampc = len;

	return 0;
}

static int pcma_encode(struct auenc_state *aes, bool *marker, uint8_t *buf,
		       size_t *len, int fmt, const void *sampv, size_t sampc)
{
	const int16_t *p = sampv;

	(void)aes;
	(void)marker;

	if (!buf || !len || (!sampv && sampc))
		return EINVAL;

	if (fmt != AUFMT_S16LE)
		return ENOTSUP;

	if (*len < sampc)
		return ENOMEM;

	for (size_t i = 0; i < sampc; i++)
		buf[i] = g711_pcm2alaw(p[i]);

	*len = sampc;

	return 0;
}

static int pcma_decode(struct audec_state *ads, int fmt, void *sampv,
		       size_t *sampc, bool marker, const uint8_t *buf,
		       size_t len)
{
	int16_t *p = sampv;

	(void)ads;
	(void)marker;

	if (!sampv || !sampc || (!buf && len))
		return EINVAL;

	if (fmt != AUFMT_S16LE)
		return ENOTSUP;

	if (*sampc < len)
		return ENOMEM;

	for (size_t i = 0; i < len; i++)
		p[i] = g711_alaw2pcm(buf[i]);

	*sampc = len;

	return 0;
}

static struct aucodec pcmu = {
	.pt    = "0",
	.name  = "PCMU",
	.srate = 8000,
	.crate = 8000,
	.ch    = 1,
	.pch   = 1,
	.ench  = pcmu_encode,
	.dech  = pcmu_decode,
};

static struct aucodec pcma = {
	.pt    = "8",
	.name  = "PCMA",
	.srate = 8000,
	.crate = 8000,
	.ch    = 1,
	.pch   = 1,
	.ench  = pcma_encode,
	.dech  = pcma_decode,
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
