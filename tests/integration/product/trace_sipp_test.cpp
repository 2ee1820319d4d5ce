// Whole calls with sipp (started by the test, stopped by its PID) traced
// into a file: the dialog observations of every SIP message, and not one
// Call-ID, tag, branch, user, host or address that crossed the wire.
#include "product_fixture.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>

#include "child_process.hpp"
#include "outbound_dialer.hpp"

namespace zt::test {
namespace {

// Every identifier in sipp's message log: Call-IDs, tags, branches, the
// users and hosts of SIP URIs and the addresses of Via headers.
std::set<std::string> wire_identifiers(const std::string &log)
{
	static const std::regex patterns[] = {
		std::regex(R"((?:Call-ID|i): *([^\r\n]+))"),
		std::regex(R"(tag=([^;>\s,]+))"),
		std::regex(R"(branch=([^;>\s,]+))"),
		std::regex(R"(sips?:([^@;>\s:]+)@)"),
		std::regex(R"(@([^;>\s:]+))"),
		std::regex(R"(SIP/2\.0/UDP ([^;:\s]+))"),
	};
	std::set<std::string> out;
	for (const auto &re : patterns)
		for (auto it = std::sregex_iterator(log.begin(), log.end(), re);
		     it != std::sregex_iterator(); ++it)
			out.insert((*it)[1].str());
	return out;
}

// The trace holds none of them. A number alone (a dialled user) could be
// part of a time, so it is looked for as it stood before its "@".
void expect_redacted(const std::string &trace, const std::string &log)
{
	const auto ids = wire_identifiers(log);
	EXPECT_GE(ids.size(), 5u) << log;
	for (const std::string &id : ids) {
		const bool digits = id.find_first_not_of("0123456789") ==
				    std::string::npos;
		const std::string needle = digits ? id + "@" : id;
		EXPECT_EQ(trace.find(needle), std::string::npos)
			<< needle << " in\n"
			<< trace;
	}
}

// The value of `name` in a DIALOG_WIRE line.
std::string field(const std::string &line, const std::string &name)
{
	const size_t at = line.find(" " + name + "=");
	if (at == std::string::npos)
		return "<none>";
	const size_t from = at + name.size() + 2;
	return line.substr(from, line.find(' ', from) - from);
}

// The dialog line of the message with this direction, method and status.
std::string dialog_line(const std::vector<std::string> &lines,
			const std::string &direction, const std::string &method,
			unsigned status)
{
	for (const auto &l : lines)
		if (field(l, "direction") == direction &&
		    field(l, "method") == method &&
		    field(l, "status") == std::to_string(status))
			return l;
	return "";
}

class TraceSipp : public ProductFixture {
      protected:
	void SetUp() override
	{
		ASSERT_EQ(::access(ZT_SIPP, X_OK), 0) << "sipp is required";
		ProductFixture::SetUp();
		start();
		// A directory of the row's own: nothing an earlier run left
		// behind can be read as this row's sipp output.
		std::string templ = ::testing::TempDir() +
				    "zt_trace_sipp_XXXXXX";
		ASSERT_NE(::mkdtemp(templ.data()), nullptr) << templ;
		dir = templ;
		messages = dir + "/sipp.msg";
		log = dir + "/sipp.log";
	}
	void TearDown() override
	{
		sipp.stop();
		ProductFixture::TearDown();
		if (dir.empty())
			return;
		if (HasFailure()) {
			std::printf("kept %s\n", dir.c_str());
			return;
		}
		std::error_code ec;
		std::filesystem::remove_all(dir, ec);
	}
	bool run_sipp(const std::string &scenario, uint16_t port,
		      const std::vector<std::string> &extra)
	{
		std::vector<std::string> argv = {
			ZT_SIPP,
			"-sf",
			std::string(ZT_PRODUCT_SIPP_DIR) + "/" + scenario,
			"-i",
			"127.0.0.1",
			"-p",
			std::to_string(port),
			"-m",
			"1",
			"-key",
			"mport",
			std::to_string(media.port()),
			"-cid_str",
			"zqcid-%u-%p@zqcallhost.invalid",
			"-timeout",
			"20s",
			"-timeout_error",
			"-nostdin",
			"-trace_msg",
			"-message_file",
			messages};
		argv.insert(argv.end(), extra.begin(), extra.end());
		return sipp.start(argv, log);
	}
	void expect_sipp_done()
	{
		ASSERT_TRUE(
			loop.run_until([&] { return !sipp.running(); }, 10000));
		EXPECT_EQ(sipp.exit_code(), 0) << slurp(log);
	}
	static std::string joined(const std::vector<std::string> &lines)
	{
		std::string s;
		for (const auto &l : lines)
			s += l + "\n";
		return s;
	}

