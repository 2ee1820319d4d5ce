/*
 * libFuzzer target: the outbound allow-list.  Besides memory errors it
 * checks what the allow-list promises its callers: the buffer's position
 * and reference count are left as they were, the same bytes always get
 * the same answer, and nothing it admits breaks the wire-form rules.
 */
#include <stdlib.h>
#include <string.h>
#include <re.h>

static bool wire_form_plain(const uint8_t *p, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (p[i] == '\n' && (i == 0 || p[i - 1] != '\r'))
			return false;
		if (p[i] == '\r' && (i + 1 >= n || p[i + 1] != '\n'))
			return false;
		if (p[i] == 0x7f || (p[i] < 0x20 && p[i] != '\t' &&
				     p[i] != '\r' && p[i] != '\n'))
			return false;
	}

	return true;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct mbuf *mb;
	int err, again;

	/* A few bytes of headroom before the datagram, as senders leave. */
	mb = mbuf_alloc(size + 8);
	if (!mb)
		return 0;

	(void)mbuf_fill(mb, 0xa5, 3);
	(void)mbuf_write_mem(mb, data, size);
	mb->pos = 3;

	err = sip_product_tx_message_validate_v1(mb);
	if (mb->pos != 3 || mem_nrefs(mb) != 1)
		abort();

	again = sip_product_tx_message_validate_v1(mb);
	if (again != err)
		abort();

	if (!err) {
		if (size == 0 || size > SIP_PRODUCT_TX_MESSAGE_MAX)
			abort();
		if (!wire_form_plain(data, size))
			abort();
		if (!sip_product_tx_method_allowed_v1("REGISTER", -1))
			abort();
	}
	else if (err != EBADMSG && err != ENOMEM) {
		abort();
	}

	mem_deref(mb);

	return 0;
}
