// Secrets in memory: the core's block is wiped before it is freed, and no
// password, dial target or caller number outlives its use inside the core.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core_fixture.hpp"

namespace zt::test {
namespace {

// Hands out heap blocks pre-filled with a pattern and, when a block comes
// back, records whether every byte was zero. Freed blocks are kept until
// the allocator goes away so that tests can search them.
class WipeCheckAllocator {
      public:
	// Describes one returned block. The size is whatever the release callback was given, and wiped
	// is worked out at that moment, before the block goes on the list.
	struct Block {
		uint8_t *memory;
		size_t size;
		bool wiped;
	};

	~WipeCheckAllocator()
	{
		for (const Block &b : freed)
			std::free(b.memory);
	}

	// The lambdas capture nothing, so they convert to plain function pointers and find this object
	// through ctx. The allocator must therefore outlive every core created with the record.
	sip_core_allocator_v1_t record()
	{
		return sip_core_allocator_v1_t{
			[](void *ctx, size_t size) -> void * {
				auto *self =
					static_cast<WipeCheckAllocator *>(ctx);
				auto *p = static_cast<uint8_t *>(
					std::malloc(size));
				// The non-zero fill keeps the later check honest: a byte the core neither wrote
				// nor wiped still reads 0xCD, so memory that happened to start as zero cannot pass
				// for wiped.
				if (p != nullptr)
					std::memset(p, 0xCD, size);
				self->live++;
				return p;
			},
			[](void *ctx, void *memory, size_t size) {
				auto *self =
					static_cast<WipeCheckAllocator *>(ctx);
				auto *p = static_cast<uint8_t *>(memory);
				const bool wiped =
					std::all_of(p, p + size, [](uint8_t b) {
						return b == 0;
					});
				// The block is kept instead of freed, so freed_contains can still read it legally
				// and the heap cannot reuse or overwrite its contents first.
				self->freed.push_back({p, size, wiped});
				self->live--;
			},
			this};
	}

	bool freed_contains(const std::string &needle) const
	{
		for (const Block &b : freed)
			if (std::search(b.memory, b.memory + b.size,
					needle.begin(),
					needle.end()) != b.memory + b.size)
				return true;
		return false;
	}

	std::vector<Block> freed;
	int live = 0;
};

// Searches the raw bytes of the sip_core_t object alone. Memory reached through pointers inside it
// is not covered.
bool core_contains(const sip_core_t *core, const std::string &needle)
{
	const auto *p = reinterpret_cast<const uint8_t *>(core);
	const auto *end = p + sizeof(sip_core_t);
	return std::search(p, end, needle.begin(), needle.end()) != end;
}

// Long, distinctive values, so a match in raw memory means a leftover copy and not a chance run of
// bytes.
const std::string kPassword = "Pw-9f3kQz!unique";
const std::string kTarget = "#*#987654321*#";
const std::string kCaller = "+48555000111";

class CoreMemoryTest : public ::testing::Test {
      public:
	WipeCheckAllocator allocator;
	FakeBackend backend;
	sip_core_t *core = nullptr;
	uint64_t g = 0;

	void SetUp() override
	{
		const auto ops = backend.ops();
		const auto call_ops = backend.call_ops();
		const auto alloc = allocator.record();
		ASSERT_EQ(0,
			  sip_core_create_internal_with_calls(
				  1, &ops, &call_ops, &backend, &alloc, &core));
		// The whole core sits in a single block, which is why checking freed[0] after destroy is
		// enough.
		ASSERT_EQ(1, allocator.live);
	}
	void TearDown() override
	{
		// One test destroys the core itself, so this call also has to cope with whatever that
		// earlier call left in the pointer.
		sip_core_destroy(&core);
	}

	void set_account()
	{
		AccountInput in;
		in.password = kPassword;
		const auto a = in.account();
		const auto s = in.secret();
		ASSERT_EQ(0,
			  sip_core_account_set(core, core->generation, &a, &s));
	}

