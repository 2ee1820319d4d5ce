/*
 * SHA-256 for the call transmit gate.
 *
 * The gate stores the digest of every call datagram it let through and
 * admits a retransmission only when it hashes to the same value.  It
 * hashes at most one datagram (32768 bytes) at a time, in one call, so
 * the interface is a single function over one buffer.
 */
#include <string.h>
#include "sip.h"

static const uint32_t k[64] = {
	0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
	0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
	0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
	0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
	0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
	0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
	0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
	0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
	0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
	0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
	0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

static inline uint32_t rotr(uint32_t x, unsigned n)
{
	return (x >> n) | (x << (32 - n));
}

static void compress(uint32_t h[8], const uint8_t blk[64])
{
	uint32_t w[64];
	uint32_t a, b, c, d, e, f, g, hh;

	for (size_t t = 0; t < 16; t++) {
		const uint8_t *b = blk + 4 * t;

		w[t] = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 |
		       (uint32_t)b[2] << 8 | (uint32_t)b[3];
	}
	for (unsigned t = 16; t < 64; t++) {
		const uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^
				    (w[t - 15] >> 3);
		const uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^
				    (w[t - 2] >> 10);

		w[t] = w[t - 16] + s0 + w[t - 7] + s1;
	}

	a = h[0];
	b = h[1];
	c = h[2];
	d = h[3];
	e = h[4];
	f = h[5];
	g = h[6];
	hh = h[7];

	for (unsigned t = 0; t < 64; t++) {
		const uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
		const uint32_t ch = (e & f) ^ (~e & g);
		const uint32_t t1 = hh + s1 + ch + k[t] + w[t];
		const uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
		const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
		const uint32_t t2 = s0 + maj;

		hh = g;
		g = f;
		f = e;
		e = d + t1;
		d = c;
		c = b;
		b = a;
		a = t1 + t2;
	}

	h[0] += a;
	h[1] += b;
	h[2] += c;
	h[3] += d;
	h[4] += e;
	h[5] += f;
	h[6] += g;
	h[7] += hh;
}

int product_call_tx_sha256(const uint8_t *data, size_t len,
			   uint8_t digest[SIP_PRODUCT_CALL_TX_SHA256_SIZE])
{
	uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
			 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
	uint8_t tail[128];
	size_t full, rest, tail_len;
	uint64_t bits;

	if (!digest || (!data && len))
		return EINVAL;

	if (len > SIP_PRODUCT_TX_MESSAGE_MAX)
		return EOVERFLOW;

	full = len / 64;
	rest = len % 64;

	for (size_t i = 0; i < full; i++)
		compress(h, data + 64 * i);

	/* The padding: one 1 bit, zeros, the bit length in 64 bits, filling
	 * one block or two. */
	memset(tail, 0, sizeof(tail));
	if (rest)
		memcpy(tail, data + 64 * full, rest);
	tail[rest] = 0x80;
	tail_len = rest < 56 ? 64 : 128;
	bits = (uint64_t)len * 8;
	for (unsigned i = 0; i < 8; i++)
		tail[tail_len - 1 - i] = (uint8_t)(bits >> (8 * i));

	compress(h, tail);
	if (tail_len == 128)
		compress(h, tail + 64);

	for (size_t i = 0; i < 8; i++) {
		uint8_t *o = digest + 4 * i;

		o[0] = (uint8_t)(h[i] >> 24);
		o[1] = (uint8_t)(h[i] >> 16);
		o[2] = (uint8_t)(h[i] >> 8);
		o[3] = (uint8_t)h[i];
	}

	mem_secclean(tail, sizeof(tail));

	return 0;
}

/* The two examples of the standard: "abc" (one block) and the 448-bit
 * message, whose padding needs a second block. */
int product_call_tx_sha256_selftest(void)
{
	static const uint8_t abc[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01,
					0xcf, 0xea, 0x41, 0x41, 0x40, 0xde,
					0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03,
					0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c,
					0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00,
					0x15, 0xad};
	static const uint8_t two[32] = {0x24, 0x8d, 0x6a, 0x61, 0xd2, 0x06,
					0x38, 0xb8, 0xe5, 0xc0, 0x26, 0x93,
					0x0c, 0x3e, 0x60, 0x39, 0xa3, 0x3c,
					0xe4, 0x59, 0x64, 0xff, 0x21, 0x67,
					0xf6, 0xec, 0xed, 0xd4, 0x19, 0xdb,
					0x06, 0xc1};
	static const char msg2[] =
		"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
	uint8_t d1[32], d2[32];

	if (product_call_tx_sha256((const uint8_t *)"abc", 3, d1) ||
	    product_call_tx_sha256((const uint8_t *)msg2, sizeof(msg2) - 1, d2))
		return EPROTO;

	/* A test build can make the comparison fail on purpose. */
	if (product_call_tx_sha256_selftest_fault &&
	    product_call_tx_sha256_selftest_fault())
		d1[0] ^= 1;

	if (memcmp(d1, abc, sizeof(abc)) || memcmp(d2, two, sizeof(two)))
		return EPROTO;

	return 0;
}
