// When our own offers go out on a call whose peer is busy with an offer of
// its own or holds the call itself, whole on 127.0.0.1: sipp calls the
// product directly, kamailio is the registrar; the product runs with the
// backend and the core on the virtual clock.
#include <gtest/gtest.h>

#include <string>

#include "blind_peer_fixture.hpp"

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
	// sipp answers the hold a second after the failure.
	step([] { return false; }, 1000);
	EXPECT_TRUE(blind.restore_pending);
	EXPECT_FALSE(blind.restore_submitted);
	EXPECT_FALSE(noted_prefix("BLIND_RESTORE stage=OFFER")) << messages();
	EXPECT_EQ(1u, our_invites(slurp(trace)));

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
