// The REGISTER client against a real registrar: kamailio, started by each
// test on 127.0.0.1 with tests/integration/kamailio/registrar.cfg and
// stopped by its PID.  The client's timers run on the virtual clock, so a
// refresh is reached without waiting; the registrar answers in real time.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <re.h>

extern "C" {
#include "sip/sip.h"
}

#include "kamailio_registrar.hpp"
#include "re_loop.hpp"
#include "sip_test_stack.hpp"
#include "sip_test_util.hpp"

namespace {

using zt::test::SipTestStack;

struct Outcome {
	struct Call {
		int err;
		uint16_t scode;
		uint32_t contacts;
	};
	std::vector<Call> calls;
};

void on_response(int err, const struct sip_msg *msg, void *arg)
{
	static_cast<Outcome *>(arg)->calls.push_back(
		{err, msg ? msg->scode : uint16_t(0),
		 msg ? sip_msg_hdr_count(msg, SIP_HDR_CONTACT) : 0});
}

int on_auth(char **user, char **pass, const char *realm, void *arg)
{
	(void)realm;
	(void)arg;
	int err = str_dup(user, "alice");
	err |= str_dup(pass, "zt-test-password");
	return err;
}

// The REGISTERs the stack sent, in order.
std::vector<std::string> registers(SipTestStack &stack)
{
	std::vector<std::string> out;
	for (size_t i = 0; i < stack.sent.size(); ++i)
		if (stack.sent[i].data.rfind("REGISTER ", 0) == 0)
			out.push_back(stack.sent[i].data);
	return out;
}

std::string header(const std::string &text, const std::string &name)
{
	zt::test::Decoded d(text);
	if (d.err)
		return "";
	for (struct le *le = list_head(&d.msg->hdrl); le; le = le->next) {
		auto *h = static_cast<const struct sip_hdr *>(le->data);
		if (0 == pl_strcasecmp(&h->name, name.c_str()))
			return zt::test::str(h->val);
	}
	return "";
}

class SipregKamailioTest : public ::testing::TestWithParam<const char *> {
      protected:
	void SetUp() override
	{
		ASSERT_TRUE(loop.ok());
		if (!zt::test::KamailioRegistrar::installed())
			GTEST_SKIP() << "kamailio is not installed";

		std::vector<std::string> defines;
		if (std::string(GetParam()) == "SHA-256")
			defines.push_back("WITH_SHA256");
		ASSERT_TRUE(kamailio.start(defines))
			<< "kamailio did not start, see " << kamailio.log();
		port = kamailio.port();
		log = kamailio.log();

		tmr_test_clock_enable(1000);
		stack = std::make_unique<SipTestStack>("zt-test/1.0");
		ASSERT_TRUE(stack->ok());
	}

	void TearDown() override
	{
		for (auto *r : regs)
			mem_deref(r);
		if (stack)
			sip_close(stack->sip(), true);
		stack.reset();
		if (tmr_test_clock_active())
			tmr_test_clock_disable();
		kamailio.stop();
	}

	struct sipreg *make(const char *cuser, uint32_t expires, Outcome *out)
	{
		struct sipreg *reg = nullptr;
		const std::string registrar = "sip:127.0.0.1:" +
					      std::to_string(port);
		EXPECT_EQ(sipreg_alloc(&reg, stack->sip(), registrar.c_str(),
				       "sip:alice@127.0.0.1", nullptr,
				       "sip:alice@127.0.0.1", expires, cuser,
				       nullptr, 0, 0, on_auth, nullptr, false,
				       on_response, out, nullptr, nullptr),
			  0);
		regs.push_back(reg);
		return reg;
	}

	bool wait_calls(const Outcome &out, size_t n)
	{
		return loop.run_until([&] { return out.calls.size() >= n; },
				      5000);
	}

