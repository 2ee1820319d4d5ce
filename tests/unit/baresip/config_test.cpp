// Configuration text: every key the backend writes, the defaults, and
// refusal of unusable values without touching the loaded configuration.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <string>

#include "core.h"
#include "desktop_text.hpp"

namespace {

// Configuration texts go through conf_configure_buf, and the outcome is read back from the
// configuration that conf_config returns. That configuration is shared by the whole process, so
// the fixture closes it after each test. A successful load builds on the defaults and not on the
// text loaded before, which lets the table tests load one row after another. A refused load must
// leave the current configuration as it was, byte for byte.
const std::string kDesktop = kDesktopText;

// The text without an audio record (media NAT variant).
const std::string kSynthetic = "sip_transports udp\n"
			       "sip_trans_def udp\n"
			       "net_af ipv4\n"
			       "dns_getaddrinfo yes\n"
			       "module g711.so\n"
			       "module stun.so\n"
			       "module ice.so\n"
			       "ice_policy all\n"
			       "rtp_timeout 30\n"
			       "call_accept yes\n"
			       "audio_source z006sine,1000\n"
			       "audio_player z006null,discard\n"
			       "ausrc_srate 8000\n"
			       "auplay_srate 8000\n"
			       "ausrc_channels 1\n"
			       "auplay_channels 1\n"
			       "ausrc_format s16\n"
			       "auplay_format s16\n"
			       "auenc_format s16\n"
			       "audec_format s16\n"
			       "audio_telev_pt 101\n";

// Passes the length along, so the parser works on a range of bytes and not on a terminated string.
// Returns 0 or an errno value.
int configure(const std::string &text)
{
	return conf_configure_buf(
		reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

class ConfigTest : public ::testing::Test {
      protected:
	void TearDown() override
	{
		conf_close();
	}
};

TEST_F(ConfigTest, DesktopPresetIs342BytesAndSetsEveryKey)
{
	// Pins the length of the shared preset, so an edit that changes it stops here before the
	// single keys are compared.
	ASSERT_EQ(kDesktop.size(), 342u);
	ASSERT_EQ(configure(kDesktop), 0);

	const config *cfg = conf_config();
	// transports is a mask with one bit per transport, while transp below holds a single transport
	// value.
	EXPECT_EQ(cfg->sip.transports, 1u << SIP_TRANSP_UDP);
	EXPECT_EQ(cfg->sip.transp, SIP_TRANSP_UDP);
	EXPECT_EQ(cfg->net.af, AF_INET);
	EXPECT_TRUE(cfg->net.use_getaddrinfo);
	EXPECT_EQ(cfg->avt.rtp_timeout, 0u);
	EXPECT_TRUE(cfg->call.accept);
	EXPECT_STREQ(cfg->audio.src_mod, "pulse");
	EXPECT_STREQ(cfg->audio.src_dev, "default");
	EXPECT_STREQ(cfg->audio.play_mod, "pulse");
	EXPECT_STREQ(cfg->audio.play_dev, "default");
	EXPECT_EQ(cfg->audio.srate_src, 8000u);
	EXPECT_EQ(cfg->audio.srate_play, 8000u);
	EXPECT_EQ(cfg->audio.channels_src, 1u);
	EXPECT_EQ(cfg->audio.channels_play, 1u);
	EXPECT_EQ(cfg->audio.src_fmt, AUFMT_S16LE);
	EXPECT_EQ(cfg->audio.play_fmt, AUFMT_S16LE);
	EXPECT_EQ(cfg->audio.enc_fmt, AUFMT_S16LE);
	EXPECT_EQ(cfg->audio.dec_fmt, AUFMT_S16LE);
	EXPECT_EQ(cfg->audio.telev_pt, 101u);
	ASSERT_NE(conf_cur(), nullptr);
}

TEST_F(ConfigTest, SyntheticDeviceVariantParses)
{
	ASSERT_EQ(configure(kSynthetic), 0);
	const config *cfg = conf_config();
	EXPECT_EQ(cfg->avt.rtp_timeout, 30u);
	EXPECT_STREQ(cfg->audio.src_mod, "z006sine");
	// The part behind the comma stays text even if it looks like a number; what it means is left
	// to the audio module.
	EXPECT_STREQ(cfg->audio.src_dev, "1000");
	EXPECT_STREQ(cfg->audio.play_mod, "z006null");
	EXPECT_STREQ(cfg->audio.play_dev, "discard");
}

TEST_F(ConfigTest, KeysLeftOutKeepTheirDefaults)
{
	// A single key is enough for a valid text; the checks below concern keys it does not mention.
	ASSERT_EQ(configure("call_accept yes\n"), 0);
	const config *cfg = conf_config();
	EXPECT_EQ(cfg->sip.transports,
		  0u); // not configured: the caller decides
	EXPECT_EQ(cfg->net.af, AF_UNSPEC);
	EXPECT_EQ(cfg->call.local_timeout, 120u);
	EXPECT_EQ(cfg->call.max_calls, 4u);
	EXPECT_EQ(cfg->audio.telev_pt, 101u);
	EXPECT_EQ(cfg->audio.srate_src, 0u);
	EXPECT_EQ(cfg->avt.rtp_ports.min, 1024u);
	EXPECT_EQ(cfg->avt.rtp_ports.max, 49152u);
	EXPECT_EQ(cfg->avt.audio.jbtype, JBUF_FIXED);
	EXPECT_EQ(cfg->avt.rxmode, RECEIVE_MODE_MAIN);
	EXPECT_FALSE(cfg->net.use_getaddrinfo);
}

TEST_F(ConfigTest, EachLoadStartsFromTheDefaults)
{
	ASSERT_EQ(configure("call_max_calls 9\nnet_af ipv6\n"), 0);
	EXPECT_EQ(conf_config()->call.max_calls, 9u);
	// This text names neither call_max_calls nor net_af. Both must fall back to 4 and AF_UNSPEC,
	// which shows that a load is not merged into the one before.
	ASSERT_EQ(configure("call_accept no\n"), 0);
	EXPECT_EQ(conf_config()->call.max_calls, 4u);
	EXPECT_EQ(conf_config()->net.af, AF_UNSPEC);
}

TEST_F(ConfigTest, AcceptedValues)
{
	// Pairs a text with a check of its own, since the field to look at differs from row to row.
	struct Case {
		const char *text;
		std::function<bool(const config *)> check;
	};
	// Three transports set three bits, hence 0x7. Repeated dns_server lines add up, whereas a key
	// that is not known is accepted without an error.
	const Case cases[] = {
		{"sip_transports udp,tcp,tls\n",
		 [](const config *c) { return c->sip.transports == 0x7u; }},
		{"sip_trans_def tcp\n",
		 [](const config *c) {
			 return c->sip.transp == SIP_TRANSP_TCP;
		 }},
		{"net_af ipv6\n",
		 [](const config *c) { return c->net.af == AF_INET6; }},
		{"net_af unspec\n",
		 [](const config *c) { return c->net.af == AF_UNSPEC; }},
		{"rtp_timeout 60\n",
		 [](const config *c) { return c->avt.rtp_timeout == 60u; }},
		{"call_accept no\n",
		 [](const config *c) { return !c->call.accept; }},
		{"audio_source aufile,/tmp/a,b.wav\n",
		 [](const config *c) {
			 // The first comma alone divides module from device, so a comma within the file name
			 // survives.
			 return std::string(c->audio.src_mod) == "aufile" &&
				std::string(c->audio.src_dev) == "/tmp/a,b.wav";
		 }},
		{"audio_player aufile\n",
		 [](const config *c) {
			 // Without a comma the device is an empty string, not the one from the row before.
			 return std::string(c->audio.play_mod) == "aufile" &&
				c->audio.play_dev[0] == 0;
		 }},
		{"ausrc_format float\n",
		 [](const config *c) {
			 return c->audio.src_fmt == AUFMT_FLOAT;
		 }},
		{"rtp_ports 10000-10010\n",
		 [](const config *c) {
			 // A range is written as min-max, and both ends are stored as given.
			 return c->avt.rtp_ports.min == 10000 &&
				c->avt.rtp_ports.max == 10010;
		 }},
		{"audio_jitter_buffer_type off\n",
		 [](const config *c) {
			 return c->avt.audio.jbtype == JBUF_OFF;
		 }},
		{"audio_jitter_buffer_delay 2-8\n",
		 [](const config *c) {
			 return c->avt.audio.jbuf_del.min == 2 &&
				c->avt.audio.jbuf_del.max == 8;
		 }},
		{"audio_buffer 40-200\n",
		 [](const config *c) {
			 return c->audio.buffer.min == 40 &&
				c->audio.buffer.max == 200;
		 }},
		// the receive buffer drains its surplus unless told not to
		{"audio_buffer 20-160\n",
		 [](const config *c) { return c->audio.adaptive; }},
		{"audio_buffer_mode fixed\n",
		 [](const config *c) { return !c->audio.adaptive; }},
		{"audio_silence -40.5\n",
		 [](const config *c) { return c->audio.silence == -40.5; }},
		{"dns_server 127.0.0.1:53\ndns_server 127.0.0.2\n",
		 [](const config *c) { return c->net.nsc == 2; }},
		{"audio_telev_pt 127\n",
		 [](const config *c) { return c->audio.telev_pt == 127u; }},
		{"some_module_key anything\n",
		 [](const config *) { return true; }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		// Stops at the first refused text, because the check would otherwise look at the
		// configuration of an earlier row.
		ASSERT_EQ(configure(c.text), 0);
		EXPECT_TRUE(c.check(conf_config()));
	}
}

TEST_F(ConfigTest, UnusableValuesAreRefusedAndChangeNothing)
{
	// Each text spoils one value: an unknown word, a list ending in a comma, a number out of
	// range, a range that runs backwards. For rtp_timeout the limit follows from 32 bits: 4294967
	// * 1000 still fits below 4294967296, 4294968 * 1000 does not.
	const char *bad[] = {
		"sip_transports udp,carrier-pigeon\n",
		"sip_transports udp,\n",
		"sip_trans_def sctp\n",
		"net_af ipv5\n",
		"rtp_timeout soon\n",
		"rtp_timeout -1\n",
		"rtp_timeout 4294968\n", // would overflow in milliseconds
		"call_accept maybe\n",
		"ausrc_srate 8k\n",
		"ausrc_srate 999999\n",
		"auplay_channels 9\n",
		"ausrc_format s8\n",
		"audio_telev_pt 13\n", // static payload type
		"audio_telev_pt 128\n",
		"audio_source ,default\n",
		"audio_source averyveryverylongmodulename,default\n",
		"rtp_ports 2000-1000\n",
		"rtp_ports 1000\n",
		"rtp_ports 0-100\n",
		"rtp_ports 1000-70000\n",
		"audio_jitter_buffer_type wobbly\n",
		"audio_jitter_buffer_delay 0-5\n",
		"audio_buffer_mode elastic\n",
		"audio_silence loud\n",
		"rtp_rxmode thread\n",
		"dns_server not-an-address\n",
		"module ../../etc/evil.so\n",
		"call_max_calls 100000\n",
	};

	// Loads a good text first, so that there is something a refused one could damage.
	ASSERT_EQ(configure(kDesktop), 0);
	// the bytes as they were, padding included: a refused text changes none
	unsigned char before[sizeof(config)];
	// Comparing the whole struct also catches fields that no check names. A parser that stored
	// values as it went would fail here: "sip_transports udp,carrier-pigeon" has a valid first
	// entry.
	std::memcpy(before, conf_config(), sizeof(before));

	for (const char *text : bad) {
		SCOPED_TRACE(text);
		EXPECT_EQ(configure(text), EINVAL);
		EXPECT_EQ(std::memcmp(before,
				      static_cast<const void *>(conf_config()),
				      sizeof(before)),
			  0);
	}
}

TEST_F(ConfigTest, EmptyOrMissingBufferIsRefused)
{
	// The null pointer comes with a length and the zero length with a valid pointer, so each
	// condition has to be refused by itself.
	EXPECT_EQ(conf_configure_buf(nullptr, 10), EINVAL);
	const uint8_t b = 'x';
	EXPECT_EQ(conf_configure_buf(&b, 0), EINVAL);
}

TEST_F(ConfigTest, ModulesWithoutConfigurationAreRefused)
{
	// Nothing is loaded at this point, and TearDown closes once more, so conf_close has to cope
	// with having nothing to close.
	conf_close();
	EXPECT_EQ(conf_modules(), ENOENT);
}

} // namespace
