// The product layer, the backend and the core together against kamailio
// on 127.0.0.1: a core created with the desktop audio configuration (the
// audio routing interposer turns it into files), registered, stopped and
// refused. Library timers run on the virtual clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "product_core_fixture.hpp"

namespace zt::test {
namespace {

// A REGISTER of this user that removes its binding, in a registrar log.
bool unregistered(const std::string &log, const std::string &user)
{
	std::istringstream in(log);
	for (std::string line; std::getline(in, line);)
		if (line.find("REGISTER user=" + user + " ") !=
			    std::string::npos &&
		    (line.find("expires=0 ") != std::string::npos ||
		     line.find(";expires=0") != std::string::npos))
			return true;
	return false;
}

// Both digest algorithms of the registrar.
class ProductKamailioPrimary
    : public ProductKamailio,
      public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(ProductKamailioPrimary, RunsOnlyAfterItsRegistrationAndUnregistersAtStop)
{
	ASSERT_TRUE(kam.start(GetParam()));
	create();
	ASSERT_EQ(start("alice", kam.port()), SIP_CORE_RESULT_OK);
	EXPECT_EQ(state(), SIP_CORE_STATE_STARTING);
	ASSERT_TRUE(run([&] { return state() == SIP_CORE_STATE_RUNNING; }));
	EXPECT_GE(count(slurp(kam.log()), "REGISTER user=alice"), 2u);

	ASSERT_EQ(sip_core_stop(core, generation()), SIP_CORE_RESULT_OK);
	ASSERT_TRUE(run([&] { return state() == SIP_CORE_STATE_IDLE; }, 5000));
	ASSERT_TRUE(run(
		[&] {
			const std::string log = slurp(kam.log());
			return log.find("expires=0") != std::string::npos ||
			       log.find(";expires=0") != std::string::npos;
		},
		1000));
	// The account was wiped with the run.
	uint64_t gen = 0;
	EXPECT_EQ(sip_core_start(core, generation(), &gen),
		  SIP_CORE_RESULT_ACCOUNT_NOT_CONFIGURED);
}

INSTANTIATE_TEST_SUITE_P(Digest, ProductKamailioPrimary,
			 ::testing::Values(std::vector<std::string>{},
					   std::vector<std::string>{
						   "WITH_SHA256"}),
			 [](const auto &info) {
				 return info.param.empty()
						? std::string("MD5")
						: std::string("SHA256");
			 });

struct Refusal {
	const char *login;
	uint64_t wait_ms;
	// Virtual time before the failure: a silent registrar fails the
	// REGISTER transaction only after 64 T1.
	uint64_t fails_after_ms;
};

class ProductKamailioRefused : public ProductKamailio,
			       public ::testing::WithParamInterface<Refusal> {};

TEST_P(ProductKamailioRefused, CoreFailsThenIdlesWithTheAccountWiped)
{
	ASSERT_TRUE(kam.start());
	create();
	ASSERT_EQ(start(GetParam().login, kam.port()), SIP_CORE_RESULT_OK);
	// Small virtual steps: each one runs the loop for a few real
	// milliseconds, and a kamailio that has just bound its socket may
	// take a while to answer; large steps spent the whole virtual budget
	// in about a tenth of a second of real time and failed the test on a
	// loaded machine before the refusal came.
	ASSERT_TRUE(run(
		[&] {
			return std::find(states.begin(), states.end(),
					 SIP_CORE_STATE_FAILED) != states.end();
		},
		GetParam().wait_ms))
		<< "states " << testing::PrintToString(states) << " results "
		<< testing::PrintToString(results) << "\n"
		<< slurp(kam.log());
	EXPECT_GE(elapsed_ms, GetParam().fails_after_ms);
	EXPECT_NE(std::find(results.begin(), results.end(),
			    SIP_CORE_RESULT_BACKEND_ERROR),
		  results.end());
	ASSERT_TRUE(run([&] { return state() == SIP_CORE_STATE_IDLE; }, 5000));
	uint64_t gen = 0;
	EXPECT_EQ(sip_core_start(core, generation(), &gen),
		  SIP_CORE_RESULT_ACCOUNT_NOT_CONFIGURED);
}

INSTANTIATE_TEST_SUITE_P(Registrar, ProductKamailioRefused,
			 ::testing::Values(Refusal{"u403", 5000, 0},
					   Refusal{"u503", 5000, 0}),
			 [](const auto &info) {
				 return std::string(info.param.login);
			 });

// A registrar that never answers: the timed-out REGISTER is taken by the
// path probe's quiet mode instead of failing the start, so the core stays
// starting (with the failure noted) until the application stops it.
TEST_F(ProductKamailio, SilentRegistrarKeepsTheStartPendingUntilStopped)
{
	ScopedNoteLines notes;
	ASSERT_TRUE(kam.start());
	create();
	ASSERT_EQ(start("usilent", kam.port()), SIP_CORE_RESULT_OK);
	ASSERT_TRUE(run(
		[&] {
			return std::any_of(
				notes.lines.begin(), notes.lines.end(),
				[](const auto &n) {
					return n.rfind("REGISTER_FAILURE "
						       "code=-15 ",
						       0) == 0;
				});
		},
		40000, 500));
	EXPECT_EQ(std::find(states.begin(), states.end(),
			    SIP_CORE_STATE_FAILED),
		  states.end());
	EXPECT_EQ(state(), SIP_CORE_STATE_STARTING);
	ASSERT_EQ(sip_core_stop(core, generation()), SIP_CORE_RESULT_OK);
	ASSERT_TRUE(run([&] { return state() == SIP_CORE_STATE_IDLE; }, 5000));
}

TEST_F(ProductKamailio, StartFailingAtModulesLeavesRoomForANewCore)
{
	ASSERT_TRUE(kam.start());
	create("nosuch");
	ASSERT_NE(start("alice", kam.port()), SIP_CORE_RESULT_OK);
	EXPECT_EQ(state(), SIP_CORE_STATE_FAILED);
	ASSERT_EQ(sip_core_stop(core, generation()), SIP_CORE_RESULT_OK);
	ASSERT_TRUE(run([&] { return state() == SIP_CORE_STATE_IDLE; }));
	EXPECT_EQ(count(slurp(kam.log()), "REGISTER user=alice"), 0u);
	sip_core_destroy(&core);

	create();
	ASSERT_EQ(sip_core_baresip_backend_primary_register_v1(core, 0),
		  SIP_CORE_RESULT_OK);
	ASSERT_EQ(start("alice", kam.port()), SIP_CORE_RESULT_OK);
	ASSERT_TRUE(run([&] { return state() == SIP_CORE_STATE_RUNNING; }));
	EXPECT_EQ(count(slurp(kam.log()), "REGISTER user=alice"), 0u);
	ASSERT_EQ(sip_core_stop(core, generation()), SIP_CORE_RESULT_OK);
	ASSERT_TRUE(run([&] { return state() == SIP_CORE_STATE_IDLE; }, 5000));
}

TEST_F(ProductKamailio, SlotsSideBySideAcrossBothRealms)
{
	KamailioRegistrar sha;
	ASSERT_TRUE(kam.start());
	ASSERT_TRUE(sha.start({"WITH_SHA256"}));
	create();
	ASSERT_EQ(start("alice", kam.port()), SIP_CORE_RESULT_OK);
	ASSERT_TRUE(run([&] { return state() == SIP_CORE_STATE_RUNNING; }));
	for (uint32_t id = 2; id <= 10; id++)
		ASSERT_EQ(slot_set(id, "s" + std::to_string(id),
				   id % 2 ? sha.port() : kam.port()),
			  SIP_CORE_RESULT_OK)
			<< id;
	ASSERT_TRUE(run([&] {
		return slots_in({2, 3, 4, 5, 6, 7, 8, 9, 10}, 3);
	}));
	for (uint32_t id = 2; id <= 10; id++)
		EXPECT_EQ(slot(id).generation, run_gen) << id;

	ASSERT_EQ(sip_core_baresip_backend_account_remove_v1(core, run_gen, 5),
		  SIP_CORE_RESULT_OK);
	ASSERT_TRUE(run([&] { return unregistered(slurp(sha.log()), "s5"); }));
	loop.run_for(50);
	drain();
	EXPECT_EQ(state(), SIP_CORE_STATE_RUNNING);
	for (uint32_t id = 2; id <= 10; id++) {
		if (id == 5)
			continue;
		const std::string &log = slurp(id % 2 ? sha.log() : kam.log());
		EXPECT_FALSE(unregistered(log, "s" + std::to_string(id))) << id;
		EXPECT_EQ(slot(id).state, 3u) << id;
	}
	EXPECT_FALSE(unregistered(slurp(kam.log()), "alice"));
	ASSERT_EQ(sip_core_stop(core, generation()), SIP_CORE_RESULT_OK);
	ASSERT_TRUE(run([&] { return state() == SIP_CORE_STATE_IDLE; }, 5000));
}

TEST_F(ProductKamailio, PrimaryOffWithAccountOneAsASlot)
{
	ASSERT_TRUE(kam.start());
	create();
	ASSERT_EQ(sip_core_baresip_backend_primary_register_v1(core, 0),
		  SIP_CORE_RESULT_OK);
	ASSERT_EQ(start("alice", kam.port()), SIP_CORE_RESULT_OK);
	ASSERT_TRUE(run([&] { return state() == SIP_CORE_STATE_RUNNING; }));
	EXPECT_EQ(count(slurp(kam.log()), "REGISTER user=alice"), 0u);
	ASSERT_EQ(slot_set(1, "alice", kam.port()), SIP_CORE_RESULT_OK);
	ASSERT_TRUE(run([&] { return slots_in({1}, 3); }));
	EXPECT_EQ(slot(1).generation, run_gen);
	ASSERT_EQ(sip_core_stop(core, generation()), SIP_CORE_RESULT_OK);
	ASSERT_TRUE(run([&] { return state() == SIP_CORE_STATE_IDLE; }, 5000));
}

TEST_F(ProductKamailio, RefusedSlotsFailAloneTheOthersStayRegistered)
{
	ASSERT_TRUE(kam.start());
	create();
	ASSERT_EQ(start("alice", kam.port()), SIP_CORE_RESULT_OK);
	ASSERT_TRUE(run([&] { return state() == SIP_CORE_STATE_RUNNING; }));
	ASSERT_EQ(slot_set(2, "u403", kam.port()), SIP_CORE_RESULT_OK);
	ASSERT_EQ(slot_set(3, "u503", kam.port()), SIP_CORE_RESULT_OK);
	ASSERT_EQ(slot_set(4, "usilent", kam.port()), SIP_CORE_RESULT_OK);
	ASSERT_EQ(slot_set(5, "s5", kam.port()), SIP_CORE_RESULT_OK);
	ASSERT_EQ(slot_set(6, "s6", kam.port()), SIP_CORE_RESULT_OK);
	ASSERT_TRUE(run([&] {
		return slots_in({2, 3}, 4) && slots_in({5, 6}, 3);
	}));
	EXPECT_NE(slot(4).state, 4u);
	ASSERT_TRUE(run([&] { return slots_in({4}, 4); }, 40000, 500));
	EXPECT_TRUE(slots_in({5, 6}, 3));
	EXPECT_EQ(state(), SIP_CORE_STATE_RUNNING);
	ASSERT_EQ(sip_core_stop(core, generation()), SIP_CORE_RESULT_OK);
	ASSERT_TRUE(run([&] { return state() == SIP_CORE_STATE_IDLE; }, 5000));
}

} // namespace
} // namespace zt::test

