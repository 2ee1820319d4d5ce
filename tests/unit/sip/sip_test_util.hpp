// Helpers shared by the SIP message-layer tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <re.h>

namespace zt::test {

// Owns a decoded message and the buffer it was decoded from.
struct Decoded {
	struct mbuf *mb = nullptr;
	struct sip_msg *msg = nullptr;
	int err = 0;

	explicit Decoded(std::string_view text)
	{
		mb = mbuf_alloc(text.size() ? text.size() : 1);
		(void)mbuf_write_mem(
			mb, reinterpret_cast<const uint8_t *>(text.data()),
			text.size());
		mb->pos = 0;
		err = sip_msg_decode(&msg, mb);
	}
	~Decoded()
	{
		mem_deref(msg);
		mem_deref(mb);
	}
	Decoded(const Decoded &) = delete;
	Decoded &operator=(const Decoded &) = delete;
};

inline std::string str(const struct pl &pl)
{
	return pl.p ? std::string(pl.p, pl.l) : std::string();
}

inline struct pl pl_of(const std::string &s)
{
	struct pl pl;
	pl.p = s.data();
	pl.l = s.size();
	return pl;
}

// Jenkins one-at-a-time over the lower-cased name, written here apart
// from the module so that the header ids are checked independently.
inline uint32_t joaat_lower12(std::string_view name)
{
	uint32_t h = 0;
	for (unsigned char c : name) {
		if (c >= 'A' && c <= 'Z')
			c = static_cast<unsigned char>(c - 'A' + 'a');
		h += c;
		h += h << 10;
		h ^= h >> 6;
	}
	h += h << 3;
	h ^= h >> 11;
	h += h << 15;
	return h & 0xfff;
}

} // namespace zt::test
