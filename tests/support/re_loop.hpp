// Test support: libre's event loop inside a test, loopback UDP peers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <netinet/in.h>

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

// Runs the loop until a datagram beginning with "<method> " reaches the
// peer (other datagrams are dropped); false after ms of real time.
bool recv_request(ReLoop &loop, UdpPeer &peer, const std::string &method,
		  std::string *text, unsigned ms = 1000);

// Descriptors the process holds now. The event loop's own poll descriptor
// comes with the first watched socket and lives as long as the loop; it is
// not counted.
size_t open_descriptors();

} // namespace zt::test
