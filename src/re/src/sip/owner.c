/*
 * Call owner, capabilities and the owned send path.
 *
 * A call that is bound to a capability has one owner: the stack issues
 * the owner a 72-byte capability and leases of it to every session,
 * transaction and request that sends on the call's behalf.  While any
 * lease exists the stack's single UDP transport serves that call through
 * its dispatcher's transmit gate, and every datagram of the call leaves
 * through sip_transp_send_product_call.
 *
 * Everything here runs on the event loop's thread and refuses others.
 */
#include <string.h>
#include "sip.h"

/* Tracks who may send for an owned call and drives each datagram through check, stage, send and
   confirm. owner_begin arms the gate and stores a master capability in the dispatcher; acquire
   derives further leases from it, and release gives them back until the last one frees the stack
   for another owner. Contexts wrap one lease each and add the serials that tell a first send from
   a retransmission. Entry points that take a capability go through resolve, so a wiped or foreign
   one is refused there. Dispatcher state, lease table and holder count are shared by these paths
   and have to change together. */
enum {
	OWNER_SNAPSHOT_SIZE = 128,
};

/* Mixed into every check word; any fixed value serves. */
static const uint64_t check_constant = 0x6b3a9c01d4e25f87ULL;

/* Private layout of the public record: two 32-bit words and eight 64-bit ones, 8 + 64 = 72 bytes.
   Two capabilities of the same owner differ only in lease_serial and in check, which depends on
   it. */
struct capability {
	uint32_t magic;
	uint32_t abi_version;
	uint64_t dispatcher_serial;
	uint64_t transport_epoch;
	uint64_t owner_serial;
	uint64_t lease_serial;
	uint64_t attempt_serial;
	uint64_t dialog_serial;
	uint64_t call_instance_id;
	uint64_t check;
};

/* cap_load and cap_store copy by the size of the private struct, so a size mismatch would read or
   write past the public record. */
_Static_assert(sizeof(struct capability) ==
		       sizeof(struct sip_product_call_tx_capability_v1),
	       "capability record");
_Static_assert(sizeof(struct sip_product_call_tx_owner_snapshot_v1) ==
		       OWNER_SNAPSHOT_SIZE,
	       "owner snapshot record");

/* The loop thread is the only one allowed to touch the dispatcher, which has no lock here. */
static bool on_main_thread(void)
{
	return re_thread_check(false) == 0;
}

/* Works on a copy, so the public words are never accessed through a pointer to another type.
   Callers wipe the copy when they are done. */
static void cap_load(const struct sip_product_call_tx_capability_v1 *pub,
		     struct capability *c)
{
	memcpy(c, pub->private_words, sizeof(*c));
}

static void cap_store(struct sip_product_call_tx_capability_v1 *pub,
		      const struct capability *c)
{
	memcpy(pub->private_words, c, sizeof(*c));
}

/* XOR of the seven serials and the constant. Changing one serial changes the result: a lease going
   from 5 to 6 flips the bits of 5 ^ 6 = 3, so the word has to be recomputed after an edit, as
   acquire does. */
static uint64_t check_word(const struct capability *c)
{
	return c->dispatcher_serial ^ c->transport_epoch ^ c->owner_serial ^
	       c->lease_serial ^ c->attempt_serial ^ c->dialog_serial ^
	       c->call_instance_id ^ check_constant;
}

/* Zero is not a legal value for any serial, so an all-zero (wiped or unused) record fails here as
   well as on its magic. */
static bool cap_valid(const struct capability *c)
{
	return c->magic == SIP_PRODUCT_CALL_TX_CAPABILITY_MAGIC &&
	       c->abi_version == SIP_PRODUCT_CALL_TX_ABI_VERSION &&
	       c->dispatcher_serial && c->transport_epoch && c->owner_serial &&
	       c->lease_serial && c->attempt_serial && c->dialog_serial &&
	       c->call_instance_id && c->check == check_word(c);
}

