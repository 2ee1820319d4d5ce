// Diagnostic notes, the registrar's Date, and the wire trace.
//
// Notes and Date texts go to one handler each, installed by the Java
// bridge; the handler runs with its lock held so that removing it waits
// for a note in flight. The wire trace writes one redacted line per SIP
// datagram into a descriptor that Java owns: no user name, number, host,
// tag, branch, body or credential ever reaches the file.
#include "sip_core_baresip_api.h"
#include "sip_core_baresip_trace.h"
#include "sip_core_baresip_ascii.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include <zintaro/sip_core.h>

#include "sip_core_baresip_trace_state.hpp"

std::mutex z003_trace_lock;
int z003_trace_fd = -1;
uint32_t z003_trace_failed = 0;

namespace {

// --- Note and Date channels ------------------------------------------------------

std::mutex registration_diag_lock;
sip_core_baresip_note_h registration_failure_handler = nullptr;
void *registration_failure_context = nullptr;

std::mutex registration_date_lock;
sip_core_baresip_registration_date_h registration_date_handler = nullptr;
void *registration_date_context = nullptr;

// --- Trace state, all under z003_trace_lock ---------------------------------------

uint32_t z005_invite_call_id_hash = 0;
uint32_t z005_invite_cseq = 0;
uint32_t z005_invite_final_seen = 0;
uint32_t z005_invite_ack_seen = 0;
uint32_t z005_uas_invite_seen = 0;
uint32_t z005_uas_busy_seen = 0;
uint32_t z005_uas_ack_seen = 0;

constexpr size_t kFirstLineMax = 255;
constexpr size_t kLineBuffer = 512;

void reset_invite_tracker()
{
	z005_invite_call_id_hash = 0;
	z005_invite_cseq = 0;
	z005_invite_final_seen = 0;
	z005_invite_ack_seen = 0;
	z005_uas_invite_seen = 0;
	z005_uas_busy_seen = 0;
	z005_uas_ack_seen = 0;
}

bool is_upper_token(char c)
{
	return (c >= 'A' && c <= 'Z') || c == '-';
}
using product_ascii::iequals;
using product_ascii::is_digit;
using product_ascii::lower;

bool istarts_with(std::string_view s, std::string_view prefix)
{
	return s.size() >= prefix.size() &&
	       iequals(s.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view v)
{
	while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
		v.remove_prefix(1);
	while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
		v.remove_suffix(1);
	return v;
}

const char *reason_phrase(unsigned code)
{
	switch (code) {
	case 100:
		return "Trying";
	case 180:
		return "Ringing";
	case 181:
		return "Call Is Being Forwarded";
	case 182:
		return "Queued";
	case 183:
		return "Session Progress";
	case 200:
		return "OK";
	case 400:
		return "Bad Request";
	case 401:
		return "Unauthorized";
	case 403:
		return "Forbidden";
	case 404:
		return "Not Found";
	case 405:
		return "Method Not Allowed";
	case 407:
		return "Proxy Authentication Required";
	case 408:
		return "Request Timeout";
	case 480:
		return "Temporarily Unavailable";
	case 481:
		return "Call Does Not Exist";
	case 482:
		return "Loop Detected";
	case 483:
		return "Too Many Hops";
	case 484:
		return "Address Incomplete";
	case 486:
		return "Busy Here";
	case 487:
		return "Request Terminated";
	case 488:
		return "Not Acceptable Here";
	case 500:
		return "Server Internal Error";
	case 501:
		return "Not Implemented";
	case 502:
		return "Bad Gateway";
	case 503:
		return "Service Unavailable";
	case 504:
		return "Server Time-out";
	case 600:
		return "Busy Everywhere";
	case 603:
		return "Decline";
	case 604:
		return "Does Not Exist Anywhere";
	case 606:
		return "Not Acceptable";
	default:
		return "Unknown";
	}
}

// The shape of a datagram's first line.
struct FirstLine {
	std::string_view line; // without its line end
	bool response = false;
	std::string_view method; // requests
	std::string_view uri;	 // requests
};

// Steps 1 and 2 of the observer: false for anything that is not a SIP
// message (RTP, STUN, keepalive line ends), which is ignored silently.
bool sip_shaped(std::string_view packet, FirstLine &out)
{
	if (packet.size() <= 11)
		return false;
	size_t end = 0;
	while (end < packet.size() && end < 256 && packet[end] != '\r' &&
	       packet[end] != '\n')
		++end;
	if (end >= packet.size() || end >= 256)
		return false;
	out.line = packet.substr(0, end);
	if (out.line.substr(0, 8) == "SIP/2.0 ") {
		out.response = true;
		return true;
	}
	size_t m = 0;
	while (m < out.line.size() && is_upper_token(out.line[m]))
		++m;
	if (m == 0 || m >= out.line.size() || out.line[m] != ' ')
		return false;
	constexpr std::string_view kVersion = " SIP/2.0";
	if (out.line.size() < m + 1 + kVersion.size() + 1)
		return false;
	if (out.line.substr(out.line.size() - kVersion.size()) != kVersion)
		return false;
	const std::string_view uri = out.line.substr(
		m + 1, out.line.size() - kVersion.size() - (m + 1));
	if (uri.empty() || uri.find(' ') != std::string_view::npos)
		return false;
	out.method = out.line.substr(0, m);
	out.uri = uri;
	return true;
}

bool append(char *out, size_t &at, std::string_view text)
{
	if (at + text.size() > kFirstLineMax)
		return false;
	std::memcpy(out + at, text.data(), text.size());
	at += text.size();
	out[at] = '\0';
	return true;
}

// The first line with everything that names a party replaced: responses
// keep only the status code and the code's own reason phrase, requests
// keep the method and the scheme of their URI.
bool z003_first_line(const FirstLine &first, bool outgoing,
		     char out[kFirstLineMax + 1])
{
	size_t at = 0;
	out[0] = '\0';
	if (first.response) {
		const std::string_view l = first.line;
		if (l.size() < 12 || !is_digit(l[8]) || !is_digit(l[9]) ||
		    !is_digit(l[10]) || l[11] != ' ')
			return false;
		const unsigned code = static_cast<unsigned>(
			(l[8] - '0') * 100 + (l[9] - '0') * 10 + (l[10] - '0'));
		return append(out, at, l.substr(0, 12)) &&
		       append(out, at, reason_phrase(code));
	}
	if (!append(out, at, first.method) || !append(out, at, " "))
		return false;
	const std::string_view uri = first.uri;
	size_t scheme = 0;
	if (uri.size() >= 4 && istarts_with(uri, "sip:"))
		scheme = 4;
	else if (uri.size() >= 5 && istarts_with(uri, "sips:"))
		scheme = 5;
	if (uri.size() < 4 || scheme == 0)
		return append(out, at, "<uri>") && append(out, at, " SIP/2.0");

	const size_t at_sign = uri.find('@');
	const size_t checked = at_sign == std::string_view::npos ? uri.size()
								 : at_sign;
	for (size_t i = 0; i < checked; ++i)
		if (uri[i] < '!' || uri[i] > '~')
			return false;
	if (!append(out, at, uri.substr(0, scheme)))
		return false;
	bool ok;
	if (at_sign != std::string_view::npos) {
		const bool incoming_invite = !outgoing &&
					     first.method == "INVITE";
		ok = append(out, at,
			    incoming_invite ? "<user>@<self>"
					    : "<user>@<peer>");
	}
	else {
		const std::string_view rest = uri.substr(scheme);
		const bool host = rest.find(':') != std::string_view::npos ||
				  rest.find('.') != std::string_view::npos;
		ok = append(out, at, host ? "<peer>" : "<user>");
	}
	return ok && append(out, at, " SIP/2.0");
}

// The value of the first header line whose name equals one of the names
// (without regard to case), trimmed; empty when absent. Scans from the
// second line to the first empty line; folded lines are not joined.
std::string_view z003_header_value(std::string_view packet,
				   std::string_view name,
				   std::string_view alt = {})
{
	size_t pos = packet.find('\n');
	while (pos != std::string_view::npos && pos + 1 < packet.size()) {
		const size_t start = pos + 1;
		size_t end = packet.find('\n', start);
		if (end == std::string_view::npos)
			end = packet.size();
		std::string_view line = packet.substr(start, end - start);
		if (!line.empty() && line.back() == '\r')
			line.remove_suffix(1);
		if (line.empty())
			break;
		const size_t colon = line.find(':');
		if (colon != std::string_view::npos) {
			const std::string_view n = line.substr(0, colon);
			if (iequals(n, name) ||
			    (!alt.empty() && iequals(n, alt))) {
				const std::string_view v =
					trim(line.substr(colon + 1));
				if (!v.empty())
					return v;
				return {};
			}
		}
		pos = end;
	}
	return {};
}

// "<digits> <method>" from a CSeq value: 1 to 20 digits, blanks, then a
// method of 1 to 16 characters that runs to the end of the value.
bool cseq_text(std::string_view value, char out[48], std::string_view &digits,
	       std::string_view &method)
{
	size_t d = 0;
	while (d < value.size() && is_digit(value[d]))
		++d;
	if (d == 0 || d > 20)
		return false;
	size_t b = d;
	while (b < value.size() && (value[b] == ' ' || value[b] == '\t'))
		++b;
	if (b == d)
		return false;
	const std::string_view m = value.substr(b);
	if (m.empty() || m.size() > 16)
		return false;
	for (char c : m)
		if (!is_upper_token(c))
			return false;
	digits = value.substr(0, d);
	method = m;
	// 20 digits, a blank and 16 characters always fit
	(void)std::snprintf(out, 48, "%.*s %.*s",
			    static_cast<int>(digits.size()), digits.data(),
			    static_cast<int>(method.size()), method.data());
	return true;
}

uint32_t fnv1a(std::string_view v)
{
	uint32_t h = 0x811c9dc5u;
	for (unsigned char c : v) {
		h ^= c;
		h *= 16777619u;
	}
	return h;
}

bool parse_u32(std::string_view digits, uint32_t &out)
{
	uint64_t v = 0;
	for (char c : digits) {
		v = v * 10 + static_cast<uint64_t>(c - '0');
		if (v > UINT32_MAX)
			return false;
	}
	out = static_cast<uint32_t>(v);
	return true;
}

struct Observed {
	bool outgoing;
	bool response;
	unsigned status;
	uint32_t hash;
	uint32_t cseq;
	std::string_view method; // CSeq method
};

// Follows the one traced INVITE transaction; called under the trace lock.
void track_invite(const Observed &o)
{
	const bool matches = o.hash == z005_invite_call_id_hash &&
			     o.cseq == z005_invite_cseq;
	const bool invite = o.method == "INVITE";
	const bool ack = o.method == "ACK";
	if (o.outgoing && !o.response && invite) {
		z005_invite_call_id_hash = o.hash;
		z005_invite_cseq = o.cseq;
		z005_invite_final_seen = 0;
		z005_invite_ack_seen = 0;
		z005_uas_invite_seen = 0;
		z005_uas_busy_seen = 0;
		z005_uas_ack_seen = 0;
	}
	else if (!o.outgoing && o.response && o.status >= 200 && invite &&
		 matches) {
		z005_invite_final_seen = 1;
	}
	else if (z005_invite_final_seen && o.outgoing && !o.response && ack &&
		 matches) {
		z005_invite_ack_seen = 1;
	}
	else if (!o.outgoing && !o.response && invite && matches) {
		z005_uas_invite_seen = 1;
		z005_uas_busy_seen = 0;
		z005_uas_ack_seen = 0;
	}
	else if (z005_uas_invite_seen && o.outgoing && o.response &&
		 o.status == 486 && invite && matches) {
		z005_uas_busy_seen = 1;
	}
	else if (z005_uas_busy_seen && !o.response && ack && matches) {
		z005_uas_ack_seen = 1;
	}
}

void mark_failed_if_attached()
{
	std::lock_guard<std::mutex> lock(z003_trace_lock);
	if (z003_trace_fd >= 0)
		z003_trace_failed = 1;
}

// Installs a handler; a removal counts only when it names the context the
// handler was installed with.
template <typename Handler>
void install_handler(std::mutex &lock, Handler &slot, void *&slot_context,
		     Handler handler, void *context)
{
	std::lock_guard<std::mutex> guard(lock);
	if (handler != nullptr) {
		slot = handler;
		slot_context = context;
	}
	else if (context == slot_context) {
		slot = nullptr;
		slot_context = nullptr;
	}
}

} // namespace

extern "C" {

void sip_core_baresip_registration_failure_handler(
	sip_core_baresip_note_h handler, void *context)
{
	install_handler(registration_diag_lock, registration_failure_handler,
			registration_failure_context, handler, context);
}

void sip_core_baresip_registration_date_handler(
	sip_core_baresip_registration_date_h handler, void *context)
{
	install_handler(registration_date_lock, registration_date_handler,
			registration_date_context, handler, context);
}

void sip_core_baresip_note_send(const char *line)
{
	if (line == nullptr)
		return;
	std::lock_guard<std::mutex> lock(registration_diag_lock);
	if (registration_failure_handler != nullptr)
		registration_failure_handler(line,
					     registration_failure_context);
}

void sip_core_baresip_registration_date_send(uint32_t account_slot,
					     const char *date)
{
	if (date == nullptr)
		return;
	std::lock_guard<std::mutex> lock(registration_date_lock);
	if (registration_date_handler != nullptr)
		registration_date_handler(account_slot, date,
					  registration_date_context);
}

bool z003_write_all(int fd, const char *line, size_t size)
{
	size_t done = 0;
	while (done < size) {
		const ssize_t n = write(fd, line + done, size - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			z003_trace_failed = 1;
			return false;
		}
		done += static_cast<size_t>(n);
	}
	return true;
}

uint32_t z003_call_id_hash(const char *text, size_t size)
{
	return text != nullptr ? fnv1a(std::string_view(text, size)) : 0;
}

void z003_trace_line_write(const char *line, size_t size)
{
	if (line == nullptr)
		return;
	std::lock_guard<std::mutex> lock(z003_trace_lock);
	if (z003_trace_fd >= 0)
		(void)z003_write_all(z003_trace_fd, line, size);
}

int sip_core_baresip_z003_trace_fd_set(int fd)
{
	if (fd < -1)
		return EINVAL;
	if (fd == -1) {
		std::lock_guard<std::mutex> lock(z003_trace_lock);
		if (z003_trace_fd >= 0 && fsync(z003_trace_fd) != 0)
			z003_trace_failed = 1;
		const int result = z003_trace_failed != 0 ? EIO : 0;
		z003_trace_fd = -1;
		z003_trace_failed = 0;
		z003_samples_reset(true);
		return result;
	}

	// Only a file that nobody else may read: the trace is redacted, but
	// it still shows when and with whom this user talks.
	struct stat st {};
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
	    st.st_uid != getuid() || (st.st_mode & 07777) != 0600)
		return EACCES;
	const int flags = fcntl(fd, F_GETFL);
	if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
		return EACCES;

	std::lock_guard<std::mutex> lock(z003_trace_lock);
	if (z003_trace_fd >= 0)
		return EBUSY;
	z003_trace_fd = fd;
	z003_trace_failed = 0;
	reset_invite_tracker();
	z003_samples_reset(false);
	return 0;
}

int sip_core_baresip_z005_invite_transaction_complete(void)
{
	std::lock_guard<std::mutex> lock(z003_trace_lock);
	if (z003_trace_fd < 0 || z005_invite_call_id_hash == 0 ||
	    !z005_invite_final_seen || !z005_invite_ack_seen)
		return 0;
	if (z005_uas_invite_seen && (!z005_uas_busy_seen || !z005_uas_ack_seen))
		return 0;
	return 1;
}

void z003_trace_packet(bool outgoing, const uint8_t *packet, size_t size)
{
	if (packet == nullptr)
		return;
	const std::string_view wire(reinterpret_cast<const char *>(packet),
				    size);
	FirstLine first;
	if (!sip_shaped(wire, first))
		return;

	char first_line[kFirstLineMax + 1];
	char cseq[48] = {0};
	char line[kLineBuffer];
	std::string_view cseq_digits, cseq_method;
	const std::string_view call_id =
		z003_header_value(wire, "Call-ID", "i");
	const bool shaped_ok = z003_first_line(first, outgoing, first_line) &&
			       !call_id.empty() &&
			       cseq_text(z003_header_value(wire, "CSeq"), cseq,
					 cseq_digits, cseq_method);
	if (!shaped_ok) {
		mark_failed_if_attached();
		sip_core_secure_clear(first_line, sizeof(first_line));
		sip_core_secure_clear(cseq, sizeof(cseq));
		return;
	}

	const bool proxy_auth =
		outgoing &&
		!z003_header_value(wire, "Proxy-Authorization").empty();
	Observed o{};
	o.outgoing = outgoing;
	o.response = first.response;
	o.status = first.response
			   ? static_cast<unsigned>((wire[8] - '0') * 100 +
						   (wire[9] - '0') * 10 +
						   (wire[10] - '0'))
			   : 0;
	o.hash = fnv1a(call_id);
	o.method = cseq_method;
	const bool split_ok = parse_u32(cseq_digits, o.cseq);

	// Registration learning runs traced or not, and never under the
	// trace lock: it takes the internal-line settings lock. It reads the
	// datagram itself, so a CSeq number that does not split is its to
	// judge.
	if (iequals(cseq_method, "REGISTER") &&
	    product_register_datagram != nullptr)
		product_register_datagram(outgoing, packet, size);

	{
		std::lock_guard<std::mutex> lock(z003_trace_lock);
		if (z003_trace_fd >= 0) {
			z198_dialog_observe(outgoing, packet, size);
			struct timespec now {};
			if (z003_monotonic_read(&now) != 0) {
				z003_trace_failed = 1;
			}
			else {
				const int n = std::snprintf(
					line, sizeof(line),
					"%lld.%03ld %s %s Call-ID=%08x CSeq=%s%s\n",
					static_cast<long long>(now.tv_sec),
					now.tv_nsec / 1000000L,
					outgoing ? "TX" : "RX", first_line,
					o.hash, cseq,
					proxy_auth ? " Auth=proxy" : "");
				if (n < 0 ||
				    static_cast<size_t>(n) >= sizeof(line))
					z003_trace_failed = 1;
				else
					(void)z003_write_all(
						z003_trace_fd, line,
						static_cast<size_t>(n));
			}
			if (split_ok) {
				z003_trace_sdp(outgoing, wire, o.status,
					       cseq_method);
				track_invite(o);
			}
		}
	}
	sip_core_secure_clear(first_line, sizeof(first_line));
	sip_core_secure_clear(cseq, sizeof(cseq));
	sip_core_secure_clear(line, sizeof(line));
}

} // extern "C"
