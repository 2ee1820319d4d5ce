// Product adapters over scripted accessors: the caller snapshot table,
// the event mapping with closed statuses, the bevent filters and the busy
// request; the product dial against a real core.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <baresip.h>

#include "core_fixture.hpp"
#include "sip_core_baresip_product_adapters.h"

namespace {

constexpr uint64_t kGen = 4;
constexpr uint64_t kInstance = 90;

char objects[8];
struct call *the_call = reinterpret_cast<struct call *>(&objects[0]);
struct ua *the_ua = reinterpret_cast<struct ua *>(&objects[1]);
struct ua *other_ua = reinterpret_cast<struct ua *>(&objects[2]);
struct bevent *the_event = reinterpret_cast<struct bevent *>(&objects[3]);

// What the library objects answer.
struct Library {
	int caller_status = 0;
	call_product_caller_snapshot_v1 caller{};
	uint32_t status = 0;
	uint32_t event_value = 0;
	struct call *event_call = the_call;
	struct ua *call_ua = the_ua;
	uint64_t instance = kInstance;

	sip_core_baresip_product_accessors_t table()
	{
		sip_core_baresip_product_accessors_t a{};
		a.argument = this;
		a.caller_get = [](void *arg,
				  call_product_caller_snapshot_v1 *out,
				  const struct call *) {
			auto *l = static_cast<Library *>(arg);
			*out = l->caller;
			return l->caller_status;
		};
		a.status = [](void *arg, struct call *) {
			return static_cast<Library *>(arg)->status;
		};
		a.event_value = [](void *arg, const struct bevent *) {
			return static_cast<Library *>(arg)->event_value;
		};
		a.event_call = [](void *arg, const struct bevent *) {
			return static_cast<Library *>(arg)->event_call;
		};
		a.call_ua = [](void *arg, const struct call *) {
			return static_cast<Library *>(arg)->call_ua;
		};
		a.instance_id = [](void *arg, const struct call *) {
			return static_cast<Library *>(arg)->instance;
		};
		return a;
	}
};

struct Sink {
	std::vector<sip_core_baresip_call_effect_t> effects;
	static sip_core_result_t handle(void *arg,
					const sip_core_baresip_call_effect_t *e,
					uint64_t *out)
	{
		static_cast<Sink *>(arg)->effects.push_back(*e);
		if (out != nullptr)
			*out = 33;
		return 0;
	}
};

struct Hooks {
	std::vector<uint32_t> admitted;
	sip_core_result_t admitted_result = 0;
	std::vector<uint32_t> busy_codes;
	static sip_core_result_t admit(void *arg, uint32_t event, struct ua *,
				       struct call *, uint64_t, uint64_t)
	{
		auto *h = static_cast<Hooks *>(arg);
		h->admitted.push_back(event);
		return h->admitted_result;
	}
	static int busy(void *arg, struct ua *ua, struct call *call,
			uint64_t generation, uint64_t instance, uint32_t code)
	{
		EXPECT_EQ(the_ua, ua);
		EXPECT_EQ(the_call, call);
		EXPECT_EQ(kGen, generation);
		EXPECT_EQ(kInstance, instance);
		static_cast<Hooks *>(arg)->busy_codes.push_back(code);
		return 0;
	}
};

class Adapters : public ::testing::Test {
      protected:
	sip_core_baresip_call_tracker_t tracker{};
	Library lib;
	sip_core_baresip_product_accessors_t acc{};
	Sink sink;
	Hooks hooks;

