// Internal routing: the same-network key, the public address learned from
// REGISTER traffic, the decision on an incoming internal INVITE, the close
// handler in front of an internal call, and the route notes.
#include "net_key.hpp"
#include "route_fixture.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sip_core_baresip_trace.h"
#include "sip_core_internal.h"

namespace zt::test {
namespace {

// Reads the current network revision. A learned address counts only while the revision stored with
// it equals this one. The status is dropped, so a call that leaves r alone yields 0.
uint64_t network_revision()
{
	uint64_t r = 0;
	(void)internal_network_revision(&r);
	return r;
}

// The primary account's public address as a registration confirms it.
void learned(const char *address)
{
	// The three fields are written directly, without any REGISTER traffic. Call this after the
	// settings call it belongs to, because a new network identifier moves the revision and turns
	// an address stored earlier into one of an older network.
	internal_route.registered_valid = true;
	sa_set_str(&internal_route.registered, address, 0);
	internal_route.registered_network_revision = network_revision();
}

// Starts each test with a primary account for which a same-network key can be computed. Tests then
// break one condition at a time and look at the reason that comes back.
class InternalRoute : public RouteFixture {
      protected:
	void SetUp() override
	{
		RouteFixture::SetUp();
		start();
		// The arguments are profile present, internal calls on, city number confirmed, own
		// extension, own city number, local address, prefix length, network identifier and network
		// source. The source shows up in the notes: 1 as WIFI, 2 as MOBILE, 3 as ETHERNET.
		ASSERT_EQ(sip_core_baresip_internal_settings(
				  1, 1, 1, "123", "+48221234567",
				  "192.168.1.20", 24, 77, 1),
			  0);
		learned("203.0.113.7");
	}

