// When our own offers go out on a call whose peer is busy with an offer of
// its own or holds the call itself, whole on 127.0.0.1: sipp calls the
// product directly, kamailio is the registrar; the product runs with the
// backend and the core on the virtual clock.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "blind_peer_fixture.hpp"
#include "re_loop.hpp"

namespace zt::test {
namespace {

// Re-INVITEs of ours that reached sipp (its Contact user is carol).
size_t our_invites(const std::string &wire)
{
	return count(wire, "INVITE sip:carol@");
}

const struct sdp_media *audio_media(const struct call *c)
{
	return c != nullptr && call_audio(c) != nullptr
		       ? stream_sdpmedia(audio_strm(call_audio(c)))
		       : nullptr;
}

enum sdp_dir ldir(const struct call *c)
{
	const struct sdp_media *m = audio_media(c);
	return m != nullptr ? sdp_media_ldir(m) : SDP_INACTIVE;
}

enum sdp_dir rdir(const struct call *c)
{
	const struct sdp_media *m = audio_media(c);
	return m != nullptr ? sdp_media_rdir(m) : SDP_INACTIVE;
}

class Reoffer : public BlindPeer {
      protected:
	bool noted_prefix(const std::string &prefix) const
	{
		for (const std::string &l : notes.lines)
			if (l.rfind(prefix, 0) == 0)
				return true;
		return false;
	}
	// Whether sipp has answered the NOTIFY that ends the subscription.
	bool final_notify_answered()
	{
		const std::string wire = slurp(trace);
		const size_t notify =
			wire.find("Subscription-State: terminated");
		const size_t start = notify == std::string::npos
					     ? std::string::npos
					     : wire.rfind("\n\n", notify);
		if (start == std::string::npos)
			return false;
		const std::string cseq = sip_header(wire.substr(start), "CSeq");
		for (size_t at = wire.find("message sent", notify);
		     at != std::string::npos;
		     at = wire.find("message sent", at + 1)) {
			const std::string msg =
				wire.substr(at, wire.find("\n---", at) - at);
			if (msg.find("\nSIP/2.0 200 OK\r\n") !=
				    std::string::npos &&
			    sip_header(msg, "CSeq") == cseq)
				return true;
		}
		return false;
	}
	// sipp holds its answer to our hold offer back until it gets an INFO
	// in its dialog; the row sends one from a socket of its own.
	void let_sipp_answer_the_hold()
	{
		const std::string wire = slurp(trace);
		std::smatch m;
		ASSERT_TRUE(std::regex_search(
			wire, m,
			std::regex(R"(sip:carol@127\.0\.0\.1:([0-9]+))")))
			<< wire;
		const std::string port = m[1].str();
		UdpPeer row;
		const std::string info = "INFO sip:carol@127.0.0.1:" + port +
					 " SIP/2.0\r\n"
					 "Via: SIP/2.0/UDP 127.0.0.1:" +
					 std::to_string(row.port()) +
					 ";branch=z9hG4bKrowgoahead\r\n"
					 "Max-Forwards: 70\r\n"
					 "From: <sip:row@127.0.0.1>;tag=row\r\n"
					 "To: <sip:carol@127.0.0.1>\r\n"
					 "Call-ID: " +
					 sip_header(wire, "Call-ID") +
					 "\r\n"
					 "CSeq: 1 INFO\r\n"
					 "Content-Length: 0\r\n\r\n";
		ASSERT_TRUE(row.send_to(uint16_t(std::stoi(port)), info));
	}
	int hold_state()
	{
		return sip_core_baresip_system_hold_state(generation_,
							  call_id_);
	}
	// Holds (or resumes) and waits until the state leaves "pending".
	int system_hold(bool held)
	{
		EXPECT_EQ(0, sip_core_baresip_system_hold(generation_, call_id_,
							  held));
		EXPECT_TRUE(step([&] { return hold_state() != 2; }));
		return hold_state();
	}
};

// The referrer cancels an attended transfer while our hold offer is still
// unanswered. The offer that gives the call its media back must wait for
// that exchange to end: sent earlier, the call module would drop it and
// only the local media would change, leaving the referrer held.
TEST_F(Reoffer, TheRestoreWaitsForTheOpenHoldExchange)
{
	answered("xferee_attended_cancel_while_holding.xml");
	ASSERT_FALSE(HasFatalFailure());
	ASSERT_TRUE(step([&] { return u32(btr1().data() + 12) == 4; }))
		<< messages();
	EXPECT_EQ(487u, u32(btr1().data() + 16));
	EXPECT_TRUE(notes.has("BLIND_CANCEL stage=RECEIVED code=200"));
	ASSERT_NE(nullptr, blind.original);
	// sipp answers our hold only when the row lets it, so the exchange is
	// still open however long the machine takes: a second of the clock
	// passes on the failed transfer with the hold unanswered.
	ASSERT_TRUE(step([&] { return final_notify_answered(); }))
		<< messages();
	step([] { return false; }, 1000);
	EXPECT_TRUE(blind.restore_pending);
	EXPECT_FALSE(blind.restore_submitted);
	EXPECT_FALSE(noted_prefix("BLIND_RESTORE stage=OFFER")) << messages();
	EXPECT_EQ(1u, our_invites(slurp(trace)));

	let_sipp_answer_the_hold();
	ASSERT_FALSE(HasFatalFailure());
	ASSERT_TRUE(step([&] {
		return noted_prefix("BLIND_RESTORE stage=READY") ||
		       noted_prefix("BLIND_RESTORE stage=FAILED");
	})) << messages();
	EXPECT_TRUE(notes.has("BLIND_RESTORE stage=OFFER code=0"));
	EXPECT_TRUE(notes.has("BLIND_RESTORE stage=READY code=200"))
		<< messages();
	EXPECT_EQ(2u, our_invites(slurp(trace))) << messages();
	EXPECT_EQ(SIP_CORE_CALL_STATE_ACTIVE, call().state);

	ASSERT_EQ(sip_core_call_hangup(core, generation_, call_id_),
		  SIP_CORE_RESULT_OK);
	ASSERT_TRUE(sipp_done()) << messages();
	// sipp checks the return offer is sendrecv and fails on anything
	// it does not expect.
	EXPECT_EQ(0, sipp.exit_code()) << messages();
}

// The peer holds the call, then the platform holds it too: our hold is
// offered all the same, so that when the peer resumes it learns from our
// answer (sendonly) that the call is still held here, instead of getting
// a sendrecv answer from a side whose audio stays stopped.
TEST_F(Reoffer, OurHoldOfAPeerHeldCallIsOfferedAndOutlastsThePeersResume)
{
	answered("peer_hold_then_resume.xml");
	ASSERT_FALSE(HasFatalFailure());
	struct call *c = sip_core_baresip_system_current(core);
	ASSERT_NE(nullptr, c);
	// The peer's side, as the media library keeps it, is not sendrecv.
	ASSERT_TRUE(step([&] { return rdir(c) != SDP_SENDRECV; }))
		<< messages();
	EXPECT_EQ(SDP_SENDRECV, ldir(c));

	EXPECT_EQ(1, system_hold(true)) << messages();
	EXPECT_TRUE(notes.has("SYSTEM_HOLD stage=HOLD_SUBMITTED"));
	EXPECT_TRUE(notes.has("SYSTEM_HOLD stage=HELD"));
	EXPECT_EQ(SDP_SENDONLY, ldir(c));

	// sipp checks that our answer to its resume is sendonly.
	ASSERT_TRUE(step([&] { return rdir(c) == SDP_SENDRECV; }))
		<< messages();
	EXPECT_EQ(SDP_SENDONLY, ldir(c));
	EXPECT_EQ(1, hold_state());
	EXPECT_TRUE(system_hold_active());

	EXPECT_EQ(0, system_hold(false)) << messages();
	EXPECT_TRUE(notes.has("SYSTEM_HOLD stage=ACTIVE"));
	EXPECT_EQ(SDP_SENDRECV, ldir(c));

	ASSERT_EQ(sip_core_call_hangup(core, generation_, call_id_),
		  SIP_CORE_RESULT_OK);
	ASSERT_TRUE(sipp_done()) << messages();
	EXPECT_EQ(0, sipp.exit_code()) << messages();
	EXPECT_EQ(2u, our_invites(slurp(trace))) << messages();
}

} // namespace
} // namespace zt::test