bool product_call_tx_capability_valid(
	const struct sip_product_call_tx_capability_v1 *pub)
{
	struct capability c;
	bool ok;

	if (!pub)
		return false;

	cap_load(pub, &c);
	ok = cap_valid(&c);
	mem_secclean(&c, sizeof(c));

	return ok;
}

/* Output records must be empty. Overwriting a live capability would lose its lease serial, and
   with it the means to free its slot and lower the holder count. */
static bool pub_zero(const struct sip_product_call_tx_capability_v1 *pub)
{
	for (size_t i = 0; i < 9; i++) {
		if (pub->private_words[i])
			return false;
	}

	return true;
}

/* Index of the lease in the dispatcher's table, or -1. Zero marks a free slot, so it is refused
   first; otherwise a zero lease would match an empty entry. */
static int lease_slot(const struct sip_product_tx_dispatcher *d, uint64_t lease)
{
	if (!lease)
		return -1;

	for (int i = 0; i < SIP_PRODUCT_CALL_TX_MAX_LEASES; i++) {
		if (d->active_leases[i] == lease)
			return i;
	}

	return -1;
}

/*
 * The owner dispatcher a capability stands for, or NULL: the capability
 * and the master copy must both be valid and name the same owner, and
 * the lease must be one the dispatcher issued and still holds.
 */
static struct sip_product_tx_dispatcher *resolve(
	const struct sip *sip,
	const struct sip_product_call_tx_capability_v1 *pub, int *slotp)
{
	/* Gives the caller no reference of its own; the pointer is good while the stack keeps its
	   owner. */
	struct sip_product_tx_dispatcher *d;
	struct capability c, m;
	int slot = -1;

	if (!sip || !pub)
		return NULL;

	d = sip->product_call_tx_dispatcher;
	if (!product_call_tx_dispatcher_valid(d))
		return NULL;

	cap_load(pub, &c);
	cap_load(&d->capability, &m);

	/* The lease serial is left out of the comparison with the master copy. The master keeps the
	   first lease's serial, and the other leases, or the owner after the first lease is released,
	   must still resolve. */
	if (cap_valid(&c) && cap_valid(&m) &&
	    c.dispatcher_serial == m.dispatcher_serial &&
	    c.transport_epoch == m.transport_epoch &&
	    c.owner_serial == m.owner_serial &&
	    c.attempt_serial == m.attempt_serial &&
	    c.dialog_serial == m.dialog_serial &&
	    c.call_instance_id == m.call_instance_id)
		slot = lease_slot(d, c.lease_serial);

	mem_secclean(&c, sizeof(c));
	mem_secclean(&m, sizeof(m));

	if (slot < 0)
		return NULL;

	if (slotp)
		*slotp = slot;

	return d;
}

/* A false result from the sync call counts as poisoned. */
static bool gate_poisoned(struct sip_product_tx_dispatcher *d)
{
	return !product_call_tx_dispatcher_sync_gate_poison(d);
}

/* The stack's one UDP transport with a dispatcher and a socket */
static struct sip_transport *single_udp_transport(const struct sip *sip)
{
	struct sip_transport *found = NULL;
	unsigned n = 0;

	for (struct le *le = list_head(&sip->transpl); le; le = le->next) {
		struct sip_transport *t = le->data;

		if (t->tp != SIP_TRANSP_UDP)
			continue;

		++n;
		found = t;
	}

	/* With no UDP transport found is NULL, but the count test stops before it is read. Two UDP
	   transports are refused too, since the owner is tied to a single socket. */
	if (n != 1 || !found->sock ||
	    !product_call_tx_dispatcher_valid(found->product_dispatcher))
		return NULL;

	return found;
}

/* Makes the stack owned and hands out the first lease. All three serials must be non-zero, out
   must be zeroed, and no owner may exist yet. On failure out stays untouched. */
int sip_product_call_tx_owner_begin_v1(
	struct sip *sip, uint64_t attempt_serial, uint64_t dialog_serial,
	uint64_t call_instance_id,
	struct sip_product_call_tx_capability_v1 *out)
{
	struct sip_product_tx_dispatcher *d;
	struct sip_transport *t;
	struct capability c;
	uint64_t lease;
	int err;

