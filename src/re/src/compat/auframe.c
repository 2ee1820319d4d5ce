/*
 * Sample formats, audio frames and audio levels.
 */
#include <math.h>
#include <string.h>
#include <re.h>
#include "re_compat_audio.h"

/* Describes blocks of audio samples and measures them. Frame size and playing time follow one
   convention: the sample count and the byte count cover all channels together. A format without a
   fixed sample width counts as 0 bytes, which makes sizes and times 0. The level calculation takes
   a plain sample array and needs no frame. */
size_t aufmt_sample_size(enum aufmt fmt)
{
	switch (fmt) {
	case AUFMT_S16LE:
		return sizeof(int16_t);
	case AUFMT_PCMA:
	case AUFMT_PCMU:
		return 1;
	case AUFMT_FLOAT:
		return sizeof(float);
	case AUFMT_S24_3LE:
		return 3;
	default:
		return 0;
	}
}

const char *aufmt_name(enum aufmt fmt)
{
	switch (fmt) {
	case AUFMT_S16LE:
		return "S16LE";
	case AUFMT_PCMA:
		return "PCMA";
	case AUFMT_PCMU:
		return "PCMU";
	case AUFMT_FLOAT:
		return "FLOAT";
	case AUFMT_S24_3LE:
		return "S24_3LE";
	case AUFMT_RAW:
		return "RAW";
	default:
		return "???";
	}
}

void auframe_init(struct auframe *af, enum aufmt fmt, void *sampv, size_t sampc,
		  uint32_t srate, uint8_t ch)
{
	if (!af)
		return;

	memset(af, 0, sizeof(*af));
	af->fmt = fmt;
	af->sampv = sampv;
	af->sampc = sampc;
	af->srate = srate;
	af->ch = ch;
	/* No level has been measured yet; the 0 left by memset would read as a real level. */
	af->level = AULEVEL_UNDEF;
}

size_t auframe_size(const struct auframe *af)
{
	if (!af)
		return 0;

	return af->sampc * aufmt_sample_size(af->fmt);
}

void auframe_mute(struct auframe *af)
{
	if (!af || !af->sampv)
		return;

	memset(af->sampv, 0, auframe_size(af));
}

uint64_t auframe_bytes_to_timestamp(const struct auframe *af, size_t n)
{
	size_t ssz;

	if (!af || !af->srate || !af->ch)
		return 0;

	ssz = aufmt_sample_size(af->fmt);
	if (!ssz)
		return 0;

	/* At 48000 Hz, 2 channels and 2-byte samples, 3840 bytes give 3840 / 192000, or 0.02 of
	   AUDIO_TIMEBASE. The casts keep both products in 64 bits. */
	return ((uint64_t)n * AUDIO_TIMEBASE) /
	       ((uint64_t)af->srate * af->ch * ssz);
}

uint64_t auframe_bytes_to_ms(const struct auframe *af, size_t n)
{
	return auframe_bytes_to_timestamp(af, n) / 1000;
}

double aulevel_calc_dbov(int fmt, const void *sampv, size_t sampc)
{
	double rms = 0.0;
	size_t i;

	if (!sampv || !sampc)
		return AULEVEL_MIN;

	switch (fmt) {
	case AUFMT_S16LE: {
		const int16_t *v = sampv;
		for (i = 0; i < sampc; i++) {
			double s = v[i] / 32768.0;
			rms += s * s;
		}
		break;
	}

	case AUFMT_FLOAT: {
		const float *v = sampv;
		for (i = 0; i < sampc; i++)
			rms += (double)v[i] * v[i];
		break;
	}

	default:
		return AULEVEL_UNDEF;
	}

	/* Turns the mean square into dB against full scale: constant samples of 16384 give an RMS of
	   0.5, about -6 dB. Silence has to leave before log10, which has no finite value at 0. */
	rms = sqrt(rms / sampc);
	if (rms <= 0.0)
		return AULEVEL_MIN;

	rms = 20.0 * log10(rms);
	if (rms < AULEVEL_MIN)
		rms = AULEVEL_MIN;
	if (rms > AULEVEL_MAX)
		rms = AULEVEL_MAX;

	return rms;
}
