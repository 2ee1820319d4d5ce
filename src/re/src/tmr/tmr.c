/*
 * Timer module on CLOCK_MONOTONIC, with a virtual clock for tests.
 *
 * Each event-loop thread owns one sorted timer list, handed out by the
 * installed main loop (tmrl_get); the loop polls it through tmr_poll and
 * sleeps for tmr_next_timeout.
 */
#include <errno.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <re.h>

/* Provided by the installed main-loop object: the calling thread's list. */
struct list *tmrl_get(void);

enum {
	MAX_BLOCKING_MS = 100
};

static atomic_bool vclock_on;
static _Atomic uint64_t vclock_usec;

static uint64_t mono_usec(void)
{
	struct timespec ts;

	if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
		return 0;

	return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

uint64_t tmr_jiffies_usec(void)
{
	if (atomic_load(&vclock_on))
		return atomic_load(&vclock_usec);

	return mono_usec();
}

uint64_t tmr_jiffies(void)
{
	return tmr_jiffies_usec() / 1000u;
}

static struct tmr *first_timer(const struct list *tmrl)
{
	return tmrl ? list_ledata(list_head(tmrl)) : NULL;
}

/* Runs every timer of the list that is due at 'now', in expiry order.
 * A handler may start or cancel timers, including itself. */
static void poll_at(struct list *tmrl, uint64_t now)
{
	for (;;) {
		struct tmr *tmr = first_timer(tmrl);
		tmr_h *th;
		void *arg;

		if (!tmr || tmr->jfs > now)
			break;

		th = tmr->th;
		arg = tmr->arg;

		tmr->th = NULL;
		list_unlink(&tmr->le);

		if (th)
			th(arg);
	}
}

/* From the compat layer: remembers which thread runs which loop. */
void re_compat_loop_polled(const struct list *tmrl);

void tmr_poll(struct list *tmrl)
{
	re_compat_loop_polled(tmrl);
	poll_at(tmrl, tmr_jiffies());
}

uint64_t tmr_next_timeout(struct list *tmrl)
{
	const struct tmr *tmr = first_timer(tmrl);
	uint64_t now;

	/* 0 tells the loop to block until a descriptor is ready. */
	if (!tmr)
		return 0;

	now = tmr_jiffies();

	if (tmr->jfs <= now)
		return 1;

	/* On the virtual clock a pending timer must not put the loop to
	 * sleep for its virtual delay: time only moves on request. */
	if (atomic_load(&vclock_on))
		return tmr->jfs - now < MAX_BLOCKING_MS ? tmr->jfs - now
							: MAX_BLOCKING_MS;

	return tmr->jfs - now;
}

static bool inspos_handler(struct le *le, void *arg)
{
	const struct tmr *tmr = le->data;
	const uint64_t jfs = *(const uint64_t *)arg;

	/* Insert after the last timer that expires no later, so that
	 * timers with the same expiry run in the order they were started */
	return tmr->jfs <= jfs;
}

void tmr_init(struct tmr *tmr)
{
	if (!tmr)
		return;

	memset(tmr, 0, sizeof(*tmr));
}

void tmr_cancel(struct tmr *tmr)
{
	tmr_start(tmr, 0, NULL, NULL);
}

void tmr_start(struct tmr *tmr, uint64_t delay, tmr_h *th, void *arg)
{
	struct list *tmrl = tmrl_get();
	struct le *le;

	if (!tmr)
		return;

	if (tmr->th)
		list_unlink(&tmr->le);

	tmr->th = th;
	tmr->arg = arg;

	if (!th || !tmrl)
		return;

	tmr->jfs = tmr_jiffies() + delay;

	/* Walk from the tail: most new timers expire after the others. */
	le = list_apply(tmrl, false, inspos_handler, &tmr->jfs);
	if (le)
		list_insert_after(tmrl, le, &tmr->le, tmr);
	else
		list_prepend(tmrl, &tmr->le, tmr);
}

uint64_t tmr_get_expire(const struct tmr *tmr)
{
	uint64_t now;

	if (!tmr || !tmr->th)
		return 0;

	now = tmr_jiffies();

	return tmr->jfs > now ? tmr->jfs - now : 0;
}

static bool status_handler(struct le *le, void *arg)
{
	const struct tmr *tmr = le->data;
	struct re_printf *pf = arg;
	const uint64_t now = tmr_jiffies();

	(void)re_hprintf(pf, "  %p: th=%p expire=%llums\n", (void *)tmr,
			 (void *)(uintptr_t)tmr->th,
			 (unsigned long long)(tmr->jfs > now ? tmr->jfs - now
							     : 0));
	return false;
}

int tmr_status(struct re_printf *pf, void *unused)
{
	struct list *tmrl = tmrl_get();
	int err;

	(void)unused;

	err = re_hprintf(pf, "Timers (%u):\n", list_count(tmrl));
	if (!err && tmrl)
		(void)list_apply(tmrl, true, status_handler, pf);

	return err;
}

void tmr_debug(void)
{
	(void)re_fprintf(stderr, "%H", tmr_status, NULL);
}

void tmr_test_clock_enable(uint64_t start_ms)
{
	atomic_store(&vclock_usec, start_ms * 1000u);
	atomic_store(&vclock_on, true);
}

void tmr_test_clock_disable(void)
{
	atomic_store(&vclock_on, false);
}

bool tmr_test_clock_active(void)
{
	return atomic_load(&vclock_on);
}

void tmr_test_clock_advance(uint64_t ms)
{
	struct list *tmrl = tmrl_get();
	const uint64_t target = tmr_jiffies() + ms;

	if (!atomic_load(&vclock_on))
		return;

	/* Step to each expiry on the way so that every handler sees the
	 * exact time it was due at, and timers it starts are honoured. */
	for (;;) {
		struct tmr *tmr = first_timer(tmrl);

		if (!tmr || tmr->jfs > target)
			break;

		if (tmr->jfs * 1000u > atomic_load(&vclock_usec))
			atomic_store(&vclock_usec, tmr->jfs * 1000u);

		poll_at(tmrl, tmr->jfs);
	}

	atomic_store(&vclock_usec, target * 1000u);
}
