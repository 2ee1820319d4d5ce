/*
 * Call transmit gate.
 *
 * One gate serves one capability-bound call on one UDP transport.  The
 * sender stages what it is about to send (role and identity), the
 * dispatcher's preflight compares the exact bytes with that candidate and
 * the call's state, and the complete records the action.  Retransmissions
 * must be the very bytes first sent in their role, checked by digest.
 *
 * Every operation works on a copy of the private state and writes it back
 * whole; any inconsistency poisons the gate for good.
 */
#include <string.h>
#include "sip.h"

enum {
	PRIV_SIZE = 3768,
	ROLE_BIT_INVITE = 1,
	ROLE_BIT_CANCEL = 2,
	ROLE_BIT_ACK_NON_2XX = 4,
	ROLE_BIT_ACK_2XX = 8,
	ROLE_BIT_BYE = 16,
	ROLE_BITS = 31,
	FLAG_RETRANSMISSION = 1,
	CANDIDATE_SIZE = 224,
	OBSERVATION_SIZE = 104,
	SNAPSHOT_SIZE = 96,
};

struct field {
	size_t size;
	uint8_t b[SIP_PRODUCT_CALL_TX_URI_MAX];
};

struct small_field {
	size_t size;
	uint8_t b[SIP_PRODUCT_CALL_TX_TAG_MAX];
};

struct staged {
	struct sa destination;
	uint64_t dialog_serial;
	uint64_t transaction_serial;
	uint32_t role;
	uint32_t flags;
	uint32_t transaction_mode;
	uint32_t phase;
	uint32_t response_class;
	uint32_t prior_actions;
	uint32_t cseq;
	uint32_t retransmission_serial;
	uint32_t method_size;
	uint8_t method[SIP_PRODUCT_CALL_TX_METHOD_MAX];
	struct field request_uri;
	uint32_t call_id_size;
	uint8_t call_id[SIP_PRODUCT_CALL_TX_CALL_ID_MAX];
	uint32_t via_branch_size;
	uint8_t via_branch[SIP_PRODUCT_CALL_TX_BRANCH_MAX];
	struct small_field from_tag;
	struct small_field to_tag;
};

struct slot {
	struct sa destination;
	uint64_t transaction_serial;
	size_t wire_size;
	uint32_t retransmission_serial;
	uint32_t role;
	uint8_t wire_sha256[SIP_PRODUCT_CALL_TX_SHA256_SIZE];
	uint32_t valid;
};

struct product_call_tx_gate_private {
	uint32_t magic;
	uint32_t abi_version;
	uint32_t state;
	uint32_t phase;
	uint32_t response_class;
	uint32_t prior_actions;
	uint32_t invite_cseq;
	uint32_t pending_role;
	uint64_t attempt_serial;
	uint64_t dialog_serial;
	uint64_t last_transaction_serial;
	uintptr_t locked_socket_identity;
	struct field invite_uri;
	struct field dialog_uri;
	uint32_t call_id_size;
	uint8_t call_id[SIP_PRODUCT_CALL_TX_CALL_ID_MAX];
	uint32_t invite_branch_size;
	uint8_t invite_branch[SIP_PRODUCT_CALL_TX_BRANCH_MAX];
	uint32_t ack_2xx_branch_size;
	uint8_t ack_2xx_branch[SIP_PRODUCT_CALL_TX_BRANCH_MAX];
	struct small_field from_tag;
	struct small_field to_tag;
	struct staged staged_candidate;
	struct slot slots[SIP_PRODUCT_CALL_TX_ROLE_COUNT];
	struct sa pending_destination;
	uint64_t pending_transaction_serial;
	size_t pending_wire_size;
	uint32_t pending_retransmission_serial;
	uint8_t pending_wire_sha256[SIP_PRODUCT_CALL_TX_SHA256_SIZE];
	uint32_t staged;
	uint32_t pending;
	uint32_t locked;
	uint32_t poisoned;
};

typedef struct product_call_tx_gate_private gpriv;

_Static_assert(sizeof(gpriv) <= PRIV_SIZE, "gate state fits its block");
_Static_assert(sizeof(struct sip_product_call_tx_gate_v1) == 8192,
	       "gate block");
_Static_assert(sizeof(struct sip_product_call_tx_candidate_v1) ==
		       CANDIDATE_SIZE,
	       "candidate record");
_Static_assert(sizeof(struct sip_product_call_tx_observation_v1) ==
		       OBSERVATION_SIZE,
	       "observation record");
_Static_assert(sizeof(struct sip_product_call_tx_snapshot_v1) == SNAPSHOT_SIZE,
	       "snapshot record");

static const struct {
	const char *method;
	uint32_t bit;
	uint32_t mode;
} roles[SIP_PRODUCT_CALL_TX_ROLE_COUNT + 1] = {
	{NULL, 0, 0},
	{"INVITE", ROLE_BIT_INVITE, 1},
	{"CANCEL", ROLE_BIT_CANCEL, 1},
	{"ACK", ROLE_BIT_ACK_NON_2XX, 2},
	{"ACK", ROLE_BIT_ACK_2XX, 3},
	{"BYE", ROLE_BIT_BYE, 1},
};

const char *product_call_tx_role_method(uint32_t role)
{
	if (role < 1 || role > SIP_PRODUCT_CALL_TX_ROLE_COUNT)
		return NULL;

	return roles[role].method;
}

uint32_t product_call_tx_role_mode(uint32_t role)
{
	if (role < 1 || role > SIP_PRODUCT_CALL_TX_ROLE_COUNT)
		return 0;

	return roles[role].mode;
}

static bool all_zero(const void *p, size_t n)
{
	const uint8_t *b = p;

	for (size_t i = 0; i < n; i++) {
		if (b[i])
			return false;
	}

	return true;
}

#define ZERO(x) all_zero(&(x), sizeof(x))

static bool eq(const uint8_t *a, size_t an, const uint8_t *b, size_t bn)
{
	return an == bn && (an == 0 || 0 == memcmp(a, b, an));
}

