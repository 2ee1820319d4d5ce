/*
 * In-dialog requests in flight (PRACK, UPDATE, INFO).
 */
#include "sipsess.h"

/* Takes the place of a missing response handler, so req->resph is never NULL. */
static void internal_resp_handler(int err, const struct sip_msg *msg, void *arg)
{
	(void)err;
	(void)msg;
	(void)arg;
}

static void request_destructor(void *arg)
{
	struct sipsess_request *req = arg;
	struct sipsess *sess = req->sess;

	tmr_cancel(&req->tmr);
	/* Unlinked before the emptiness test below, which must not count this request. */
	list_unlink(&req->le);
	mem_deref(req->ctype);
	mem_deref(req->body);
	mem_deref(req->req);
	if (req->own_arg)
		mem_deref(req->arg);

	/* the last request of a session that ended lets it go */
	if (sess->terminated == 1 && list_isempty(&sess->requestl))
		sipsess_release_wait(sess);
}

/* Callers hold the only reference to the record and drop it when the request finishes. arg stays
   the caller's unless own_arg is set afterwards, so a failure here does not free it. */
int sipsess_request_alloc(struct sipsess_request **reqp, struct sipsess *sess,
			  const char *ctype, struct mbuf *body,
			  sip_resp_h *resph, void *arg)
{
	struct sipsess_request *req;
	int err = 0;

	if (!reqp || !sess || sess->terminated)
		return EINVAL;

	req = mem_zalloc(sizeof(*req), request_destructor);
	if (!req)
		return ENOMEM;

	list_append(&sess->requestl, &req->le, req);
	req->sess = sess;

	if (ctype)
		err = str_dup(&req->ctype, ctype);

	req->body = mem_ref(body);
	req->resph = resph ? resph : internal_resp_handler;
	req->arg = arg;

	if (err)
		mem_deref(req);
	else
		*reqp = req;

	return err;
}
