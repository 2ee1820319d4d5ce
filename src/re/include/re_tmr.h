/*
 * Timers on the monotonic clock.
 *
 * Same functions and struct tmr layout as the installed libre (its other
 * objects embed struct tmr and call these functions), but the clock is
 * CLOCK_MONOTONIC, so a step of the wall clock moves no timer.
 *
 * Tests may switch the process to a virtual clock: time then stands still
 * until tmr_test_clock_advance() moves it, which runs every timer that
 * falls due on the way, each at its exact expiry time.
 */
#ifndef ZT_RE_TMR_H__
#define ZT_RE_TMR_H__

/* Included through re.h, after re_types.h and re_list.h. */
#include <stdbool.h>
#include <stdint.h>

struct list;
struct re_printf;

typedef void(tmr_h)(void *arg);

struct tmr {
	struct le le;
	tmr_h *th;
	void *arg;
	uint64_t jfs; /* expiry, in ms on the monotonic clock */
};

void tmr_poll(struct list *tmrl);
uint64_t tmr_jiffies(void);
uint64_t tmr_jiffies_usec(void);
uint64_t tmr_next_timeout(struct list *tmrl);
void tmr_debug(void);
int tmr_status(struct re_printf *pf, void *unused);

void tmr_init(struct tmr *tmr);
void tmr_start(struct tmr *tmr, uint64_t delay, tmr_h *th, void *arg);
void tmr_cancel(struct tmr *tmr);
uint64_t tmr_get_expire(const struct tmr *tmr);

static inline bool tmr_isrunning(const struct tmr *tmr)
{
	return tmr ? tmr->th != NULL : false;
}

/* Virtual clock for tests (process-wide). */
void tmr_test_clock_enable(uint64_t start_ms);
void tmr_test_clock_disable(void);
bool tmr_test_clock_active(void);
/* Advance the virtual clock of the calling thread's timer list by ms,
 * running due timers in expiry order at their exact times. */
void tmr_test_clock_advance(uint64_t ms);

#endif
