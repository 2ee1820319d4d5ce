// Which datagrams count as the answer to an outstanding path probe, and
// when the probe after an answered second attempt goes; quiet mode's own
// branches. A scripted registrar on 127.0.0.1, the virtual clock.
#include "route_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sip_core_baresip_interposers.hpp"

namespace zt::test {
namespace {

class PathProbe : public RouteFixture {
      protected:
	void SetUp() override
	{
		RouteFixture::SetUp();
		start();
	}
	void registered()
	{
		ASSERT_EQ(real_api.ua_register(ctx(), ua), 0);
		std::string req;
		ASSERT_TRUE(next_request(registrar, "REGISTER", &req));
		answer(registrar, req, 200, "OK");
		ASSERT_TRUE(wait_backend(2));
		ASSERT_EQ(real_context.product_keepalive_active, 1u);
	}
	std::vector<std::string> probes()
	{
		std::vector<std::string> out;
		for (auto &d : registrar.drain(30))
			if (d.data.rfind("OPTIONS ", 0) == 0)
				out.push_back(d.data);
		return out;
	}
	// The registrar's address as the probe's destination.
	static sockaddr_in address(const char *ip, uint16_t port)
	{
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_port = htons(port);
		EXPECT_EQ(1, inet_pton(AF_INET, ip, &a.sin_addr));
		return a;
	}
	static std::string reply(const std::string &probe,
				 const std::string &callid,
				 const std::string &cseq)
	{
		return "SIP/2.0 200 OK\r\nVia: " + header(probe, "Via") +
		       "\r\nFrom: " + header(probe, "From") +
		       "\r\nTo: " + header(probe, "To") +
		       ";tag=r1\r\nCall-ID: " + callid + "\r\nCSeq: " + cseq +
		       "\r\nContent-Length: 0\r\n\r\n";
	}
};

// Only the registrar's answer on the REGISTER socket, to this probe's
// Call-ID and CSeq, proves the path; everything else leaves the probe
// outstanding.
TEST_F(PathProbe, OnlyTheProbesOwnAnswerCounts)
{
	registered();
	advance(25000);
	const auto sent = probes();
	ASSERT_EQ(sent.size(), 1u);
	const std::string &probe = sent[0];
	const std::string callid = header(probe, "Call-ID");
	ASSERT_EQ(real_context.product_probe_attempt, 1u);
	const int fd = real_context.product_probe_receive_fd;
	ASSERT_GE(fd, 0);
	const uint16_t port = registrar.port();

	sockaddr_in6 v6{};
	v6.sin6_family = AF_INET6;
	v6.sin6_port = htons(port);
	v6.sin6_addr = in6addr_loopback;
	struct Row {
		const char *what;
		int fd;
		sockaddr_storage from;
		socklen_t fromlen;
		std::string text;
	};
	auto v4 = [](const sockaddr_in &a) {
		sockaddr_storage s{};
		std::memcpy(&s, &a, sizeof(a));
		return s;
	};
	sockaddr_storage six{};
	std::memcpy(&six, &v6, sizeof(v6));
	const std::string good = reply(probe, callid, "1 OPTIONS");
	std::string other_callid = callid;
	other_callid.back() = callid.back() == '0' ? '1' : '0';
	const std::vector<Row> rows = {
		{"another socket", real_context.product_keepalive_socket_fd,
		 v4(address("127.0.0.1", port)), sizeof(sockaddr_in), good},
		{"another port", fd,
		 v4(address("127.0.0.1", static_cast<uint16_t>(port + 1))),
		 sizeof(sockaddr_in), good},
		{"another address", fd, v4(address("127.0.0.2", port)),
		 sizeof(sockaddr_in), good},
		{"another family", fd, six, sizeof(sockaddr_in6), good},
		{"another Call-ID", fd, v4(address("127.0.0.1", port)),
		 sizeof(sockaddr_in), reply(probe, other_callid, "1 OPTIONS")},
		{"another CSeq number", fd, v4(address("127.0.0.1", port)),
		 sizeof(sockaddr_in), reply(probe, callid, "2 OPTIONS")},
		{"another CSeq method", fd, v4(address("127.0.0.1", port)),
		 sizeof(sockaddr_in), reply(probe, callid, "1 REGISTER")},
	};
	for (const Row &r : rows) {
		product_probe_receive(
			r.fd, reinterpret_cast<const uint8_t *>(r.text.data()),
			r.text.size(),
			reinterpret_cast<const struct sockaddr *>(&r.from),
			r.fromlen);
		EXPECT_EQ(real_context.product_probe_attempt, 1u) << r.what;
		// Keeps the rows apart when one was taken.
		real_context.product_probe_attempt = 1;
	}
	// The same answer from the registrar on the REGISTER socket counts.
	const sockaddr_in from = address("127.0.0.1", port);
	product_probe_receive(
		fd, reinterpret_cast<const uint8_t *>(good.data()), good.size(),
		reinterpret_cast<const struct sockaddr *>(&from), sizeof(from));
	EXPECT_EQ(real_context.product_probe_attempt, 0u);
}

// The keepalive's rhythm follows the first attempt: a probe answered only
// on its second attempt is followed 25 s after the first one went, not 25 s
// after the second.
TEST_F(PathProbe, NextProbeCountsFromTheFirstAttempt)
{
	registered();
	advance(25000);
	ASSERT_EQ(probes().size(), 1u); // attempt 1
	advance(5000);
	const auto second = probes();
	ASSERT_EQ(second.size(), 1u); // attempt 2, 5 s later
	ASSERT_EQ(real_context.product_probe_attempt, 2u);
	answer(registrar, second[0], 200, "OK");
	ASSERT_TRUE(loop.run_until(
		[] { return real_context.product_probe_attempt == 0; }));
	advance(19900);
	EXPECT_TRUE(probes().empty());
	advance(100);
	EXPECT_EQ(probes().size(), 1u);
}

// Quiet mode after a timed-out REGISTER: the first probe that goes
// unanswered is only noted (no second attempt, no path failure), and the
// next probe follows 25 s after it.
TEST_F(PathProbe, QuietModeLetsAnUnansweredProbeGo)
{
	ASSERT_EQ(real_api.ua_register(ctx(), ua), 0);
	std::string req;
	ASSERT_TRUE(next_request(registrar, "REGISTER", &req));
	advance(40000); // the REGISTER transaction times out
	ASSERT_NE(real_context.product_probe_quiet, 0u);
	// Quiet mode stopped the registration itself: that stop is its own
	// business, the keepalive goes on and the backend hears nothing.
	EXPECT_EQ(std::count(backend.begin(), backend.end(), 4u), 0);
	EXPECT_EQ(real_context.product_keepalive_active, 1u);
	registrar.drain(30);
	// The first probe of quiet mode, 25 s after it began.
	uint64_t first = 0;
	for (int i = 0; i < 300 && first == 0; ++i) {
		advance(100);
		if (!probes().empty())
			first = tmr_jiffies();
	}
	ASSERT_NE(first, 0u);
	ASSERT_EQ(real_context.product_probe_attempt, 1u);
	advance(5000);
	EXPECT_EQ(real_context.product_probe_attempt, 0u);
	EXPECT_TRUE(probes().empty()); // no second attempt
	advance(1500);
	EXPECT_EQ(std::count(backend.begin(), backend.end(), 3u), 0);
	EXPECT_EQ(real_context.product_keepalive_active, 1u);
	EXPECT_NE(sip_core_baresip_registration_result_take(), -17);
	// 25 s after the first probe, within the 100 ms of a step.
	advance(25000 - 6500 - 100);
	EXPECT_TRUE(probes().empty());
	advance(200);
	EXPECT_EQ(probes().size(), 1u);
}

// An unregistration that quiet mode did not cause ends the keepalive: the
// probe due 25 s after the registration never goes.
TEST_F(PathProbe, UnregisteringStopsTheKeepalive)
{
	registered();
	ua_unregister(ua);
	std::string req;
	ASSERT_TRUE(next_request(registrar, "REGISTER", &req));
	EXPECT_EQ(real_context.product_keepalive_active, 0u);
	EXPECT_EQ(std::count(backend.begin(), backend.end(), 4u), 1);
	advance(30000);
	EXPECT_TRUE(probes().empty());
}

} // namespace
} // namespace zt::test
