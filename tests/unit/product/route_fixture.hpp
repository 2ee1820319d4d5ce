// The product layer on the real user-agent library, with a scripted
// registrar on 127.0.0.1 and the timers on the virtual clock. The test's
// own socket interposers (route_wire.cpp) feed the layer's REGISTER and
// probe observers the way the library's interposers do.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <re.h>
#include <baresip.h>

#include "re_loop.hpp"
#include "sip_core_baresip_api.h"
#include "sip_core_baresip_product.hpp"

namespace zt::test {

// Datagrams that passed the test's sendto interposer, in order.
std::vector<std::string> &route_wire_sent();
// Datagrams the wire observer handed to the registration features.
std::vector<std::string> &route_register_fed();

class RouteFixture : public ::testing::Test {
      public:
	// Mapped events that reached the backend; notes sent.
	std::vector<uint32_t> backend;
	std::vector<std::string> notes;

      protected:
	void SetUp() override;
	void TearDown() override;

	static void *ctx()
	{
		return real_api.context;
	}
	// Library, hub and one user agent on account 1 registering at the
	// registrar peer (no REGISTER sent yet).
	void start(const std::string &user = "alice");
	// The same with a registrar elsewhere and a password.
	void start_at(const std::string &aor, const char *password);
	// A second user agent bound to the slot, registering at `registrar`.
	struct ua *add_agent(uint32_t slot, const std::string &user,
			     UdpPeer &registrar);

	// Next request with this method at the peer (real time bound).
	bool next_request(UdpPeer &at, const std::string &method,
			  std::string *text, unsigned ms = 2000);
	// Sends a response to a request received by the peer.
	void answer(UdpPeer &from, const std::string &request, unsigned code,
		    const std::string &reason,
		    const std::string &via_params = "",
		    const std::string &extra = "");
	// Registers the user agent: REGISTER answered 200 with these Via
	// parameters; runs until REGISTER_OK reaches the backend.
	void register_ok(const std::string &via_params = "",
			 const std::string &extra = "");
	// Advances the virtual clock, letting the loop run in between.
	void advance(uint64_t ms);
	// Runs the loop until the backend heard this mapped event.
	bool wait_backend(uint32_t event, unsigned ms = 2000);

	static std::string header(const std::string &msg,
				  const std::string &name);

	ReLoop loop;
	UdpPeer registrar;
	struct ua *ua = nullptr;
	bool library = false;
	bool agents = false;
	size_t open_fds = 0;
};

} // namespace zt::test
