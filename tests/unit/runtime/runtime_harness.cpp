/*
 * Records the frames a runtime emits, runs test code on its worker thread and makes chosen
 * platform calls fail. Frames reach FrameSink::callback, are stored under the sink's mutex and
 * wake waiting test threads; the fixture reads the newest generation out of them for its next
 * command. Work for the worker goes through the product fake's keepalive hook, so the core is
 * touched on the thread that owns it. A test calls create() before the other fixture helpers. The
 * wrappers at the end consult one process-wide PlatformFaults object.
 */
#include "runtime_harness.hpp"

#include <sstream>

#include <re.h>

#include "sip_core_internal.h"

namespace zt::test {

bool Frame::zero(uint32_t from, uint32_t to) const
{
	// at() throws when `to` lies past the frame's end, so a short frame cannot pass as zeroed. An
	// empty range gives true.
	for (uint32_t i = from; i < to; ++i)
		if (bytes.at(i) != 0)
			return false;
	return true;
}

zintaro_call_set_frame_v2 Frame::call_set() const
{
	zintaro_call_set_frame_v2 f{};
	// A failed decode marks the test as failed but does not stop it; the caller still gets f.
	EXPECT_EQ(0, zintaro_call_set_decode_v2(
			     bytes.data(), static_cast<uint32_t>(bytes.size()),
			     &f));
	return f;
}

std::string describe(const Frame &f)
{
	std::ostringstream out;
	// Needs at least 24 bytes, since result() reads offsets 20 to 23. In a ZNC2 frame these
	// offsets hold other fields, as wait_response shows.
	out << f.magic() << " kind=" << f.kind() << " req=" << f.request_id()
	    << " op=" << f.operation() << " result=" << f.result();
	return out.str();
}

bool FrameSink::callback(const uint8_t *frame, uint32_t size, void *context)
{
	auto *self = static_cast<FrameSink *>(context);
	Frame f{std::vector<uint8_t>(frame, frame + size)};
	bool accepted = true;
	// The hook runs before the lock is taken, so it may call frames() or count() without deadlock;
	// the current frame is not in them yet. A frame the hook refuses is still recorded.
	if (self->on_frame)
		accepted = self->on_frame(f);
	{
		std::lock_guard<std::mutex> lock(self->m_);
		self->frames_.push_back(std::move(f));
	}
	self->cv_.notify_all();
	return accepted;
}

std::vector<Frame> FrameSink::frames()
{
	std::lock_guard<std::mutex> lock(m_);
	return frames_;
}

size_t FrameSink::count()
{
	std::lock_guard<std::mutex> lock(m_);
	return frames_.size();
}

std::vector<Frame> FrameSink::since(size_t from)
{
	std::lock_guard<std::mutex> lock(m_);
	// The clamp turns an index past the end into an empty result: with 3 frames and from = 5, the
	// range starts at 3 and ends at 3.
	return std::vector<Frame>(
		frames_.begin() +
			static_cast<long>(std::min(from, frames_.size())),
		frames_.end());
}

bool FrameSink::wait(const std::function<bool(const std::vector<Frame> &)> &pred,
		     unsigned max_ms)
{
	std::unique_lock<std::mutex> lock(m_);
	// pred runs with m_ held, so it must not call the sink's own locking methods. It is tested
	// before the first sleep, so frames recorded earlier count; false means it still failed at the
	// timeout.
	return cv_.wait_for(lock, std::chrono::milliseconds(max_ms),
			    [&] { return pred(frames_); });
}

std::vector<Frame> FrameSink::wait_response(uint64_t request_id, size_t from,
					    const std::string &magic)
{
	std::vector<Frame> out;
	const bool found = wait([&](const std::vector<Frame> &all) {
		for (size_t i = from; i < all.size(); ++i) {
			const Frame &f = all[i];
			if (!magic.empty() && f.magic() != magic)
				continue;
			// ZNC2 frames carry the response mark as a 32-bit word at offset 16 and the request id
			// at 28; the others use kind at 6 and the id at 8.
			const bool response =
				f.magic() == "ZNC2"
					? (f.u32(16) == 1 &&
					   f.u64(28) == request_id)
					: (f.kind() == 1 &&
					   f.request_id() == request_id);
			if (response) {
				// Copied under the lock, so later frames stay out. With from = 2 and the response
				// at index 4, the result is frames 2, 3 and 4.
				out.assign(
					all.begin() + static_cast<long>(from),
					all.begin() + static_cast<long>(i) + 1);
				return true;
			}
		}
		return false;
	});
	// On timeout the test is marked as failed and the result is empty, so check its size before
	// indexing.
	EXPECT_TRUE(found) << "no response for request " << request_id;
	return out;
}

sip_core_result_t TestFactory::create(void *context,
				      zintaro_runtime_owner_event_h owner_event,
				      void *owner_argument,
				      sip_core_t **out_core)
{
	auto *self = static_cast<TestFactory *>(context);
	self->calls++;
	self->owner_event = owner_event;
	self->owner_argument = owner_argument;
	// The call count and owner hook are stored first, so tests can see a refused creation too.
	if (self->fail_with != 0)
		return self->fail_with;
	const sip_core_backend_ops_v1_t ops = self->backend.ops();
	const sip_core_backend_call_ops_v1_t call_ops =
		self->backend.call_ops();
	const sip_core_result_t r = sip_core_create_internal_with_calls(
		1, &ops, &call_ops, &self->backend, nullptr, out_core);
	if (r == 0) {
		// Both copies are set only on success; the fake backend needs the core to report events
		// back to it.
		self->core = *out_core;
		self->backend.core = *out_core;
	}
	return r;
}

void Gate::wait()
{
	std::unique_lock<std::mutex> lock(m_);
	// Arrival is published before blocking, which lets a test know the worker is held. Neither
	// flag is cleared again, so once opened the gate lets later waits straight through.
	arrived_ = true;
	cv_.notify_all();
	cv_.wait(lock, [&] { return open_; });
}

bool Gate::arrived(unsigned max_ms)
{
	std::unique_lock<std::mutex> lock(m_);
	return cv_.wait_for(lock, std::chrono::milliseconds(max_ms),
			    [&] { return arrived_; });
}

void Gate::open()
{
	std::lock_guard<std::mutex> lock(m_);
	open_ = true;
	cv_.notify_all();
}

void RuntimeTest::SetUp()
{
	product().reset();
}

void RuntimeTest::TearDown()
{
	if (handle != 0) {
		// A hook may capture locals of the finished test body, so it is dropped before destroy can
		// emit further frames.
		sink.on_frame = nullptr;
		EXPECT_EQ(0, zintaro_runtime_destroy(handle));
		handle = 0;
	}
	product().reset();
}

uint64_t RuntimeTest::create()
{
	handle = runtime_create_internal(FrameSink::callback, &sink,
					 TestFactory::create, &factory);
	return handle;
}

void RuntimeTest::on_worker(const std::function<void()> &fn)
{
	auto &p = product();
	int before;
	{
		std::lock_guard<std::mutex> lock(p.m);
		p.on_keepalive = fn;
		// Taken under the same lock that installs fn and before the post, so the wait below cannot
		// miss the new keepalive. Calling on_worker from the worker would make it wait for itself.
		before = p.keepalives;
	}
	ASSERT_EQ(0, zintaro_runtime_product_keepalive(handle));
	std::unique_lock<std::mutex> lock(p.m);
	ASSERT_TRUE(p.cv.wait_for(lock, std::chrono::seconds(5),
				  [&] { return p.keepalives > before; }));
	p.on_keepalive = nullptr;
}

uint64_t RuntimeTest::generation()
{
	const std::vector<Frame> all = sink.frames();
	// Searches from the newest frame back. Operations 17 to 19 are skipped, so their offset 24 is
	// not taken for a generation; 0 means no suitable frame yet.
	for (auto it = all.rbegin(); it != all.rend(); ++it)
		if (it->magic() == "ZNR1" &&
		    (it->operation() < 17 || it->operation() > 19))
			return it->u64(24);
	return 0;
}

void RuntimeTest::notify_owner()
{
	on_worker([this] { factory.owner_event(factory.owner_argument); });
}

sip_core_result_t RuntimeTest::set_account(uint64_t request_id)
{
	static const char login[] = "alice", password[] = "s3cret",
			  server[] = "sip.example.net";
	return zintaro_runtime_account_set(
		handle, request_id, generation(),
		reinterpret_cast<const uint8_t *>(login), 5,
		reinterpret_cast<const uint8_t *>(password), 6,
		reinterpret_cast<const uint8_t *>(server), 15, 5060, 1);
}

uint64_t RuntimeTest::start_running()
{
	const uint64_t a = id();
	EXPECT_EQ(0, set_account(a));
	sink.wait_response(a);
	// The fake reports success from inside the start call, so no further step is needed to reach
	// the running state. The hook stays installed for later starts.
	factory.backend.on_start = [](sip_core_t *core, uint64_t generation,
				      uint64_t) {
		(void)sip_core_backend_started(core, generation);
	};
	const uint64_t s = id();
	EXPECT_EQ(0, zintaro_runtime_start(handle, s, generation()));
	sink.wait_response(s);
	return generation();
}

uint64_t RuntimeTest::incoming_call(const char *number)
{
	uint64_t call_id = 0;
	// Counted before the worker acts, so a frame emitted during on_worker still satisfies the wait
	// below.
	const size_t from = sink.count();
	on_worker([&] {
		// Reading the core's generation directly is allowed here because the lambda runs on the
		// worker. The owner event follows in the same step to make the runtime look at the new
		// call.
		EXPECT_EQ(0, sip_core_backend_call_incoming(
				     core(), core()->generation, 1,
				     reinterpret_cast<const uint8_t *>(number),
				     static_cast<uint32_t>(std::strlen(number)),
				     &call_id));
		factory.owner_event(factory.owner_argument);
	});
	EXPECT_TRUE(sink.wait([&](const std::vector<Frame> &all) {
		return all.size() > from;
	}));
	return call_id;
}

PlatformFaults &platform_faults()
{
	static PlatformFaults faults;
	return faults;
}

} // namespace zt::test