	if (!sip || !out || !attempt_serial || !dialog_serial ||
	    !call_instance_id || !on_main_thread() || !pub_zero(out) ||
	    sip->product_call_tx_dispatcher)
		return EINVAL;

	t = single_udp_transport(sip);
	if (!t)
		return EPROTONOSUPPORT;

	d = t->product_dispatcher;
	/* These refusals leave the dispatcher as it was. The counter limit keeps the increment below
	   from wrapping to 0, which cap_valid would reject. */
	if (d->state != PRODUCT_CALL_TX_DISPATCHER_IDLE || d->holders ||
	    d->pending_kind || d->next_owner_serial == UINT64_MAX)
		return EBUSY;

	/* From here on a failure may leave the gate half set up, so it goes to fail, which poisons the
	   dispatcher. A later begin then finds it not idle and gets EBUSY. */
	err = sip_product_call_tx_gate_init_v1(&d->gate);
	if (!err)
		err = sip_product_call_tx_gate_arm_v1(&d->gate, attempt_serial);
	if (!err)
		err = product_call_tx_gate_bind(&d->gate, (uintptr_t)t->sock,
						false);
	if (!err)
		err = product_call_tx_serial_draw(&lease);
	if (err)
		goto fail;

	memset(&c, 0, sizeof(c));
	c.magic = SIP_PRODUCT_CALL_TX_CAPABILITY_MAGIC;
	c.abi_version = SIP_PRODUCT_CALL_TX_ABI_VERSION;
	c.dispatcher_serial = d->dispatcher_serial;
	c.transport_epoch = d->transport_epoch;
	c.owner_serial = ++d->next_owner_serial;
	c.lease_serial = lease;
	c.attempt_serial = attempt_serial;
	c.dialog_serial = dialog_serial;
	c.call_instance_id = call_instance_id;
	c.check = check_word(&c);
	if (!cap_valid(&c)) {
		err = EPROTO;
		goto fail;
	}

	/* The dispatcher's record is complete before the stack points at it, and the caller's copy is
	   written last. The one holder counted here is the lease in out; the master copy is not a
	   holder. */
	cap_store(&d->capability, &c);
	d->active_leases[0] = lease;
	d->holders = 1;
	d->state = PRODUCT_CALL_TX_DISPATCHER_OWNED;
	/* The stack's own reference keeps the dispatcher alive for the owner's lifetime; drop_owner
	   gives it back. */
	sip->product_call_tx_dispatcher = mem_ref(d);
	cap_store(out, &c);
	mem_secclean(&c, sizeof(c));

	return 0;

fail:
	mem_secclean(&c, sizeof(c));
	d->state = PRODUCT_CALL_TX_DISPATCHER_POISONED;
	return err;
}

/* Derives a second, independent lease from a valid one; src stays usable and each needs its own
   release. out is written only on success. */
int sip_product_call_tx_capability_acquire_v1(
	struct sip *sip, const struct sip_product_call_tx_capability_v1 *src,
	struct sip_product_call_tx_capability_v1 *out)
{
	struct sip_product_tx_dispatcher *d;
	struct capability c;
	uint64_t lease;
	int slot = -1;
	int err;

	d = resolve(sip, src, NULL);
	/* The holder limit leaves room for one more: with N slots, N - 1 holders may still grow to N,
	   while N holders get EACCES. DONE is still accepted, so late requests of a call can take a
	   lease. */
	if (!d || !out || out == src || !pub_zero(out) || !on_main_thread() ||
	    d->state == PRODUCT_CALL_TX_DISPATCHER_POISONED ||
	    d->state == PRODUCT_CALL_TX_DISPATCHER_RETIRED || d->holders < 1 ||
	    d->holders > SIP_PRODUCT_CALL_TX_MAX_LEASES - 1)
		return EACCES;

	for (int i = 0; i < SIP_PRODUCT_CALL_TX_MAX_LEASES; i++) {
		if (!d->active_leases[i]) {
			slot = i;
			break;
		}
	}
	/* Reached only if the table is full although the holder count said otherwise. */
	if (slot < 0)
		return EOVERFLOW;

