#include <re.h>

// The feature layer's hooks, as these tests need them: every request that
// reaches the stack is claimed (the message layer is tested here, not the
// inbound filter), and any response without a body may be sent, so that
// replies of every status can be checked on the wire.
extern "C" bool sip_product_blind_receive_v1(const struct sip_msg *msg)
{
	(void)msg;
	return true;
}

extern "C" bool sip_product_blind_validate_v1(const struct sip_msg *msg)
{
	return msg && !msg->req && msg->mb && mbuf_get_left(msg->mb) == 0;
}