static void load(const struct sip_product_call_tx_gate_v1 *g, gpriv *p)
{
	memcpy(p, g->private_words, sizeof(*p));
}

static void store(struct sip_product_call_tx_gate_v1 *g, const gpriv *p)
{
	memcpy(g->private_words, p, sizeof(*p));
}

static void wipe(gpriv *p)
{
	mem_secclean(p, sizeof(*p));
}

static bool magic_ok(const gpriv *p)
{
	return p->magic == SIP_PRODUCT_CALL_TX_GATE_MAGIC &&
	       p->abi_version == SIP_PRODUCT_CALL_TX_ABI_VERSION;
}

static bool usable(const gpriv *p)
{
	return magic_ok(p) && !p->poisoned &&
	       p->state != SIP_PRODUCT_CALL_TX_STATE_POISONED;
}

/* Nothing more can be sent for the call through this gate. */
static void poison(struct sip_product_call_tx_gate_v1 *g, gpriv *p)
{
	p->poisoned = 1;
	p->staged = 0;
	p->pending = 0;
	p->state = SIP_PRODUCT_CALL_TX_STATE_POISONED;
	store(g, p);
}

static void clear_pending(gpriv *p)
{
	p->pending = 0;
	p->pending_role = 0;
	memset(&p->pending_destination, 0, sizeof(p->pending_destination));
	p->pending_transaction_serial = 0;
	p->pending_wire_size = 0;
	p->pending_retransmission_serial = 0;
	memset(p->pending_wire_sha256, 0, sizeof(p->pending_wire_sha256));
}

static void clear_staged(gpriv *p)
{
	clear_pending(p);
	memset(&p->staged_candidate, 0, sizeof(p->staged_candidate));
	p->staged = 0;
}

bool sip_product_call_tx_sa_exact(const struct sa *l, const struct sa *r)
{
	if (!l || !r || l->len != r->len || sa_af(l) != sa_af(r))
		return false;

	switch (sa_af(l)) {
	case AF_INET:
		return l->u.in.sin_port == r->u.in.sin_port &&
		       l->u.in.sin_addr.s_addr == r->u.in.sin_addr.s_addr;

	case AF_INET6:
		return l->u.in6.sin6_port == r->u.in6.sin6_port &&
		       0 == memcmp(&l->u.in6.sin6_addr, &r->u.in6.sin6_addr,
				   sizeof(l->u.in6.sin6_addr)) &&
		       l->u.in6.sin6_scope_id == r->u.in6.sin6_scope_id;

	default:
		return false;
	}
}

/* A unicast IPv4 or IPv6 address with a port, of the right length */
bool product_call_tx_dest_valid(const struct sa *sa)
{
	if (!sa || !sa_isset(sa, SA_ALL) || sa_is_any(sa))
		return false;

	switch (sa_af(sa)) {
	case AF_INET:
		return sa->len == sizeof(struct sockaddr_in) &&
		       (ntohl(sa->u.in.sin_addr.s_addr) >> 28) != 0xe;

	case AF_INET6:
		return sa->len == sizeof(struct sockaddr_in6) &&
		       sa->u.in6.sin6_addr.s6_addr[0] != 0xff;

	default:
		return false;
	}
}

static bool uri_ok(const uint8_t *b, size_t n)
{
	return n >= 4 && n <= SIP_PRODUCT_CALL_TX_URI_MAX &&
	       0 == memcmp(b, "sip:", 4) && product_call_tx_visible(b, n);
}

static bool call_id_ok(const uint8_t *b, size_t n)
{
	return n >= 1 && n <= SIP_PRODUCT_CALL_TX_CALL_ID_MAX &&
	       !memchr(b, ',', n) && product_call_tx_visible(b, n);
}

static bool branch_ok(const uint8_t *b, size_t n)
{
	return n >= 8 && n <= SIP_PRODUCT_CALL_TX_BRANCH_MAX &&
	       0 == memcmp(b, "z9hG4bK", 7) && product_call_tx_visible(b, n);
}

static bool tag_ok(const uint8_t *b, size_t n, bool empty_ok)
{
	if (!n)
		return empty_ok;

	return n <= SIP_PRODUCT_CALL_TX_TAG_MAX &&
	       product_call_tx_visible(b, n);
}

/* A field of a given size whose bytes past the size are zero */
static bool field_sane(const uint8_t *b, size_t size, size_t cap)
{
	return size <= cap && all_zero(b + size, cap - size);
}

static bool slot_matches(const struct slot *s, uint32_t role)
{
	return s->valid == 1 && s->role == role && s->wire_size >= 1 &&
	       s->wire_size <= SIP_PRODUCT_TX_MESSAGE_MAX &&
	       product_call_tx_dest_valid(&s->destination);
}