	err = product_call_tx_serial_draw(&lease);
	if (err)
		return err;

	cap_load(src, &c);
	c.lease_serial = lease;
	c.check = check_word(&c);

	d->active_leases[slot] = lease;
	++d->holders;
	cap_store(out, &c);
	mem_secclean(&c, sizeof(c));

	return 0;
}

/* Runs once the last lease is gone. A poisoned or retired dispatcher keeps that state, so it
   cannot be taken by a new owner; otherwise it returns to idle. mem_deref returns NULL, which also
   clears the stack's pointer. */
static void drop_owner(struct sip *sip, struct sip_product_tx_dispatcher *d)
{
	mem_secclean(&d->capability, sizeof(d->capability));
	if (d->state != PRODUCT_CALL_TX_DISPATCHER_POISONED &&
	    d->state != PRODUCT_CALL_TX_DISPATCHER_RETIRED)
		d->state = PRODUCT_CALL_TX_DISPATCHER_IDLE;
	sip->product_call_tx_dispatcher =
		mem_deref(sip->product_call_tx_dispatcher);
}

/* Gives one lease back and wipes the caller's record, so a second release of it fails to resolve.
   On EBUSY nothing is released and the record stays valid for another try. */
int sip_product_call_tx_capability_release_v1(
	struct sip *sip, struct sip_product_call_tx_capability_v1 *cap)
{
	struct sip_product_tx_dispatcher *d;
	struct product_call_tx_gate_view gv;
	int slot;

	if (!on_main_thread())
		return EACCES;

	d = resolve(sip, cap, &slot);
	if (!d || !d->holders)
		return EACCES;

	/* A lost call's leases can still be given back. */
	if (gate_poisoned(d)) {
		d->state = PRODUCT_CALL_TX_DISPATCHER_POISONED;
		goto release;
	}

	/* Only the last holder is held back: going from 3 to 2 needs no checks, but going from 1 to 0
	   ends the ownership, which must not happen under a running callback or a pending action. */
	if (d->holders == 1) {
		if (d->callback_depth || d->pending_kind)
			return EBUSY;
		if (product_call_tx_gate_read(d, &gv) || gv.pending)
			return EBUSY;
		/* A candidate that was staged but not sent can be dropped. The gate is read again to
		   confirm that it is gone before the owner goes too. */
		if (gv.staged) {
			product_call_tx_gate_clear_staged(d);
			if (product_call_tx_gate_read(d, &gv) || gv.staged ||
			    gv.pending)
				return EBUSY;
		}
	}

release:
	d->active_leases[slot] = 0;
	--d->holders;
	mem_secclean(cap, sizeof(*cap));

	if (!d->holders)
		drop_owner(sip, d);

	return 0;
}

/* Succeeds at once when there is no owner. After a successful retire it still answers EBUSY while
   leases are out; the owner pointer goes away when the last of them is released. */
int sip_product_call_tx_owner_retire_v1(struct sip *sip)
{
	int err;

	if (!sip || !on_main_thread())
		return EINVAL;

	if (!sip->product_call_tx_dispatcher)
		return 0;

	err = product_call_tx_dispatcher_retire(
		sip->product_call_tx_dispatcher);
	if (err)
		return err;

	return sip->product_call_tx_dispatcher->holders ? EBUSY : 0;
}

int sip_product_call_tx_owner_snapshot_v1(
	struct sip *sip, const struct sip_product_call_tx_capability_v1 *cap,
	struct sip_product_call_tx_owner_snapshot_v1 *snap)
{
	struct sip_product_tx_dispatcher *d;
	struct product_call_tx_gate_view gv;
	struct capability c;
	int err;

	if (!snap)
		return EINVAL;

	/* Cleared before the access checks, so a refused caller sees zeros and not stale data. */
	memset(snap, 0, sizeof(*snap));

	if (!on_main_thread())
		return EACCES;

