// The transfer inside a real dialog: the outgoing REFER as the send check
// sees it (a new CSeq number is one more authentication round, and a REFER
// beyond the third round never leaves), and the referrer's cancelling
// SUBSCRIBE as the transferee judges it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <re.h>

#include "feature_fixture.hpp"
#include "sip_core_baresip_api.h"
#include "sip_core_baresip_product.hpp"

namespace {

using zt::test::Msg;

constexpr const char *kTarget = "sip:200@127.0.0.1:5060";

class BlindDialog : public zt::test::NotedFeatureTest {
      protected:
	std::string callid = "d1@127.0.0.1";
	std::string ltag, rtag = "peer1";

	// A dialog accepted from the peer's INVITE, held by a direction-1
	// transfer in phase 1 to kTarget.
	void SetUp() override
	{
		NotedFeatureTest::SetUp();
		Msg invite("INVITE sip:a@127.0.0.1 SIP/2.0\n"
			   "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKi1\n"
			   "From: <sip:b@127.0.0.1>;tag=" +
			   rtag +
			   "\nTo: <sip:a@127.0.0.1>\nCall-ID: " + callid +
			   "\nCSeq: 1 INVITE\n"
			   "Contact: <sip:b@127.0.0.1:5070>\n"
			   "Content-Length: 0\n\n");
		ASSERT_NE(nullptr, invite.msg);
		struct sip_dialog *dlg = nullptr;
		ASSERT_EQ(0, sip_dialog_accept(&dlg, invite.msg));
		ltag = sip_dialog_ltag(dlg);
		blind.dialog = dlg; // the record's reference
		blind.direction = 1;
		blind.id = 7;
		std::snprintf(blind.target_uri, sizeof(blind.target_uri), "%s",
			      kTarget);
		blind_publish(1, 100);
	}
	std::string refer(uint32_t cseq) const
	{
		return "REFER sip:b@127.0.0.1:5070 SIP/2.0\n"
		       "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKr" +
		       std::to_string(cseq) +
		       "\nFrom: <sip:a@127.0.0.1>;tag=" + ltag +
		       "\nTo: <sip:b@127.0.0.1>;tag=" + rtag +
		       "\nCall-ID: " + callid +
		       "\nCSeq: " + std::to_string(cseq) +
		       " REFER\nRefer-To: <" + kTarget +
		       ">\nContent-Length: 0\n\n";
	}
	bool approved(uint32_t cseq) const
	{
		Msg m(refer(cseq));
		return m.msg != nullptr && sip_product_blind_validate_v1(m.msg);
	}
};

TEST_F(BlindDialog, AFourthReferCSeqNeverLeaves)
{
	struct Row {
		uint32_t cseq;
		bool approved;
		uint32_t stored; // refer_cseq afterwards
	};
	const std::vector<Row> rows = {
		{20, true, 20},	 // the REFER
		{21, true, 21},	 // first challenge answered
		{21, true, 21},	 // the same request again
		{22, true, 22},	 // second challenge answered
		{23, false, 22}, // a third challenge is not answered
		{20, true, 20},	 // numbers already counted still pass
	};
	for (const Row &r : rows) {
		EXPECT_EQ(r.approved, approved(r.cseq)) << r.cseq;
		EXPECT_EQ(r.stored, blind.refer_cseq) << r.cseq;
	}
	EXPECT_EQ(3u, blind.refer_cseq_count);
}

// Stands in for a call object the transferee holds: all zero, so that
// hanging it up finds no user agent and does nothing.
alignas(64) uint8_t fake_call[8192];
alignas(64) uint8_t fake_ua[64];

constexpr const char *kToken = "0123456789abcdef0123456789abcdef";

struct CancelRow {
	const char *what;
	bool target; // a target call was dialled
	bool target_established;
	bool target_closed;
	std::string token; // X-Quorvanex-Cancel
	std::string event; // Event header
	bool accepted;
};

class TransfereeCancel : public BlindDialog,
			 public ::testing::WithParamInterface<CancelRow> {
      protected:
	// A direction-2 transfer of the dialog's call, accepted (phase 1),
	// its REFER CSeq 4, its token known.
	void arm(const CancelRow &r)
	{
		blind.direction = 2;
		blind.refer_cseq = 4;
		blind.original = reinterpret_cast<struct call *>(fake_call);
		blind.ua = reinterpret_cast<struct ua *>(fake_ua);
		if (r.target)
			blind.target =
				reinterpret_cast<struct call *>(fake_call);
		else
			blind.hold_pending = true;
		blind.target_established = r.target_established;
		blind.target_closed = r.target_closed;
		std::snprintf(blind.cancel_token, sizeof(blind.cancel_token),
			      "%s", kToken);
		blind_publish(1, 100);
	}
	// The fake objects are not the record's to release.
	void TearDown() override
	{
		blind.original = nullptr;
		blind.target = nullptr;
		blind.ua = nullptr;
		BlindDialog::TearDown();
	}
	std::string subscribe(const CancelRow &r) const
	{
		return "SUBSCRIBE sip:a@127.0.0.1 SIP/2.0\n"
		       "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKs1\n"
		       "From: <sip:b@127.0.0.1>;tag=" +
		       rtag + "\nTo: <sip:a@127.0.0.1>;tag=" + ltag +
		       "\nCall-ID: " + callid + "\nCSeq: 5 SUBSCRIBE\n" +
		       r.event + "Expires: 0\nX-Quorvanex-Cancel: " + r.token +
		       "\nContent-Length: 0\n\n";
	}
};

TEST_P(TransfereeCancel, OnlyBeforeTheTargetAnswers)
{
	const CancelRow &r = GetParam();
	arm(r);
	Msg m(subscribe(r));
	ASSERT_NE(nullptr, m.msg);
	const size_t before = notes.lines.size();
	blind_cancel_receipt(m.msg);
	const bool received =
		std::find(notes.lines.begin() + static_cast<long>(before),
			  notes.lines.end(),
			  "BLIND_CANCEL stage=RECEIVED code=200") !=
		notes.lines.end();
	EXPECT_EQ(r.accepted, received);
	EXPECT_EQ(r.accepted ? 4u : 1u, blind.phase);
	EXPECT_EQ(r.accepted ? 487u : 100u, blind.code);
}

const std::string kEvent = "Event: refer;id=4\n";

INSTANTIATE_TEST_SUITE_P(
	Rows, TransfereeCancel,
	::testing::Values(
		CancelRow{"ringing", true, false, false, kToken, kEvent, true},
		CancelRow{"holding", false, false, false, kToken, kEvent, true},
		CancelRow{"answered", true, true, false, kToken, kEvent, false},
		CancelRow{"closed", true, false, true, kToken, kEvent, false},
		CancelRow{"other_token", true, false, false,
			  "0123456789abcdef0123456789abcdee", kEvent, false},
		CancelRow{"other_id", true, false, false, kToken,
			  "Event: refer;id=5\n", false},
		CancelRow{"no_id", true, false, false, kToken, "Event: refer\n",
			  false}),
	[](const auto &info) { return std::string(info.param.what); });

} // namespace
