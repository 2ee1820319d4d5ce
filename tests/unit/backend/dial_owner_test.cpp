// Dial owner transitions with recording callbacks.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "sip_core_baresip_dial_owner.h"

namespace {

struct ua *ua_at(int n)
{
	static char agents[4];
	return reinterpret_cast<struct ua *>(&agents[n]);
}
struct call *call_at(int n)
{
	static char calls[4];
	return reinterpret_cast<struct call *>(&calls[n]);
}

constexpr uint64_t kGen = 3;
constexpr uint64_t kCall = 9;
constexpr uint64_t kInstance = 77;

struct Callbacks {
	std::vector<std::string> log;
	int retain_status = 0;
	bool retain_other = false;
	int validate_status = 0;
	std::function<void()> inside_retain, inside_validate;

	static int retain(void *argument, struct ua *ua, struct call *call,
			  uint64_t, struct ua **out_ua, struct call **out_call)
	{
		auto *c = static_cast<Callbacks *>(argument);
		c->log.push_back("retain");
		if (c->inside_retain)
			c->inside_retain();
		*out_ua = ua;
		*out_call = c->retain_other ? call_at(3) : call;
		return c->retain_status;
	}
	static int validate(void *argument, struct ua *, struct call *,
			    uint64_t generation, uint64_t call_id,
			    uint64_t instance)
	{
		auto *c = static_cast<Callbacks *>(argument);
		c->log.push_back("validate " + std::to_string(generation) +
				 "/" + std::to_string(call_id) + "/" +
				 std::to_string(instance));
		if (c->inside_validate)
			c->inside_validate();
		return c->validate_status;
	}
	static void release(void *argument, struct ua *, struct call *call)
	{
		auto *c = static_cast<Callbacks *>(argument);
		c->log.push_back(call == call_at(0) ? "release"
						    : "release other");
	}
	sip_core_baresip_dial_owner_callbacks_t table()
	{
		return {this, retain, validate, release};
	}
};

class OwnerTest : public ::testing::Test {
      protected:
	sip_core_baresip_dial_owner_t o{};
	Callbacks cb;