static bool identity_consistent(const gpriv *p)
{
	const bool invited = p->prior_actions & ROLE_BIT_INVITE;
	const bool acked_2xx = p->prior_actions & ROLE_BIT_ACK_2XX;
	bool to_present = false;

	if (!field_sane(p->invite_uri.b, p->invite_uri.size,
			SIP_PRODUCT_CALL_TX_URI_MAX) ||
	    !field_sane(p->dialog_uri.b, p->dialog_uri.size,
			SIP_PRODUCT_CALL_TX_URI_MAX) ||
	    !field_sane(p->call_id, p->call_id_size,
			SIP_PRODUCT_CALL_TX_CALL_ID_MAX) ||
	    !field_sane(p->invite_branch, p->invite_branch_size,
			SIP_PRODUCT_CALL_TX_BRANCH_MAX) ||
	    !field_sane(p->ack_2xx_branch, p->ack_2xx_branch_size,
			SIP_PRODUCT_CALL_TX_BRANCH_MAX) ||
	    !field_sane(p->from_tag.b, p->from_tag.size,
			SIP_PRODUCT_CALL_TX_TAG_MAX) ||
	    !field_sane(p->to_tag.b, p->to_tag.size,
			SIP_PRODUCT_CALL_TX_TAG_MAX))
		return false;

	if (!invited) {
		return !p->invite_uri.size && !p->dialog_uri.size &&
		       !p->invite_cseq && !p->call_id_size &&
		       !p->invite_branch_size && !p->ack_2xx_branch_size &&
		       !p->from_tag.size && !p->to_tag.size;
	}

	if (!uri_ok(p->invite_uri.b, p->invite_uri.size) || !p->invite_cseq ||
	    !call_id_ok(p->call_id, p->call_id_size) ||
	    !branch_ok(p->invite_branch, p->invite_branch_size) ||
	    !tag_ok(p->from_tag.b, p->from_tag.size, false))
		return false;

	switch (p->phase) {
	case SIP_PRODUCT_CALL_TX_PHASE_FINAL_FAILURE:
	case SIP_PRODUCT_CALL_TX_PHASE_FINAL_2XX:
	case SIP_PRODUCT_CALL_TX_PHASE_ACKED_2XX:
	case SIP_PRODUCT_CALL_TX_PHASE_FINISHED:
		to_present = true;
		break;
	default:
		break;
	}

	if (to_present != (p->to_tag.size > 0) ||
	    !tag_ok(p->to_tag.b, p->to_tag.size, true))
		return false;

	if (acked_2xx) {
		return uri_ok(p->dialog_uri.b, p->dialog_uri.size) &&
		       branch_ok(p->ack_2xx_branch, p->ack_2xx_branch_size) &&
		       !eq(p->ack_2xx_branch, p->ack_2xx_branch_size,
			   p->invite_branch, p->invite_branch_size);
	}

	return !p->dialog_uri.size && !p->ack_2xx_branch_size;
}

static bool actions_consistent(const gpriv *p)
{
	const uint32_t a = p->prior_actions;
	uint64_t next = 1;

	if (a & ~(uint32_t)ROLE_BITS)
		return false;
	if ((a & (ROLE_BIT_CANCEL | ROLE_BIT_ACK_NON_2XX | ROLE_BIT_ACK_2XX)) &&
	    !(a & ROLE_BIT_INVITE))
		return false;
	if ((a & ROLE_BIT_BYE) && !(a & ROLE_BIT_ACK_2XX))
		return false;
	if ((a & ROLE_BIT_ACK_NON_2XX) && (a & ROLE_BIT_ACK_2XX))
		return false;

	for (uint32_t r = 1; r <= SIP_PRODUCT_CALL_TX_ROLE_COUNT; r++) {
		const struct slot *s = &p->slots[r - 1];

		if (!(a & roles[r].bit)) {
			if (!ZERO(*s))
				return false;
			continue;
		}

		if (!slot_matches(s, r) || s->transaction_serial != next)
			return false;
		++next;
	}

	return p->last_transaction_serial == next - 1;
}

static bool staged_consistent(const gpriv *p)
{
	const struct staged *c = &p->staged_candidate;

	if (!p->staged)
		return ZERO(*c);

	return c->role >= 1 && c->role <= SIP_PRODUCT_CALL_TX_ROLE_COUNT &&
	       c->transaction_mode == roles[c->role].mode &&
	       eq(c->method, c->method_size,
		  (const uint8_t *)roles[c->role].method,
		  strlen(roles[c->role].method)) &&
	       !(c->flags & ~(uint32_t)FLAG_RETRANSMISSION) &&
	       c->transaction_serial != 0 &&
	       product_call_tx_dest_valid(&c->destination) &&
	       uri_ok(c->request_uri.b, c->request_uri.size) &&
	       call_id_ok(c->call_id, c->call_id_size) &&
	       branch_ok(c->via_branch, c->via_branch_size) &&
	       tag_ok(c->from_tag.b, c->from_tag.size, false) &&
	       tag_ok(c->to_tag.b, c->to_tag.size, true);
}

static bool state_consistent(const gpriv *p)
{
	const uint32_t a = p->prior_actions;
	const uint32_t k = p->response_class;

	switch (p->state) {
	case SIP_PRODUCT_CALL_TX_STATE_INIT:
		return p->phase == SIP_PRODUCT_CALL_TX_PHASE_IDLE && !k && !a &&
		       !p->last_transaction_serial && !p->dialog_serial &&
		       !p->attempt_serial && !p->locked && !p->staged;

	case SIP_PRODUCT_CALL_TX_STATE_ARMED:
		return p->phase == SIP_PRODUCT_CALL_TX_PHASE_IDLE && !k && !a &&
		       !p->last_transaction_serial && !p->dialog_serial &&
		       p->attempt_serial;

	case SIP_PRODUCT_CALL_TX_STATE_ACTIVE:
		if (!p->locked || !p->attempt_serial || !(a & ROLE_BIT_INVITE))
			return false;
		switch (p->phase) {
		case SIP_PRODUCT_CALL_TX_PHASE_INVITE_SENT:
			return k == 0 && a == ROLE_BIT_INVITE &&
			       !p->dialog_serial;
		case SIP_PRODUCT_CALL_TX_PHASE_PROVISIONAL:
			return k == 1 && !p->dialog_serial &&
			       !(a & ~(uint32_t)(ROLE_BIT_INVITE |
						 ROLE_BIT_CANCEL));
		case SIP_PRODUCT_CALL_TX_PHASE_FINAL_FAILURE:
			return k >= 3 && k <= 6 && !p->dialog_serial &&
			       !(a & ~(uint32_t)(ROLE_BIT_INVITE |
						 ROLE_BIT_CANCEL));
		case SIP_PRODUCT_CALL_TX_PHASE_FINAL_2XX:
			return k == 2 && p->dialog_serial &&
			       !(a & ~(uint32_t)(ROLE_BIT_INVITE |
						 ROLE_BIT_CANCEL));
		case SIP_PRODUCT_CALL_TX_PHASE_ACKED_2XX:
			return k == 2 && p->dialog_serial &&
			       (a & ROLE_BIT_ACK_2XX) && !(a & ROLE_BIT_BYE);
		default:
			return false;
		}

	case SIP_PRODUCT_CALL_TX_STATE_CLOSED:
		if (!p->locked || !p->attempt_serial ||
		    p->phase != SIP_PRODUCT_CALL_TX_PHASE_FINISHED)
			return false;
		if (k >= 3 && k <= 6)
			return (a & ROLE_BIT_ACK_NON_2XX) && !p->dialog_serial;
		return k == 2 && p->dialog_serial && (a & ROLE_BIT_ACK_2XX) &&
		       (a & ROLE_BIT_BYE);

	default:
		return false;
	}
}

