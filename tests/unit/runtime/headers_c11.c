/* The runtime's C headers compile as C11 on their own. */
#include "call_set_codec.h"
#include "runtime_bridge.h"
#include "runtime_bridge_private.h"
#include "sip_core_baresip_api.h"

int main(void)
{
	zintaro_call_set_frame_v2 frame = {0};
	unsigned char bytes[ZINTARO_CALL_SET_FRAME_SIZE];

	return zintaro_call_set_encode_v2(&frame, bytes, sizeof(bytes)) == 0;
}