	// Returns an empty string when the key is refused. The reason is left in why, so tests check
	// both.
	std::string key(struct ua *agent, internal_route_reason *why)
	{
		// A key is "v1;" plus 24 hex digits, and the terminator makes 28 bytes.
		char net[28];
		if (!internal_net_key(agent, net, why))
			return "";
		return std::string(net);
	}
};

TEST_F(InternalRoute, KeyMatchesAnIndependentDigest)
{
	// Starts from a reason the call must not return, so ROUTE_ADDED below has to be written by the
	// call itself.
	internal_route_reason why = ROUTE_BUSY;
	EXPECT_EQ(key(ua, &why),
		  expected_key("quorvanex-netkey|127.0.0.1|cb007107|"
			       "c0a80100/24"));
	EXPECT_EQ(why, ROUTE_ADDED);

	// The registrar's host name is replaced by its address literal, so
	// both spellings of the registrar give the same key; another host
	// gives its own.
	struct ua *named = nullptr;
	// The upper-case spelling also shows that the case of the host name does not change the key.
	// regint=0 keeps the agent from registering.
	ASSERT_EQ(real_api.ua_alloc(ctx(), &named,
				    "<sip:carol@REGISTRAR.test>;regint=0"),
		  0);
	EXPECT_EQ(key(named, &why), key(ua, &why));
	struct ua *other = nullptr;
	ASSERT_EQ(real_api.ua_alloc(ctx(), &other,
				    "<sip:dave@example.org>;regint=0"),
		  0);
	EXPECT_EQ(key(other, &why),
		  expected_key("quorvanex-netkey|example.org|cb007107|"
			       "c0a80100/24"));

	// Prefix bits beyond the prefix are cleared.
	ASSERT_EQ(sip_core_baresip_internal_settings(1, 1, 1, "123",
						     "+48221234567",
						     "10.20.30.40", 12, 77, 1),
		  0);
	learned("100.64.1.2");
	EXPECT_EQ(key(ua, &why),
		  expected_key("quorvanex-netkey|127.0.0.1|64400102|"
			       "0a100000/12"));
}

// Where several conditions fail, the row fixes which reason wins. A missing profile is reported
// before the off switch, and a missing public address before a missing subnet: the "no network"
// row lacks both and expects ROUTE_NO_PUBLIC_IP.
TEST_F(InternalRoute, KeyReasonsInOrder)
{
	struct Case {
		const char *name;
		int profile, enabled;
		const char *local_ip;
		unsigned prefix;
		uint64_t network;
		// Runs after the row's settings are applied, so that learned() stores the revision those
		// settings produced.
		void (*address)();
		internal_route_reason want;
	};
	const Case cases[] = {
		{"no profile, off", 0, 0, "192.168.1.20", 24, 77,
		 [] { learned("203.0.113.7"); }, ROUTE_CUSTOM},
		{"off", 1, 0, "192.168.1.20", 24, 77,
		 [] { learned("203.0.113.7"); }, ROUTE_OFF},
		{"no network", 1, 1, "", 0, 0, [] { learned("203.0.113.7"); },
		 ROUTE_NO_PUBLIC_IP},
		{"address not confirmed", 1, 1, "192.168.1.20", 24, 77,
		 [] { internal_route.registered_valid = false; },
		 ROUTE_NO_PUBLIC_IP},
		{"address of an older network", 1, 1, "192.168.1.20", 24, 77,
		 [] {
			 learned("203.0.113.7");
			 // One step back from the current revision is enough: the stored revision has to be
			 // equal, not merely close.
			 --internal_route.registered_network_revision;
		 },
		 ROUTE_NO_PUBLIC_IP},
		{"no local address", 1, 1, "", 24, 77,
		 [] { learned("203.0.113.7"); }, ROUTE_NO_SUBNET},
		{"prefix 0", 1, 1, "192.168.1.20", 0, 77,
		 [] { learned("203.0.113.7"); }, ROUTE_NO_SUBNET},
	};
	for (const auto &c : cases) {
		ASSERT_EQ(sip_core_baresip_internal_settings(
				  c.profile, c.enabled, 1, "123", "",
				  c.local_ip, c.prefix, c.network,
				  c.network != 0 ? 1 : 0),
			  0)
			<< c.name;
		c.address();
		// The reason starts as success and the buffer full of 'x', so the checks below pass only
		// if a refusal overwrites the reason and leaves an empty string in the buffer.
		internal_route_reason why = ROUTE_ADDED;
		char net[28];
		std::memset(net, 'x', sizeof(net));
		EXPECT_FALSE(internal_net_key(ua, net, &why)) << c.name;
		EXPECT_EQ(why, c.want) << c.name;
		EXPECT_EQ(net[0], '\0') << c.name;
	}
	internal_route_reason why = ROUTE_ADDED;
	// Without an agent the answer is ROUTE_ACCOUNT, and a null buffer must be tolerated on this
	// path.
	EXPECT_FALSE(internal_net_key(nullptr, nullptr, &why));
	EXPECT_EQ(why, ROUTE_ACCOUNT);
}

// An extra account uses its own profile and its own learned address, never those of the primary
// account. The local subnet is shared: the key at the end still contains c0a80100/24 from the
// primary settings call.
TEST_F(InternalRoute, ExtraAccountUsesItsSlot)
{
	UdpPeer other;
	struct ua *b = add_agent(3, "bob", other);
	ASSERT_NE(b, nullptr);
	internal_route_reason why = ROUTE_ADDED;
	EXPECT_EQ(key(b, &why), "");
	EXPECT_EQ(why, ROUTE_CUSTOM);
	ASSERT_EQ(sip_core_baresip_internal_settings_account(3, 1, 1, 1, "9",
							     ""),
		  0);
	// The primary account already has a confirmed address from SetUp, and it must not be borrowed
	// here.
	EXPECT_EQ(key(b, &why), "");
	EXPECT_EQ(why, ROUTE_NO_PUBLIC_IP);
	product_account_entry_t &e = product_accounts[2];
	e.registered_valid = true;
	sa_set_str(&e.registered, "198.51.100.4", 0);
	e.registered_network_revision = network_revision();
	EXPECT_EQ(key(b, &why),
		  expected_key("quorvanex-netkey|127.0.0.1|c6336404|"
			       "c0a80100/24"));
}

// --- Address learning -----------------------------------------------------

std::string register_text(uint32_t cseq, const std::string &branch,
			  const std::string &call_id = "reg-1",
			  const std::string &extra = "")
{
	// CSeq, branch and Call-ID are parameters because an answer is matched to its request by them.
	// Text in extra lands before Content-Length and must bring its own line ends.
	return "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
	       "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=" +
	       branch +
	       ";rport\r\n"
	       "From: <sip:alice@127.0.0.1>;tag=a1\r\n"
	       "To: <sip:alice@127.0.0.1>\r\n"
	       "Call-ID: " +
	       call_id + "\r\nCSeq: " + std::to_string(cseq) + " REGISTER\r\n" +
	       extra + "Content-Length: 0\r\n\r\n";
}

std::string ok_text(uint32_t cseq, const std::string &branch,
		    const std::string &via_params,
		    const std::string &call_id = "reg-1", unsigned code = 200)
{
	// via_params is appended straight after the branch and so must begin with a semicolon. The
	// phrase stays "OK" for other codes too; the tests vary only the number.
	return "SIP/2.0 " + std::to_string(code) +
	       " OK\r\n"
	       "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=" +
	       branch + via_params +
	       "\r\n"
	       "From: <sip:alice@127.0.0.1>;tag=a1\r\n"
	       "To: <sip:alice@127.0.0.1>;tag=r1\r\n"
	       "Call-ID: " +
	       call_id + "\r\nCSeq: " + std::to_string(cseq) +
	       " REGISTER\r\nContent-Length: 0\r\n\r\n";
}

void observe(bool outgoing, const std::string &text)
{
	// Hands the text to the wire observer as one datagram, without a socket. The direction flag
	// tells a request sent from an answer received.
	z003_trace_packet(outgoing,
			  reinterpret_cast<const uint8_t *>(text.data()),
			  text.size());
}

// Keeps the settings of the base fixture but wipes the route record, so the address planted by
// learned() is gone and a confirmed address can come only from the observed traffic.
class AddressLearning : public InternalRoute {
      protected:
	void SetUp() override
	{
		InternalRoute::SetUp();
		internal_route_reset();
	}
};

TEST_F(AddressLearning, ReceivedRanges)
{
	struct Case {
		const char *params;
		const char *want; // nullptr: not learned
	};
	const Case cases[] = {
		{";received=203.0.113.7", "203.0.113.7"},
		{";received=100.64.1.2", "100.64.1.2"},
		{";received=172.32.0.1", "172.32.0.1"},
		{";received=223.255.255.1", "223.255.255.1"},
		{";received=192.168.1.2", nullptr},
		{";received=10.1.2.3", nullptr},
		{";received=127.0.0.1", nullptr},
		{";received=169.254.7.7", nullptr},
		{";received=172.16.0.1", nullptr},
		{";received=172.31.255.254", nullptr},
		{";received=224.0.0.1", nullptr},
		{";received=0.1.2.3", nullptr},
		{";received=2001:db8::1", nullptr},
		{";received=host.example", nullptr},
		{";rport=5070", nullptr},
	};
	uint32_t cseq = 1;
	for (const auto &c : cases) {
		// A fresh CSeq and branch make each row a new transaction, so no row is judged by the
		// answer to an earlier one.
		const std::string branch = "z9hG4bK" + std::to_string(cseq);
		observe(true, register_text(cseq, branch));
		observe(false, ok_text(cseq, branch, c.params));
		internal_registration_event(BEVENT_REGISTER_OK);
		// The first refused row follows four accepted ones, so a new registration without a usable
		// address must also drop the address learned before.
		EXPECT_EQ(internal_route.registered_valid, c.want != nullptr)
			<< c.params;
		if (c.want != nullptr) {
			char text[64];
			(void)re_snprintf(text, sizeof(text), "%j",
					  &internal_route.registered);
			EXPECT_STREQ(text, c.want);
			// Only the address is kept; the port stays 0.
			EXPECT_EQ(sa_port(&internal_route.registered), 0);
		}
		++cseq;
	}
}

TEST_F(AddressLearning, OnlyTheAnswerToTheLastRegisterCounts)
{
	const std::string rx = ";received=203.0.113.7";
	struct Case {
		const char *name;
		std::string answer;
	};
	// Each answer differs from the request in one respect only (CSeq, branch, Call-ID or status),
	// so a failing row names the comparison that went missing.
	const Case cases[] = {
		{"other CSeq", ok_text(2, "z9hG4bKa", rx)},
		{"other branch", ok_text(1, "z9hG4bKb", rx)},
		{"other Call-ID", ok_text(1, "z9hG4bKa", rx, "reg-2")},
		{"not a 2xx", ok_text(1, "z9hG4bKa", rx, "reg-1", 401)},
	};
	for (const auto &c : cases) {
		observe(true, register_text(1, "z9hG4bKa"));
		observe(false, c.answer);
		internal_registration_event(BEVENT_REGISTER_OK);
		EXPECT_FALSE(internal_route.registered_valid) << c.name;
	}
	// The same request with its exact answer is accepted, also after the stray answers above.
	observe(true, register_text(1, "z9hG4bKa"));
	observe(false, ok_text(1, "z9hG4bKa", rx));
	internal_registration_event(BEVENT_REGISTER_OK);
	EXPECT_TRUE(internal_route.registered_valid);

	// A failure or unregistration forgets it.
	internal_registration_event(BEVENT_REGISTER_FAIL);
	EXPECT_FALSE(internal_route.registered_valid);
}

// The wire observer hands every SIP datagram of a REGISTER transaction to
// the registration features, whatever its CSeq number; other methods and
// datagrams it cannot trace do not reach them.
TEST_F(AddressLearning, EveryRegisterDatagramReachesTheFeatures)
{
	struct Case {
		const char *name;
		bool outgoing;
		std::string text;
		bool fed;
	};
	std::string no_call_id = register_text(1, "z9hG4bKa");
	// Cuts the whole header line, from its name up to the start of CSeq, including the line end.
	// The rest stays a well-formed message.
	no_call_id.erase(no_call_id.find("Call-ID"),
			 no_call_id.find("CSeq") - no_call_id.find("Call-ID"));
	std::string options = ok_text(1, "z9hG4bKa", "");
	// In an answer the method appears only in the CSeq header, so the first match is the right
	// one.
	options.replace(options.find("REGISTER"), 8, "OPTIONS");
	std::string wide = ok_text(1, "z9hG4bKa", "");
	// 4294967296 is 2 to the power of 32, one more than a 32-bit number can hold.
	wide.replace(wide.find("CSeq: 1 "), 8, "CSeq: 4294967296 ");
	const Case cases[] = {
		{"request", true, register_text(1, "z9hG4bKa"), true},
		{"answer", false, ok_text(1, "z9hG4bKa", ""), true},
		{"CSeq number beyond 32 bits", false, wide, true},
		{"answer of another method", false, options, false},
		{"no Call-ID", true, no_call_id, false},
	};
	for (const auto &c : cases) {
		// Emptied for each row, so the size afterwards is 0 or 1 for this datagram alone.
		route_register_fed().clear();
		observe(c.outgoing, c.text);
		EXPECT_EQ(route_register_fed().size(), c.fed ? 1u : 0u)
			<< c.name;
	}
}

// The answer to an unregistration confirms no address: the account is no
// longer registered. A REGISTER that keeps any binding is a registration.
TEST_F(AddressLearning, AnUnregistrationConfirmsNoAddress)
{
	const std::string rx = ";received=203.0.113.7";
	const std::string at = "Contact: <sip:alice@127.0.0.1:5070>";
	struct Case {
		const char *name;
		std::string headers;
		bool confirmed;
	};
	// A request is an unregistration only if it names bindings and all of them end up with
	// lifetime zero. The expires parameter of a contact wins over the Expires header, "00" counts
	// as zero, and a contact with neither keeps its binding. Without a Contact header nothing is
	// removed, so Expires: 0 alone changes nothing.
	const Case cases[] = {
		{"expires parameter 0", at + ";expires=0\r\n", false},
		{"Expires header 0", at + "\r\nExpires: 0\r\n", false},
		{"every binding", "Contact: *\r\nExpires: 0\r\n", false},
		{"two bindings removed",
		 at + ";expires=0, <sip:alice@127.0.0.1:5072>;expires=00\r\n",
		 false},
		{"parameter before header",
		 at + ";expires=60\r\nExpires: 0\r\n", true},
		{"one binding stays",
		 at + ";expires=0\r\nContact: <sip:alice@127.0.0.1:5072>\r\n",
		 true},
		{"registration", at + ";expires=600\r\n", true},
		{"no Contact", "Expires: 0\r\n", true},
	};
	uint32_t cseq = 1;
	for (const auto &c : cases) {
		// Registered first, then the request of the case.
		std::string branch = "z9hG4bK" + std::to_string(cseq);
		// The address is confirmed first and asserted, so a false result at the end comes from the
		// second request and not from an address that was never learned.
		observe(true, register_text(cseq, branch));
		observe(false, ok_text(cseq, branch, rx));
		internal_registration_event(BEVENT_REGISTER_OK);
		ASSERT_TRUE(internal_route.registered_valid) << c.name;
		internal_registration_event(BEVENT_UNREGISTERING);
		++cseq;
		branch = "z9hG4bK" + std::to_string(cseq);
		// Same Call-ID with the next CSeq and a new branch, as a client sends its next REGISTER.
		// The answer again carries a public address, so only the request's headers decide the
		// outcome.
		observe(true, register_text(cseq, branch, "reg-1", c.headers));
		observe(false, ok_text(cseq, branch, rx));
		internal_registration_event(BEVENT_REGISTER_OK);
		EXPECT_EQ(internal_route.registered_valid, c.confirmed)
			<< c.name;
		++cseq;
	}
}

TEST_F(AddressLearning, ConfirmedOnlyForTheNetworkOfTheRequest)
{
	const std::string rx = ";received=203.0.113.7";
	// A retransmission keeps the request's network revision: the answer
	// arriving after a network change is not confirmed.
	observe(true, register_text(1, "z9hG4bKa"));
	// The network identifier goes from 77 to 78 between the request and its answer, which raises
	// the network revision by one.
	ASSERT_EQ(sip_core_baresip_internal_settings(1, 1, 1, "123", "",
						     "192.168.1.20", 24, 78, 1),
		  0);
	// The text is identical to the first request, and the same CSeq and branch mark it as a
	// retransmission.
	observe(true, register_text(1, "z9hG4bKa"));
	observe(false, ok_text(1, "z9hG4bKa", rx));
	internal_registration_event(BEVENT_REGISTER_OK);
	EXPECT_FALSE(internal_route.registered_valid);
	// The record still carries the revision from the first sending, one below the current one.
	EXPECT_EQ(internal_route.registered_network_revision,
		  network_revision() - 1);

	// A new REGISTER takes the current revision.
	observe(true, register_text(2, "z9hG4bKb"));
	observe(false, ok_text(2, "z9hG4bKb", rx));
	internal_registration_event(BEVENT_REGISTER_OK);
	EXPECT_TRUE(internal_route.registered_valid);
	EXPECT_EQ(internal_route.registered_network_revision,
		  network_revision());

	// Without a network identifier an address is never confirmed.
	ASSERT_EQ(sip_core_baresip_internal_settings(1, 1, 1, "123", "", "", 0,
						     0, 0),
		  0);
	observe(true, register_text(3, "z9hG4bKc"));
	observe(false, ok_text(3, "z9hG4bKc", rx));
	internal_registration_event(BEVENT_REGISTER_OK);
	EXPECT_FALSE(internal_route.registered_valid);
}

TEST_F(AddressLearning, StateNotes)
{
	// Drops the notes written during SetUp, so the comparison below covers exactly this sequence.
	notes.clear();
	observe(true, register_text(1, "z9hG4bKa"));
	observe(false, ok_text(1, "z9hG4bKa", ";received=203.0.113.7"));
	internal_registration_event(BEVENT_REGISTER_OK);
	advance(60000);
	internal_registration_event(BEVENT_REGISTERING);
	ASSERT_EQ(sip_core_baresip_internal_settings(1, 1, 1, "123", "",
						     "192.168.1.20", 24, 79, 2),
		  0);
	internal_registration_event(BEVENT_UNREGISTERING);
	// A state note is written only when age or source changes. The event after exactly 60000 ms
	// adds none, because the age is still FRESH. Network 79 with source 2 makes the address STALE
	// and the source MOBILE, which gives the second note.
	const std::vector<std::string> want = {
		"ROUTE_STATE age=FRESH net_src=WIFI",
		"ROUTE_STATE age=STALE net_src=MOBILE",
	};
	EXPECT_EQ(notes, want);
	// Sixty seconds are still fresh; later the address is current.
	notes.clear();
	observe(true, register_text(2, "z9hG4bKb"));
	observe(false, ok_text(2, "z9hG4bKb", ";received=203.0.113.7"));
	internal_registration_event(BEVENT_REGISTER_OK);
	// One millisecond past the limit that still counted as fresh above.
	advance(60001);
	internal_route_note(false, ROUTE_NOT_INTERNAL);
	EXPECT_EQ(notes.back(),
		  "ROUTE_OUT net=N reason=NOT_INTERNAL age=CURRENT "
		  "net_src=MOBILE");
}

// --- Incoming decision ------------------------------------------------------

struct MsgDeleter {
	// Messages from the SIP stack are reference counted, so the holder drops its reference instead
	// of freeing the memory.
	void operator()(struct sip_msg *m) const
	{
		mem_deref(m);
	}
};
using Msg = std::unique_ptr<struct sip_msg, MsgDeleter>;

// With a source port the message looks as if it came from that port on the loopback address, and a
// reply reaches the test's peer there. With port 0 no source is set. A failed decode records a
// test failure and returns an empty pointer.
Msg decode(const std::string &text, uint16_t src_port = 0)
{
	struct mbuf *mb = mbuf_alloc(text.size());
	(void)mbuf_write_mem(mb, reinterpret_cast<const uint8_t *>(text.data()),
			     text.size());
	// Writing moved the position to the end; the decoder reads from the current position.
	mb->pos = 0;
	struct sip_msg *msg = nullptr;
	EXPECT_EQ(sip_msg_decode(&msg, mb), 0) << text;
	// The decoded message holds its own reference to the buffer its fields point into, so this
	// releases only the local one.
	mem_deref(mb);
	if (msg != nullptr && src_port != 0)
		sa_set_str(&msg->src, "127.0.0.1", src_port);
	return Msg(msg);
}

// Describes an INVITE by what the decision looks at. Each entry of nets becomes one header, so an
// empty list means no header and two entries a duplicate. An empty rpid leaves that header out.
struct Invite {
	std::vector<std::string> nets;
	std::string to = "123";
	std::string from = "456";
	std::string rpid;
};

// The number n goes into the branch and the Call-ID, so INVITEs with different numbers are
// separate transactions and not retransmissions.
std::string invite_text(const Invite &i, uint16_t peer, int n)
{
	std::string t = "INVITE sip:" + i.to + "@127.0.0.1 SIP/2.0\r\n";
	t += "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer) +
	     ";branch=z9hG4bK-in" + std::to_string(n) + "\r\n";
	t += "Max-Forwards: 70\r\nTo: <sip:" + i.to + "@127.0.0.1>\r\n";
	t += "From: \"Caller\" <sip:" + i.from + "@127.0.0.1>;tag=c1\r\n";
	t += "Call-ID: in-" + std::to_string(n) + "\r\nCSeq: 1 INVITE\r\n";
	t += "Contact: <sip:x@127.0.0.1:" + std::to_string(peer) + ">\r\n";
	for (const auto &v : i.nets)
		t += "X-Quorvanex-Net: " + v + "\r\n";
	if (!i.rpid.empty())
		t += "Remote-Party-ID: " + i.rpid + "\r\n";
	return t + "Content-Length: 0\r\n\r\n";
}

// A well-formed key, "v1;" and 24 lower-case hex digits, that is expected to differ from the own
// key.
const std::string kOther = "v1;" + std::string(24, 'a');

// The header value "OWN" is a placeholder: the test replaces it with the account's real key, which
// is known only once the settings have been applied. The note is compared as a prefix, and whether
// a 486 must be sent is read from it as well.
struct DecisionCase {
	const char *name;
	Invite invite;
	void (*settings)();
	const char *note; // up to and including the reason
};

// Leaves the settings of SetUp unchanged, for rows that vary only the message.
void plain()
{}

// Lets the test framework print the case by name instead of as raw bytes.
void PrintTo(const DecisionCase &c, std::ostream *os)
{
	*os << c.name;
}

class Decision : public InternalRoute,
		 public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(Decision, NoteAndAnswer)
{
	const DecisionCase &c = GetParam();
	// Must run before the key is computed below, because the key depends on these settings.
	c.settings();
	Invite inv = c.invite;
	for (auto &v : inv.nets)
		if (v == "OWN") {
			internal_route_reason why;
			v = key(ua, &why);
		}
	notes.clear();
	Msg msg =
		decode(invite_text(inv, registrar.port(), 1), registrar.port());
	ASSERT_TRUE(msg);
	// The expected answer is derived from the note, so the note and the wire behaviour cannot be
	// specified differently in one row.
	const bool alt = std::string(c.note).find("486_ALT") !=
			 std::string::npos;
	EXPECT_EQ(internal_incoming(ua, msg.get()), alt);
	ASSERT_EQ(notes.size(), 1u);
	// A starts-with test. The appended " age=" makes the reason match as a whole word and not just
	// as the beginning of a longer one.
	EXPECT_EQ(notes[0].rfind(std::string(c.note) + " age=", 0), 0u)
		<< notes[0];
	UdpPeer::Datagram d;
	// Waits long where a reply is due and only briefly where silence is expected, so the many
	// ringing cases stay quick.
	const bool answered = registrar.recv(d, alt ? 1000 : 50);
	EXPECT_EQ(answered, alt);
	if (alt) {
		EXPECT_EQ(d.data.rfind("SIP/2.0 486 Busy Here\r\n", 0), 0u);
		EXPECT_EQ(header(d.data, "X-Quorvanex-Alt"), "v1;+48221234567");
	}
}

void unprofiled()
{
	// The enabled flag stays 1, so the reason must be CUSTOM and the note still says on=T.
	ASSERT_EQ(sip_core_baresip_internal_settings(0, 1, 1, "123",
						     "+48221234567",
						     "192.168.1.20", 24, 77, 1),
		  0);
}
void off()
{
	ASSERT_EQ(sip_core_baresip_internal_settings(1, 0, 1, "123",
						     "+48221234567",
						     "192.168.1.20", 24, 77, 1),
		  0);
}
void unconfirmed()
{
	// The city number itself is well formed; only the confirmation flag is 0, and that alone gives
	// city=N.
	ASSERT_EQ(sip_core_baresip_internal_settings(1, 1, 0, "123",
						     "+48221234567",
						     "192.168.1.20", 24, 77, 1),
		  0);
}
void short_city()
{
	// Five digits are too few for a city number. The note says city=N as for an unconfirmed one,
	// but with its own reason.
	ASSERT_EQ(sip_core_baresip_internal_settings(1, 1, 1, "123", "12345",
						     "192.168.1.20", 24, 77, 1),
		  0);
}
void no_extension()
{
	ASSERT_EQ(sip_core_baresip_internal_settings(1, 1, 1, "",
						     "+48221234567",
						     "192.168.1.20", 24, 77, 1),
		  0);
}
void no_subnet()
{
	ASSERT_EQ(sip_core_baresip_internal_settings(
			  1, 1, 1, "123", "+48221234567", "", 0, 77, 1),
		  0);
	// Stores the address again for the settings just made, so the missing subnet is what refuses
	// the key and not an address of an older network.
	learned("203.0.113.7");
}

// A 486_ALT needs everything at once: one well-formed header, an own key that differs from it, a
// confirmed city number, the own extension as target and an extension as caller. The compare field
// shows how far the key check got: ROWNE and ROZNE are equal and different keys, BRAK_WLASNEGO
// means there is no own key. The caller may also be recognised from Remote-Party-ID: 456 there
// redirects although From says alice, while a city number there makes the phone ring.
INSTANTIATE_TEST_SUITE_P(
	InternalRoute, Decision,
	::testing::Values(
		DecisionCase{"NoHeader",
			     {{}},
			     plain,
			     "ROUTE_IN net=N compare=BRAK_NET on=T city=T "
			     "free=T decision=RING reason=NO_NET"},
		DecisionCase{"ShortHeader",
			     {{"v1;" + std::string(23, 'a')}},
			     plain,
			     "ROUTE_IN net=T compare=NIEPRAWIDLOWY on=T city=T "
			     "free=T decision=RING reason=INVALID_NET"},
		DecisionCase{"UpperCaseHex",
			     {{"v1;" + std::string(24, 'A')}},
			     plain,
			     "ROUTE_IN net=T compare=NIEPRAWIDLOWY on=T city=T "
			     "free=T decision=RING reason=INVALID_NET"},
		DecisionCase{"OtherVersion",
			     {{"v2;" + std::string(24, 'a')}},
			     plain,
			     "ROUTE_IN net=T compare=NIEPRAWIDLOWY on=T city=T "
			     "free=T decision=RING reason=INVALID_NET"},
		DecisionCase{"TwoHeaders",
			     {{kOther, kOther}},
			     plain,
			     "ROUTE_IN net=T compare=NIEPRAWIDLOWY on=T city=T "
			     "free=T decision=RING reason=INVALID_NET"},
		DecisionCase{"NoProfile",
			     {{kOther}},
			     unprofiled,
			     "ROUTE_IN net=T compare=BRAK_WLASNEGO on=T city=T "
			     "free=T decision=RING reason=CUSTOM"},
		DecisionCase{"Off",
			     {{kOther}},
			     off,
			     "ROUTE_IN net=T compare=BRAK_WLASNEGO on=N city=T "
			     "free=T decision=RING reason=OFF"},
		DecisionCase{"Unconfirmed",
			     {{kOther}},
			     unconfirmed,
			     "ROUTE_IN net=T compare=ROZNE on=T city=N free=T "
			     "decision=RING reason=UNCONFIRMED"},
		DecisionCase{"ShortCity",
			     {{kOther}},
			     short_city,
			     "ROUTE_IN net=T compare=ROZNE on=T city=N free=T "
			     "decision=RING reason=INVALID_CITY"},
		DecisionCase{"OtherExtension",
			     {{kOther}, "124"},
			     plain,
			     "ROUTE_IN net=T compare=ROZNE on=T city=T free=T "
			     "decision=RING reason=TARGET"},
		DecisionCase{"NoOwnExtension",
			     {{kOther}},
			     no_extension,
			     "ROUTE_IN net=T compare=ROZNE on=T city=T free=T "
			     "decision=RING reason=TARGET"},
		DecisionCase{"NoOwnKey",
			     {{kOther}},
			     no_subnet,
			     "ROUTE_IN net=T compare=BRAK_WLASNEGO on=T city=T "
			     "free=T decision=RING reason=NO_SUBNET"},
		DecisionCase{"SameNetwork",
			     {{"OWN"}},
			     plain,
			     "ROUTE_IN net=T compare=ROWNE on=T city=T free=T "
			     "decision=RING reason=SAME_NET"},
		DecisionCase{"LongFromUser",
			     {{kOther}, "123", std::string(65, '4')},
			     plain,
			     "ROUTE_IN net=T compare=ROZNE on=T city=T free=T "
			     "decision=RING reason=IDENTITY"},
		DecisionCase{"CityCaller",
			     {{kOther}, "123", "+48221230000"},
			     plain,
			     "ROUTE_IN net=T compare=ROZNE on=T city=T free=T "
			     "decision=RING reason=CITY_ORIGIN"},
		DecisionCase{"CityInRemotePartyId",
			     {{kOther},
			      "123",
			      "alice",
			      "<sip:48221230000@127.0.0.1>;party=calling"},
			     plain,
			     "ROUTE_IN net=T compare=ROZNE on=T city=T free=T "
			     "decision=RING reason=CITY_ORIGIN"},
		DecisionCase{"NamedCaller",
			     {{kOther}, "123", "alice"},
			     plain,
			     "ROUTE_IN net=T compare=ROZNE on=T city=T free=T "
			     "decision=RING reason=NOT_INTERNAL"},
		DecisionCase{"ExtensionInRemotePartyId",
			     {{kOther}, "123", "alice", "<sip:456@127.0.0.1>"},
			     plain,
			     "ROUTE_IN net=T compare=ROZNE on=T city=T free=T "
			     "decision=486_ALT reason=REDIRECT"},
		DecisionCase{"InternalCaller",
			     {{kOther}},
			     plain,
			     "ROUTE_IN net=T compare=ROZNE on=T city=T free=T "
			     "decision=486_ALT reason=REDIRECT"}),
	[](const auto &info) { return std::string(info.param.name); });

// While a call exists the decision is BUSY, whatever the network header says; the header is still
// judged for the note. The function returns false, so the INVITE is not finished here.
TEST_F(InternalRoute, BusyWhileAnotherCallExists)
{
	struct call *call = nullptr;
	const std::string target = "sip:bob@127.0.0.1:" +
				   std::to_string(registrar.port());
	ASSERT_EQ(ua_connect(ua, &call, nullptr, target.c_str(), VIDMODE_OFF),
		  0);
	const char *want[] = {"compare=BRAK_NET on=T city=T free=N "
			      "decision=BUSY reason=BUSY",
			      "compare=NIEPRAWIDLOWY on=T city=T free=N "
			      "decision=BUSY reason=BUSY",
			      "compare=ROZNE on=T city=T free=N "
			      "decision=BUSY reason=BUSY"};
	const std::vector<std::string> nets[] = {{}, {"v1;x"}, {kOther}};
	for (int i = 0; i < 3; ++i) {
		notes.clear();
		Invite inv;
		inv.nets = nets[i];
		// No source port is set, since no reply is expected from this path.
		Msg msg = decode(invite_text(inv, registrar.port(), 10 + i));
		EXPECT_FALSE(internal_incoming(ua, msg.get()));
		ASSERT_EQ(notes.size(), 1u);
		EXPECT_NE(notes[0].find(want[i]), std::string::npos)
			<< notes[0];
	}
	ua_hangup(ua, call, 0, nullptr);
}

// The refusal with the alternative route: once sent, the caller goes to
// the busy handler marked as refused with it; when the reply cannot go
// out, the note says so and no busy notice claims a refusal the caller
// never got. Either way the INVITE is finished here. The stack sends over
// UDP only: the reply to an INVITE marked as come over TCP is refused
// before it reaches a socket.
TEST_F(InternalRoute, AlternativeRouteReplySentOrFailed)
{
	// The busy notices handed out while it is installed.
	struct Busy {
		// Counts the notices and keeps the last reserved value. The handler gets the object's own
		// address as argument, so the destructor has to uninstall it before the object goes away.
		int calls = 0;
		uint32_t reserved = 0;
		Busy()
		{
			sip_core_baresip_set_busy_incoming_handler(
				[](const sip_core_incoming_identity_t *id,
				   void *arg) {
					auto *b = static_cast<Busy *>(arg);
					b->calls++;
					b->reserved = id->reserved;
				},
				this);
		}
		~Busy()
		{
			sip_core_baresip_set_busy_incoming_handler(nullptr,
								   nullptr);
		}
		// A copy would not be the object the handler points to, and its destructor would uninstall
		// the handler too early.
		Busy(const Busy &) = delete;
		Busy &operator=(const Busy &) = delete;
	};
	const struct {
		const char *name;
		enum sip_transp tp; // the INVITE came over this
		const char *note;
	} cases[] = {
		{"sent", SIP_TRANSP_UDP,
		 "ROUTE_IN net=T compare=ROZNE on=T city=T free=T "
		 "decision=486_ALT reason=REDIRECT"},
		{"cannot be sent", SIP_TRANSP_TCP,
		 "ROUTE_IN net=T compare=ROZNE on=T city=T free=T "
		 "decision=ERROR reason=REPLY_ERROR"},
	};
	int n = 30;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// A new object for each row starts the count at 0 and removes the handler at the end of
		// the row.
		Busy busy;
		notes.clear();
		Invite inv;
		inv.nets = {kOther};
		Msg msg = decode(invite_text(inv, registrar.port(), n++),
				 registrar.port());
		ASSERT_TRUE(msg);
		// Set by hand after decoding, because the text alone does not determine the transport the
		// message came over.
		msg->tp = c.tp;
		const bool sent = c.tp == SIP_TRANSP_UDP;
		EXPECT_TRUE(internal_incoming(ua, msg.get()));
		ASSERT_EQ(notes.size(), 1u);
		EXPECT_EQ(notes[0].rfind(std::string(c.note) + " age=", 0), 0u)
			<< notes[0];
		UdpPeer::Datagram d;
		EXPECT_EQ(registrar.recv(d, sent ? 1000 : 50), sent);
		EXPECT_EQ(busy.calls, sent ? 1 : 0);
		if (sent) {
			// The value 1 marks a caller who was refused with the alternative route.
			EXPECT_EQ(busy.reserved, 1u);
		}
	}
}

// Checks how an INVITE is turned into the identity handed to the busy handler: candidate 0 comes
// from the From header and candidate 2 from Remote-Party-ID. Candidate 1 stays empty here.
TEST_F(InternalRoute, RefusedCallerIdentity)
{
	Invite inv;
	inv.from = "456";
	inv.rpid = "\"Front desk\" <sip:457@127.0.0.1>";
	Msg msg = decode(invite_text(inv, registrar.port(), 20));
	sip_core_incoming_identity_t id;
	// Filled with a nonzero pattern, so the fields expected to be 0 below must really be cleared
	// by the call and not just left alone.
	std::memset(&id, 0x5a, sizeof(id));
	internal_busy_identity(4, msg.get(), id);
	EXPECT_EQ(id.present, 1u);
	EXPECT_EQ(id.reserved, 1u);
	EXPECT_EQ(id.account_id, 4u);
	EXPECT_EQ(id.from_shape, 1u);
	EXPECT_EQ(id.from_length, 3u);
	EXPECT_EQ(id.from_display, 1u);
	// The texts are read with their stored size, not as terminated strings. The display name keeps
	// its quotation marks.
	EXPECT_EQ(std::string(reinterpret_cast<char *>(id.candidates[0].user),
			      id.candidates[0].user_size),
		  "456");
	EXPECT_EQ(
		std::string(reinterpret_cast<char *>(id.candidates[0].display),
			    id.candidates[0].display_size),
		"\"Caller\"");
	EXPECT_EQ(id.rpid_present, 1u);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(id.candidates[2].user),
			      id.candidates[2].user_size),
		  "457");
	EXPECT_EQ(id.pai_present, 0u);
	EXPECT_EQ(id.privacy, 0u);
	EXPECT_EQ(id.ddi_number, 0u);
	EXPECT_EQ(id.candidates[1].user_size, 0u);
}