static bool consistent(const gpriv *p)
{
	if (p->staged > 1 || p->pending > 1 || p->locked > 1 || p->poisoned > 1)
		return false;
	if ((p->locked == 1) != (p->locked_socket_identity != 0))
		return false;
	if (p->pending && !p->staged)
		return false;
	if (p->response_class > 6)
		return false;

	if (!p->pending) {
		if (p->pending_role || !ZERO(p->pending_destination) ||
		    p->pending_transaction_serial || p->pending_wire_size ||
		    p->pending_retransmission_serial ||
		    !ZERO(p->pending_wire_sha256))
			return false;
	}

	return actions_consistent(p) && staged_consistent(p) &&
	       state_consistent(p) && identity_consistent(p);
}

/*
 * Entry of every operation but init and snapshot: EACCES for a block
 * that is no live gate (unchanged), else the consistency rules, whose
 * failure poisons the gate.
 */
static int enter(struct sip_product_call_tx_gate_v1 *g, gpriv *p, int fault)
{
	load(g, p);

	if (!usable(p))
		return EACCES;

	if (!consistent(p)) {
		poison(g, p);
		return fault;
	}

	return 0;
}

/* Entry of the operations that need no datagram in flight: one that is
 * pending there poisons the gate. */
static int enter_idle(struct sip_product_call_tx_gate_v1 *g, gpriv *p)
{
	load(g, p);

	if (usable(p) && p->pending) {
		poison(g, p);
		return EPROTO;
	}

	return enter(g, p, EPROTO);
}

int sip_product_call_tx_gate_init_v1(struct sip_product_call_tx_gate_v1 *g)
{
	gpriv p;

	if (!g)
		return EINVAL;

	mem_secclean(g, sizeof(*g));

	if (product_call_tx_sha256_selftest())
		return EPROTO;

	memset(&p, 0, sizeof(p));
	p.magic = SIP_PRODUCT_CALL_TX_GATE_MAGIC;
	p.abi_version = SIP_PRODUCT_CALL_TX_ABI_VERSION;
	p.state = SIP_PRODUCT_CALL_TX_STATE_INIT;
	p.phase = SIP_PRODUCT_CALL_TX_PHASE_IDLE;
	store(g, &p);

	return 0;
}

int sip_product_call_tx_gate_arm_v1(struct sip_product_call_tx_gate_v1 *g,
				    uint64_t attempt_serial)
{
	gpriv p;
	int err;

	if (!g)
		return EINVAL;

	err = enter_idle(g, &p);
	if (err)
		goto out;

	if (!attempt_serial || p.staged ||
	    p.state != SIP_PRODUCT_CALL_TX_STATE_INIT) {
		err = EACCES;
		goto out;
	}

	memset(&p, 0, sizeof(p));
	p.magic = SIP_PRODUCT_CALL_TX_GATE_MAGIC;
	p.abi_version = SIP_PRODUCT_CALL_TX_ABI_VERSION;
	p.state = SIP_PRODUCT_CALL_TX_STATE_ARMED;
	p.phase = SIP_PRODUCT_CALL_TX_PHASE_IDLE;
	p.attempt_serial = attempt_serial;
	store(g, &p);

out:
	wipe(&p);
	return err;
}

int product_call_tx_gate_bind(struct sip_product_call_tx_gate_v1 *g,
			      uintptr_t sock, bool need_staged)
{
	gpriv p;
	int err;

	if (!g || !sock)
		return EACCES;

	err = enter(g, &p, EACCES);
	if (err)
		goto out;

	if (p.locked || p.pending ||
	    (p.state != SIP_PRODUCT_CALL_TX_STATE_ARMED &&
	     p.state != SIP_PRODUCT_CALL_TX_STATE_ACTIVE)) {
		err = EACCES;
		goto out;
	}

	if (need_staged && (!p.staged || p.pending)) {
		poison(g, &p);
		err = EACCES;
		goto out;
	}

	p.locked_socket_identity = sock;
	p.locked = 1;
	store(g, &p);

out:
	wipe(&p);
	return err;
}

int product_call_tx_gate_unbind(struct sip_product_call_tx_gate_v1 *g,
				uintptr_t sock)
{
	gpriv p;

	if (!g)
		return EINVAL;

	load(g, &p);
	if (!magic_ok(&p) || !p.locked || p.locked_socket_identity != sock ||
	    p.pending) {
		wipe(&p);
		return EACCES;
	}

	p.locked = 0;
	p.locked_socket_identity = 0;
	store(g, &p);
	wipe(&p);

	return 0;
}

void product_call_tx_gate_clear_staged_block(
	struct sip_product_call_tx_gate_v1 *g)
{
	gpriv p;

	if (!g)
		return;

	load(g, &p);
	if (magic_ok(&p) && !p.pending && p.staged) {
		clear_staged(&p);
		store(g, &p);
	}
	wipe(&p);
}

