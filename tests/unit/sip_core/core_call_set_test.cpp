// Call-set v2: session identity and binding, the projection of the
// current call, the graph ring with its loss watermark, controls and
// command receipts.
#include <functional>
#include <string>

#include "core_fixture.hpp"

namespace zt::test {
namespace {

// Drives the core's call-set interface against a fake backend and compares result codes,
// snapshots, events and receipts with exact numbers. The shared fixture starts the core, sets the
// identity and binds a session; control() and command() stamp that session into requests, and
// tests alter a field to provoke a refusal. A rebind or a ring overflow leaves the core waiting
// for a resynchronisation, which graph() ends by taking a snapshot, so tests usually call it
// first. Some limits are reached by writing core fields directly.
const char kIdentity[] = "0123abcd-4567-89ef-0a1b-c2d3e4f5a6b7";

// Members are public because the case tables reach them through a CallSetTest reference. A TEST_F
// body is a derived class, and C++ does not let it use protected members through a reference to
// its base.
class CallSetTest : public CoreTest {
      public:
	uint64_t g = 0;
	// Result of the last bind that took effect. control() and command() copy it when they build a
	// request, so one built before a rebind still carries the old session.
	sip_core_session_v2_t session{};

	// The order matters: a bind before the identity is set returns -3. Connection 10 leaves room
	// below it for refused binds and above it for later ones.
	void SetUp() override
	{
		CoreTest::SetUp();
		g = start_running();
		ASSERT_EQ(0, sip_core_call_set_identity_v2(core,
							   bytes(kIdentity)));
		ASSERT_EQ(0, bind(10));
	}

	// Returns the result instead of asserting it, so tests can check refusals. A refused bind
	// leaves the stored session alone, which lets a test go on with the earlier connection.
	sip_core_result_t bind(uint64_t connection)
	{
		sip_core_session_v2_t out{};
		out.struct_size = sizeof(out);
		out.abi_version = 2;
		const sip_core_result_t r =
			sip_core_call_set_bind_v2(core, connection, &out);
		// After exhaustion a bind answers -4 but still replaces the session, so the new one has to
		// be kept for the calls that follow.
		if (r == 0 || r == -4)
			session = out; // -4 still binds
		return r;
	}

	// Taking a snapshot has side effects that tests rely on: it clears resync_required, ends a
	// pending loss and empties the v1 call ring. EXPECT is used because ASSERT cannot return from
	// a function that yields a value.
	sip_core_call_set_snapshot_v2_t graph(sip_core_result_t expected = 0)
	{
		sip_core_call_set_snapshot_v2_t s{};
		s.struct_size = sizeof(s);
		s.abi_version = 2;
		EXPECT_EQ(expected,
			  sip_core_call_set_snapshot_v2(core, &session, &s));
		return s;
	}

	// Drains the graph ring and returns what it held. The last result tells why reading stopped: 1
	// for an empty ring, 2 for a loss.
	std::vector<sip_core_call_set_event_v2_t> graph_events(
		sip_core_result_t *last = nullptr)
	{
		std::vector<sip_core_call_set_event_v2_t> out;
		for (;;) {
			// Each pass needs a new record with size and version filled in, because the core
			// writes into the one it is given.
			sip_core_call_set_event_v2_t e{};
			e.struct_size = sizeof(e);
			e.abi_version = 2;
			const sip_core_result_t r =
				sip_core_call_set_next_event_v2(core, &session,
								&e);
			if (last)
				*last = r;
			if (r != 0) {
				// A loss record is kept for the caller, but reading stops there. The ring repeats
				// the loss until a snapshot is taken, so continuing on 2 would never end.
				if (r == 2)
					out.push_back(e);
				break;
			}
			out.push_back(e);
		}
		return out;
	}

	// Builds a control that passes validation, so a test that changes one field knows that this
	// field caused the refusal. It captures the session and generation of the moment.
	sip_core_control_v2_t control(uint32_t kind, uint64_t call_id,
				      uint32_t value = 0,
				      const char *target = "")
	{
		sip_core_control_v2_t c{};
		c.struct_size = sizeof(c);
		c.abi_version = 2;
		c.session = session;
		c.runtime_generation = g;
		c.call_id = call_id;
		c.kind = kind;
		c.value = value;
		c.policy_flags = 3;
		c.target_size = len(target);
		std::memcpy(c.target, target, c.target_size);
		return c;
	}

