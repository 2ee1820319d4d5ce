// The wire trace's live dialogs on the library: a call's dialog by its
// Call-ID, on the SIP worker only; after the call is gone, the dialog the
// blind transfer or the consultation still holds.
#include "product_fixture.hpp"

#include <thread>

namespace zt::test {
namespace {

struct Found {
	bool found = false;
	std::string target, next_hop;
	bool target_fits = false, next_hop_fits = false;
};

Found find(const std::string &callid)
{
	char target[1024] = "unchanged";
	char next_hop[1024] = "unchanged";
	Found f;
	f.found = z198_live_dialog_find(callid.data(), callid.size(), target,
					&f.target_fits, next_hop,
					&f.next_hop_fits);
	if (f.found) {
		f.target = target;
		f.next_hop = next_hop;
	}
	return f;
}

class TraceLive : public ProductFixture {};

TEST_F(TraceLive, CallDialogsOnTheWorkerThenTheTransfersOwn)
{
	start();
	struct call *c = incoming_call("live-7c1");
	ASSERT_NE(c, nullptr);
	answer(c);

	const Found f = find("live-7c1");
	ASSERT_TRUE(f.found);
	EXPECT_TRUE(f.target_fits);
	EXPECT_EQ(f.target,
		  "sip:alice@127.0.0.1:" + std::to_string(peer.port()));
	EXPECT_TRUE(f.next_hop_fits);
	EXPECT_EQ(f.next_hop, f.target); // no route set: the target itself
	EXPECT_FALSE(find("live-7c").found);
	EXPECT_FALSE(find("live-7c12").found);
	EXPECT_FALSE(find("").found);

	// Any other thread gets no live dialog.
	bool elsewhere = true;
	std::thread([&] { elsewhere = find("live-7c1").found; }).join();
	EXPECT_FALSE(elsewhere);

	// The call ends; only a transfer's reference keeps its dialog.
	auto *dlg = static_cast<struct sip_dialog *>(
		mem_ref(call_product_dialog_v1(c)));
	ASSERT_NE(dlg, nullptr);
	ASSERT_EQ(real_call_api.call_hangup(real_call_api.context, ua, c), 0);
	loop.run_until([&] { return list_count(ua_calls(ua)) == 0; });
	EXPECT_FALSE(find("live-7c1").found);
	blind.dialog = dlg;
	EXPECT_TRUE(find("live-7c1").found);
	blind.dialog = nullptr;
	consult.closing_dialog = dlg;
	EXPECT_TRUE(find("live-7c1").found);
	consult.closing_dialog = nullptr;
	mem_deref(dlg);
}

} // namespace
} // namespace zt::test
