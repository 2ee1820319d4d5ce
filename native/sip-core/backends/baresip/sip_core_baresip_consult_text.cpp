// Text rules of the consultation that need no call: the Replaces value
// (RFC 3891) as we accept and write it, its percent-decoding out of a URI
// header and the escaping that puts it into the Refer-To URI.
#include "sip_core_baresip_ascii.hpp"
#include "sip_core_baresip_product.hpp"

#include <cstring>

namespace {

using product_ascii::hex_value;
using product_ascii::iequals;
using product_ascii::is_alpha;
using product_ascii::is_digit;
using product_ascii::is_hex;

// Lengths in bytes. The minimum is only an early reject: the shortest value that can pass, such as
// a;to-tag=b;from-tag=c, has 21 bytes.
constexpr size_t kValueMin = 5;
constexpr size_t kValueMax = 511;
constexpr size_t kCallIdMax = 255;
constexpr size_t kTagMax = 127;

// Printable ASCII without the space. Refusing '%' means a value that is still percent-encoded,
// such as a%40b, does not pass as a Call-ID.
bool call_id_byte(char c)
{
	const auto u = static_cast<unsigned char>(c);
	return u >= 0x21 && u <= 0x7e && c != '%' && c != '&' && c != '<' &&
	       c != '>' && c != '?' && c != ';';
}

bool tag_byte(char c)
{
	return is_alpha(c) || is_digit(c) ||
	       std::strchr("-.!%*_+`'~", c) != nullptr;
}

} // namespace

// Accepts call-id;to-tag=x;from-tag=y with the two tags in either order. The parts are views into
// value, so they last only as long as its buffer. With a null out the value is only checked.
bool replaces_parts(std::string_view value, replaces_parts_t *out)
{
	if (out != nullptr)
		*out = replaces_parts_t{};
	if (value.size() < kValueMin || value.size() > kValueMax)
		return false;
	const size_t semi = value.find(';');
	if (semi == std::string_view::npos || semi == 0 || semi > kCallIdMax)
		return false;
	// Filled locally, so that out stays empty when a later parameter is refused.
	replaces_parts_t parts{};
	parts.call_id = value.substr(0, semi);
	for (char c : parts.call_id)
		if (!call_id_byte(c))
			return false;
	bool to = false, from = false;
	std::string_view rest = value.substr(semi + 1);
	while (true) {
		// On the last parameter end is npos and substr takes all that is left. A trailing ';'
		// leaves an empty parameter, which has no '=' and is refused.
		const size_t end = rest.find(';');
		const std::string_view param = rest.substr(0, end);
		const size_t eq = param.find('=');
		if (eq == std::string_view::npos)
			return false;
		const std::string_view name = param.substr(0, eq);
		const std::string_view val = param.substr(eq + 1);
		if (val.empty() || val.size() > kTagMax)
			return false;
		for (char c : val)
			if (!tag_byte(c))
				return false;
		// A second to-tag or from-tag falls through to the final else, so duplicates are refused
		// just like unknown names.
		if (iequals(name, "to-tag") && !to) {
			to = true;
			parts.to_tag = val;
		}
		else if (iequals(name, "from-tag") && !from) {
			from = true;
			parts.from_tag = val;
		}
		else {
			return false;
		}
		if (end == std::string_view::npos)
			break;
		rest = rest.substr(end + 1);
	}
	if (!to || !from)
		return false;
	if (out != nullptr)
		*out = parts;
	return true;
}

// Decodes in one pass: %2540 becomes %40 and is not decoded again. A failure leaves an empty
// string and length 0.
bool replaces_decode(std::string_view in, char *out, size_t size,
		     size_t *length)
{
	if (length != nullptr)
		*length = 0;
	if (out == nullptr || size == 0)
		return false;
	size_t n = 0;
	for (size_t i = 0; i < in.size(); ++i) {
		char c = in[i];
		if (c == '%') {
			// An escape needs three bytes from i on: in a%4 only two are left, so it is refused
			// before in[i + 2] is read.
			if (in.size() - i < 3 || !is_hex(in[i + 1]) ||
			    !is_hex(in[i + 2])) {
				out[0] = '\0';
				return false;
			}
			c = static_cast<char>(hex_value(in[i + 1]) * 16 +
					      hex_value(in[i + 2]));
			i += 2;
		}
		// The range is tested after decoding, so %00 and %20 are refused as their raw bytes would
		// be.
		const auto u = static_cast<unsigned char>(c);
		// Room for the byte and the terminator.
		if (u < 0x21 || u > 0x7e || n + 1 >= size) {
			out[0] = '\0';
			return false;
		}
		out[n++] = c;
	}
	out[n] = '\0';
	if (length != nullptr)
		*length = n;
	return true;
}

bool replaces_escape(std::string_view in, char *out, size_t size,
		     size_t *length)
{
	static const char kHex[] = "0123456789ABCDEF";
	if (length != nullptr)
		*length = 0;
	if (out == nullptr || size == 0)
		return false;
	size_t n = 0;
	for (char c : in) {
		const bool plain = is_alpha(c) || is_digit(c) || c == '-' ||
				   c == '.' || c == '_';
		const size_t need = plain ? 1 : 3;
		// Tests the whole escape before writing, so none is cut in half. With size 4 one escaped
		// byte fits: three characters and the terminator.
		if (n + need >= size) {
			out[0] = '\0';
			return false;
		}
		if (plain) {
			out[n++] = c;
			continue;
		}
		// Unsigned, since a negative char would index outside kHex. ';' is 0x3b and gives %3B.
		const auto u = static_cast<unsigned char>(c);
		out[n++] = '%';
		out[n++] = kHex[u >> 4];
		out[n++] = kHex[u & 0x0f];
	}
	out[n] = '\0';
	if (length != nullptr)
		*length = n;
	return true;
}
