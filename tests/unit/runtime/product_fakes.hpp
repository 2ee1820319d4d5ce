// Link-time stand-ins for the product layer and the backend's account
// functions that the runtime calls. They record what they were asked and
// answer from fields a test sets; every access goes through the mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "sip_core_baresip_api.h"

namespace zt::test {

struct SlotStatus {
	uint32_t state = 0;
	uint32_t flags = 0;
	int32_t last_result = 0;
	uint64_t revision = 0;
	uint64_t generation = 0;
};

struct ProductFake {
	std::mutex m;
	std::condition_variable cv;

	// Product creation (the production factory's path).
	int create_with_media_calls = 0;
	const void *seen_media_nat = reinterpret_cast<const void *>(1);
	sip_core_baresip_audio_config_v1_t seen_audio{};
	std::function<sip_core_result_t(sip_core_baresip_owner_event_h, void *,
					sip_core_t **)>
		create;

	// Busy handler and feature-layer attachment.
	sip_core_baresip_busy_incoming_h busy_handler = nullptr;
	void *busy_argument = nullptr;
	int busy_installs = 0;
	int busy_removals = 0;
	sip_core_t *attached_core = nullptr;
	sip_core_baresip_owner_event_h attached_notify = nullptr;
	void *attached_argument = nullptr;
	int attaches = 0;
	int detaches = 0;

	// Stored registration result.
	int32_t registration_result = 0;
	int registration_clears = 0;

	// Keepalive message: runs `on_keepalive` on the worker.
	int keepalives = 0;
	std::function<void()> on_keepalive;

	// Account slots 1..10.
	SlotStatus slots[11];
	uint32_t changes = 0;
	bool status_fails = false;
	std::deque<sip_core_result_t>
		slot_results; // set / remove / dial account / primary register
	std::vector<uint32_t> dial_account_calls;
	std::vector<uint32_t> primary_register_calls;
	uint32_t seen_slot_flags = 0;
	std::vector<uint8_t> seen_slot_password;

	// Identity of the retained incoming call.
	sip_core_result_t identity_result = -1;
	sip_core_incoming_identity_t identity{};
	uint64_t identity_generation = 0;
	uint64_t identity_call_id = 0;

	void reset();
	sip_core_result_t next_slot_result();
};

ProductFake &product();

} // namespace zt::test
