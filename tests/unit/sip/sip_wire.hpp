// Socket interposers of the SIP test binaries (linked with
// -Wl,--wrap=sendto,--wrap=send,--wrap=recvfrom).  Datagrams that leave
// a watched local port are recorded with their destination; a failure
// can be armed for that port's sends.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <re.h>

namespace zt::test {

struct WireSend {
	uint16_t from_port = 0;
	std::string data;
	struct sa dst {};
};

class SipWire {
      public:
	static SipWire &get();

	// Sends from this local port are recorded (0: none).
	void watch(uint16_t port);
	void clear();
	std::vector<WireSend> sends();
	// Datagrams received on the watched port (dst: their source).
	std::vector<WireSend> recvs();
	size_t count();
	// While non-zero, every send from the watched port fails with it.
	void fail_sends(int err);

	// Used by __wrap_sendto: true when the send must fail with *err.
	bool record(int fd, const void *buf, size_t len,
		    const struct sockaddr *to, socklen_t tolen, int *err);
	// Used by __wrap_recvfrom for every datagram received.
	void record_recv(int fd, const void *buf, size_t len,
			 const struct sockaddr *from, socklen_t fromlen);

      private:
	std::mutex mu_;
	uint16_t port_ = 0;
	int fail_ = 0;
	std::vector<WireSend> sends_;
	std::vector<WireSend> recvs_;
};

} // namespace zt::test
