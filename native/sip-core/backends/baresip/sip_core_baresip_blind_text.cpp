// Text rules of the transfer feature that need no call: the sipfrag body
// check, the class of a target user, the layout note of a referred URI and
// the validation of a transfer target against the account's own registrar.
#include "sip_core_baresip_product.hpp"
#include "sip_core_baresip_ascii.hpp"
#include "sip_core_baresip_trace.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <arpa/inet.h>

namespace {

using product_ascii::hex_value;
using product_ascii::iequals;
using product_ascii::is_alpha;
using product_ascii::is_digit;
using product_ascii::is_hex;
using product_ascii::lower;
// Finds bytes below 0x20 and DEL. The loop reads unsigned chars, so bytes from 0x80 up do not turn
// negative and pass as ordinary text.
bool has_control(std::string_view s)
{
	for (unsigned char c : s)
		if (c < 0x20 || c == 0x7f)
			return true;
	return false;
}

// Percent-decodes into out; false on a malformed escape.
bool percent_decode(std::string_view in, std::string &out)
{
	out.clear();
	for (size_t i = 0; i < in.size(); ++i) {
		if (in[i] != '%') {
			out.push_back(in[i]);
			continue;
		}
		// Both hex digits must lie inside the text: for "%4" the index i + 2 equals the size and
		// the escape is refused before in[i + 2] is read.
		if (i + 2 >= in.size() || !is_hex(in[i + 1]) ||
		    !is_hex(in[i + 2]))
			return false;
		out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 +
						hex_value(in[i + 2])));
		// Skips the two digits just used; the loop's own step then passes the percent sign.
		i += 2;
	}
	return true;
}

// The parts of a SIP URI as written, without decoding.
struct UriParts {
	// These are views into the text given to split_uri, so they must not outlive it. The flags
	// below tell an absent part from an empty one: "sip:@host" has a user, and it is empty.
	std::string_view scheme, user, password, host, port, params, headers;
	bool has_user = false, has_password = false, has_port = false;
	bool has_params = false, has_headers = false, path = false;
};

// Splits "scheme:[user[:password]@]host[:port][;params][?headers]".
bool split_uri(std::string_view uri, UriParts &p)
{
	const size_t colon = uri.find(':');
	if (colon == std::string_view::npos || colon == 0)
		return false;
	p.scheme = uri.substr(0, colon);
	for (char c : p.scheme)
		if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' &&
		    c != '.')
			return false;
	std::string_view rest = uri.substr(colon + 1);
	// The header part is cut off first, because a Replaces value may hold '@' or ';' and would
	// otherwise move the split between user and host.
	const size_t q = rest.find('?');
	if (q != std::string_view::npos) {
		p.has_headers = true;
		p.headers = rest.substr(q + 1);
		rest = rest.substr(0, q);
	}
	// The last '@' ends the user part. Parameters and a path are looked for only behind it, so a
	// ';' or '/' inside the user stays there.
	const size_t at = rest.rfind('@');
	if (at != std::string_view::npos) {
		p.has_user = true;
		std::string_view userinfo = rest.substr(0, at);
		const size_t pc = userinfo.find(':');
		if (pc != std::string_view::npos) {
			p.has_password = true;
			p.password = userinfo.substr(pc + 1);
			userinfo = userinfo.substr(0, pc);
		}
		p.user = userinfo;
		rest = rest.substr(at + 1);
	}
	const size_t semi = rest.find(';');
	if (semi != std::string_view::npos) {
		p.has_params = true;
		p.params = rest.substr(semi + 1);
		rest = rest.substr(0, semi);
	}
	const size_t slash = rest.find('/');
	if (slash != std::string_view::npos) {
		p.path = true;
		rest = rest.substr(0, slash);
	}
	// A bracketed IPv6 host has colons of its own, so its end is the bracket. In "[::1]:5070"
	// close is 4 and host_end is 5: the host is "[::1]", brackets kept, and the port is "5070".
	size_t host_end;
	if (!rest.empty() && rest[0] == '[') {
		const size_t close = rest.find(']');
		if (close == std::string_view::npos)
			return false;
		host_end = close + 1;
	}
	else {
		host_end = rest.find(':');
		if (host_end == std::string_view::npos)
			host_end = rest.size();
	}
	p.host = rest.substr(0, host_end);
	if (host_end < rest.size()) {
		if (rest[host_end] != ':')
			return false;
		// "host:" sets has_port with an empty port, which port_valid refuses later.
		p.has_port = true;
		p.port = rest.substr(host_end + 1);
	}
	if (p.host.empty())
		return false;
	for (char c : p.host)
		if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '@')
			return false;
	for (char c : uri)
		if (c == ' ' || c == '<' || c == '>' || c == '"')
			return false;
	return true;
}

