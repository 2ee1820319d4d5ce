// The transfer's outgoing REFER as the send check sees it, inside a real
// dialog: a new CSeq number is one more authentication round, and a REFER
// beyond the third round never leaves.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <re.h>

#include "feature_fixture.hpp"
#include "sip_core_baresip_api.h"
#include "sip_core_baresip_product.hpp"

namespace {

// A decoded SIP message from text with LF line ends.
struct Msg {
	struct sip_msg *msg = nullptr;
	explicit Msg(const std::string &lines)
	{
		std::string text;
		for (char c : lines) {
			if (c == '\n')
				text += "\r\n";
			else
				text.push_back(c);
		}
		struct mbuf *mb = mbuf_alloc(text.size() + 1);
		mbuf_write_mem(mb,
			       reinterpret_cast<const uint8_t *>(text.data()),
			       text.size());
		mb->pos = 0;
		EXPECT_EQ(0, sip_msg_decode(&msg, mb)) << text;
		mem_deref(mb);
	}
	~Msg()
	{
		mem_deref(msg);
	}
	Msg(const Msg &) = delete;
	Msg &operator=(const Msg &) = delete;
};

constexpr const char *kTarget = "sip:200@127.0.0.1:5060";

class BlindDialog : public zt::test::FeatureTest {
      protected:
	std::string callid = "d1@127.0.0.1";
	std::string ltag, rtag = "peer1";

	// A dialog accepted from the peer's INVITE, held by a direction-1
	// transfer in phase 1 to kTarget.
	void SetUp() override
	{
		FeatureTest::SetUp();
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

} // namespace
