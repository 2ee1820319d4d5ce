// Event dispatch: names, registration rules (shared and exclusive),
// refusals during dispatch, the call kept alive through an exclusive
// dispatch, shared dispatch stopping, emitter results and module events.
#include "ua_fixture.hpp"

extern "C" {
#include "core.h"
}

namespace {

using zt::test::UaFixture;

// One Seen is shared by several handlers, so the vector shows the order in which they ran as well
// as what they got.
struct Seen {
	std::vector<std::pair<int, std::string>> calls; // handler id, text
};

struct Handler {
	int id;
	Seen *seen;
};

// Files the call under the id from the argument, not under the function, so a test can tell which
// argument a registration carries. The text is copied into a std::string and outlives the event.
void record_h1(enum bevent_ev ev, struct bevent *event, void *arg)
{
	(void)ev;
	auto *h = static_cast<Handler *>(arg);
	h->seen->calls.emplace_back(h->id, bevent_get_text(event));
}

// A separate function is needed because registration goes by function: registering record_h1 twice
// moves its one entry and does not add a second.
void record_h2(enum bevent_ev ev, struct bevent *event, void *arg)
{
	record_h1(ev, event, arg);
}

void record_h3(enum bevent_ev ev, struct bevent *event, void *arg)
{
	record_h1(ev, event, arg);
}

// 37 is the last named value. 38 is the first one past the range, and 100000 checks that a number
// far outside is not used as an index.
TEST(BeventNames, EveryNumberAndAboveTheRange)
{
	const struct {
		int ev;
		const char *name;
	} cases[] = {
		{0, "REGISTERING"},
		{1, "REGISTER_OK"},
		{2, "REGISTER_FAIL"},
		{3, "UNREGISTERING"},
		{4, "FALLBACK_OK"},
		{5, "FALLBACK_FAIL"},
		{6, "MWI_NOTIFY"},
		{7, "CREATE"},
		{8, "SHUTDOWN"},
		{9, "EXIT"},
		{10, "CALL_INCOMING"},
		{11, "CALL_OUTGOING"},
		{12, "CALL_RINGING"},
		{13, "CALL_PROGRESS"},
		{14, "CALL_ANSWERED"},
		{15, "CALL_ESTABLISHED"},
		{16, "CALL_CLOSED"},
		{17, "TRANSFER"},
		{18, "CALL_REDIRECT"},
		{19, "TRANSFER_FAILED"},
		{20, "CALL_DTMF_START"},
		{21, "CALL_DTMF_END"},
		{22, "CALL_RTPESTAB"},
		{23, "CALL_RTCP"},
		{24, "CALL_MENC"},
		{25, "VU_TX_REPORT"},
		{26, "VU_RX_REPORT"},
		{27, "AUDIO_ERROR"},
		{28, "CALL_LOCAL_SDP"},
		{29, "CALL_REMOTE_SDP"},
		{30, "CALL_HOLD"},
		{31, "CALL_RESUME"},
		{32, "REFER"},
		{33, "MODULE"},
		{34, "END_OF_FILE"},
		{35, "CUSTOM"},
		{36, "SIPSESS_CONN"},
		{37, "SIPSESS_FAILED"},
		{38, "?"},
		{39, "?"},
		{100000, "?"},
	};
	for (const auto &c : cases)
		EXPECT_STREQ(bevent_str(static_cast<enum bevent_ev>(c.ev)),
			     c.name)
			<< c.ev;
}

class Bevent : public ::testing::Test {
      protected:
	// Runs after a failed ASSERT as well, so no registration is left pointing at the members of a
	// destroyed fixture. The exclusive results are dropped because usually nothing is registered
	// that way.
	void TearDown() override
	{
		bevent_unregister(record_h1);
		bevent_unregister(record_h2);
		bevent_unregister(record_h3);
		(void)bevent_unregister_exclusive(record_h1, &h1);
		(void)bevent_unregister_exclusive(record_h2, &h2);
	}
	Seen seen;
	Handler h1{1, &seen}, h2{2, &seen}, h3{3, &seen};
};

TEST_F(Bevent, RegistrationRules)
{
	// A missing handler is refused with EINVAL by the calls that return a result.
	EXPECT_EQ(bevent_register(nullptr, nullptr), EINVAL);
	EXPECT_EQ(bevent_register_exclusive(nullptr, nullptr), EINVAL);
	EXPECT_EQ(bevent_unregister_exclusive(nullptr, nullptr), EINVAL);

	// exclusive while an ordinary handler is in
	ASSERT_EQ(bevent_register(record_h1, &h1), 0);
	EXPECT_EQ(bevent_register_exclusive(record_h2, &h2), EBUSY);
	bevent_unregister(record_h1);

	// ordinary and a second exclusive while the exclusive one is in
	ASSERT_EQ(bevent_register_exclusive(record_h2, &h2), 0);
	EXPECT_EQ(bevent_register(record_h1, &h1), EBUSY);
	EXPECT_EQ(bevent_register_exclusive(record_h1, &h1), EBUSY);
	// This call returns nothing, so its refusal only shows below, where the event still reaches
	// handler 2.
	bevent_unregister(record_h2); // silently refused

	// the right handler with another argument changes nothing
	EXPECT_EQ(bevent_unregister_exclusive(record_h2, &h1), EPERM);
	// Handler and argument must both match the exclusive registration; here neither does.
	EXPECT_EQ(bevent_unregister_exclusive(record_h1, &h1), EPERM);
	EXPECT_EQ(bevent_app_emit(BEVENT_CUSTOM, nullptr, "x"), 0);
	// Exactly one call shows that the refused registrations of record_h1 left nothing behind.
	ASSERT_EQ(seen.calls.size(), 1u);
	EXPECT_EQ(seen.calls[0].first, 2);

	EXPECT_EQ(bevent_unregister_exclusive(record_h2, &h2), 0);
	// Success here shows that releasing the exclusive handler opens ordinary registration again;
	// TearDown removes this one.
	EXPECT_EQ(bevent_register(record_h1, &h1), 0);
}

// Three registrations give two calls. record_h1 loses its first place and its argument h1, so the
// order is record_h2 with id 2, then record_h1 with id 3.
TEST_F(Bevent, ReRegistrationMovesToTheEndWithTheNewArgument)
{
	ASSERT_EQ(bevent_register(record_h1, &h1), 0);
	ASSERT_EQ(bevent_register(record_h2, &h2), 0);
	ASSERT_EQ(bevent_register(record_h1, &h3), 0);

	ASSERT_EQ(bevent_app_emit(BEVENT_CUSTOM, nullptr, "t%d", 7), 0);
	ASSERT_EQ(seen.calls.size(), 2u);
	EXPECT_EQ(seen.calls[0], std::make_pair(2, std::string("t7")));
	EXPECT_EQ(seen.calls[1], std::make_pair(3, std::string("t7")));
}

// The fields start at -1, which is not a result the test expects, so a handler that never ran
// cannot pass for one that was refused.
struct InDispatch {
	int reg = -1, regx = -1, unregx = -1;
	bool exclusive = false;
};

// Tries four registration changes from inside a dispatch. The ordinary unregister has no result to
// store, so the test proves its refusal by sending a second event and seeing this handler run
// again.
void registering_handler(enum bevent_ev ev, struct bevent *event, void *arg)
{
	(void)ev;
	(void)event;
	auto *d = static_cast<InDispatch *>(arg);
	d->reg = bevent_register(record_h3, nullptr);
	d->regx = bevent_register_exclusive(record_h3, nullptr);
	bevent_unregister(registering_handler);
	d->unregx = bevent_unregister_exclusive(registering_handler, arg);
}

TEST_F(Bevent, RegistrationDuringDispatchIsRefused)
{
	// Runs the same steps in both modes. d lives for one round only, so its handler must be
	// unregistered before the round ends.
	for (bool exclusive : {false, true}) {
		SCOPED_TRACE(exclusive ? "exclusive" : "shared");
		InDispatch d;
		if (exclusive)
			ASSERT_EQ(bevent_register_exclusive(registering_handler,
							    &d),
				  0);
		else
			ASSERT_EQ(bevent_register(registering_handler, &d), 0);

		// A null format is accepted: the event is still dispatched and the emitter returns 0.
		ASSERT_EQ(bevent_app_emit(BEVENT_CUSTOM, nullptr, nullptr), 0);
		EXPECT_EQ(d.reg, EBUSY);
		EXPECT_EQ(d.regx, EBUSY);
		EXPECT_EQ(d.unregx, EBUSY);

		// the handler is still there: it sees the next event
		d.reg = -1;
		ASSERT_EQ(bevent_app_emit(BEVENT_CUSTOM, nullptr, nullptr), 0);
		EXPECT_EQ(d.reg, EBUSY);

		if (exclusive)
			EXPECT_EQ(bevent_unregister_exclusive(
					  registering_handler, &d),
				  0);
		else
			bevent_unregister(registering_handler);
	}
}

// Records before stopping, so the test sees that this handler ran and that nothing ran after it.
void stopping_handler(enum bevent_ev ev, struct bevent *event, void *arg)
{
	record_h1(ev, event, arg);
	bevent_stop(event);
}

TEST_F(Bevent, StopEndsSharedDispatch)
{
	Handler hs{9, &seen};
	// Registration order is call order, so this handler has to go in first; otherwise record_h2
	// would already have run before the stop.
	ASSERT_EQ(bevent_register(stopping_handler, &hs), 0);
	ASSERT_EQ(bevent_register(record_h2, &h2), 0);
	EXPECT_EQ(bevent_app_emit(BEVENT_CUSTOM, nullptr, "a"), 0);
	ASSERT_EQ(seen.calls.size(), 1u);
	EXPECT_EQ(seen.calls[0].first, 9);
	// TearDown does not know this handler, and its argument hs dies with the test body, so it must
	// go here.
	bevent_unregister(stopping_handler);
}

TEST_F(Bevent, EmitterArgumentsAndAccessors)
{
	bool dispatched = true;
	EXPECT_EQ(bevent_call_emit(BEVENT_CALL_CLOSED, nullptr, "x"), EINVAL);
	EXPECT_EQ(bevent_ua_emit(BEVENT_CREATE, nullptr, "x"), EINVAL);
	EXPECT_EQ(bevent_sip_msg_emit(BEVENT_SIPSESS_CONN, nullptr, "x"),
		  EINVAL);
	// seen is not a user agent; its address only has to be non-null. The missing flag pointer must
	// therefore be refused before anything reads through the address.
	EXPECT_EQ(bevent_ua_emit_internal(nullptr, BEVENT_CREATE,
					  reinterpret_cast<struct ua *>(&seen),
					  "x"),
		  EINVAL);
	EXPECT_EQ(bevent_ua_emit_internal(&dispatched, BEVENT_CREATE, nullptr,
					  "x"),
		  EINVAL);

	// Accessors answer a null event with neutral values. The text is an empty string rather than
	// null, so a std::string can be built from it directly.
	EXPECT_EQ(bevent_get_value(nullptr), BEVENT_MAX);
	EXPECT_STREQ(bevent_get_text(nullptr), "");
	EXPECT_EQ(bevent_get_call(nullptr), nullptr);
	EXPECT_EQ(bevent_get_ua(nullptr), nullptr);

	// no handler at all: still dispatched
	EXPECT_EQ(bevent_app_emit(BEVENT_CUSTOM, &seen, nullptr), 0);
}

// ec, call and ua have no initial value and are filled by module_recorder, so read them only once
// an event has arrived.
struct ModSeen {
	std::string text;
	enum bevent_class ec;
	struct call *call;
	struct ua *ua;
	int n = 0;
};

// Keeps the latest event only, while n counts them all.
void module_recorder(enum bevent_ev ev, struct bevent *event, void *arg)
{
	auto *m = static_cast<ModSeen *>(arg);
	EXPECT_EQ(ev, BEVENT_MODULE);
	m->text = bevent_get_text(event);
	m->ec = bevent_get_class(event);
	m->call = bevent_get_call(event);
	m->ua = bevent_get_ua(event);
	++m->n;
}

TEST_F(Bevent, ModuleEventTextAndClass)
{
	ModSeen m;
	ASSERT_EQ(bevent_register(module_recorder, &m), 0);

	// Without a module or an event name nothing is emitted. module_event gives no result here, so
	// the counter is the only evidence.
	module_event(nullptr, "e", nullptr, nullptr, "x");
	module_event("m", nullptr, nullptr, nullptr, "x");
	EXPECT_EQ(m.n, 0);

	// Module, event and formatted text are joined with commas into one string.
	module_event("mod", "ev", nullptr, nullptr, "v=%d", 5);
	EXPECT_EQ(m.text, "mod,ev,v=5");
	EXPECT_EQ(m.ec, BEVENT_CLASS_UNDEFINED);

	// at most 4096 bytes including the terminator
	const std::string big(5000, 'x');
	// The prefix "mod,ev," takes 7 bytes, so 4088 of the 5000 x characters fit: 7 + 4088 = 4095,
	// plus the terminator.
	module_event("mod", "ev", nullptr, nullptr, "%s", big.c_str());
	EXPECT_EQ(m.text.size(), 4095u);
	EXPECT_EQ(m.text.substr(0, 7), "mod,ev,");

	bevent_unregister(module_recorder);
}

// Events that carry calls: the user agent of a call event, the call
// kept alive through an exclusive dispatch, shared dispatch ending once
// a handler ended the call.
class BeventCalls : public UaFixture {
      protected:
	// A failed allocation is recorded as a non-fatal failure and can return null, so callers must
	// assert on the result before using it.
	struct call *new_call()
	{
		struct call *call = nullptr;
		EXPECT_EQ(ua_call_alloc(&call, ua, VIDMODE_OFF, nullptr,
					nullptr, nullptr, true),
			  0);
		return call;
	}
};

struct DropSeen {
	int refs_in_handler = 0;
	int calls = 0;
	struct ua *ua = nullptr;
};

// Events other than BEVENT_CALL_CLOSED are only counted, which lets one test use the same handler
// for an event that leaves the call in place.
void dropping_handler(enum bevent_ev ev, struct bevent *event, void *arg)
{
	auto *d = static_cast<DropSeen *>(arg);
	++d->calls;
	if (ev != BEVENT_CALL_CLOSED)
		return;
	struct call *call = bevent_get_call(event);
	d->ua = bevent_get_ua(event);
	// Read before the release below, so the count still includes the owner's reference.
	d->refs_in_handler = static_cast<int>(mem_nrefs(call));
	mem_deref(call); // the owner lets go
	// still readable: the dispatcher holds it
	EXPECT_NE(call_product_instance_id_v1(call), 0u);
}

TEST_F(BeventCalls, ExclusiveHandlerMayDropTheCall)
{
	start();
	stop_recording();
	struct call *call = new_call();
	ASSERT_NE(call, nullptr);

	DropSeen d;
	// Succeeds only while no other handler is registered, ordinary or exclusive.
	ASSERT_EQ(bevent_register_exclusive(dropping_handler, &d), 0);
	EXPECT_EQ(bevent_call_emit(BEVENT_CALL_CLOSED, call, "bye"), 0);
	EXPECT_EQ(bevent_unregister_exclusive(dropping_handler, &d), 0);

	EXPECT_EQ(d.refs_in_handler, 2); // the owner's and the dispatcher's
	// Only the call was given to the emitter; the event finds the user agent through it.
	EXPECT_EQ(d.ua, ua);
	EXPECT_TRUE(list_isempty(ua_calls(ua))); // freed after the dispatch
}

TEST_F(BeventCalls, SharedDispatchEndsWhenTheCallIsGone)
{
	start();
	stop_recording();
	struct call *call = new_call();
	ASSERT_NE(call, nullptr);

	DropSeen first, second;
	ASSERT_EQ(bevent_register(dropping_handler, &first), 0);
	Seen seen;
	Handler later{2, &seen};
	// Must be registered after dropping_handler, since the test depends on the dropping one
	// running first.
	ASSERT_EQ(bevent_register(record_h2, &later), 0);

	// an event of a call that stays: both handlers see it
	EXPECT_EQ(bevent_call_emit(BEVENT_CALL_RINGING, call, "r"), 0);
	// Both counters go up here, which proves that record_h2 is reachable; its count staying at 1
	// below is then due to the ended call.
	EXPECT_EQ(first.calls, 1);
	EXPECT_EQ(seen.calls.size(), 1u);

	// the first handler ends the call: the second never sees it
	EXPECT_EQ(bevent_call_emit(BEVENT_CALL_CLOSED, call, "c"), 0);
	EXPECT_EQ(first.calls, 2);
	EXPECT_EQ(seen.calls.size(), 1u);
	EXPECT_EQ(first.refs_in_handler, 1);

	// The arguments first and later are locals, so both handlers must be gone before the test
	// returns.
	bevent_unregister(dropping_handler);
	bevent_unregister(record_h2);
	(void)second;
}

TEST_F(BeventCalls, UaEmitInternalReportsDispatch)
{
	start();
	// Starts as false, so a true value afterwards can only have come from the emitter.
	bool dispatched = false;
	EXPECT_EQ(bevent_ua_emit_internal(&dispatched, BEVENT_CUSTOM, ua, "%s",
					  "x"),
		  0);
	EXPECT_TRUE(dispatched);
	// Fatal on purpose: back() on an empty container would be undefined behaviour.
	ASSERT_FALSE(events_of(BEVENT_CUSTOM).empty());
	EXPECT_EQ(events_of(BEVENT_CUSTOM).back().text, "x");
}

} // namespace
