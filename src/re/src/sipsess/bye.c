/*
 * BYE sent by this side.  The session stays alive (one reference) until
 * the BYE has an outcome.
 */
#include <string.h>
#include "sipsess.h"

static int bye_send(struct sipsess *sess);

static void bye_resp_handler(int err, const struct sip_msg *msg, void *arg)
{
	struct sipsess *sess = arg;

	if (!err && msg && msg->scode < 200)
		return;

	if (!err && msg && (msg->scode == 401 || msg->scode == 407) &&
	    !sess->peerterm && !sess->product_call_tx_holder &&
	    !sip_request_loops(&sess->ls, msg->scode)) {
		if (!sip_auth_authenticate(sess->auth, msg) && !bye_send(sess))
			return;
	}

	mem_deref(sess);
}

/* A call's BYE goes through the gate with a lease of its own, without
 * authentication or extra header lines. */
static int bye_send_product_call(struct sipsess *sess)
{
	struct sip_product_call_tx_context ctx;
	int err, cerr;

	memset(&ctx, 0, sizeof(ctx));

	err = sip_product_call_tx_context_init(
		sess->sip, &ctx, &sess->product_call_tx_capability,
		SIP_PRODUCT_CALL_TX_ROLE_BYE);
	if (err)
		return err;

	err = sip_drequestf_product_call(&sess->req, sess->sip, true, "BYE",
					 sess->dlg, 0, NULL, NULL,
					 bye_resp_handler, sess, &ctx,
					 "Content-Length: 0\r\n\r\n");

	cerr = sip_product_call_tx_context_close(sess->sip, &ctx);

	return err ? err : cerr;
}

static int bye_send(struct sipsess *sess)
{
	if (sess->product_call_tx_holder)
		return bye_send_product_call(sess);

	return sip_drequestf(&sess->req, sess->sip, true, "BYE", sess->dlg, 0,
			     sess->auth, NULL, bye_resp_handler, sess,
			     "%s"
			     "Content-Length: 0\r\n"
			     "\r\n",
			     sess->close_hdrs ? sess->close_hdrs : "");
}

int sipsess_bye(struct sipsess *sess, bool reset_ls)
{
	if (!sess)
		return EINVAL;

	if (sess->product_call_tx_holder && !sipsess_on_loop_thread())
		return EACCES;

	if (sess->req)
		return EPROTO;

	if (reset_ls)
		sip_loopstate_reset(&sess->ls);

	return bye_send(sess);
}
