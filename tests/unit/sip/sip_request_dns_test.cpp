// Request resolution through the installed DNS client against a dnsmasq
// that the test starts on 127.0.0.1 with NAPTR, SRV and A records, and
// stops by its PID.  SIP peers listen on loopback addresses; transaction
// timers run on the virtual clock.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <re.h>

extern "C" {
#include "sip/sip.h"
}

#include "child_process.hpp"
#include "re_loop.hpp"
#include "sip_request_peer.hpp"
#include "skip_or_fail.hpp"

namespace {

using zt::test::ChildProcess;
using zt::test::PeerRequest;
using zt::test::SipPeer;

struct Outcome {
	struct Call {
		int err;
		uint16_t scode;
	};
	std::vector<Call> calls;
};

void on_response(int err, const struct sip_msg *msg, void *arg)
{
	static_cast<Outcome *>(arg)->calls.push_back(
		{err, msg ? msg->scode : uint16_t(0)});
}

class SipRequestDnsTest : public ::testing::Test {
      protected:
	static constexpr const char *kDnsmasq = "/usr/sbin/dnsmasq";

	void SetUp() override
	{
		ASSERT_TRUE(loop.ok());
		if (::access(kDnsmasq, X_OK) != 0)
			ZT_SKIP_OR_FAIL("dnsmasq is not installed");
		tmr_test_clock_enable(1000);

		for (auto &p : peers)
			p = std::make_unique<SipPeer>(loop);
		// Two peers on one port at two loopback addresses: one SRV target
		// with two A records.
		twin_a = std::make_unique<SipPeer>(loop, "127.0.0.2", 0);
		ASSERT_TRUE(twin_a->ok());
		twin_b = std::make_unique<SipPeer>(loop, "127.0.0.3",
						   twin_a->port());
		ASSERT_TRUE(twin_b->ok());

		dns_port = zt::test::free_udp_port();
		ASSERT_NE(dns_port, 0);
		auto port = [&](int i) {
			return std::to_string(peers[i]->port());
		};
		std::vector<std::string> argv = {
			kDnsmasq, "--keep-in-foreground",
			"--conf-file=/dev/null", "--no-resolv", "--no-hosts",
			"--bind-interfaces", "--listen-address=127.0.0.1",
			"--pid-file=", "--port=" + std::to_string(dns_port),
			// NAPTR: TCP ranks first but is no transport of this stack.
			"--naptr-record=svc.test,10,50,s,SIP+D2T,,_sip._tcp.svc.test",
			"--naptr-record=svc.test,20,50,s,SIP+D2U,,_sip._udp.svc.test",
			"--srv-host=_sip._tcp.svc.test,b.svc.test," + port(1) +
				",0,0",
			"--srv-host=_sip._udp.svc.test,a.svc.test," + port(0) +
				",0,0",
			"--host-record=a.svc.test,127.0.0.1",
			"--host-record=b.svc.test,127.0.0.1",
			// SRV priorities, no NAPTR.
			"--srv-host=_sip._udp.prio.test,p1.prio.test," +
				port(1) + ",20,0",
			"--srv-host=_sip._udp.prio.test,p2.prio.test," +
				port(2) + ",10,0",
			"--host-record=p1.prio.test,127.0.0.1",
			"--host-record=p2.prio.test,127.0.0.1",
			// Equal priority: the heavier weight first.
			"--srv-host=_sip._udp.weight.test,w0.weight.test," +
				port(1) + ",10,0",
			"--srv-host=_sip._udp.weight.test,w100.weight.test," +
				port(2) + ",10,100",
			"--host-record=w0.weight.test,127.0.0.1",
			"--host-record=w100.weight.test,127.0.0.1",
			// One SRV target, two addresses.
			"--srv-host=_sip._udp.multi.test,m.multi.test," +
				std::to_string(twin_a->port()) + ",10,0",
			"--host-record=m.multi.test,127.0.0.2",
			"--host-record=m.multi.test,127.0.0.3",
			// An SRV target without any address.
			"--srv-host=_sip._udp.noaddr.test,ghost.noaddr.test,5060,10,0",
			// A plain host name with an address only.
			"--host-record=plain.test,127.0.0.1"};
		ASSERT_TRUE(dnsmasq.start(argv));
		ASSERT_TRUE(zt::test::wait_udp_bound(dns_port, 3000))
			<< "dnsmasq did not start";
		ASSERT_TRUE(dnsmasq.running());

		struct sa srv;
		sa_set_str(&srv, "127.0.0.1", dns_port);
		ASSERT_EQ(dnsc_alloc(&dnsc, nullptr, &srv, 1), 0);
		ASSERT_EQ(sip_alloc(&sip, dnsc, 32, 32, 32, "zt-test/1.0",
				    nullptr, nullptr),
			  0);
		struct sa laddr;
		sa_set_str(&laddr, "127.0.0.1", 0);
		ASSERT_EQ(sip_transp_add(sip, SIP_TRANSP_UDP, &laddr), 0);
	}