// --- Caller side: the reroute on a 486 with the alternative route ------------

struct Closed {
	// One call of the close handler. The pointers are kept only to compare their identity; the
	// message is not owned.
	int err;
	const struct sip_msg *msg;
	void *arg;
};
// Lives outside the fixture because the close handler is a plain function. SetUp empties it for
// each test.
std::vector<Closed> closed;

void own_close(int err, const struct sip_msg *msg, void *arg)
{
	closed.push_back({err, msg, arg});
}

// The method goes only into the CSeq header, which tells which request the answer belongs to. Each
// entry of alts becomes one header, so duplicates can be built.
std::string busy_text(unsigned code, const std::vector<std::string> &alts,
		      const char *method = "INVITE")
{
	std::string t = "SIP/2.0 " + std::to_string(code) + " Busy Here\r\n";
	t += "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-o1\r\n";
	t += "From: <sip:alice@127.0.0.1>;tag=a\r\nTo: <sip:123@127.0.0.1>"
	     ";tag=b\r\nCall-ID: out-1\r\nCSeq: 1 ";
	t += std::string(method) + "\r\n";
	for (const auto &a : alts)
		t += "X-Quorvanex-Alt: " + a + "\r\n";
	return t + "Content-Length: 0\r\n\r\n";
}

// Adds a core and a real outgoing call to the base fixture. The tests then call the close handler
// and the tick step themselves instead of waiting for network events.
class Reroute : public InternalRoute {
      protected:
	void SetUp() override
	{
		InternalRoute::SetUp();
		// Zero-filled, with only generation and state set. No call backend is installed, and the
		// tick test relies on the core refusing to continue for that reason.
		core = static_cast<sip_core_t *>(std::calloc(1, sizeof(*core)));
		ASSERT_NE(core, nullptr);
		core->generation = 5;
		core->state = SIP_CORE_STATE_RUNNING;
		const std::string target = "sip:123@127.0.0.1:" +
					   std::to_string(registrar.port());
		ASSERT_EQ(ua_connect(ua, &call, nullptr, target.c_str(),
				     VIDMODE_OFF),
			  0);
		closed.clear();
	}
	void TearDown() override
	{
		// The call ends before the core is freed, because the route record may still point to the
		// core.
		if (call != nullptr)
			ua_hangup(ua, call, 0, nullptr);
		std::free(core);
		InternalRoute::TearDown();
	}