int sip_product_call_tx_gate_observe_v1(
	struct sip_product_call_tx_gate_v1 *g,
	const struct sip_product_call_tx_observation_v1 *o)
{
	gpriv p;
	int err;

	if (!g)
		return EINVAL;

	err = enter_idle(g, &p);
	if (err)
		goto out;

	err = EACCES;
	if (!o || p.staged || p.state != SIP_PRODUCT_CALL_TX_STATE_ACTIVE)
		goto out;
	if (o->struct_size != OBSERVATION_SIZE ||
	    o->abi_version != SIP_PRODUCT_CALL_TX_ABI_VERSION ||
	    !ZERO(o->reserved))
		goto out;
	if (o->attempt_serial != p.attempt_serial ||
	    !(p.prior_actions & ROLE_BIT_INVITE))
		goto out;
	if (!eq(o->call_id, o->call_id_size, p.call_id, p.call_id_size) ||
	    !eq(o->from_tag, o->from_tag_size, p.from_tag.b, p.from_tag.size))
		goto out;
	if (!tag_ok(o->to_tag, o->to_tag_size,
		    o->phase == SIP_PRODUCT_CALL_TX_PHASE_PROVISIONAL))
		goto out;

	/* The same response again (a retransmission) changes nothing. */
	if (o->phase == p.phase && o->response_class == p.response_class &&
	    o->dialog_serial == p.dialog_serial) {
		if (o->phase == SIP_PRODUCT_CALL_TX_PHASE_PROVISIONAL) {
			err = 0;
			goto out;
		}
		if ((o->phase == SIP_PRODUCT_CALL_TX_PHASE_FINAL_FAILURE ||
		     o->phase == SIP_PRODUCT_CALL_TX_PHASE_FINAL_2XX) &&
		    eq(o->to_tag, o->to_tag_size, p.to_tag.b, p.to_tag.size)) {
			err = 0;
			goto out;
		}
	}

	if (p.phase != SIP_PRODUCT_CALL_TX_PHASE_INVITE_SENT &&
	    p.phase != SIP_PRODUCT_CALL_TX_PHASE_PROVISIONAL)
		goto out;

	switch (o->phase) {
	case SIP_PRODUCT_CALL_TX_PHASE_PROVISIONAL:
		if (o->response_class != 1 || o->dialog_serial)
			goto out;
		p.phase = o->phase;
		p.response_class = 1;
		memset(&p.to_tag, 0, sizeof(p.to_tag));
		break;

	case SIP_PRODUCT_CALL_TX_PHASE_FINAL_FAILURE:
		if (o->response_class < 3 || o->response_class > 6 ||
		    o->dialog_serial || !o->to_tag_size)
			goto out;
		p.phase = o->phase;
		p.response_class = o->response_class;
		break;

	case SIP_PRODUCT_CALL_TX_PHASE_FINAL_2XX:
		if (o->response_class != 2 || !o->dialog_serial ||
		    !o->to_tag_size)
			goto out;
		p.phase = o->phase;
		p.response_class = 2;
		p.dialog_serial = o->dialog_serial;
		break;

	default:
		goto out;
	}

	if (o->phase != SIP_PRODUCT_CALL_TX_PHASE_PROVISIONAL) {
		memset(&p.to_tag, 0, sizeof(p.to_tag));
		memcpy(p.to_tag.b, o->to_tag, o->to_tag_size);
		p.to_tag.size = o->to_tag_size;
	}

	store(g, &p);
	err = 0;

out:
	wipe(&p);
	return err;
}

void product_call_tx_candidate_identity(
	struct sip_product_call_tx_candidate_v1 *c,
	const struct product_call_tx_wire_view *v)
{
	c->cseq = v->cseq;
	c->method = v->method.p;
	c->method_size = v->method.n;
	c->request_uri = v->request_uri.p;
	c->request_uri_size = v->request_uri.n;
	c->call_id = v->call_id.p;
	c->call_id_size = v->call_id.n;
	c->via_branch = v->via_branch.p;
	c->via_branch_size = v->via_branch.n;
	c->from_tag = v->from_tag.p;
	c->from_tag_size = v->from_tag.n;
	c->to_tag = v->to_tag.p;
	c->to_tag_size = v->to_tag.n;
}

static bool mode_of_role(const struct sip_product_call_tx_candidate_v1 *c)
{
	return c->role >= 1 && c->role <= SIP_PRODUCT_CALL_TX_ROLE_COUNT &&
	       c->transaction_mode == roles[c->role].mode;
}

static bool same_request_identity(
	const gpriv *p, const struct sip_product_call_tx_candidate_v1 *c)
{
	return c->cseq == p->invite_cseq &&
	       sip_product_call_tx_sa_exact(c->destination,
					    &p->slots[0].destination) &&
	       eq(c->call_id, c->call_id_size, p->call_id, p->call_id_size) &&
	       eq(c->from_tag, c->from_tag_size, p->from_tag.b,
		  p->from_tag.size) &&
	       eq(c->request_uri, c->request_uri_size, p->invite_uri.b,
		  p->invite_uri.size) &&
	       eq(c->via_branch, c->via_branch_size, p->invite_branch,
		  p->invite_branch_size);
}

static bool same_dialog(const gpriv *p,
			const struct sip_product_call_tx_candidate_v1 *c)
{
	return eq(c->call_id, c->call_id_size, p->call_id, p->call_id_size) &&
	       eq(c->from_tag, c->from_tag_size, p->from_tag.b,
		  p->from_tag.size) &&
	       eq(c->to_tag, c->to_tag_size, p->to_tag.b, p->to_tag.size);
}

