// Recording socket interposers for test binaries linked with
// -Wl,--wrap=sendto,--wrap=send,--wrap=recvfrom.  Each call is logged in
// a shared event log (beside the events the test's own hooks add) and
// passed to the real function, unless a failure was armed for it.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zt::test {

struct WireEvent {
	std::string what; // "sendto", "send", "recvfrom", or a test's own tag
	int fd = -1;
	std::string bytes; // payload sent
};

class WireRecorder {
      public:
	static WireRecorder &get();

	void clear();
	void add(const std::string &what, int fd = -1, std::string bytes = {});
	std::vector<WireEvent> events();
	std::vector<std::string> names();
	size_t count(const std::string &what);

	// The next call of that function fails with err instead of running.
	void fail_next_sendto(int err);
	void fail_next_recvfrom(int err);

	// Runs inside __wrap_sendto before the real call (no lock held).
	void on_sendto(std::function<void()> fn);

	// Used by the interposers.
	int take_sendto_failure();
	int take_recvfrom_failure();
	std::function<void()> sendto_hook();

      private:
	std::mutex mu_;
	std::vector<WireEvent> ev_;
	int sendto_fail_ = 0;
	int recvfrom_fail_ = 0;
	std::function<void()> on_sendto_;
};

} // namespace zt::test