	// The state right after an internal dial of this call.
	void dialled()
	{
		// Starts from an empty record, so route flags left by an earlier case cannot influence the
		// next one.
		sip_core_call_storage_t &c = core->call;
		c = sip_core_call_storage_t{};
		c.runtime_generation = 5;
		c.call_id = 9;
		c.account_id = 1;
		c.direction = SIP_CORE_CALL_DIRECTION_OUTGOING;
		c.state = SIP_CORE_CALL_STATE_DIALING;
		internal_route.core = core;
		internal_route.generation = 5;
		internal_route.call_id = 9;
		// Generation, call number and this instance together tie the route record to one
		// particular call; a case below changes only the instance and gets no reroute.
		internal_route.instance = call_product_instance_id_v1(call);
		internal_route.internal_dial = true;
		internal_route_reason why;
		ASSERT_TRUE(internal_net_key(ua, internal_route.net, &why));
		std::lock_guard<std::mutex> lock(internal_settings_lock);
		// The settings revision at the moment of the dial. Any later settings change moves it on,
		// and the reroute is then refused.
		internal_route.revision = internal_settings.revision;
		// Takes the place of the call's own close handler, which internal_close must still reach
		// after its own work.
		internal_route.close_handler = own_close;
		internal_route.close_argument = call;
	}

