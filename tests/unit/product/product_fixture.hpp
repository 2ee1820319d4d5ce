// The product layer's tables on the real user-agent library: a started
// library with one user agent on 127.0.0.1, the backend's handlers
// replaced by recorders, and a loopback peer that places calls.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <re.h>
#include <baresip.h>

#include "feature_recorder.hpp"
#include "re_loop.hpp"
#include "sip_core_baresip_api.h"
#include "sip_core_baresip_product.hpp"

namespace zt::test {

constexpr const char *kBaseConfig =
	"module g711.so\nnet_af ipv4\nsip_listen 127.0.0.1\n"
	"sip_transports udp\ncall_accept yes\ncall_max_calls 4\n"
	"audio_source z006sine,1000\naudio_player z006null,discard\n"
	"ausrc_srate 8000\nauplay_srate 8000\nausrc_channels 1\n"
	"auplay_channels 1\naudio_telev_pt 101\n";

// A wire trace attached to an owner-only temporary file for as long as
// the object lives.
class AttachedTrace {
      public:
	AttachedTrace();
	~AttachedTrace();
	AttachedTrace(const AttachedTrace &) = delete;
	AttachedTrace &operator=(const AttachedTrace &) = delete;
	// The file's lines that begin with `prefix`.
	std::vector<std::string> lines(const std::string &prefix) const;

      private:
	std::string path_;
	int fd_ = -1;
};

class ProductFixture : public ::testing::Test {
      protected:
	void SetUp() override;
	void TearDown() override;

	void *ctx() const
	{
		return real_api.context;
	}
	// Configures and initialises the library with the given text; each
	// step's result is returned through the out values.
	int configure(const std::string &text = kBaseConfig);
	int init_library();
	// All start steps up to a configured user agent (no REGISTER).
	void start(const std::string &text = kBaseConfig);
	// Stops the agents, unbinds them and takes the hub out.
	void retire_agents();

	uint16_t ua_port() const;
	// An INVITE from the peer offering PCMU, PCMA and telephone-event
	// 101 (or the given formats); waits up to `ms` for the incoming call.
	struct call *incoming_call(const std::string &callid = "p1",
				   const std::string &pts = "0 8 101",
				   unsigned ms = 2000);
	// Answers the call, waits for the 200 and acknowledges it.
	void answer(struct call *c);
	// The peer's ACK to this 200.
	std::string ack_for(const std::string &ok) const;
	// Waits for the next incoming call that the backend hears of.
	struct call *wait_incoming(unsigned ms = 2000);
	// Next request from the library with this method.
	bool recv_request(const std::string &method, std::string *text,
			  unsigned ms = 1000);
	// The value of a message's first header of this name ("" if none).
	static std::string header(const std::string &msg,
				  const std::string &name);
	// Next SIP message from the library with this status (0: any).
	bool recv_status(uint16_t scode, std::string *text = nullptr,
			 unsigned ms = 1000);

	ReLoop loop;
	UdpPeer peer;
	UdpPeer media;
	struct ua *ua = nullptr;
	bool library = false;
	bool agents = false;
	std::vector<std::string> backend;
	struct call *last_call = nullptr;
	size_t open_fds = 0;
	size_t seen_incoming = 0;
};

} // namespace zt::test
