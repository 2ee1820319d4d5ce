/*
 * Send dispatcher of a UDP transport.
 *
 * The transport's socket is locked to the dispatcher's preflight and
 * complete hooks, which run with the socket's mutex held around the one
 * sendto of each datagram.  Ordinary traffic passes the message
 * allow-list here a last time; a capability-bound call passes its
 * transmit gate instead.  Any inconsistency poisons the dispatcher, after
 * which nothing more is sent on the transport.
 */
#include <stdatomic.h>
#include <string.h>
#include "sip.h"

static _Atomic uint64_t product_call_tx_global_serial;

int product_call_tx_serial_draw(uint64_t *serial)
{
	uint64_t cur = atomic_load(&product_call_tx_global_serial);

	do {
		if (cur == UINT64_MAX)
			return EOVERFLOW;
	} while (!atomic_compare_exchange_weak(&product_call_tx_global_serial,
					       &cur, cur + 1));

	*serial = cur + 1;

	return 0;
}

static bool on_main_thread(void)
{
	return re_thread_check(false) == 0;
}

static void dispatcher_destructor(void *arg)
{
	struct sip_product_tx_dispatcher *d = arg;

	mem_secclean(d, sizeof(*d));
}

int product_call_tx_dispatcher_alloc(struct sip_product_tx_dispatcher **dp)
{
	struct sip_product_tx_dispatcher *d;
	uint64_t serial, epoch;
	int err;

	if (!dp)
		return EINVAL;

	*dp = NULL;

	err = product_call_tx_serial_draw(&serial);
	if (err)
		return err;

	err = product_call_tx_serial_draw(&epoch);
	if (err)
		return err;

	d = mem_zalloc(sizeof(*d), dispatcher_destructor);
	if (!d)
		return ENOMEM;

	d->dispatcher_serial = serial;
	d->transport_epoch = epoch;
	d->magic = SIP_PRODUCT_CALL_TX_DISPATCHER_MAGIC;

	*dp = d;

	return 0;
}

/* While leases exist the master capability must be a valid one. */
static bool capability_ok(const struct sip_product_tx_dispatcher *d)
{
	return product_call_tx_capability_valid(&d->capability);
}

bool product_call_tx_dispatcher_valid(const struct sip_product_tx_dispatcher *d)
{
	uint32_t n = 0;

	if (!d || d->magic != SIP_PRODUCT_CALL_TX_DISPATCHER_MAGIC)
		return false;
	if (!d->dispatcher_serial || !d->transport_epoch)
		return false;
	if (d->state > PRODUCT_CALL_TX_DISPATCHER_RETIRED)
		return false;
	if (d->holders > SIP_PRODUCT_CALL_TX_MAX_LEASES)
		return false;

	for (size_t i = 0; i < SIP_PRODUCT_CALL_TX_MAX_LEASES; i++) {
		if (!d->active_leases[i])
			continue;

		++n;
		for (size_t j = i + 1; j < SIP_PRODUCT_CALL_TX_MAX_LEASES;
		     j++) {
			if (d->active_leases[j] == d->active_leases[i])
				return false;
		}
	}

	if (n != d->holders)
		return false;
	if (n && !capability_ok(d))
		return false;
	if (d->callback_depth > 1)
		return false;
	if (d->pending_kind > PRODUCT_CALL_TX_PENDING_CALL)
		return false;

	return true;
}

static void poison(struct sip_product_tx_dispatcher *d)
{
	d->state = PRODUCT_CALL_TX_DISPATCHER_POISONED;
}

static bool final_state(const struct sip_product_tx_dispatcher *d)
{
	return d->state == PRODUCT_CALL_TX_DISPATCHER_POISONED ||
	       d->state == PRODUCT_CALL_TX_DISPATCHER_RETIRED;
}

int product_call_tx_dispatcher_preflight(struct udp_sock *us,
					 const struct sa *dst,
					 const struct mbuf *mb, void *arg)
{
	struct sip_product_tx_dispatcher *d = arg;
	struct product_call_tx_gate_view gv;
	int err;

	if (!on_main_thread() || !product_call_tx_dispatcher_valid(d) || !us ||
	    (uintptr_t)us != d->socket_identity || final_state(d))
		return EACCES;

	if (d->callback_depth || d->pending_kind) {
		poison(d);
		return EPROTO;
	}

	d->callback_depth = 1;

	if (product_call_tx_gate_read(d, &gv)) {
		/* No gate: only an idle dispatcher sends, and only ordinary
		 * traffic. */
		gv.poisoned = d->state != PRODUCT_CALL_TX_DISPATCHER_IDLE;
		gv.staged = false;
		gv.pending = false;
	}

	/* A call datagram: exactly one staged candidate, nothing pending. */
	if (!gv.poisoned && gv.staged && !gv.pending) {
		err = product_call_tx_gate_preflight(d, us, dst, mb);
		if (err) {
			if (0 == product_call_tx_gate_read(d, &gv) &&
			    gv.poisoned)
				poison(d);
			goto out;
		}

		d->pending_kind = PRODUCT_CALL_TX_PENDING_CALL;
		goto out;
	}

	/* A poisoned gate, or one in no state to send from. */
	if (gv.poisoned || gv.staged || gv.pending) {
		poison(d);
		err = EPROTO;
		goto out;
	}

	err = sip_product_tx_message_validate_v1(mb);
	if (!err)
		d->pending_kind = PRODUCT_CALL_TX_PENDING_REGISTER;

out:
	d->callback_depth = 0;
	return err;
}