	sip_core_t *core = nullptr;
	struct call *call = nullptr;
};

// Each row departs from the accepted first one in a single point. Nine digits without a plus sign
// are the shortest number accepted and eight are refused. The "20 characters" row counts the whole
// header value: "v1;" plus a plus sign and 16 digits.
TEST_F(Reroute, OnlyAWellFormedAlternativeForTheDialledCall)
{
	struct Case {
		const char *name;
		int err;
		unsigned code;
		std::vector<std::string> alts;
		void (*change)();
		const char *method;
		const char *city; // nullptr: no reroute
	};
	const Case cases[] = {
		{"city number",
		 0,
		 486,
		 {"v1;+48221234567"},
		 plain,
		 "INVITE",
		 "+48221234567"},
		{"shortest",
		 0,
		 486,
		 {"v1;221234567"},
		 plain,
		 "INVITE",
		 "221234567"},
		{"two headers",
		 0,
		 486,
		 {"v1;+48221234567", "v1;+48221234567"},
		 plain,
		 "INVITE",
		 nullptr},
		{"20 characters",
		 0,
		 486,
		 {"v1;+4822123456789012"},
		 plain,
		 "INVITE",
		 nullptr},
		{"other version",
		 0,
		 486,
		 {"v2;+48221234567"},
		 plain,
		 "INVITE",
		 nullptr},
		{"eight digits",
		 0,
		 486,
		 {"v1;48221234"},
		 plain,
		 "INVITE",
		 nullptr},
		{"no header", 0, 486, {}, plain, "INVITE", nullptr},
		{"transport error",
		 110,
		 486,
		 {"v1;+48221234567"},
		 plain,
		 "INVITE",
		 nullptr},
		{"other status",
		 0,
		 480,
		 {"v1;+48221234567"},
		 plain,
		 "INVITE",
		 nullptr},
		{"not the INVITE",
		 0,
		 486,
		 {"v1;+48221234567"},
		 plain,
		 "BYE",
		 nullptr},
		{"settings changed since the dial",
		 0,
		 486,
		 {"v1;+48221234567"},
		 [] {
			 // The change is made to account 2, not to the dialling account: the revision is
			 // shared, so even this blocks the reroute.
			 ASSERT_EQ(sip_core_baresip_internal_settings_account(
					   2, 1, 1, 1, "9", ""),
				   0);
		 },
		 "INVITE",
		 nullptr},
		{"not an internal dial",
		 0,
		 486,
		 {"v1;+48221234567"},
		 [] { internal_route.internal_dial = false; },
		 "INVITE",
		 nullptr},
		{"dialled without a key",
		 0,
		 486,
		 {"v1;+48221234567"},
		 [] { internal_route.net[0] = '\0'; },
		 "INVITE",
		 nullptr},
		{"internal calls off",
		 0,
		 486,
		 {"v1;+48221234567"},
		 [] {
			 ASSERT_EQ(sip_core_baresip_internal_settings_account(
					   1, 1, 0, 1, "123", "+48221234567"),
				   0);
			 // Takes over the new revision, so the off switch is what refuses the reroute and not
			 // the changed revision.
			 std::lock_guard<std::mutex> lock(
				 internal_settings_lock);
			 internal_route.revision = internal_settings.revision;
		 },
		 "INVITE",
		 nullptr},
		{"no core",
		 0,
		 486,
		 {"v1;+48221234567"},
		 [] { internal_route.core = nullptr; },
		 "INVITE",
		 nullptr},
		{"another instance",
		 0,
		 486,
		 {"v1;+48221234567"},
		 [] { ++internal_route.instance; },
		 "INVITE",
		 nullptr},
	};
	for (const auto &c : cases) {
		// An earlier row may have switched internal calls off. This has to come before dialled(),
		// which needs a valid key and stores the revision.
		ASSERT_EQ(sip_core_baresip_internal_settings_account(
				  1, 1, 1, 1, "123", "+48221234567"),
			  0);
		dialled();
		c.change();
		closed.clear();
		Msg msg = decode(busy_text(c.code, c.alts, c.method));
		internal_close(c.err, msg.get(), call);
		EXPECT_EQ(core->call.route_pending, c.city != nullptr ? 1u : 0u)
			<< c.name;
		EXPECT_STREQ(internal_route.next_city, c.city ? c.city : "")
			<< c.name;
		// The call's own close handler always runs, unchanged.
		ASSERT_EQ(closed.size(), 1u) << c.name;
		EXPECT_EQ(closed[0].err, c.err);
		EXPECT_EQ(closed[0].msg, msg.get());
		EXPECT_EQ(closed[0].arg, call);
		// Cleared once it has been used, so the handler cannot run a second time from this record.
		EXPECT_EQ(internal_route.close_handler, nullptr);
		// dialled() does not touch this field; without the wipe a number accepted in one row would
		// show up in the next.
		std::memset(internal_route.next_city, 0,
			    sizeof(internal_route.next_city));
	}
}

