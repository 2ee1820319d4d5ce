/*
 * Inside the product feature layer: sending notes and Date texts to the
 * installed handlers, and the per-datagram observer that the socket
 * interposers call. Plain C.
 */
#ifndef ZINTARO_SIP_CORE_BARESIP_TRACE_H
#define ZINTARO_SIP_CORE_BARESIP_TRACE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Hands one note line to the installed handler, under the note lock; a
 * note raised with no handler installed is dropped. */
void sip_core_baresip_note_send(const char *line);

/* Hands a Date text to the installed date handler under the date lock. */
void sip_core_baresip_registration_date_send(uint32_t account_slot,
					     const char *date);

/* Observes one datagram that was sent in full (outgoing) or received;
 * never changes it. Writes the redacted trace line while a trace is
 * attached and follows the traced INVITE transaction. */
void z003_trace_packet(bool outgoing, const uint8_t *packet, size_t size);

/* Follows the dialled call with this instance id while a trace is
 * attached; a second call while one is followed marks the trace failed
 * and the first stays followed. */
void z003_trace_follow(uint64_t call_instance_id);
/* The followed call's instance id, 0 when none. */
uint64_t z003_trace_followed(void);
/* The 32-bit FNV-1a hash by which traces and diagnostics name a Call-ID. */
uint32_t z003_call_id_hash(const char *text, size_t size);

/* Writes one ready line while a trace is attached (under the trace lock);
 * a line that cannot be written whole marks the trace failed. */
void z003_trace_line_write(const char *line, size_t size);

/* The registration features' view of REGISTER traffic (address learning,
 * diagnostics, wire code); present when the product layer is linked. */
void product_register_datagram(bool outgoing, const uint8_t *packet,
			       size_t size) __attribute__((weak));

/* Writes the whole line to fd, retrying after EINTR; false when it could
 * not be written in full (the caller holds the trace lock). */
bool z003_write_all(int fd, const char *line, size_t size);

/* A G.711 or telephone-event RTP packet whose header, extension and
 * padding lie within the datagram. */
bool z006_is_rtp_packet(const void *datagram, size_t length);
/* Scope of an address (1 local, 2 private, 3 public, 4 IPv6; 0 unknown)
 * and its port in host order. */
void z006_endpoint_summary(const struct sockaddr *address, socklen_t length,
			   uint32_t *scope, uint16_t *port);

/* Sampled observations written while a trace is attached. Datagrams are
 * the ones sent in full or received; peers may be NULL. */
void media_peer_stun_note(bool outgoing, const uint8_t *datagram, size_t size,
			  const struct sockaddr *peer, socklen_t peer_length);
void z013_ice_note_server_packet(bool outgoing, const uint8_t *datagram,
				 size_t size, const struct sockaddr *peer,
				 socklen_t peer_length);
/* An RTP datagram of the measured call sent in full to a peer of this
 * scope (0 unknown). */
void media_rtp_tx_note(uint32_t scope);
/* A datagram sent in full while the call with this instance id (0 none)
 * is measured. */
void z017_dtmf_wire_write(const uint8_t *datagram, size_t size,
			  uint64_t call_instance_id);
/* The call dialled while a trace is attached; a second one while the
 * first is remembered marks the trace failed. */
void z003_trace_follow(uint64_t call_instance_id);
/* A closed call's line with its last status and closing text. */
void z003_call_closed_write(uint64_t ms, unsigned scode, const char *text);

#ifdef __cplusplus
}
#endif

#endif /* ZINTARO_SIP_CORE_BARESIP_TRACE_H */