	d = resolve(sip, cap, NULL);
	if (!d)
		return EACCES;

	err = product_call_tx_gate_read(d, &gv);
	if (err)
		return err;

	/* These serials may be taken from the caller's capability because resolve has matched them
	   against the master copy. */
	cap_load(cap, &c);
	snap->struct_size = OWNER_SNAPSHOT_SIZE;
	snap->abi_version = SIP_PRODUCT_CALL_TX_ABI_VERSION;
	snap->state = d->state;
	snap->holders = d->holders;
	snap->callback_depth = d->callback_depth;
	snap->pending_kind = d->pending_kind;
	snap->staged = gv.staged;
	snap->pending = gv.pending;
	snap->gate_locked = gv.locked;
	snap->gate_poisoned = gv.poisoned;
	snap->gate_phase = gv.phase;
	snap->gate_response_class = gv.response_class;
	snap->gate_prior_actions = gv.prior_actions;
	snap->dispatcher_serial = d->dispatcher_serial;
	snap->transport_epoch = d->transport_epoch;
	snap->attempt_serial = c.attempt_serial;
	snap->dialog_serial = c.dialog_serial;
	snap->call_instance_id = c.call_instance_id;
	snap->last_transaction_serial = gv.last_transaction_serial;
	mem_secclean(&c, sizeof(c));

	return 0;
}

/* Compares every byte, padding included, so a context has to come from zeroed memory or from a
   successful close. */
static bool context_zero(const struct sip_product_call_tx_context *ctx)
{
	const uint8_t *b = (const uint8_t *)ctx;

	for (size_t i = 0; i < sizeof(*ctx); i++) {
		if (b[i])
			return false;
	}

	return true;
}

/* Takes a lease of its own for the context; cap is only the source. If acquire fails the context
   is still all zero and can be tried again. */
int sip_product_call_tx_context_init(
	struct sip *sip, struct sip_product_call_tx_context *ctx,
	const struct sip_product_call_tx_capability_v1 *cap, uint32_t role)
{
	int err;

	if (!ctx || !cap || role < 1 || role > SIP_PRODUCT_CALL_TX_ROLE_COUNT ||
	    !context_zero(ctx))
		return EINVAL;

	err = sip_product_call_tx_capability_acquire_v1(sip, cap,
							&ctx->capability);
	if (err)
		return err;

	/* Transaction serial 0 means nothing has been sent yet, which makes the first send open a new
	   transaction. */
	ctx->transaction_serial = 0;
	ctx->retransmission_serial = 0;
	ctx->role = role;
	ctx->holder = true;

	return 0;
}

/* The copy gets a new lease and zero serials, not the source's transaction, so its first send is
   not a retransmission. Both contexts must be closed. */
int sip_product_call_tx_context_clone(
	struct sip *sip, struct sip_product_call_tx_context *dst,
	const struct sip_product_call_tx_context *src, uint32_t role)
{
	if (!dst || !src || dst == src || !src->holder)
		return EINVAL;

	return sip_product_call_tx_context_init(sip, dst, &src->capability,
						role);
}

/* A refused release leaves the context whole, so the lease is not lost and close can be called
   again. A context that holds no lease is simply wiped. */
int sip_product_call_tx_context_close(struct sip *sip,
				      struct sip_product_call_tx_context *ctx)
{
	int err;

	if (!ctx)
		return EINVAL;

	if (ctx->holder) {
		err = sip_product_call_tx_capability_release_v1(
			sip, &ctx->capability);
		if (err)
			return err;
	}

	mem_secclean(ctx, sizeof(*ctx));

	return 0;
}

/* Tells the gate about a response to the call's INVITE. Only the INVITE context may do this, and
   only while the dispatcher is OWNED or ACTIVE. */
