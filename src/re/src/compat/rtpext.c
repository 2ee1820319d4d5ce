/*
 * RTP header extensions in the one-byte form (RFC 8285).
 */
#include <string.h>
#include <re.h>
#include "re_compat_audio.h"

/* Writes and reads RTP header extensions through an mbuf. A sender writes the block header with
   the total size, which must already be a multiple of 4, and then the elements. A receiver decodes
   one element per call, each call moving the read position on, and can search the collected array
   by id. */
int rtpext_hdr_encode(struct mbuf *mb, size_t num_bytes)
{
	int err;

	if (!mb || !num_bytes)
		return EINVAL;

	if (num_bytes & 0x3)
		return EINVAL;

	err = mbuf_write_u16(mb, htons(RTPEXT_TYPE_MAGIC));
	/* The length field counts 32-bit words, so 8 bytes are written as 2. */
	err |= mbuf_write_u16(mb, htons((uint16_t)(num_bytes / 4)));

	return err;
}

int rtpext_encode(struct mbuf *mb, uint8_t id, size_t len, const uint8_t *data)
{
	int err;

	if (!mb || !data)
		return EINVAL;

	if (id < RTPEXT_ID_MIN || id > RTPEXT_ID_MAX)
		return EINVAL;
	if (len < RTPEXT_LEN_MIN || len > RTPEXT_LEN_MAX)
		return EINVAL;

	/* The low four bits hold len - 1: id 1 with 3 bytes gives 0x12. */
	err = mbuf_write_u8(mb, (uint8_t)(id << 4 | (len - 1)));
	err |= mbuf_write_mem(mb, data, len);

	return err;
}

int rtpext_decode(struct rtpext *ext, struct mbuf *mb)
{
	uint8_t v;

	if (!ext || !mb)
		return EINVAL;

	if (mbuf_get_left(mb) < 1)
		return EBADMSG;

	memset(ext, 0, sizeof(*ext));

	v = mbuf_read_u8(mb);

	ext->id = v >> 4;
	ext->len = (v & 0x0f) + 1;

	if (ext->id < RTPEXT_ID_MIN || ext->id > RTPEXT_ID_MAX)
		return EBADMSG;

	if (mbuf_get_left(mb) < ext->len)
		return EBADMSG;

	mbuf_read_mem(mb, ext->data, ext->len);

	return 0;
}

const struct rtpext *rtpext_find(const struct rtpext *extv, size_t extc,
				 uint8_t id)
{
	for (size_t i = 0; i < extc; i++) {
		if (extv[i].id == id)
			return &extv[i];
	}

	return NULL;
}