int product_call_tx_dispatcher_complete(struct udp_sock *us, int send_error,
					void *arg)
{
	struct sip_product_tx_dispatcher *d = arg;
	struct product_call_tx_gate_view gv;
	const bool valid = product_call_tx_dispatcher_valid(d);
	int err;

	if (!on_main_thread() || !valid || !us ||
	    (uintptr_t)us != d->socket_identity || d->callback_depth ||
	    !d->pending_kind || final_state(d)) {
		if (valid)
			poison(d);
		return EPROTO;
	}

	d->callback_depth = 1;

	switch (d->pending_kind) {
	case PRODUCT_CALL_TX_PENDING_REGISTER:
		/* The send error itself reaches the sender through the
		 * socket layer. */
		err = 0;
		break;

	case PRODUCT_CALL_TX_PENDING_CALL:
		err = product_call_tx_gate_complete(d, us, send_error);
		if (send_error || err) {
			if (err)
				poison(d);
			break;
		}

		err = product_call_tx_gate_read(d, &gv);
		if (err) {
			poison(d);
			break;
		}

		d->state = gv.phase == 7 ? PRODUCT_CALL_TX_DISPATCHER_DONE
					 : PRODUCT_CALL_TX_DISPATCHER_ACTIVE;
		break;

	default:
		poison(d);
		err = EPROTO;
		break;
	}

	d->callback_depth = 0;
	d->pending_kind = PRODUCT_CALL_TX_PENDING_NONE;

	return err;
}

int product_call_tx_dispatcher_retire(struct sip_product_tx_dispatcher *d)
{
	struct product_call_tx_gate_view gv;

	if (!on_main_thread() || !product_call_tx_dispatcher_valid(d))
		return EINVAL;

	if (d->state == PRODUCT_CALL_TX_DISPATCHER_RETIRED)
		return 0;

	if (d->callback_depth || d->pending_kind) {
		poison(d);
		return EBUSY;
	}

	if (product_call_tx_gate_read(d, &gv)) {
		if (d->state == PRODUCT_CALL_TX_DISPATCHER_IDLE) {
			d->state = PRODUCT_CALL_TX_DISPATCHER_RETIRED;
			return 0;
		}

		poison(d);
		return EPROTO;
	}

	if (gv.pending) {
		poison(d);
		return EBUSY;
	}

	if (gv.staged) {
		product_call_tx_gate_clear_staged(d);

		if (product_call_tx_gate_read(d, &gv) || gv.staged ||
		    gv.pending) {
			poison(d);
			return EBUSY;
		}
	}

	d->state = PRODUCT_CALL_TX_DISPATCHER_RETIRED;

	return 0;
}

bool product_call_tx_dispatcher_sync_gate_poison(
	struct sip_product_tx_dispatcher *d)
{
	struct product_call_tx_gate_view gv;

	if (!product_call_tx_dispatcher_valid(d))
		return false;

	if (product_call_tx_gate_read(d, &gv) || gv.poisoned) {
		poison(d);
		return false;
	}

	return true;
}

/*
 * The call transmit gate.  It comes to life only when a call owner
 * begins on the transport; until then its block stays all zero and the
 * dispatcher treats every datagram as ordinary traffic.
 */
int product_call_tx_gate_read(const struct sip_product_tx_dispatcher *d,
			      struct product_call_tx_gate_view *view)
{
	struct sip_product_call_tx_snapshot_v1 snap;
	int err;

	if (!d || !view)
		return EINVAL;

	memset(view, 0, sizeof(*view));

	err = sip_product_call_tx_gate_snapshot_v1(&d->gate, &snap);
	if (err)
		return err;

	view->state = snap.state;
	view->phase = snap.phase;
	view->response_class = snap.response_class;
	view->prior_actions = snap.prior_actions;
	view->attempt_serial = snap.attempt_serial;
	view->dialog_serial = snap.dialog_serial;
	view->last_transaction_serial = snap.last_transaction_serial;
	view->staged = snap.staged != 0;
	view->pending = snap.pending != 0;
	view->locked = snap.locked != 0;
	view->poisoned = snap.poisoned != 0 ||
			 snap.state == SIP_PRODUCT_CALL_TX_STATE_POISONED;

	return 0;
}

int product_call_tx_gate_preflight(struct sip_product_tx_dispatcher *d,
				   struct udp_sock *us, const struct sa *dst,
				   const struct mbuf *mb)
{
	if (!d)
		return EACCES;

	return product_call_tx_gate_preflight_block(&d->gate, us, dst, mb);
}

int product_call_tx_gate_complete(struct sip_product_tx_dispatcher *d,
				  struct udp_sock *us, int send_error)
{
	if (!d)
		return EPROTO;

	return product_call_tx_gate_complete_block(&d->gate, us, send_error);
}

void product_call_tx_gate_clear_staged(struct sip_product_tx_dispatcher *d)
{
	if (d)
		product_call_tx_gate_clear_staged_block(&d->gate);
}