	void start()
	{
		set_account();
		ASSERT_EQ(0, sip_core_start(core, core->generation, &g));
		// With no on_start hook set, the fake only records the start and returns 0, so the test
		// itself has to report that the backend is up.
		ASSERT_EQ(0, sip_core_backend_started(core, g));
	}
};

// Leaves as much as possible in the core before destroying it: the account of a running session,
// an unfinished incoming call with its caller number, and a bound call set.
TEST_F(CoreMemoryTest, FreedCoreIsWipedAfterAFullSession)
{
	start();
	uint64_t id = 0;
	ASSERT_EQ(0, sip_core_call_dial(core, g, bytes(kTarget.c_str()),
					len(kTarget.c_str()), 3, &id));
	ASSERT_EQ(0, sip_core_backend_call_active(core, g, id));
	ASSERT_EQ(0, sip_core_call_hangup(core, g, id));
	ASSERT_EQ(0, sip_core_backend_call_ended(core, g, id,
						 SIP_CORE_END_HUNG_UP_HERE));
	ASSERT_EQ(0, sip_core_backend_call_incoming(core, g, 1,
						    bytes(kCaller.c_str()),
						    len(kCaller.c_str()), &id));
	ASSERT_EQ(0,
		  sip_core_call_set_identity_v2(
			  core, bytes("0123abcd-4567-89ef-0a1b-c2d3e4f5a6b7")));
	// 56 is sizeof(sip_core_session_v2_t), as header_c11.c asserts; a change to that record has to
	// be carried over here.
	sip_core_session_v2_t session{56, 2, 0, {0}, 0};
	ASSERT_EQ(0, sip_core_call_set_bind_v2(core, 1, &session));
	// Shows that the password really went through the core to the backend, so its absence
	// afterwards means something.
	EXPECT_EQ(kPassword, backend.seen_password);

	sip_core_destroy(&core);
	ASSERT_EQ(0, allocator.live);
	ASSERT_EQ(1u, allocator.freed.size());
	EXPECT_EQ(sizeof(sip_core_t), allocator.freed[0].size);
	EXPECT_TRUE(allocator.freed[0].wiped);
	// Already implied when the block is all zero; if the wipe fails, these two lines tell which
	// secret survived.
	EXPECT_FALSE(allocator.freed_contains(kPassword));
	EXPECT_FALSE(allocator.freed_contains(kCaller));
	EXPECT_EQ(1, backend.destroyed);
}

TEST_F(CoreMemoryTest, PasswordLeavesTheCoreWithTheAccount)
{
	set_account();
	// Without this positive check the next search could pass merely because the core never held
	// the password as plain bytes.
	EXPECT_TRUE(core_contains(core, kPassword));
	ASSERT_EQ(0, sip_core_account_clear(core, 0));
	EXPECT_FALSE(core_contains(core, kPassword));

	// Replacing the account leaves nothing of the longer old password.
	set_account();
	AccountInput shorter;
	shorter.password = "x";
	const auto a = shorter.account();
	const auto s = shorter.secret();
	ASSERT_EQ(0, sip_core_account_set(core, 0, &a, &s));
	// The new password "x" overwrites the first byte, so a search for the full old one would miss
	// a leftover tail. Dropping the "P" looks for "w-9f3kQz!unique" instead.
	EXPECT_FALSE(core_contains(core, kPassword.substr(1)));

	// A stopped run wipes it as well.
	sip_core_account_clear(core, 0);
	start();
	EXPECT_TRUE(core_contains(core, kPassword));
	ASSERT_EQ(0, sip_core_stop(core, g));
	// The password is checked once the backend has reported its stop, not right after the request.
	ASSERT_EQ(0, sip_core_backend_stopped(core, g));
	EXPECT_FALSE(core_contains(core, kPassword));
}

TEST_F(CoreMemoryTest, DialTargetIsNotKept)
{
	start();
	std::string target_in_operation;
	// Looks into the core while the dial is still in progress. The string starts empty, so the
	// comparison with "outside" also fails if the hook never runs.
	backend.on_dial = [&](sip_core_t *c, uint64_t, uint64_t) {
		// The copy handed to the backend lives outside the core.
		target_in_operation = core_contains(c, kTarget) ? "in core"
								: "outside";
	};
	uint64_t id = 0;
	ASSERT_EQ(0, sip_core_call_dial(core, g, bytes(kTarget.c_str()),
					len(kTarget.c_str()), 3, &id));
	EXPECT_EQ(kTarget, backend.last("dial").data);
	EXPECT_EQ("outside", target_in_operation);
	EXPECT_FALSE(core_contains(core, kTarget));
}

TEST_F(CoreMemoryTest, CallerNumberIsWipedByForgetAndByStop)
{
	start();
	uint64_t id = 0;
	ASSERT_EQ(0, sip_core_backend_call_incoming(core, g, 1,
						    bytes(kCaller.c_str()),
						    len(kCaller.c_str()), &id));
	EXPECT_TRUE(core_contains(core, kCaller));
	ASSERT_EQ(0, sip_core_call_forget_caller_id(core, g, id));
	EXPECT_FALSE(core_contains(core, kCaller));
	ASSERT_EQ(0, sip_core_backend_call_ended(
			     core, g, id, SIP_CORE_END_CALLER_CANCELLED));

	ASSERT_EQ(0, sip_core_backend_call_incoming(core, g, 1,
						    bytes(kCaller.c_str()),
						    len(kCaller.c_str()), &id));
	ASSERT_EQ(0, sip_core_backend_call_ended(
			     core, g, id, SIP_CORE_END_CALLER_CANCELLED));
	EXPECT_TRUE(
		core_contains(core, kCaller)); // kept for a caller-id request
	// Unlike the password, the caller number must be gone as soon as sip_core_stop returns,
	// without waiting for sip_core_backend_stopped.
	ASSERT_EQ(0, sip_core_stop(core, g));
	EXPECT_FALSE(core_contains(core, kCaller));

	// Popped events leave no copy in their ring slots.
	sip_core_event_v1_t e;
	// Drains the queue until the call returns non-zero; after that a zero struct_size is taken as
	// the sign that a slot was cleared.
	while (sip_core_next_event(core, &e) == 0) {
	}
	for (const auto &slot : core->events)
		EXPECT_EQ(0u, slot.struct_size);
}

TEST_F(CoreMemoryTest, StoredCommandKeepsOnlyItsTarget)
{
	start();
	ASSERT_EQ(0,
		  sip_core_call_set_identity_v2(
			  core, bytes("0123abcd-4567-89ef-0a1b-c2d3e4f5a6b7")));
	sip_core_session_v2_t session{56, 2, 0, {0}, 0};
	ASSERT_EQ(0, sip_core_call_set_bind_v2(core, 1, &session));
	sip_core_command_v2_t cmd{};
	cmd.struct_size = sizeof(cmd);
	cmd.abi_version = 2;
	cmd.session = session;
	cmd.request_id = cmd.offer_id = cmd.expected_graph_revision = 1;
	cmd.kind = 1;
	cmd.target_size = 3;
	std::memcpy(cmd.target, "123", 3);
	// Plants the 14 bytes of kTarget right behind the 3 that target_size declares. A core that
	// copied the whole array would carry them along and fail the search below.
	std::memcpy(cmd.target + 3, kTarget.data(),
		    kTarget.size()); // bytes beyond the target
	sip_core_receipt_v2_t r{};
	r.struct_size = sizeof(r);
	r.abi_version = 2;
	ASSERT_EQ(0, sip_core_call_set_command_v2(core, &cmd, &r));
	EXPECT_FALSE(core_contains(core, kTarget));
	// Confirms that the command was stored at all, so the failed search is not due to an empty
	// slot.
	EXPECT_EQ(0,
		  std::memcmp(core->call_set_v2.requests[0].target, "123", 3));
}

} // namespace
} // namespace zt::test
