// The session-connect interposer of the user-agent test programs
// (linked with --wrap=sipsess_connect): the real function, and the one
// forwarding step every interposer here takes.  The call module's header
// lines are not passed on, like the product's interposer does.
#pragma once

#include <re.h>

#define ZT_SIPSESS_CONNECT_PARAMS                                              \
	struct sipsess **sessp, struct sipsess_sock *sock, const char *to_uri, \
		const char *from_name, const char *from_uri,                   \
		const char *cuser, const char *routev[], uint32_t routec,      \
		const char *ctype, sip_auth_h *authh, void *aarg, bool aref,   \
		const char *callid, sipsess_desc_h *desch,                     \
		sipsess_offer_h *offerh, sipsess_answer_h *answerh,            \
		sipsess_progr_h *progrh, sipsess_estab_h *estabh,              \
		sipsess_info_h *infoh, sipsess_refer_h *referh,                \
		sipsess_close_h *closeh, void *arg, const char *fmt, ...

extern "C" int __real_sipsess_connect(ZT_SIPSESS_CONNECT_PARAMS);

// Calls the real function on the given socket without header lines.
#define ZT_SIPSESS_CONNECT_FORWARD(use_sock)                                   \
	__real_sipsess_connect(sessp, (use_sock), to_uri, from_name, from_uri, \
			       cuser, routev, routec, ctype, authh, aarg,      \
			       aref, callid, desch, offerh, answerh, progrh,   \
			       estabh, infoh, referh, closeh, arg, nullptr)