int sip_product_call_tx_context_observe(struct sip *sip,
					struct sip_product_call_tx_context *ctx,
					const struct sip_msg *msg,
					uint32_t phase, uint64_t dialog_serial)
{
	struct sip_product_call_tx_observation_v1 o;
	struct sip_product_tx_dispatcher *d;
	struct capability c;
	uint32_t cls;
	int err;

	if (!ctx || !ctx->holder ||
	    ctx->role != SIP_PRODUCT_CALL_TX_ROLE_INVITE || !msg || msg->req ||
	    pl_strcmp(&msg->cseq.met, "INVITE") || msg->scode < 100 ||
	    msg->scode > 699)
		return EINVAL;

	if (!on_main_thread())
		return EACCES;

	d = resolve(sip, &ctx->capability, NULL);
	if (!d || (d->state != PRODUCT_CALL_TX_DISPATCHER_OWNED &&
		   d->state != PRODUCT_CALL_TX_DISPATCHER_ACTIVE))
		return EACCES;

	cap_load(&ctx->capability, &c);
	cls = msg->scode / 100;

	/* Phase and status class must agree: 180 gives class 1 and fits PROVISIONAL, 486 gives 4 and
	   fits FINAL_FAILURE, 200 gives 2 and fits FINAL_2XX. Only the last carries a dialog serial,
	   which must be the capability's own; the others must pass 0. */
	switch (phase) {
	case SIP_PRODUCT_CALL_TX_PHASE_PROVISIONAL:
		err = cls == 1 && !dialog_serial ? 0 : EACCES;
		break;
	case SIP_PRODUCT_CALL_TX_PHASE_FINAL_FAILURE:
		err = cls >= 3 && cls <= 6 && !dialog_serial ? 0 : EACCES;
		break;
	case SIP_PRODUCT_CALL_TX_PHASE_FINAL_2XX:
		err = cls == 2 && dialog_serial == c.dialog_serial ? 0 : EACCES;
		break;
	default:
		err = EACCES;
		break;
	}
	if (err)
		goto out;

	memset(&o, 0, sizeof(o));
	o.struct_size = sizeof(o);
	o.abi_version = SIP_PRODUCT_CALL_TX_ABI_VERSION;
	o.phase = phase;
	o.response_class = cls;
	o.attempt_serial = c.attempt_serial;
	o.dialog_serial = dialog_serial;
	/* The identity fields borrow the message's slices, so msg must stay alive through the gate
	   call. */
	o.call_id = (const uint8_t *)msg->callid.p;
	o.call_id_size = msg->callid.l;
	o.from_tag = (const uint8_t *)msg->from.tag.p;
	o.from_tag_size = msg->from.tag.l;
	o.to_tag = (const uint8_t *)msg->to.tag.p;
	o.to_tag_size = msg->to.tag.l;

	err = sip_product_call_tx_gate_observe_v1(&d->gate, &o);

	/* The poison check runs whatever the gate answered. An error from the gate is kept; a success
	   with a poisoned gate becomes EPROTO. */
	if (gate_poisoned(d) && !err)
		err = EPROTO;

out:
	mem_secclean(&c, sizeof(c));
	return err;
}

/* The transport that serves the dispatcher towards an address family */
static struct sip_transport *owned_transport(
	const struct sip *sip, const struct sip_product_tx_dispatcher *d,
	int af)
{
	struct sip_transport *found = NULL;
	unsigned n = 0;

	for (struct le *le = list_head(&sip->transpl); le; le = le->next) {
		struct sip_transport *t = le->data;

		/* The socket is compared as well as the dispatcher, so a transport whose socket was
		   replaced since the gate was bound no longer matches. */
		if (t->tp != SIP_TRANSP_UDP || t->product_dispatcher != d ||
		    (uintptr_t)t->sock != d->socket_identity ||
		    sa_af(&t->laddr) != af)
			continue;

		++n;
		found = t;
	}

	return n == 1 ? found : NULL;
}

/* Copies dst into out and completes its IPv6 scope. A link-local destination needs a link-local
   local address, and the reverse. */
