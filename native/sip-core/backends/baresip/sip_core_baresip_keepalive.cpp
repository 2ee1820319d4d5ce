// Registrar keepalive and path probe, quiet mode after a timed-out
// registration, CRLF keepalives of the extra accounts, registration
// results and diagnostics, and the registrar's Date.
//
// Probes and CRLFs go straight onto duplicates of the REGISTER sockets
// with the plain sendto: they pass neither the SIP transport nor the
// socket interposers, so no observer ever sees them.
#include "sip_core_baresip_api.h"
#include "sip_core_baresip_operator.hpp"
#include "sip_core_baresip_product.hpp"
#include "sip_core_baresip_trace.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <string_view>
#include <unistd.h>

#include <re_httpauth.h>
#include <zintaro/sip_core.h>

// Probes and keepalive CRLFs leave through the real sendto: the library
// is linked with sendto wrapped, and the observers must not see them.
// One out-of-line function, so the link check can tell it apart.
extern "C" __attribute__((noinline)) ssize_t product_keepalive_sendto(
	int fd, const void *buf, size_t len, const struct sockaddr *to,
	socklen_t tolen)
{
	return __real_sendto(fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL, to,
			     tolen);
}

namespace {

constexpr uint64_t kKeepaliveMs = 25000;
constexpr uint64_t kFirstProbeWaitMs = 5000;
constexpr uint64_t kSecondProbeWaitMs = 1500;
constexpr uint64_t kRecentProbeMs = 20000;
constexpr uint64_t kBackoffMs[] = {15000, 30000, 60000, 120000, 300000};
constexpr uint32_t kLastRetryIndex = 4;
constexpr int32_t kPathUnreachable = -17;
constexpr int32_t kTimedOut = -15;
constexpr int32_t kNoDestination = -16;
constexpr int32_t kOtherFailure = -7;
constexpr uint32_t kMappedRegisterFail = 3;
constexpr int kEauth = 217;

struct tmr extra_timer;
bool extra_timer_initialized = false;

sip_core_baresip_real_context &ctx()
{
	return real_context;
}

std::string_view view(const struct pl &p)
{
	return p.p != nullptr ? std::string_view(p.p, p.l) : std::string_view();
}

// An IPv4 or IPv6 destination of a usable length.
bool destination_usable(const struct sockaddr *to, socklen_t tolen)
{
	if (to == nullptr || tolen > 128)
		return false;
	if (to->sa_family == AF_INET)
		return tolen >= 16;
	if (to->sa_family == AF_INET6)
		return tolen >= 28;
	return false;
}

bool same_address(const struct sockaddr_storage &a, socklen_t alen,
		  const struct sockaddr_storage &b, socklen_t blen)
{
	if (alen == 0 || blen == 0 || a.ss_family != b.ss_family)
		return false;
	if (a.ss_family == AF_INET) {
		const auto &x = reinterpret_cast<const sockaddr_in &>(a);
		const auto &y = reinterpret_cast<const sockaddr_in &>(b);
		return x.sin_port == y.sin_port &&
		       x.sin_addr.s_addr == y.sin_addr.s_addr;
	}
	if (a.ss_family == AF_INET6) {
		const auto &x = reinterpret_cast<const sockaddr_in6 &>(a);
		const auto &y = reinterpret_cast<const sockaddr_in6 &>(b);
		return x.sin6_port == y.sin6_port &&
		       std::memcmp(&x.sin6_addr, &y.sin6_addr,
				   sizeof(x.sin6_addr)) == 0;
	}
	return false;
}

// Decodes a datagram as a SIP message; the caller releases it.
struct sip_msg *decode(const uint8_t *packet, size_t size)
{
	struct mbuf *mb = mbuf_alloc(size);
	if (mb == nullptr)
		return nullptr;
	struct sip_msg *msg = nullptr;
	if (mbuf_write_mem(mb, packet, size) == 0) {
		mb->pos = 0;
		if (sip_msg_decode(&msg, mb) != 0)
			msg = nullptr;
	}
	mem_deref(mb);
	return msg;
}

// "0", however many zeros: a binding's expiry that removes it.
bool zero_seconds(const struct pl &v)
{
	if (v.p == nullptr || v.l == 0)
		return false;
	for (size_t i = 0; i < v.l; ++i)
		if (v.p[i] != '0')
			return false;
	return true;
}

// A Contact that stays bound: its own expires parameter, or else the
// request's Expires header, is not zero. A Contact we cannot read counts as
// bound, as a REGISTER without expiry does.
bool contact_stays_bound(const struct sip_hdr *hdr, const struct sip_msg *msg,
			 void *)
{
	if (pl_strcmp(&hdr->val, "*") == 0)
		return false;
	struct sip_addr addr {};
	if (sip_addr_decode(&addr, &hdr->val) != 0)
		return true;
	struct pl expires {};
	if (msg_param_decode(&addr.params, "expires", &expires) == 0)
		return !zero_seconds(expires);
	return !pl_isset(&msg->expires) || !zero_seconds(msg->expires);
}

// An unregistration: a REGISTER whose every Contact leaves with expiry 0
// (or the "*" Contact). It proves no path for a registration and must not
// be learned as one; a REGISTER without Contact only asks and counts as
// a registration's.
bool register_removes_binding(const struct sip_msg *msg)
{
	return msg->req && sip_msg_hdr_count(msg, SIP_HDR_CONTACT) > 0 &&
	       sip_msg_hdr_apply(msg, true, SIP_HDR_CONTACT,
				 contact_stays_bound, nullptr) == nullptr;
}

bool text_store(char *dst, size_t cap, std::string_view v)
{
	if (v.empty() || v.size() >= cap)
		return false;
	std::memset(dst, 0, cap);
	std::memcpy(dst, v.data(), v.size());
	return true;
}

void probe_trace(const char *event, uint32_t attempt, unsigned code,
		 size_t bytes, uint64_t elapsed)
{
	struct timespec now {};
	if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
		return;
	char line[192];
	const int n = std::snprintf(
		line, sizeof(line),
		"%lld.%03ld OPTIONS_PROBE event=%s attempt=%u code=%u "
		"bytes=%zu elapsed_ms=%llu\n",
		static_cast<long long>(now.tv_sec), now.tv_nsec / 1000000L,
		event, attempt, code, bytes,
		static_cast<unsigned long long>(elapsed));
	if (n > 0 && static_cast<size_t>(n) < sizeof(line))
		z003_trace_line_write(line, static_cast<size_t>(n));
}

void timer_handler(void *arg);

void arm(uint64_t delay)
{
	auto &c = ctx();
	if (c.product_keepalive_timer_initialized == 0) {
		tmr_init(&c.product_keepalive_timer);
		c.product_keepalive_timer_initialized = 1;
	}
	tmr_start(&c.product_keepalive_timer, delay, timer_handler, nullptr);
}

// 25 s after the last first probe, at the earliest now.
void arm_after_last_probe()
{
	const auto &c = ctx();
	const uint64_t now = product_boottime_ms();
	const uint64_t due = c.product_keepalive_last_send_boottime_ms +
			     kKeepaliveMs;
	arm(due > now ? due - now : 0);
}

bool ua_in_call(struct ua *ua)
{
	return ua != nullptr && !list_isempty(ua_calls(ua));
}

uint64_t random64()
{
	return (static_cast<uint64_t>(rand_u32()) << 32) | rand_u32();
}

void probe_send(uint32_t attempt)
{
	auto &c = ctx();
	const uint64_t token = random64();
	(void)std::snprintf(c.product_probe_call_id,
			    sizeof(c.product_probe_call_id),
			    "path-%016" PRIx64 "%016" PRIx64, token,
			    random64());
	char text[2048];
	const int n =
		std::snprintf(text, sizeof(text),
			      "OPTIONS %s SIP/2.0\r\n"
			      "Via: %s;branch=z9hG4bK-%016" PRIx64 ";rport\r\n"
			      "Max-Forwards: 70\r\n"
			      "From: %s\r\n"
			      "To: <%s>\r\n"
			      "Call-ID: %s\r\n"
			      "CSeq: 1 OPTIONS\r\n"
			      "Content-Length: 0\r\n\r\n",
			      c.product_probe_uri, c.product_probe_via, token,
			      c.product_probe_from, c.product_probe_uri,
			      c.product_probe_call_id);
	const uint64_t now = product_boottime_ms();
	c.product_probe_attempt = attempt;
	c.product_probe_sent_ms = now;
	if (attempt == 1)
		c.product_keepalive_last_send_boottime_ms = now;
	size_t sent = 0;
	if (n > 0 && static_cast<size_t>(n) < sizeof(text)) {
		const ssize_t r = product_keepalive_sendto(
			c.product_keepalive_socket_fd, text,
			static_cast<size_t>(n),
			reinterpret_cast<const struct sockaddr *>(
				&c.product_keepalive_destination),
			c.product_keepalive_destination_length);
		sent = r > 0 ? static_cast<size_t>(r) : 0;
		++c.product_keepalive_packets;
	}
	const bool whole = n > 0 && sent == static_cast<size_t>(n);
	probe_trace(whole ? "TX" : "SEND_ERROR", attempt, 0, sent, 0);
	sip_core_secure_clear(text, sizeof(text));
	arm(attempt == 1 ? kFirstProbeWaitMs : kSecondProbeWaitMs);
}

void keepalive_send(bool suppress_recent)
{
	auto &c = ctx();
	if (c.product_keepalive_active == 0 ||
	    c.product_keepalive_socket_seen == 0 ||
	    c.product_probe_quiet_action != 0 || c.product_probe_attempt != 0)
		return;
	if (suppress_recent && c.product_keepalive_last_send_boottime_ms != 0 &&
	    product_boottime_ms() - c.product_keepalive_last_send_boottime_ms <
		    kRecentProbeMs)
		return;
	if (c.product_probe_ua == nullptr || ua_in_call(c.product_probe_ua)) {
		arm(kKeepaliveMs);
		return;
	}
	probe_send(1);
}

void report_path_failure()
{
	auto &c = ctx();
	latest_register_response_code.store(0);
	latest_registration_result.store(kPathUnreachable);
	if (c.event_handler != nullptr)
		c.event_handler(c.event_argument, kMappedRegisterFail,
				c.product_probe_ua);
}

void timer_handler(void *)
{
	auto &c = ctx();
	if (c.product_keepalive_active == 0)
		return;
	if (c.product_probe_quiet_action == 1) {
		c.product_probe_quiet_action = 0;
		c.product_probe_quiet_stopping = true;
		ua_stop_register(c.product_probe_ua);
		c.product_probe_quiet_stopping = false;
		probe_trace("WAIT_FOR_PATH", 0, 0, 0, 0);
		arm(kKeepaliveMs);
		return;
	}
	if (c.product_probe_quiet_action == 2) {
		c.product_probe_quiet_action = 0;
		c.product_keepalive_active = 0;
		probe_trace("PATH_RETURNED_REGISTER", 0, 0, 0, 0);
		if (ua_register(c.product_probe_ua) != 0)
			product_probe_wait_for_path(c.product_probe_ua);
		return;
	}
	if (c.product_probe_ua == nullptr || ua_in_call(c.product_probe_ua)) {
		c.product_probe_attempt = 0;
		arm(kKeepaliveMs);
		return;
	}
	const uint64_t elapsed = product_boottime_ms() -
				 c.product_probe_sent_ms;
	if (c.product_probe_attempt == 1) {
		if (c.product_probe_quiet) {
			probe_trace("QUIET_TIMEOUT", 1, 0, 0, elapsed);
			c.product_probe_attempt = 0;
			arm_after_last_probe();
			return;
		}
		probe_trace("TIMEOUT", 1, 0, 0, elapsed);
		probe_send(2);
		return;
	}
	if (c.product_probe_attempt == 2) {
		probe_trace("PATH_UNREACHABLE", 2, 0, 0, elapsed);
		c.product_keepalive_active = 0;
		c.product_probe_attempt = 0;
		report_path_failure();
		return;
	}
	keepalive_send(false);
}

// --- Extra accounts ---------------------------------------------------------

void extra_tick(void *);

void extra_arm()
{
	if (!extra_timer_initialized) {
		tmr_init(&extra_timer);
		extra_timer_initialized = true;
	}
	tmr_start(&extra_timer, kKeepaliveMs, extra_tick, nullptr);
}

// An entry keeps its user agent until the backend unbinds it, but while
// the library stops the group destroys its agents first, and a late
// unregister answer (or a timer) can come in between: an agent is used
// only while the group still holds it.
bool extra_live(const product_account_entry_t &e)
{
	if (e.id < 2 || e.ua == nullptr)
		return false;
	for (struct le *le = list_head(uag_list()); le != nullptr;
	     le = le->next)
		if (le->data == e.ua)
			return true;
	return false;
}

bool extra_has_destination(const product_account_entry_t &e)
{
	return extra_live(e) && e.keepalive_destination_length != 0 &&
	       e.keepalive_fd >= 0;
}

const struct sockaddr_storage &storage(const product_account_entry_t &e)
{
	return *reinterpret_cast<const struct sockaddr_storage *>(
		e.keepalive_destination);
}

void extra_tick(void *)
{
	const auto &c = ctx();
	bool rearm = false;
	for (size_t i = 0; i < kProductAccounts; ++i) {
		const product_account_entry_t &e = product_accounts[i];
		if (!extra_has_destination(e))
			continue;
		rearm = true;
		if (!ua_isregistered(e.ua))
			continue;
		const socklen_t len =
			static_cast<socklen_t>(e.keepalive_destination_length);
		if (c.product_keepalive_active != 0 &&
		    c.product_keepalive_socket_seen != 0 &&
		    same_address(storage(e), len,
				 c.product_keepalive_destination,
				 c.product_keepalive_destination_length))
			continue;
		bool shared = false;
		for (size_t j = 0; j < i && !shared; ++j) {
			const product_account_entry_t &o = product_accounts[j];
			shared =
				extra_has_destination(o) &&
				ua_isregistered(o.ua) &&
				same_address(
					storage(o),
					static_cast<socklen_t>(
						o.keepalive_destination_length),
					storage(e), len);
		}
		if (shared)
			continue;
		(void)product_keepalive_sendto(
			e.keepalive_fd, "\r\n\r\n", 4,
			reinterpret_cast<const struct sockaddr *>(
				e.keepalive_destination),
			len);
	}
	if (rearm)
		extra_arm();
}

// --- Registration results and diagnostics ------------------------------

// A status at the start of an event text: "NNN" alone or before a blank.
int32_t text_status(const char *text)
{
	if (text == nullptr || text[0] < '1' || text[0] > '6' ||
	    text[1] < '0' || text[1] > '9' || text[2] < '0' || text[2] > '9' ||
	    (text[3] != '\0' && text[3] != ' '))
		return 0;
	return (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
}

bool text_is_errno(const char *text, int err)
{
	char buf[128];
	const char *s = str_error(err, buf, sizeof(buf));
	return text != nullptr && s != nullptr && std::strcmp(text, s) == 0;
}

int text_errno(const char *text)
{
	static const int list[] = {
		EAFNOSUPPORT, ENETUNREACH, EHOSTUNREACH, EADDRNOTAVAIL,
		EADDRINUSE,   ENETDOWN,	   ENOBUFS,	 ENOMEM,
		EIO,	      EINVAL,	   ECONNREFUSED, ECONNRESET,
		EACCES,	      EPERM,	   EPROTO,	 ETIMEDOUT,
		EDESTADDRREQ, ENOENT,	   kEauth,	 EPROTONOSUPPORT,
		ENOTCONN,     EBUSY,	   ECANCELED,	 EAGAIN,
		ENOSYS,	      EBADF,
	};
	for (int err : list)
		if (text_is_errno(text, err))
			return err;
	return 0;
}

void diag_success()
{
	registration_diag.terminal = 1;
	registration_diag.succeeded = true;
	registration_diag.success_ms = product_boottime_ms();
}

void diag_set_nonce(std::string_view nonce)
{
	auto &d = registration_diag;
	const bool differs = d.nonce != nullptr &&
			     std::string_view(d.nonce, d.nonce_size) != nonce;
	d.changed = differs ? "T" : "N";
	char *copy = static_cast<char *>(std::malloc(nonce.size() + 1));
	if (copy == nullptr)
		return;
	std::memcpy(copy, nonce.data(), nonce.size());
	copy[nonce.size()] = '\0';
	product_diag_nonce_release();
	d.nonce = copy;
	d.nonce_size = nonce.size();
}

const char *algorithm_word(const struct pl &a)
{
	if (a.l == 0)
		return "NONE";
	if (pl_strcasecmp(&a, "MD5") == 0)
		return "MD5";
	if (pl_strcasecmp(&a, "MD5-sess") == 0)
		return "MD5_SESS";
	if (pl_strcasecmp(&a, "SHA-256") == 0)
		return "SHA256";
	if (pl_strcasecmp(&a, "SHA-256-sess") == 0)
		return "SHA256_SESS";
	if (pl_strcasecmp(&a, "SHA-512-256") == 0)
		return "SHA512_256";
	return "OTHER";
}

const char *qop_word(const struct pl &q)
{
	if (q.l == 0)
		return "NONE";
	const std::string_view v = view(q);
	if (v == "auth")
		return "AUTH";
	if (v == "auth-int")
		return "AUTH_INT";
	if (v == "auth,auth-int" || v == "auth, auth-int")
		return "BOTH";
	return "OTHER";
}

void diag_challenge(const struct sip_msg *msg)
{
	auto &d = registration_diag;
	const struct sip_hdr *h = sip_msg_hdr(
		msg, msg->scode == 401 ? SIP_HDR_WWW_AUTHENTICATE
				       : SIP_HDR_PROXY_AUTHENTICATE);
	if (h == nullptr)
		return;
	struct httpauth_digest_chall chall {};
	if (httpauth_digest_challenge_decode(&chall, &h->val) != 0) {
		d.algorithm = "OTHER";
		d.qop = "OTHER";
		return;
	}
	if (chall.stale.l == 0)
		d.stale = "NONE";
	else if (pl_strcasecmp(&chall.stale, "true") == 0)
		d.stale = "T";
	else if (pl_strcasecmp(&chall.stale, "false") == 0)
		d.stale = "N";
	else
		d.stale = "OTHER";
	d.algorithm = algorithm_word(chall.algorithm);
	d.qop = qop_word(chall.qop);
	if (chall.nonce.l != 0)
		diag_set_nonce(view(chall.nonce));
}

// The primary account's REGISTER as the registration diagnostics and the
// latest wire code see it.
void diag_wire(bool outgoing, const struct sip_msg *msg)
{
	auto &d = registration_diag;
	const uint32_t id_hash =
		z003_call_id_hash(msg->callid.p, msg->callid.l);
	if (outgoing && msg->req) {
		if (d.terminal != 0) {
			d.challenges = 0;
			d.response_cseq = 0;
			d.response_code = 0;
			d.terminal = 0;
			d.credentials = false;
			d.stale = "NONE";
			d.changed = "NONE";
			d.algorithm = "NONE";
			d.qop = "NONE";
		}
		d.request_seen = true;
		d.request_cseq = msg->cseq.num;
		d.request_call_id = id_hash;
		if (sip_msg_hdr(msg, SIP_HDR_AUTHORIZATION) != nullptr ||
		    sip_msg_hdr(msg, SIP_HDR_PROXY_AUTHORIZATION) != nullptr)
			d.credentials = true;
		latest_register_response_code.store(0);
		return;
	}
	if (outgoing || msg->req || msg->scode < 100 || msg->scode > 699)
		return;
	const bool ours = d.request_seen && msg->cseq.num == d.request_cseq &&
			  id_hash == d.request_call_id;
	if (!ours || msg->scode < 200) {
		latest_register_response_code.store(msg->scode);
		return;
	}
	if (msg->cseq.num == d.response_cseq && msg->scode == d.response_code)
		return;
	d.response_cseq = msg->cseq.num;
	d.response_code = msg->scode;
	d.stale = "NONE";
	d.changed = "NONE";
	d.algorithm = "NONE";
	d.qop = "NONE";
	if (msg->scode == 401 || msg->scode == 407) {
		if (d.challenges != UINT32_MAX)
			++d.challenges;
		diag_challenge(msg);
	}
	latest_register_response_code.store(msg->scode);
}

// The bound extra account whose From user (exactly) and host (without
// regard to case) the message carries.
product_account_entry_t *extra_sender(const struct sip_msg *msg)
{
	for (auto &e : product_accounts) {
		if (!extra_live(e))
			continue;
		const struct account *acc = ua_account(e.ua);
		const struct uri *luri = acc != nullptr ? account_luri(acc)
							: nullptr;
		if (luri != nullptr &&
		    view(msg->from.uri.user) == view(luri->user) &&
		    pl_casecmp(&msg->from.uri.host, &luri->host) == 0)
			return &e;
	}
	return nullptr;
}

} // namespace

// --- Observers of the socket interposers ---------------------------------

product_account_entry_t *product_register_packet_extra(const uint8_t *packet,
						       size_t size)
{
	if (packet == nullptr || size <= 9 ||
	    std::memcmp(packet, "REGISTER ", 9) != 0)
		return nullptr;
	bool any = false;
	for (const auto &e : product_accounts)
		any = any || extra_live(e);
	if (!any)
		return nullptr;
	struct sip_msg *msg = decode(packet, size);
	if (msg == nullptr)
		return nullptr;
	product_account_entry_t *found = extra_sender(msg);
	mem_deref(msg);
	return found;
}

void product_extra_keepalive_note(product_account_entry_t *entry, int fd,
				  const struct sockaddr *to, socklen_t tolen)
{
	if (entry == nullptr || fd < 0 || !destination_usable(to, tolen))
		return;
	const int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
	if (dup < 0)
		return;
	if (entry->keepalive_fd >= 0 && entry->keepalive_destination_length)
		(void)::close(entry->keepalive_fd);
	std::memset(entry->keepalive_destination, 0,
		    sizeof(entry->keepalive_destination));
	std::memcpy(entry->keepalive_destination, to, tolen);
	entry->keepalive_destination_length = tolen;
	entry->keepalive_fd = dup;
	if (!extra_timer_initialized || !tmr_isrunning(&extra_timer))
		extra_arm();
}

void product_keepalive_note_register_socket(int fd, const uint8_t *packet,
					    size_t size,
					    const struct sockaddr *to,
					    socklen_t tolen)
{
	auto &c = ctx();
	if (packet == nullptr || size <= 9 ||
	    std::memcmp(packet, "REGISTER ", 9) != 0 || fd < 0 ||
	    !destination_usable(to, tolen))
		return;
	struct sip_msg *msg = decode(packet, size);
	if (msg == nullptr)
		return;
	// Unregistering must not bring back the probe or quiet mode of a
	// registration: the previous learning stays, and stops with it.
	if (register_removes_binding(msg)) {
		mem_deref(msg);
		return;
	}
	const std::string_view uri = view(msg->ruri);
	const std::string_view from = view(msg->from.val);
	std::string_view via = view(msg->via.val);
	via = via.substr(0, via.find(';'));
	while (!via.empty() && (via.back() == ' ' || via.back() == '\t'))
		via.remove_suffix(1);
	const bool fits = !uri.empty() && uri.size() <= 511 && !from.empty() &&
			  from.size() <= 511 && !via.empty() &&
			  via.size() <= 255;
	if (fits) {
		(void)text_store(c.product_probe_uri,
				 sizeof(c.product_probe_uri), uri);
		(void)text_store(c.product_probe_from,
				 sizeof(c.product_probe_from), from);
		(void)text_store(c.product_probe_via,
				 sizeof(c.product_probe_via), via);
	}
	mem_deref(msg);
	if (!fits)
		return;
	c.product_probe_receive_fd = fd;
	const int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
	if (dup < 0)
		return;
	if (c.product_keepalive_socket_seen != 0)
		(void)::close(c.product_keepalive_socket_fd);
	std::memset(&c.product_keepalive_destination, 0,
		    sizeof(c.product_keepalive_destination));
	std::memcpy(&c.product_keepalive_destination, to, tolen);
	c.product_keepalive_destination_length = tolen;
	c.product_keepalive_socket_fd = dup;
	c.product_keepalive_socket_seen = 1;
}

void product_probe_receive(int fd, const uint8_t *packet, size_t size,
			   const struct sockaddr *from, socklen_t fromlen)
{
	auto &c = ctx();
	if (c.product_keepalive_active == 0 || c.product_probe_attempt == 0 ||
	    c.product_keepalive_socket_seen == 0 ||
	    fd != c.product_probe_receive_fd || packet == nullptr ||
	    size < 12 || std::memcmp(packet, "SIP/2.0 ", 8) != 0 ||
	    from == nullptr || fromlen == 0 ||
	    fromlen > sizeof(struct sockaddr_storage))
		return;
	struct sockaddr_storage source {};
	std::memcpy(&source, from, fromlen);
	if (!same_address(source, fromlen, c.product_keepalive_destination,
			  c.product_keepalive_destination_length))
		return;
	struct sip_msg *msg = decode(packet, size);
	if (msg == nullptr)
		return;
	const bool answer = !msg->req && msg->scode >= 100 &&
			    msg->scode <= 699 &&
			    view(msg->callid) ==
				    std::string_view(c.product_probe_call_id) &&
			    msg->cseq.num == 1 &&
			    pl_strcmp(&msg->cseq.met, "OPTIONS") == 0;
	const unsigned code = msg->scode;
	mem_deref(msg);
	if (!answer)
		return;
	probe_trace("RX", c.product_probe_attempt, code, size,
		    product_boottime_ms() - c.product_probe_sent_ms);
	c.product_probe_attempt = 0;
	if (c.product_probe_quiet &&
	    product_boottime_ms() >= c.product_probe_register_not_before_ms) {
		c.product_probe_quiet_action = 2;
		arm(0);
		return;
	}
	arm_after_last_probe();
}

// --- Lifecycle -----------------------------------------------------------

bool product_keepalive_socket_seen()
{
	return ctx().product_keepalive_socket_seen != 0;
}

bool product_probe_quiet_stopping()
{
	return ctx().product_probe_quiet_stopping;
}

void product_keepalive_start()
{
	auto &c = ctx();
	if (c.product_keepalive_socket_seen == 0 ||
	    c.product_keepalive_active != 0)
		return;
	c.product_keepalive_active = 1;
	arm(kKeepaliveMs);
}

void product_keepalive_stop()
{
	auto &c = ctx();
	c.product_keepalive_active = 0;
	if (c.product_keepalive_timer_initialized != 0)
		tmr_cancel(&c.product_keepalive_timer);
	if (c.product_keepalive_socket_seen != 0)
		(void)::close(c.product_keepalive_socket_fd);
	c.product_keepalive_socket_seen = 0;
	c.product_keepalive_socket_fd = -1;
	c.product_probe_receive_fd = -1;
	sip_core_secure_clear(&c.product_keepalive_destination,
			      sizeof(c.product_keepalive_destination));
	c.product_keepalive_destination_length = 0;
	sip_core_secure_clear(c.product_probe_uri, sizeof(c.product_probe_uri));
	sip_core_secure_clear(c.product_probe_from,
			      sizeof(c.product_probe_from));
	sip_core_secure_clear(c.product_probe_via, sizeof(c.product_probe_via));
	sip_core_secure_clear(c.product_probe_call_id,
			      sizeof(c.product_probe_call_id));
	c.product_probe_attempt = 0;
	c.product_probe_sent_ms = 0;
	c.product_keepalive_last_send_boottime_ms = 0;
	c.product_probe_ua = nullptr;
	c.product_probe_quiet = 0;
	c.product_probe_quiet_stopping = false;
	c.product_probe_quiet_action = 0;
	c.product_probe_register_not_before_ms = 0;
}

void product_probe_wait_for_path(struct ua *ua)
{
	auto &c = ctx();
	c.product_probe_ua = ua;
	c.product_probe_quiet = 1;
	c.product_probe_quiet_action = 1;
	c.product_probe_attempt = 0;
	c.product_probe_register_not_before_ms =
		product_boottime_ms() + kBackoffMs[c.product_probe_retry_index];
	if (c.product_probe_retry_index < kLastRetryIndex)
		++c.product_probe_retry_index;
	c.product_keepalive_active = 1;
	arm(0);
}

void product_extra_keepalive_timer_cancel()
{
	if (extra_timer_initialized)
		tmr_cancel(&extra_timer);
}

void product_extra_keepalives_stop()
{
	product_extra_keepalive_timer_cancel();
	for (auto &e : product_accounts)
		entry_keepalive_close(e);
}

extern "C" int sip_core_baresip_product_keepalive_now_v1(void)
{
	if (extra_timer_initialized && tmr_isrunning(&extra_timer)) {
		tmr_cancel(&extra_timer);
		extra_tick(nullptr);
	}
	const auto &c = ctx();
	if (c.product_keepalive_active == 0 ||
	    c.product_keepalive_socket_seen == 0)
		return -3;
	keepalive_send(true);
	return 0;
}

// --- Results ---------------------------------------------------------------

void product_diag_nonce_release()
{
	auto &d = registration_diag;
	if (d.nonce != nullptr) {
		sip_core_secure_clear(d.nonce,
				      static_cast<uint32_t>(d.nonce_size));
		std::free(d.nonce);
	}
	d.nonce = nullptr;
	d.nonce_size = 0;
}

void registration_diag_terminal(int32_t result)
{
	auto &d = registration_diag;
	d.terminal = 1;
	const long long age =
		d.succeeded ? static_cast<long long>(product_boottime_ms() -
						     d.success_ms)
			    : -1;
	char note[320];
	const int n = std::snprintf(
		note, sizeof(note),
		"REGISTER_FAILURE code=%d prior=%s challenges=%u "
		"credentials=%s stale=%s nonce_changed=%s algorithm=%s qop=%s "
		"start_step=%s errno=%d success_age_ms=%lld",
		result, d.succeeded ? "T" : "N", d.challenges,
		d.credentials ? "T" : "N", d.stale ? d.stale : "NONE",
		d.changed ? d.changed : "N", d.algorithm ? d.algorithm : "NONE",
		d.qop ? d.qop : "NONE", d.start_step, d.start_errno, age);
	if (n > 0 && static_cast<size_t>(n) < sizeof(note))
		sip_core_baresip_note_send(note);
}

void capture_registration_result(enum bevent_ev ev, struct bevent *event)
{
	if (ev != BEVENT_REGISTERING && ev != BEVENT_REGISTER_OK &&
	    ev != BEVENT_REGISTER_FAIL && ev != BEVENT_UNREGISTERING)
		return;
	registration_result_event(
		ev, event != nullptr ? bevent_get_ua(event) : nullptr,
		event != nullptr ? bevent_get_text(event) : nullptr);
}

void registration_result_event(enum bevent_ev ev, struct ua *ua,
			       const char *text)
{
	product_account_entry_t *e = ua != nullptr ? product_account_find(ua)
						   : nullptr;
	if (e != nullptr && e->id >= 2) {
		if (ev == BEVENT_REGISTER_OK || ev == BEVENT_REGISTER_FAIL) {
			const int32_t status = text_status(text);
			e->last_result = status != 0 ? status
					 : ev == BEVENT_REGISTER_OK
						 ? 200
						 : kOtherFailure;
		}
		return;
	}
	if (ev == BEVENT_REGISTERING) {
		latest_registration_result.store(0);
		latest_register_response_code.store(0);
		return;
	}
	if (ev == BEVENT_UNREGISTERING)
		return;
	int32_t result;
	if (ev == BEVENT_REGISTER_OK) {
		const int32_t status = text_status(text);
		result = status >= 200 && status <= 299 ? status : 0;
		diag_success();
	}
	else {
		const uint32_t wire = latest_register_response_code.load();
		const int32_t status = text_status(text);
		if (wire >= 300 && wire <= 699)
			result = static_cast<int32_t>(wire);
		else if (text_is_errno(text, kEauth))
			result = 401;
		else if (text_is_errno(text, ETIMEDOUT))
			result = kTimedOut;
		else if (text_is_errno(text, EDESTADDRREQ) ||
			 text_is_errno(text, ENOENT))
			result = kNoDestination;
		else if (status >= 300 && status <= 699)
			result = status;
		else
			result = kOtherFailure;
		auto &d = registration_diag;
		(void)std::snprintf(d.start_step, sizeof(d.start_step), "%s",
				    "REGISTER");
		d.start_errno = text_errno(text);
		registration_diag_terminal(result);
	}
	latest_registration_result.store(result);
}

extern "C" int32_t sip_core_baresip_registration_result_take(void)
{
	const int32_t result = latest_registration_result.exchange(0);
	const int32_t wire =
		static_cast<int32_t>(latest_register_response_code.exchange(0));
	if ((result >= 200 && result <= 699) ||
	    (result >= kPathUnreachable && result <= kTimedOut))
		return result;
	if (wire >= 200 && wire <= 699)
		return wire;
	return result;
}

extern "C" void sip_core_baresip_registration_result_clear(void)
{
	latest_registration_result.store(0);
	latest_register_response_code.store(0);
}

// --- REGISTER traffic (per-datagram observer) ---------------------------

void product_register_datagram(bool outgoing, const uint8_t *packet,
			       size_t size)
{
	if (packet == nullptr)
		return;
	struct sip_msg *msg = decode(packet, size);
	if (msg == nullptr)
		return;
	if (pl_strcasecmp(&msg->cseq.met, "REGISTER") == 0) {
		product_account_entry_t *extra = extra_sender(msg);
		if (extra != nullptr) {
			internal_extra_register_learn(*extra, outgoing, msg);
		}
		else {
			// An unregistration's answer confirms no public
			// address: the account is no longer registered.
			if (!outgoing || !register_removes_binding(msg))
				internal_register_learn(outgoing, msg);
			diag_wire(outgoing, msg);
		}
	}
	mem_deref(msg);
}

// --- Registrar Date ----------------------------------------------------------

void sip_product_registration_date_v1(struct ua *ua, const struct sip_msg *msg)
{
	if (ua == nullptr || msg == nullptr || msg->req || msg->scode < 200 ||
	    msg->scode > 299 ||
	    pl_strcasecmp(&msg->cseq.met, "REGISTER") != 0 ||
	    !ua_isregistered(ua))
		return;
	const struct account *acc = ua_account(ua);
	const struct uri *luri = acc != nullptr ? account_luri(acc) : nullptr;
	if (luri == nullptr)
		return;
	using namespace operator_settings;
	const std::string_view host = view(luri->host);
	auto host_is = [&](std::string_view want) {
		return host.size() == want.size() &&
		       strncasecmp(host.data(), want.data(), host.size()) == 0;
	};
	if (!host_is(kRegistrarHost) && !host_is(kRegistrarAddress))
		return;
	const product_account_entry_t *e = product_account_find(ua);
	const uint32_t slot = e != nullptr && e->id >= 2 ? e->id : 1;
	bool profile;
	{
		std::lock_guard<std::mutex> lock(internal_settings_lock);
		profile = slot >= 2 ? internal_extra[slot - 2].profile
				    : internal_settings.account.profile;
	}
	if (!profile || sip_msg_hdr_count(msg, SIP_HDR_DATE) != 1)
		return;
	const struct sip_hdr *h = sip_msg_hdr(msg, SIP_HDR_DATE);
	if (h == nullptr || h->val.l != 29)
		return;
	char date[30];
	for (size_t i = 0; i < 29; ++i) {
		const char ch = h->val.p[i];
		if (ch < ' ' || ch > '~')
			return;
		date[i] = ch;
	}
	date[29] = '\0';
	sip_core_baresip_registration_date_send(slot, date);
	sip_core_secure_clear(date, sizeof(date));
}
