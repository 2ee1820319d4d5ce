// Tests that run the product core on the desktop audio preset against
// kamailio, with WAV files in place of the sound devices (the audio
// routing interposer reads QUORVANEX_AUDIO=aufile and its input/output
// paths): the audio record, a WAV writer and the common fixture.
#pragma once

#include <gtest/gtest.h>

#include <sanitizer/lsan_interface.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <re.h>

#include "core_fixture.hpp"
#include "kamailio_registrar.hpp"
#include "re_loop.hpp"
#include "sip_core_baresip_api.h"
#include "sip_core_baresip_backend.h"

namespace zt::test {

// The runtime's desktop audio record: module, source and player "pulse",
// 8000 Hz, 20 ms, mono, s16.
inline sip_core_baresip_audio_config_v1_t desktop_audio(const char *module)
{
	sip_core_baresip_audio_config_v1_t a{};
	a.struct_size = sizeof(a);
	a.abi_version = 1;
	a.module_name_size = static_cast<uint32_t>(std::strlen(module));
	a.source_name_size = 5;
	a.player_name_size = 5;
	a.sample_rate = 8000;
	a.packet_time_ms = 20;
	a.channels = 1;
	a.format = 1;
	std::memcpy(a.module_name, module, a.module_name_size);
	std::memcpy(a.source_name, "pulse", 5);
	std::memcpy(a.player_name, "pulse", 5);
	return a;
}

// An 8 kHz mono s16 WAV of the given length: a sine of tone_hz at half
// scale, or silence for 0.
inline void write_wav(const std::string &path, unsigned tone_hz = 0,
		      uint32_t seconds = 1)
{
	const uint32_t samples = 8000 * seconds;
	const uint32_t data = samples * 2;
	std::ofstream f(path, std::ios::binary);
	auto u32 = [&](uint32_t v) {
		f.write(reinterpret_cast<char *>(&v), 4);
	};
	auto u16 = [&](uint16_t v) {
		f.write(reinterpret_cast<char *>(&v), 2);
	};
	f.write("RIFF", 4);
	u32(36 + data);
	f.write("WAVEfmt ", 8);
	u32(16);
	u16(1);
	u16(1);
	u32(8000);
	u32(16000);
	u16(2);
	u16(16);
	f.write("data", 4);
	u32(data);
	std::vector<int16_t> pcm(samples, 0);
	if (tone_hz != 0)
		for (uint32_t i = 0; i < samples; i++)
			pcm[i] = static_cast<int16_t>(
				16000.0 *
				std::sin(2.0 * M_PI * tone_hz * i / 8000.0));
	f.write(reinterpret_cast<const char *>(pcm.data()),
		static_cast<std::streamsize>(data));
}

inline std::string slurp(const std::string &path)
{
	std::ifstream f(path);
	return std::string(std::istreambuf_iterator<char>(f), {});
}

inline size_t count(const std::string &text, const std::string &needle)
{
	size_t n = 0;
	for (size_t p = text.find(needle); p != std::string::npos;
	     p = text.find(needle, p + 1))
		n++;
	return n;
}

// A core of the product on the desktop preset against kamailio, with the
// microphone file written by SetUp (silence, or a tone for tone_hz), the
// library on the virtual clock and the core's events kept.
class DesktopCoreTest : public ::testing::Test {
      protected:
	unsigned tone_hz = 0;
	uint32_t tone_seconds = 1;

	void SetUp() override
	{
		ASSERT_TRUE(KamailioRegistrar::installed());
		ASSERT_TRUE(loop.ok());
		// A directory of this test's own: one named after the PID could
		// be an earlier process's, left behind when it was killed, with
		// an output file the audio start refuses to write over.
		std::string tmpl = (std::filesystem::temp_directory_path() /
				    "zt_product_XXXXXX")
					   .string();
		ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
		dir = tmpl;
		write_wav((dir / "tx.wav").string(), tone_hz, tone_seconds);
		set_env("QUORVANEX_AUDIO", "aufile");
		set_env("QUORVANEX_AUDIO_INPUT", (dir / "tx.wav").string());
		set_env("QUORVANEX_AUDIO_OUTPUT", (dir / "rx.wav").string());
		tmr_test_clock_enable(1000000);
	}
	void TearDown() override
	{
		if (core != nullptr)
			sip_core_destroy(&core);
		loop.run_for(10);
		tmr_test_clock_disable();
		restore_env();
		std::error_code ec;
		std::filesystem::remove_all(dir, ec);
#if defined(__SANITIZE_ADDRESS__)
		__lsan_do_recoverable_leak_check();
#endif
	}

	// Sets an environment variable for this test; TearDown puts back
	// what it was (or unsets it), so that the next test in the process
	// reads the environment it started with.
	void set_env(const char *name, const std::string &value)
	{
		const char *was = ::getenv(name);
		saved_env.push_back(
			{name, was != nullptr ? std::optional<std::string>(was)
					      : std::nullopt});
		::setenv(name, value.c_str(), 1);
	}
	void restore_env()
	{
		for (auto it = saved_env.rbegin(); it != saved_env.rend(); ++it)
			if (it->second)
				::setenv(it->first.c_str(), it->second->c_str(),
					 1);
			else
				::unsetenv(it->first.c_str());
		saved_env.clear();
	}

