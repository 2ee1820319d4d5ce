/*
 * Functions of newer libre releases that the installed one lacks,
 * written from their documented behaviour.
 */
#ifndef ZT_RE_COMPAT_H__
#define ZT_RE_COMPAT_H__

/* Zeroes size bytes at data in a way the compiler cannot drop. */
void mem_secclean(void *data, size_t size);

/* IPv6 scope (interface) id of an address; 0 for other families. */
uint32_t sa_scopeid(const struct sa *sa);
/* Sets the IPv6 scope id; other families are left alone. */
void sa_set_scopeid(struct sa *sa, uint32_t scopeid);

/* The local address the routing table would use to reach dst (port 0).
 * No datagram is sent. */
int net_dst_source_addr_get(const struct sa *dst, struct sa *ip);

/* A fresh random STUN transaction id. */
void stun_generate_tid(uint8_t tid[STUN_TID_SIZE]);

/* 0 when the caller runs on the thread of its libre event loop, EPERM
 * when another thread runs that loop (with debug, a warning is printed). */
int re_thread_check(bool debug);

#endif