	void SetUp() override
	{
		sip_core_baresip_call_tracker_init(&tracker);
		ASSERT_EQ(0, sip_core_baresip_call_tracker_arm(&tracker, kGen));
		acc = lib.table();
	}
	sip_core_result_t bevent(uint32_t event, struct ua *expected = the_ua)
	{
		lib.event_value = event;
		return sip_core_baresip_product_bevent_with(
			&acc, &tracker, event, the_event, expected, kGen,
			Hooks::admit, &hooks, Sink::handle, &sink, Hooks::busy,
			&hooks);
	}
};

struct CallerRow {
	const char *name;
	int status;
	uint32_t privacy, size;
	const char *user;
	uint32_t presentation;
};

TEST_F(Adapters, CallerSnapshotTable)
{
	const CallerRow rows[] = {
		{"withheld", 0, 1, 0, "", 2},
		{"number", 0, 2, 4, "+123", 1},
		{"no caller", 0, 0, 0, "", 0},
		{"letter in number", 0, 2, 3, "12a", 0},
		{"bytes after the number", 0, 2, 2, "123", 0},
		{"withheld with a number", 0, 1, 3, "123", 0},
		{"empty number", 0, 2, 0, "", 0},
		{"too long", 0, 2, 65, "", 0},
		{"getter failed", 5, 2, 3, "123", 0},
		{"unknown privacy", 0, 3, 0, "", 0},
	};
	for (const CallerRow &row : rows) {
		SCOPED_TRACE(row.name);
		sip_core_baresip_call_tracker_init(&tracker);
		ASSERT_EQ(0, sip_core_baresip_call_tracker_arm(&tracker, kGen));
		sink.effects.clear();
		lib.caller = {};
		lib.caller.privacy = row.privacy;
		lib.caller.user_size = row.size;
		std::memcpy(lib.caller.user, row.user, std::strlen(row.user));
		lib.caller_status = row.status;
		ASSERT_EQ(0, sip_core_baresip_product_incoming_with(
				     &acc, &tracker, the_call, kInstance, kGen,
				     Sink::handle, &sink));
		ASSERT_EQ(1u, sink.effects.size());
		const auto &e = sink.effects[0];
		EXPECT_EQ(row.presentation, e.caller_presentation);
		if (row.presentation == 1) {
			EXPECT_EQ(row.size, e.caller_size);
			EXPECT_EQ(0, std::memcmp(e.caller_user, row.user,
						 row.size));
		}
		else {
			EXPECT_EQ(0u, e.caller_size);
			EXPECT_EQ(0, e.caller_user[0]);
		}
	}
	EXPECT_EQ(-1, sip_core_baresip_product_incoming_with(
			      &acc, &tracker, nullptr, kInstance, kGen,
			      Sink::handle, &sink));
}

TEST_F(Adapters, EventMapAndClosedStatus)
{
	EXPECT_EQ(0u, sip_core_baresip_call_event_map_v1(9));
	EXPECT_EQ(1u, sip_core_baresip_call_event_map_v1(BEVENT_CALL_INCOMING));
	EXPECT_EQ(7u, sip_core_baresip_call_event_map_v1(BEVENT_CALL_CLOSED));
	EXPECT_EQ(0u, sip_core_baresip_call_event_map_v1(17));
	auto event = [&](uint32_t ev) {
		return sip_core_baresip_product_event_with(&acc, &tracker, ev,
							   the_call, kInstance,
							   kGen, Sink::handle,
							   &sink);
	};
	EXPECT_EQ(1, event(BEVENT_CALL_TRANSFER));
	ASSERT_EQ(0, event(BEVENT_CALL_INCOMING));
	lib.status = 702; // the media watchdog ended the call
	ASSERT_EQ(0, event(BEVENT_CALL_ESTABLISHED));
	ASSERT_EQ(0, event(BEVENT_CALL_CLOSED));
	ASSERT_EQ(3u, sink.effects.size());
	EXPECT_EQ(2u, sink.effects[2].terminal_kind);
	EXPECT_EQ(17u, sink.effects[2].end_reason);
}

TEST_F(Adapters, BeventFiltersInOrder)
{
	// Outside the call events: ignored before the arguments are looked at.
	EXPECT_EQ(1, sip_core_baresip_product_bevent_with(
			     nullptr, nullptr, BEVENT_REGISTER_OK, nullptr,
			     nullptr, 0, nullptr, nullptr, nullptr, nullptr,
			     nullptr, nullptr));
	EXPECT_EQ(-1, sip_core_baresip_product_bevent_with(
			      &acc, &tracker, BEVENT_CALL_RINGING, the_event,
			      nullptr, kGen, nullptr, nullptr, Sink::handle,
			      &sink, nullptr, nullptr));
	EXPECT_EQ(-9, sip_core_baresip_product_bevent_with(
			      &acc, &tracker, BEVENT_CALL_RINGING, the_event,
			      the_ua, kGen + 1, nullptr, nullptr, Sink::handle,
			      &sink, nullptr, nullptr));
	lib.event_value = BEVENT_CALL_PROGRESS; // not the event raised
	EXPECT_EQ(1, sip_core_baresip_product_bevent_with(
			     &acc, &tracker, BEVENT_CALL_RINGING, the_event,
			     the_ua, kGen, Hooks::admit, &hooks, Sink::handle,
			     &sink, nullptr, nullptr));
	lib.call_ua = other_ua;
	EXPECT_EQ(1, bevent(BEVENT_CALL_RINGING));
	lib.call_ua = the_ua;
	lib.instance = 0;
	EXPECT_EQ(1, bevent(BEVENT_CALL_RINGING));
	lib.instance = kInstance;
	lib.event_call = nullptr;
	EXPECT_EQ(1, bevent(BEVENT_CALL_RINGING));
	EXPECT_TRUE(hooks.admitted.empty());
	lib.event_call = the_call;
	hooks.admitted_result = -7;
	EXPECT_EQ(-7, bevent(BEVENT_CALL_INCOMING));
	EXPECT_EQ((std::vector<uint32_t>{1}), hooks.admitted);
	EXPECT_TRUE(sink.effects.empty());
}

TEST_F(Adapters, IncomingOnABusyTrackerAsksForOneBusyReply)
{
	ASSERT_EQ(0, bevent(BEVENT_CALL_INCOMING));
	lib.instance = kInstance + 1;
	lib.event_call = the_call;
	EXPECT_EQ(
		-12,
		sip_core_baresip_product_bevent_with(
			&acc, &tracker, BEVENT_CALL_INCOMING, the_event, the_ua,
			kGen, nullptr, nullptr, Sink::handle, &sink,
			[](void *arg, struct ua *, struct call *, uint64_t,
			   uint64_t instance, uint32_t code) {
				EXPECT_EQ(kInstance + 1, instance);
				static_cast<Hooks *>(arg)->busy_codes.push_back(
					code);
				return 0;
			},
			&hooks));
	EXPECT_EQ((std::vector<uint32_t>{486}), hooks.busy_codes);
	EXPECT_EQ(1u, sink.effects.size());
}

// --- product dial against a real core --------------------------------------

class ProductDial : public zt::test::CoreTest {
      protected:
	sip_core_baresip_call_tracker_t tracker{};
	int dials = 0;
	std::string dialled;
	sip_core_baresip_call_dial_report_t report{};

