// The live dialogs the wire trace's dialog observation compares against:
// the calls of every user agent, then the blind transfer's dialog, then the
// consultation's closing dialog. Read on the SIP worker only, where these
// records live; anywhere else there is no live dialog to compare with.
#include "sip_core_baresip_product.hpp"
#include "sip_core_baresip_trace.h"

#include <cstring>

#include <zintaro/sip_core.h>

namespace {

bool same_callid(const struct sip_dialog *dlg, const char *callid,
		 size_t length)
{
	if (dlg == nullptr)
		return false;
	const char *own = sip_dialog_callid(dlg);
	return own != nullptr && std::strlen(own) == length &&
	       std::memcmp(own, callid, length) == 0;
}

const struct sip_dialog *live_dialog(const char *callid, size_t length)
{
	for (struct le *le = list_head(uag_list()); le != nullptr;
	     le = le->next) {
		const auto *ua = static_cast<const struct ua *>(le->data);
		for (struct le *c = list_head(ua_calls(ua)); c != nullptr;
		     c = c->next) {
			const struct sip_dialog *dlg = call_product_dialog_v1(
				static_cast<const struct call *>(c->data));
			if (same_callid(dlg, callid, length))
				return dlg;
		}
	}
	if (same_callid(blind.dialog, callid, length))
		return blind.dialog;
	if (same_callid(consult.closing_dialog, callid, length))
		return consult.closing_dialog;
	return nullptr;
}

// Copies text into 1024 bytes; false when it needs more.
bool copy_uri(char out[1024], const char *text)
{
	const size_t n = text != nullptr ? std::strlen(text) : 0;
	if (n >= 1024)
		return false;
	if (n != 0)
		std::memcpy(out, text, n);
	out[n] = '\0';
	return true;
}

} // namespace

bool z198_live_dialog_find(const char *callid, size_t callid_length,
			   char target[1024], bool *target_fits,
			   char next_hop[1024], bool *next_hop_fits)
{
	if (callid == nullptr || target == nullptr || next_hop == nullptr ||
	    target_fits == nullptr || next_hop_fits == nullptr ||
	    re_thread_check(false) != 0)
		return false;
	const struct sip_dialog *dlg = live_dialog(callid, callid_length);
	if (dlg == nullptr)
		return false;
	*target_fits = copy_uri(target, sip_dialog_uri(dlg));
	next_hop[0] = '\0';
	*next_hop_fits = true;
	const struct uri *route = sip_dialog_route(dlg);
	if (route != nullptr && pl_isset(&route->scheme)) {
		char *printed = nullptr;
		if (re_sdprintf(&printed, "%H", uri_encode, route) != 0)
			*next_hop_fits = false;
		else
			*next_hop_fits = copy_uri(next_hop, printed);
		if (printed != nullptr)
			sip_core_secure_clear(printed, std::strlen(printed));
		mem_deref(printed);
	}
	return true;
}
