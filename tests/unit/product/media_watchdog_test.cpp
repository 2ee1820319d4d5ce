// Media watchdog on the virtual clock over a real call from the loopback
// peer, which answers the probes and sends RTCP or nothing: the probe at
// 15 s, the hang-up at 30 s, suspension, RTCP as progress, the probe's
// authentication, and what the allow-list lets out.
#include "product_fixture.hpp"

#include "sip_core_baresip_product_adapters.h"

#include <algorithm>
#include <functional>
#include <thread>

namespace zt::test {
namespace {

void record_note(const char *note, void *context)
{
	auto *notes = static_cast<std::vector<std::string> *>(context);
	if (std::string(note).rfind("MEDIA_WATCHDOG ", 0) == 0)
		notes->push_back(note + 15);
}

class Watchdog : public ProductFixture {
      protected:
	void SetUp() override
	{
		ProductFixture::SetUp();
		tmr_test_clock_enable(1000000);
		start();
		sip_core_baresip_registration_failure_handler(record_note,
							      &notes);
		call = incoming_call("wd-1");
		ASSERT_NE(call, nullptr);
		answer(call);
		view = media_watchdog_view{nullptr, call, 5, 9};
	}
	void TearDown() override
	{
		media_watchdog_reset();
		sip_core_baresip_registration_failure_handler(nullptr, &notes);
		ProductFixture::TearDown();
		tmr_test_clock_disable();
	}

	// Ticks every 100 ms for `ms`, with `each` run before every tick.
	void run(uint64_t ms, const std::function<void()> &each = {})
	{
		for (uint64_t t = 0; t < ms; t += 100) {
			tmr_test_clock_advance(100);
			if (each)
				each();
			if (!closed())
				media_watchdog_step(view);
		}
	}
	bool closed() const
	{
		return std::find(features::log().begin(), features::log().end(),
				 "raw:16") != features::log().end();
	}

	// A response of the peer to this request.
	std::string reply(const std::string &request, const std::string &status,
			  const std::string &extra = "") const
	{
		return "SIP/2.0 " + status +
		       "\r\nVia: " + header(request, "Via") +
		       "\r\nFrom: " + header(request, "From") +
		       "\r\nTo: " + header(request, "To") +
		       "\r\nCall-ID: " + header(request, "Call-ID") +
		       "\r\nCSeq: " + header(request, "CSeq") + "\r\n" + extra +
		       "Content-Length: 0\r\n\r\n";
	}
	// Waits for the probe and answers it.
	std::string answer_probe(const std::string &status,
				 const std::string &extra = "")
	{
		std::string options;
		EXPECT_TRUE(recv_request("OPTIONS", &options));
		EXPECT_TRUE(
			peer.send_to(ua_port(), reply(options, status, extra)));
		loop.run_for(30);
		return options;
	}
	// The text with the first `from` replaced by `to`.
	static std::string edit(std::string text, const std::string &from,
				const std::string &to)
	{
		const size_t at = text.find(from);
		EXPECT_NE(at, std::string::npos) << from;
		if (at != std::string::npos)
			text.replace(at, from.size(), to);
		return text;
	}
	static struct sip_msg *decode(const std::string &text)
	{
		struct mbuf *mb = mbuf_alloc(text.size());
		if (mb == nullptr)
			return nullptr;
		(void)mbuf_write_mem(
			mb, reinterpret_cast<const uint8_t *>(text.data()),
			text.size());
		mb->pos = 0;
		struct sip_msg *msg = nullptr;
		if (sip_msg_decode(&msg, mb) != 0)
			msg = nullptr;
		mem_deref(mb);
		return msg;
	}
	void expect_notes(const std::vector<std::string> &want)
	{
		EXPECT_EQ(notes, want);
	}

