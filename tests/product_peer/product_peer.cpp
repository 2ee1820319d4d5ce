// One product instance (core, backend and feature layer over the
// project's stack, desktop preset with WAV files for the sound devices)
// as a separate process for tests: feature state is process-wide, so two
// parties of a transfer need two processes. Driven by line commands on
// stdin, printing what happens on stdout.
//
//   product_peer --dir DIR
//
// DIR receives the microphone file (silence) and the speaker file.
// The main loop runs on the virtual clock, moved on 20 ms for every 5 ms
// of real time (so that the peers' real-time answers meet the stack's
// timers); "advance" jumps it further.
//
// Commands (each answered "OK <command> <result>"):
//   register LOGIN PORT   account LOGIN on the registrar 127.0.0.1:PORT,
//                         started; "STATE <n>" lines follow
//   dial NUMBER | accept | hangup | mute 0|1
//   blind NUMBER          blind transfer of the current call
//   advance MS            moves the virtual clock on
//   snapshot              prints "CALL ..." and "BTR1 ..." now
//   quit
// Unprompted lines: "READY", "STATE <core state>", "CALL state=<n>
// id=<call id>" on every change of the current call, "BTR1 direction=%u
// phase=%u code=%u user=%s by=%s" on every publication, "NOTE <line>" for
// every line of the note channel.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <re.h>
#include <zintaro/sip_core.h>

#include "desktop_core.hpp"
#include "sip_core_baresip_api.h"
#include "sip_core_baresip_backend.h"

namespace {

sip_core_t *core;
uint64_t run_gen;
std::string login, password = "zt-test-password", server = "127.0.0.1";
uint32_t last_state = UINT32_MAX;
uint64_t last_call = UINT64_MAX, last_revision;
uint32_t last_call_state = UINT32_MAX;

void out(const std::string &line)
{
	std::fputs((line + "\n").c_str(), stdout);
	std::fflush(stdout);
}

void on_note(const char *line, void *)
{
	out(std::string("NOTE ") + line);
}

sip_core_snapshot_v1_t core_snapshot()
{
	sip_core_snapshot_v1_t s{};
	s.struct_size = sizeof(s);
	s.abi_version = 1;
	(void)sip_core_snapshot(core, &s);
	return s;
}

sip_core_call_snapshot_v1_t call_snapshot()
{
	sip_core_call_snapshot_v1_t s{};
	s.struct_size = sizeof(s);
	s.abi_version = 1;
	(void)sip_core_call_snapshot(core, &s);
	return s;
}

uint32_t u32(const uint8_t *p)
{
	return p[0] | p[1] << 8 | p[2] << 16 |
	       static_cast<uint32_t>(p[3]) << 24;
}

uint64_t u64(const uint8_t *p)
{
	return u32(p) | static_cast<uint64_t>(u32(p + 4)) << 32;
}

void print_btr1()
{
	uint8_t s[256];
	sip_core_baresip_blind_snapshot(s);
	const uint32_t ulen = u32(s + 56) <= 64 ? u32(s + 56) : 0;
	const uint32_t blen = u32(s + 60) <= 128 ? u32(s + 60) : 0;
	char line[320];
	(void)std::snprintf(line, sizeof(line),
			    "BTR1 direction=%u phase=%u code=%u user=%.*s "
			    "by=%.*s",
			    u32(s + 8), u32(s + 12), u32(s + 16),
			    static_cast<int>(ulen), s + 64,
			    static_cast<int>(blen), s + 128);
	out(line);
}

void print_call(const sip_core_call_snapshot_v1_t &c)
{
	out("CALL state=" + std::to_string(c.state) +
	    " id=" + std::to_string(c.call_id));
}

// Events are drained (the runtime would); changes are printed.
void observe()
{
	sip_core_event_v1_t e{};
	e.struct_size = sizeof(e);
	e.abi_version = 1;
	while (sip_core_next_event(core, &e) == SIP_CORE_RESULT_OK) {
	}
	sip_core_call_event_v1_t ce{};
	ce.struct_size = sizeof(ce);
	ce.abi_version = 1;
	while (sip_core_call_next_event(core, &ce) == SIP_CORE_RESULT_OK) {
	}
	const sip_core_snapshot_v1_t s = core_snapshot();
	if (s.state != last_state) {
		last_state = s.state;
		out("STATE " + std::to_string(s.state));
	}
	const sip_core_call_snapshot_v1_t c = call_snapshot();
	if (c.state != last_call_state || c.call_id != last_call) {
		last_call_state = c.state;
		last_call = c.call_id;
		print_call(c);
	}
	uint8_t b[256];
	sip_core_baresip_blind_snapshot(b);
	if (u64(b + 24) != last_revision) {
		last_revision = u64(b + 24);
		print_btr1();
	}
}

const uint8_t *bytes(const std::string &s)
{
	return reinterpret_cast<const uint8_t *>(s.data());
}

int command(const std::string &line, bool *quit)
{
	const size_t sp = line.find(' ');
	const std::string cmd = line.substr(0, sp);
	const std::string arg = sp == std::string::npos ? ""
							: line.substr(sp + 1);
	const sip_core_call_snapshot_v1_t c = call_snapshot();
	if (cmd == "register") {
		const size_t space = arg.find(' ');
		if (space == std::string::npos)
			return EINVAL;
		login = arg.substr(0, space);
		sip_core_account_v1_t a{};
		a.struct_size = sizeof(a);
		a.abi_version = 1;
		a.login = {bytes(login), static_cast<uint32_t>(login.size())};
		a.server = {bytes(server),
			    static_cast<uint32_t>(server.size())};
		a.port = static_cast<uint32_t>(std::stoul(arg.substr(space)));
		a.transport = 1;
		sip_core_secret_v1_t s{};
		s.struct_size = sizeof(s);
		s.abi_version = 1;
		s.password = {bytes(password),
			      static_cast<uint32_t>(password.size())};
		const uint64_t generation = core_snapshot().generation;
		int r = sip_core_account_set(core, generation, &a, &s);
		if (r == 0)
			r = sip_core_start(core, generation, &run_gen);
		return r;
	}
	if (cmd == "dial") {
		uint64_t id = 0;
		return sip_core_call_dial(core, run_gen, bytes(arg),
					  static_cast<uint32_t>(arg.size()),
					  SIP_CORE_DIAL_POLICY_REQUIRED, &id);
	}
	if (cmd == "accept")
		return sip_core_call_accept(core, c.runtime_generation,
					    c.call_id);
	if (cmd == "hangup")
		return sip_core_call_hangup(core, c.runtime_generation,
					    c.call_id);
	if (cmd == "mute")
		return sip_core_call_set_muted(core, c.runtime_generation,
					       c.call_id, arg == "1" ? 1 : 0);
	if (cmd == "blind")
		return sip_core_baresip_blind_start(
			c.runtime_generation, c.call_id, bytes(arg),
			static_cast<uint32_t>(arg.size()));
	if (cmd == "advance") {
		tmr_test_clock_advance(std::stoull(arg));
		return 0;
	}
	if (cmd == "snapshot") {
		print_call(c);
		print_btr1();
		return 0;
	}
	if (cmd == "quit") {
		*quit = true;
		return 0;
	}
	return EINVAL;
}

} // namespace