	void create(const char *module = "pulse")
	{
		const auto audio = desktop_audio(module);
		ASSERT_EQ(sip_core_baresip_product_create_with_media_v1(
				  nullptr, &audio, nullptr, [](void *) {}, this,
				  &core),
			  SIP_CORE_RESULT_OK);
	}
	sip_core_snapshot_v1_t snapshot()
	{
		sip_core_snapshot_v1_t s{};
		s.struct_size = sizeof(s);
		s.abi_version = 1;
		EXPECT_EQ(sip_core_snapshot(core, &s), SIP_CORE_RESULT_OK);
		return s;
	}
	uint64_t generation()
	{
		return snapshot().generation;
	}
	uint32_t state()
	{
		return snapshot().state;
	}
	// Drains the core's events, keeping them and their states and
	// results.
	virtual void drain()
	{
		sip_core_event_v1_t e{};
		e.struct_size = sizeof(e);
		e.abi_version = 1;
		while (sip_core_next_event(core, &e) == SIP_CORE_RESULT_OK) {
			events.push_back(e);
			states.push_back(e.new_state);
			results.push_back(e.result);
		}
	}
	// Dials a number on the running core; the call id, 0 when refused.
	uint64_t dial(const std::string &number)
	{
		uint64_t id = 0;
		EXPECT_EQ(
			sip_core_call_dial(core, run_gen,
					   reinterpret_cast<const uint8_t *>(
						   number.data()),
					   static_cast<uint32_t>(number.size()),
					   SIP_CORE_DIAL_POLICY_REQUIRED, &id),
			SIP_CORE_RESULT_OK);
		return id;
	}
	sip_core_result_t start(const std::string &login, uint16_t port)
	{
		AccountInput in;
		in.login = login;
		in.server = "127.0.0.1";
		in.port = port;
		in.password = "zt-test-password";
		const auto a = in.account();
		const auto s = in.secret();
		EXPECT_EQ(sip_core_account_set(core, generation(), &a, &s),
			  SIP_CORE_RESULT_OK);
		return sip_core_start(core, generation(), &run_gen);
	}
	sip_core_backend_account_view_v1_t view(const std::string &login,
						uint16_t port)
	{
		texts.push_back(login);
		const std::string &l = texts.back();
		static const std::string server = "127.0.0.1";
		static const std::string password = "zt-test-password";
		sip_core_backend_account_view_v1_t v{};
		v.login = reinterpret_cast<const uint8_t *>(l.data());
		v.login_size = static_cast<uint32_t>(l.size());
		v.password = reinterpret_cast<const uint8_t *>(password.data());
		v.password_size = static_cast<uint32_t>(password.size());
		v.server = reinterpret_cast<const uint8_t *>(server.data());
		v.server_size = static_cast<uint32_t>(server.size());
		v.port = port;
		v.transport = 1;
		return v;
	}
	sip_core_result_t slot_set(uint32_t id, const std::string &login,
				   uint16_t port)
	{
		const auto v = view(login, port);
		return sip_core_baresip_backend_account_set_v1(core, run_gen,
							       id, 1, &v);
	}
	sip_core_baresip_account_status_v1_t slot(uint32_t id)
	{
		sip_core_baresip_account_status_v1_t s{};
		s.struct_size = sizeof(s);
		s.abi_version = 1;
		EXPECT_EQ(sip_core_baresip_backend_account_status_v1(core, id,
								     &s),
			  SIP_CORE_RESULT_OK);
		return s;
	}
	bool slots_in(std::initializer_list<uint32_t> ids, uint32_t state)
	{
		for (uint32_t id : ids)
			if (slot(id).state != state)
				return false;
		return true;
	}
	// Runs the loop, moving the virtual clock on by step_ms each round,
	// until pred holds or total_ms of virtual time have passed.
	bool run(const std::function<bool()> &pred, uint64_t total_ms = 3000,
		 uint64_t step_ms = 20)
	{
		for (uint64_t t = 0; t <= total_ms; t += step_ms) {
			loop.run_for(10);
			drain();
			if (pred()) {
				elapsed_ms = t;
				return true;
			}
			tmr_test_clock_advance(step_ms);
		}
		drain();
		return pred();
	}

	ReLoop loop;
	KamailioRegistrar kam;
	std::filesystem::path dir;
	sip_core_t *core = nullptr;
	std::vector<sip_core_event_v1_t> events;
	std::vector<uint32_t> states;
	std::vector<int32_t> results;
	uint64_t elapsed_ms = 0;
	uint64_t run_gen = 0;
	std::list<std::string> texts;
	std::vector<std::pair<std::string, std::optional<std::string>>>
		saved_env;
};

} // namespace zt::test
