// Network address helpers, custom headers, STUN URIs, SDP media and the
// per-direction RTP metrics.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>

#include "core.h"
#include "re_loop.hpp"

namespace {

// Small helpers are called directly, without a running call: address selection, header lists, URI
// and multipart parsing, an SDP exchange and packet counters. The fixtures that need an event loop
// hold one as a member and check it before anything is allocated; TearDown releases the tested
// object while that loop still exists. The metric tests also put a test clock in place of real
// time, so rates come out the same on each run. Table rows for refused input state the error code
// expected.
class Net : public ::testing::Test {
      protected:
	void SetUp() override
	{
		ASSERT_TRUE(loop.ok());
	}
	void TearDown() override
	{
		mem_deref(net);
	}
	zt::test::ReLoop loop;
	network *net = nullptr;
};

TEST_F(Net, LocalAddressForADestination)
{
	config_net cfg{};
	cfg.af = AF_INET;
	cfg.use_linklocal = true;
	ASSERT_EQ(net_alloc(&net, &cfg), 0);
	ASSERT_NE(net_dnsc(net), nullptr);

	sa lo, dst;
	ASSERT_EQ(sa_set_str(&lo, "127.0.0.1", 0), 0);
	ASSERT_EQ(net_set_address(net, &lo), 0); // this test's only address
	ASSERT_EQ(sa_set_str(&dst, "127.0.0.1", 5060), 0);

	const sa *la = net_laddr_for(net, &dst);
	ASSERT_NE(la, nullptr);
	EXPECT_TRUE(sa_cmp(la, &lo, SA_ADDR));
	// The result is the stored local address; the destination's port 5060 is not carried over.
	EXPECT_EQ(sa_port(la), 0);
	// dst has port 5060 and the stored address port 0, so the port plays no part in this
	// comparison.
	EXPECT_TRUE(net_is_laddr(net, &dst));
	EXPECT_TRUE(sa_cmp(net_laddr_af(net, AF_INET), &lo, SA_ADDR));
	EXPECT_EQ(net_laddr_af(net, AF_INET6), nullptr);

	// a destination reached from an address the network does not use
	ASSERT_EQ(net_rm_address(net, &lo), 0);
	EXPECT_EQ(net_laddr_for(net, &dst), nullptr);
	// The address is already gone, and removing it again is reported as an error.
	EXPECT_EQ(net_rm_address(net, &lo), ENOENT);
}

TEST_F(Net, AddressFamilyFilter)
{
	config_net cfg{};
	cfg.af = AF_INET;
	ASSERT_EQ(net_alloc(&net, &cfg), 0);
	EXPECT_TRUE(net_af_enabled(net, AF_INET));
	EXPECT_FALSE(net_af_enabled(net, AF_INET6));

	sa v6, v4ll;
	ASSERT_EQ(sa_set_str(&v6, "::1", 0), 0);
	ASSERT_EQ(sa_set_str(&v4ll, "169.254.1.1", 0), 0);
	EXPECT_FALSE(net_ifaddr_filter(net, "lo", &v6));
	EXPECT_FALSE(
		net_ifaddr_filter(net, "eth0", &v4ll)); // link-local not wanted
	ASSERT_EQ(net_set_af(net, AF_UNSPEC), 0);
	EXPECT_TRUE(net_af_enabled(net, AF_INET6));
	EXPECT_EQ(net_set_af(net, 12345), EAFNOSUPPORT);

	// every address the network collected passes its own filter
	struct Ctx {
		// The callback is a plain function pointer and cannot capture anything, so the network and
		// the counters travel through the void argument.
		const network *net;
		int n = 0, bad = 0;
	} ctx{net};
	net_laddr_apply(
		net,
		[](const char *ifname, const sa *a, void *arg) {
			auto *c = static_cast<Ctx *>(arg);
			++c->n;
			// The addresses were collected while the family was AF_INET. Opening the filter to all
			// families afterwards must not have brought in IPv6 ones.
			if (!net_ifaddr_filter(c->net, ifname, a) ||
			    sa_af(a) != AF_INET)
				++c->bad;
			// Returning false carries on to the next address; true would end the walk early.
			return false;
		},
		&ctx);
	EXPECT_EQ(ctx.bad, 0);
}

TEST_F(Net, ScopeIdOnlyForLinkLocalIpv6)
{
	config_net cfg{};
	cfg.use_linklocal = true;
	ASSERT_EQ(net_alloc(&net, &cfg), 0);
	// Drops the addresses found on the host, whose own link-local ones would change the results
	// below.
	ASSERT_EQ(net_flush_addresses(net), 0);
	sa v4, ll, own;
	ASSERT_EQ(sa_set_str(&v4, "192.0.2.1", 5060), 0);
	// An IPv4 destination needs no scope, so the call succeeds even with no address left.
	EXPECT_EQ(net_set_dst_scopeid(net, &v4), 0);
	ASSERT_EQ(sa_set_str(&ll, "fe80::1", 5060), 0);
	EXPECT_EQ(net_set_dst_scopeid(net, &ll),
		  ECONNREFUSED); // no link-local address here
	ASSERT_EQ(sa_set_str(&own, "fe80::2", 0), 0);
	// The scope is set by hand, so no interface with this name or number has to exist.
	own.u.in6.sin6_scope_id = 3;
	ASSERT_EQ(net_add_address_ifname(net, &own, "eth9"), 0);
	// ll has scope 0 so far and takes over the 3 of the link-local address added above.
	ASSERT_EQ(net_set_dst_scopeid(net, &ll), 0);
	EXPECT_EQ(ll.u.in6.sin6_scope_id, 3u);
}

TEST_F(Net, ConfiguredNameServersAndBadOnes)
{
	config_net cfg{};
	str_ncpy(cfg.nsv[0].addr, "127.0.0.1:5353", sizeof(cfg.nsv[0].addr));
	cfg.nsc = 1;
	ASSERT_EQ(net_alloc(&net, &cfg), 0);
	// Releases the first network and clears the pointer, because the failing call below must leave
	// it null and TearDown releases whatever it holds.
	mem_deref(net);
	net = nullptr;
	// A name server has to be given as a numeric address: resolving its name would already take a
	// name server.
	str_ncpy(cfg.nsv[0].addr, "nameserver.example",
		 sizeof(cfg.nsv[0].addr));
	EXPECT_EQ(net_alloc(&net, &cfg), EINVAL);
	EXPECT_EQ(net, nullptr);
}

TEST(CustomHdrs, AddPrintAndRefuseInjection)
{
	list hdrs{};
	ASSERT_EQ(custom_hdrs_add(&hdrs, "X-Quorvanex-Net", "%s-%u", "key", 7u),
		  0);
	ASSERT_EQ(custom_hdrs_add(&hdrs, "Referred-By", "<sip:%s>", "a@b"), 0);

	char *text = nullptr;
	ASSERT_EQ(re_sdprintf(&text, "%H", custom_hdrs_print, &hdrs), 0);
	EXPECT_STREQ(text,
		     "X-Quorvanex-Net: key-7\r\nReferred-By: <sip:a@b>\r\n");
	mem_deref(text);

	// a value or name that would start a header line of its own
	EXPECT_EQ(custom_hdrs_add(&hdrs, "X-A", "v\r\nVia: evil"), EINVAL);
	// The line feed comes in through an argument, so the check has to look at the formatted value
	// and not just at the format string. A bare line feed is enough for refusal.
	EXPECT_EQ(custom_hdrs_add(&hdrs, "X-A", "%s", "v\nx"), EINVAL);
	EXPECT_EQ(custom_hdrs_add(&hdrs, "X-A: b\r\nC", "v"), EINVAL);
	EXPECT_EQ(custom_hdrs_add(&hdrs, "", "v"), EINVAL);
	// The refused calls left no entry behind.
	EXPECT_EQ(list_count(&hdrs), 2u);

	int calls = 0;
	// pl_strcmp returns nonzero for a different name, so the first header yields 0 and the walk
	// goes on. The second returns EPROTO, which custom_hdrs_apply passes to its caller.
	EXPECT_EQ(custom_hdrs_apply(
			  &hdrs,
			  [](const pl *name, const pl *, void *arg) {
				  ++*static_cast<int *>(arg);
				  return pl_strcmp(name, "Referred-By")
						 ? 0
						 : EPROTO;
			  },
			  &calls),
		  EPROTO);
	EXPECT_EQ(calls, 2);
	list_flush(&hdrs);
}

TEST(StunUri, Decode)
{
	// Without a port the scheme decides: 3478 for stun, 5349 for stuns. Brackets around an IPv6
	// host are removed, and the scheme is matched without regard to case. Ports 0 and 65536 lie
	// just outside the valid range. In "h:3478" the h is taken for an unknown scheme, hence
	// ENOTSUP and not EINVAL.
	const struct {
		const char *text;
		int err;
		const char *host;
		uint16_t port;
		stun_scheme scheme;
	} cases[] = {
		{"stun:stun.example.org", 0, "stun.example.org", 3478,
		 STUN_SCHEME_STUN},
		{"stun:stun.example.org:19302", 0, "stun.example.org", 19302,
		 STUN_SCHEME_STUN},
		{"stuns:s.example.org", 0, "s.example.org", 5349,
		 STUN_SCHEME_STUNS},
		{"turn:[2001:db8::1]:3479?transport=udp", 0, "2001:db8::1",
		 3479, STUN_SCHEME_TURN},
		{"STUN:10.0.0.1", 0, "10.0.0.1", 3478, STUN_SCHEME_STUN},
		{"stun:", EINVAL, nullptr, 0, STUN_SCHEME_STUN},
		{"stun:h:0", EINVAL, nullptr, 0, STUN_SCHEME_STUN},
		{"stun:h:65536", EINVAL, nullptr, 0, STUN_SCHEME_STUN},
		{"stun:h:12a", EINVAL, nullptr, 0, STUN_SCHEME_STUN},
		{"http:h", ENOTSUP, nullptr, 0, STUN_SCHEME_STUN},
		{"h:3478", ENOTSUP, nullptr, 0, STUN_SCHEME_STUN},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		stun_uri *su = nullptr;
		pl p;
		pl_set_str(&p, c.text);
		EXPECT_EQ(stunuri_decode(&su, &p), c.err);
		if (c.err) {
			// The remaining columns mean nothing in a failing row; the pointer must still be null.
			EXPECT_EQ(su, nullptr);
			continue;
		}
		ASSERT_NE(su, nullptr);
		EXPECT_STREQ(su->host, c.host);
		EXPECT_EQ(su->port, c.port);
		EXPECT_EQ(su->scheme, c.scheme);
		mem_deref(su);
	}
}

TEST(SdpMedia, HasMediaNeedsPortAndFormat)
{
	sdp_session *off = nullptr, *ans = nullptr;
	sdp_media *moff = nullptr, *mans = nullptr;
	sa laddr;
	ASSERT_EQ(sa_set_str(&laddr, "127.0.0.1", 0), 0);
	ASSERT_EQ(sdp_session_alloc(&off, &laddr), 0);
	ASSERT_EQ(sdp_session_alloc(&ans, &laddr), 0);
	ASSERT_EQ(sdp_media_add(&moff, off, "audio", 4000, "RTP/AVP"), 0);
	ASSERT_EQ(sdp_media_add(&mans, ans, "audio", 5000, "RTP/AVP"), 0);
	ASSERT_EQ(sdp_format_add(nullptr, moff, false, "0", "PCMU", 8000, 1,
				 nullptr, nullptr, nullptr, false, nullptr),
		  0);
	// Both sides list payload type 0, so the two descriptions have a format in common once the
	// offer is decoded.
	ASSERT_EQ(sdp_format_add(nullptr, mans, false, "0", "PCMU", 8000, 1,
				 nullptr, nullptr, nullptr, false, nullptr),
		  0);

	EXPECT_FALSE(sdp_media_has_media(mans)); // nothing received yet
	mbuf *mb = nullptr;
	ASSERT_EQ(sdp_encode(&mb, off, true), 0);
	// Decoding the offer gives the answering side the remote port 4000 and the formats, the two
	// things the next check depends on.
	ASSERT_EQ(sdp_decode(ans, mb, true), 0);
	EXPECT_TRUE(sdp_media_has_media(mans));
	EXPECT_FALSE(sdp_media_has_media(nullptr));
	mem_deref(mb);
	mem_deref(off);
	mem_deref(ans);
}

class Metric : public ::testing::Test {
      protected:
	void SetUp() override
	{
		ASSERT_TRUE(loop.ok());
		// Switched on before the metric is allocated, so that it sees test time from the start.
		// Time then stands still until a test advances it; TearDown goes the other way round and
		// releases the metric first.
		tmr_test_clock_enable(10000);
		m = metric_alloc();
		ASSERT_NE(m, nullptr);
	}
	void TearDown() override
	{
		mem_deref(m);
		tmr_test_clock_disable();
	}
	zt::test::ReLoop loop;
	metric *m = nullptr;
};

TEST_F(Metric, CountsAndBitRateOfTheLastSecond)
{
	// 50 packets of 172 bytes per second: 68800 bit/s
	for (int i = 0; i < 100; i++) {
		metric_add_packet(m, 172);
		tmr_test_clock_advance(20);
	}
	EXPECT_EQ(metric_n_packets(m), 100u);
	EXPECT_EQ(metric_n_bytes(m), 17200u);
	EXPECT_EQ(metric_bitrate(m), 68800u);
	// The average spans the first to the last packet: 99 gaps of 20 ms are 1980 ms, although the
	// clock has moved by 2000.
	EXPECT_NEAR(metric_avg_bitrate(m), 8.0 * 17200 * 1000 / 1980, 1.0);

	// the stream stops: after two quiet seconds the rate reads 0
	tmr_test_clock_advance(2500);
	EXPECT_EQ(metric_bitrate(m), 0u);

	metric_inc_err(m);
	metric_add_lost(m, 3);
	EXPECT_EQ(metric_n_err(m), 1u);
	EXPECT_EQ(metric_n_lost(m), 3u);
	metric_reset(m);
	EXPECT_EQ(metric_n_packets(m), 0u);
	EXPECT_EQ(metric_n_lost(m), 0u);
}

// ctype_prm is the part of the content type behind the media type, beginning with the semicolon.
// sdp is compared only if err is 0.
struct Multipart {
	const char *what;
	const char *ctype_prm;
	std::string body;
	int err;
	std::string sdp;
};

TEST(SdpMultipart, PicksTheSdpPart)
{
	const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n";
	// The wanted part comes second, so the decoder has to step over a part of another type first.
	const std::string two_parts =
		"--xyz\r\nContent-Type: application/isup;version=itu-t92+\r\n\r\nISUPDATA\r\n"
		"--xyz\r\nContent-Type: application/sdp\r\n\r\n" +
		sdp + "\r\n--xyz--\r\n";
	// The header name may be the short form "c" and the media type may differ in case, but
	// "application/sdpx" must not match by its beginning. A part counts only if a boundary line
	// ends it, which is why the unclosed one is refused.
	const Multipart cases[] = {
		{"second part", ";boundary=xyz", two_parts, 0, sdp},
		{"quoted boundary", "; boundary=\"xyz\"", two_parts, 0, sdp},
		{"compact header, preamble", ";boundary=b1",
		 "preamble\r\n--b1\r\nc: application/SDP\r\n\r\n" + sdp +
			 "\r\n--b1--",
		 0, sdp},
		{"no sdp part", ";boundary=xyz",
		 "--xyz\r\nContent-Type: text/plain\r\n\r\nhello\r\n--xyz--\r\n",
		 EBADMSG, ""},
		{"sdp part never closed", ";boundary=xyz",
		 "--xyz\r\nContent-Type: application/sdp\r\n\r\n" + sdp,
		 EBADMSG, ""},
		{"no boundary", ";charset=utf-8", two_parts, EBADMSG, ""},
		{"empty boundary", ";boundary=", two_parts, EBADMSG, ""},
		{"look-alike type", ";boundary=xyz",
		 "--xyz\r\nContent-Type: application/sdpx\r\n\r\nx\r\n--xyz--",
		 EBADMSG, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		mbuf *mb = mbuf_alloc(c.body.size() + 1);
		mbuf_write_str(mb, c.body.c_str());
		mb->pos = 0;
		pl prm;
		pl_set_str(&prm, c.ctype_prm);
		// On success the buffer itself is narrowed to the SDP part, so the caller can go on as if
		// the body were plain SDP. The line break in front of the closing boundary belongs to the
		// boundary and is not part of the result.
		EXPECT_EQ(sdp_decode_multipart(&prm, mb), c.err);
		if (!c.err)
			EXPECT_EQ(std::string(reinterpret_cast<char *>(
						      mbuf_buf(mb)),
					      mbuf_get_left(mb)),
				  c.sdp);
		mem_deref(mb);
	}
}

TEST(MediaStubs, VideoAndBundleAreRefused)
{
	// All arguments are null, so the refusal must come before any of them is used.
	EXPECT_EQ(bundle_sdp_encode(nullptr, nullptr), ENOTSUP);
	EXPECT_EQ(bundle_sdp_decode(nullptr, nullptr), ENOTSUP);
	video *v = nullptr;
	EXPECT_EQ(video_alloc(&v, nullptr, nullptr, nullptr, nullptr, nullptr,
			      nullptr, nullptr, nullptr, nullptr, "main",
			      nullptr, nullptr, true, nullptr, nullptr),
		  ENOTSUP);
	EXPECT_EQ(v, nullptr);
	video_stop(nullptr);
	EXPECT_EQ(video_strm(nullptr), nullptr);
	EXPECT_EQ(vidsrc_find(baresip_vidsrcl(), nullptr), nullptr);
	EXPECT_EQ(vidisp_find(baresip_vidispl(), nullptr), nullptr);

	const std::string text = "avt_bundle yes\n";
	EXPECT_EQ(conf_configure_buf(
			  reinterpret_cast<const uint8_t *>(text.data()),
			  text.size()),
		  EINVAL);
	// Switching bundling off asks for nothing that is missing and is accepted, unlike "yes" above.
	const std::string off = "avt_bundle no\n";
	EXPECT_EQ(conf_configure_buf(
			  reinterpret_cast<const uint8_t *>(off.data()),
			  off.size()),
		  0);
	// No fixture cleans up here, and the second text was loaded into the shared configuration, so
	// it is closed by hand.
	conf_close();
}

} // namespace
