/*
 * WAV files: RIFF/WAVE with PCM 16-bit, A-law or mu-law samples.
 *
 * A file being written holds its header followed by the samples; the
 * header's sizes are right once the file is closed.  Samples reach the
 * file through the stream's buffer, not one system call per write.
 */
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <re.h>
#include "re_compat_audio.h"

enum {
	WAVE_FMT_PCM = 1,
	WAVE_FMT_ALAW = 6,
	WAVE_FMT_ULAW = 7,
	WAV_HDR_SIZE = 44,
};

struct aufile {
	FILE *f;
	enum aufile_mode mode;
	struct aufile_prm prm;
	size_t datasize; /* bytes of sample data (read: total) */
	size_t nread;	 /* bytes read so far                  */
	bool failed;	 /* a write failed; header not trusted */
};

static void put_le16(uint8_t *p, uint16_t v)
{
	p[0] = (uint8_t)v;
	p[1] = (uint8_t)(v >> 8);
}

static void put_le32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)v;
	p[1] = (uint8_t)(v >> 8);
	p[2] = (uint8_t)(v >> 16);
	p[3] = (uint8_t)(v >> 24);
}

static uint16_t get_le16(const uint8_t *p)
{
	return (uint16_t)(p[0] | (p[1] << 8));
}

static uint32_t get_le32(const uint8_t *p)
{
	return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
	       ((uint32_t)p[3] << 24);
}

static int write_header(struct aufile *af)
{
	uint8_t h[WAV_HDR_SIZE];
	size_t ssz = aufmt_sample_size(af->prm.fmt);
	uint16_t wfmt;

	switch (af->prm.fmt) {
	case AUFMT_PCMA:
		wfmt = WAVE_FMT_ALAW;
		break;
	case AUFMT_PCMU:
		wfmt = WAVE_FMT_ULAW;
		break;
	default:
		wfmt = WAVE_FMT_PCM;
		break;
	}

	/* the chunk tags are bytes of a binary header, not C strings */
	/* NOLINTBEGIN(bugprone-not-null-terminated-result) */
	memcpy(h, "RIFF", 4);
	put_le32(h + 4, (uint32_t)(36 + af->datasize));
	memcpy(h + 8, "WAVEfmt ", 8);
	put_le32(h + 16, 16);
	put_le16(h + 20, wfmt);
	put_le16(h + 22, af->prm.channels);
	put_le32(h + 24, af->prm.srate);
	put_le32(h + 28,
		 (uint32_t)((size_t)af->prm.srate * af->prm.channels * ssz));
	put_le16(h + 32, (uint16_t)(af->prm.channels * ssz));
	put_le16(h + 34, (uint16_t)(ssz * 8));
	memcpy(h + 36, "data", 4);
	/* NOLINTEND(bugprone-not-null-terminated-result) */
	put_le32(h + 40, (uint32_t)af->datasize);

	if (fseek(af->f, 0, SEEK_SET))
		return errno;
	if (fwrite(h, 1, sizeof(h), af->f) != sizeof(h))
		return EIO;

	return 0;
}

static void destructor(void *arg)
{
	struct aufile *af = arg;

	if (!af->f)
		return;

	if (af->mode != AUFILE_READ && !af->failed)
		(void)write_header(af);

	(void)fclose(af->f);
}

static int read_header(struct aufile *af)
{
	uint8_t h[12], ck[8], fmt[16];
	bool have_fmt = false;
	uint16_t wfmt = 0, bits = 0;

	if (fread(h, 1, sizeof(h), af->f) != sizeof(h))
		return EBADMSG;

	if (memcmp(h, "RIFF", 4) || memcmp(h + 8, "WAVE", 4))
		return EBADMSG;

	for (;;) {
		uint32_t cksz;

		if (fread(ck, 1, sizeof(ck), af->f) != sizeof(ck))
			return EBADMSG;

		cksz = get_le32(ck + 4);

		if (!memcmp(ck, "fmt ", 4)) {
			if (cksz < sizeof(fmt))
				return EBADMSG;
			if (fread(fmt, 1, sizeof(fmt), af->f) != sizeof(fmt))
				return EBADMSG;

			wfmt = get_le16(fmt);
			af->prm.channels = (uint8_t)get_le16(fmt + 2);
			af->prm.srate = get_le32(fmt + 4);
			bits = get_le16(fmt + 14);
			if (get_le16(fmt + 2) > 255)
				return EBADMSG;
			have_fmt = true;

			cksz -= sizeof(fmt);
		}
		else if (!memcmp(ck, "data", 4)) {
			if (!have_fmt)
				return EBADMSG;

			af->datasize = cksz;
			break;
		}

		/* chunks are padded to an even size */
		if (fseek(af->f, (long)cksz + (cksz & 1), SEEK_CUR))
			return EBADMSG;
	}

	if (!af->prm.channels || !af->prm.srate)
		return EBADMSG;

	switch (wfmt) {
	case WAVE_FMT_PCM:
		if (bits != 16)
			return ENOTSUP;
		af->prm.fmt = AUFMT_S16LE;
		break;

	case WAVE_FMT_ALAW:
		if (bits != 8)
			return ENOTSUP;
		af->prm.fmt = AUFMT_PCMA;
		break;

	case WAVE_FMT_ULAW:
		if (bits != 8)
			return ENOTSUP;
		af->prm.fmt = AUFMT_PCMU;
		break;

	default:
		return ENOTSUP;
	}

	return 0;
}

