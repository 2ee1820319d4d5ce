// The socket interposers: every send, sendto and recvfrom of the library
// lands here, performs the real call and feeds the product's observers.
//
// They never change the datagram, the result or the errno the caller sees:
// errno is taken right after the real call and put back after the
// observers, which may call anything. Observers see only datagrams sent in
// full or received with a positive length; a failed or short RTP send is
// only counted. RTP is recognised before the real call, while the buffer is
// known to hold what the caller meant to send.
//
// Threads: send runs mostly on the audio transmit thread, sendto and
// recvfrom on the worker, sometimes with a UDP socket's send mutex held.
// Each wrapper takes at most one lock of its own at a time (the statistics
// lock); observers take their own locks after it was released.
#include "sip_core_baresip_interposers.hpp"
#include "sip_core_baresip_trace.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>

#include <zintaro/sip_core.h>

namespace {

constexpr char kRegister[] = "REGISTER ";
constexpr size_t kRegisterLength = sizeof(kRegister) - 1;

bool known_scope(uint32_t scope)
{
	return scope >= 1 && scope <= 4;
}

// A send of an RTP datagram, complete or not, against the measured call;
// the observers hear of complete sends only, after the count's lock.
void rtp_tx_account(size_t length, ssize_t sent, const uint8_t *packet,
		    const struct sockaddr *peer, socklen_t peer_length)
{
	const z006_sent_t counted =
		z006_rtp_count_sent(length, sent, peer, peer_length);
	if (!counted.complete)
		return;
	if (counted.call_instance_id != 0 && known_scope(counted.scope))
		media_rtp_tx_note(counted.scope);
	z017_dtmf_wire_write(packet, length, counted.call_instance_id);
}

// An IPv4 or IPv6 address of exactly its family's size.
bool usable_destination(const struct sockaddr *destination, socklen_t length)
{
	if (destination == nullptr)
		return false;
	if (destination->sa_family == AF_INET)
		return length == sizeof(struct sockaddr_in);
	if (destination->sa_family == AF_INET6)
		return length == sizeof(struct sockaddr_in6);
	return false;
}

void register_learning(int socket, const uint8_t *packet, size_t size,
		       const struct sockaddr *destination,
		       socklen_t destination_length)
{
	if (size < kRegisterLength ||
	    std::memcmp(packet, kRegister, kRegisterLength) != 0)
		return;
	if (socket < 0 || !usable_destination(destination, destination_length))
		return;
	product_account_entry_t *extra =
		product_register_packet_extra(packet, size);
	if (extra != nullptr)
		product_extra_keepalive_note(extra, socket, destination,
					     destination_length);
	else
		product_keepalive_note_register_socket(
			socket, packet, size, destination, destination_length);
}

} // namespace

extern "C" ssize_t __wrap_send(int socket, const void *buffer, size_t length,
			       int flags)
{
	const auto *packet = static_cast<const uint8_t *>(buffer);
	const bool rtp = packet != nullptr &&
			 z006_is_rtp_packet(packet, length);
	const ssize_t result = __real_send(socket, buffer, length, flags);
	if (!rtp)
		return result;
	const int saved = errno;
	struct sockaddr_storage peer {};
	socklen_t peer_length = sizeof(peer);
	const bool have_peer =
		::getpeername(socket,
			      reinterpret_cast<struct sockaddr *>(&peer),
			      &peer_length) == 0;
	rtp_tx_account(length, result, packet,
		       have_peer ? reinterpret_cast<struct sockaddr *>(&peer)
				 : nullptr,
		       have_peer ? peer_length : 0);
	sip_core_secure_clear(&peer, sizeof(peer));
	errno = saved;
	return result;
}

extern "C" ssize_t __wrap_sendto(int socket, const void *buffer, size_t length,
				 int flags, const struct sockaddr *destination,
				 socklen_t destination_length)
{
	const auto *packet = static_cast<const uint8_t *>(buffer);
	const bool rtp = packet != nullptr &&
			 z006_is_rtp_packet(packet, length);
	const ssize_t result = __real_sendto(socket, buffer, length, flags,
					     destination, destination_length);
	const bool complete = result >= 0 &&
			      static_cast<size_t>(result) == length;
	if (!complete && !rtp)
		return result;
	const int saved = errno;
	if (!complete) {
		rtp_tx_account(length, result, packet, destination,
			       destination_length);
		errno = saved;
		return result;
	}
	if (packet != nullptr) {
		blind_wire_sent(packet, length);
		register_learning(socket, packet, length, destination,
				  destination_length);
		const socklen_t peer_length =
			destination != nullptr ? destination_length : 0;
		media_peer_stun_note(true, packet, length, destination,
				     peer_length);
		z013_ice_note_server_packet(true, packet, length, destination,
					    peer_length);
		z003_trace_packet(true, packet, length);
		if (rtp)
			rtp_tx_account(length, result, packet, destination,
				       destination_length);
	}
	errno = saved;
	return result;
}

extern "C" ssize_t __wrap_recvfrom(int socket, void *buffer, size_t length,
				   int flags, struct sockaddr *source,
				   socklen_t *source_length)
{
	const ssize_t result = __real_recvfrom(socket, buffer, length, flags,
					       source, source_length);
	if (result <= 0 || buffer == nullptr)
		return result;
	const int saved = errno;
	const auto *packet = static_cast<const uint8_t *>(buffer);
	// MSG_TRUNC may answer more than the buffer holds.
	const size_t size = static_cast<size_t>(result) < length
				    ? static_cast<size_t>(result)
				    : length;
	socklen_t peer_length = source_length != nullptr ? *source_length : 0;
	const struct sockaddr *peer = peer_length != 0 ? source : nullptr;
	if (peer == nullptr)
		peer_length = 0;
	media_peer_stun_note(false, packet, size, peer, peer_length);
	z013_ice_note_server_packet(false, packet, size, peer, peer_length);
	z003_trace_packet(false, packet, size);
	product_probe_receive(socket, packet, size, peer, peer_length);
	z006_rtp_count_received(packet, static_cast<ssize_t>(size), peer,
				peer_length);
	errno = saved;
	return result;
}