namespace zt::test {
namespace {

void keep_note(const char *note, void *context)
{
	static_cast<std::vector<std::string> *>(context)->push_back(note);
}

// An outgoing call through the whole stack to a proxy that challenges
// the INVITE: the INVITE goes out again with the proxy credentials, as
// the wire trace shows, and the proxy accepts them. Each INVITE attempt
// notes its routing outcome (no core is attached to internal routing).
TEST_F(ProductKamailio, ChallengedInviteIsSentAgainWithProxyCredentials)
{
	std::vector<std::string> notes;
	sip_core_baresip_registration_failure_handler(keep_note, &notes);
	struct Removal {
		std::vector<std::string> *notes;
		~Removal()
		{
			sip_core_baresip_registration_failure_handler(nullptr,
								      notes);
		}
	} removal{&notes};

	ASSERT_TRUE(kam.start({"WITH_INVITE_AUTH"}));
	create();
	ASSERT_EQ(start("alice", kam.port()), SIP_CORE_RESULT_OK);
	ASSERT_TRUE(run([&] { return state() == SIP_CORE_STATE_RUNNING; }));

	const std::string trace_path = (dir / "trace").string();
	const int fd =
		::open(trace_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(sip_core_baresip_z003_trace_fd_set(fd), 0);

	const std::string target = "200";
	uint64_t call_id = 0;
	ASSERT_EQ(sip_core_call_dial(
			  core, generation(),
			  reinterpret_cast<const uint8_t *>(target.data()),
			  static_cast<uint32_t>(target.size()),
			  SIP_CORE_DIAL_POLICY_REQUIRED, &call_id),
		  SIP_CORE_RESULT_OK);
	EXPECT_TRUE(run([&] {
		return slurp(kam.log()).find("INVITE authorized user=alice") !=
		       std::string::npos;
	}));
	const std::string ruri = "ruri=sip:200@127.0.0.1:" +
				 std::to_string(kam.port());
	EXPECT_NE(slurp(kam.log()).find(ruri), std::string::npos);
	EXPECT_TRUE(run([&] {
		sip_core_call_snapshot_v1_t s{};
		s.struct_size = sizeof(s);
		s.abi_version = 1;
		return sip_core_call_snapshot(core, &s) == SIP_CORE_RESULT_OK &&
		       (s.state == SIP_CORE_CALL_STATE_ENDED ||
			s.state == SIP_CORE_CALL_STATE_FAILED);
	}));

	EXPECT_EQ(sip_core_baresip_z003_trace_fd_set(-1), 0);
	const std::string trace = slurp(trace_path);
	::close(fd);
	std::vector<std::string> invites;
	std::istringstream in(trace);
	for (std::string line; std::getline(in, line);)
		if (line.find(" TX INVITE ") != std::string::npos ||
		    line.find(" RX SIP/2.0 407 ") != std::string::npos ||
		    line.find(" RX SIP/2.0 486 ") != std::string::npos)
			invites.push_back(line);
	ASSERT_EQ(invites.size(), 4u) << trace;
	EXPECT_EQ(invites[0].find("Auth=proxy"), std::string::npos);
	EXPECT_NE(invites[1].find(" RX SIP/2.0 407 "), std::string::npos);
	EXPECT_NE(invites[2].find(" TX INVITE "), std::string::npos);
	EXPECT_NE(invites[2].find("Auth=proxy"), std::string::npos);
	EXPECT_NE(invites[3].find(" RX SIP/2.0 486 "), std::string::npos);
	const auto route_out =
		std::count_if(notes.begin(), notes.end(), [](const auto &n) {
			return n.rfind("ROUTE_OUT ", 0) == 0;
		});
	EXPECT_EQ(route_out, 1);
	// The note ends with the learned address's age and source.
	EXPECT_NE(std::find_if(notes.begin(), notes.end(),
			       [](const auto &n) {
				       return n.rfind("ROUTE_OUT net=N "
						      "reason=NO_CORE age=",
						      0) == 0;
			       }),
		  notes.end());
}

} // namespace
} // namespace zt::test
