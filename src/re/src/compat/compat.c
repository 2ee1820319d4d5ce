/*
 * Functions of newer libre releases that the installed one lacks.
 */
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <re.h>

void mem_secclean(void *data, size_t size)
{
	if (!data || !size)
		return;

	explicit_bzero(data, size);
}

uint32_t sa_scopeid(const struct sa *sa)
{
	if (!sa || sa->u.sa.sa_family != AF_INET6)
		return 0;

	return sa->u.in6.sin6_scope_id;
}

void sa_set_scopeid(struct sa *sa, uint32_t scopeid)
{
	if (!sa || sa->u.sa.sa_family != AF_INET6)
		return;

	sa->u.in6.sin6_scope_id = scopeid;
}

int net_dst_source_addr_get(const struct sa *dst, struct sa *ip)
{
	struct sa peer, local;
	int fd, err = 0;

	if (!dst || !ip || !sa_isset(dst, SA_ADDR))
		return EINVAL;

	/* Connecting a datagram socket only consults the routing table; a
	 * destination without port gets a placeholder one. */
	sa_cpy(&peer, dst);
	if (!sa_port(&peer))
		sa_set_port(&peer, 9);

	fd = socket(sa_af(&peer), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
	if (fd < 0)
		return errno;

	if (connect(fd, &peer.u.sa, peer.len) < 0) {
		err = errno;
		goto out;
	}

	memset(&local, 0, sizeof(local));
	local.len = sizeof(local.u);
	if (getsockname(fd, &local.u.sa, &local.len) < 0) {
		err = errno;
		goto out;
	}

	sa_set_port(&local, 0);
	sa_cpy(ip, &local);

out:
	(void)close(fd);
	return err;
}

void stun_generate_tid(uint8_t tid[STUN_TID_SIZE])
{
	if (tid)
		rand_bytes(tid, STUN_TID_SIZE);
}

/*
 * Event-loop thread check.  The installed main loop keeps its thread
 * private, so the timer module reports which thread polls which timer
 * list (every loop iteration polls the list of its own context); a list
 * that no loop has polled yet belongs to whoever uses it.
 */
struct list *tmrl_get(void);

enum {
	MAX_LOOPS = 32
};

static struct {
	const struct list *tmrl;
	pthread_t thread;
} loops[MAX_LOOPS];
static pthread_mutex_t loops_mtx = PTHREAD_MUTEX_INITIALIZER;
static _Atomic unsigned loops_gen = 1;

static _Thread_local const struct list *seen_tmrl;
static _Thread_local unsigned seen_gen;

void re_compat_loop_polled(const struct list *tmrl)
{
	unsigned gen = atomic_load(&loops_gen);
	size_t i, free_slot = MAX_LOOPS;

	if (seen_tmrl == tmrl && seen_gen == gen)
		return;

	pthread_mutex_lock(&loops_mtx);
	for (i = 0; i < MAX_LOOPS; i++) {
		if (loops[i].tmrl == tmrl)
			break;
		if (!loops[i].tmrl && free_slot == MAX_LOOPS)
			free_slot = i;
	}
	if (i == MAX_LOOPS)
		i = free_slot;
	if (i < MAX_LOOPS &&
	    (loops[i].tmrl != tmrl ||
	     !pthread_equal(loops[i].thread, pthread_self()))) {
		loops[i].tmrl = tmrl;
		loops[i].thread = pthread_self();
		atomic_fetch_add(&loops_gen, 1);
	}
	seen_tmrl = tmrl;
	seen_gen = atomic_load(&loops_gen);
	pthread_mutex_unlock(&loops_mtx);
}

int re_thread_check(bool debug)
{
	const struct list *tmrl = tmrl_get();
	int err = 0;
	size_t i;

	if (!tmrl)
		return EINVAL;

	pthread_mutex_lock(&loops_mtx);
	for (i = 0; i < MAX_LOOPS; i++) {
		if (loops[i].tmrl == tmrl) {
			if (!pthread_equal(loops[i].thread, pthread_self()))
				err = EPERM;
			break;
		}
	}
	pthread_mutex_unlock(&loops_mtx);

	if (err && debug)
		(void)fprintf(stderr, "re_thread_check: called outside the "
				      "thread of its event loop\n");

	return err;
}
