// Counting stand-ins of the socket observers (see the header). RTP is
// recognised and counted by the real classification and counting.
#include "socket_observers.hpp"

#include "sip_core_baresip_interposers.hpp"

#include <atomic>
#include <cerrno>
#include <netinet/in.h>

namespace zt::test::observers {
namespace {
std::mutex lock;
std::vector<Seen> log;
int errno_value = 0;
uint32_t extra = 0;
std::atomic<bool> on{true};

void note(const char *name, bool outgoing, size_t size, bool peer,
	  uint64_t value = 0, int socket = -1)
{
	if (!on.load(std::memory_order_relaxed))
		return;
	std::lock_guard<std::mutex> guard(lock);
	log.push_back(Seen{name, outgoing, size, peer, value, socket});
	if (errno_value != 0)
		errno = errno_value;
}
} // namespace

std::vector<Seen> seen()
{
	std::lock_guard<std::mutex> guard(lock);
	return log;
}
std::vector<std::string> names()
{
	std::vector<std::string> out;
	for (const auto &s : seen())
		out.push_back(s.name);
	return out;
}
void reset()
{
	std::lock_guard<std::mutex> guard(lock);
	log.clear();
	errno_value = 0;
	extra = 0;
}
void clobber_errno(int value)
{
	std::lock_guard<std::mutex> guard(lock);
	errno_value = value;
}
void recording(bool value)
{
	on.store(value);
}
void extra_account(uint32_t account_id)
{
	std::lock_guard<std::mutex> guard(lock);
	extra = account_id;
}

} // namespace zt::test::observers

namespace o = zt::test::observers;

// The sampled observations are the trace library's own; this program is
// linked with them wrapped so that the order of the calls can be seen.
extern "C" {
void __wrap_media_peer_stun_note(bool outgoing, const uint8_t *, size_t size,
				 const struct sockaddr *peer, socklen_t)
{
	o::note("stun", outgoing, size, peer != nullptr);
}
void __wrap_z013_ice_note_server_packet(bool outgoing, const uint8_t *,
					size_t size,
					const struct sockaddr *peer, socklen_t)
{
	o::note("ice", outgoing, size, peer != nullptr);
}
void __wrap_media_rtp_tx_note(uint32_t scope)
{
	o::note("rtp_tx", true, 0, false, scope);
}
void __wrap_z017_dtmf_wire_write(const uint8_t *, size_t size,
				 uint64_t instance)
{
	o::note("dtmf_wire", true, size, false, instance);
}
}
void blind_wire_sent(const uint8_t *, size_t size)
{
	o::note("blind", true, size, false);
}
// The entry is opaque to the interposers: an address inside this array
// stands for the account id it answers.
namespace {
char extra_entries[12];
}
product_account_entry_t *product_register_packet_extra(const uint8_t *,
						       size_t size)
{
	o::note("register_extra?", true, size, false);
	if (!o::on.load(std::memory_order_relaxed))
		return nullptr;
	std::lock_guard<std::mutex> guard(o::lock);
	if (o::extra == 0 || o::extra >= sizeof(extra_entries))
		return nullptr;
	return reinterpret_cast<product_account_entry_t *>(
		&extra_entries[o::extra]);
}
void product_extra_keepalive_note(product_account_entry_t *entry, int socket,
				  const struct sockaddr *destination, socklen_t)
{
	const auto account_id = static_cast<uint32_t>(
		reinterpret_cast<char *>(entry) - extra_entries);
	o::note("extra_keepalive", true, 0, destination != nullptr, account_id,
		socket);
}
void product_keepalive_note_register_socket(int socket, const uint8_t *,
					    size_t size,
					    const struct sockaddr *destination,
					    socklen_t)
{
	o::note("register_socket", true, size, destination != nullptr, 0,
		socket);
}
void product_probe_receive(int socket, const uint8_t *, size_t size,
			   const struct sockaddr *source, socklen_t)
{
	o::note("probe", false, size, source != nullptr, 0, socket);
}
