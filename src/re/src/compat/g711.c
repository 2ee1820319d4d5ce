/*
 * G.711 A-law and mu-law conversion (ITU-T G.711 segment encoding).
 */
#include <stdint.h>
#include <re.h>
#include "re_compat_audio.h"

enum {
	ULAW_BIAS = 0x84,
	ULAW_CLIP = 32635,
};

static unsigned seg_of(unsigned mag)
{
	unsigned seg = 0;

	/* mag is at most 0x7fff: segment = position of the top bit above
	 * the first 8 steps */
	mag >>= 8;
	while (mag) {
		++seg;
		mag >>= 1;
	}

	return seg;
}

uint8_t g711_pcm2ulaw(int16_t l)
{
	int v = l;
	unsigned sign = 0, mag, seg;
	uint8_t out;

	if (v < 0) {
		sign = 0x80;
		v = -v;
	}
	if (v > ULAW_CLIP)
		v = ULAW_CLIP;

	mag = (unsigned)v + ULAW_BIAS;
	seg = seg_of(mag);
	if (seg > 7)
		seg = 7;

	out = (uint8_t)(sign | (seg << 4) | ((mag >> (seg + 3)) & 0x0f));

	return (uint8_t)~out;
}

int16_t g711_ulaw2pcm(uint8_t u)
{
	unsigned seg, mant;
	int v;

	u = (uint8_t)~u;
	seg = (u >> 4) & 0x07;
	mant = u & 0x0f;

	v = (int)(((mant << 3) + ULAW_BIAS) << seg) - ULAW_BIAS;

	return (int16_t)((u & 0x80) ? -v : v);
}

uint8_t g711_pcm2alaw(int16_t l)
{
	int v = l;
	unsigned mask, mag, seg;
	uint8_t out;

	if (v >= 0) {
		mask = 0xd5; /* sign bit set, even bits inverted */
	}
	else {
		mask = 0x55;
		v = -v - 1;
	}

	mag = (unsigned)v;
	if (mag > 0x7fff)
		mag = 0x7fff;

	seg = seg_of(mag); /* 0 for mag < 256 */
	if (seg > 7)
		seg = 7;

	if (seg == 0)
		out = (uint8_t)((mag >> 4) & 0x0f);
	else
		out = (uint8_t)((seg << 4) | ((mag >> (seg + 3)) & 0x0f));

	return (uint8_t)(out ^ mask);
}

int16_t g711_alaw2pcm(uint8_t a)
{
	unsigned seg, mant;
	int v;

	a ^= 0x55;
	seg = (a >> 4) & 0x07;
	mant = a & 0x0f;

	if (seg == 0)
		v = (int)(mant << 4) + 8;
	else
		v = (int)((mant << 4) + 0x108) << (seg - 1);

	return (int16_t)((a & 0x80) ? v : -v);
}