TEST_F(Reroute, CloseOfAnotherCallStillReachesItsHandler)
{
	dialled();
	// Only its address matters: it is a close argument that is not the dialled call.
	int other = 0;
	Msg msg = decode(busy_text(486, {"v1;+48221234567"}));
	internal_close(0, msg.get(), &other);
	ASSERT_EQ(closed.size(), 1u);
	EXPECT_EQ(closed[0].arg, &other);
	// A close with a foreign argument is passed on with that argument, but it neither starts a
	// reroute nor uses up the handler of the dialled call.
	EXPECT_EQ(core->call.route_pending, 0u);
	// The dialled call's own close still finds its handler, also after
	// the record was wiped by a detach.
	internal_route_reset();
	internal_close(0, msg.get(), call);
	ASSERT_EQ(closed.size(), 2u);
	EXPECT_EQ(closed[1].arg, call);
}

// The close handler only notes the reroute; the tick carries it out once the old call has ended.
// The steps cover waiting, a continuation that fails, and a condition that is lost while waiting.
TEST_F(Reroute, TickWaitsForTheEndThenContinuesOrCancels)
{
	dialled();
	Msg msg = decode(busy_text(486, {"v1;+48221234567"}));
	internal_close(0, msg.get(), call);
	ASSERT_EQ(core->call.route_pending, 1u);

	// Still dialling: the reroute waits.
	internal_route_tick_step(core);
	EXPECT_EQ(core->call.route_pending, 1u);
	EXPECT_STREQ(internal_route.next_city, "+48221234567");

	// Ended, but the core refuses to continue (no call backend): the
	// reroute is cancelled and the city copy wiped.
	core->call.state = SIP_CORE_CALL_STATE_FAILED;
	internal_route_tick_step(core);
	EXPECT_EQ(core->call.route_pending, 0u);
	EXPECT_STREQ(internal_route.next_city, "");

	// A condition that no longer holds cancels at once.
	core->call.route_used = 0;
	// Back to dialling, the state in which the tick waited above. The cancellation below can
	// therefore come only from the settings change.
	core->call.state = SIP_CORE_CALL_STATE_DIALING;
	ASSERT_EQ(sip_core_call_route_prepare(core, 5, 9, 0), 0);
	ASSERT_EQ(sip_core_baresip_internal_settings_account(1, 1, 0, 1, "123",
							     "+48221234567"),
		  0);
	internal_route_tick_step(core);
	EXPECT_EQ(core->call.route_pending, 0u);
}

