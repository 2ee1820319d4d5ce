/*
 * UDP sockets with protocol helpers and a locked direct-send mode.
 *
 * A socket can be locked once, for the rest of its life, to a validate
 * hook or to a preflight/complete pair.  From then on it sends only
 * through udp_product_direct_send_v1, which keeps the socket's mutex from
 * the hook through sendto to the complete hook, so the check of a datagram
 * and its transmission can never be separated by another sender.  Plain
 * sends, helpers, connect and handing out the descriptor are refused on a
 * locked socket, because each would be a way around that check.
 *
 * The module calls sendto, send and recvfrom directly; the library is
 * linked so that these reach the process's socket interposers.
 */
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <re.h>

/* The socket's mutex lives in its own reference-counted block: each helper
 * keeps a reference, so a helper released after its socket still finds a
 * valid mutex to unlink under. */
struct udp_lock {
	pthread_mutex_t m;
};

/* The mutex behind lock guards the helper list, the product_direct_send fields and the send count;
   the receive handlers and buffer sizes are set without it. A socket sends through either its
   descriptor or sendh, and one with sendh keeps fd at -1. */
struct udp_sock {
	struct list helpers;
	udp_send_h *sendh;
	udp_recv_h *rh;
	udp_error_h *eh;
	void *arg;
	bool fhs; /* read events registered with the event loop */
	int fd;
	bool conn;
	bool product_direct_send_locked;
	udp_product_direct_send_validate_h *product_direct_send_validateh;
	udp_product_direct_send_preflight_h *product_direct_send_preflighth;
	udp_product_direct_send_complete_h *product_direct_send_completeh;
	void *product_direct_send_arg;
	bool product_direct_send_arg_owned;
	/* Number of plain sends under way. It is a count because sends may nest through helpers or run
	   on several threads; while it is above zero the socket cannot be locked. */
	size_t product_send_in_progress;
	size_t rxsz;
	size_t rx_presz;
	struct udp_lock *lock;
};

struct udp_helper {
	struct le le;
	/* Place in the helper chain. With layers 0, 10 and 20, an incoming datagram visits 0, 10, 20
	   and an outgoing one 20, 10, 0. */
	int layer;
	udp_helper_send_h *sendh;
	udp_helper_recv_h *recvh;
	struct udp_lock *lock;
	void *arg;
};

enum {
	FLUSH_BUFSZ = 4096,
	/* Address room offered to recvfrom, enough for a sockaddr_in6, which takes 28 bytes on Linux. */
	SRC_ADDR_LEN = 28
};

static void lock_destructor(void *data)
{
	struct udp_lock *l = data;

	pthread_mutex_destroy(&l->m);
}

static struct udp_lock *lock_alloc_udp(void)
{
	struct udp_lock *l = mem_zalloc(sizeof(*l), lock_destructor);

	if (!l)
		return NULL;

	/* Default attributes: cannot fail on Linux. */
	(void)pthread_mutex_init(&l->m, NULL);

	return l;
}

/* Accepts a const socket because the mutex sits behind a pointer, so readers such as udp_sock_fd
   can lock too. The mutex is not recursive: code that holds it must not call a function that locks
   the same socket. */
static inline void sock_lock(const struct udp_sock *us)
{
	pthread_mutex_lock(&us->lock->m);
}

static inline void sock_unlock(const struct udp_sock *us)
{
	pthread_mutex_unlock(&us->lock->m);
}

/* Takes the place of a missing receive handler, so deliver can call rh without testing for NULL. */
static void dummy_recv_handler(const struct sa *src, struct mbuf *mb, void *arg)
{
	(void)src;
	(void)mb;
	(void)arg;
}

static bool helper_send_none(int *err, struct sa *dst, struct mbuf *mb,
			     void *arg)
{
	(void)err;
	(void)dst;
	(void)mb;
	(void)arg;
	/* False means not handled, so the datagram moves on to the next helper. */
	return false;
}

static bool helper_recv_none(struct sa *src, struct mbuf *mb, void *arg)
{
	(void)src;
	(void)mb;
	(void)arg;
	return false;
}

/* Tests every field of the lock and not just the flag, so a second attempt to lock is refused even
   with the same hooks. */
