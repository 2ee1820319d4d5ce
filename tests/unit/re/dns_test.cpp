// The installed libre DNS client resolves through the project's UDP module,
// against a small DNS server on 127.0.0.1 run by the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <re.h>

#include "re_loop.hpp"

namespace {

// Answers every A query with one fixed address; other types get an empty
// answer.  Runs on its own thread until stopped.
class TinyDns {
      public:
	// Binding to port 0 lets the kernel pick a free port, which getsockname() then reads back. The
	// thread starts last because serve() uses the descriptor at once.
	explicit TinyDns(uint32_t answer) : answer_(answer)
	{
		fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		(void)::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
		socklen_t len = sizeof(a);
		::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
		port_ = ntohs(a.sin_port);
		thread_ = std::thread([this] { serve(); });
	}
	// The order matters: serve() looks at stop_ after each poll of at most 10 ms, and the
	// descriptor may be closed only once the thread has ended.
	~TinyDns()
	{
		stop_ = true;
		thread_.join();
		::close(fd_);
	}
	uint16_t port() const
	{
		return port_;
	}
	int queries() const
	{
		return queries_;
	}
	std::string last_name() const
	{
		return last_name_;
	}

      private:
	void serve()
	{
		while (!stop_) {
			pollfd p{fd_, POLLIN, 0};
			if (::poll(&p, 1, 10) <= 0)
				continue;
			uint8_t q[512];
			sockaddr_in from{};
			socklen_t flen = sizeof(from);
			ssize_t n = ::recvfrom(
				fd_, q, sizeof(q), 0,
				reinterpret_cast<sockaddr *>(&from), &flen);
			if (n < 12)
				continue;
			// Question: labels from offset 12, then type and class.
			size_t off = 12;
			std::string name;
			// Each label is a length byte followed by that many characters. For sip.example.test
			// the lengths sit at offsets 12, 16 and 24 and the closing zero at 29, so the type is
			// read at offset 30.
			while (off < size_t(n) && q[off]) {
				if (!name.empty())
					name += '.';
				name.append(reinterpret_cast<const char *>(
						    q + off + 1),
					    q[off]);
				off += q[off] + 1;
			}
			off += 1;
			if (off + 4 > size_t(n))
				continue;
			const uint16_t qtype =
				uint16_t(q[off] << 8 | q[off + 1]);
			off += 4;
			// Written before the counter is raised: queries_ is atomic, so a reader that has seen
			// the new count also sees this name. The test reads them in that order.
			last_name_ = name;
			++queries_;

			uint8_t r[512];
			// Copying the header and question keeps the query's id, which the client needs to
			// match the answer. Whatever followed the question is cut off, so the counts of the
			// later sections are cleared below.
			std::memcpy(r, q, off);
			r[2] = 0x81; // response, recursion desired
			r[3] = 0x80; // recursion available, no error
			r[6] = 0;
			r[7] = qtype == 1 ? 1 : 0; // answers
			r[8] = r[9] = r[10] = r[11] = 0;
			size_t len = off;
			if (qtype == 1) {
				const uint8_t rr[] = {0xc0, 0x0c, 0, 1,	 0, 1,
						      0,    0,	  0, 60, 0, 4};
				std::memcpy(r + len, rr, sizeof(rr));
				len += sizeof(rr);
				uint32_t a = htonl(answer_);
				std::memcpy(r + len, &a, 4);
				len += 4;
			}
			::sendto(fd_, r, len, 0,
				 reinterpret_cast<sockaddr *>(&from), flen);
		}
	}

	uint32_t answer_;
	int fd_ = -1;
	uint16_t port_ = 0;
	std::atomic<bool> stop_{false};
	std::atomic<int> queries_{0};
	std::string last_name_;
	std::thread thread_;
};

struct Answer {
	bool done = false;
	int err = -1;
	uint32_t addr = 0;
};

// done is set on failure too, so the waiting loop ends at once. addr stays 0 when the answer holds
// no A record.
void on_answer(int err, const struct dnshdr *, struct list *ansl, struct list *,
	       struct list *, void *arg)
{
	auto *a = static_cast<Answer *>(arg);
	a->done = true;
	a->err = err;
	struct dnsrr *rr =
		dns_rrlist_find(ansl, nullptr, DNS_TYPE_A, DNS_CLASS_IN, false);
	if (rr)
		a->addr = rr->rdata.a.addr;
}

TEST(DnsClient, ResolvesANameThroughTheProjectUdpModule)
{
	zt::test::ReLoop loop;
	ASSERT_TRUE(loop.ok());
	TinyDns server(0xC0000221); // 192.0.2.33

	struct sa srv;
	sa_set_str(&srv, "127.0.0.1", server.port());
	struct dnsc *dnsc = nullptr;
	ASSERT_EQ(0, dnsc_alloc(&dnsc, nullptr, &srv, 1));

	Answer ans;
	struct dns_query *q = nullptr;
	ASSERT_EQ(0, dnsc_query(&q, dnsc, "sip.example.test", DNS_TYPE_A,
				DNS_CLASS_IN, true, on_answer, &ans));
	// The client makes progress only while this thread runs the loop; the server answers from its
	// own thread.
	EXPECT_TRUE(loop.run_until([&] { return ans.done; }, 3000));
	EXPECT_EQ(ans.err, 0);
	EXPECT_EQ(ans.addr, 0xC0000221u);
	EXPECT_EQ(server.queries(), 1);
	EXPECT_EQ(server.last_name(), "sip.example.test");

	mem_deref(q);
	mem_deref(dnsc);
}

} // namespace