	ChildProcess sipp;
	std::string dir, messages, log;
};

// sipp calls us; we answer and hang up.
TEST_F(TraceSipp, IncomingCallAnsweredAndHungUp)
{
	AttachedTrace trace;
	ASSERT_TRUE(run_sipp("answered.xml", free_udp_port(),
			     {"-s", "bob",
			      "127.0.0.1:" + std::to_string(ua_port())}));
	struct call *c = wait_incoming(5000);
	ASSERT_NE(c, nullptr);
	ASSERT_EQ(real_call_api.call_accept(real_call_api.context, ua, c), 0);
	ASSERT_TRUE(loop.run_until(
		[&] { return call_state(c) == CALL_STATE_ESTABLISHED; }, 3000));
	loop.run_for(100); // sipp's ACK
	ASSERT_EQ(real_call_api.call_hangup(real_call_api.context, ua, c), 0);
	expect_sipp_done();
	loop.run_for(50);

	const auto dialog = trace.lines("DIALOG_WIRE ");
	const std::string invite = dialog_line(dialog, "RX", "INVITE", 0);
	ASSERT_FALSE(invite.empty()) << joined(dialog);
	EXPECT_EQ(field(invite, "leg"), "A");
	EXPECT_EQ(field(invite, "cseq"), "FIRST");
	EXPECT_EQ(field(invite, "contact_previous"), "UNKNOWN");
	const std::string ok = dialog_line(dialog, "TX", "INVITE", 200);
	ASSERT_FALSE(ok.empty()) << joined(dialog);
	EXPECT_EQ(field(ok, "response"), "OK");
	EXPECT_EQ(field(ok, "local_tag"), "SAME");
	EXPECT_EQ(field(ok, "remote_tag"), "SAME");
	const std::string ack = dialog_line(dialog, "RX", "ACK", 0);
	ASSERT_FALSE(ack.empty()) << joined(dialog);
	EXPECT_EQ(field(ack, "cseq"), "REPEAT");
	EXPECT_EQ(field(ack, "request_uri_contact"), "SAME");
	const std::string bye = dialog_line(dialog, "TX", "BYE", 0);
	ASSERT_FALSE(bye.empty()) << joined(dialog);
	EXPECT_EQ(field(bye, "request_uri_contact"), "SAME");
	EXPECT_EQ(field(bye, "request_uri_live"), "SAME");
	EXPECT_EQ(field(bye, "cseq"), "FIRST");
	EXPECT_EQ(field(bye, "stage"), "BEFORE_REFER");
	EXPECT_FALSE(dialog_line(dialog, "RX", "BYE", 200).empty());

	const std::string file = joined(trace.lines(""));
	expect_redacted(file, slurp(messages));
}

// We call sipp through the account's outbound proxy; it rings, answers
// and receives our BYE.
TEST_F(TraceSipp, OutgoingCallDialledAndHungUp)
{
	const uint16_t port = free_udp_port();
	ASSERT_NE(port, 0);
	AttachedTrace trace;
	ASSERT_TRUE(run_sipp("uas_answered.xml", port, {}));
	ASSERT_TRUE(wait_udp_bound(port, 10000));

	struct ua *dialer = outbound_dialer(ctx(), "zqdialer", port);
	ASSERT_NE(dialer, nullptr);

	struct call *call = nullptr;
	const std::string target = "4711";
	ASSERT_EQ(real_call_api.call_dial(
			  real_call_api.context, dialer,
			  reinterpret_cast<const uint8_t *>(target.data()),
			  static_cast<uint32_t>(target.size()), &call),
		  0);
	ASSERT_NE(call, nullptr);
	ASSERT_TRUE(loop.run_until(
		[&] { return call_state(call) == CALL_STATE_ESTABLISHED; },
		5000));
	loop.run_for(100);
	ASSERT_EQ(real_call_api.call_hangup(real_call_api.context, dialer,
					    call),
		  0);
	expect_sipp_done();
	loop.run_for(50);

	const auto dialog = trace.lines("DIALOG_WIRE ");
	const std::string invite = dialog_line(dialog, "TX", "INVITE", 0);
	ASSERT_FALSE(invite.empty()) << joined(dialog);
	EXPECT_EQ(field(invite, "contact_live"), "NA");
	const std::string ringing = dialog_line(dialog, "RX", "INVITE", 180);
	ASSERT_FALSE(ringing.empty()) << joined(dialog);
	EXPECT_EQ(field(ringing, "response"), "PROVISIONAL");
	const std::string ok = dialog_line(dialog, "RX", "INVITE", 200);
	ASSERT_FALSE(ok.empty()) << joined(dialog);
	EXPECT_EQ(field(ok, "contact_previous"), "SAME");
	EXPECT_EQ(field(ok, "contact_live"), "SAME");
	EXPECT_EQ(field(ok, "local_tag"), "SAME");
	const std::string ack = dialog_line(dialog, "TX", "ACK", 0);
	ASSERT_FALSE(ack.empty()) << joined(dialog);
	EXPECT_EQ(field(ack, "request_uri_contact"), "SAME");
	EXPECT_EQ(field(ack, "request_uri_live"), "SAME");
	EXPECT_EQ(field(ack, "cseq"), "REPEAT");
	const std::string bye = dialog_line(dialog, "TX", "BYE", 0);
	ASSERT_FALSE(bye.empty()) << joined(dialog);
	EXPECT_EQ(field(bye, "cseq"), "NEXT");

	// The dialled call is remembered: the answer's connection is named.
	EXPECT_EQ(trace.lines("SDP response=200 connection=private").size(),
		  1u);
	const std::string file = joined(trace.lines(""));
	expect_redacted(file, slurp(messages));
}

} // namespace
} // namespace zt::test
