// libFuzzer target for the call-set frame codec. The input is the start
// of a frame (the rest is zero). Whatever decodes must encode again to
// exactly the same bytes, and whatever is refused must leave the output
// record untouched.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "call_set_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > ZINTARO_CALL_SET_FRAME_SIZE)
		return -1;
	static uint8_t frame[ZINTARO_CALL_SET_FRAME_SIZE];
	std::memset(frame, 0, sizeof(frame));
	if (size != 0)
		std::memcpy(frame, data, size);

	zintaro_call_set_frame_v2 decoded;
	std::memset(&decoded, 0xA5, sizeof(decoded));
	if (zintaro_call_set_decode_v2(frame, sizeof(frame), &decoded) != 0) {
		for (size_t i = 0; i < sizeof(decoded); ++i)
			if (reinterpret_cast<const uint8_t *>(&decoded)[i] !=
			    0xA5)
				std::abort();
		return 0;
	}

	static uint8_t again[ZINTARO_CALL_SET_FRAME_SIZE];
	if (zintaro_call_set_encode_v2(&decoded, again, sizeof(again)) != 0)
		std::abort();
	if (std::memcmp(frame, again, sizeof(frame)) != 0)
		std::abort();

	zintaro_call_set_frame_v2 twice{};
	if (zintaro_call_set_decode_v2(again, sizeof(again), &twice) != 0)
		std::abort();
	if (std::memcmp(&decoded, &twice, sizeof(decoded)) != 0)
		std::abort();
	return 0;
}