// Digits only, 1 to 65535.
bool port_valid(std::string_view port, unsigned *out)
{
	// Five digits at most keep v below 100000, so the sum cannot overflow. "00080" passes as 80,
	// "65536" fails the range test.
	if (port.empty() || port.size() > 5)
		return false;
	unsigned v = 0;
	for (char c : port) {
		if (!is_digit(c))
			return false;
		v = v * 10 + static_cast<unsigned>(c - '0');
	}
	if (v < 1 || v > 65535)
		return false;
	if (out != nullptr)
		*out = v;
	return true;
}

// The URI of a name-addr ("display" <uri>) or an addr-spec; false when the
// text is neither.
bool addr_uri(std::string_view text, std::string_view &uri,
	      std::string_view &display)
{
	display = {};
	const size_t lt = text.find('<');
	if (lt == std::string_view::npos) {
		// Without brackets the trimmed text is taken whole as the URI, parameters included;
		// whether it really is one is left to split_uri.
		size_t b = 0, e = text.size();
		while (b < e && (text[b] == ' ' || text[b] == '\t'))
			++b;
		while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t'))
			--e;
		uri = text.substr(b, e - b);
		return !uri.empty();
	}
	// Exactly one bracket pair may follow from here, so a '<' inside a quoted display name also
	// counts as a second one and refuses the text.
	const size_t gt = text.find('>', lt);
	if (gt == std::string_view::npos ||
	    text.find('<', lt + 1) != std::string_view::npos ||
	    text.find('>', gt + 1) != std::string_view::npos)
		return false;
	std::string_view d = text.substr(0, lt);
	while (!d.empty() && (d.back() == ' ' || d.back() == '\t'))
		d.remove_suffix(1);
	while (!d.empty() && (d.front() == ' ' || d.front() == '\t'))
		d.remove_prefix(1);
	// One enclosing pair of quotes is removed. A name that is not enclosed may not contain a quote
	// at all.
	if (d.size() >= 2 && d.front() == '"' && d.back() == '"')
		d = d.substr(1, d.size() - 2);
	else if (d.find('"') != std::string_view::npos)
		return false;
	display = d;
	uri = text.substr(lt + 1, gt - lt - 1);
	// Only header parameters may follow the bracket.
	std::string_view tail = text.substr(gt + 1);
	while (!tail.empty() && (tail.front() == ' ' || tail.front() == '\t'))
		tail.remove_prefix(1);
	if (!tail.empty() && tail.front() != ';')
		return false;
	return !uri.empty();
}

// Accepts a list made only of transport=udp and user=phone, each at most once, in either order and
// any case. It expects the list without its leading ';', as split_uri leaves it.
bool params_safe(std::string_view params)
{
	bool transport = false, user_phone = false;
	size_t pos = 0;
	// The bound includes the end of the text, so a trailing ';' yields one more, empty entry: for
	// "transport=udp;" pos becomes 14, equal to the size, and the empty entry is refused. An empty
	// list fails the same way.
	while (pos <= params.size()) {
		size_t end = params.find(';', pos);
		if (end == std::string_view::npos)
			end = params.size();
		const std::string_view one = params.substr(pos, end - pos);
		if (iequals(one, "transport=udp") && !transport)
			transport = true;
		else if (iequals(one, "user=phone") && !user_phone)
			user_phone = true;
		else
			return false;
		pos = end + 1;
	}
	return true;
}

// Lower-cased with one trailing dot dropped.
std::string host_key(std::string_view host)
{
	std::string h(host);
	if (!h.empty() && h.back() == '.')
		h.pop_back();
	for (char &c : h)
		c = lower(c);
	return h;
}