// A key that was added gives ROUTE_ADDED whatever else holds. Otherwise account 1 reports the
// reason stored at the dial, the other accounts report their own profile state, and a missing core
// outranks the stored reason.
TEST_F(Reroute, OutgoingNoteReason)
{
	dialled();
	internal_route.net_reason = ROUTE_NO_SUBNET;
	EXPECT_EQ(internal_route_out_reason(true, 1), ROUTE_ADDED);
	EXPECT_EQ(internal_route_out_reason(false, 1), ROUTE_NO_SUBNET);
	// Slot 2 has no profile; slot 3 has one with internal calls off.
	ASSERT_EQ(sip_core_baresip_internal_settings_account(3, 1, 0, 0, "",
							     ""),
		  0);
	EXPECT_EQ(internal_route_out_reason(false, 2), ROUTE_CUSTOM);
	EXPECT_EQ(internal_route_out_reason(false, 3), ROUTE_OFF);
	internal_route.core = nullptr;
	EXPECT_EQ(internal_route_out_reason(false, 1), ROUTE_NO_CORE);
	EXPECT_EQ(internal_route_out_reason(true, 1), ROUTE_ADDED);
}

// The tick runs over and over, so a state is noted only when it differs from the last one: two
// ticks on each side of the change give one note each. The address stored in SetUp belongs to the
// old network and turns STALE with the new identifier.
TEST_F(Reroute, NetworkChangeAnnouncedOnce)
{
	notes.clear();
	internal_route_tick_step(core);
	internal_route_tick_step(core);
	ASSERT_EQ(sip_core_baresip_internal_settings(1, 1, 1, "123",
						     "+48221234567",
						     "192.168.1.20", 24, 90, 3),
		  0);
	internal_route_tick_step(core);
	internal_route_tick_step(core);
	const std::vector<std::string> want = {
		"ROUTE_STATE age=CURRENT net_src=WIFI",
		"ROUTE_STATE age=STALE net_src=ETHERNET"};
	EXPECT_EQ(notes, want);
}

} // namespace
} // namespace zt::test
