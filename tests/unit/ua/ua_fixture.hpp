// A user-agent group on 127.0.0.1 with one user agent, the test's
// session socket standing in for the product's gate, an event recorder,
// and a scripted loopback peer.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <re.h>
#include <baresip.h>

#include "re_loop.hpp"
#include "ua_hooks.hpp"

namespace zt::test {

struct RecordedEvent {
	enum bevent_ev ev;
	std::string text;
	struct call *call;
	// The call's final status as it stood when the event was raised (the
	// call may be gone by the time the test looks).
	uint16_t scode;
};

// The event socket that the call module's REFER and the NOTIFYs about it
// use (none unless a test lends one; released by TearDown).
extern struct sipevent_sock *call_event_sock;

std::string audio_sdp(const std::string &dir = "sendrecv",
		      const std::string &addr = "127.0.0.1",
		      uint16_t port = 40000, const std::string &pts = "0 101");

// One SIP message as a peer writes it (an initial INVITE with an offer
// unless changed: the inbound filter admits no other).
struct PeerReq {
	std::string method = "INVITE";
	std::string ruri_user = "bob";
	std::string to_tag;
	std::string from = "<sip:alice@127.0.0.1>";
	std::string from_tag = "peer1";
	std::string callid = "ua-call-1";
	uint32_t cseq = 1;
	std::string branch = "z9hG4bK-b1";
	std::string extra;
	std::string body = audio_sdp();
	std::string ctype = "application/sdp";

	std::string text(uint16_t peer_port, uint16_t ua_port) const;
};

struct PeerMsg {
	uint16_t scode = 0;
	std::string method, reason, text;
	bool has(const std::string &s) const
	{
		return text.find(s) != std::string::npos;
	}
	std::string header(const std::string &name) const;
};

PeerMsg parse_peer_msg(const std::string &text);

class UaFixture : public ::testing::Test {
      protected:
	void SetUp() override;
	void TearDown() override;

	// Starts the group and one user agent; extra configuration lines
	// and account parameters may be given.
	void start(const std::string &conf_extra = "",
		   const std::string &acc_params = "");
	// The same with the whole configuration text given.
	void start_text(const std::string &conf,
			const std::string &acc_params = "");

	uint16_t ua_port() const;
	void send(const std::string &bytes);
	void send(const PeerReq &r)
	{
		send(r.text(peer.port(), ua_port()));
	}
	// Waits for the next message from the group's port.
	bool recv(PeerMsg &m, unsigned ms = 1000);
	// Waits for a response with the given status (skipping others).
	bool recv_status(PeerMsg &m, uint16_t scode, unsigned ms = 1000);
	// Nothing arrives within ms.
	bool quiet(unsigned ms = 150);

	std::vector<RecordedEvent> events_of(enum bevent_ev ev) const;
	// Waits are upper bounds for a loaded machine; they end at the event.
	bool wait_event(enum bevent_ev ev, unsigned ms = 10000);
	std::vector<std::string> event_names() const;
	// Takes the fixture's event recorder out (for exclusive handlers).
	void stop_recording();

	ReLoop loop;
	UdpPeer peer;
	struct sipsess_sock *sock = nullptr;
	struct ua *ua = nullptr;
	std::vector<RecordedEvent> events;
	bool started = false;
	std::string tone_path, play_path;
};

} // namespace zt::test
