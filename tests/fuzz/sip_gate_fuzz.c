/*
 * libFuzzer target: the call transmit gate.  Each input is a datagram
 * offered twice:
 *  - as a retransmission of the call's INVITE: it must pass exactly when
 *    it is the very INVITE first sent, byte for byte;
 *  - as the call's CANCEL, a new action: whatever passes must carry the
 *    INVITE's identity (Request-URI, Call-ID, branch, From tag, CSeq) and
 *    no To tag and no body.
 * Neither may poison the gate.
 */
#include <stdlib.h>
#include <string.h>
#include <re.h>
#include "sip/sip.h"

/* The gate can lock a socket by itself; not here. */
int udp_product_direct_send_lock_v2(struct udp_sock *us,
				    udp_product_direct_send_preflight_h *pre,
				    udp_product_direct_send_complete_h *comp,
				    void *arg)
{
	(void)us;
	(void)pre;
	(void)comp;
	(void)arg;
	return EACCES;
}

static const char invite[] =
	"INVITE sip:bob@127.0.0.1:5080 SIP/2.0\r\n"
	"Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK00000001;rport\r\n"
	"Max-Forwards: 70\r\n"
	"To: <sip:bob@127.0.0.1>\r\n"
	"From: \"A\" <sip:alice@127.0.0.1>;tag=ftag\r\n"
	"Call-ID: call-1\r\n"
	"CSeq: 7 INVITE\r\n"
	"Content-Type: application/sdp\r\n"
	"Content-Length: 13\r\n"
	"\r\n"
	"v=0\r\ns=-\r\nt=0";

static int sock_stand_in;
#define SOCK ((struct udp_sock *)(void *)&sock_stand_in)

static struct sip_product_call_tx_gate_v1 t6, t2, g;
static struct sa dst;

static void fill(struct sip_product_call_tx_candidate_v1 *c, uint32_t role,
		 const struct product_call_tx_wire_view *v,
		 const struct sip_product_call_tx_snapshot_v1 *s, bool retrans)
{
	memset(c, 0, sizeof(*c));
	c->struct_size = sizeof(*c);
	c->abi_version = 1;
	c->role = role;
	c->flags = retrans ? 1 : 0;
	c->transport = 1;
	c->direction = 1;
	c->transaction_mode = 1;
	c->phase = s->phase;
	c->response_class = s->response_class;
	c->prior_actions = s->prior_actions;
	c->retransmission_serial = retrans ? 1 : 0;
	c->attempt_serial = c->expected_attempt_serial = s->attempt_serial;
	c->dialog_serial = c->expected_dialog_serial = s->dialog_serial;
	c->transaction_serial = c->expected_transaction_serial =
		retrans ? 1 : s->last_transaction_serial + 1;
	product_call_tx_candidate_identity(c, v);
	c->destination = &dst;
}

static struct mbuf *mb_of(const uint8_t *p, size_t n)
{
	struct mbuf *mb = mbuf_alloc(n + 1);

	if (!mb)
		abort();
	(void)mbuf_write_mem(mb, p, n);
	mb->pos = 0;
	return mb;
}

/* Stage the parsed datagram in role; 0 and the preflight's result, or
 * -1 when it could not be staged. */
static int offer(uint32_t role, bool retrans, const uint8_t *p, size_t n,
		 const struct product_call_tx_wire_view *v)
{
	struct sip_product_call_tx_candidate_v1 c;
	struct sip_product_call_tx_snapshot_v1 s;
	struct mbuf *mb;
	int err;

	if (sip_product_call_tx_gate_snapshot_v1(&g, &s))
		abort();
	fill(&c, role, v, &s, retrans);
	if (sip_product_call_tx_gate_stage_v1(&g, &c))
		return -1;

	mb = mb_of(p, n);
	err = product_call_tx_gate_preflight_block(&g, SOCK, &dst, mb);
	mem_deref(mb);

	if (!err && product_call_tx_gate_complete_block(&g, SOCK, 0))
		abort();

	if (sip_product_call_tx_gate_snapshot_v1(&g, &s) || s.poisoned ||
	    s.staged || s.pending)
		abort();

	return err;
}

static bool same(struct product_call_tx_bytes a, const char *b)
{
	return a.n == strlen(b) && 0 == memcmp(a.p, b, a.n);
}

static void setup(void)
{
	struct product_call_tx_wire_view v;
	struct sip_product_call_tx_observation_v1 o;

	sa_set_str(&dst, "127.0.0.1", 5080);
	if (sip_product_call_tx_gate_init_v1(&g) ||
	    sip_product_call_tx_gate_arm_v1(&g, 9) ||
	    product_call_tx_gate_bind(&g, (uintptr_t)SOCK, false))
		abort();
	if (product_call_tx_wire_parse((const uint8_t *)invite,
				       sizeof(invite) - 1, &v) ||
	    offer(1, false, (const uint8_t *)invite, sizeof(invite) - 1, &v))
		abort();
	t6 = g;

	memset(&o, 0, sizeof(o));
	o.struct_size = sizeof(o);
	o.abi_version = 1;
	o.phase = 2;
	o.response_class = 1;
	o.attempt_serial = 9;
	o.call_id = (const uint8_t *)"call-1";
	o.call_id_size = 6;
	o.from_tag = (const uint8_t *)"ftag";
	o.from_tag_size = 4;
	if (sip_product_call_tx_gate_observe_v1(&g, &o))
		abort();
	t2 = g;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool ready;
	struct product_call_tx_wire_view v, orig;
	const bool is_invite = size == sizeof(invite) - 1 &&
			       0 == memcmp(data, invite, size);
	int err;

	if (!ready) {
		setup();
		ready = true;
	}

	if (product_call_tx_wire_parse((const uint8_t *)invite,
				       sizeof(invite) - 1, &orig))
		abort();

	/* The datagram's own identity when it parses, else the INVITE's:
	 * the preflight must refuse it either way. */
	if (product_call_tx_wire_parse(data, size, &v))
		v = orig;

	g = t6;
	err = offer(1, true, data, size, &v);
	if (err == 0 && !is_invite)
		abort();
	if (is_invite && err != 0)
		abort();

	if (product_call_tx_wire_parse(data, size, &v))
		return 0;

	g = t2;
	err = offer(2, false, data, size, &v);
	if (err == 0) {
		if (!same(v.method, "CANCEL") ||
		    !same(v.request_uri, "sip:bob@127.0.0.1:5080") ||
		    !same(v.call_id, "call-1") ||
		    !same(v.via_branch, "z9hG4bK00000001") ||
		    !same(v.from_tag, "ftag") || v.to_tag.n || v.cseq != 7 ||
		    v.body_size || v.content_type_sdp)
			abort();
	}

	return 0;
}
