/*
 * Audio and RTP media types of newer libre releases that the installed
 * one lacks: sample formats, audio frames, the frame-based audio buffer,
 * WAV files, G.711 conversion, audio levels and RTP header extensions.
 *
 * Included after re.h.
 */
#ifndef ZT_RE_COMPAT_AUDIO_H__
#define ZT_RE_COMPAT_AUDIO_H__

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct re_printf;

/* Sample formats */
enum aufmt {
	AUFMT_S16LE = 0, /* signed 16-bit, the default */
	AUFMT_PCMA,
	AUFMT_PCMU,
	AUFMT_FLOAT,
	AUFMT_S24_3LE,
	AUFMT_RAW,
};

size_t aufmt_sample_size(enum aufmt fmt);
const char *aufmt_name(enum aufmt fmt);

/* Timestamps of audio frames count microseconds. */
#define AUDIO_TIMEBASE 1000000U

/* One frame of audio samples (not owning its samples). */
struct auframe {
	enum aufmt fmt;	    /* sample format                         */
	void *sampv;	    /* samples                               */
	size_t sampc;	    /* total samples, all channels           */
	uint64_t timestamp; /* in AUDIO_TIMEBASE units               */
	uint32_t srate;	    /* sample rate in Hz                     */
	uint8_t ch;	    /* channels                              */
	double level;	    /* audio level in dBov, or AULEVEL_UNDEF */
};

void auframe_init(struct auframe *af, enum aufmt fmt, void *sampv, size_t sampc,
		  uint32_t srate, uint8_t ch);
size_t auframe_size(const struct auframe *af);
void auframe_mute(struct auframe *af);
uint64_t auframe_bytes_to_timestamp(const struct auframe *af, size_t n);
uint64_t auframe_bytes_to_ms(const struct auframe *af, size_t n);

/* Audio levels */
#define AULEVEL_UNDEF (-128.0)
#define AULEVEL_MIN   (-96.0)
#define AULEVEL_MAX   (0.0)

double aulevel_calc_dbov(int fmt, const void *sampv, size_t sampc);

/*
 * Audio buffer of frames.  One writer and one reader on different
 * threads; every function takes the buffer's lock.  Reading starts once
 * the buffer has held at least min_sz bytes; writing beyond max_sz drops
 * the oldest bytes (an overrun); a read that finds too little returns
 * silence (an underrun) and waits for min_sz again.
 *
 * A fixed buffer keeps whatever delay it has gathered.  An adaptive one
 * brings its level back toward min_sz by dropping whole frames that a
 * window of reads shows the arrival jitter did not need, at frames no
 * louder than the silence level where it can (aubuf_set_silence, in
 * dBov; -35 unless set); its overruns drop whole frames too.
 */
struct aubuf;

enum aubuf_mode {
	AUBUF_FIXED,
	AUBUF_ADAPTIVE,
};

int aubuf_alloc(struct aubuf **abp, size_t min_sz, size_t max_sz);
void aubuf_set_mode(struct aubuf *ab, enum aubuf_mode mode);
void aubuf_set_silence(struct aubuf *ab, double silence);
int aubuf_resize(struct aubuf *ab, size_t min_sz, size_t max_sz);
int aubuf_write_auframe(struct aubuf *ab, const struct auframe *af);
void aubuf_read_auframe(struct aubuf *ab, struct auframe *af);
void aubuf_drop_auframe(struct aubuf *ab, const struct auframe *af);
int aubuf_write(struct aubuf *ab, const uint8_t *p, size_t sz);
void aubuf_read(struct aubuf *ab, uint8_t *p, size_t sz);
void aubuf_flush(struct aubuf *ab);
size_t aubuf_cur_size(const struct aubuf *ab);
size_t aubuf_maxsz(const struct aubuf *ab);
bool aubuf_started(const struct aubuf *ab);
int aubuf_debug(struct re_printf *pf, const struct aubuf *ab);

struct aubuf_stat {
	uint64_t n_write;    /* frames written                       */
	uint64_t n_read;     /* reads                                */
	uint64_t n_overrun;  /* writes that dropped old bytes; in
			      * adaptive mode the frames so dropped   */
	uint64_t n_underrun; /* reads answered with silence          */
	uint64_t n_drained;  /* surplus frames dropped (adaptive)    */
};
void aubuf_stats(const struct aubuf *ab, struct aubuf_stat *st);

/* WAV files (RIFF/WAVE, PCM 16-bit, A-law, mu-law) */
enum aufile_mode {
	AUFILE_READ,
	AUFILE_WRITE,  /* a new file, or an existing one emptied      */
	AUFILE_CREATE, /* a new file only: an existing one is EEXIST  */
	AUFILE_APPEND, /* more samples after those of a file written
			* here, in the format it already has          */
};

struct aufile_prm {
	uint32_t srate;
	uint8_t channels;
	enum aufmt fmt;
};

struct aufile;

int aufile_open(struct aufile **afp, struct aufile_prm *prm,
		const char *filename, enum aufile_mode mode);
int aufile_read(struct aufile *af, uint8_t *p, size_t *sz);
int aufile_write(struct aufile *af, const uint8_t *p, size_t sz);
size_t aufile_get_size(const struct aufile *af);
int aufile_file_id(const struct aufile *af, uint64_t *dev, uint64_t *ino);
size_t aufile_get_length(const struct aufile *af, const struct aufile_prm *prm);

/* G.711 */
uint8_t g711_pcm2alaw(int16_t l);
uint8_t g711_pcm2ulaw(int16_t l);
int16_t g711_alaw2pcm(uint8_t a);
int16_t g711_ulaw2pcm(uint8_t u);

/* RTP header extensions, one-byte form (RFC 8285) */
enum {
	RTPEXT_HDR_SIZE = 4,
	RTPEXT_TYPE_MAGIC = 0xbede,
	RTPEXT_ID_MIN = 1,
	RTPEXT_ID_MAX = 14,
	RTPEXT_LEN_MIN = 1,
	RTPEXT_LEN_MAX = 16,
};

struct rtpext {
	uint8_t id;
	size_t len;
	uint8_t data[RTPEXT_LEN_MAX];
};

int rtpext_hdr_encode(struct mbuf *mb, size_t num_bytes);
int rtpext_encode(struct mbuf *mb, uint8_t id, size_t len, const uint8_t *data);
int rtpext_decode(struct rtpext *ext, struct mbuf *mb);
const struct rtpext *rtpext_find(const struct rtpext *extv, size_t extc,
				 uint8_t id);

#ifdef __cplusplus
}
#endif

#endif