	zt::test::ReLoop loop;
	zt::test::KamailioRegistrar kamailio;
	std::string log;
	uint16_t port = 0;
	std::unique_ptr<SipTestStack> stack;
	std::vector<struct sipreg *> regs;
};

// Register through the registrar's challenge, refresh at 90 %, and
// answer its 423 with the Min-Expires it names.
TEST_P(SipregKamailioTest, RegisterRefreshAndMinExpires)
{
	Outcome out;
	struct sipreg *reg = make("alice", 600, &out);
	ASSERT_EQ(sipreg_send(reg), 0);
	ASSERT_TRUE(wait_calls(out, 1)) << "no answer, see " << log;
	EXPECT_EQ(out.calls[0].err, 0);
	ASSERT_EQ(out.calls[0].scode, 200) << "see " << log;
	EXPECT_TRUE(sipreg_registered(reg));
	EXPECT_EQ(sipreg_proxy_expires(reg), 600u);

	auto sent = registers(*stack);
	ASSERT_EQ(sent.size(), 2u); // the challenged one and the answer
	EXPECT_EQ(header(sent[0], "Authorization"), "");
	const std::string auth = header(sent[1], "Authorization");
	EXPECT_NE(auth.find(std::string("algorithm=") + GetParam()),
		  std::string::npos)
		<< auth;
	EXPECT_NE(auth.find("qop=auth"), std::string::npos) << auth;

	// The refresh goes out at 540 s and is accepted again.
	tmr_test_clock_advance(539999);
	EXPECT_EQ(registers(*stack).size(), 2u);
	tmr_test_clock_advance(1);
	ASSERT_TRUE(wait_calls(out, 2));
	EXPECT_EQ(out.calls[1].scode, 200);
	EXPECT_TRUE(sipreg_registered(reg));

	// An expiry below the registrar's minimum: 423, then Min-Expires.
	Outcome brief;
	struct sipreg *reg2 = make("alice-brief", 30, &brief);
	const size_t before = registers(*stack).size();
	ASSERT_EQ(sipreg_send(reg2), 0);
	ASSERT_TRUE(wait_calls(brief, 1));
	EXPECT_EQ(brief.calls[0].scode, 200);
	EXPECT_EQ(sipreg_proxy_expires(reg2), 60u);
	auto all = registers(*stack);
	ASSERT_GE(all.size(), before + 2);
	EXPECT_NE(header(all[before], "Contact").find(";expires=30"),
		  std::string::npos);
	EXPECT_NE(header(all.back(), "Contact").find(";expires=60"),
		  std::string::npos);
}

// Releasing a registered client removes its binding at the registrar.
TEST_P(SipregKamailioTest, ReleaseUnregisters)
{
	Outcome first;
	struct sipreg *reg = make("alice", 600, &first);
	ASSERT_EQ(sipreg_send(reg), 0);
	ASSERT_TRUE(wait_calls(first, 1));
	ASSERT_EQ(first.calls[0].scode, 200) << "see " << log;

	// A second binding of the same address of record sees both.
	Outcome second;
	struct sipreg *other = make("alice-2", 600, &second);
	ASSERT_EQ(sipreg_send(other), 0);
	ASSERT_TRUE(wait_calls(second, 1));
	ASSERT_EQ(second.calls[0].scode, 200);
	EXPECT_EQ(second.calls[0].contacts, 2u);

	regs.erase(regs.begin());
	mem_deref(reg);
	auto sent = registers(*stack);
	ASSERT_FALSE(sent.empty());
	EXPECT_NE(header(sent.back(), "Contact").find(";expires=0"),
		  std::string::npos);
	ASSERT_TRUE(loop.run_until(
		[&] { return list_count(&stack->sip()->reql) == 0; }, 5000));
	EXPECT_EQ(first.calls.size(),
		  1u); // the creator's handler is not called

	// Now only the second binding is left.
	ASSERT_EQ(sipreg_send(other), 0);
	ASSERT_TRUE(wait_calls(second, 2));
	EXPECT_EQ(second.calls[1].scode, 200);
	EXPECT_EQ(second.calls[1].contacts, 1u);
}

INSTANTIATE_TEST_SUITE_P(Digest, SipregKamailioTest,
			 ::testing::Values("MD5", "SHA-256"),
			 [](const auto &info) {
				 return std::string(info.param) == "MD5"
						? "MD5"
						: "SHA256";
			 });

} // namespace
