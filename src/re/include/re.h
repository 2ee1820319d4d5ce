/*
 * Umbrella header of the project's libre overlay.
 *
 * The base modules come from the installed libre; the modules the project
 * replaces (timer, UDP, STUN requests, SIP, sessions, REGISTER client,
 * event subscriptions, digest authentication) are declared by the headers
 * in this folder, so that the installed headers of those modules never
 * reach a compile of project code.  Types shared with the installed
 * objects (struct sa, mbuf, pl, list, struct tmr) keep their layout.
 */
#ifndef ZT_RE_H__
#define ZT_RE_H__

#ifdef __cplusplus
extern "C" {
#endif

#include <re/re_types.h>
#include <re/re_fmt.h>
#include <re/re_mbuf.h>
#include <re/re_msg.h>
#include <re/re_list.h>
#include <re/re_sa.h>
#include <re/re_base64.h>
#include <re/re_conf.h>
#include <re/re_crc32.h>
#include <re/re_dns.h>
#include <re/re_hash.h>
#include <re/re_hmac.h>
#include <re/re_jbuf.h>
#include <re/re_lock.h>
#include <re/re_main.h>
#include <re/re_md5.h>
#include <re/re_mem.h>
#include <re/re_mod.h>
#include <re/re_mqueue.h>
#include <re/re_net.h>
#include <re/re_odict.h>
#include <re/re_json.h>
#include <re/re_rtp.h>
#include <re/re_sdp.h>
#include <re/re_uri.h>
#include <re/re_sys.h>
#include <re/re_telev.h>
#include <re/re_sha.h>

#include "re_tmr.h"
#include "re_udp.h"
#include "re_stun.h"
#include "re_compat.h"
#include "re_compat_runtime.h"

/* Project modules added by later work plug in below. */
#if __has_include("re_sip.h")
#include "re_sip.h"
#endif
#if __has_include("re_httpauth.h")
#include "re_httpauth.h"
#endif
#if __has_include("re_sipevent.h")
#include "re_sipevent.h"
#endif
#if __has_include("re_sipreg.h")
#include "re_sipreg.h"
#endif
#if __has_include("re_sipsess.h")
#include "re_sipsess.h"
#endif

#ifdef __cplusplus
}
#endif

#endif