// Parses a numeric address with or without brackets. out needs 16 bytes even for IPv4, which fills
// only the first four; af is set only on success and tells the caller how many bytes to compare.
bool ip_literal(std::string_view host, uint8_t out[16], int *af)
{
	// inet_pton needs a terminated string, which a view does not promise, hence the copy.
	std::string h(host);
	if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
		h = h.substr(1, h.size() - 2);
	if (inet_pton(AF_INET, h.c_str(), out) == 1) {
		*af = AF_INET;
		return true;
	}
	if (inet_pton(AF_INET6, h.c_str(), out) == 1) {
		*af = AF_INET6;
		return true;
	}
	return false;
}

// True when a is the registrar's configured name and b its configured numeric address. The test
// has a direction, so a caller that does not know which side holds the name asks twice with the
// arguments swapped.
bool pair_match(std::string_view a, std::string_view b,
		const blind_host_rules_t &rules)
{
	if (!rules.profile || rules.registrar_name == nullptr ||
	    rules.registrar_address == nullptr ||
	    rules.registrar_name[0] == '\0' ||
	    rules.registrar_address[0] == '\0')
		return false;
	const std::string name = host_key(rules.registrar_name);
	uint8_t ra[16] = {}, ha[16] = {};
	int raf = 0, haf = 0;
	if (!ip_literal(rules.registrar_address, ra, &raf))
		return false;
	// Comparing the parsed bytes lets different spellings of one IPv6 address match; the families
	// must agree first, as they set the length.
	const bool addr_is = ip_literal(b, ha, &haf) && haf == raf &&
			     std::memcmp(ra, ha, raf == AF_INET ? 4 : 16) == 0;
	return host_key(a) == name && addr_is;
}

// blind_user_kind_name indexes this table with the numeric value of blind_user_class, so the order
// must follow that enum.
const char *kUserClassNames[] = {"NONE",  "NUMBER",	"NUMBER_LONG", "ALPHA",
				 "ALNUM", "IDENTIFIER", "OTHER"};

// Returns false on every path so that a caller can note the reason and refuse in one expression.
bool emit_reject(const char *reason)
{
	char line[64];
	(void)std::snprintf(line, sizeof(line), "BLIND_REFER reject=%s",
			    reason);
	sip_core_baresip_note_send(line);
	return false;
}

// user-unreserved and unreserved characters stay, the rest is escaped.
bool user_plain(char c)
{
	return is_alpha(c) || is_digit(c) ||
	       std::strchr("-_.!~*'()&=+$,;?/", c);
}

} // namespace

// Accepts 1 to 15 digits after an optional leading '+'. A lone "+" leaves zero digits and fails,
// as does empty text.
bool blind_number(std::string_view text)
{
	size_t i = (!text.empty() && text[0] == '+') ? 1 : 0;
	const size_t digits = text.size() - i;
	if (digits < 1 || digits > 15)
		return false;
	for (; i < text.size(); ++i)
		if (!is_digit(text[i]))
			return false;
	return true;
}

// The order of the tests decides the class. '+' is accepted only by the number test, so "+" with
// 16 digits ends as OTHER while 16 bare digits end as NUMBER_LONG.
blind_user_class blind_user_kind(std::string_view user)
{
	if (user.empty())
		return BLIND_USER_NONE;
	if (user.size() > 64)
		return BLIND_USER_OTHER;
	if (blind_number(user))
		return BLIND_USER_NUMBER;
	bool digits = false, letters = false, marks = false;
	for (char c : user) {
		if (is_digit(c))
			digits = true;
		else if (is_alpha(c))
			letters = true;
		else if (c == '-' || c == '.' || c == '_')
			marks = true;
		else
			return BLIND_USER_OTHER;
	}
	// One mark outweighs letters and digits: "a-1" is an IDENTIFIER. Without marks and letters
	// only digits remain, and these were too many for blind_number.
	if (marks)
		return BLIND_USER_IDENTIFIER;
	if (!letters)
		return BLIND_USER_NUMBER_LONG;
	return digits ? BLIND_USER_ALNUM : BLIND_USER_ALPHA;
}

const char *blind_user_kind_name(blind_user_class kind)
{
	// As an unsigned value a negative kind becomes large and falls into OTHER along with other
	// values past the table.
	const unsigned k = static_cast<unsigned>(kind);
	return k < sizeof(kUserClassNames) / sizeof(kUserClassNames[0])
		       ? kUserClassNames[k]
		       : "OTHER";
}