int main(int argc, char **argv)
{
	std::string dir;
	for (int i = 1; i + 1 < argc; i += 2)
		if (std::strcmp(argv[i], "--dir") == 0)
			dir = argv[i + 1];
	if (dir.empty()) {
		std::fputs("usage: product_peer --dir DIR\n", stderr);
		return 2;
	}
	zt::test::write_wav(dir + "/tx.wav", 0, 2);
	setenv("QUORVANEX_AUDIO", "aufile", 1);
	setenv("QUORVANEX_AUDIO_INPUT", (dir + "/tx.wav").c_str(), 1);
	setenv("QUORVANEX_AUDIO_OUTPUT", (dir + "/rx.wav").c_str(), 1);

	zt::test::ReLoop loop;
	if (!loop.ok())
		return 1;
	tmr_test_clock_enable(1000000);
	const auto audio = zt::test::desktop_audio("pulse");
	if (sip_core_baresip_product_create_with_media_v1(
		    nullptr, &audio, nullptr, [](void *) {}, nullptr, &core) !=
	    SIP_CORE_RESULT_OK)
		return 1;
	sip_core_baresip_internal_attach(
		core, [](void *) {}, nullptr);
	sip_core_baresip_registration_failure_handler(on_note, nullptr);
	(void)fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK);
	out("READY");

	std::string pending;
	bool quit = false;
	while (!quit) {
		loop.run_for(5);
		tmr_test_clock_advance(20);
		observe();
		char buf[512];
		const ssize_t n = ::read(STDIN_FILENO, buf, sizeof(buf));
		if (n == 0)
			break;
		if (n > 0)
			pending.append(buf, static_cast<size_t>(n));
		size_t nl;
		while (!quit &&
		       (nl = pending.find('\n')) != std::string::npos) {
			const std::string line = pending.substr(0, nl);
			pending.erase(0, nl + 1);
			const int r = command(line, &quit);
			out("OK " + line.substr(0, line.find(' ')) + " " +
			    std::to_string(r));
		}
	}
	sip_core_baresip_internal_attach(nullptr, nullptr, nullptr);
	sip_core_baresip_registration_failure_handler(nullptr, nullptr);
	sip_core_destroy(&core);
	loop.run_for(10);
	tmr_test_clock_disable();
	return 0;
}
