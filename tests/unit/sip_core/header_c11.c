/* The public header alone, as C11: it must compile without any other
 * include, and its records must have the sizes their struct_size names. */
#include <zintaro/sip_core.h>

/* The sizes are written as literals, so adding, removing or resizing a field in a way that changes
   a record's size stops the build here. Such a change also has to be made in header_cxx20.cpp
   where the record is listed there. */
_Static_assert(sizeof(sip_core_account_v1_t) == 64, "account");
_Static_assert(sizeof(sip_core_secret_v1_t) == 40, "secret");
_Static_assert(sizeof(sip_core_snapshot_v1_t) == 72, "snapshot");
_Static_assert(sizeof(sip_core_event_v1_t) == 72, "event");
_Static_assert(sizeof(sip_core_backend_ops_v1_t) == 48, "backend ops");
_Static_assert(sizeof(sip_core_backend_call_ops_v1_t) == 72, "call ops");
_Static_assert(sizeof(sip_core_call_snapshot_v1_t) == 80, "call snapshot");
_Static_assert(sizeof(sip_core_call_event_v1_t) == 80, "call event");
_Static_assert(sizeof(sip_core_caller_id_v1_t) == 120, "caller id");
_Static_assert(sizeof(sip_core_session_v2_t) == 56, "session");
_Static_assert(sizeof(sip_core_leg_v2_t) == 160, "leg");
_Static_assert(sizeof(sip_core_transfer_v2_t) == 72, "transfer");
_Static_assert(sizeof(sip_core_offer_v2_t) == 40, "offer");
_Static_assert(sizeof(sip_core_effect_v2_t) == 80, "effect");
_Static_assert(sizeof(sip_core_call_set_snapshot_v2_t) == 1480,
	       "call-set snapshot");
_Static_assert(sizeof(sip_core_call_set_event_v2_t) == 1504, "call-set event");
_Static_assert(sizeof(sip_core_command_v2_t) == 192, "command");
_Static_assert(sizeof(sip_core_receipt_v2_t) == 96, "receipt");
_Static_assert(sizeof(sip_core_control_v2_t) == 160, "control");
/* Offsets catch what total sizes miss, such as two fields trading places. Because nothing else is
   included, the public header itself has to make offsetof available. */
_Static_assert(offsetof(sip_core_session_v2_t, core_generation) == 16,
	       "session identity");
_Static_assert(offsetof(sip_core_leg_v2_t, display_label) == 72, "leg label");
_Static_assert(offsetof(sip_core_call_set_snapshot_v2_t, legs) == 128, "legs");

/* The separate prototype satisfies compilers told to warn about external functions defined without
   one. */
int zt_header_c11_probe(sip_core_t *core);
/* Uses an opaque pointer, a record, a function and a result constant together, so each must be
   usable from this one include. */
int zt_header_c11_probe(sip_core_t *core)
{
	sip_core_snapshot_v1_t snapshot = {0};
	return sip_core_snapshot(core, &snapshot) == SIP_CORE_RESULT_OK;
}