	std::vector<std::string> notes;
	struct call *call = nullptr;
	media_watchdog_view view{};
};

// No media at all: armed at once, one in-dialog OPTIONS after 15 s whose
// 200 changes no timing, the hang-up after 30 s reported as the
// watchdog's own.
TEST_F(Watchdog, ProbeThenHangupWithoutMedia)
{
	run(15000);
	EXPECT_EQ(notes, (std::vector<std::string>{"stage=ARMED code=0"}));
	run(100);
	const std::string options = answer_probe("200 OK");
	EXPECT_EQ(header(options, "Call-ID"), "wd-1");
	EXPECT_EQ(header(options, "Content-Length"), "0");
	EXPECT_NE(header(options, "CSeq").find("OPTIONS"), std::string::npos);
	EXPECT_NE(header(options, "To").find("tag=pt-wd-1"), std::string::npos);
	EXPECT_EQ(header(options, "Content-Type"), "");
	EXPECT_EQ(header(options, "Authorization"), "");
	expect_notes({"stage=ARMED code=0", "stage=PROBE code=0",
		      "stage=PROBE_RESULT code=200"});
	EXPECT_FALSE(closed());
	run(14800);
	EXPECT_FALSE(closed());
	run(200);
	std::string bye;
	EXPECT_TRUE(recv_request("BYE", &bye));
	EXPECT_TRUE(closed());
	expect_notes({"stage=ARMED code=0", "stage=PROBE code=0",
		      "stage=PROBE_RESULT code=200", "stage=TIMEOUT code=0"});
	EXPECT_EQ(features::closed_timeouts(), (std::vector<int>{1}));
	EXPECT_EQ(sip_core_baresip_media_timeout_active(call), 0);
}

// RTCP alone keeps the call: 40 s of receiver reports every 5 s, no
// probe, no hang-up; RTCP of another call counts for nothing.
TEST_F(Watchdog, RtcpCountsAsProgress)
{
	uint64_t n = 0;
	run(40000, [&] {
		if (++n % 50 == 0)
			sip_product_media_rtcp_v1(call);
		sip_product_media_rtcp_v1(nullptr);
	});
	EXPECT_FALSE(closed());
	std::string options;
	EXPECT_FALSE(recv_request("OPTIONS", &options, 20));
	expect_notes({"stage=ARMED code=0"});
}

// Hold and the other features' states suspend the watchdog; afterwards it
// arms again with a fresh 15 s / 30 s budget.
TEST_F(Watchdog, SuspendedWhileHeldOrTransferring)
{
	struct Case {
		const char *name;
		void (*set)(bool);
	} cases[] = {
		{"system_hold",
		 [](bool on) { features::script().system_hold_active = on; }},
		{"consult",
		 [](bool on) { features::script().consult_active = on; }},
		{"blind_phase_1",
		 [](bool on) { features::script().blind_phase = on ? 1 : 0; }},
		{"blind_phase_2",
		 [](bool on) { features::script().blind_phase = on ? 2 : 0; }},
	};
	run(100);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		notes.clear();
		run(10000);
		c.set(true);
		run(40000);
		EXPECT_FALSE(closed());
		c.set(false);
		run(14900);
		std::string options;
		EXPECT_FALSE(recv_request("OPTIONS", &options, 20));
		run(200);
		answer_probe("200 OK");
		expect_notes({"stage=SUSPENDED code=0", "stage=ARMED code=0",
			      "stage=PROBE code=0",
			      "stage=PROBE_RESULT code=200"});
		// Media comes back before the next case.
		sip_product_media_rtcp_v1(call);
		run(100);
	}
	// Blind transfer phases other than 1 and 2 do not suspend.
	notes.clear();
	features::script().blind_phase = 3;
	run(1000);
	EXPECT_TRUE(notes.empty());
	features::script().blind_phase = 0;
}

// The peer putting the call on hold (sendonly) suspends; taking it off
// hold arms again.
TEST_F(Watchdog, RemoteHoldSuspends)
{
	run(5000);
	// re-INVITE to sendonly and back, as the peer sends them.
	auto reinvite = [&](const char *dir, int cseq) {
		std::string sdp = "v=0\r\no=- 1 " + std::to_string(cseq) +
				  " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 "
				  "127.0.0.1\r\nt=0 0\r\nm=audio " +
				  std::to_string(media.port()) +
				  " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=" +
				  dir + "\r\n";
		const std::string ua_addr = "127.0.0.1:" +
					    std::to_string(ua_port());
		std::string ok200;
		std::string t = "INVITE sip:bob@" + ua_addr + " SIP/2.0\r\n";
		t += "Via: SIP/2.0/UDP 127.0.0.1:" +
		     std::to_string(peer.port()) + ";branch=z9hG4bK-re" +
		     std::to_string(cseq) + ";rport\r\n";
		t += "Max-Forwards: 70\r\nTo: <sip:bob@" + ua_addr +
		     ">;tag=" + sip_dialog_ltag(call_product_dialog_v1(call)) +
		     "\r\n";
		t += "From: <sip:alice@127.0.0.1>;tag=pt-wd-1\r\n";
		t += "Call-ID: wd-1\r\nCSeq: " + std::to_string(cseq) +
		     " INVITE\r\n";
		t += "Contact: <sip:alice@127.0.0.1:" +
		     std::to_string(peer.port()) + ">\r\n";
		t += "Content-Type: application/sdp\r\nContent-Length: " +
		     std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
		ASSERT_TRUE(peer.send_to(ua_port(), t));
		ASSERT_TRUE(recv_status(200, &ok200));
		std::string ack = ack_for(ok200);
		const auto at = ack.find("CSeq: 1 ACK");
		ack.replace(at, 11, "CSeq: " + std::to_string(cseq) + " ACK");
		ASSERT_TRUE(peer.send_to(ua_port(), ack));
		loop.run_for(30);
	};
	reinvite("sendonly", 2);
	run(40000);
	EXPECT_FALSE(closed());
	reinvite("sendrecv", 3);
	run(15100);
	answer_probe("200 OK");
	expect_notes({"stage=ARMED code=0", "stage=SUSPENDED code=0",
		      "stage=ARMED code=0", "stage=PROBE code=0",
		      "stage=PROBE_RESULT code=200"});
}

// Two challenges with a new nonce each are answered with credentials; a
// third challenge is the probe's result. Responses for an older probe
// change nothing.
TEST_F(Watchdog, ProbeAuthenticatesTwice)
{
	features::script().auth_user = "bob";
	features::script().auth_pass = "secret";
	run(15100);
	const std::string challenge =
		"WWW-Authenticate: Digest realm=\"wd\", nonce=\"n1\", "
		"stale=true, algorithm=MD5\r\n";
	std::string first = answer_probe("401 Unauthorized", challenge);
	EXPECT_EQ(header(first, "Authorization"), "");
	std::string second = answer_probe(
		"401 Unauthorized",
		"WWW-Authenticate: Digest realm=\"wd\", nonce=\"n2\", "
		"stale=true, algorithm=MD5\r\n");
	EXPECT_NE(header(second, "Authorization").find("nonce=\"n1\""),
		  std::string::npos);
	std::string third = answer_probe(
		"401 Unauthorized",
		"WWW-Authenticate: Digest realm=\"wd\", nonce=\"n3\", "
		"stale=true, algorithm=MD5\r\n");
	EXPECT_NE(header(third, "Authorization").find("nonce=\"n2\""),
		  std::string::npos);
	std::string none;
	EXPECT_FALSE(recv_request("OPTIONS", &none, 50));
	expect_notes({"stage=ARMED code=0", "stage=PROBE code=0",
		      "stage=PROBE_RESULT code=401"});
	// A late answer to the first probe is ignored.
	EXPECT_TRUE(peer.send_to(ua_port(), reply(first, "200 OK")));
	loop.run_for(30);
	EXPECT_EQ(notes.size(), 3u);
}

// The probe as sent counts as the watchdog's own request; the same request
// with any one of the fields the allow-list compares changed does not.
TEST_F(Watchdog, ProbeValidationComparesEveryField)
{
	run(15100);
	std::string probe;
	ASSERT_TRUE(recv_request("OPTIONS", &probe));
	const std::string line = probe.substr(0, probe.find("\r\n"));
	const std::string from = header(probe, "From");
	const std::string to = header(probe, "To");
	const std::string cseq = header(probe, "CSeq");
	const uint32_t number = static_cast<uint32_t>(std::stoul(cseq));
	const std::string head = probe.substr(0, probe.find("Content-Length:"));
	struct Case {
		const char *name;
		std::string text;
		bool valid;
	};
	const Case cases[] = {
		{"as_sent", probe, true},
		{"call_id", edit(probe, "Call-ID: wd-1", "Call-ID: wd-2"),
		 false},
		{"from_tag", edit(probe, from, from + "x"), false},
		{"to_tag", edit(probe, to, to + "x"), false},
		{"request_uri",
		 edit(probe, line, edit(line, "sip:alice@", "sip:carol@")),
		 false},
		{"cseq_next",
		 edit(probe, "CSeq: " + cseq,
		      "CSeq: " + std::to_string(number + 1) + " OPTIONS"),
		 false},
		{"cseq_earlier",
		 edit(probe, "CSeq: " + cseq,
		      "CSeq: " + std::to_string(number - 1) + " OPTIONS"),
		 false},
		{"cseq_method",
		 edit(probe, "CSeq: " + cseq,
		      "CSeq: " + std::to_string(number) + " INFO"),
		 false},
		{"method", edit(probe, "OPTIONS sip:", "INFO sip:"), false},
		{"body", head + "Content-Length: 1\r\n\r\nx", false},
		{"content_type",
		 head + "Content-Type: application/sdp\r\nContent-Length: "
			"0\r\n\r\n",
		 false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		struct sip_msg *msg = decode(c.text);
		ASSERT_NE(msg, nullptr);
		EXPECT_EQ(media_watchdog_probe_valid(msg), c.valid);
		mem_deref(msg);
	}
	EXPECT_FALSE(media_watchdog_probe_valid(nullptr));
	// Once answered and with media back, the same request is no probe.
	EXPECT_TRUE(peer.send_to(ua_port(), reply(probe, "200 OK")));
	loop.run_for(30);
	sip_product_media_rtcp_v1(call);
	run(100);
	struct sip_msg *msg = decode(probe);
	ASSERT_NE(msg, nullptr);
	EXPECT_FALSE(media_watchdog_probe_valid(msg));
	mem_deref(msg);
}

// Only the answer of the probe's own transaction, while the watchdog is
// armed, is its result: answers with another branch or CSeq method are
// not taken, nor the answer that comes while the call is suspended. Then
// the result is the status as it came, and no answer at all is 408.
TEST_F(Watchdog, ProbeResultIsTheAnswerOfItsTransaction)
{
	run(15100);
	std::string probe;
	ASSERT_TRUE(recv_request("OPTIONS", &probe));
	const std::string via = header(probe, "Via");
	const std::string cseq = header(probe, "CSeq");
	const uint32_t number = static_cast<uint32_t>(std::stoul(cseq));
	const std::string ok = reply(probe, "200 OK");
	const std::string strangers[] = {
		edit(ok, via, edit(via, "branch=", "branch=x")),
		edit(ok, "CSeq: " + cseq,
		     "CSeq: " + std::to_string(number) + " INFO"),
	};
	for (const std::string &t : strangers) {
		EXPECT_TRUE(peer.send_to(ua_port(), t));
		loop.run_for(30);
	}
	expect_notes({"stage=ARMED code=0", "stage=PROBE code=0"});
	// Suspended (not armed) when its own answer comes.
	features::script().system_hold_active = true;
	run(100);
	EXPECT_TRUE(peer.send_to(ua_port(), ok));
	loop.run_for(30);
	features::script().system_hold_active = false;
	expect_notes({"stage=ARMED code=0", "stage=PROBE code=0",
		      "stage=SUSPENDED code=0"});
	run(15100);
	ASSERT_TRUE(recv_request("OPTIONS", &probe));

	struct Case {
		const char *status; // nullptr: no answer
		unsigned code;
	} cases[] = {
		{"500 Server Internal Error", 500},
		{"404 Not Found", 404},
		{"408 Request Timeout", 408},
		{nullptr, 408},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.status != nullptr ? c.status : "none");
		if (c.status != nullptr) {
			EXPECT_TRUE(peer.send_to(ua_port(),
						 reply(probe, c.status)));
			loop.run_for(30);
		}
		else {
			// The transaction gives up after 32 s; RTCP keeps the
			// call up meanwhile.
			uint64_t n = 0;
			run(33000, [&] {
				if (++n % 50 == 0)
					sip_product_media_rtcp_v1(call);
			});
			EXPECT_FALSE(closed());
		}
		ASSERT_FALSE(notes.empty());
		EXPECT_EQ(notes.back(),
			  "stage=PROBE_RESULT code=" + std::to_string(c.code));
		if (c.status == nullptr)
			break;
		// The next probe: media progress, then 15 s of silence.
		sip_product_media_rtcp_v1(call);
		run(15200);
		ASSERT_TRUE(recv_request("OPTIONS", &probe));
	}
}

// A probe that cannot be sent is reported with 500 at once, and the call
// is still hung up when the silence lasts.
TEST_F(Watchdog, UnsentProbeIsReported500)
{
	features::script().probe_refused = true;
	run(15100);
	std::string options;
	EXPECT_FALSE(recv_request("OPTIONS", &options, 50));
	expect_notes({"stage=ARMED code=0", "stage=PROBE code=500"});
	features::script().probe_refused = false;
	run(15000);
	EXPECT_TRUE(closed());
	expect_notes({"stage=ARMED code=0", "stage=PROBE code=500",
		      "stage=TIMEOUT code=0"});
}

// The allow-list lets an OPTIONS out only while the watchdog's probe is
// being sent in the watched call's dialog.
TEST_F(Watchdog, OtherOptionsRefused)
{
	run(1000);
	struct sip_request *req = nullptr;
	(void)sip_drequestf(&req, uag_sip(), true, "OPTIONS",
			    call_product_dialog_v1(call), 0, nullptr, nullptr,
			    nullptr, nullptr, "Content-Length: 0\r\n\r\n");
	mem_deref(req);
	std::string options;
	EXPECT_FALSE(recv_request("OPTIONS", &options, 50));
	EXPECT_FALSE(media_watchdog_probe_allowed());
	// Another thread than the tick's is never allowed.
	run(14100);
	answer_probe("200 OK");
	bool elsewhere = true;
	std::thread([&] { elsewhere = media_watchdog_probe_allowed(); }).join();
	EXPECT_FALSE(elsewhere);
}

// A call that is not established, or a change of the core's pair, starts
// the watch over.
TEST_F(Watchdog, NewPairStartsOver)
{
	run(10000);
	view.call_id++;
	run(10000);
	std::string options;
	EXPECT_FALSE(recv_request("OPTIONS", &options, 20));
	run(5100);
	answer_probe("200 OK");
	expect_notes({"stage=ARMED code=0", "stage=ARMED code=0",
		      "stage=PROBE code=0", "stage=PROBE_RESULT code=200"});
	view.call = nullptr;
	run(40000);
	EXPECT_FALSE(closed());
}

} // namespace
} // namespace zt::test