static bool new_action_ok(const gpriv *p,
			  const struct sip_product_call_tx_candidate_v1 *c)
{
	const bool active = p->state == SIP_PRODUCT_CALL_TX_STATE_ACTIVE;

	if (p->prior_actions & roles[c->role].bit)
		return false;

	switch (c->role) {
	case SIP_PRODUCT_CALL_TX_ROLE_INVITE:
		return p->state == SIP_PRODUCT_CALL_TX_STATE_ARMED &&
		       p->phase == SIP_PRODUCT_CALL_TX_PHASE_IDLE &&
		       !p->response_class && !p->prior_actions &&
		       !c->dialog_serial && !c->to_tag_size && c->cseq;

	case SIP_PRODUCT_CALL_TX_ROLE_CANCEL:
		return active &&
		       p->phase == SIP_PRODUCT_CALL_TX_PHASE_PROVISIONAL &&
		       p->response_class == 1 && !c->dialog_serial &&
		       same_request_identity(p, c) && !c->to_tag_size;

	case SIP_PRODUCT_CALL_TX_ROLE_ACK_NON_2XX:
		return active &&
		       p->phase == SIP_PRODUCT_CALL_TX_PHASE_FINAL_FAILURE &&
		       p->response_class >= 3 && p->response_class <= 6 &&
		       !c->dialog_serial && same_request_identity(p, c) &&
		       eq(c->to_tag, c->to_tag_size, p->to_tag.b,
			  p->to_tag.size);

	case SIP_PRODUCT_CALL_TX_ROLE_ACK_2XX:
		return active &&
		       p->phase == SIP_PRODUCT_CALL_TX_PHASE_FINAL_2XX &&
		       p->response_class == 2 && p->dialog_serial &&
		       c->dialog_serial == p->dialog_serial &&
		       c->cseq == p->invite_cseq && same_dialog(p, c) &&
		       !eq(c->via_branch, c->via_branch_size, p->invite_branch,
			   p->invite_branch_size);

	case SIP_PRODUCT_CALL_TX_ROLE_BYE:
		return active &&
		       p->phase == SIP_PRODUCT_CALL_TX_PHASE_ACKED_2XX &&
		       p->response_class == 2 && p->dialog_serial &&
		       c->dialog_serial == p->dialog_serial &&
		       c->cseq > p->invite_cseq && same_dialog(p, c) &&
		       eq(c->request_uri, c->request_uri_size, p->dialog_uri.b,
			  p->dialog_uri.size) &&
		       !eq(c->via_branch, c->via_branch_size, p->invite_branch,
			   p->invite_branch_size) &&
		       !eq(c->via_branch, c->via_branch_size, p->ack_2xx_branch,
			   p->ack_2xx_branch_size);

	default:
		return false;
	}
}

static bool phase_allows_retransmission(uint32_t role, uint32_t phase)
{
	switch (role) {
	case SIP_PRODUCT_CALL_TX_ROLE_INVITE:
		return phase == SIP_PRODUCT_CALL_TX_PHASE_INVITE_SENT;
	case SIP_PRODUCT_CALL_TX_ROLE_CANCEL:
		return (phase >= SIP_PRODUCT_CALL_TX_PHASE_PROVISIONAL &&
			phase <= SIP_PRODUCT_CALL_TX_PHASE_ACKED_2XX) ||
		       phase == SIP_PRODUCT_CALL_TX_PHASE_FINISHED;
	case SIP_PRODUCT_CALL_TX_ROLE_ACK_NON_2XX:
	case SIP_PRODUCT_CALL_TX_ROLE_BYE:
		return phase == SIP_PRODUCT_CALL_TX_PHASE_FINISHED;
	case SIP_PRODUCT_CALL_TX_ROLE_ACK_2XX:
		return phase == SIP_PRODUCT_CALL_TX_PHASE_ACKED_2XX ||
		       phase == SIP_PRODUCT_CALL_TX_PHASE_FINISHED;
	default:
		return false;
	}
}

static bool retransmission_ok(const gpriv *p,
			      const struct sip_product_call_tx_candidate_v1 *c)
{
	const struct slot *s = &p->slots[c->role - 1];

	return (p->state == SIP_PRODUCT_CALL_TX_STATE_ACTIVE ||
		p->state == SIP_PRODUCT_CALL_TX_STATE_CLOSED) &&
	       phase_allows_retransmission(c->role, p->phase) &&
	       slot_matches(s, c->role) &&
	       (p->prior_actions & roles[c->role].bit) &&
	       s->transaction_serial == c->transaction_serial &&
	       s->retransmission_serial != UINT32_MAX &&
	       c->retransmission_serial == s->retransmission_serial + 1;
}

int sip_product_call_tx_gate_stage_v1(
	struct sip_product_call_tx_gate_v1 *g,
	const struct sip_product_call_tx_candidate_v1 *c)
{
	struct staged *s;
	bool retrans;
	gpriv p;
	int err;

	if (!g)
		return EINVAL;

	err = enter_idle(g, &p);
	if (err)
		goto out;

	err = EACCES;
	if (!c || p.staged)
		goto out;

	retrans = c->flags & FLAG_RETRANSMISSION;

	if (p.state != SIP_PRODUCT_CALL_TX_STATE_ARMED &&
	    p.state != SIP_PRODUCT_CALL_TX_STATE_ACTIVE &&
	    !(retrans && p.state == SIP_PRODUCT_CALL_TX_STATE_CLOSED))
		goto out;

	if (c->struct_size != CANDIDATE_SIZE ||
	    c->abi_version != SIP_PRODUCT_CALL_TX_ABI_VERSION ||
	    (c->flags & ~(uint32_t)FLAG_RETRANSMISSION) || c->transport != 1 ||
	    c->direction != 1)
		goto out;

	if (c->attempt_serial != p.attempt_serial ||
	    c->expected_attempt_serial != p.attempt_serial ||
	    c->dialog_serial != p.dialog_serial ||
	    c->expected_dialog_serial != p.dialog_serial ||
	    c->phase != p.phase || c->response_class != p.response_class ||
	    c->prior_actions != p.prior_actions)
		goto out;

	if (!c->transaction_serial || !ZERO(c->reserved) ||
	    !product_call_tx_dest_valid(c->destination) || !mode_of_role(c))
		goto out;

	if (!c->method || c->method_size > SIP_PRODUCT_CALL_TX_METHOD_MAX ||
	    !eq(c->method, c->method_size,
		(const uint8_t *)roles[c->role].method,
		strlen(roles[c->role].method)))
		goto out;

	if (!c->request_uri || !uri_ok(c->request_uri, c->request_uri_size) ||
	    !c->call_id || !call_id_ok(c->call_id, c->call_id_size) ||
	    !c->via_branch || !branch_ok(c->via_branch, c->via_branch_size) ||
	    !c->from_tag || !tag_ok(c->from_tag, c->from_tag_size, false) ||
	    (c->to_tag_size && !c->to_tag) ||
	    !tag_ok(c->to_tag, c->to_tag_size, true))
		goto out;

	if (retrans) {
		if (c->transaction_serial != c->expected_transaction_serial ||
		    !retransmission_ok(&p, c))
			goto out;
	}
	else {
		if (p.last_transaction_serial == UINT64_MAX ||
		    c->transaction_serial != p.last_transaction_serial + 1 ||
		    c->expected_transaction_serial != c->transaction_serial ||
		    c->retransmission_serial || !new_action_ok(&p, c))
			goto out;
	}

	s = &p.staged_candidate;
	memset(s, 0, sizeof(*s));
	s->destination = *c->destination;
	s->dialog_serial = c->dialog_serial;
	s->transaction_serial = c->transaction_serial;
	s->role = c->role;
	s->flags = c->flags;
	s->transaction_mode = c->transaction_mode;
	s->phase = c->phase;
	s->response_class = c->response_class;
	s->prior_actions = c->prior_actions;
	s->cseq = c->cseq;
	s->retransmission_serial = c->retransmission_serial;
	s->method_size = (uint32_t)c->method_size;
	memcpy(s->method, c->method, c->method_size);
	s->request_uri.size = c->request_uri_size;
	memcpy(s->request_uri.b, c->request_uri, c->request_uri_size);
	s->call_id_size = (uint32_t)c->call_id_size;
	memcpy(s->call_id, c->call_id, c->call_id_size);
	s->via_branch_size = (uint32_t)c->via_branch_size;
	memcpy(s->via_branch, c->via_branch, c->via_branch_size);
	s->from_tag.size = c->from_tag_size;
	memcpy(s->from_tag.b, c->from_tag, c->from_tag_size);
	s->to_tag.size = c->to_tag_size;
	if (c->to_tag_size)
		memcpy(s->to_tag.b, c->to_tag, c->to_tag_size);
	p.staged = 1;

	store(g, &p);
	err = 0;

out:
	wipe(&p);
	return err;
}