	void arm()
	{
		const auto t = cb.table();
		ASSERT_EQ(0,
			  sip_core_baresip_dial_owner_arm(&o, &t, kGen, kCall));
	}
	int enter()
	{
		return sip_core_baresip_dial_owner_callback_enter(&o, kGen,
								  kCall);
	}
	int leave()
	{
		return sip_core_baresip_dial_owner_callback_leave(&o);
	}
	int bind()
	{
		return sip_core_baresip_dial_owner_bind(
			&o, kGen, kCall, ua_at(0), call_at(0), kInstance);
	}
	void bound()
	{
		arm();
		ASSERT_EQ(0, enter());
		ASSERT_EQ(0, bind());
		ASSERT_EQ(0, leave());
		ASSERT_EQ(SIP_CORE_BARESIP_OWNER_BOUND, o.state);
	}
	int terminal(uint64_t instance = kInstance)
	{
		return sip_core_baresip_dial_owner_terminal(&o, kGen, kCall,
							    instance);
	}
};

TEST_F(OwnerTest, ArmChecks)
{
	auto t = cb.table();
	EXPECT_EQ(EINVAL,
		  sip_core_baresip_dial_owner_arm(nullptr, &t, kGen, kCall));
	EXPECT_EQ(EINVAL, sip_core_baresip_dial_owner_arm(&o, &t, 0, kCall));
	EXPECT_EQ(EINVAL, sip_core_baresip_dial_owner_arm(&o, &t, kGen, 0));
	t.validate = nullptr;
	EXPECT_EQ(EINVAL, sip_core_baresip_dial_owner_arm(&o, &t, kGen, kCall));
	EXPECT_EQ(1, sip_core_baresip_dial_owner_is_empty(&o));
	arm();
	EXPECT_EQ(0, sip_core_baresip_dial_owner_is_empty(&o));
	t = cb.table();
	EXPECT_EQ(EINVAL, sip_core_baresip_dial_owner_arm(&o, &t, kGen, kCall));
}

TEST_F(OwnerTest, BindCommitTerminalReleasesAfterValidation)
{
	arm();
	EXPECT_EQ(EINVAL, bind()); // outside a bracket
	EXPECT_EQ(EBUSY, sip_core_baresip_dial_owner_callback_enter(&o, kGen,
								    kCall + 1));
	ASSERT_EQ(0, enter());
	EXPECT_EQ(0, bind());
	EXPECT_EQ(EBUSY, sip_core_baresip_dial_owner_commit(&o, kGen, kCall,
							    kInstance));
	EXPECT_EQ(0, leave());
	EXPECT_EQ(EINVAL, leave());
	EXPECT_EQ(EBUSY, sip_core_baresip_dial_owner_commit(&o, kGen, kCall,
							    kInstance + 1));
	EXPECT_EQ(0, sip_core_baresip_dial_owner_commit(&o, kGen, kCall,
							kInstance));
	EXPECT_EQ(SIP_CORE_BARESIP_OWNER_COMMITTED, o.state);
	EXPECT_EQ(ESTALE, terminal(kInstance + 1));
	EXPECT_EQ(SIP_CORE_BARESIP_OWNER_COMMITTED, o.state);
	EXPECT_EQ(0, terminal());
	EXPECT_EQ(1, sip_core_baresip_dial_owner_is_empty(&o));
	EXPECT_EQ((std::vector<std::string>{"retain", "validate 3/9/77",
					    "release"}),
		  cb.log);
	EXPECT_EQ(ENOENT, terminal());
}

TEST_F(OwnerTest, FinalizeInsideBracketRunsAtLastLeave)
{
	bound();
	ASSERT_EQ(0, enter());
	ASSERT_EQ(0, enter());
	EXPECT_EQ(EINPROGRESS, terminal());
	EXPECT_EQ(EALREADY, terminal());
	EXPECT_EQ(EBUSY, enter()); // finalize pending
	EXPECT_EQ(0, leave());
	EXPECT_EQ(0, sip_core_baresip_dial_owner_is_empty(&o));
	EXPECT_EQ(0, leave());
	EXPECT_EQ(1, sip_core_baresip_dial_owner_is_empty(&o));
	EXPECT_EQ("release", cb.log.back());
}

TEST_F(OwnerTest, FailedValidationKeepsThePairUntilTheForcedClose)
{
	bound();
	cb.validate_status = ESTALE;
	EXPECT_EQ(ESTALE, terminal());
	EXPECT_EQ(SIP_CORE_BARESIP_OWNER_FAULTED, o.state);
	EXPECT_EQ(call_at(0), o.retained_call);
	EXPECT_EQ(0u, o.finalize_pending);
	EXPECT_EQ(ENOENT, terminal());
	EXPECT_EQ(EBUSY, enter());
	for (const auto &entry : cb.log)
		EXPECT_EQ(std::string::npos, entry.find("release"));
	EXPECT_EQ(0, sip_core_baresip_dial_owner_close_empty(&o));
	EXPECT_EQ(1, sip_core_baresip_dial_owner_is_empty(&o));
	EXPECT_EQ("release", cb.log.back());
	EXPECT_EQ(3u, cb.log.size()); // retain, validate, release
}

TEST_F(OwnerTest, OwnerChangedDuringValidateIsFaulted)
{
	bound();
	cb.inside_validate = [this] { o.call_instance_id = 1; };
	EXPECT_EQ(EPROTO, terminal());
	EXPECT_EQ(SIP_CORE_BARESIP_OWNER_FAULTED, o.state);
	EXPECT_EQ(kInstance, o.call_instance_id);
}

TEST_F(OwnerTest, RetainRewritingTheOwnerIsCancelled)
{
	arm();
	ASSERT_EQ(0, enter());
	cb.inside_retain = [this] { o.state = SIP_CORE_BARESIP_OWNER_ARMED; };
	EXPECT_EQ(ECANCELED, bind());
	EXPECT_EQ(SIP_CORE_BARESIP_OWNER_FAULTED, o.state);
	EXPECT_EQ(1u, o.fault);
	EXPECT_EQ(1u, o.callback_depth);
	EXPECT_EQ(call_at(0), o.retained_call); // kept for the forced close
	EXPECT_EQ(EIO, leave());
	EXPECT_EQ(0, sip_core_baresip_dial_owner_close_empty(&o));
	EXPECT_EQ("release", cb.log.back());
}

TEST_F(OwnerTest, RetainOfOtherPointersOrFailureFaults)
{
	arm();
	ASSERT_EQ(0, enter());
	cb.retain_other = true;
	EXPECT_EQ(EPROTO, bind());
	EXPECT_EQ(SIP_CORE_BARESIP_OWNER_FAULTED, o.state);
	EXPECT_EQ(EIO, leave());
	EXPECT_EQ(0, sip_core_baresip_dial_owner_close_empty(&o));
	EXPECT_EQ("release other", cb.log.back());

	cb.retain_other = false;
	cb.retain_status = ENOMEM;
	arm();
	ASSERT_EQ(0, enter());
	EXPECT_EQ(ENOMEM, bind());
	EXPECT_EQ(SIP_CORE_BARESIP_OWNER_FAULTED, o.state);
}

TEST_F(OwnerTest, RollbackOfArmedAndBoundOwners)
{
	arm();
	EXPECT_EQ(EBUSY,
		  sip_core_baresip_dial_owner_rollback(&o, kGen, kCall + 1));
	EXPECT_EQ(0, sip_core_baresip_dial_owner_rollback(&o, kGen, kCall));
	EXPECT_EQ(1, sip_core_baresip_dial_owner_is_empty(&o));
	EXPECT_TRUE(cb.log.empty()); // nothing was retained
	bound();
	EXPECT_EQ(0, sip_core_baresip_dial_owner_rollback(&o, kGen, kCall));
	EXPECT_EQ("release", cb.log.back());
	bound();
	ASSERT_EQ(0, sip_core_baresip_dial_owner_commit(&o, kGen, kCall,
							kInstance));
	EXPECT_EQ(EBUSY, sip_core_baresip_dial_owner_rollback(&o, kGen, kCall));
}

TEST_F(OwnerTest, CloseEmpty)
{
	EXPECT_EQ(EINVAL, sip_core_baresip_dial_owner_close_empty(nullptr));
	EXPECT_EQ(0, sip_core_baresip_dial_owner_close_empty(&o));
	bound();
	ASSERT_EQ(0, enter());
	EXPECT_EQ(EINPROGRESS, sip_core_baresip_dial_owner_close_empty(&o));
	cb.validate_status = ESTALE; // a forced finalize never validates
	EXPECT_EQ(0, leave());
	EXPECT_EQ(1, sip_core_baresip_dial_owner_is_empty(&o));
	EXPECT_EQ("release", cb.log.back());
	// A broken record is only reported.
	bound();
	o.reserved = 1;
	EXPECT_EQ(EPROTO, sip_core_baresip_dial_owner_close_empty(&o));
	o.reserved = 0;
	o.state = SIP_CORE_BARESIP_OWNER_FINALIZING;
	EXPECT_EQ(EBUSY, sip_core_baresip_dial_owner_close_empty(&o));
}

TEST_F(OwnerTest, ControlFieldsAreCheckedFirst)
{
	bound();
	o.finalize_pending = 1; // without a reason
	EXPECT_EQ(EBUSY, enter());
	EXPECT_EQ(EBUSY, sip_core_baresip_dial_owner_commit(&o, kGen, kCall,
							    kInstance));
	EXPECT_EQ(ESTALE, terminal());
	EXPECT_EQ(EINVAL, leave());
	EXPECT_EQ(0, sip_core_baresip_dial_owner_control_valid(&o));
	o.finalize_pending = 0;
	o.retained_ua = nullptr; // bound without its user agent
	EXPECT_EQ(EBUSY, enter());
	o.retained_ua = ua_at(0);
	o.callback_depth = UINT32_MAX;
	EXPECT_EQ(EOVERFLOW, enter());
	EXPECT_EQ(SIP_CORE_BARESIP_OWNER_FAULTED, o.state);
}

} // namespace
