// The same-network key as a peer computes it from the documented text:
// "v1;" and the first 12 bytes of its SHA-256 (OpenSSL) in lower-case hex.
#pragma once

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdio>
#include <string>

namespace zt::test {

inline std::string expected_key(const std::string &text)
{
	unsigned char digest[EVP_MAX_MD_SIZE];
	unsigned int size = 0;
	EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &size,
			     EVP_sha256(), nullptr),
		  1);
	std::string key = "v1;";
	char hex[3];
	for (int i = 0; i < 12; ++i) {
		std::snprintf(hex, sizeof(hex), "%02x", digest[i]);
		key += hex;
	}
	return key;
}

} // namespace zt::test