static bool wire_matches_staged(const struct staged *s,
				const struct product_call_tx_wire_view *v)
{
	return v->cseq == s->cseq &&
	       eq(v->method.p, v->method.n, s->method, s->method_size) &&
	       eq(v->request_uri.p, v->request_uri.n, s->request_uri.b,
		  s->request_uri.size) &&
	       eq(v->call_id.p, v->call_id.n, s->call_id, s->call_id_size) &&
	       eq(v->via_branch.p, v->via_branch.n, s->via_branch,
		  s->via_branch_size) &&
	       eq(v->from_tag.p, v->from_tag.n, s->from_tag.b,
		  s->from_tag.size) &&
	       eq(v->to_tag.p, v->to_tag.n, s->to_tag.b, s->to_tag.size);
}

static bool body_ok(uint32_t role, const struct product_call_tx_wire_view *v)
{
	if (role == SIP_PRODUCT_CALL_TX_ROLE_INVITE)
		return v->body_size > 4 && v->content_type_sdp &&
		       0 == memcmp(v->body, "v=0\r\n", 5);

	return v->body_size == 0 && !v->content_type_sdp;
}

int product_call_tx_gate_preflight_block(struct sip_product_call_tx_gate_v1 *g,
					 struct udp_sock *us,
					 const struct sa *dst,
					 const struct mbuf *mb)
{
	struct product_call_tx_wire_view v;
	uint8_t digest[SIP_PRODUCT_CALL_TX_SHA256_SIZE];
	const struct staged *s;
	const struct slot *slot;
	const uint8_t *wire;
	size_t n;
	gpriv p;
	int err = EACCES;

	if (!g)
		return EACCES;

	load(g, &p);

	if (!us || (magic_ok(&p) && p.locked &&
		    p.locked_socket_identity != (uintptr_t)us))
		goto out;

	if (!usable(&p) || !p.locked || !p.staged) {
		if (magic_ok(&p)) {
			if (p.pending)
				poison(g, &p);
			else if (p.staged) {
				clear_staged(&p);
				store(g, &p);
			}
		}
		goto out;
	}

	if (p.pending || !consistent(&p)) {
		poison(g, &p);
		goto out;
	}

	if (!dst || !mb || !mb->buf || mb->pos > mb->end ||
	    mb->end > mb->size) {
		clear_staged(&p);
		store(g, &p);
		goto out;
	}

	s = &p.staged_candidate;
	wire = mb->buf + mb->pos;
	n = mb->end - mb->pos;

	/* The bytes themselves against the candidate */
	if (!product_call_tx_dest_valid(dst) ||
	    !sip_product_call_tx_sa_exact(dst, &s->destination) ||
	    product_call_tx_wire_parse(wire, n, &v) ||
	    !wire_matches_staged(s, &v) || !body_ok(s->role, &v)) {
		clear_staged(&p);
		store(g, &p);
		err = EBADMSG;
		goto out;
	}

	if (product_call_tx_sha256(wire, n, digest)) {
		clear_staged(&p);
		store(g, &p);
		goto out;
	}

	slot = &p.slots[s->role - 1];
	if (s->flags & FLAG_RETRANSMISSION) {
		if (!slot_matches(slot, s->role) ||
		    slot->transaction_serial != s->transaction_serial ||
		    slot->retransmission_serial == UINT32_MAX ||
		    slot->retransmission_serial + 1 !=
			    s->retransmission_serial ||
		    slot->wire_size != n ||
		    !sip_product_call_tx_sa_exact(&slot->destination, dst) ||
		    memcmp(slot->wire_sha256, digest, sizeof(digest))) {
			clear_staged(&p);
			store(g, &p);
			goto out;
		}
	}
	else if (!ZERO(*slot)) {
		clear_staged(&p);
		store(g, &p);
		goto out;
	}

	p.pending_role = s->role;
	p.pending_destination = *dst;
	p.pending_transaction_serial = s->transaction_serial;
	p.pending_wire_size = n;
	p.pending_retransmission_serial = s->retransmission_serial;
	memcpy(p.pending_wire_sha256, digest, sizeof(digest));
	p.pending = 1;
	store(g, &p);
	err = 0;

out:
	mem_secclean(digest, sizeof(digest));
	wipe(&p);
	return err;
}

