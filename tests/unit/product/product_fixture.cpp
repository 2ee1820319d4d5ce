#include "product_fixture.hpp"

#include "sip_core_baresip_product_adapters.h"

#include <sanitizer/lsan_interface.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zt::test {

namespace {

void backend_event(void *, uint32_t event, struct ua *)
{
	features::log().push_back("backend:" + std::to_string(event));
}

void backend_raw(void *argument, uint32_t event, struct bevent *ev)
{
	features::log().push_back("raw:" + std::to_string(event));
	auto *f = static_cast<std::vector<struct call *> *>(argument);
	if (event == BEVENT_CALL_INCOMING && ev != nullptr)
		f->push_back(bevent_get_call(ev));
	if (event == BEVENT_CALL_CLOSED && ev != nullptr)
		features::closed_timeouts().push_back(
			sip_core_baresip_media_timeout_active(
				bevent_get_call(ev)));
}

std::vector<struct call *> incoming;

} // namespace

AttachedTrace::AttachedTrace()
{
	char name[] = "/tmp/zt_product_trace_XXXXXX";
	fd_ = mkstemp(name); // owner-only, 0600
	EXPECT_GE(fd_, 0);
	path_ = name;
	EXPECT_EQ(sip_core_baresip_z003_trace_fd_set(fd_), 0);
}

AttachedTrace::~AttachedTrace()
{
	(void)sip_core_baresip_z003_trace_fd_set(-1);
	if (fd_ >= 0)
		::close(fd_);
	::unlink(path_.c_str());
}