// Reads a status line, optionally followed by one CSeq line and a blank line. The outputs are
// cleared before any check, so a refused body leaves status 0 and target_answer false; either
// pointer may be null.
bool blind_fragment_body(const uint8_t *body, size_t size, uint16_t *status,
			 bool *target_answer)
{
	if (status != nullptr)
		*status = 0;
	if (target_answer != nullptr)
		*target_answer = false;
	// 14 bytes is the shortest valid body, "SIP/2.0 200 " plus CRLF, so the fixed indexes up to
	// b[11] below stay in range.
	if (body == nullptr || size < 14 || size > 160)
		return false;
	const std::string_view b(reinterpret_cast<const char *>(body), size);
	if (b.substr(0, 8) != "SIP/2.0 " || !is_digit(b[8]) ||
	    !is_digit(b[9]) || !is_digit(b[10]) || b[11] != ' ')
		return false;
	const unsigned code = static_cast<unsigned>(
		(b[8] - '0') * 100 + (b[9] - '0') * 10 + (b[10] - '0'));
	if (code < 100 || code > 699)
		return false;
	const size_t crlf = b.find("\r\n");
	if (crlf == std::string_view::npos)
		return false;
	// The first twelve bytes have been matched and hold no line break, so crlf is at least 12. An
	// empty reason phrase is accepted.
	for (size_t i = 12; i < crlf; ++i) {
		const unsigned char c = static_cast<unsigned char>(b[i]);
		if (c < 0x20 || c > 0x7e)
			return false;
	}
	std::string_view rest = b.substr(crlf + 2);
	bool invite = false;
	if (!rest.empty() && rest != "\r\n") {
		if (rest.size() < 5 || !iequals(rest.substr(0, 5), "CSeq:"))
			return false;
		size_t i = 5;
		while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t'))
			++i;
		const size_t num = i;
		uint64_t value = 0;
		// The limit of 11 digits keeps value far from overflowing 64 bits before it is compared
		// with the 32-bit maximum. A twelfth digit is left over and fails the check for a space.
		while (i < rest.size() && is_digit(rest[i]) && i - num < 11) {
			value = value * 10 +
				static_cast<uint64_t>(rest[i] - '0');
			++i;
		}
		if (i == num || value > 0xffffffffu)
			return false;
		const size_t sp = i;
		while (i < rest.size() && rest[i] == ' ')
			++i;
		if (i == sp)
			return false;
		const size_t met = i;
		while (i < rest.size() && rest[i] >= 'A' && rest[i] <= 'Z')
			++i;
		if (i == met || rest.substr(i, 2) != "\r\n")
			return false;
		invite = rest.substr(met, i - met) == "INVITE";
		rest = rest.substr(i + 2);
		if (!rest.empty() && rest != "\r\n")
			return false;
	}
	if (status != nullptr)
		*status = static_cast<uint16_t>(code);
	// Only a 200 that names an INVITE in its CSeq proves that the target answered. "SIP/2.0 200
	// OK" followed by "CSeq: 7 INVITE" sets the flag; the same status line alone reports 200 with
	// the flag false.
	if (target_answer != nullptr)
		*target_answer = code == 200 && invite;
	return true;
}

bool blind_fragment(const struct sip_msg *msg, uint16_t *status,
		    bool *target_answer)
{
	if (status != nullptr)
		*status = 0;
	if (target_answer != nullptr)
		*target_answer = false;
	if (msg == nullptr || msg->mb == nullptr)
		return false;
	return blind_fragment_body(mbuf_buf(msg->mb), mbuf_get_left(msg->mb),
				   status, target_answer);
}

// Takes the token from a progress body as blind_notify writes it. Such a body also passes
// blind_fragment_body, where the token is merely the reason phrase. token is written only on
// success.
bool blind_cancel_token_body(const uint8_t *body, size_t size, char token[33])
{
	static constexpr std::string_view kMark =
		" quorVanex-cancel-subscribe-v2=";
	if (body == nullptr || size != 76)
		return false;
	const std::string_view b(reinterpret_cast<const char *>(body), size);
	// The offsets add up to the required size: 8 for the version, 3 for the code, 31 for kMark, 32
	// token digits from 42 to 73 and the CRLF at 74 make 76.
	if (b.substr(0, 8) != "SIP/2.0 " || !is_digit(b[8]) ||
	    !is_digit(b[9]) || !is_digit(b[10]) || b.substr(11, 31) != kMark ||
	    b.substr(74, 2) != "\r\n")
		return false;
	for (size_t i = 42; i < 74; ++i) {
		const char c = b[i];
		if (!is_digit(c) && !(c >= 'a' && c <= 'f'))
			return false;
	}
	std::memcpy(token, b.data() + 42, 32);
	token[32] = '\0';
	return true;
}

