/*
 * Runs a real user-agent group on loopback and plays its SIP peer by hand. A test builds a
 * PeerReq, which text() turns into bytes for the peer's UDP socket; what the group sends back is
 * read inside the loop's wait predicates and split by parse_peer_msg. Meanwhile event_recorder
 * stores the group's events, which the event helpers search. start() must come before anything
 * that needs the group's port, and TearDown takes the group apart only if start_text got as far as
 * setting started.
 */
#include "ua_fixture.hpp"

#include <sanitizer/lsan_interface.h>

#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "audio_fixture.hpp"

namespace zt::test {

struct sipevent_sock *call_event_sock = nullptr;

} // namespace zt::test

// The group creates no event socket of its own; these binaries link the
// call module's look-up of it here, so that a test can lend one.
extern "C" struct sipevent_sock *__wrap_uag_sipevent_sock(void)
{
	return zt::test::call_event_sock;
}

namespace zt::test {

std::string PeerReq::text(uint16_t peer_port, uint16_t ua_port) const
{
	const std::string uaaddr = "127.0.0.1:" + std::to_string(ua_port);
	std::string t = method + " sip:" + ruri_user + "@" + uaaddr +
			" SIP/2.0\r\n";
	t += "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer_port) +
	     ";branch=" + branch + ";rport\r\n";
	t += "Max-Forwards: 70\r\n";
	// An empty to_tag leaves the parameter out, as in a request that opens a dialog; a request
	// inside a dialog needs the tag the group answered with.
	t += "To: <sip:" + ruri_user + "@" + uaaddr + ">" +
	     (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n";
	t += "From: " + from + ";tag=" + from_tag + "\r\n";
	t += "Call-ID: " + callid + "\r\n";
	t += "CSeq: " + std::to_string(cseq) + " " + method + "\r\n";
	t += "Contact: <sip:alice@127.0.0.1:" + std::to_string(peer_port) +
	     ">\r\n";
	t += extra;
	if (!body.empty())
		t += "Content-Type: " + ctype + "\r\n";
	// The length is taken from body itself, so an empty body gives "Content-Length: 0" and no
	// Content-Type line.
	t += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
	     body;
	return t;
}

std::string PeerMsg::header(const std::string &name) const
{
	// The leading line break ties the match to the start of a line, so "To" does not match inside
	// another header's value. The comparison is case-sensitive and the first occurrence wins; a
	// missing header gives an empty string.
	const std::string key = "\r\n" + name + ":";
	size_t p = text.find(key);
	if (p == std::string::npos)
		return "";
	p += key.size();
	while (p < text.size() && text[p] == ' ')
		++p;
	return text.substr(p, text.find("\r\n", p) - p);
}

PeerMsg parse_peer_msg(const std::string &text)
{
	PeerMsg m;
	m.text = text;
	const std::string line = text.substr(0, text.find("\r\n"));
	if (line.rfind("SIP/2.0 ", 0) == 0) {
		// For "SIP/2.0 486 Busy Here" the code is the three characters from offset 8, "486", and
		// the reason starts at offset 12, "Busy Here". A request keeps scode 0, which is how the
		// two kinds are told apart.
		m.scode = (uint16_t)std::stoi(line.substr(8, 3));
		m.reason = line.size() > 12 ? line.substr(12) : "";
	}
	else {
		m.method = line.substr(0, line.find(' '));
	}
	return m;
}

std::string audio_sdp(const std::string &dir, const std::string &addr,
		      uint16_t port, const std::string &pts)
{
	const std::string ipv = addr.find(':') != std::string::npos ? "IP6"
								    : "IP4";
	std::string s = "v=0\r\no=- 1 1 IN " + ipv + " " + addr +
			"\r\ns=-\r\nc=IN " + ipv + " " + addr +
			"\r\nt=0 0\r\nm=audio " + std::to_string(port) +
			" RTP/AVP " + pts + "\r\n";
	if (pts.find('0') != std::string::npos)
		s += "a=rtpmap:0 PCMU/8000\r\n";
	if (pts.find("101") != std::string::npos)
		s += "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 "
		     "0-15\r\n";
	s += "a=" + dir + "\r\n";
	return s;
}

static void event_recorder(enum bevent_ev ev, struct bevent *event, void *arg)
{
	auto *f = static_cast<std::vector<RecordedEvent> *>(arg);
	struct call *call = bevent_get_call(event);
	f->push_back({ev, bevent_get_text(event), call,
		      call != nullptr ? call_scode(call) : uint16_t(0)});
	// The same trace takes the hook calls, so a test can check their order against the events.
	uahooks::trace().push_back(std::string("event:") + bevent_str(ev));
}

static void conn_forward(const struct sip_msg *msg, void *arg)
{
	// The argument is the address of the fixture's pointer, not its value, because sipsess_listen
	// fills that pointer in only while it is being given this handler.
	sipsess_conn_handler(msg, *static_cast<struct sipsess_sock **>(arg));
}

void UaFixture::SetUp()
{
	ASSERT_TRUE(loop.ok());
	uahooks::reset();
}

void UaFixture::start(const std::string &conf_extra,
		      const std::string &acc_params)
{
	// The process id and the fixture's address keep the sound files of test programs running side
	// by side apart.
	const std::string tag =
		std::to_string(getpid()) + "-" +
		std::to_string(reinterpret_cast<uintptr_t>(this));
	tone_path = ::testing::TempDir() + "ua-tone-" + tag + ".wav";
	play_path = ::testing::TempDir() + "ua-play-" + tag + ".wav";
	zt::audio_test::write_tone_wav(tone_path, 1000, 8000, 2.0);
	std::string conf = "module g711.so\nmodule aufile.so\n"
			   "net_af ipv4\nsip_listen 127.0.0.1\n"
			   "sip_transports udp\n"
			   "audio_source aufile," +
			   tone_path + "\naudio_player aufile," + play_path +
			   "\n" + conf_extra;
	// The default is added only when the caller's lines do not mention call_accept, so a test can
	// set its own value.
	if (conf_extra.find("call_accept") == std::string::npos)
		conf += "call_accept yes\n";
	start_text(conf, acc_params);
}

void UaFixture::start_text(const std::string &conf,
			   const std::string &acc_params)
{
	// Events and datagrams left from an earlier start would otherwise satisfy this run's waits.
	events.clear();
	(void)peer.drain(0);
	ASSERT_EQ(conf_configure_buf(
			  reinterpret_cast<const uint8_t *>(conf.data()),
			  conf.size()),
		  0);
	ASSERT_EQ(baresip_init(conf_config()), 0);
	ASSERT_EQ(conf_modules(), 0);
	ASSERT_EQ(ua_init("zt-test", true, false, false), 0);
	started = true;
	ASSERT_EQ(sipsess_listen(&sock, uag_sip(), 16, conn_forward, &sock), 0);
	// The session-connect interposer puts this socket in place of the one it is given, so outgoing
	// calls need it set before ua_connect.
	uahooks::state().connect_sock = sock;
	ASSERT_EQ(bevent_register(event_recorder, &events), 0);
	const std::string aor = "<sip:bob@127.0.0.1>;regint=0" + acc_params;
	ASSERT_EQ(ua_alloc(&ua, aor.c_str()), 0);
}

void UaFixture::TearDown()
{
	// The flag makes a second TearDown skip this block, which matters to tests that call it
	// themselves. The agents go first, then the sockets they use, and the loop runs briefly before
	// ua_close so that pending work can finish while the stack still exists. The recorder stays
	// registered through ua_close and is removed before baresip_close.
	if (started) {
		ua = nullptr;
		ua_stop_all(true);
		call_event_sock = static_cast<struct sipevent_sock *>(
			mem_deref(call_event_sock));
		sock = static_cast<struct sipsess_sock *>(mem_deref(sock));
		loop.run_for(20);
		ua_close();
		bevent_unregister(event_recorder);
		baresip_close();
		mod_close();
		conf_close();
		started = false;
		std::remove(tone_path.c_str());
		std::remove(play_path.c_str());
	}
#if defined(__SANITIZE_ADDRESS__)
	// zero live objects: whatever the test allocated is released
	EXPECT_EQ(0, __lsan_do_recoverable_leak_check());
#endif
}

uint16_t UaFixture::ua_port() const
{
	struct sa la;
	if (sip_transp_laddr(uag_sip(), &la, SIP_TRANSP_UDP, nullptr))
		return 0;
	return sa_port(&la);
}

void UaFixture::send(const std::string &bytes)
{
	ASSERT_TRUE(peer.send_to(ua_port(), bytes));
}

bool UaFixture::recv(PeerMsg &m, unsigned ms)
{
	bool got = false;
	loop.run_until(
		[&] {
			UdpPeer::Datagram d;
			// One datagram is taken per wait, so later ones stay queued for the next call.
			if (peer.recv(d, 0)) {
				m = parse_peer_msg(d.data);
				got = true;
			}
			return got;
		},
		ms);
	return got;
}

bool UaFixture::recv_status(PeerMsg &m, uint16_t scode, unsigned ms)
{
	bool got = false;
	loop.run_until(
		[&] {
			UdpPeer::Datagram d;
			// Messages read before the match are dropped for good. Waiting for 200 when 100, 180
			// and 200 are queued consumes all three, so a test that also wants the 180 must ask
			// for it first. Requests have status 0 and are skipped too.
			while (peer.recv(d, 0)) {
				PeerMsg x = parse_peer_msg(d.data);
				if (x.scode == scode) {
					m = x;
					got = true;
					break;
				}
			}
			return got;
		},
		ms);
	return got;
}

bool UaFixture::quiet(unsigned ms)
{
	bool got = false;
	loop.run_until(
		[&] {
			UdpPeer::Datagram d;
			// A datagram that breaks the silence ends the wait early and is consumed.
			if (peer.recv(d, 0))
				got = true;
			return got;
		},
		ms);
	return !got;
}

std::vector<RecordedEvent> UaFixture::events_of(enum bevent_ev ev) const
{
	std::vector<RecordedEvent> out;
	for (const auto &e : events)
		if (e.ev == ev)
			out.push_back(e);
	return out;
}

bool UaFixture::wait_event(enum bevent_ev ev, unsigned ms)
{
	// The search covers everything recorded since start, so an event that has already happened
	// ends the wait at once; a second one of the same kind cannot be awaited this way.
	return loop.run_until([&] { return !events_of(ev).empty(); }, ms);
}

void UaFixture::stop_recording()
{
	bevent_unregister(event_recorder);
}

std::vector<std::string> UaFixture::event_names() const
{
	std::vector<std::string> out;
	for (const auto &e : events)
		out.emplace_back(bevent_str(e.ev));
	return out;
}

} // namespace zt::test
