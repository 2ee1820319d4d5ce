// The feature tick: one 100 ms timer of the main loop that runs every timed
// step of the product features in a fixed order, and the attach that
// starts it from a clean feature state.
#include "sip_core_baresip_api.h"
#include "sip_core_baresip_product.hpp"

#include <zintaro/sip_core.h>

#include "sip_core_internal.h"

namespace {

constexpr uint64_t kTickMs = 100;
bool timer_ready;

void timer_cancel()
{
	if (!timer_ready) {
		tmr_init(&internal_route.timer);
		timer_ready = true;
	}
	tmr_cancel(&internal_route.timer);
}

} // namespace

void internal_route_tick(void *)
{
	sip_core_t *core = internal_route.core;
	blind_tick(core);
	system_hold_tick(core);
	waiting_tick(core);
	consult_tick(core);
	hold_music_tick();
	recorder_tick(core);
	media_watchdog_tick(core);
	if (core == nullptr)
		return;
	internal_route_tick_step(core);
	if (core->call.event_count != 0 && internal_route.notify != nullptr)
		internal_route.notify(internal_route.notify_arg);
	tmr_start(&internal_route.timer, kTickMs, internal_route_tick, nullptr);
}

extern "C" void sip_core_baresip_internal_attach(
	sip_core_t *core, sip_core_baresip_owner_event_h notify, void *argument)
{
	timer_cancel();
	media_watchdog_reset();
	system_hold_reset();
	waiting_reset();
	hold_music_reset();
	media_return_reset();
	blind_stop();
	// The last published transfer and consultation outcomes stay readable
	// after the core is gone (the stop above has already ended anything
	// still running in them); a new core starts from empty snapshots.
	if (core != nullptr)
		blind_snapshots_wipe();
	internal_route_reset();
	internal_route.core = core;
	internal_route.notify = notify;
	internal_route.notify_arg = argument;
	if (core != nullptr)
		tmr_start(&internal_route.timer, kTickMs, internal_route_tick,
			  nullptr);
}
