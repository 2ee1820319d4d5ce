// Little-endian fields of the published feature snapshots, as the tests
// read them.
#pragma once

#include <cstdint>

namespace zt::test {

inline uint32_t le32(const uint8_t *p)
{
	return p[0] | p[1] << 8 | p[2] << 16 |
	       static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t le64(const uint8_t *p)
{
	return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

} // namespace zt::test