static int derive_destination(const struct sip_transport *t,
			      const struct sa *dst, struct sa *out)
{
	const int af = sa_af(dst);

	if (!sa_isset(dst, SA_ALL) || (af != AF_INET && af != AF_INET6) ||
	    af != sa_af(&t->laddr) ||
	    sa_is_linklocal(dst) != sa_is_linklocal(&t->laddr))
		return EAFNOSUPPORT;

	*out = *dst;

	if (af == AF_INET6 && sa_is_linklocal(dst)) {
		const uint32_t scope = sa_scopeid(&t->laddr);

		/* The scope comes from the local address: with local scope 2, a destination scope of 0
		   becomes 2, 2 is kept, and 3 is refused. */
		if (!scope || (sa_scopeid(dst) && sa_scopeid(dst) != scope))
			return EACCES;

		sa_set_scopeid(out, scope);
	}

	return 0;
}

/* Steps 3 to 5 of a send: dispatcher, transport and destination */
static int route(struct sip *sip, const struct sip_product_call_tx_context *ctx,
		 const struct sa *dst, struct sip_product_tx_dispatcher **dp,
		 struct sip_transport **tp, struct sa *dstc)
{
	struct sip_product_tx_dispatcher *d;
	struct sip_transport *t;

	d = resolve(sip, &ctx->capability, NULL);
	/* DONE still allows sending, unlike in observe. */
	if (!d || (d->state != PRODUCT_CALL_TX_DISPATCHER_OWNED &&
		   d->state != PRODUCT_CALL_TX_DISPATCHER_ACTIVE &&
		   d->state != PRODUCT_CALL_TX_DISPATCHER_DONE))
		return EACCES;

	t = owned_transport(sip, d, sa_af(dst));
	if (!t)
		return EACCES;

	*dp = d;
	*tp = t;

	return derive_destination(t, dst, dstc);
}

/* Copies a poisoned gate into the dispatcher's state. An ordinary refusal by the gate leaves the
   dispatcher usable. */
static void fail_closed(struct sip_product_tx_dispatcher *d)
{
	if (gate_poisoned(d))
		d->state = PRODUCT_CALL_TX_DISPATCHER_POISONED;
}

/* Sends one datagram of an owned call. The context's serials move only after the send is
   confirmed, so a failed attempt can be repeated with the same context. */
int sip_transp_send_product_call(struct sip *sip, enum sip_transp tp,
				 const struct sa *dst, const char *method,
				 struct mbuf *mb, sip_conn_h *connh, void *arg,
				 struct sip_product_call_tx_context *ctx)
{
	struct sip_product_call_tx_candidate_v1 cand;
	struct sip_product_tx_dispatcher *d, *d2;
	struct product_call_tx_gate_view gv;
	struct product_call_tx_wire_view v;
	struct sip_transport *t, *t2;
	struct sa dstc, dstc2, laddr;
	uint64_t tserial, before;
	uint32_t rserial;
	const char *rm;
	bool retrans;
	struct capability c;
	int err;

	if (!sip || !dst || !method || !mb || !ctx || !ctx->holder ||
	    tp != SIP_TRANSP_UDP || ctx->role < 1 ||
	    ctx->role > SIP_PRODUCT_CALL_TX_ROLE_COUNT)
		return EINVAL;

	/* The role fixes the method, and the comparison is case-sensitive as SIP methods are. */
	rm = product_call_tx_role_method(ctx->role);
	if (strcmp(method, rm) != 0)
		return EACCES;

	if (!on_main_thread())
		return EACCES;

	err = route(sip, ctx, dst, &d, &t, &dstc);
	if (err)
		return err;
	/* Kept as a copy, to be compared with the transport's address after the handler has run. */
	laddr = t->laddr;

	if (connh) {
		struct sa src = laddr;

		err = connh(&src, &dstc, mb, arg);
		if (err)
			return err;

		/* The handler may have run anything; nothing may have moved. */
		err = route(sip, ctx, dst, &d2, &t2, &dstc2);
		/* The same dst was acceptable before the handler ran, so an unsuitable family now means
		   that the transport changed; it is reported as EACCES. */
		if (err)
			return err == EAFNOSUPPORT ? EACCES : err;
		/* The handler was given a pointer to dstc, so this comparison also catches a destination
		   it has altered. */
		if (d2 != d || t2 != t ||
		    !sip_product_call_tx_sa_exact(&dstc, &dstc2) ||
		    !sa_cmp(&laddr, &t2->laddr, SA_ALL))
			return EACCES;
	}