static bool any_direct_send_state(const struct udp_sock *us)
{
	return us->product_direct_send_locked ||
	       us->product_direct_send_validateh ||
	       us->product_direct_send_preflighth ||
	       us->product_direct_send_completeh ||
	       us->product_direct_send_arg || us->product_direct_send_arg_owned;
}

/* Conditions every socket must meet to be locked; called with the mutex */
static bool lockable(const struct udp_sock *us)
{
	return !any_direct_send_state(us) && !us->sendh &&
	       list_isempty(&us->helpers) && us->fd >= 0 && !us->conn &&
	       us->product_send_in_progress == 0;
}

/* A locked socket stays consistent for its whole life; anything else is
 * refused rather than sent.  Called with the mutex. */
static bool locked_consistent(const struct udp_sock *us)
{
	bool validate = us->product_direct_send_validateh != NULL;
	bool preflight = us->product_direct_send_preflighth != NULL;
	bool complete = us->product_direct_send_completeh != NULL;

	if (!us->product_direct_send_locked)
		return false;
	/* Exactly one of validate and preflight must be set: both or neither makes the two flags
	   equal. The next test ties complete to preflight, so a validate hook stands alone. */
	if (validate == preflight)
		return false;
	if (complete != preflight)
		return false;

	return !us->sendh && list_isempty(&us->helpers) && us->fd >= 0 &&
	       !us->conn && us->product_send_in_progress == 0;
}

static void udp_destructor(void *data)
{
	struct udp_sock *us = data;
	void *owned = NULL;

	if (!us->lock)
		return; /* allocation failed half way: nothing else was set */

	sock_lock(us);
	if (us->product_direct_send_arg_owned)
		owned = us->product_direct_send_arg;
	us->product_direct_send_validateh = NULL;
	us->product_direct_send_preflighth = NULL;
	us->product_direct_send_completeh = NULL;
	us->product_direct_send_arg = NULL;
	us->product_direct_send_arg_owned = false;
	us->product_direct_send_locked = false;
	sock_unlock(us);

	/* Runs after the mutex is released, because helper_destructor takes that same mutex and would
	   otherwise wait on its own thread. */
	list_flush(&us->helpers);

	us->lock = mem_deref(us->lock);

	if (us->fd >= 0) {
		/* The event loop must forget the descriptor before it is closed, since the system may give
		   the same number to another file at once. */
		if (us->fhs)
			fd_close(us->fd);
		(void)close(us->fd);
		us->fd = -1;
	}

	/* Last: for the SIP transport this may release its dispatcher, which
	 * must not find the socket half open. */
	mem_deref(owned);
}

static struct udp_sock *sock_alloc(void)
{
	struct udp_sock *us = mem_zalloc(sizeof(*us), udp_destructor);

	if (!us)
		return NULL;

	list_init(&us->helpers);
	/* Zero is a valid descriptor, so -1 marks a socket that has none; the destructor then closes
	   nothing. */
	us->fd = -1;
	us->rh = dummy_recv_handler;
	us->rxsz = UDP_RXSZ_DEFAULT;
	us->lock = lock_alloc_udp();
	if (!us->lock)
		return mem_deref(us);

	return us;
}

/* Offers a datagram to the helpers after 'after' (all when none), then to
 * the receive handler.  The next link is read under the mutex before each
 * helper runs, so a helper may release itself. */
static void deliver(struct udp_sock *us, struct sa *src, struct mbuf *mb,
		    const struct udp_helper *after)
{
	struct le *le;

	sock_lock(us);
	le = after ? after->le.next : us->helpers.head;
	sock_unlock(us);

	while (le) {
		struct udp_helper *uh = le->data;
		struct le *next;

		sock_lock(us);
		next = le->next;
		sock_unlock(us);

		/* True means the helper consumed the datagram, which ends the walk before the receive
		   handler. Helpers run without the mutex, so they can send on this socket. */
		if (uh->recvh(src, mb, uh->arg))
			return;

		le = next;
	}

	us->rh(src, mb, us->arg);
}

