// Creation checks in their order, the configuration text (byte for byte,
// key by key and parsed back by the library's own reader) and the account
// address.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "backend_fixture.hpp"
#include "desktop_text.hpp"

extern "C" {
#include <baresip.h>
}

namespace zt::test {
namespace {

// One set of arguments for the create call. The records are held by value so a case can damage its
// own copy, and each with_ flag decides whether run_create passes the address of a record or null.
// Tests fill the first five members by position; the rest keep their defaults, so NAT and
// allocator stay out unless a case turns them on.
struct Inputs {
	ScriptedLibrary *lib;
	sip_core_baresip_api_v1_t api;
	sip_core_baresip_call_api_v1_t call_api;
	sip_core_baresip_media_nat_config_v1_t nat;
	sip_core_baresip_audio_config_v1_t audio;
	sip_core_allocator_v1_t allocator{};
	bool with_api = true, with_call_api = true, with_nat = false,
	     with_audio = true, with_allocator = false, with_owner = true,
	     with_out_ops = true, with_out_call_ops = true,
	     with_out_context = true;
};

// Does nothing, but creation refuses a null handler (case no_owner_handler), so a real function
// has to be passed.
void owner(void *)
{}

struct Outcome {
	sip_core_result_t result;
	sip_core_backend_ops_v1_t ops;
	sip_core_backend_call_ops_v1_t call_ops;
	void *context;
};

// Calls create once and returns everything it wrote. An output whose flag is off is passed as null
// and keeps its fill pattern in the returned record.
Outcome run_create(Inputs &in)
{
	Outcome o{};
	// Filled with a non-zero pattern so that zeroes found later prove the call cleared the record,
	// rather than never having touched it.
	std::memset(&o.ops, 0xA5, sizeof(o.ops));
	std::memset(&o.call_ops, 0xA5, sizeof(o.call_ops));
	// Any non-null address will do; it is not dereferenced, it only makes a null written by the
	// call visible.
	o.context = &o;
	o.result = sip_core_baresip_backend_create_with_calls_and_media_v1(
		in.with_api ? &in.api : nullptr,
		in.with_call_api ? &in.call_api : nullptr,
		in.with_nat ? &in.nat : nullptr,
		in.with_audio ? &in.audio : nullptr,
		in.with_allocator ? &in.allocator : nullptr,
		in.with_owner ? owner : nullptr, nullptr,
		in.with_out_ops ? &o.ops : nullptr,
		in.with_out_call_ops ? &o.call_ops : nullptr,
		in.with_out_context ? &o.context : nullptr);
	return o;
}

// Overwrites one function pointer in a table with null, found by position so that no member needs
// naming. Works only where the operations lie side by side from offset first, each the size of one
// function pointer: with 8-byte pointers, index 2 clears bytes first + 16 to first + 23.
template <typename Table>
void clear_operation(Table &t, size_t first, size_t index)
{
	void (*none)(void) = nullptr;
	std::memcpy(reinterpret_cast<uint8_t *>(&t) + first +
			    index * sizeof(none),
		    &none, sizeof(none));
}

// One way to spoil otherwise valid inputs, and the result create must then give.
struct CreateCase {
	const char *name;
	std::function<void(Inputs &)> mutate;
	sip_core_result_t expected;
};

// Stands for exhausted memory. If creation gets as far as allocating, the result is -5, which
// tells that path apart from the -1 of a refused argument.
void *failing_allocate(void *, size_t)
{
	return nullptr;
}
void plain_deallocate(void *, void *memory, size_t)
{
	std::free(memory);
}

// Writes a name into a 32-byte field; the field must really have that room. The bytes after a
// short name become zero, as creation requires. The size keeps the full length even when the copy
// is cut, so a 32-byte name gives size 32 and a field with no zero byte left.
void set_name(uint8_t *field, uint32_t &size, const std::string &name)
{
	std::memset(field, 0, 32);
	// A fixed-size name field, not a C string: no terminator wanted.
	// NOLINTNEXTLINE(bugprone-not-null-terminated-result)
	std::memcpy(field, name.data(), std::min<size_t>(name.size(), 32));
	size = static_cast<uint32_t>(name.size());
}

// Builds the table of refusals. Malformed arguments expect -1, unset verification flags mostly -6
// (dial ownership is -1), a failed allocation -5. The cases with two defects pin the order of the
// checks, so moving a check in the library can break them even when each single defect is still
// caught.
std::vector<CreateCase> create_cases()
{
	std::vector<CreateCase> c = {
		{"no_out_ops", [](Inputs &i) { i.with_out_ops = false; }, -1},
		{"no_out_context",
		 [](Inputs &i) { i.with_out_context = false; }, -1},
		{"call_table_without_out_call_ops",
		 [](Inputs &i) { i.with_out_call_ops = false; }, -1},
		{"no_call_table",
		 [](Inputs &i) {
			 // Both the call table and its output are left out, so the refusal can't come from one
			 // being given without the other.
			 i.with_call_api = false;
			 i.with_out_call_ops = false;
		 },
		 -1},
		{"no_api", [](Inputs &i) { i.with_api = false; }, -1},
		{"no_owner_handler", [](Inputs &i) { i.with_owner = false; },
		 -1},
		{"api_size", [](Inputs &i) { i.api.struct_size = 248; }, -1},
		{"api_version", [](Inputs &i) { i.api.abi_version = 1; }, -1},
		{"runtime_activation_2",
		 [](Inputs &i) { i.api.runtime_activation_verified = 2; }, -1},
		{"api_reserved", [](Inputs &i) { i.api.reserved[2] = 1; }, -1},
		{"call_api_size",
		 [](Inputs &i) { i.call_api.struct_size = 152; }, -1},
		{"call_api_version",
		 [](Inputs &i) { i.call_api.abi_version = 3; }, -1},
		{"dial_ownership_0",
		 [](Inputs &i) { i.call_api.dial_ownership_verified = 0; }, -1},
		{"nat_mode_3",
		 [](Inputs &i) {
			 // A NAT record is only passed when with_nat is set; without this line the bad mode
			 // would never reach the library and creation would succeed.
			 i.with_nat = true;
			 i.nat.mode = 3;
		 },
		 -1},
		{"nat_host_trailing_dot",
		 [](Inputs &i) {
			 i.with_nat = true;
			 i.nat = media_nat(1, "stun.example.", 3478, 30, 0);
		 },
		 -1},
		{"nat_host_leading_dash",
		 [](Inputs &i) {
			 i.with_nat = true;
			 i.nat = media_nat(1, "-stun.example", 3478, 30, 0);
		 },
		 -1},
		{"nat_host_underscore",
		 [](Inputs &i) {
			 i.with_nat = true;
			 i.nat = media_nat(1, "stun_x.example", 3478, 30, 0);
		 },
		 -1},
		{"nat_host_254",
		 [](Inputs &i) {
			 i.with_nat = true;
			 i.nat = media_nat(1, std::string(254, 'a'), 3478, 30,
					   0);
		 },
		 -1},
		{"nat_byte_after_host",
		 [](Inputs &i) {
			 i.with_nat = true;
			 // The host from the base inputs, stun.example.net, is 16 bytes long, so index 200
			 // lies in the unused tail, which has to be all zero.
			 i.nat.stun_host[200] = 'x';
		 },
		 -1},
		{"nat_port_0",
		 [](Inputs &i) {
			 i.with_nat = true;
			 i.nat.stun_port = 0;
		 },
		 -1},
		{"nat_rtp_timeout_0",
		 [](Inputs &i) {
			 i.with_nat = true;
			 i.nat.rtp_timeout_seconds = 0;
		 },
		 -1},
		{"nat_rtp_timeout_3601",
		 [](Inputs &i) {
			 i.with_nat = true;
			 // One above the largest accepted value: ConfigParsed creates a backend with 3600, and
			 // likewise with 1 against the 0 refused above.
			 i.nat.rtp_timeout_seconds = 3601;
		 },
		 -1},
		{"nat_pinhole_2",
		 [](Inputs &i) {
			 i.with_nat = true;
			 i.nat.natpinhole = 2;
		 },
		 -1},
		{"nat_reserved",
		 [](Inputs &i) {
			 i.with_nat = true;
			 i.nat.reserved[1] = 1;
		 },
		 -1},
		{"audio_missing", [](Inputs &i) { i.with_audio = false; }, -1},
		{"audio_16000", [](Inputs &i) { i.audio.sample_rate = 16000; },
		 -1},
		{"audio_upper_case_module",
		 [](Inputs &i) {
			 set_name(i.audio.module_name, i.audio.module_name_size,
				  "Pulse");
		 },
		 -1},
		{"audio_32_byte_name",
		 [](Inputs &i) {
			 // Fills the whole field, leaving no room for a zero after the name.
			 set_name(i.audio.player_name, i.audio.player_name_size,
				  std::string(32, 'p'));
		 },
		 -1},
		{"audio_name_not_terminated",
		 [](Inputs &i) { i.audio.source_name[5] = 'x'; }, -1},
		{"audio_ptime_10",
		 [](Inputs &i) { i.audio.packet_time_ms = 10; }, -1},
		{"audio_two_channels", [](Inputs &i) { i.audio.channels = 2; },
		 -1},
		{"audio_reserved", [](Inputs &i) { i.audio.reserved[6] = 1; },
		 -1},
		{"credential_wipe_0",
		 [](Inputs &i) { i.api.credential_wipe_verified = 0; }, -6},
		{"busy_lifecycle_0",
		 [](Inputs &i) { i.call_api.busy_lifecycle_verified = 0; }, -6},
		{"busy_action_0",
		 [](Inputs &i) { i.call_api.busy_action_verified = 0; }, -6},
		{"call_mode_2", [](Inputs &i) { i.call_api.call_mode = 2; },
		 -6},
		{"allocator_half",
		 [](Inputs &i) {
			 // Had creation called this allocator, the result would be -5. Expecting -1 shows that
			 // a missing deallocate is noticed before any memory is asked for.
			 i.with_allocator = true;
			 i.allocator = {failing_allocate, nullptr, nullptr};
		 },
		 -1},
		{"allocation_fails",
		 [](Inputs &i) {
			 // A complete pair passes the allocator check, so the null from the allocation itself
			 // is what gets reported.
			 i.with_allocator = true;
			 i.allocator = {failing_allocate, plain_deallocate,
					nullptr};
		 },
		 -5},
		// Two defects: the earlier check decides.
		{"api_reserved_and_credential_wipe",
		 [](Inputs &i) {
			 i.api.reserved[0] = 1;
			 i.api.credential_wipe_verified = 0;
		 },
		 -1},
		{"bad_nat_and_call_mode",
		 [](Inputs &i) {
			 // Mode 0 is not a way to say "no NAT" inside a record; that is said by passing a null
			 // record, as ConfigParsed does.
			 i.with_nat = true;
			 i.nat.mode = 0;
			 i.call_api.call_mode = 0;
		 },
		 -1},
		{"credential_wipe_and_half_allocator",
		 [](Inputs &i) {
			 // The half allocator alone gives -1, so -6 here means the verification flag is looked
			 // at before the allocator.
			 i.api.credential_wipe_verified = 0;
			 i.with_allocator = true;
			 i.allocator = {failing_allocate, nullptr, nullptr};
		 },
		 -6},
	};
	// One case for each of 26 consecutive operations starting at dbg_disable. The bound must
	// follow the table: too low leaves operations unchecked, too high writes over whatever comes
	// after them. The index is captured by value because the lambda runs long after the loop has
	// ended.
	for (size_t n = 0; n < 26; ++n)
		c.push_back({"api_operation_missing",
			     [n](Inputs &i) {
				     clear_operation(
					     i.api,
					     offsetof(sip_core_baresip_api_v1_t,
						      dbg_disable),
					     n);
			     },
			     -1});
	// The same for the 16 operations from call_dial on. These cases share one name, so a failure
	// trace doesn't tell which index it was.
	for (size_t n = 0; n < 16; ++n)
		c.push_back(
			{"call_operation_missing",
			 [n](Inputs &i) {
				 clear_operation(
					 i.call_api,
					 offsetof(sip_core_baresip_call_api_v1_t,
						  call_dial),
					 n);
			 },
			 -1});
	return c;
}

TEST(BackendCreate, EachCheckRefusesAndLeavesTheOutRecordsZeroed)
{
	ScriptedLibrary lib;
	const sip_core_backend_ops_v1_t zero_ops{};
	const sip_core_backend_call_ops_v1_t zero_call_ops{};
	for (const CreateCase &c : create_cases()) {
		SCOPED_TRACE(c.name);
		// Built afresh for each case, so no defect carries over to the next. The NAT record is
		// valid but stays unused until a case sets with_nat.
		Inputs in{&lib, lib.api(), lib.call_api(),
			  media_nat(2, "stun.example.net", 3478, 30, 1),
			  desktop_audio()};
		c.mutate(in);
		const Outcome o = run_create(in);
		EXPECT_EQ(c.expected, o.result);
		// An output that wasn't passed still holds the fill pattern, so it can't be compared with
		// zero.
		if (in.with_out_ops) {
			EXPECT_EQ(0, std::memcmp(&o.ops, &zero_ops,
						 sizeof(zero_ops)));
		}
		if (in.with_out_call_ops) {
			EXPECT_EQ(0, std::memcmp(&o.call_ops, &zero_call_ops,
						 sizeof(zero_call_ops)));
		}
		if (in.with_out_context) {
			EXPECT_EQ(nullptr, o.context);
		}
	}
	// The scripted library is shared by all cases, so one check at the end shows that no refused
	// creation called into it.
	EXPECT_TRUE(lib.calls.empty());
}

// Checks the tables and the fresh state of the backend after a good creation, with no core
// involved.
TEST(BackendCreate, SuccessGivesTheBackendAndCallOperations)
{
	ScriptedLibrary lib;
	Inputs in{&lib, lib.api(), lib.call_api(), {}, desktop_audio()};
	Outcome o = run_create(in);
	ASSERT_EQ(0, o.result);
	EXPECT_EQ(48u, o.ops.struct_size);
	EXPECT_EQ(1u, o.ops.abi_version);
	EXPECT_NE(nullptr, o.ops.start);
	EXPECT_NE(nullptr, o.ops.request_stop);
	EXPECT_NE(nullptr, o.ops.destroy);
	EXPECT_EQ(72u, o.call_ops.struct_size);
	EXPECT_EQ(sip_core_baresip_backend_product_dial_owned_v1,
		  o.call_ops.call_dial);
	auto *b = static_cast<sip_core_baresip_backend_t *>(o.context);
	ASSERT_NE(nullptr, b);
	EXPECT_EQ(0u, b->phase);
	EXPECT_EQ(1u, b->finalizer_done);
	// No core has taken over the context here, so the test has to destroy it itself. The backend
	// was never started, and neither creating nor destroying it may call the library.
	o.ops.destroy(o.context);
	EXPECT_TRUE(lib.calls.empty());
}

// Counts blocks and checks that each comes back wiped.
struct CheckingAllocator {
	int live = 0;
	// Counts blocks, not bytes: the scan stops at the first non-zero byte.
	int dirty = 0;
	static void *allocate(void *c, size_t size)
	{
		static_cast<CheckingAllocator *>(c)->live++;
		return std::malloc(size);
	}
	static void deallocate(void *c, void *memory, size_t size)
	{
		auto *self = static_cast<CheckingAllocator *>(c);
		self->live--;
		// The scan has to come before the free, since the block can't be read afterwards. It
		// covers the size the caller reports.
		const auto *p = static_cast<const uint8_t *>(memory);
		for (size_t i = 0; i < size; ++i)
			if (p[i] != 0) {
				self->dirty++;
				break;
			}
		std::free(memory);
	}
};

// Backend and core share one checking allocator, and a password is set and a run started first, so
// there is something to wipe. The inner scope ends the scripted library before the counts are
// read.
TEST(BackendCreate, EveryBlockIsWipedBeforeItIsFreed)
{
	ReLoop loop;
	tmr_test_clock_enable(1000);
	CheckingAllocator checker;
	const sip_core_allocator_v1_t alloc{CheckingAllocator::allocate,
					    CheckingAllocator::deallocate,
					    &checker};
	{
		ScriptedLibrary lib;
		auto api = lib.api();
		auto call_api = lib.call_api();
		auto audio = desktop_audio();
		sip_core_backend_ops_v1_t ops{};
		sip_core_backend_call_ops_v1_t call_ops{};
		void *ctx = nullptr;
		ASSERT_EQ(
			0,
			sip_core_baresip_backend_create_with_calls_and_media_v1(
				&api, &call_api, nullptr, &audio, &alloc, owner,
				nullptr, &ops, &call_ops, &ctx));
		sip_core_t *core = nullptr;
		ASSERT_EQ(0, sip_core_create_internal_with_calls(
				     1, &ops, &call_ops, ctx, &alloc, &core));
		AccountInput in;
		const auto a = in.account();
		const auto s = in.secret();
		ASSERT_EQ(0, sip_core_account_set(core, 0, &a, &s));
		uint64_t g = 0;
		ASSERT_EQ(0, sip_core_start(core, 0, &g));
		// One block for the backend and one for the core. Destroying the core releases both, so
		// the context isn't destroyed separately.
		EXPECT_EQ(2, checker.live);
		// Destroyed in the middle of a run: both blocks go.
		sip_core_destroy(&core);
	}
	EXPECT_EQ(0, checker.live);
	EXPECT_EQ(0, checker.dirty);
	tmr_test_clock_disable();
}

// --- configuration text ---------------------------------------------------

std::string config_of(void *context)
{
	auto *b = static_cast<sip_core_baresip_backend_t *>(context);
	return std::string(reinterpret_cast<const char *>(b->config),
			   b->config_size);
}

TEST(BackendConfig, DesktopPresetIsExactly342Bytes)
{
	ScriptedLibrary lib;
	Inputs in{&lib, lib.api(), lib.call_api(), {}, desktop_audio()};
	Outcome o = run_create(in);
	ASSERT_EQ(0, o.result);
	const std::string expected = kDesktopText;
	// Pins the length of the reference text itself, so an accidental edit there is noticed too.
	ASSERT_EQ(342u, expected.size());
	EXPECT_EQ(expected, config_of(o.context));
	o.ops.destroy(o.context);
}

// One configuration to generate. With audio false the three names are unused, and with nat_mode 0
// so is rtp_timeout.
struct ConfigCase {
	const char *name;
	bool audio;
	std::string module, source, player;
	uint32_t nat_mode; // 0 none
	uint32_t rtp_timeout;
};

// Splits text in which every line, the last included, ends in a newline. "a\nb\n" gives a and b,
// with no empty entry at the end.
std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> out;
	size_t at = 0;
	while (at < text.size()) {
		const size_t nl = text.find('\n', at);
		out.push_back(text.substr(at, nl - at));
		at = nl + 1;
	}
	return out;
}

class ConfigParsed : public ::testing::TestWithParam<ConfigCase> {
      protected:
	void TearDown() override
	{
		// Parsing leaves the configuration in state shared by the whole library, so it is closed
		// after each case, even one that stopped at a failed assertion.
		conf_close();
	}
};

TEST_P(ConfigParsed, KeysInOrderAndParsedBackByTheLibrary)
{
	const ConfigCase &c = GetParam();
	ScriptedLibrary lib;
	Inputs in{&lib, lib.api(), lib.call_api(),
		  media_nat(c.nat_mode, "stun.example.net", 3478, c.rtp_timeout,
			    0),
		  desktop_audio()};
	// media_nat fills a record even for mode 0; this keeps such a record from being passed.
	in.with_nat = c.nat_mode != 0;
	set_name(in.audio.module_name, in.audio.module_name_size, c.module);
	set_name(in.audio.source_name, in.audio.source_name_size, c.source);
	set_name(in.audio.player_name, in.audio.player_name_size, c.player);
	Outcome o{};
	if (c.audio) {
		o = run_create(in);
	}
	else {
		// Creation with media refuses a null audio record, so a backend without audio goes through
		// the entry point that has no audio parameter.
		o.result =
			sip_core_baresip_backend_create_with_calls_and_media_nat_v1(
				&in.api, &in.call_api,
				in.with_nat ? &in.nat : nullptr, nullptr, owner,
				nullptr, &o.ops, &o.call_ops, &o.context);
	}
	ASSERT_EQ(0, o.result);
	const std::string text = config_of(o.context);
	o.ops.destroy(o.context);
	ASSERT_FALSE(text.empty());
	EXPECT_EQ('\n', text.back());

	// Only audio without NAT gets the short form. The case no_audio_no_nat still expects the stun
	// and ice modules.
	const bool plain = c.audio && c.nat_mode == 0;
	std::vector<std::string> want = {"sip_transports udp",
					 "sip_trans_def udp", "net_af ipv4"};
	if (plain) {
		want.push_back("module g711.so");
	}
	else {
		want.insert(want.end(), {"dns_getaddrinfo yes",
					 "module g711.so", "module stun.so",
					 "module ice.so", "ice_policy all"});
	}
	want.push_back("rtp_timeout " +
		       std::to_string(c.nat_mode ? c.rtp_timeout : 0));
	if (c.audio) {
		want.insert(want.end(),
			    {"module " + c.module + ".so", "call_accept yes",
			     "audio_source " + c.source + ",default",
			     "audio_player " + c.player + ",default"});
	}
	else {
		want.insert(want.end(),
			    {"call_accept yes", "audio_source z006sine,1000",
			     "audio_player z006null,discard"});
	}
	want.insert(want.end(), {"ausrc_srate 8000", "auplay_srate 8000",
				 "ausrc_channels 1", "auplay_channels 1",
				 "ausrc_format s16", "auplay_format s16",
				 "auenc_format s16", "audec_format s16",
				 "audio_telev_pt 101"});
	// The short form has the same DNS line as the other, but at the very end instead of before the
	// modules.
	if (plain)
		want.push_back("dns_getaddrinfo yes");
	// Comparing whole vectors catches a missing, extra or moved line, not just a wrong value.
	EXPECT_EQ(want, lines_of(text));

	ASSERT_EQ(0, conf_configure_buf(
			     reinterpret_cast<const uint8_t *>(text.data()),
			     text.size()));
	const config *cfg = conf_config();
	EXPECT_EQ(cfg->sip.transports, 1u << SIP_TRANSP_UDP);
	EXPECT_EQ(cfg->sip.transp, SIP_TRANSP_UDP);
	EXPECT_EQ(cfg->net.af, AF_INET);
	EXPECT_TRUE(cfg->net.use_getaddrinfo);
	EXPECT_TRUE(cfg->call.accept);
	EXPECT_EQ(cfg->avt.rtp_timeout, c.nat_mode ? c.rtp_timeout : 0u);
	// The parser splits the value at the comma: "pulse,default" becomes module pulse and device
	// default.
	EXPECT_STREQ(cfg->audio.src_mod,
		     c.audio ? c.source.c_str() : "z006sine");
	EXPECT_STREQ(cfg->audio.src_dev, c.audio ? "default" : "1000");
	EXPECT_STREQ(cfg->audio.play_mod,
		     c.audio ? c.player.c_str() : "z006null");
	EXPECT_STREQ(cfg->audio.play_dev, c.audio ? "default" : "discard");
	EXPECT_EQ(cfg->audio.srate_src, 8000u);
	EXPECT_EQ(cfg->audio.srate_play, 8000u);
	EXPECT_EQ(cfg->audio.channels_src, 1u);
	EXPECT_EQ(cfg->audio.channels_play, 1u);
	EXPECT_EQ(cfg->audio.src_fmt, AUFMT_S16LE);
	EXPECT_EQ(cfg->audio.play_fmt, AUFMT_S16LE);
	EXPECT_EQ(cfg->audio.enc_fmt, AUFMT_S16LE);
	EXPECT_EQ(cfg->audio.dec_fmt, AUFMT_S16LE);
	EXPECT_EQ(cfg->audio.telev_pt, 101u);
}

// The "names" case uses digits, a dash and an underscore, which module names may contain. The case
// names become test name suffixes, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
	Settings, ConfigParsed,
	::testing::Values(
		ConfigCase{"desktop", true, "pulse", "pulse", "pulse", 0, 0},
		ConfigCase{"names", true, "aufile", "mic-in_2", "spk_9", 0, 0},
		ConfigCase{"stun_rtp_1", true, "pulse", "pulse", "pulse", 1, 1},
		ConfigCase{"ice_rtp_3600", true, "pulse", "pulse", "pulse", 2,
			   3600},
		ConfigCase{"no_audio_ice", false, "", "", "", 2, 30},
		ConfigCase{"no_audio_no_nat", false, "", "", "", 0, 0}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace zt::test
