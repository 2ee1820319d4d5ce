/*
 * Inside the product feature layer: what the socket interposers read and
 * write, and the observers they feed. The library is linked with send,
 * sendto and recvfrom wrapped, so every datagram of the process passes
 * __wrap_send, __wrap_sendto or __wrap_recvfrom; those perform the real
 * call and then hand complete sends and positive receives to the
 * observers below.
 */
#ifndef ZINTARO_SIP_CORE_BARESIP_INTERPOSERS_HPP
#define ZINTARO_SIP_CORE_BARESIP_INTERPOSERS_HPP

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <sys/socket.h>
#include <sys/types.h>

#include "sip_core_baresip_trace.h"

extern "C" {
ssize_t __wrap_send(int socket, const void *buffer, size_t length, int flags);
ssize_t __wrap_sendto(int socket, const void *buffer, size_t length, int flags,
		      const struct sockaddr *destination,
		      socklen_t destination_length);
ssize_t __wrap_recvfrom(int socket, void *buffer, size_t length, int flags,
			struct sockaddr *source, socklen_t *source_length);
ssize_t __real_send(int socket, const void *buffer, size_t length, int flags);
ssize_t __real_sendto(int socket, const void *buffer, size_t length, int flags,
		      const struct sockaddr *destination,
		      socklen_t destination_length);
ssize_t __real_recvfrom(int socket, void *buffer, size_t length, int flags,
			struct sockaddr *source, socklen_t *source_length);
// The keepalive's own sends (probes, CRLFs): real sendto, non-blocking.
ssize_t product_keepalive_sendto(int fd, const void *buf, size_t len,
				 const struct sockaddr *to, socklen_t tolen);
}

// RTP statistics of the measured call (z006_media_call_instance_id, 0
// none), all under z006_media_lock. The wrappers count indexes 1/2
// (packets and bytes sent in full), 3/4 (received), 14 (failed or short
// sends), 15/16 and 17/18 (scope and port of the first peer with a known
// scope each way); the rest is the statistics' own.
constexpr size_t kZ006MediaStats = 20;
extern std::mutex z006_media_lock;
extern uint64_t z006_media_stats[kZ006MediaStats];
extern uint64_t z006_media_call_instance_id;

// A send of an RTP datagram of `length` bytes that returned `sent`: the
// answer says whether it went out whole, the peer's scope and the
// measured call (0 none).
struct z006_sent_t {
	bool complete;
	uint32_t scope;
	uint64_t call_instance_id;
};
z006_sent_t z006_rtp_count_sent(size_t length, ssize_t sent,
				const struct sockaddr *peer,
				socklen_t peer_length);
// A datagram received from `source`; counted when it is RTP.
void z006_rtp_count_received(const void *datagram, ssize_t received,
			     const struct sockaddr *source,
			     socklen_t source_length);

// Classification and the sampled observations: sip_core_baresip_trace.h.

// Blind transfer's check of a REFER or NOTIFY that left in full; it acts
// only on the worker thread while a transfer holds a dialog.
void blind_wire_sent(const uint8_t *packet, size_t size);

// Registrar keepalive learning from a REGISTER sent in full: the entry of
// the extra account whose From the REGISTER carries (nullptr: the primary
// account), whose keepalive then follows that socket and registrar.
struct product_account_entry_t;
product_account_entry_t *product_register_packet_extra(const uint8_t *packet,
						       size_t size);
void product_extra_keepalive_note(product_account_entry_t *entry, int fd,
				  const struct sockaddr *to, socklen_t tolen);
void product_keepalive_note_register_socket(int fd, const uint8_t *packet,
					    size_t size,
					    const struct sockaddr *to,
					    socklen_t tolen);
// Every datagram received; matches the answer to an outstanding probe.
void product_probe_receive(int fd, const uint8_t *packet, size_t size,
			   const struct sockaddr *from, socklen_t fromlen);

#endif /* ZINTARO_SIP_CORE_BARESIP_INTERPOSERS_HPP */
