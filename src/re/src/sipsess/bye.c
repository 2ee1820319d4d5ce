/*
 * BYE sent by this side.  The session stays alive (one reference) until
 * the BYE has an outcome.
 */
#include "sipsess.h"

static int bye_send(struct sipsess *sess);

static void bye_resp_handler(int err, const struct sip_msg *msg, void *arg)
{
	struct sipsess *sess = arg;

	if (!err && msg && msg->scode < 200)
		return;

	if (!err && msg && (msg->scode == 401 || msg->scode == 407) &&
	    !sess->peerterm && !sip_request_loops(&sess->ls, msg->scode)) {
		if (!sip_auth_authenticate(sess->auth, msg) && !bye_send(sess))
			return;
	}

	mem_deref(sess);
}

static int bye_send(struct sipsess *sess)
{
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

	if (sess->req)
		return EPROTO;

	if (reset_ls)
		sip_loopstate_reset(&sess->ls);

	return bye_send(sess);
}