	void TearDown() override
	{
		mem_deref(req);
		if (sip)
			sip_close(sip, true);
		mem_deref(sip);
		mem_deref(dnsc);
		dnsmasq.stop();
		tmr_test_clock_disable();
	}

	int bye(const std::string &target, Outcome *out)
	{
		return sip_requestf(&req, sip, true, "BYE", target.c_str(),
				    nullptr, nullptr, nullptr, on_response, out,
				    "To: <sip:bob@example.test>;tag=tt\r\n"
				    "From: <sip:alice@127.0.0.1>;tag=ft\r\n"
				    "Call-ID: dns-1\r\n"
				    "CSeq: 1 BYE\r\n"
				    "Content-Length: 0\r\n\r\n");
	}

	zt::test::ReLoop loop;
	ChildProcess dnsmasq;
	uint16_t dns_port = 0;
	std::unique_ptr<SipPeer> peers[3];
	std::unique_ptr<SipPeer> twin_a, twin_b;
	struct dnsc *dnsc = nullptr;
	struct sip *sip = nullptr;
	struct sip_request *req = nullptr;
};

// NAPTR order 10 names TCP, which this stack cannot use; order 20 (UDP)
// wins and its SRV record gives the destination.
TEST_F(SipRequestDnsTest, NaptrChoosesTheFirstUsableService)
{
	Outcome out;
	ASSERT_EQ(bye("sip:bob@svc.test", &out), 0);
	auto r = peers[0]->next(3000);
	ASSERT_TRUE(r);
	EXPECT_EQ(r->method, "BYE");
	EXPECT_EQ(r->ruri, "sip:bob@svc.test");
	peers[0]->reply(*r, 200, "OK");
	ASSERT_TRUE(loop.run_until([&] { return !out.calls.empty(); }));
	EXPECT_EQ(out.calls[0].scode, 200);
	EXPECT_TRUE(peers[1]->drain(20).empty());
}

// SRV targets in priority order; a 503 moves on to the next one with a
// new branch, and the owner sees only the last outcome.  The same holds
// with an explicit transport, which skips NAPTR.
TEST_F(SipRequestDnsTest, SrvPriorityAndFailoverOn503)
{
	for (const char *target :
	     {"sip:bob@prio.test", "sip:bob@prio.test;transport=udp"}) {
		SCOPED_TRACE(target);
		Outcome out;
		ASSERT_EQ(bye(target, &out), 0);
		auto first = peers[2]->next(3000); // priority 10
		ASSERT_TRUE(first);
		EXPECT_TRUE(peers[1]->drain(20).empty());
		peers[2]->reply(*first, 503, "Service Unavailable");
		auto second = peers[1]->next(3000); // priority 20
		ASSERT_TRUE(second);
		EXPECT_NE(second->branch, first->branch);
		EXPECT_EQ(second->cseq, first->cseq);
		EXPECT_TRUE(out.calls.empty());
		peers[1]->reply(*second, 200, "OK");
		ASSERT_TRUE(loop.run_until([&] { return !out.calls.empty(); }));
		ASSERT_EQ(out.calls.size(), 1u);
		EXPECT_EQ(out.calls[0].scode, 200);
		EXPECT_EQ(req, nullptr);
	}
}

// Equal priorities: the installed DNS client's weighted ordering under the
// request's sort key picks the first target; a 503 moves to the other one,
// and the same key picks the same first target again.
TEST_F(SipRequestDnsTest, SrvEqualPriorityTriesBothTargets)
{
	const char *target = "sip:bob@weight.test";
	struct uri route {};
	struct pl pl;
	pl_set_str(&pl, target);
	ASSERT_EQ(uri_decode(&route, &pl), 0);
	int first_index = -1;
	for (int round = 0; round < 2; ++round) {
		SCOPED_TRACE(round);
		Outcome out;
		struct mbuf *mb = mbuf_alloc(256);
		mbuf_write_str(
			mb,
			"Max-Forwards: 70\r\nTo: <sip:bob@weight.test>;tag=tt\r\n"
			"From: <sip:alice@127.0.0.1>;tag=ft\r\nCall-ID: dns-w\r\n"
			"CSeq: 1 BYE\r\nContent-Length: 0\r\n\r\n");
		mb->pos = 0;
		ASSERT_EQ(sip_request(&req, sip, true, "BYE", -1, target, -1,
				      &route, mb, 12345, nullptr, on_response,
				      &out),
			  0);
		mem_deref(mb);
		std::optional<PeerRequest> first;
		int idx = -1;
		ASSERT_TRUE(loop.run_until(
			[&] {
				for (int i : {1, 2}) {
					auto got = peers[i]->drain(0);
					if (!got.empty())
						first = got[0], idx = i;
				}
				return first.has_value();
			},
			3000));
		if (round == 0)
			first_index = idx;
		EXPECT_EQ(idx, first_index);
		SipPeer *other = peers[idx == 1 ? 2 : 1].get();
		peers[idx]->reply(*first, 503, "Service Unavailable");
		auto second = other->next(3000);
		ASSERT_TRUE(second);
		other->reply(*second, 486, "Busy Here");
		ASSERT_TRUE(loop.run_until([&] { return !out.calls.empty(); }));
		ASSERT_EQ(out.calls.size(), 1u);
		EXPECT_EQ(out.calls[0].scode, 486);
	}
}

// A destination that never answers times out and the next one is tried.
TEST_F(SipRequestDnsTest, SrvFailoverOnTimeout)
{
	Outcome out;
	ASSERT_EQ(bye("sip:bob@prio.test", &out), 0);
	auto first = peers[2]->next(3000);
	ASSERT_TRUE(first);
	tmr_test_clock_advance(32000);
	auto second = peers[1]->next(3000);
	ASSERT_TRUE(second);
	EXPECT_NE(second->branch, first->branch);
	EXPECT_TRUE(out.calls.empty());

	// The last destination timing out ends the request.
	tmr_test_clock_advance(32000);
	ASSERT_EQ(out.calls.size(), 1u);
	EXPECT_EQ(out.calls[0].err, ETIMEDOUT);
	EXPECT_EQ(out.calls[0].scode, 0);
}

// One SRV target with two addresses: a 503 from the first address moves
// to the second one.
TEST_F(SipRequestDnsTest, AddressFailoverWithinOneTarget)
{
	Outcome out;
	ASSERT_EQ(bye("sip:bob@multi.test", &out), 0);
	std::optional<PeerRequest> first;
	SipPeer *first_peer = nullptr;
	SipPeer *other = nullptr;
	ASSERT_TRUE(loop.run_until(
		[&] {
			auto a = twin_a->drain(0);
			auto b = twin_b->drain(0);
			if (!a.empty())
				first = a[0], first_peer = twin_a.get(),
				other = twin_b.get();
			if (!b.empty())
				first = b[0], first_peer = twin_b.get(),
				other = twin_a.get();
			return first.has_value();
		},
		3000));
	first_peer->reply(*first, 503, "Service Unavailable");
	auto second = other->next(3000);
	ASSERT_TRUE(second);
	EXPECT_NE(second->branch, first->branch);
	other->reply(*second, 200, "OK");
	ASSERT_TRUE(loop.run_until([&] { return !out.calls.empty(); }));
	ASSERT_EQ(out.calls.size(), 1u);
	EXPECT_EQ(out.calls[0].scode, 200);
}

// A plain name without NAPTR and SRV records falls back to its address
// with the default port of the transport.
TEST_F(SipRequestDnsTest, AddressRecordWithPort)
{
	Outcome out;
	const std::string target = "sip:bob@plain.test:" +
				   std::to_string(peers[0]->port());
	ASSERT_EQ(bye(target, &out), 0);
	auto r = peers[0]->next(3000);
	ASSERT_TRUE(r);
	peers[0]->reply(*r, 200, "OK");
	ASSERT_TRUE(loop.run_until([&] { return !out.calls.empty(); }));
	EXPECT_EQ(out.calls[0].scode, 200);
}

// A graceful close gives up the BYE of an ended call only once it went
// out. One still waiting for its DNS answer (read only when the loop runs
// again) goes out when the answer comes and runs to its outcome; the far
// end would otherwise stay in the call.
TEST_F(SipRequestDnsTest, ByeStillResolvingAtAGracefulCloseGoesOut)
{
	Outcome out;
	ASSERT_EQ(bye("sip:bob@svc.test", &out), 0);
	ASSERT_NE(req, nullptr);

	// The BYE's owner (a session) holds the stack until the outcome.
	std::unique_ptr<struct sip, void *(*)(void *)> owner(
		static_cast<struct sip *>(mem_ref(sip)), mem_deref);
	sip_close(sip, false);
	EXPECT_TRUE(out.calls.empty()) << "given up before it was sent";

	auto r = peers[0]->next(3000);
	ASSERT_TRUE(r) << "the BYE never went out";
	EXPECT_EQ(r->method, "BYE");
	peers[0]->reply(*r, 200, "OK");
	ASSERT_TRUE(loop.run_until([&] { return !out.calls.empty(); }));
	ASSERT_EQ(out.calls.size(), 1u);
	EXPECT_EQ(out.calls[0].err, 0);
	EXPECT_EQ(out.calls[0].scode, 200);

	// The owner lets go: the close completes and the fixture's reference
	// is the only one left.
	owner.reset();
	EXPECT_FALSE(sip->closing);
}

// Names that lead nowhere: the error reaches the handler once, without a
// response.
TEST_F(SipRequestDnsTest, NoRecordCases)
{
	struct Case {
		const char *name;
		const char *target;
		int err;
	};
	const Case cases[] = {
		{"no record at all", "sip:bob@nothing.test", EDESTADDRREQ},
		{"explicit port, no address", "sip:bob@nothing.test:5099",
		 EDESTADDRREQ},
		{"explicit transport, no SRV, no address",
		 "sip:bob@nothing.test;transport=udp", EDESTADDRREQ},
		{"SRV target without address", "sip:bob@noaddr.test",
		 EDESTADDRREQ},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Outcome out;
		ASSERT_EQ(bye(c.target, &out), 0);
		ASSERT_TRUE(loop.run_until([&] { return !out.calls.empty(); },
					   3000));
		loop.run_for(20);
		ASSERT_EQ(out.calls.size(), 1u);
		EXPECT_EQ(out.calls[0].err, c.err);
		EXPECT_EQ(out.calls[0].scode, 0);
		EXPECT_EQ(req, nullptr);
	}
	EXPECT_EQ(list_count(&sip->reql), 0u);
}

// Without a DNS client a name cannot be resolved at all.
TEST_F(SipRequestDnsTest, NameWithoutDnsClientIsRefused)
{
	struct sip *bare = nullptr;
	ASSERT_EQ(sip_alloc(&bare, nullptr, 4, 4, 4, nullptr, nullptr, nullptr),
		  0);
	struct sa laddr;
	sa_set_str(&laddr, "127.0.0.1", 0);
	ASSERT_EQ(sip_transp_add(bare, SIP_TRANSP_UDP, &laddr), 0);
	struct sip_request *r = nullptr;
	Outcome out;
	EXPECT_EQ(sip_requestf(&r, bare, true, "BYE", "sip:bob@svc.test",
			       nullptr, nullptr, nullptr, on_response, &out,
			       "Content-Length: 0\r\n\r\n"),
		  EINVAL);
	EXPECT_EQ(r, nullptr);
	EXPECT_TRUE(out.calls.empty());
	EXPECT_EQ(list_count(&bare->reql), 0u);
	mem_deref(bare);
}

} // namespace
