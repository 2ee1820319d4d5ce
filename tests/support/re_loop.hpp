// Test support: libre's event loop inside a test, loopback UDP peers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <netinet/in.h>

struct sip_msg;

namespace zt::test {

// Initialises libre for the calling thread and closes it again.  The loop
// runs only inside run_until(), bounded in real time by a timerfd watchdog
// so that a test never hangs, also while the virtual clock stands still.
class ReLoop {
      public:
	ReLoop();
	~ReLoop();
	ReLoop(const ReLoop &) = delete;
	ReLoop &operator=(const ReLoop &) = delete;

	// Runs the loop until pred() is true or max_ms of real time have passed.
	// Returns pred()'s final value.
	bool run_until(const std::function<bool()> &pred,
		       unsigned max_ms = 2000);

	// Runs the loop for a while of real time (to let datagrams arrive).
	void run_for(unsigned ms);

	bool ok() const
	{
		return init_err_ == 0;
	}

      private:
	int init_err_;
};

// A plain POSIX UDP socket on 127.0.0.1 (or another loopback address
// and a given port) that records what arrives.
class UdpPeer {
      public:
	struct Datagram {
		std::string data;
		sockaddr_in from{};
	};

	UdpPeer();
	UdpPeer(const char *addr, uint16_t port);
	~UdpPeer();
	UdpPeer(const UdpPeer &) = delete;
	UdpPeer &operator=(const UdpPeer &) = delete;

	uint16_t port() const;
	int fd() const
	{
		return fd_;
	}

	// Sends to 127.0.0.1:port.
	bool send_to(uint16_t port, const std::string &bytes) const;
	// Waits (real time, poll) up to timeout_ms for one datagram.
	bool recv(Datagram &out, unsigned timeout_ms = 1000);
	// Collects whatever arrives within timeout_ms.
	std::vector<Datagram> drain(unsigned timeout_ms = 50);

      private:
	int fd_;
};

// The value of a SIP message's first header line of this name, as written
// ("" when there is none).
std::string sip_header(const std::string &msg, const std::string &name);

// libre's decoding of a SIP message text (nullptr when it refuses it); the
// caller releases it with mem_deref. For handing a message to a receive
// path directly, with fields set or emptied as no datagram could carry.
struct sip_msg *decode_sip_msg(const std::string &text);

// Runs the loop until a datagram beginning with "<method> " reaches the
// peer (other datagrams are dropped); false after ms of real time.
bool recv_request(ReLoop &loop, UdpPeer &peer, const std::string &method,
		  std::string *text, unsigned ms = 1000);

// Descriptors the process holds now. The event loop's own poll descriptor
// comes with the first watched socket and lives as long as the loop; it is
// not counted.
size_t open_descriptors();

} // namespace zt::test