static void copy_small(struct small_field *f, const struct small_field *src)
{
	*f = *src;
}

int product_call_tx_gate_complete_block(struct sip_product_call_tx_gate_v1 *g,
					struct udp_sock *us, int send_error)
{
	const struct staged *s;
	struct slot *slot;
	gpriv p;
	int err = EPROTO;

	if (!g)
		return EPROTO;

	load(g, &p);
	if (!magic_ok(&p) || !us || p.locked_socket_identity != (uintptr_t)us)
		goto out;

	s = &p.staged_candidate;
	if (!usable(&p) || !p.locked || !p.staged || !p.pending ||
	    p.pending_role != s->role ||
	    p.pending_transaction_serial != s->transaction_serial ||
	    p.pending_retransmission_serial != s->retransmission_serial ||
	    !p.pending_wire_size ||
	    p.pending_wire_size > SIP_PRODUCT_TX_MESSAGE_MAX ||
	    !sip_product_call_tx_sa_exact(&p.pending_destination,
					  &s->destination) ||
	    !consistent(&p)) {
		if (usable(&p))
			poison(g, &p);
		goto out;
	}

	if (send_error) {
		/* Nothing was sent: the sender may stage it again. */
		clear_staged(&p);
		store(g, &p);
		err = 0;
		goto out;
	}

	slot = &p.slots[s->role - 1];
	if (s->flags & FLAG_RETRANSMISSION) {
		if (!slot_matches(slot, s->role) ||
		    slot->transaction_serial != s->transaction_serial ||
		    slot->retransmission_serial + 1 !=
			    s->retransmission_serial) {
			poison(g, &p);
			goto out;
		}
		slot->retransmission_serial = s->retransmission_serial;
	}
	else {
		if (!ZERO(*slot) ||
		    s->transaction_serial != p.last_transaction_serial + 1) {
			poison(g, &p);
			goto out;
		}

		p.prior_actions |= roles[s->role].bit;
		slot->destination = p.pending_destination;
		slot->transaction_serial = s->transaction_serial;
		slot->wire_size = p.pending_wire_size;
		slot->retransmission_serial = 0;
		slot->role = s->role;
		memcpy(slot->wire_sha256, p.pending_wire_sha256,
		       sizeof(slot->wire_sha256));
		slot->valid = 1;
		p.last_transaction_serial = s->transaction_serial;

		switch (s->role) {
		case SIP_PRODUCT_CALL_TX_ROLE_INVITE:
			p.state = SIP_PRODUCT_CALL_TX_STATE_ACTIVE;
			p.phase = SIP_PRODUCT_CALL_TX_PHASE_INVITE_SENT;
			p.invite_uri = s->request_uri;
			p.invite_cseq = s->cseq;
			p.call_id_size = s->call_id_size;
			memcpy(p.call_id, s->call_id, sizeof(p.call_id));
			p.invite_branch_size = s->via_branch_size;
			memcpy(p.invite_branch, s->via_branch,
			       sizeof(p.invite_branch));
			copy_small(&p.from_tag, &s->from_tag);
			break;

		case SIP_PRODUCT_CALL_TX_ROLE_ACK_NON_2XX:
		case SIP_PRODUCT_CALL_TX_ROLE_BYE:
			p.state = SIP_PRODUCT_CALL_TX_STATE_CLOSED;
			p.phase = SIP_PRODUCT_CALL_TX_PHASE_FINISHED;
			break;

		case SIP_PRODUCT_CALL_TX_ROLE_ACK_2XX:
			p.dialog_uri = s->request_uri;
			p.ack_2xx_branch_size = s->via_branch_size;
			memcpy(p.ack_2xx_branch, s->via_branch,
			       sizeof(p.ack_2xx_branch));
			p.phase = SIP_PRODUCT_CALL_TX_PHASE_ACKED_2XX;
			break;

		default:
			break;
		}
	}

	clear_staged(&p);

	if (!consistent(&p)) {
		poison(g, &p);
		goto out;
	}

	store(g, &p);
	err = 0;

out:
	wipe(&p);
	return err;
}

int sip_product_call_tx_gate_snapshot_v1(
	const struct sip_product_call_tx_gate_v1 *g,
	struct sip_product_call_tx_snapshot_v1 *snap)
{
	gpriv p;

	if (!snap)
		return EINVAL;

	memset(snap, 0, sizeof(*snap));

	if (!g)
		return EACCES;

	load(g, &p);
	if (!magic_ok(&p)) {
		wipe(&p);
		return EACCES;
	}

	snap->struct_size = SNAPSHOT_SIZE;
	snap->abi_version = SIP_PRODUCT_CALL_TX_ABI_VERSION;
	snap->state = p.state;
	snap->phase = p.phase;
	snap->response_class = p.response_class;
	snap->prior_actions = p.prior_actions;
	snap->staged = p.staged;
	snap->pending = p.pending;
	snap->locked = p.locked;
	snap->poisoned = p.poisoned;
	snap->attempt_serial = p.attempt_serial;
	snap->dialog_serial = p.dialog_serial;
	snap->last_transaction_serial = p.last_transaction_serial;
	wipe(&p);

	return 0;
}

static int lock_preflight(struct udp_sock *us, const struct sa *dst,
			  const struct mbuf *mb, void *arg)
{
	return product_call_tx_gate_preflight_block(arg, us, dst, mb);
}

static int lock_complete(struct udp_sock *us, int send_error, void *arg)
{
	return product_call_tx_gate_complete_block(arg, us, send_error);
}

int sip_product_call_tx_gate_lock_udp_v1(struct sip_product_call_tx_gate_v1 *g,
					 struct udp_sock *us)
{
	int err;

	if (!g || !us)
		return EINVAL;

	err = product_call_tx_gate_bind(g, (uintptr_t)us, true);
	if (err)
		return err;

	err = udp_product_direct_send_lock_v2(us, lock_preflight, lock_complete,
					      g);
	if (err)
		(void)product_call_tx_gate_unbind(g, (uintptr_t)us);

	return err;
}