// The worker's platform calls, linked through these wrappers (see the
// test binary's link options).
extern "C" {
int __real_libre_init(void);
int __real_mqueue_alloc(struct mqueue **mqp, mqueue_h *h, void *arg);
int __real_mqueue_push(struct mqueue *mq, int id, void *data);
sip_core_result_t __real_sip_core_snapshot(sip_core_t *core,
					   sip_core_snapshot_v1_t *out);
sip_core_result_t __real_sip_core_call_snapshot(
	sip_core_t *core, sip_core_call_snapshot_v1_t *out);

int __wrap_libre_init(void)
{
	const int err = zt::test::platform_faults().libre_init.load();
	return err != 0 ? err : __real_libre_init();
}

int __wrap_mqueue_alloc(struct mqueue **mqp, mqueue_h *h, void *arg)
{
	const int err = zt::test::platform_faults().mqueue_alloc.load();
	return err != 0 ? err : __real_mqueue_alloc(mqp, h, arg);
}

int __wrap_mqueue_push(struct mqueue *mq, int id, void *data)
{
	zt::test::PlatformFaults &faults = zt::test::platform_faults();
	// The exchange consumes the fault, so exactly one post is refused: with EAGAIN set, the first
	// push returns it, the second reaches the real queue and raises posts by one.
	const int err = faults.next_post.exchange(0);
	if (err != 0)
		return err;
	faults.posts++;
	return __real_mqueue_push(mq, id, data);
}

sip_core_result_t __wrap_sip_core_snapshot(sip_core_t *core,
					   sip_core_snapshot_v1_t *out)
{
	// The real call comes first so that `out` is filled even when the result is then replaced.
	const sip_core_result_t r = __real_sip_core_snapshot(core, out);
	const int fail = zt::test::platform_faults().snapshot.load();
	return fail != 0 ? fail : r;
}

sip_core_result_t __wrap_sip_core_call_snapshot(
	sip_core_t *core, sip_core_call_snapshot_v1_t *out)
{
	const sip_core_result_t r = __real_sip_core_call_snapshot(core, out);
	const int fail = zt::test::platform_faults().call_snapshot.load();
	return fail != 0 ? fail : r;
}
}
