// The public header alone, as C++20.
#include <zintaro/sip_core.h>

// Repeats some of the numbers from header_c11.c, so C and C++ code are held to the same record
// layout.
static_assert(sizeof(sip_core_account_v1_t) == 64);
static_assert(sizeof(sip_core_event_v1_t) == 72);
static_assert(sizeof(sip_core_call_event_v1_t) == 80);
static_assert(sizeof(sip_core_caller_id_v1_t) == 120);
static_assert(sizeof(sip_core_call_set_snapshot_v2_t) == 1480);
static_assert(sizeof(sip_core_call_set_event_v2_t) == 1504);
static_assert(sizeof(sip_core_command_v2_t) == 192);
static_assert(sizeof(sip_core_control_v2_t) == 160);

int zt_header_cxx20_probe(sip_core_t *core);
int zt_header_cxx20_probe(sip_core_t *core)
{
	// Empty braces zero the record, matching what {0} does in the C probe.
	sip_core_call_snapshot_v1_t snapshot{};
	return sip_core_call_snapshot(core, &snapshot) == SIP_CORE_RESULT_OK;
}