	static int dial_handler(void *arg, const uint8_t *target, uint32_t size,
				struct call **out)
	{
		auto *t = static_cast<ProductDial *>(arg);
		t->dials++;
		t->dialled.assign(reinterpret_cast<const char *>(target), size);
		*out = nullptr;
		return 0;
	}
	static int rollback(void *, uint32_t)
	{
		return 0;
	}
	// Runs the product dial from inside the core's dial, where the new
	// call is fresh; `tweak` changes the core first.
	void run(std::function<void(sip_core_t *)> tweak)
	{
		const uint64_t g = start_running();
		ASSERT_EQ(0, sip_core_baresip_call_tracker_arm(&tracker, g));
		backend.on_dial = [this, tweak](sip_core_t *c, uint64_t gen,
						uint64_t id) {
			if (tweak != nullptr)
				tweak(c);
			report =
				sip_core_baresip_call_tracker_dial_product_rollback_v1(
					&tracker, c, gen, id,
					zt::test::bytes("+4912"), 5,
					dial_handler, this, rollback, this);
		};
		uint64_t id = 0;
		dial("+4912", &id);
	}
};

TEST_F(ProductDial, FreshOutgoingCallReachesTheLibraryOnce)
{
	run(nullptr);
	EXPECT_EQ(1, dials);
	EXPECT_EQ("+4912", dialled);
	// The handler returned no call: rolled back as unbound.
	EXPECT_EQ(-7, report.result);
	EXPECT_EQ(2u, report.rollback_reason);
}

TEST_F(ProductDial, CoreCallWithMoreThanTheCurrentFlagIsRefused)
{
	run([](sip_core_t *c) { c->call.flags |= SIP_CORE_CALL_FLAG_MUTED; });
	EXPECT_EQ(-3, report.result);
	EXPECT_EQ(0, dials);
}

TEST_F(ProductDial, CoreCallWithACallerIdIsRefused)
{
	run([](sip_core_t *c) { c->call.caller_id[0] = '1'; });
	EXPECT_EQ(-3, report.result);
	EXPECT_EQ(0, dials);
}

TEST_F(ProductDial, TrackerNotIdleIsRefused)
{
	run([this](sip_core_t *) { tracker.local_end = 1; });
	EXPECT_EQ(-12, report.result);
	EXPECT_EQ(0, dials);
}

TEST_F(ProductDial, OutsideTheCoresDialIsRefused)
{
	start_running();
	report = sip_core_baresip_call_tracker_dial_product_rollback_v1(
		&tracker, core, core->generation, 1, zt::test::bytes("1"), 1,
		dial_handler, this, rollback, this);
	EXPECT_NE(0, report.result);
	EXPECT_EQ(0, dials);
}

} // namespace