std::string slurp(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

std::vector<std::string> AttachedTrace::lines(const std::string &prefix) const
{
	std::vector<std::string> out;
	std::ifstream in(path_);
	std::string line;
	while (std::getline(in, line))
		if (line.rfind(prefix, 0) == 0)
			out.push_back(line);
	return out;
}

void ProductFixture::SetUp()
{
	ASSERT_TRUE(loop.ok());
	open_fds = open_descriptors();
	features::reset();
	incoming.clear();
}

void ProductFixture::retire_agents()
{
	real_api.ua_stop_all(ctx(), 1);
	loop.run_for(20);
	for (auto &e : product_accounts)
		if (e.id != 0)
			real_accounts_api.ua_bind(ctx(), e.ua, 0, 0);
	real_api.bevent_unregister(ctx());
}

void ProductFixture::TearDown()
{
	// The layer's per-call records (hold-music and LAN return paths) are
	// released by the call's close event or by a new core; the close never
	// arrives once the event handler is gone below, and a test attaches no
	// core, so they go with the test's calls here, as a new core would
	// drop them. Left behind, the next test's first call finds both
	// hold-music paths taken by calls that no longer exist.
	hold_music_reset();
	media_return_reset();
	if (agents) {
		retire_agents();
		real_api.ua_close(ctx());
	}
	if (library) {
		real_api.conf_close(ctx());
		real_api.baresip_close(ctx());
	}
	else {
		real_api.conf_close(ctx());
	}
	real_call_api.busy_timer_cancel(ctx());
	real_api.stop_timer_cancel(ctx());
	EXPECT_EQ(real_context.modules_loaded, 0u);
	EXPECT_EQ(real_context.event_registered, 0u);
	EXPECT_EQ(z004_authenticated_call_socket, nullptr);
	EXPECT_FALSE(z006_devices_registered());
	EXPECT_EQ(open_descriptors(), open_fds);
#if defined(__SANITIZE_ADDRESS__)
	__lsan_do_recoverable_leak_check();
#endif
}

int ProductFixture::configure(const std::string &text)
{
	return real_api.conf_configure_buf(
		ctx(), reinterpret_cast<const uint8_t *>(text.data()),
		text.size());
}

int ProductFixture::init_library()
{
	library = true;
	return real_api.baresip_init(ctx(), real_api.conf_config(ctx()));
}

void ProductFixture::start(const std::string &text)
{
	ASSERT_EQ(configure(text), 0);
	ASSERT_EQ(init_library(), 0);
	ASSERT_EQ(real_api.ua_init(ctx(), "zt-product", 1, 0, 0), 0);
	agents = true;
	ASSERT_EQ(real_api.bevent_register(ctx(), backend_event, backend_raw,
					   &incoming),
		  0);
	ASSERT_EQ(real_api.ua_alloc(ctx(), &ua, "<sip:bob@127.0.0.1>;regint=0"),
		  0);
	struct account *acc = real_api.ua_account(ctx(), ua);
	ASSERT_NE(acc, nullptr);
	ASSERT_EQ(real_api.account_set_video_codecs(ctx(), acc, ""), 0);
	ASSERT_EQ(real_api.ua_update_account(ctx(), ua), 0);
	real_accounts_api.ua_bind(ctx(), ua, 1, 1);
	features::log().clear();
}

uint16_t ProductFixture::ua_port() const
{
	struct sa la;
	if (sip_transp_laddr(uag_sip(), &la, SIP_TRANSP_UDP, nullptr))
		return 0;
	return sa_port(&la);
}

void ProductFixture::answer(struct call *c)
{
	ASSERT_EQ(real_call_api.call_accept(real_call_api.context, ua, c), 0);
	std::string ok;
	ASSERT_TRUE(recv_status(200, &ok));
	ASSERT_TRUE(peer.send_to(ua_port(), ack_for(ok)));
	loop.run_until([&] { return call_state(c) == CALL_STATE_ESTABLISHED; });
}

std::string ProductFixture::ack_for(const std::string &ok) const
{
	const std::string uri = "sip:bob@127.0.0.1:" +
				std::to_string(ua_port());
	return "ACK " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
	       std::to_string(peer.port()) +
	       ";branch=z9hG4bK-ack;rport\r\nMax-Forwards: 70\r\n"
	       "To: " +
	       header(ok, "To") + "\r\nFrom: " + header(ok, "From") +
	       "\r\nCall-ID: " + header(ok, "Call-ID") +
	       "\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n";
}

struct call *ProductFixture::incoming_call(const std::string &callid,
					   const std::string &pts, unsigned ms)
{
	const std::string ua_addr = "127.0.0.1:" + std::to_string(ua_port());
	const std::string pp = std::to_string(peer.port());
	std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n"
			  "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
			  std::to_string(media.port()) + " RTP/AVP " + pts +
			  "\r\n";
	if (pts.find('0') != std::string::npos)
		sdp += "a=rtpmap:0 PCMU/8000\r\n";
	if (pts.find('8') != std::string::npos)
		sdp += "a=rtpmap:8 PCMA/8000\r\n";
	if (pts.find("101") != std::string::npos)
		sdp += "a=rtpmap:101 telephone-event/8000\r\n"
		       "a=fmtp:101 0-15\r\n";
	sdp += "a=sendrecv\r\n";
	std::string t = "INVITE sip:bob@" + ua_addr + " SIP/2.0\r\n";
	t += "Via: SIP/2.0/UDP 127.0.0.1:" + pp + ";branch=z9hG4bK-" + callid +
	     ";rport\r\n";
	t += "Max-Forwards: 70\r\nTo: <sip:bob@" + ua_addr + ">\r\n";
	t += "From: <sip:alice@127.0.0.1>;tag=pt-" + callid + "\r\n";
	t += "Call-ID: " + callid + "\r\nCSeq: 1 INVITE\r\n";
	t += "Contact: <sip:alice@127.0.0.1:" + pp + ">\r\n";
	t += "Content-Type: application/sdp\r\nContent-Length: " +
	     std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
	seen_incoming = incoming.size();
	EXPECT_TRUE(peer.send_to(ua_port(), t));
	return wait_incoming(ms);
}

struct call *ProductFixture::wait_incoming(unsigned ms)
{
	// One call per wait, in order of arrival: several INVITEs may be
	// handled in one turn of the loop, and none of them is skipped.
	const size_t before = seen_incoming;
	loop.run_until([&] { return incoming.size() > before; }, ms);
	if (incoming.size() <= before) {
		last_call = nullptr;
		return nullptr;
	}
	seen_incoming = before + 1;
	last_call = incoming[before];
	return last_call;
}

std::string ProductFixture::header(const std::string &msg,
				   const std::string &name)
{
	return sip_header(msg, name);
}

bool ProductFixture::recv_request(const std::string &method, std::string *text,
				  unsigned ms)
{
	return zt::test::recv_request(loop, peer, method, text, ms);
}

bool ProductFixture::recv_status(uint16_t scode, std::string *text, unsigned ms)
{
	bool got = false;
	loop.run_until(
		[&] {
			UdpPeer::Datagram d;
			while (peer.recv(d, 0)) {
				const bool match =
					d.data.rfind("SIP/2.0 ", 0) == 0 &&
					(scode == 0 ||
					 d.data.compare(
						 8, 3, std::to_string(scode)) ==
						 0);
				if (match) {
					if (text != nullptr)
						*text = d.data;
					got = true;
					return true;
				}
			}
			return false;
		},
		ms);
	return got;
}

} // namespace zt::test