static void udp_read(struct udp_sock *us)
{
	struct mbuf *mb;
	struct sa src;
	size_t size = us->rxsz;
	ssize_t n;

	/* The free space in front must not eat up the whole buffer. With rxsz 100 and rx_presz 128,
	   the size becomes 128 plus the default receive size. */
	if (size <= us->rx_presz)
		size = us->rx_presz + UDP_RXSZ_DEFAULT;

	mb = mbuf_alloc(size);
	if (!mb)
		return;

	memset(&src, 0, sizeof(src));
	src.len = SRC_ADDR_LEN;

	n = recvfrom(us->fd, mb->buf + us->rx_presz, mb->size - us->rx_presz, 0,
		     &src.u.sa, &src.len);
	if (n < 0) {
		int err = errno;

		/* The socket is non-blocking, so a wake-up with nothing to read is normal and is not
		   reported as an error. */
		if (err != EAGAIN && err != EWOULDBLOCK && us->eh)
			us->eh(err, us->arg);
		goto out;
	}

	/* Leaves rx_presz bytes free in front of the data for code that prepends a header. With
	   rx_presz 4 and 100 bytes read, pos is 4 and end is 104. */
	mb->pos = us->rx_presz;
	mb->end = us->rx_presz + (size_t)n;

	/* A handler may drop the last outside reference to the socket. */
	mem_ref(us);
	deliver(us, &src, mb, NULL);
	mem_deref(us);

out:
	mem_deref(mb);
}

static void udp_read_handler(int flags, void *arg)
{
	struct udp_sock *us = arg;

	if (flags & FD_READ)
		udp_read(us);
}

int udp_thread_attach(struct udp_sock *us)
{
	int err;

	if (!us)
		return EINVAL;
	/* A sockless object has nothing to poll, so attaching it succeeds without effect. */
	if (us->fd < 0)
		return 0;

	err = fd_listen(us->fd, FD_READ, udp_read_handler, us);
	if (!err)
		us->fhs = true;

	return err;
}

/* Moving a socket to another event-loop thread means detaching it on the old thread first and then
   attaching it on the new one. The descriptor stays open in between. */
void udp_thread_detach(struct udp_sock *us)
{
	if (!us || us->fd < 0 || !us->fhs)
		return;

	fd_close(us->fd);
	us->fhs = false;
}

