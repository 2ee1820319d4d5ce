// The UDP receive path and the declared body size: a datagram that ends
// before its Content-Length promises is dropped before any listener sees
// it and nothing is answered; equal, smaller and missing values pass as
// before.
#include <gtest/gtest.h>

#include <string>

#include <re.h>

#include "re_loop.hpp"
#include "sip_msg_text.hpp"
#include "sip_test_stack.hpp"

namespace {

using zt::test::replace;
using zt::test::SipTestStack;

struct Seen {
	int requests = 0;
	int responses = 0;
};

class SipClenTest : public ::testing::Test {
      protected:
	void SetUp() override
	{
		ASSERT_TRUE(loop.ok());
		stack = std::make_unique<SipTestStack>();
		ASSERT_TRUE(stack->ok());
		for (bool req : {true, false})
			ASSERT_EQ(sip_listen(
					  &lsnr[req ? 0 : 1], stack->sip(), req,
					  [](const struct sip_msg *msg,
					     void *arg) {
						  auto *s = static_cast<Seen *>(
							  arg);
						  ++(msg->req ? s->requests
							      : s->responses);
						  return true;
					  },
					  &seen),
				  0);
	}
	void TearDown() override
	{
		mem_deref(lsnr[0]);
		mem_deref(lsnr[1]);
		stack.reset();
	}

	zt::test::ReLoop loop;
	zt::test::UdpPeer peer;
	std::unique_ptr<SipTestStack> stack;
	struct sip_lsnr *lsnr[2] = {nullptr, nullptr};
	Seen seen;
};

TEST_F(SipClenTest, DatagramShorterThanItsContentLengthIsDropped)
{
	const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n";
	const std::string invite =
		replace(replace(zt::test::invite_text(), "Content-Length: 5",
				"Content-Length: @"),
			"\r\n\r\nv=0\r\n", "\r\n\r\n" + sdp);
	const std::string ok =
		zt::test::response_text("200 OK", "INVITE",
					"Contact: <sip:bob@127.0.0.1>\r\n"
					"Content-Type: application/sdp\r\n"
					"Content-Length: @\r\n\r\n" +
						sdp);

	struct Case {
		const char *name;
		std::string clen; // "" removes the header
		bool request_delivered;
		bool response_delivered;
	};
	const std::string n = std::to_string(sdp.size());
	const Case cases[] = {
		{"one byte more than the body", std::to_string(sdp.size() + 1),
		 false, false},
		{"far more than the body", "5000", false, false},
		{"beyond any size", "99999999999999999999999999", false, false},
		{"equal to the body", n, true, true},
		{"one byte less than the body", std::to_string(sdp.size() - 1),
		 true, true},
		// The inbound request filter refuses a request without one.
		{"missing", "", false, true},
	};
	for (const auto &c : cases) {
		for (const std::string *base : {&invite, &ok}) {
			const bool req = base == &invite;
			const bool delivered = req ? c.request_delivered
						   : c.response_delivered;
			SCOPED_TRACE(std::string(c.name) +
				     (req ? " (request)" : " (response)"));
			std::string bytes =
				c.clen.empty()
					? replace(*base,
						  "Content-Length: @\r\n", "")
					: replace(*base, "Content-Length: @",
						  "Content-Length: " + c.clen);
			const Seen before = seen;
			testing::internal::CaptureStderr();
			ASSERT_TRUE(peer.send_to(stack->port(), bytes));
			loop.run_until(
				[&] {
					return seen.requests !=
						       before.requests ||
					       seen.responses !=
						       before.responses;
				},
				delivered ? 1000 : 100);
			(void)testing::internal::GetCapturedStderr();
			EXPECT_EQ(seen.requests - before.requests,
				  delivered && req ? 1 : 0);
			EXPECT_EQ(seen.responses - before.responses,
				  delivered && !req ? 1 : 0);
		}
	}
	// Nothing was ever answered, neither the dropped datagrams nor the
	// delivered ones (the listener took those).
	EXPECT_EQ(stack->sent.size(), 0u);
	EXPECT_TRUE(peer.drain(50).empty());
}

} // namespace