// Builds a trace line from classes and yes/no flags, so no part of the URI itself appears in it. A
// URI that does not parse still gives a line.
std::string blind_uri_note(std::string_view uri, const char *stage)
{
	UriParts p;
	// A failed split can leave p partly filled, so each later use of p is tied to parsed.
	const bool parsed = split_uri(uri, p);
	const std::string_view user = parsed && p.has_user ? p.user : "";
	const blind_user_class kind = blind_user_kind(user);
	const char *layout = "OTHER";
	if (kind == BLIND_USER_NONE)
		layout = "NONE";
	else if (kind == BLIND_USER_NUMBER || kind == BLIND_USER_NUMBER_LONG)
		layout = "NUMBER";
	else if (kind == BLIND_USER_ALNUM) {
		// Counts the changes between letters and digits. "ab12" has one and starts with a letter:
		// LETTERS_DIGITS. "12ab" gives DIGITS_LETTERS, and "a1b" has two changes: MIXED.
		unsigned switches = 0;
		for (size_t i = 1; i < user.size(); ++i)
			if (is_digit(user[i]) != is_digit(user[i - 1]))
				++switches;
		layout = switches != 1	     ? "MIXED"
			 : is_digit(user[0]) ? "DIGITS_LETTERS"
					     : "LETTERS_DIGITS";
	}
	bool replaces = false, require = false, route = false, from = false,
	     other = false;
	if (parsed && p.has_headers) {
		size_t pos = 0;
		while (pos <= p.headers.size()) {
			size_t end = p.headers.find('&', pos);
			if (end == std::string_view::npos)
				end = p.headers.size();
			const std::string_view pair =
				p.headers.substr(pos, end - pos);
			// The name is decoded before it is compared, so "%52eplaces" counts as Replaces. An
			// entry without '=', without a name or with a broken escape counts as other.
			const size_t eq = pair.find('=');
			std::string name;
			const bool named =
				eq != std::string_view::npos && eq != 0 &&
				percent_decode(pair.substr(0, eq), name);
			if (named && iequals(name, "Replaces"))
				replaces = true;
			else if (named && iequals(name, "Require"))
				require = true;
			else if (named && iequals(name, "Route"))
				route = true;
			else if (named && iequals(name, "From"))
				from = true;
			else
				other = true;
			pos = end + 1;
		}
	}
	bool encoded = false;
	for (size_t i = 0; i + 2 < uri.size(); ++i)
		if (uri[i] == '%' && is_hex(uri[i + 1]) && is_hex(uri[i + 2]))
			encoded = true;
	auto tf = [](bool v) { return v ? "T" : "N"; };
	char line[256];
	(void)std::snprintf(
		line, sizeof(line),
		"BLIND_REFER uri stage=%s user=%s layout=%s headers=%s "
		"replaces=%s require=%s route=%s from=%s other=%s "
		"encoded=%s",
		stage, blind_user_kind_name(kind), layout,
		tf(parsed && p.has_headers), tf(replaces), tf(require),
		tf(route), tf(from), tf(other), tf(encoded));
	return line;
}

void blind_uri_categories(const char *uri, size_t size, const char *stage)
{
	if (uri == nullptr || stage == nullptr)
		return;
	sip_core_baresip_note_send(
		blind_uri_note(std::string_view(uri, size), stage).c_str());
}

