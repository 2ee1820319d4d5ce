/*
 * UDP sockets, with the locked direct-send mode.
 *
 * Signatures match the installed libre where its remaining objects (DNS
 * client, RTP, ICE, TURN) call this module.  A socket locked for direct
 * send keeps its hooks until it is freed and sends only through
 * udp_product_direct_send_v1, which holds the socket's mutex from the
 * preflight through sendto to the complete hook.
 */
#ifndef ZT_RE_UDP_H__
#define ZT_RE_UDP_H__

struct sa;
struct mbuf;
struct udp_sock;
struct udp_helper;
struct re_printf;

enum {
	UDP_RXSZ_DEFAULT = 8192
};

typedef void(udp_recv_h)(const struct sa *src, struct mbuf *mb, void *arg);
typedef void(udp_error_h)(int err, void *arg);
typedef int(udp_send_h)(const struct sa *dst, struct mbuf *mb, void *arg);

int udp_listen(struct udp_sock **usp, const struct sa *local, udp_recv_h *rh,
	       void *arg);
int udp_open(struct udp_sock **usp, int af);
int udp_alloc_fd(struct udp_sock **usp, int fd, udp_recv_h *recvh, void *arg);
int udp_alloc_sockless(struct udp_sock **usp, udp_send_h *sendh,
		       udp_recv_h *recvh, void *arg);
int udp_connect(struct udp_sock *us, const struct sa *peer);
int udp_send(struct udp_sock *us, const struct sa *dst, struct mbuf *mb);
int udp_send_anon(const struct sa *dst, struct mbuf *mb);
int udp_local_get(const struct udp_sock *us, struct sa *local);
int udp_setsockopt(struct udp_sock *us, int level, int optname,
		   const void *optval, uint32_t optlen);
int udp_sockbuf_set(struct udp_sock *us, int size);
int udp_settos(struct udp_sock *us, uint8_t tos);
void udp_rxsz_set(struct udp_sock *us, size_t rxsz);
void udp_rxbuf_presz_set(struct udp_sock *us, size_t rx_presz);
void udp_handler_set(struct udp_sock *us, udp_recv_h *rh, void *arg);
void udp_error_handler_set(struct udp_sock *us, udp_error_h *eh);
int udp_thread_attach(struct udp_sock *us);
void udp_thread_detach(struct udp_sock *us);
/* The installed libre passes an address family; it is not needed here. */
int udp_sock_fd(const struct udp_sock *us, int af);
void udp_flush(const struct udp_sock *us);
void udp_recv_packet(struct udp_sock *us, const struct sa *src,
		     struct mbuf *mb);

/* Multicast membership (the installed libre's object, on udp_setsockopt) */
int udp_multicast_join(struct udp_sock *us, const struct sa *group);
int udp_multicast_leave(struct udp_sock *us, const struct sa *group);

/* Protocol helpers */
typedef bool(udp_helper_send_h)(int *err, struct sa *dst, struct mbuf *mb,
				void *arg);
typedef bool(udp_helper_recv_h)(struct sa *src, struct mbuf *mb, void *arg);

int udp_register_helper(struct udp_helper **uhp, struct udp_sock *us, int layer,
			udp_helper_send_h *sh, udp_helper_recv_h *rh,
			void *arg);
int udp_send_helper(struct udp_sock *us, const struct sa *dst, struct mbuf *mb,
		    struct udp_helper *uh);
void udp_recv_helper(struct udp_sock *us, const struct sa *src, struct mbuf *mb,
		     struct udp_helper *uh);
struct udp_helper *udp_helper_find(const struct udp_sock *us, int layer);

/* Locked direct send */
struct udp_product_direct_send_owner;

typedef int(udp_product_direct_send_validate_h)(const struct mbuf *mb,
						void *arg);
typedef int(udp_product_direct_send_preflight_h)(struct udp_sock *us,
						 const struct sa *dst,
						 const struct mbuf *mb,
						 void *arg);
typedef int(udp_product_direct_send_complete_h)(struct udp_sock *us,
						int send_error, void *arg);

int udp_product_direct_send_lock_v1(
	struct udp_sock *us, udp_product_direct_send_validate_h *validateh,
	void *arg);
int udp_product_direct_send_lock_v2(
	struct udp_sock *us, udp_product_direct_send_preflight_h *preflighth,
	udp_product_direct_send_complete_h *completeh, void *arg);
int udp_product_direct_send_lock_v3(
	struct udp_sock *us, udp_product_direct_send_preflight_h *preflighth,
	udp_product_direct_send_complete_h *completeh,
	struct udp_product_direct_send_owner *owner);
int udp_product_direct_send_v1(struct udp_sock *us, const struct sa *dst,
			       struct mbuf *mb);

#endif