static int make_socket(int af, int *fdp)
{
	int fd = socket(af, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
	int err;

	if (fd < 0)
		return errno;

	err = net_sockopt_blocking_set(fd, false);
	if (err) {
		(void)close(fd);
		return err;
	}

	if (af == AF_INET6) {
		/* Lets an IPv6 socket carry IPv4 traffic as mapped addresses. A failure is ignored, and
		   the socket then keeps the system's default. */
		int v6only = 0;
		(void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only,
				 sizeof(v6only));
	}

	*fdp = fd;
	return 0;
}

int udp_listen(struct udp_sock **usp, const struct sa *local, udp_recv_h *rh,
	       void *arg)
{
	struct addrinfo hints, *res = NULL, *r;
	char addr[64] = "", serv[8] = "0";
	struct udp_sock *us;
	int err = 0;

	if (!usp)
		return EINVAL;

	us = sock_alloc();
	if (!us)
		return ENOMEM;

	memset(&hints, 0, sizeof(hints));
	hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
	hints.ai_family = local ? sa_af(local) : AF_UNSPEC;
	hints.ai_socktype = SOCK_DGRAM;
	hints.ai_protocol = IPPROTO_UDP;

	if (local) {
		if (sa_ntop(local, addr, sizeof(addr)) != 0) {
			err = EADDRNOTAVAIL;
			goto out;
		}
		(void)snprintf(serv, sizeof(serv), "%u", sa_port(local));
	}

	/* Without a local address the lookup yields wildcard addresses with port 0, so the system
	   picks a free port at bind. */
	if (getaddrinfo(local ? addr : NULL, serv, &hints, &res) != 0) {
		err = EADDRNOTAVAIL;
		goto out;
	}

	/* Tries the addresses in turn and keeps the first one that binds; if none does, err holds the
	   last failure. */
	for (r = res; r; r = r->ai_next) {
		int fd = -1;

		err = make_socket(r->ai_family, &fd);
		if (err)
			continue;

		if (bind(fd, r->ai_addr, r->ai_addrlen) < 0) {
			err = errno;
			(void)close(fd);
			continue;
		}

		us->fd = fd;
		err = 0;
		break;
	}

	freeaddrinfo(res);

	if (us->fd < 0) {
		if (!err)
			err = EADDRNOTAVAIL;
		goto out;
	}

	us->rh = rh ? rh : dummy_recv_handler;
	us->arg = arg;

	/* Comes after the handler and argument are in place, as packets can be delivered from here on.
	   If it fails, dropping us also closes the bound descriptor. */
	err = udp_thread_attach(us);

out:
	if (err)
		mem_deref(us);
	else
		*usp = us;

	return err;
}

/* Opens a socket without binding it or adding it to the event loop, so it receives nothing until
   udp_thread_attach is called. */
int udp_open(struct udp_sock **usp, int af)
{
	struct udp_sock *us;
	int err;

	if (!usp)
		return EINVAL;

	us = sock_alloc();
	if (!us)
		return ENOMEM;

	err = make_socket(af, &us->fd);
	if (err) {
		mem_deref(us);
		return err;
	}

	*usp = us;
	return 0;
}

/* On success the socket takes over the descriptor and closes it when freed. */
int udp_alloc_fd(struct udp_sock **usp, int fd, udp_recv_h *recvh, void *arg)
{
	struct udp_sock *us;
	int err;

	if (!usp || fd < 0)
		return EINVAL;

	us = sock_alloc();
	if (!us)
		return ENOMEM;

	us->fd = fd;
	us->rh = recvh ? recvh : dummy_recv_handler;
	us->arg = arg;

	err = udp_thread_attach(us);
	if (err) {
		/* the descriptor stays the caller's when wrapping failed */
		us->fd = -1;
		mem_deref(us);
		return err;
	}

	*usp = us;
	return 0;
}

/* Makes a socket with no descriptor: outgoing datagrams go to sendh, and incoming ones are fed in
   through udp_recv_packet or udp_recv_helper. It cannot be locked for direct sends, since lockable
   refuses a sendh. */
int udp_alloc_sockless(struct udp_sock **usp, udp_send_h *sendh,
		       udp_recv_h *recvh, void *arg)
{
	struct udp_sock *us;

	if (!usp || !sendh)
		return EINVAL;

	us = sock_alloc();
	if (!us)
		return ENOMEM;

	us->sendh = sendh;
	us->rh = recvh ? recvh : dummy_recv_handler;
	us->arg = arg;

	*usp = us;
	return 0;
}

int udp_connect(struct udp_sock *us, const struct sa *peer)
{
	int err = 0;

	if (!us || !peer)
		return EINVAL;

	sock_lock(us);

	if (us->product_direct_send_locked) {
		err = EACCES;
	}
	else if (us->fd < 0) {
		err = EINVAL;
	}
	else if (connect(us->fd, &peer->u.sa, peer->len) < 0) {
		err = errno;
	}
	else {
		/* From now on plain sends go to the peer, and the socket can no longer be locked. */
		us->conn = true;
	}

	sock_unlock(us);

	return err;
}

/* Plain send: helpers from 'start' towards the list head, then the wire.
 * Runs outside the mutex; the in-progress count keeps the socket from
 * being locked meanwhile. */
static int plain_send(struct udp_sock *us, const struct sa *dst,
		      struct mbuf *mb, struct udp_helper *from, bool use_from)
{
	struct sa hdst;
	struct le *le;
	int err = 0;
	ssize_t n;

	sock_lock(us);
	if (us->product_direct_send_locked) {
		sock_unlock(us);
		return EACCES;
	}
	/* The starting helper must still be registered on this very socket; otherwise its links would
	   lead the walk into another list or nowhere. */
	if (use_from && (!from || from->lock != us->lock ||
			 from->le.list != &us->helpers)) {
		sock_unlock(us);
		return EINVAL;
	}
	++us->product_send_in_progress;
	/* A helper that sends resumes just below itself, so it does not see its own datagram again.
	   From layer 10 of 0, 10 and 20, only layer 0 is visited. */
	le = use_from ? from->le.prev : us->helpers.tail;
	sock_unlock(us);

	/* Helpers may rewrite the destination, so they work on a copy and the caller's address stays
	   as it was. */
	sa_cpy(&hdst, dst);

	while (le) {
		struct udp_helper *uh = le->data;
		struct le *prev;

		sock_lock(us);
		prev = le->prev;
		sock_unlock(us);

		/* True means the helper took over the datagram, so nothing more is sent here and err is
		   whatever the helper stored. An error stops the walk even if it returned false. */
		if (uh->sendh(&err, &hdst, mb, uh->arg) || err)
			goto out;

		le = prev;
	}

	if (us->sendh) {
		err = us->sendh(&hdst, mb, us->arg);
		goto out;
	}

	/* On a connected socket the destination is not used for the transmission itself, though the
	   helpers above still saw it. */
	if (us->conn)
		n = send(us->fd, mbuf_buf(mb), mbuf_get_left(mb), 0);
	else
		n = sendto(us->fd, mbuf_buf(mb), mbuf_get_left(mb), 0,
			   &hdst.u.sa, hdst.len);
	if (n < 0)
		err = errno;

/* Every path after the count was raised has to leave through here, or the socket could never be
   locked again. The caller's reference must keep us alive until then. */
out:
	sock_lock(us);
	--us->product_send_in_progress;
	sock_unlock(us);

	return err;
}

int udp_send(struct udp_sock *us, const struct sa *dst, struct mbuf *mb)
{
	if (!us || !dst || !mb)
		return EINVAL;

	return plain_send(us, dst, mb, NULL, false);
}

int udp_send_helper(struct udp_sock *us, const struct sa *dst, struct mbuf *mb,
		    struct udp_helper *uh)
{
	if (!us || !dst || !mb || !uh)
		return EINVAL;

	return plain_send(us, dst, mb, uh, true);
}

/* Sends from a temporary unbound socket that is closed right afterwards, so a reply cannot be
   received. */
int udp_send_anon(const struct sa *dst, struct mbuf *mb)
{
	struct udp_sock *us;
	int err;

	if (!dst || !mb)
		return EINVAL;

	err = udp_open(&us, sa_af(dst));
	if (err)
		return err;

	err = udp_send(us, dst, mb);
	mem_deref(us);

	return err;
}

int udp_local_get(const struct udp_sock *us, struct sa *local)
{
	if (!us || !local)
		return EINVAL;

	local->len = sizeof(local->u);
	if (getsockname(us->fd, &local->u.sa, &local->len) < 0)
		return errno;

	return 0;
}

int udp_setsockopt(struct udp_sock *us, int level, int optname,
		   const void *optval, uint32_t optlen)
{
	if (!us)
		return EINVAL;

	if (setsockopt(us->fd, level, optname, optval, optlen) < 0)
		return errno;

	return 0;
}

int udp_sockbuf_set(struct udp_sock *us, int size)
{
	int err;

	if (!us)
		return EINVAL;

	/* Stops at the first failure, so an error for the send buffer leaves the receive buffer
	   already changed. */
	err = udp_setsockopt(us, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
	if (!err)
		err = udp_setsockopt(us, SOL_SOCKET, SO_SNDBUF, &size,
				     sizeof(size));

	return err;
}

int udp_settos(struct udp_sock *us, uint8_t tos)
{
	struct sa local;
	int v = tos;
	int err;

	if (!us)
		return EINVAL;

	err = udp_local_get(us, &local);
	if (err)
		return err;

	/* The two families use different options for this byte, so the family of the local address
	   decides which one is set. */
	if (sa_af(&local) == AF_INET6)
		return udp_setsockopt(us, IPPROTO_IPV6, IPV6_TCLASS, &v,
				      sizeof(v));

	return udp_setsockopt(us, IPPROTO_IP, IP_TOS, &v, sizeof(v));
}

void udp_rxsz_set(struct udp_sock *us, size_t rxsz)
{
	if (us)
		us->rxsz = rxsz;
}

void udp_rxbuf_presz_set(struct udp_sock *us, size_t rx_presz)
{
	if (us)
		us->rx_presz = rx_presz;
}

void udp_handler_set(struct udp_sock *us, udp_recv_h *rh, void *arg)
{
	if (!us)
		return;

	us->rh = rh ? rh : dummy_recv_handler;
	us->arg = arg;
}

void udp_error_handler_set(struct udp_sock *us, udp_error_h *eh)
{
	if (us)
		us->eh = eh;
}

int udp_sock_fd(const struct udp_sock *us, int af)
{
	int fd;

	(void)af;

	if (!us)
		return -1;

	sock_lock(us);
	/* Reads the flag and the descriptor under one lock, so the answer cannot mix the states before
	   and after locking. A sockless object also gives -1. */
	fd = us->product_direct_send_locked ? -1 : us->fd;
	sock_unlock(us);

	return fd;
}

void udp_flush(const struct udp_sock *us)
{
	uint8_t buf[FLUSH_BUFSZ];

	if (!us || us->fd < 0)
		return;

	for (;;) {
		struct sockaddr_storage ss;
		socklen_t len = sizeof(ss);

		/* Discards queued datagrams without calling a handler. MSG_DONTWAIT ends the loop once the
		   queue is empty; an empty datagram returns 0 and does not stop it. */
		if (recvfrom(us->fd, buf, sizeof(buf), MSG_DONTWAIT,
			     (struct sockaddr *)&ss, &len) < 0)
			break;
	}
}

void udp_recv_helper(struct udp_sock *us, const struct sa *src, struct mbuf *mb,
		     struct udp_helper *uhx)
{
	struct sa hsrc;

	if (!us || !src || !mb)
		return;

	/* a helper of another socket would lead the walk into its list */
	if (uhx && uhx->lock != us->lock)
		return;

	sa_cpy(&hsrc, src);

	mem_ref(us);
	/* Only helpers after uhx see the datagram. With layers 0, 10 and 20 and uhx at 10, it goes to
	   layer 20 and then to the receive handler. */
	deliver(us, &hsrc, mb, uhx);
	mem_deref(us);
}

void udp_recv_packet(struct udp_sock *us, const struct sa *src, struct mbuf *mb)
{
	udp_recv_helper(us, src, mb, NULL);
}

/* Helpers */

static void helper_destructor(void *data)
{
	struct udp_helper *uh = data;

	/* A helper whose registration was refused has no lock yet and is in no list, so there is
	   nothing to unlink. */
	if (uh->lock) {
		pthread_mutex_lock(&uh->lock->m);
		list_unlink(&uh->le);
		pthread_mutex_unlock(&uh->lock->m);
	}

	mem_deref(uh->lock);
}

static bool sort_handler(struct le *le1, struct le *le2, void *arg)
{
	const struct udp_helper *a = le1->data;
	const struct udp_helper *b = le2->data;

	(void)arg;

	/* Treating equal layers as already in order keeps helpers of the same layer in the order they
	   were registered. */
	return a->layer <= b->layer;
}

int udp_register_helper(struct udp_helper **uhp, struct udp_sock *us, int layer,
			udp_helper_send_h *sh, udp_helper_recv_h *rh, void *arg)
{
	struct udp_helper *uh;
	bool locked;

	if (!us)
		return EINVAL;

	/* An early refusal that saves the allocation. The flag is tested again below, because another
	   thread may lock the socket while the helper is being set up. */
	sock_lock(us);
	locked = us->product_direct_send_locked;
	sock_unlock(us);
	if (locked)
		return EACCES;

	uh = mem_zalloc(sizeof(*uh), helper_destructor);
	if (!uh)
		return ENOMEM;

	uh->layer = layer;
	uh->sendh = sh ? sh : helper_send_none;
	uh->recvh = rh ? rh : helper_recv_none;
	uh->arg = arg;

	sock_lock(us);
	if (us->product_direct_send_locked) {
		sock_unlock(us);
		mem_deref(uh);
		return EACCES;
	}
	uh->lock = mem_ref(us->lock);
	list_append(&us->helpers, &uh->le, uh);
	/* Appending and sorting under one lock means a walk does not start from a half-sorted list. */
	list_sort(&us->helpers, sort_handler, NULL);
	sock_unlock(us);

	if (uhp)
		*uhp = uh;

	return 0;
}

/* Returns the first match, so of several helpers on one layer the earliest registered. No
   reference is added; the result is valid only while that helper exists. */
struct udp_helper *udp_helper_find(const struct udp_sock *us, int layer)
{
	struct udp_helper *found = NULL;
	struct le *le;

	if (!us)
		return NULL;

	sock_lock(us);
	for (le = us->helpers.head; le; le = le->next) {
		struct udp_helper *uh = le->data;

		if (uh->layer == layer) {
			found = uh;
			break;
		}
	}
	sock_unlock(us);

	return found;
}

/* Locked direct send */

static int lock_socket(struct udp_sock *us,
		       udp_product_direct_send_validate_h *validateh,
		       udp_product_direct_send_preflight_h *preflighth,
		       udp_product_direct_send_complete_h *completeh, void *arg,
		       bool owned)
{
	int err = 0;

	/* The test and all the assignments share one locked section, so a sender sees either an
	   unlocked socket or a complete set of hooks. */
	sock_lock(us);

	if (!lockable(us)) {
		err = EACCES;
		goto out;
	}

	us->product_direct_send_validateh = validateh;
	us->product_direct_send_preflighth = preflighth;
	us->product_direct_send_completeh = completeh;
	/* A reference is taken only for an owned argument. Otherwise the caller must keep arg alive
	   for as long as the socket exists. */
	us->product_direct_send_arg = owned ? mem_ref(arg) : arg;
	us->product_direct_send_arg_owned = owned;
	us->product_direct_send_locked = true;

out:
	sock_unlock(us);
	return err;
}

/* Installs a single hook that judges the datagram alone: it gets neither the socket nor the
   destination, and arg may be NULL. */
int udp_product_direct_send_lock_v1(
	struct udp_sock *us, udp_product_direct_send_validate_h *validateh,
	void *arg)
{
	if (!us || !validateh)
		return EINVAL;

	return lock_socket(us, validateh, NULL, NULL, arg, false);
}

int udp_product_direct_send_lock_v2(
	struct udp_sock *us, udp_product_direct_send_preflight_h *preflighth,
	udp_product_direct_send_complete_h *completeh, void *arg)
{
	if (!us || !preflighth || !completeh || !arg)
		return EINVAL;

	return lock_socket(us, NULL, preflighth, completeh, arg, false);
}

int udp_product_direct_send_lock_v3(
	struct udp_sock *us, udp_product_direct_send_preflight_h *preflighth,
	udp_product_direct_send_complete_h *completeh,
	struct udp_product_direct_send_owner *owner)
{
	if (!us || !preflighth || !completeh || !owner)
		return EINVAL;

	/* The socket takes its own reference to owner and drops it as the last step of its destructor. */
	return lock_socket(us, NULL, preflighth, completeh, owner, true);
}

/* The hooks run with the mutex held, so they must not call udp_send, udp_sock_fd or another
   function that locks this socket, or the thread would wait on itself. */
int udp_product_direct_send_v1(struct udp_sock *us, const struct sa *dst,
			       struct mbuf *mb)
{
	int err;

	if (!us || !dst || !mb)
		return EINVAL;
	if (mb->pos > mb->end || mb->end > mb->size)
		return EINVAL;
	/* An empty datagram may come without a buffer, but one with bytes to send may not. */
	if (mb->end > mb->pos && !mb->buf)
		return EINVAL;

	sock_lock(us);

	if (!locked_consistent(us)) {
		err = EACCES;
		goto out;
	}

	if (us->product_direct_send_validateh)
		err = us->product_direct_send_validateh(
			mb, us->product_direct_send_arg);
	else
		err = us->product_direct_send_preflighth(
			us, dst, mb, us->product_direct_send_arg);
	/* A refusal by the hook becomes the return value, and neither sendto nor the complete hook
	   runs. */
	if (err)
		goto out;

	if (sendto(us->fd, mb->buf + mb->pos, mb->end - mb->pos, 0, &dst->u.sa,
		   dst->len) < 0)
		err = errno;

	/* Called after a failed sendto too, with its errno in err, so each accepted preflight is
	   matched by one completion. A nonzero result replaces the send's error, while zero leaves it
	   as it was. */
	if (us->product_direct_send_completeh) {
		int cerr = us->product_direct_send_completeh(
			us, err, us->product_direct_send_arg);
		if (cerr)
			err = cerr;
	}

out:
	sock_unlock(us);
	return err;
}
