/*
 * Event sockets.  The socket's request listener takes NOTIFYs for our
 * subscriptions and SUBSCRIBE/REFER requests; an in-dialog one that no
 * subscription matches is answered 481 here.  Listeners see a request in
 * the order they were created, so a listener that must see in-dialog
 * NOTIFYs before this socket answers them is created before it.
 */
#include <string.h>
#include "sipevent.h"

static bool request_handler(const struct sip_msg *msg, void *arg)
{
	struct sipevent_sock *sock = arg;

	if (!pl_strcmp(&msg->met, "NOTIFY")) {
		sipsub_notify_recv(sock, msg);
		return true;
	}

	if (pl_strcmp(&msg->met, "SUBSCRIBE") && pl_strcmp(&msg->met, "REFER"))
		return false;

	if (pl_isset(&msg->to.tag)) {
		struct sipnot *not = sipnot_find(sock, msg);

		if (!not || not ->terminated) {
			(void)sip_reply(sock->sip, msg, 481,
					"Subscription Does Not Exist");
			return true;
		}

		/* a refresh or an unsubscribe of a live subscription */
		if (!pl_strcmp(&msg->met, "SUBSCRIBE")) {
			uint32_t expires = pl_isset(&msg->expires)
						   ? pl_u32(&msg->expires)
						   : 0;

			(void)sipnot_reply(not, msg, 200, "OK");
			sipnot_refresh(not, expires);
			return true;
		}

		(void)sip_reply(sock->sip, msg, 481,
				"Subscription Does Not Exist");
		return true;
	}

	if (sock->subh && sock->subh(msg, sock->arg))
		return true;

	return false;
}

static void sock_destructor(void *arg)
{
	struct sipevent_sock *sock = arg;

	mem_deref(sock->lsnr);
	hash_flush(sock->ht_not);
	hash_flush(sock->ht_sub);
	mem_deref(sock->ht_not);
	mem_deref(sock->ht_sub);
}

int sipevent_listen(struct sipevent_sock **sockp, struct sip *sip,
		    uint32_t htsize_not, uint32_t htsize_sub,
		    sipevent_subscribe_h *subh, void *arg)
{
	struct sipevent_sock *sock;
	int err;

	if (!sockp || !sip || !htsize_not || !htsize_sub)
		return EINVAL;

	sock = mem_zalloc(sizeof(*sock), sock_destructor);
	if (!sock)
		return ENOMEM;

	sock->sip = sip;
	sock->subh = subh;
	sock->arg = arg;

	err = hash_alloc(&sock->ht_not, htsize_not);
	if (!err)
		err = hash_alloc(&sock->ht_sub, htsize_sub);
	if (!err)
		err = sip_listen(&sock->lsnr, sip, true, request_handler, sock);

	if (err)
		mem_deref(sock);
	else
		*sockp = sock;

	return err;
}

static bool sub_cmp(struct le *le, void *arg)
{
	const struct sipsub *sub = le->data;
	const struct sipevent_event *evt = ((void **)arg)[1];
	const struct sip_msg *msg = ((void **)arg)[0];

	if (!sip_dialog_cmp(sub->dlg, msg))
		return false;

	if (pl_strcasecmp(&evt->event, "refer"))
		return false;

	/* RFC 3515: the id is the CSeq number of the REFER */
	return !pl_isset(&evt->id) || pl_u32(&evt->id) == sub->id;
}

struct sipsub *sipsub_find(struct sipevent_sock *sock,
			   const struct sip_msg *msg,
			   const struct sipevent_event *evt)
{
	void *args[2] = {(void *)msg, (void *)evt};

	return list_ledata(hash_lookup(
		sock->ht_sub, hash_joaat_pl(&msg->callid), sub_cmp, args));
}

static bool not_cmp(struct le *le, void *arg)
{
	const struct sipnot *not = le->data;

	return sip_dialog_cmp(not ->dlg, arg);
}

struct sipnot *sipnot_find(struct sipevent_sock *sock,
			   const struct sip_msg *msg)
{
	return list_ledata(hash_lookup(sock->ht_not,
				       hash_joaat_pl(&msg->callid), not_cmp,
				       (void *)msg));
}