	if (t->product_dispatcher != d ||
	    (uintptr_t)t->sock != d->socket_identity)
		return EACCES;

	/* Parsed only after the handler, which gets the buffer and may write to it; the gate must
	   judge the bytes that will be sent. */
	if (product_call_tx_wire_parse(mbuf_buf(mb), mbuf_get_left(mb), &v))
		return EBADMSG;

	cap_load(&ctx->capability, &c);

	/* A staged or pending entry belongs to a send that has not finished, and a second one must not
	   be mixed with it. */
	if (product_call_tx_gate_read(d, &gv) || gv.poisoned || !gv.locked ||
	    gv.staged || gv.pending || gv.attempt_serial != c.attempt_serial) {
		err = EACCES;
		goto out;
	}

	retrans = ctx->transaction_serial != 0;
	/* If the gate's last transaction is 7, a first send gets transaction 8 with retransmission 0.
	   Repeating it from the same context keeps 8 and counts 1, 2 and so on. Both counters stop at
	   their maximum instead of wrapping. */
	if (!retrans) {
		if (gv.last_transaction_serial == UINT64_MAX) {
			err = EOVERFLOW;
			goto out;
		}
		tserial = gv.last_transaction_serial + 1;
		rserial = 0;
	}
	else {
		if (ctx->retransmission_serial == UINT32_MAX) {
			err = EOVERFLOW;
			goto out;
		}
		tserial = ctx->transaction_serial;
		rserial = ctx->retransmission_serial + 1;
	}

	memset(&cand, 0, sizeof(cand));
	cand.struct_size = sizeof(cand);
	cand.abi_version = SIP_PRODUCT_CALL_TX_ABI_VERSION;
	cand.role = ctx->role;
	cand.flags = retrans ? 1 : 0;
	cand.transport = 1;
	cand.direction = 1;
	cand.transaction_mode = product_call_tx_role_mode(ctx->role);
	cand.phase = gv.phase;
	cand.response_class = gv.response_class;
	cand.prior_actions = gv.prior_actions;
	cand.retransmission_serial = rserial;
	cand.attempt_serial = c.attempt_serial;
	cand.expected_attempt_serial = c.attempt_serial;
	cand.dialog_serial = gv.dialog_serial;
	cand.expected_dialog_serial = gv.dialog_serial;
	cand.transaction_serial = tserial;
	cand.expected_transaction_serial = tserial;
	product_call_tx_candidate_identity(&cand, &v);
	/* Points at the same local copy that is passed to the socket below, so the staged and the used
	   destination are one object. */
	cand.destination = &dstc;

	err = sip_product_call_tx_gate_stage_v1(&d->gate, &cand);
	if (err) {
		fail_closed(d);
		goto out;
	}

	/* Saved because gv is overwritten by the read after the send. */
	before = gv.last_transaction_serial;

	err = udp_product_direct_send_v1(t->sock, &dstc, mb);
	/* The staged entry has to be cleared, or the staged check above would refuse the next send. */
	if (err) {
		product_call_tx_gate_clear_staged(d);
		fail_closed(d);
		goto out;
	}

	/* The datagram has left, so the gate must show it: a first send moves the last serial from 7
	   to 8, a retransmission leaves it alone. Any other result means the records cannot be relied
	   on, and the dispatcher is poisoned. */
	if (product_call_tx_gate_read(d, &gv) || gv.staged || gv.pending ||
	    gv.last_transaction_serial != (retrans ? before : before + 1)) {
		d->state = PRODUCT_CALL_TX_DISPATCHER_POISONED;
		err = EPROTO;
		goto out;
	}

	if (retrans)
		ctx->retransmission_serial = rserial;
	else
		ctx->transaction_serial = tserial;

out:
	mem_secclean(&c, sizeof(c));
	return err;
}