/* A file to continue must be one written here: the 44-byte header
 * directly followed by as many bytes of samples as it states, and the
 * format the caller writes in.  Anything else would be damaged by
 * writing after it, so it is refused untouched. */
static int check_append(struct aufile *af, const struct aufile_prm *prm)
{
	long end;
	int err;

	err = read_header(af);
	if (err)
		return err == ENOTSUP ? ENOTSUP : EBADMSG;

	if (ftell(af->f) != WAV_HDR_SIZE)
		return EBADMSG;

	if (fseek(af->f, 0, SEEK_END))
		return errno;
	end = ftell(af->f);
	if (end < 0)
		return errno;
	if ((size_t)end != WAV_HDR_SIZE + af->datasize)
		return EBADMSG;

	if (af->prm.srate != prm->srate || af->prm.channels != prm->channels ||
	    af->prm.fmt != prm->fmt)
		return ENOTSUP;

	return 0;
}

static const char *fopen_mode(enum aufile_mode mode)
{
	switch (mode) {
	case AUFILE_READ:
		return "rb";
	case AUFILE_WRITE:
		return "wb";
	case AUFILE_CREATE:
		return "wbx";
	case AUFILE_APPEND:
		return "r+b";
	default:
		return NULL;
	}
}

int aufile_open(struct aufile **afp, struct aufile_prm *prm,
		const char *filename, enum aufile_mode mode)
{
	const char *fmode = fopen_mode(mode);
	struct aufile *af;
	int err;

	if (!afp || !filename || !*filename || !fmode)
		return EINVAL;
	if (mode != AUFILE_READ) {
		if (!prm || !prm->srate || !prm->channels)
			return EINVAL;
		if (prm->fmt != AUFMT_S16LE && prm->fmt != AUFMT_PCMA &&
		    prm->fmt != AUFMT_PCMU)
			return ENOTSUP;
	}

	af = mem_zalloc(sizeof(*af), destructor);
	if (!af)
		return ENOMEM;

	af->mode = mode;

	af->f = fopen(filename, fmode);
	if (!af->f) {
		err = errno;
		goto out;
	}

	switch (mode) {
	case AUFILE_READ:
		err = read_header(af);
		if (!err && prm)
			*prm = af->prm;
		break;

	case AUFILE_APPEND:
		/* until it is checked, closing must not write a header */
		af->failed = true;
		err = check_append(af, prm);
		if (!err)
			af->failed = false;
		break;

	default:
		af->prm = *prm;
		err = write_header(af);
		break;
	}

out:
	if (err)
		mem_deref(af);
	else
		*afp = af;

	return err;
}

int aufile_read(struct aufile *af, uint8_t *p, size_t *sz)
{
	size_t n;

	if (!af || !p || !sz || af->mode != AUFILE_READ)
		return EINVAL;

	n = *sz;
	if (n > af->datasize - af->nread)
		n = af->datasize - af->nread;

	n = fread(p, 1, n, af->f);
	if (!n && ferror(af->f))
		return EIO;

	af->nread += n;
	*sz = n;

	return 0;
}

int aufile_write(struct aufile *af, const uint8_t *p, size_t sz)
{
	if (!af || (!p && sz) || af->mode == AUFILE_READ)
		return EINVAL;

	/* the RIFF sizes are 32-bit */
	if (af->datasize + sz > UINT32_MAX - 36)
		return EFBIG;

	/* the stream stays at the end of the samples from the open on; only
	 * closing moves it to the header */
	if (fwrite(p, 1, sz, af->f) != sz) {
		af->failed = true;
		return EIO;
	}

	af->datasize += sz;

	return 0;
}

size_t aufile_get_size(const struct aufile *af)
{
	return af ? af->datasize : 0;
}

/* Which file this is, for a caller that must tell it from another file
 * put under the same name. */
int aufile_file_id(const struct aufile *af, uint64_t *dev, uint64_t *ino)
{
	struct stat st;

	if (!af || !dev || !ino)
		return EINVAL;

	if (fstat(fileno(af->f), &st))
		return errno;

	*dev = (uint64_t)st.st_dev;
	*ino = (uint64_t)st.st_ino;

	return 0;
}

size_t aufile_get_length(const struct aufile *af, const struct aufile_prm *prm)
{
	size_t ssz;

	if (!af || !prm || !prm->srate || !prm->channels)
		return 0;

	ssz = aufmt_sample_size(prm->fmt);
	if (!ssz)
		return 0;

	/* in size_t: a rate and channel count read from a file must not wrap
	 * the divisor round to zero */
	return af->datasize * 1000 / ((size_t)prm->srate * prm->channels * ssz);
}
