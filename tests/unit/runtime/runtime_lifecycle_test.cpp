// Creation, destruction, the worker thread and the bare notices.
#include <cerrno>
#include <thread>

#include "runtime_harness.hpp"
#include "sip_core_internal.h"

namespace zt::test {
namespace {

using Lifecycle = RuntimeTest;

TEST_F(Lifecycle, CreateEmitsTheCreateFrameBeforeReturning)
{
	ASSERT_NE(0u, create());
	// The frame was delivered on the worker while creation waited.
	const std::vector<Frame> frames = sink.frames();
	ASSERT_EQ(1u, frames.size());
	const Frame &f = frames[0];
	EXPECT_EQ("ZNR1", f.magic());
	EXPECT_EQ(72u, f.bytes.size());
	EXPECT_EQ(1u, f.u16(4));
	EXPECT_EQ(1u, f.kind());
	// No request asked for this frame, and id() starts at 1, so the 0 cannot be mistaken for a
	// test's own request.
	EXPECT_EQ(0u, f.request_id());
	EXPECT_EQ(1u, f.operation());
	EXPECT_EQ(0, f.result());
	EXPECT_EQ(0u, f.u32(56)) << "idle";
	EXPECT_EQ(0u, f.u32(68));
	EXPECT_EQ(1, factory.calls);

	auto &p = product();
	// The worker is still alive and shares the fake's state, so the counters are read under its
	// mutex.
	std::lock_guard<std::mutex> lock(p.m);
	EXPECT_EQ(1, p.busy_installs);
	EXPECT_EQ(1, p.attaches);
	EXPECT_EQ(factory.core, p.attached_core);
	EXPECT_EQ(factory.owner_event, p.attached_notify);
	EXPECT_GE(p.registration_clears, 1);
}

TEST_F(Lifecycle, OneRuntimePerProcessAndHandlesGrow)
{
	const uint64_t first = create();
	ASSERT_NE(0u, first);
	FrameSink other_sink;
	TestFactory other_factory;
	// While the first runtime lives, the second creation must fail before it calls its factory or
	// emits a frame, which the two zero counts below check.
	EXPECT_EQ(0u,
		  runtime_create_internal(FrameSink::callback, &other_sink,
					  TestFactory::create, &other_factory));
	EXPECT_EQ(0, other_factory.calls);
	EXPECT_EQ(0u, other_sink.count());

	// The first runtime is untouched.
	const uint64_t r = id();
	ASSERT_EQ(0, zintaro_runtime_status(first, r));
	sink.wait_response(r);

	ASSERT_EQ(0, zintaro_runtime_destroy(first));
	// Cleared at once so that TearDown does not destroy the same runtime again. The calls below
	// use `first` to show that a dead handle is answered with -1.
	handle = 0;
	EXPECT_EQ(-1, zintaro_runtime_destroy(first));
	EXPECT_EQ(-1, zintaro_runtime_status(first, id()));
	{
		auto &p = product();
		std::lock_guard<std::mutex> lock(p.m);
		EXPECT_EQ(1, p.detaches);
		EXPECT_EQ(1, p.busy_removals);
	}
	EXPECT_EQ(1, factory.backend.destroyed);

	// A later runtime in the same process works and gets a larger handle.
	const uint64_t second =
		runtime_create_internal(FrameSink::callback, &other_sink,
					TestFactory::create, &other_factory);
	// A strictly larger value means the old handle cannot match the new runtime.
	ASSERT_GT(second, first);
	const uint64_t r2 = 1;
	ASSERT_EQ(0, zintaro_runtime_status(second, r2));
	other_sink.wait_response(r2);
	// This runtime is not stored in `handle`, so TearDown would not destroy it, and its sink and
	// factory are locals that must outlive it.
	EXPECT_EQ(0, zintaro_runtime_destroy(second));
}

TEST_F(Lifecycle, FailedCreationReturnsNoHandle)
{
	factory.fail_with = SIP_CORE_RESULT_BACKEND_UNAVAILABLE;
	EXPECT_EQ(0u, create());
	const std::vector<Frame> frames = sink.frames();
	ASSERT_EQ(1u, frames.size());
	EXPECT_EQ(1u, frames[0].kind());
	EXPECT_EQ(1u, frames[0].operation());
	// The factory's own error reaches the create frame, and the fields from offset 24 to the end
	// at 72 stay zero because there is no core to describe.
	EXPECT_EQ(-6, frames[0].result());
	EXPECT_TRUE(frames[0].zero(24, 72));
	{
		auto &p = product();
		std::lock_guard<std::mutex> lock(p.m);
		EXPECT_EQ(0, p.attaches);
	}
	// The failed runtime is gone: a new one can be created.
	factory.fail_with = 0;
	ASSERT_NE(0u, create());
}

// The worker cannot start: libre, the queue, the first post or the new
// core's first snapshot fails. Creation returns without a handle once the
// empty create frame is out, no core is left, and nothing stays
// published.
struct StartupFaultRow {
	const char *name;
	// Selects which fault the row sets, so one test body serves every startup step.
	std::atomic<int> PlatformFaults::*call;
	int err;
	// The result expected in the create frame, as opposed to err, which the wrapped call returns.
	int32_t result;
};

// For the libre and queue calls, ENOMEM must surface as -5 and the other errors tried as -7. The
// snapshot row injects a core result instead of an errno value, and it must arrive unchanged.
const StartupFaultRow kStartupFaultRows[] = {
	{"libre_out_of_memory", &PlatformFaults::libre_init, ENOMEM, -5},
	{"libre_other_error", &PlatformFaults::libre_init, EINVAL, -7},
	{"queue_out_of_memory", &PlatformFaults::mqueue_alloc, ENOMEM, -5},
	{"queue_other_error", &PlatformFaults::mqueue_alloc, EMFILE, -7},
	{"first_post_out_of_memory", &PlatformFaults::next_post, ENOMEM, -5},
	{"first_post_other_error", &PlatformFaults::next_post, EPIPE, -7},
	// The core was built, but its first snapshot fails: it is torn down.
	{"first_snapshot_fails", &PlatformFaults::snapshot, -7, -7},
};

class StartupFault : public RuntimeTest,
		     public ::testing::WithParamInterface<StartupFaultRow> {
      public:
	void TearDown() override
	{
		// The faults are process-wide and a failed ASSERT leaves the test early, so they are
		// cleared here. This comes before the base TearDown, whose destroy needs a working queue.
		platform_faults().libre_init = 0;
		platform_faults().mqueue_alloc = 0;
		platform_faults().next_post = 0;
		platform_faults().snapshot = 0;
		RuntimeTest::TearDown();
	}
};

TEST_P(StartupFault, CreateReturnsNoHandle)
{
	const StartupFaultRow &row = GetParam();
	(platform_faults().*row.call) = row.err;
	EXPECT_EQ(0u, create());
	(platform_faults().*row.call) = 0;
	const std::vector<Frame> frames = sink.frames();
	ASSERT_EQ(1u, frames.size());
	EXPECT_EQ(1u, frames[0].kind());
	EXPECT_EQ(1u, frames[0].operation());
	EXPECT_EQ(row.result, frames[0].result());
	EXPECT_TRUE(frames[0].zero(24, 72));
	// Only the snapshot fault strikes after the factory has run. That row expects one factory call
	// and one destroyed backend; the libre, queue and post rows expect 0 of both.
	const bool core_built = row.call == &PlatformFaults::snapshot;
	EXPECT_EQ(core_built ? 1 : 0, factory.calls);
	EXPECT_EQ(core_built ? 1 : 0, factory.backend.destroyed);
	{
		auto &p = product();
		std::lock_guard<std::mutex> lock(p.m);
		// Compared with each other, not with a fixed count, so the check holds for rows that fail
		// before attaching as well as for one that might fail after it.
		EXPECT_EQ(p.attaches, p.detaches);
	}
	// Nothing of the failed runtime is left: the next one starts.
	ASSERT_NE(0u, create());
	const uint64_t r = id();
	ASSERT_EQ(0, zintaro_runtime_status(handle, r));
	sink.wait_response(r);
}

INSTANTIATE_TEST_SUITE_P(Rows, StartupFault,
			 ::testing::ValuesIn(kStartupFaultRows),
			 [](const auto &info) {
				 // The row name becomes part of the test name, so it may hold only letters, digits
				 // and underscores and must be unique within the table.
				 return std::string(info.param.name);
			 });

TEST_F(Lifecycle, CreationWithoutCallbackOrFactory)
{
	EXPECT_EQ(0u, runtime_create_internal(nullptr, &sink,
					      TestFactory::create, &factory));
	EXPECT_EQ(0u, runtime_create_internal(FrameSink::callback, &sink,
					      nullptr, &factory));
	EXPECT_EQ(0, factory.calls);
}

TEST_F(Lifecycle, ProductionEntryUsesTheDesktopAudioPreset)
{
	// Values 1 and 2 are refused before any frame is emitted; 0 is accepted further down and
	// passes a null media NAT on to the core's builder.
	EXPECT_EQ(0u, zintaro_runtime_create_with_media_nat_v1(
			      FrameSink::callback, &sink, 1));
	EXPECT_EQ(0u, zintaro_runtime_create_with_media_nat_v1(
			      FrameSink::callback, &sink, 2));
	EXPECT_EQ(0u, sink.count());

	{
		auto &p = product();
		std::lock_guard<std::mutex> lock(p.m);
		// Replaces the product's core builder with the test factory. The hook's signature has no
		// context argument, so the lambda supplies &factory itself.
		p.create = [this](sip_core_baresip_owner_event_h owner,
				  void *argument, sip_core_t **out) {
			return TestFactory::create(&factory, owner, argument,
						   out);
		};
	}
	handle = zintaro_runtime_create_with_media_nat_v1(FrameSink::callback,
							  &sink, 0);
	ASSERT_NE(0u, handle);
	auto &p = product();
	std::lock_guard<std::mutex> lock(p.m);
	EXPECT_EQ(1, p.create_with_media_calls);
	EXPECT_EQ(nullptr, p.seen_media_nat);
	const sip_core_baresip_audio_config_v1_t &a = p.seen_audio;
	EXPECT_EQ(160u, a.struct_size);
	EXPECT_EQ(1u, a.abi_version);
	EXPECT_EQ(5u, a.module_name_size);
	EXPECT_EQ(5u, a.source_name_size);
	EXPECT_EQ(5u, a.player_name_size);
	// Compares six bytes, the five letters and the terminator after them, although the sizes above
	// count only five.
	EXPECT_EQ(0, std::memcmp(a.module_name, "pulse\0", 6));
	EXPECT_EQ(0, std::memcmp(a.source_name, "pulse\0", 6));
	EXPECT_EQ(0, std::memcmp(a.player_name, "pulse\0", 6));
	EXPECT_EQ(8000u, a.sample_rate);
	EXPECT_EQ(20u, a.packet_time_ms);
	EXPECT_EQ(1u, a.channels);
	EXPECT_EQ(1u, a.format);
	for (uint32_t r : a.reserved)
		EXPECT_EQ(0u, r);
}

TEST_F(Lifecycle, ProductFactoryRefusesForeignContexts)
{
	sip_core_t *core = nullptr;
	zintaro_runtime_factory_config other{nullptr, nullptr};
	// Neither a config at another address nor a null context is accepted, and the output pointer
	// must keep its null value.
	EXPECT_EQ(-1, runtime_product_core_factory(&other, nullptr, nullptr,
						   &core));
	EXPECT_EQ(-1, runtime_product_core_factory(nullptr, nullptr, nullptr,
						   &core));
	EXPECT_EQ(nullptr, core);
}

TEST_F(Lifecycle, DestroyRunsQueuedCommandsFirstAndStopsTheCore)
{
	ASSERT_NE(0u, create());
	start_running();
	Gate gate;
	on_worker([] {});
	{
		auto &p = product();
		std::lock_guard<std::mutex> lock(p.m);
		// Installed by hand because on_worker would wait for the keepalive to finish, while this
		// one blocks until the gate opens.
		p.on_keepalive = [&gate] { gate.wait(); };
	}
	ASSERT_EQ(0, zintaro_runtime_product_keepalive(handle));
	ASSERT_TRUE(gate.arrived());
	std::vector<uint64_t> ids;
	for (int i = 0; i < 5; ++i) {
		ids.push_back(id());
		ASSERT_EQ(0, zintaro_runtime_status(handle, ids.back()));
	}
	// Starts at a value that is not success, so the check below fails if the thread did not store
	// a result.
	sip_core_result_t destroyed = 1;
	// Destroy waits for the worker, which is held at the gate, so it needs its own thread while
	// this one opens the gate. Whether the gate opens before or after destroy posts does not
	// matter: the five status commands are already queued ahead of it.
	std::thread destroyer(
		[&] { destroyed = zintaro_runtime_destroy(handle); });
	gate.open();
	destroyer.join();
	// Cleared only after the join, since the destroyer thread reads `handle`.
	handle = 0;
	EXPECT_EQ(0, destroyed);
	size_t responses = 0;
	for (const Frame &f : sink.frames())
		if (f.kind() == 1 && f.operation() == 6)
			++responses;
	EXPECT_EQ(ids.size(), responses);
	// Destroy stopped the running core (no frame for it) and freed it.
	EXPECT_EQ(1u, factory.backend.count("request_stop"));
	EXPECT_EQ(1, factory.backend.destroyed);
}

TEST_F(Lifecycle, DestroyIsRefusedOnTheWorkerThread)
{
	ASSERT_NE(0u, create());
	// Starts as success, so the -3 can only come from the call on the worker. Destroy waits for
	// that thread, and from inside it the wait could not end.
	sip_core_result_t inside = 0;
	on_worker([&] { inside = zintaro_runtime_destroy(handle); });
	EXPECT_EQ(-3, inside);
	// Still alive.
	const uint64_t r = id();
	ASSERT_EQ(0, zintaro_runtime_status(handle, r));
	sink.wait_response(r);
}

TEST_F(Lifecycle, KeepaliveAndRebindNotices)
{
	EXPECT_EQ(-1, zintaro_runtime_product_keepalive(0));
	EXPECT_EQ(-1, zintaro_runtime_product_keepalive(12345));
	ASSERT_NE(0u, create());
	EXPECT_EQ(-1, zintaro_runtime_product_keepalive(handle + 1));
	on_worker([] {});
	{
		auto &p = product();
		std::lock_guard<std::mutex> lock(p.m);
		// Exactly one: the three calls refused with -1 left no trace in the product.
		EXPECT_EQ(1, p.keepalives);
	}

	EXPECT_EQ(-1, zintaro_runtime_rebind_network(0, 5));
	EXPECT_EQ(-1, zintaro_runtime_rebind_network(handle, 0));
	EXPECT_EQ(-1, zintaro_runtime_rebind_network(handle + 1, 5));
	const size_t frames = sink.count();
	for (uint64_t network = 1; network <= 3; ++network)
		EXPECT_EQ(0, zintaro_runtime_rebind_network(handle, network));
	// The worker takes no action on a rebind notice.
	on_worker([] {});
	EXPECT_EQ(frames, sink.count());
}

// A post that the queue refuses: -8 when it is full (EAGAIN), else -7;
// nothing is left half done, so the same call succeeds later.
class PostRefused : public StartupFault {};

TEST_P(PostRefused, NoticesAndDestroyReportItAndRetry)
{
	const int err = GetParam().err;
	const int32_t result = GetParam().result;
	ASSERT_NE(0u, create());
	PlatformFaults &faults = platform_faults();

	// The fault is used up by the next post, so the refused keepalive consumes it and the one
	// inside on_worker passes. The count below is therefore 1, not 2.
	faults.next_post = err;
	EXPECT_EQ(result, zintaro_runtime_product_keepalive(handle));
	on_worker([] {}); // the keepalive of on_worker itself goes through
	{
		auto &p = product();
		std::lock_guard<std::mutex> lock(p.m);
		EXPECT_EQ(1, p.keepalives);
	}

	// A refused rebind notice counts as none posted: the next one posts.
	faults.next_post = err;
	EXPECT_EQ(result, zintaro_runtime_rebind_network(handle, 7));
	// Read after the refusal, which did not raise it, because the wrapper counts only posts it
	// hands on. Network 8 then adds one post, while network 9 returns 0 without adding another.
	const int posts = faults.posts;
	EXPECT_EQ(0, zintaro_runtime_rebind_network(handle, 8));
	EXPECT_EQ(posts + 1, faults.posts.load());
	EXPECT_EQ(0, zintaro_runtime_rebind_network(handle, 9));
	EXPECT_EQ(posts + 1, faults.posts.load());

	// A refused destroy leaves the runtime closing, and destroy may try
	// again.
	faults.next_post = err;
	EXPECT_EQ(result, zintaro_runtime_destroy(handle));
	// Commands are turned away with -3 while the runtime is closing, yet the handle stays valid,
	// so the second destroy can complete the work.
	EXPECT_EQ(-3, zintaro_runtime_status(handle, id()));
	EXPECT_EQ(0, zintaro_runtime_destroy(handle));
	handle = 0;
}

INSTANTIATE_TEST_SUITE_P(
	Rows, PostRefused,
	::testing::Values(StartupFaultRow{"queue_full", nullptr, EAGAIN, -8},
			  StartupFaultRow{"other_error", nullptr, EIO, -7}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace zt::test