	// Always hands over a place for the call id, since the core refuses a null one with -1. The
	// caller id is dropped here; a test that wants it calls the core directly.
	sip_core_result_t run(const sip_core_control_v2_t &c,
			      uint64_t *id = nullptr)
	{
		uint64_t ignored = 0;
		sip_core_caller_id_v1_t caller{};
		return sip_core_call_control_v2(core, &c, id ? id : &ignored,
						&caller);
	}

	// Builds a well-formed command. The request id together with the contents decides whether the
	// core treats it as a repeat, so equal arguments under the same session give a replay.
	sip_core_command_v2_t command(uint64_t request_id,
				      uint64_t expected_revision,
				      const char *target = "100")
	{
		sip_core_command_v2_t c{};
		c.struct_size = sizeof(c);
		c.abi_version = 2;
		c.session = session;
		c.request_id = request_id;
		c.expected_graph_revision = expected_revision;
		c.offer_id = 1;
		c.kind = 1;
		c.target_size = len(target);
		std::memcpy(c.target, target, c.target_size);
		return c;
	}

	// Size and version must be filled in before the call, as the core checks them on the receipt
	// too and answers -2 for a size of 95 or version 1.
	sip_core_receipt_v2_t receipt()
	{
		sip_core_receipt_v2_t r{};
		r.struct_size = sizeof(r);
		r.abi_version = 2;
		return r;
	}
};

// Works on its own core, because the fixture has already set the identity and a second attempt is
// refused.
TEST(CallSetIdentity, FormatAndOnce)
{
	// The bad rows have an upper-case digit, a digit in place of a hyphen, a letter beyond f and a
	// hyphen in place of a digit. The valid row must stay last: once it is accepted, further texts
	// no longer test the format.
	const std::pair<std::string, sip_core_result_t> table[] = {
		{"0123ABCD-4567-89ef-0a1b-c2d3e4f5a6b7", -1},
		{"0123abcd04567-89ef-0a1b-c2d3e4f5a6b7", -1},
		{"0123abcd-4567-89ef-0a1b-c2d3e4f5a6bg", -1},
		{"-123abcd-4567-89ef-0a1b-c2d3e4f5a6b7", -1},
		{kIdentity, 0},
	};
	sip_core_t *core = nullptr;
	ASSERT_EQ(0, sip_core_create(1, &core));
	sip_core_session_v2_t out{56, 2, 0, {0}, 0};
	EXPECT_EQ(-3,
		  sip_core_call_set_bind_v2(core, 1, &out)); // no identity yet
	for (const auto &[text, expected] : table)
		EXPECT_EQ(expected, sip_core_call_set_identity_v2(
					    core, bytes(text.c_str())))
			<< text;
	EXPECT_EQ(-3, sip_core_call_set_identity_v2(core, bytes(kIdentity)));
	// Null gives -1 although the identity is already set, so the pointer is checked before the
	// once-only rule that gives -3.
	EXPECT_EQ(-1, sip_core_call_set_identity_v2(core, nullptr));
	EXPECT_EQ(0, sip_core_call_set_bind_v2(core, 1, &out));
	// The session carries the 36 characters of the identity, compared here without the terminator.
	EXPECT_EQ(0, std::memcmp(out.core_generation, kIdentity, 36));
	EXPECT_EQ(1u, out.connection_id);
	sip_core_destroy(&core);
}

TEST_F(CallSetTest, BindOrderAndResync)
{
	// Connection numbers must rise. With 10 bound, 7 and a second 10 are stale and give -9, while
	// 0 and numbers with the top bit set are malformed and give -1.
	EXPECT_EQ(-9, bind(7));
	EXPECT_EQ(-9, bind(10));
	EXPECT_EQ(-1, bind(0));
	EXPECT_EQ(-1, bind(0x8000000000000000ULL));
	sip_core_session_v2_t wrong{};
	// The full size is 56. This refused bind must not use up number 20, or the bind to 11 below
	// would count as stale.
	wrong.struct_size = 48;
	wrong.abi_version = 2;
	EXPECT_EQ(-2, sip_core_call_set_bind_v2(core, 20, &wrong));
	// Copied before the rebind, because bind() overwrites the stored session.
	const sip_core_session_v2_t old = session;
	ASSERT_EQ(0, bind(11));
	EXPECT_EQ(11u, session.connection_id);
	// The old session is gone; the new one must resynchronise first.
	sip_core_call_set_snapshot_v2_t s{};
	s.struct_size = sizeof(s);
	s.abi_version = 2;
	EXPECT_EQ(-9, sip_core_call_set_snapshot_v2(core, &old, &s));
	EXPECT_EQ(1u, core->call_set_v2.resync_required);
	// The request itself is valid and uses the new session, so -11 comes only from the outstanding
	// resynchronisation.
	EXPECT_EQ(-11, run(control(SIP_CORE_CONTROL_DIAL, 0, 0, "100")));
	const auto snap = graph();
	EXPECT_EQ(0u, core->call_set_v2.resync_required);
	EXPECT_EQ(0, std::memcmp(&snap.session, &session, sizeof(session)));
	EXPECT_EQ(1480u, snap.struct_size);
	EXPECT_EQ(0u, snap.leg_count);
	EXPECT_EQ(1u, snap.account_id);
	// The graph reports the core's account revision plus one. The exhaustion test uses this to
	// push the value past the signed limit.
	EXPECT_EQ(core->account_revision + 1, snap.account_revision);
	EXPECT_EQ(g, snap.runtime_generation);
	s.struct_size = 1479;
	EXPECT_EQ(-2, sip_core_call_set_snapshot_v2(core, &session, &s));
}

// A bound session takes over the call. Even the reading functions of the v1 interface answer -3
// until the session is unbound.
TEST_F(CallSetTest, V1CallInterfaceIsClosedWhileBound)
{
	graph();
	uint64_t id = 0;
	EXPECT_EQ(-3, dial("100", &id));
	sip_core_call_snapshot_v1_t s;
	sip_core_call_event_v1_t e;
	sip_core_caller_id_v1_t c;
	EXPECT_EQ(-3, sip_core_call_snapshot(core, &s));
	EXPECT_EQ(-3, sip_core_call_next_event(core, &e));
	// No call exists yet, still the answer is -3 and not the -13 of an unknown call, so the closed
	// interface is noticed first.
	EXPECT_EQ(-3, sip_core_call_caller_id(core, g, 1, &c));
	EXPECT_EQ(-3, sip_core_call_forget_caller_id(core, g, 1));
	ASSERT_EQ(0, run(control(SIP_CORE_CONTROL_DIAL, 0, 0, "100"), &id));
	// The refused v1 dial above used up no call id, so the first real call gets 1.
	EXPECT_EQ(1u, id);
	EXPECT_EQ(-3, sip_core_call_hangup(core, g, id));
	// Call events go to the graph ring only.
	EXPECT_EQ(0u, core->call.event_count);
	// The backend's ring timeout still ends a call, through a control.
	ASSERT_EQ(0, sip_core_backend_call_hangup_owned(core, g, id));
	EXPECT_EQ(1u, backend.count("hangup"));
	EXPECT_EQ(uint32_t(SIP_CORE_CALL_STATE_ENDING), core->call.state);
	// The dispatch mark must be back at 0 once the owned hang-up returns.
	EXPECT_EQ(0u, core->call_set_v2.dispatch);
}

// The cases run one after another on the same core. Each brings a new call into one state, then
// the single leg of a fresh snapshot is compared with the row.
TEST_F(CallSetTest, ProjectionFollowsEveryCallState)
{
	graph();
	struct Case {
		const char *name;
		std::function<uint64_t(CallSetTest &)> reach;
		// The lifecycle is coarser than the call state: accepting (5) and dialing (2) both become
		// 2, while incoming (1), ringing (3) and early media (4) all become 3.
		uint32_t call_state, lifecycle, direction, end_reason;
		// The label is the caller's number, so it is empty for a withheld number and for the
		// outgoing calls.
		std::string label;
	};
	const Case cases[] = {
		{"incoming",
		 [](CallSetTest &t) { return t.incoming(1, "+48601"); }, 1, 3,
		 1, 0, "+48601"},
		{"accepting",
		 [](CallSetTest &t) {
			 const uint64_t id = t.incoming(2, "");
			 EXPECT_EQ(0, t.run(t.control(SIP_CORE_CONTROL_ACCEPT,
						      id)));
			 return id;
		 },
		 5, 2, 1, 0, ""},
		{"active incoming",
		 [](CallSetTest &t) {
			 const uint64_t id = t.incoming(1, "777");
			 EXPECT_EQ(0, t.run(t.control(SIP_CORE_CONTROL_ACCEPT,
						      id)));
			 EXPECT_EQ(0, sip_core_backend_call_active(t.core, t.g,
								   id));
			 return id;
		 },
		 6, 4, 1, 0, "777"},
		{"ending",
		 [](CallSetTest &t) {
			 // The backend never confirms the rejection here, which keeps the call in state 7 for
			 // the snapshot.
			 const uint64_t id = t.incoming(1, "778");
			 EXPECT_EQ(0, t.run(t.control(SIP_CORE_CONTROL_REJECT,
						      id)));
			 return id;
		 },
		 7, 5, 1, 1, "778"},
		{"dialing",
		 [](CallSetTest &t) {
			 uint64_t id = 0;
			 EXPECT_EQ(0, t.run(t.control(SIP_CORE_CONTROL_DIAL, 0,
						      0, "5551"),
					    &id));
			 return id;
		 },
		 2, 2, 2, 0, ""},
		{"ringing",
		 [](CallSetTest &t) {
			 uint64_t id = 0;
			 EXPECT_EQ(0, t.run(t.control(SIP_CORE_CONTROL_DIAL, 0,
						      0, "5552"),
					    &id));
			 EXPECT_EQ(0, sip_core_backend_call_ringing(t.core, t.g,
								    id));
			 return id;
		 },
		 3, 3, 2, 0, ""},
		{"early media",
		 [](CallSetTest &t) {
			 uint64_t id = 0;
			 EXPECT_EQ(0, t.run(t.control(SIP_CORE_CONTROL_DIAL, 0,
						      0, "5553"),
					    &id));
			 EXPECT_EQ(0, sip_core_backend_call_early_media(
					      t.core, t.g, id));
			 return id;
		 },
		 4, 3, 2, 0, ""},
		{"ended",
		 [](CallSetTest &t) {
			 uint64_t id = 0;
			 EXPECT_EQ(0, t.run(t.control(SIP_CORE_CONTROL_DIAL, 0,
						      0, "5554"),
					    &id));
			 EXPECT_EQ(0, sip_core_backend_call_active(t.core, t.g,
								   id));
			 EXPECT_EQ(0, sip_core_backend_call_ended(
					      t.core, t.g, id,
					      SIP_CORE_END_REMOTE_HANGUP));
			 return id;
		 },
		 8, 6, 2, 4, ""},
		{"failed",
		 [](CallSetTest &t) {
			 uint64_t id = 0;
			 EXPECT_EQ(0, t.run(t.control(SIP_CORE_CONTROL_DIAL, 0,
						      0, "5555"),
					    &id));
			 EXPECT_EQ(0, sip_core_backend_call_failed(
					      t.core, t.g, id,
					      SIP_CORE_END_NOT_FOUND, -7));
			 return id;
		 },
		 9, 7, 2, 8, ""},
	};
	for (const Case &c : cases) {
		// Leave the previous call in a terminal state.
		if (!(core->call.state == 0 || core->call.state >= 8)) {
			// The reason depends on who ended the call. With bit 0x80 set in the flags the
			// expression gives 4 - 2 = 2, hung up here; otherwise it gives 4, a remote hang-up.
			EXPECT_EQ(0, sip_core_backend_call_ended(
					     core, g, core->call.call_id,
					     4 - (core->call.flags & 0x80 ? 2
									  : 0)))
				<< c.name;
		}
		// A call still live at this point would make the next one busy, so the test stops here
		// rather than report mismatches that follow from it.
		ASSERT_EQ(0u, core->call.state == 0 || core->call.state >= 8
				      ? 0u
				      : 1u)
			<< c.name;
		const uint64_t id = c.reach(*this);
		// Reading the ring between cases keeps old changes from adding up to an overflow, which
		// would make the next control fail with -11.
		graph_events();
		const auto snap = graph();
		ASSERT_EQ(1u, snap.leg_count) << c.name;
		const sip_core_leg_v2_t &leg = snap.legs[0];
		EXPECT_EQ(160u, leg.struct_size);
		EXPECT_EQ(2u, leg.abi_version);
		EXPECT_EQ(id, leg.call_id) << c.name;
		EXPECT_EQ(core->call.revision, leg.revision) << c.name;
		EXPECT_EQ(c.call_state, leg.call_state) << c.name;
		EXPECT_EQ(c.lifecycle, leg.lifecycle) << c.name;
		EXPECT_EQ(c.direction, leg.direction) << c.name;
		EXPECT_EQ(c.end_reason, leg.end_reason) << c.name;
		EXPECT_EQ(c.label, std::string(reinterpret_cast<const char *>(
						       leg.display_label),
					       leg.label_size))
			<< c.name;
		// These four values are the same for each row: they do not follow the call state.
		EXPECT_EQ(1u, leg.role);
		EXPECT_EQ(1u, leg.local_hold);
		EXPECT_EQ(1u, leg.admission);
		EXPECT_EQ(5u, leg.activity);
		EXPECT_EQ(g, leg.runtime_generation);
		EXPECT_TRUE(leg.call_flags & SIP_CORE_CALL_FLAG_CURRENT);
		// The counts are unsigned, so one sum of zero stands for all three being zero.
		EXPECT_EQ(0u, snap.has_transfer + snap.offer_count +
				      snap.effect_count);
	}
}

TEST_F(CallSetTest, GraphRingQueuesAndThenCollapsesIntoALoss)
{
	graph();
	const uint64_t id = incoming();
	ASSERT_EQ(0, run(control(SIP_CORE_CONTROL_ACCEPT, id)));
	ASSERT_EQ(0, sip_core_backend_call_active(core, g, id));
	graph_events();
	// Numbering base for the check below: the first of the twenty events must carry this value
	// plus one.
	const uint64_t sequence_before =
		core->call_set_v2.current.event_sequence;
	// Twenty changes without reading queue twenty graphs.
	for (int i = 0; i < 10; ++i) {
		// Mute and unmute alternate so that each control really changes the graph.
		ASSERT_EQ(0, run(control(SIP_CORE_CONTROL_SET_MUTED, id, 1)));
		ASSERT_EQ(0, run(control(SIP_CORE_CONTROL_SET_MUTED, id, 0)));
	}
	EXPECT_EQ(20u, core->call_set_v2.event_count);
	sip_core_result_t last = 0;
	auto events = graph_events(&last);
	EXPECT_EQ(1, last);
	ASSERT_EQ(20u, events.size());
	for (size_t i = 0; i < events.size(); ++i) {
		EXPECT_EQ(1u, events[i].kind);
		EXPECT_EQ(sequence_before + i + 1,
			  events[i].snapshot.event_sequence);
		// Each event keeps the graph as it was at its own change. Event 0 shows the call muted,
		// event 1 unmuted, and so on, although the call is unmuted by the time they are read.
		EXPECT_EQ((i % 2) == 0, (events[i].snapshot.legs[0].call_flags &
					 SIP_CORE_CALL_FLAG_MUTED) != 0)
			<< i;
	}
	// The thirty-third unread change wipes the ring.
	for (int i = 0; i < 33; ++i)
		ASSERT_EQ(0, run(control(SIP_CORE_CONTROL_SET_MUTED, id,
					 (i + 1) % 2)));
	// The 33 controls start with muting, since the loop above ended unmuted, so each one is a
	// change. The last change still gets a sequence number, although its graph is not kept.
	const uint64_t newest = core->call_set_v2.current.event_sequence;
	EXPECT_EQ(0u, core->call_set_v2.event_count);
	events = graph_events(&last);
	EXPECT_EQ(2, last);
	ASSERT_EQ(1u, events.size());
	EXPECT_EQ(2u, events[0].kind);
	// The watermark is the newest sequence at the overflow, so a reader knows up to where its
	// history is missing.
	EXPECT_EQ(newest, events[0].loss_watermark);
	EXPECT_EQ(0, std::memcmp(&events[0].snapshot.session, &session,
				 sizeof(session)));
	// Only the session is filled in. A size of 0 shows that the loss record holds no graph to
	// read.
	EXPECT_EQ(0u, events[0].snapshot.struct_size);
	EXPECT_EQ(0u, events[0].snapshot.leg_count);
	graph_events(&last);
	EXPECT_EQ(2, last); // until a snapshot is taken

	// While resynchronising, only reject, hang-up and forget run.
	EXPECT_EQ(-11, run(control(SIP_CORE_CONTROL_SET_MUTED, id, 1)));
	EXPECT_EQ(-11, run(control(SIP_CORE_CONTROL_ACCEPT, id)));
	ASSERT_EQ(0, run(control(SIP_CORE_CONTROL_HANGUP, id)));
	EXPECT_EQ(1u, backend.count("hangup"));
	const auto snap = graph();
	EXPECT_EQ(uint32_t(SIP_CORE_CALL_STATE_ENDING),
		  snap.legs[0].call_state);
	// The snapshot has ended the loss. The hang-up made during it left no event behind, because
	// its effect is already in the snapshot.
	graph_events(&last);
	EXPECT_EQ(1, last);
}

TEST_F(CallSetTest, ControlsRunTheCallOperations)
{
	graph();
	const uint64_t id = incoming(1, "+48700");
	uint64_t out_id = 0;
	sip_core_caller_id_v1_t caller{};
	// Kept in a variable because it is used again below to check a null id pointer.
	auto c = control(SIP_CORE_CONTROL_CALLER_ID, id);
	ASSERT_EQ(0, sip_core_call_control_v2(core, &c, &out_id, &caller));
	EXPECT_EQ("+48700", std::string(reinterpret_cast<char *>(caller.value),
					caller.value_size));
	ASSERT_EQ(0, run(control(SIP_CORE_CONTROL_FORGET_CALLER_ID, id)));
	// Forgetting reaches the current graph at once, without a new snapshot.
	EXPECT_EQ(0u, core->call_set_v2.current.legs[0].label_size);
	ASSERT_EQ(0, run(control(SIP_CORE_CONTROL_ACCEPT, id)));
	ASSERT_EQ(0, sip_core_backend_call_active(core, g, id));
	ASSERT_EQ(0, run(control(SIP_CORE_CONTROL_SEND_DTMF, id, '9')));
	EXPECT_EQ('9', backend.last("dtmf").value);
	EXPECT_EQ(-13, run(control(SIP_CORE_CONTROL_HANGUP, id + 1)));
	auto stale = control(SIP_CORE_CONTROL_HANGUP, id);
	stale.runtime_generation = g + 1;
	EXPECT_EQ(-9, run(stale));

	// Each row spoils one field of a hang-up that would otherwise succeed. The check for an active
	// call after the loop proves that none of them got through.
	struct Case {
		const char *name;
		std::function<void(sip_core_control_v2_t &)> mutate;
		sip_core_result_t expected;
	};
	const Case cases[] = {
		{"size", [](auto &k) { k.struct_size = 159; }, -2},
		{"version", [](auto &k) { k.abi_version = 1; }, -2},
		{"session", [](auto &k) { k.session.connection_id++; }, -9},
		{"target 65", [](auto &k) { k.target_size = 65; }, -1},
		{"negative call",
		 [](auto &k) { k.call_id = 0x8000000000000001ULL; }, -1},
		{"kind 9", [](auto &k) { k.kind = 9; }, -1},
		{"kind 0", [](auto &k) { k.kind = 0; }, -1},
	};
	for (const Case &k : cases) {
		auto ctl = control(SIP_CORE_CONTROL_HANGUP, id);
		k.mutate(ctl);
		EXPECT_EQ(k.expected, run(ctl)) << k.name;
	}
	EXPECT_EQ(-1, sip_core_call_control_v2(core, &c, nullptr, &caller));
	EXPECT_EQ(uint32_t(SIP_CORE_CALL_STATE_ACTIVE), core->call.state);
	// A control cannot run inside another control's backend operation.
	backend.on_hangup = [this, id](sip_core_t *, uint64_t, uint64_t) {
		// Runs while the outer hang-up is still inside the backend. The nested control gets -3,
		// and the outer one must succeed regardless.
		EXPECT_EQ(-3, run(control(SIP_CORE_CONTROL_SET_MUTED, id, 1)));
	};
	ASSERT_EQ(0, run(control(SIP_CORE_CONTROL_HANGUP, id)));
}

TEST_F(CallSetTest, CommandsAreRecordedAndRefusedWithReceipts)
{
	const auto snap = graph();
	// Kept from before the incoming call, so that it can later serve both for an exact repeat and
	// for a stale command.
	const uint64_t current = snap.graph_revision;
	auto r = receipt();
	auto cmd = command(1, current);
	// The function returns 0 although the command is refused. The decision stands in the status
	// and refusal of the receipt.
	ASSERT_EQ(0, sip_core_call_set_command_v2(core, &cmd, &r));
	EXPECT_EQ(96u, r.struct_size);
	EXPECT_EQ(7u, r.status);
	EXPECT_EQ(2u, r.refusal);
	EXPECT_EQ(1u, r.request_id);
	EXPECT_EQ(1u, r.offer_id);
	EXPECT_EQ(0u, r.accepted_event_sequence);
	EXPECT_EQ(0, std::memcmp(&r.session, &session, sizeof(session)));

	// The same command again replays its receipt, even after the graph moved on.
	incoming();
	// A new request with this old revision is refused as stale further down, so an unchanged
	// receipt here proves that recorded requests are looked up before the revision is compared.
	auto again = receipt();
	ASSERT_EQ(0, sip_core_call_set_command_v2(core, &cmd, &again));
	EXPECT_EQ(0, std::memcmp(&r, &again, sizeof(r)));
	// The same request id with another target is a different command.
	auto changed = command(1, current, "101");
	ASSERT_EQ(0, sip_core_call_set_command_v2(core, &changed, &again));
	EXPECT_EQ(7u, again.status);
	EXPECT_EQ(3u, again.refusal);
	// A reused id with other contents is refused without being recorded, so the first receipt
	// stays available.
	EXPECT_EQ(1u, core->call_set_v2.request_count);

	auto stale = command(2, current); // the graph moved on
	ASSERT_EQ(0, sip_core_call_set_command_v2(core, &stale, &again));
	EXPECT_EQ(3u, again.status);
	EXPECT_EQ(1u, again.refusal);

	ASSERT_EQ(0, bind(11)); // requires a resynchronisation
	// The revision is read from the core directly, because calling graph() would end the
	// resynchronisation that this command has to meet.
	auto resync = command(3, core->call_set_v2.current.graph_revision);
	ASSERT_EQ(0, sip_core_call_set_command_v2(core, &resync, &again));
	EXPECT_EQ(5u, again.status);
	EXPECT_EQ(1u, again.refusal);

	// Requests 1, 2 and 3 are already recorded and survived the rebind. Ids 4 to 128 add 125 more,
	// which makes 128.
	for (uint64_t id = 4; id <= 128; ++id) {
		auto c = command(id, 1);
		ASSERT_EQ(0, sip_core_call_set_command_v2(core, &c, &again))
			<< id;
	}
	EXPECT_EQ(128u, core->call_set_v2.request_count);
	auto full = command(129, 1);
	// Unlike the validation errors, a full table returns an error and still writes a receipt,
	// which names the refused request.
	EXPECT_EQ(-4, sip_core_call_set_command_v2(core, &full, &again));
	EXPECT_EQ(7u, again.status);
	EXPECT_EQ(4u, again.refusal);
	EXPECT_EQ(129u, again.request_id);
	// Recorded ones still replay.
	auto old = command(3, resync.expected_graph_revision);
	ASSERT_EQ(0, sip_core_call_set_command_v2(core, &old, &again));
	EXPECT_EQ(5u, again.status);
	EXPECT_EQ(0, std::memcmp(&again.session, &session, sizeof(session)));
}

// Malformed commands are turned away before any bookkeeping: the receipt is not written and the
// request is not recorded.
TEST_F(CallSetTest, CommandValidation)
{
	graph();
	struct Case {
		const char *name;
		std::function<void(sip_core_command_v2_t &,
				   sip_core_receipt_v2_t &)>
			mutate;
		sip_core_result_t expected;
	};
	const uint64_t negative = 0x8000000000000000ULL;
	const Case cases[] = {
		{"size", [](auto &c, auto &) { c.struct_size = 191; }, -2},
		{"version", [](auto &c, auto &) { c.abi_version = 1; }, -2},
		{"receipt size", [](auto &, auto &r) { r.struct_size = 95; },
		 -2},
		{"receipt version", [](auto &, auto &r) { r.abi_version = 1; },
		 -2},
		{"request 0", [](auto &c, auto &) { c.request_id = 0; }, -1},
		{"request negative",
		 [&](auto &c, auto &) { c.request_id = negative; }, -1},
		{"offer 0", [](auto &c, auto &) { c.offer_id = 0; }, -1},
		{"revision 0",
		 [](auto &c, auto &) { c.expected_graph_revision = 0; }, -1},
		{"call negative",
		 [&](auto &c, auto &) { c.call_id = negative; }, -1},
		{"call revision negative",
		 [&](auto &c, auto &) { c.call_revision = negative; }, -1},
		{"transfer negative",
		 [&](auto &c, auto &) { c.transfer_id = negative; }, -1},
		{"transfer revision negative",
		 [&](auto &c, auto &) { c.transfer_revision = negative; }, -1},
		{"target 65", [](auto &c, auto &) { c.target_size = 65; }, -1},
		{"kind 0", [](auto &c, auto &) { c.kind = 0; }, -1},
		{"kind 6", [](auto &c, auto &) { c.kind = 6; }, -1},
		{"session",
		 [](auto &c, auto &) { c.session.core_generation[0] = 'f'; },
		 -9},
	};
	for (const Case &k : cases) {
		auto c = command(50, 1);
		auto r = receipt();
		k.mutate(c, r);
		// Copied after the mutation, since some rows change the receipt itself.
		const auto before = r;
		EXPECT_EQ(k.expected, sip_core_call_set_command_v2(core, &c, &r))
			<< k.name;
		EXPECT_EQ(0, std::memcmp(&before, &r, sizeof(r)))
			<< k.name; // no receipt
	}
	EXPECT_EQ(0u, core->call_set_v2.request_count);
}

// The fields are set by hand because calls do not feed the v1 ring while a session is bound.
TEST_F(CallSetTest, SnapshotAlsoResetsTheV1Ring)
{
	core->call.event_count = 3;
	core->call.event_loss_pending = 1;
	graph();
	EXPECT_EQ(0u, core->call.event_count);
	EXPECT_EQ(0u, core->call.event_loss_pending);
}

TEST_F(CallSetTest, ExhaustionStopsTheProjectionForGood)
{
	graph();
	// The graph would have to show this value plus one, 0x8000000000000000, which is beyond the
	// signed range.
	core->account_revision = 0x7fffffffffffffffULL;
	const uint64_t id = incoming(); // the refresh notices the limit
	EXPECT_EQ(1u, core->call_set_v2.exhausted);
	graph(-4);
	sip_core_call_set_event_v2_t e{};
	e.struct_size = sizeof(e);
	e.abi_version = 2;
	EXPECT_EQ(-4, sip_core_call_set_next_event_v2(core, &session, &e));
	auto cmd = command(1, 1);
	auto r = receipt();
	EXPECT_EQ(-4, sip_core_call_set_command_v2(core, &cmd, &r));
	// Controls still run the call operations.
	EXPECT_EQ(0, run(control(SIP_CORE_CONTROL_REJECT, id)));
	EXPECT_EQ(1u, backend.count("reject"));
	EXPECT_EQ(-4, bind(20));
	// Putting the revision back does not help, as the exhausted mark stays. The check uses the
	// session from bind(20), which was stored despite its -4.
	core->account_revision = 1;
	graph(-4);
}

// The next id would be 0x8000000000000000, which a control refuses as a call id. Only new calls
// are refused at this limit; the graph itself is not exhausted.
TEST_F(CallSetTest, CallIdsStopBelowTheSignedLimitWhileBound)
{
	graph();
	core->call.last_call_id = 0x7fffffffffffffffULL;
	uint64_t id = 0;
	EXPECT_EQ(-4, run(control(SIP_CORE_CONTROL_DIAL, 0, 0, "100"), &id));
	EXPECT_EQ(-4,
		  sip_core_backend_call_incoming(core, g, 0, nullptr, 0, &id));
	EXPECT_EQ(0u, core->call_set_v2.exhausted);
}

TEST_F(CallSetTest, UnbindOnlyWithoutALiveCall)
{
	graph();
	const uint64_t id = incoming();
	EXPECT_EQ(-3, sip_core_call_set_unbind_v2(core, &session));
	sip_core_session_v2_t other = session;
	other.connection_id = 3;
	// The call is still live here, yet the answer is -9 and not -3, so the session is compared
	// first.
	EXPECT_EQ(-9, sip_core_call_set_unbind_v2(core, &other));
	ASSERT_EQ(0, sip_core_backend_call_ended(
			     core, g, id, SIP_CORE_END_CALLER_CANCELLED));
	ASSERT_EQ(0, sip_core_call_set_unbind_v2(core, &session));
	sip_core_call_snapshot_v1_t s;
	// With the session gone the v1 interface is open again, and a second unbind finds no session
	// to match.
	EXPECT_EQ(0, sip_core_call_snapshot(core, &s));
	EXPECT_EQ(-9, sip_core_call_set_unbind_v2(core, &session));
}

// The route is prepared before the failure, so the graph keeps showing a dialing call with no
// result and no end reason instead of state 9 with its reason.
TEST_F(CallSetTest, PendingRerouteIsShownAsDialing)
{
	graph();
	uint64_t id = 0;
	ASSERT_EQ(0, run(control(SIP_CORE_CONTROL_DIAL, 0, 0, "200"), &id));
	ASSERT_EQ(0, sip_core_call_route_prepare(core, g, id, 0));
	ASSERT_EQ(0, sip_core_backend_call_failed(core, g, id,
						  SIP_CORE_END_BUSY, -7));
	const auto snap = graph();
	EXPECT_EQ(uint32_t(SIP_CORE_CALL_STATE_DIALING),
		  snap.legs[0].call_state);
	EXPECT_EQ(2u, snap.legs[0].lifecycle);
	EXPECT_EQ(0, snap.legs[0].call_result);
	EXPECT_EQ(0u, snap.legs[0].end_reason);
}

} // namespace
} // namespace zt::test