namespace {

// The target rules without the note: the reason of a refusal, or nullptr.
const char *target_refusal(const blind_account_uri_t &account,
			   const blind_host_rules_t &rules,
			   std::string_view text, char user_out[65],
			   char uri_out[768])
{
	// Both outputs stay empty strings on every refusal; they are filled only after the last check.
	user_out[0] = '\0';
	uri_out[0] = '\0';
	if (account.host == nullptr || account.host[0] == '\0' ||
	    text.empty() || text.size() > 767)
		return "LENGTH";
	std::string_view user;
	// A bare number skips the URI checks and is dialled at the account's own host.
	if (blind_number(text)) {
		user = text;
	}
	else {
		std::string_view uri, display;
		if (has_control(text) || !addr_uri(text, uri, display))
			return "URI_SYNTAX";
		UriParts p;
		if (!split_uri(uri, p))
			return "URI_SYNTAX";
		if (!iequals(p.scheme, "sip"))
			return "SCHEME";
		// URI headers are no ground for refusal here. They are not copied into the rebuilt URI, so
		// a caller that wants a Replaces must read it from the original text.
		if (p.path || (p.has_params && !params_safe(p.params)))
			return "URI_OPTIONS";
		unsigned port = 0;
		if (p.has_user) {
			if (p.has_password)
				return "URI_OPTIONS";
			if (p.has_port && !port_valid(p.port, &port))
				return "PORT";
		}
		else {
			if (p.has_port && !port_valid(p.port, &port))
				return "PORT";
			// In "sip:12345" the number stands where the host belongs. It becomes the user, but
			// only when neither a port nor parameters follow.
			if (!p.has_port && !p.has_params &&
			    blind_number(p.host)) {
				user = p.host;
			}
		}
		// Reached by every URI that was not just a number: its host must be the account's own by
		// name, by address or as the registrar's name and address pair.
		if (user.empty()) {
			uint8_t a[16] = {}, b[16] = {};
			int af_a = 0, af_b = 0;
			const bool same_name = !host_key(p.host).empty() &&
					       host_key(p.host) ==
						       host_key(account.host);
			const bool same_ip =
				ip_literal(p.host, a, &af_a) &&
				ip_literal(account.host, b, &af_b) &&
				af_a == af_b &&
				std::memcmp(a, b, af_a == AF_INET ? 4 : 16) ==
					0;
			if (!same_name && !same_ip &&
			    !pair_match(p.host, account.host, rules) &&
			    !pair_match(account.host, p.host, rules))
				return "HOST";
			// A port that is left out is accepted; one that is given must equal the account's,
			// taken as 5060 when the account has none.
			const unsigned own = account.port != 0 ? account.port
							       : 5060;
			if (p.has_port && port != own)
				return "PORT";
			if (p.user.empty() || p.user.size() > 64 ||
			    has_control(p.user))
				return "USER";
			user = p.user;
		}
	}
	// Refuses long numbers and odd characters. A '%' makes the class OTHER, so a user with escapes
	// does not get through.
	const blind_user_class kind = blind_user_kind(user);
	if (kind != BLIND_USER_NUMBER && kind != BLIND_USER_ALPHA &&
	    kind != BLIND_USER_ALNUM && kind != BLIND_USER_IDENTIFIER)
		return "USER";
	// The result is built from the account's host and port; of the given text only the user goes
	// in.
	std::string out = "sip:";
	for (char c : user) {
		if (user_plain(c)) {
			out.push_back(c);
		}
		else {
			char esc[4];
			(void)std::snprintf(esc, sizeof(esc), "%%%02X",
					    static_cast<unsigned char>(c));
			out += esc;
		}
	}
	out.push_back('@');
	// An IPv6 host stored without brackets needs them, or its last group would read as the port.
	const bool v6 = std::strchr(account.host, ':') != nullptr &&
			account.host[0] != '[';
	if (v6)
		out.push_back('[');
	out += account.host;
	if (v6)
		out.push_back(']');
	out += ":" + std::to_string(account.port != 0 ? account.port : 5060);
	if (out.size() > 383)
		return "LENGTH";
	// The accepted classes hold at most 64 characters, so the user and its terminator fit in 65
	// bytes; the check above bounds the URI.
	std::memcpy(user_out, user.data(), user.size());
	user_out[user.size()] = '\0';
	std::memcpy(uri_out, out.c_str(), out.size() + 1);
	return nullptr;
}

} // namespace

bool blind_target_for(const blind_account_uri_t &account,
		      const blind_host_rules_t &rules, std::string_view text,
		      char user_out[65], char uri_out[768])
{
	const char *refusal =
		target_refusal(account, rules, text, user_out, uri_out);
	return refusal == nullptr || emit_reject(refusal);
}

// Applies the transfer target rules to a referrer but sends no reject note and throws the rebuilt
// URI away.
bool blind_referrer_allowed_for(const blind_account_uri_t &account,
				const blind_host_rules_t &rules,
				std::string_view uri)
{
	char user[65], out[768];
	return target_refusal(account, rules, uri, user, out) == nullptr;
}
