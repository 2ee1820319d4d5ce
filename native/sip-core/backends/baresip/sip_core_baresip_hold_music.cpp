// Hold-music selection and the LAN direct media paths.
//
// A held call's microphone is replaced by the hold-music source. The
// melody is only sent when the held peer has been seen sending RTP to us
// straight from our own private subnet; it then goes to that address
// instead of the SDP one (silence otherwise). Calls created by a transfer
// get the same learning on a second pair of paths, which redirect all of
// their RTP to the learned LAN peer.
//
// The UDP helpers run wherever the RTP socket is serviced and where the
// audio transmit thread sends, so every field they touch is read under
// the path's mutex. A path's call pointer is used only after the call was
// found among the user agents' calls with the same instance id.
#include "sip_core_baresip_product.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "sip_core_baresip_trace.h"

namespace {

constexpr char kHoldModule[] = "quorvanex-hold";
constexpr char kHoldMelody[] = "melody";
constexpr char kHoldSilence[] = "silence";

constexpr unsigned kLearnPackets = 5;
constexpr uint64_t kLearnGapMs = 250;
constexpr int kHoldLayer = 1;
constexpr int kReturnLayer = 0;

bool is_sdp_event(enum bevent_ev ev)
{
	return ev == BEVENT_CALL_ESTABLISHED || ev == BEVENT_CALL_REMOTE_SDP ||
	       ev == BEVENT_CALL_LOCAL_SDP || ev == BEVENT_CALL_PROGRESS;
}

bool is_g711(const char *name)
{
	return name != nullptr && (str_casecmp(name, "PCMU") == 0 ||
				   str_casecmp(name, "PCMA") == 0);
}

uint16_t be16(const uint8_t *p)
{
	return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t be32(const uint8_t *p)
{
	return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
	       (uint32_t{p[2]} << 8) | p[3];
}

struct audio *call_audio_of(struct call *call)
{
	return call != nullptr ? call_audio(call) : nullptr;
}

struct sdp_media *call_audio_media(struct call *call)
{
	struct audio *au = call_audio_of(call);
	struct stream *strm = au != nullptr ? audio_strm(au) : nullptr;
	return strm != nullptr
		       ? const_cast<struct sdp_media *>(stream_sdpmedia(strm))
		       : nullptr;
}

struct udp_sock *call_rtp_udp(struct call *call)
{
	struct audio *au = call_audio_of(call);
	struct stream *strm = au != nullptr ? audio_strm(au) : nullptr;
	struct rtp_sock *rs = strm != nullptr ? stream_rtp_sock(strm) : nullptr;
	return rs != nullptr ? static_cast<struct udp_sock *>(rtp_sock(rs))
			     : nullptr;
}

// The local RTP address; an unset or any-address becomes the address the
// network layer uses toward the SDP remote.
bool call_local_rtp(struct call *call, struct sa *local)
{
	struct udp_sock *us = call_rtp_udp(call);
	if (us == nullptr || udp_local_get(us, local) != 0)
		return false;
	if (sa_isset(local, SA_ADDR) && !sa_is_any(local))
		return true;
	const struct sdp_media *m = call_audio_media(call);
	const struct sa *remote = m != nullptr ? sdp_media_raddr(m) : nullptr;
	struct sa ip;
	if (remote == nullptr || !sa_isset(remote, SA_ADDR) ||
	    net_dst_source_addr_get(remote, &ip) != 0)
		return false;
	const uint16_t port = sa_port(local);
	*local = ip;
	sa_set_port(local, port);
	return true;
}

void payload_rebuild(uint8_t *payload, const struct sdp_media *m,
		     bool audio_only)
{
	std::memset(payload, 0, 128);
	for (struct le *le = list_head(sdp_media_format_lst(m, false));
	     le != nullptr; le = le->next) {
		const auto *f =
			static_cast<const struct sdp_format *>(le->data);
		if (f->pt < 0 || f->pt >= 128)
			continue;
		if (!audio_only || is_g711(f->name))
			payload[f->pt] = 1;
	}
}

// One RTP learning step shared by both kinds of path: a run of packets
// from one source with rising sequence numbers, close together in time.
template <typename Path>
bool learn_step(Path &p, const struct sa *src, uint16_t seq, uint64_t now)
{
	const bool continues = p.consecutive > 0 &&
			       sa_cmp(src, &p.candidate, SA_ALL) &&
			       seq == static_cast<uint16_t>(p.sequence + 1) &&
			       now >= p.candidate_ms &&
			       now - p.candidate_ms <= kLearnGapMs;
	if (!continues)
		p.consecutive = 0;
	p.candidate = *src;
	p.sequence = seq;
	p.candidate_ms = now;
	if (p.consecutive < kLearnPackets)
		p.consecutive++;
	return p.consecutive >= kLearnPackets;
}

bool same_subnet(const struct sa *a, const struct sa *b, uint32_t mask)
{
	return mask != 0 && sa_af(a) == AF_INET && sa_af(b) == AF_INET &&
	       (sa_in(a) & mask) == (sa_in(b) & mask);
}

// A LAN source for a path with this local address and mask.
bool lan_source(const struct sa *src, const struct sa *local, uint32_t mask)
{
	return media_return_private(src) && !sa_cmp(src, local, SA_ADDR) &&
	       same_subnet(src, local, mask);
}

// The path of this call among the two of its kind.
template <typename Path>
Path *path_of(Path (&paths)[2], const struct call *call, uint64_t instance)
{
	for (auto &p : paths)
		if (p.call == call && p.instance == instance)
			return &p;
	return nullptr;
}

// Takes the first free path for the call (none when both are taken).
template <typename Path>
Path *path_take(Path (&paths)[2], std::mutex &lock, struct call *call,
		uint64_t instance)
{
	for (auto &p : paths) {
		if (p.call == nullptr) {
			std::lock_guard<std::mutex> guard(lock);
			p.call = call;
			p.instance = instance;
			return &p;
		}
	}
	return nullptr;
}

// Frees the path; its helper only while the call (and so the socket) is
// still there, after the call's transmit stopped. A gone call took its
// socket and the socket its helpers.
template <typename Path>
void path_release(Path &p, std::mutex &lock, bool stop_audio)
{
	struct call *call = p.call;
	const bool present = call_present(call, p.instance);
	struct udp_helper *helper;
	{
		std::lock_guard<std::mutex> guard(lock);
		helper = p.helper;
		p = Path{};
	}
	if (helper == nullptr || !present)
		return;
	if (stop_audio && call_audio_of(call) != nullptr)
		audio_stop(call_audio_of(call));
	mem_deref(helper);
}

// Stores the call's local RTP address and netmask in the path and, when
// the address is private with a known mask, registers the path's helpers
// on the call's RTP socket. False when no helpers were registered.
template <typename Path>
bool path_attach(Path &p, std::mutex &lock, struct call *call, int layer,
		 udp_helper_send_h *sh, udp_helper_recv_h *rh)
{
	struct sa local;
	if (!call_local_rtp(call, &local))
		return false;
	const uint32_t mask = media_return_mask(&local);
	{
		std::lock_guard<std::mutex> guard(lock);
		p.local = local;
		p.mask = mask;
	}
	struct udp_helper *helper = nullptr;
	if (!media_return_private(&local) || mask == 0 ||
	    udp_register_helper(&helper, call_rtp_udp(call), layer, sh, rh,
				&p) != 0)
		return false;
	std::lock_guard<std::mutex> guard(lock);
	p.helper = helper;
	return true;
}

// The path of the event's call, taken now when `wanted` says so; the path
// of a closed call is released (nullptr then).
template <typename Path, typename Wanted>
Path *event_path(Path (&paths)[2], std::mutex &lock, enum bevent_ev ev,
		 struct bevent *event, struct call **callp, Wanted wanted)
{
	struct call *call = event != nullptr ? bevent_get_call(event) : nullptr;
	const uint64_t instance =
		call != nullptr ? call_product_instance_id_v1(call) : 0;
	if (instance == 0)
		return nullptr;
	*callp = call;
	Path *p = path_of(paths, call, instance);
	if (ev == BEVENT_CALL_CLOSED) {
		if (p != nullptr)
			path_release(*p, lock, true);
		return nullptr;
	}
	if (p == nullptr && wanted(ev, call))
		p = path_take(paths, lock, call, instance);
	return p;
}

/*
 * Hold-music paths
 */

} // namespace

bool hold_music_receive(struct sa *src, struct mbuf *mb, void *arg)
{
	auto *p = static_cast<hold_music_path *>(arg);
	rtp_packet_info info;
	if (src == nullptr || mb == nullptr ||
	    !rtp_packet_check(mbuf_buf(mb), mbuf_get_left(mb), &info))
		return false;
	std::lock_guard<std::mutex> guard(hold_music_lock);
	if (!p->established)
		return false;
	if (p->observing)
		p->seen_rtp = true;
	if (!p->learning || p->payload[info.pt] == 0 || info.ssrc != p->ssrc)
		return false;
	if (!lan_source(src, &p->local, p->mask) ||
	    sa_port(src) != sa_port(&p->remote)) {
		p->direct = false;
		p->consecutive = 0;
		return false;
	}
	if (learn_step(*p, src, info.sequence, tmr_jiffies()))
		p->direct = true;
	return false;
}

bool hold_music_send(int *err, struct sa *dst, struct mbuf *mb, void *arg)
{
	auto *p = static_cast<hold_music_path *>(arg);
	std::lock_guard<std::mutex> guard(hold_music_lock);
	if (!p->sending)
		return false;
	if (!p->direct) {
		if (err != nullptr)
			*err = 0;
		return true; // dropped: nobody on the LAN to play to
	}
	rtp_packet_info info;
	if (dst != nullptr && mb != nullptr &&
	    rtp_packet_check(mbuf_buf(mb), mbuf_get_left(mb), &info) &&
	    p->payload[info.pt] != 0)
		*dst = p->candidate;
	return false;
}

namespace {

void hold_path_sdp(hold_music_path &p, struct call *call)
{
	const struct sdp_media *m = call_audio_media(call);
	if (m == nullptr)
		return;
	const struct sa *raddr = sdp_media_raddr(m);
	uint32_t ssrc = 0;
	const bool ssrc_ok =
		ssrc_attribute_parse(sdp_media_rattr(m, "ssrc"), &ssrc);
	std::lock_guard<std::mutex> guard(hold_music_lock);
	if (p.helper == nullptr || sdp_media_ldir(m) != SDP_SENDRECV)
		return;
	const bool remote_changed = raddr == nullptr ||
				    !sa_cmp(raddr, &p.remote, SA_ALL);
	const bool observing = sdp_media_rdir(m) == SDP_SENDRECV;
	if (observing) {
		const bool learning = ssrc_ok;
		if (!p.learning || remote_changed || ssrc != p.ssrc) {
			p.direct = false;
			p.consecutive = 0;
			p.seen_rtp = false;
		}
		p.observing = true;
		p.learning = learning;
		if (raddr != nullptr)
			p.remote = *raddr;
		else
			sa_init(&p.remote, AF_UNSPEC);
		p.ssrc = ssrc;
		payload_rebuild(p.payload, m, true);
	}
	else {
		if (remote_changed || (ssrc_ok && ssrc != p.ssrc)) {
			p.direct = false;
			p.consecutive = 0;
		}
		p.observing = false;
		p.learning = false;
	}
}

void hold_path_established(hold_music_path &p, struct call *call)
{
	uint64_t revision = 0;
	(void)internal_network_revision(&revision);
	bool need_helper;
	{
		std::lock_guard<std::mutex> guard(hold_music_lock);
		p.established = true;
		p.network_revision = revision;
		need_helper = p.helper == nullptr;
	}
	if (need_helper)
		(void)path_attach(p, hold_music_lock, call, kHoldLayer,
				  hold_music_send, hold_music_receive);
}

void hold_music_note(unsigned mode, bool direct, bool no_rtp)
{
	const char *source = mode == 2	 ? "MELODY"
			     : mode == 1 ? "SILENCE"
					 : "CAPTURE";
	const char *reason = direct   ? "DIRECT"
			     : no_rtp ? "NO_RTP"
				      : "UNCONFIRMED";
	char line[80];
	const int n = std::snprintf(line, sizeof(line),
				    "HOLD_MUSIC source=%s direct=%c reason=%s",
				    source, direct ? 'T' : 'N', reason);
	if (n > 0 && static_cast<size_t>(n) < sizeof(line))
		sip_core_baresip_note_send(line);
}

bool audio_gate_allows(struct call *call)
{
	return sip_product_blind_audio_allowed_v1 == nullptr ||
	       sip_product_blind_audio_allowed_v1(call);
}

/*
 * Media return paths
 */

} // namespace

bool media_return_receive(struct sa *src, struct mbuf *mb, void *arg)
{
	auto *p = static_cast<media_return_path *>(arg);
	rtp_packet_info info;
	if (src == nullptr || mb == nullptr ||
	    !rtp_packet_check(mbuf_buf(mb), mbuf_get_left(mb), &info))
		return false;
	std::lock_guard<std::mutex> guard(media_return_lock);
	if (!p->established || !p->ready || p->learned)
		return false;
	if (p->audio_payload[info.pt] == 0 || info.ssrc != p->ssrc)
		return false;
	// Learned only from the LAN address of a peer that announced another
	// (public) one, on the announced port.
	if (!lan_source(src, &p->local, p->mask) ||
	    sa_port(src) != sa_port(&p->remote) ||
	    sa_cmp(src, &p->remote, SA_ADDR))
		return false;
	if (learn_step(*p, src, info.sequence, tmr_jiffies()))
		p->learned = true;
	return false;
}

bool media_return_send(int *, struct sa *dst, struct mbuf *mb, void *arg)
{
	auto *p = static_cast<media_return_path *>(arg);
	rtp_packet_info info;
	if (dst == nullptr || mb == nullptr ||
	    !rtp_packet_check(mbuf_buf(mb), mbuf_get_left(mb), &info))
		return false;
	std::lock_guard<std::mutex> guard(media_return_lock);
	if (p->established && p->ready && p->learned &&
	    p->payload[info.pt] != 0 && sa_cmp(dst, &p->remote, SA_ALL))
		*dst = p->candidate;
	return false;
}

namespace {

void return_path_established(media_return_path &p, struct call *call)
{
	{
		std::lock_guard<std::mutex> guard(media_return_lock);
		if (p.helper != nullptr)
			return;
	}
	if (!path_attach(p, media_return_lock, call, kReturnLayer,
			 media_return_send, media_return_receive))
		path_release(p, media_return_lock, false);
}

void return_path_sdp(media_return_path &p, struct call *call, enum bevent_ev ev)
{
	const struct sdp_media *m = call_audio_media(call);
	if (m == nullptr)
		return;
	const struct sa *raddr = sdp_media_raddr(m);
	uint32_t ssrc = 0;
	const bool ssrc_ok =
		ssrc_attribute_parse(sdp_media_rattr(m, "ssrc"), &ssrc);
	const bool ready = raddr != nullptr && sa_isset(raddr, SA_ALL) &&
			   media_return_private(raddr) && ssrc_ok &&
			   sdp_media_ldir(m) == SDP_SENDRECV &&
			   sdp_media_rdir(m) == SDP_SENDRECV;
	std::lock_guard<std::mutex> guard(media_return_lock);
	if (p.helper == nullptr)
		return;
	const bool same = p.ready && ready &&
			  sa_cmp(raddr, &p.remote, SA_ALL) && ssrc == p.ssrc;
	if (!same) {
		p.learned = false;
		p.consecutive = 0;
		sa_init(&p.candidate, AF_UNSPEC);
	}
	p.ready = ready;
	if (raddr != nullptr)
		p.remote = *raddr;
	p.ssrc = ssrc;
	if (ev == BEVENT_CALL_ESTABLISHED)
		p.established = true;
	payload_rebuild(p.payload, m, false);
	payload_rebuild(p.audio_payload, m, true);
}

// An incoming call made on a transfer: its INVITE names exactly one
// referrer, a plain "sip" URI with a user, which the transfer rules
// accept for this account.
bool referred_incoming(struct call *call)
{
	const struct sip_msg *msg = product_incoming_scope != nullptr
					    ? product_incoming_scope->msg
					    : nullptr;
	if (msg == nullptr || pl_isset(&msg->to.tag) ||
	    sip_msg_hdr_count(msg, SIP_HDR_REPLACES) != 0 ||
	    sip_msg_hdr_count(msg, SIP_HDR_REFERRED_BY) != 1)
		return false;
	const char *callid = call_id(call);
	if (callid == nullptr || pl_strcmp(&msg->callid, callid) != 0)
		return false;
	struct ua *ua = call_get_ua(call);
	if (ua == nullptr || !ua_req_check_origin(ua, msg))
		return false;
	const struct sip_hdr *hdr = sip_msg_hdr(msg, SIP_HDR_REFERRED_BY);
	struct sip_addr addr;
	if (hdr == nullptr || sip_addr_decode(&addr, &hdr->val) != 0)
		return false;
	const struct uri &u = addr.uri;
	if (pl_strcasecmp(&u.scheme, "sip") != 0 || !pl_isset(&u.user) ||
	    pl_isset(&u.password) || pl_isset(&u.headers) ||
	    pl_isset(&u.params))
		return false;
	return blind_referrer_allowed(ua, std::string_view(addr.auri.p,
							   addr.auri.l));
}

// Calls created by a transfer: the referred incoming call, the outgoing
// call to the target of an accepted REFER, the replacing incoming call.
bool media_return_wanted(enum bevent_ev ev, struct call *call)
{
	if (ev == BEVENT_CALL_INCOMING)
		return referred_incoming(call) || replacement_target(call);
	if (ev == BEVENT_CALL_OUTGOING)
		return blind_transferee_target(call);
	return false;
}

} // namespace

hold_music_path hold_music_paths[2];
std::mutex hold_music_lock;
media_return_path media_return[2];
std::mutex media_return_lock;

bool rtp_packet_check(const uint8_t *p, size_t n, rtp_packet_info *info)
{
	if (p == nullptr || n < 12 || (p[0] >> 6) != 2)
		return false;
	size_t header = 12 + 4 * size_t{p[0] & 0x0fu};
	if (header > n)
		return false;
	if ((p[0] & 0x10) != 0) {
		if (header + 4 > n)
			return false;
		header += 4 + 4 * size_t{be16(p + header + 2)};
		if (header > n)
			return false;
	}
	if ((p[0] & 0x20) != 0) {
		const size_t padding = p[n - 1];
		if (padding == 0 || padding >= n - header)
			return false;
	}
	if (info != nullptr) {
		info->pt = p[1] & 0x7f;
		info->sequence = be16(p + 2);
		info->ssrc = be32(p + 8);
	}
	return true;
}

bool media_return_private(const struct sa *addr)
{
	if (addr == nullptr)
		return false;
	if (sa_af(addr) == AF_INET6)
		return sa_is_loopback(addr);
	if (sa_af(addr) != AF_INET)
		return false;
	const uint32_t a = sa_in(addr);
	return (a >> 24) == 10 || (a >> 20) == 0xac1 || (a >> 16) == 0xc0a8 ||
	       (a >> 24) == 127;
}

bool netmask_contiguous(uint32_t mask)
{
	const uint32_t hosts = ~mask;
	return mask != 0 && (hosts & (hosts + 1)) == 0;
}

uint32_t media_return_mask(const struct sa *local)
{
	if (local == nullptr || sa_af(local) != AF_INET)
		return 0;
	struct ifaddrs *list = nullptr;
	if (getifaddrs(&list) != 0)
		return 0;
	char name[IFNAMSIZ] = {0};
	for (struct ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
		if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET)
			continue;
		const auto *in =
			reinterpret_cast<const sockaddr_in *>(i->ifa_addr);
		if (ntohl(in->sin_addr.s_addr) == sa_in(local)) {
			str_ncpy(name, i->ifa_name, sizeof(name));
			break;
		}
	}
	freeifaddrs(list);
	if (name[0] == '\0')
		return 0;
	const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return 0;
	struct ifreq req;
	std::memset(&req, 0, sizeof(req));
	str_ncpy(req.ifr_name, name, sizeof(req.ifr_name));
	uint32_t mask = 0;
	if (ioctl(fd, SIOCGIFNETMASK, &req) == 0 &&
	    req.ifr_netmask.sa_family == AF_INET)
		mask = ntohl(
			reinterpret_cast<const sockaddr_in *>(&req.ifr_netmask)
				->sin_addr.s_addr);
	close(fd);
	return netmask_contiguous(mask) ? mask : 0;
}

bool ssrc_attribute_parse(const char *value, uint32_t *ssrc)
{
	if (value == nullptr)
		return false;
	uint64_t v = 0;
	size_t digits = 0;
	for (; value[digits] >= '0' && value[digits] <= '9'; digits++) {
		v = v * 10 + static_cast<uint64_t>(value[digits] - '0');
		if (v > UINT32_MAX)
			return false;
	}
	if (digits == 0 || (value[digits] != '\0' && value[digits] != ' '))
		return false;
	if (ssrc != nullptr)
		*ssrc = static_cast<uint32_t>(v);
	return true;
}

bool call_present(const struct call *call, uint64_t instance)
{
	if (call == nullptr || instance == 0)
		return false;
	for (struct le *le = list_head(uag_list()); le != nullptr;
	     le = le->next) {
		const auto *ua = static_cast<const struct ua *>(le->data);
		for (struct le *c = list_head(ua_calls(ua)); c != nullptr;
		     c = c->next)
			if (c->data == call)
				return call_product_instance_id_v1(call) ==
				       instance;
	}
	return false;
}

bool hold_music_direct(const struct call *call)
{
	const uint64_t instance =
		call != nullptr ? call_product_instance_id_v1(call) : 0;
	std::lock_guard<std::mutex> guard(hold_music_lock);
	const hold_music_path *p =
		call != nullptr && instance != 0
			? path_of(hold_music_paths, call, instance)
			: nullptr;
	return p != nullptr && p->direct;
}

unsigned hold_music_mode(struct call *call)
{
	if (call == nullptr)
		return 0;
	const unsigned lan = hold_music_direct(call) ? 1 : 0;
	if (consult_active() && consult_original() == call) {
		const unsigned phase = consult_phase();
		if (consult_held() && phase >= 2 && phase <= 6 &&
		    !consult_returning())
			return 1 + lan;
		return 1;
	}
	const struct sdp_media *m = call_audio_media(call);
	const bool sendonly = m != nullptr && sdp_media_ldir(m) == SDP_SENDONLY;
	if (!system_hold_active() && !call_is_onhold(call) && !sendonly)
		return 0;
	return 1 + lan;
}

// The recorder records the local side as silence while the call sends hold
// music or silence instead of the microphone.
bool hold_music_local_quiet(const struct call *call)
{
	return hold_music_mode(const_cast<struct call *>(call)) != 0;
}

extern "C" const char *sip_product_audio_source_v1(const struct audio *au,
						   const char **devicep)
{
	if (au == nullptr)
		return nullptr;
	unsigned mode = 0;
	for (const auto &p : hold_music_paths) {
		struct call *call;
		uint64_t instance;
		unsigned path_mode;
		{
			std::lock_guard<std::mutex> guard(hold_music_lock);
			call = p.call;
			instance = p.instance;
			path_mode = p.mode;
		}
		if (call_present(call, instance) && call_audio(call) == au) {
			mode = path_mode;
			break;
		}
	}
	if (mode == 0)
		return nullptr;
	// The audio module compares these as pointers: always the same ones.
	if (devicep != nullptr)
		*devicep = mode == 2 ? kHoldMelody : kHoldSilence;
	recorder_hold_music_selected(au);
	return kHoldModule;
}

void hold_music_event(enum bevent_ev ev, struct bevent *event)
{
	struct call *call = nullptr;
	hold_music_path *p =
		event_path(hold_music_paths, hold_music_lock, ev, event, &call,
			   [](enum bevent_ev e, struct call *) {
				   return e == BEVENT_CALL_INCOMING ||
					  e == BEVENT_CALL_OUTGOING ||
					  e == BEVENT_CALL_ESTABLISHED;
			   });
	if (p == nullptr)
		return;
	if (ev == BEVENT_CALL_ESTABLISHED)
		hold_path_established(*p, call);
	if (is_sdp_event(ev))
		hold_path_sdp(*p, call);
}

void hold_music_tick()
{
	uint64_t revision = 0;
	(void)internal_network_revision(&revision);
	for (auto &p : hold_music_paths) {
		struct call *call = p.call;
		if (call == nullptr)
			continue;
		if (!call_present(call, p.instance)) {
			path_release(p, hold_music_lock, false);
			continue;
		}
		if (!p.established)
			continue;
		bool network_same;
		{
			std::lock_guard<std::mutex> guard(hold_music_lock);
			network_same = p.network_revision == revision;
			if (!network_same) {
				p.direct = false;
				p.learning = false;
				p.observing = false;
			}
		}
		const unsigned mode = hold_music_mode(call);
		const unsigned before = p.mode;
		struct audio *au = call_audio_of(call);
		if (before == 2 && mode != 2 && au != nullptr)
			audio_stop(au);
		bool direct, no_rtp;
		{
			std::lock_guard<std::mutex> guard(hold_music_lock);
			p.sending = mode == 2;
			p.mode = mode;
			direct = p.direct;
			no_rtp = p.helper != nullptr && !p.seen_rtp &&
				 network_same;
		}
		if (mode != before) {
			if (au != nullptr && audio_gate_allows(call))
				(void)audio_update(au);
			hold_music_note(mode, direct, no_rtp);
		}
		else if (mode != 0 && au != nullptr &&
			 audio_gate_allows(call) && !audio_started(au)) {
			(void)audio_update(au);
		}
	}
}

namespace {

// Frees every path of this kind; a call that is still up gets its audio
// back (its microphone: the hook finds no path now).
template <typename Path>
void paths_reset(Path (&paths)[2], std::mutex &lock)
{
	for (auto &p : paths) {
		struct call *call = p.call;
		const bool present = call_present(call, p.instance);
		path_release(p, lock, true);
		if (present && call_audio_of(call) != nullptr &&
		    audio_gate_allows(call))
			(void)audio_update(call_audio_of(call));
	}
}

} // namespace

void hold_music_reset()
{
	paths_reset(hold_music_paths, hold_music_lock);
}

void media_return_event(enum bevent_ev ev, struct bevent *event)
{
	struct call *call = nullptr;
	media_return_path *p = event_path(media_return, media_return_lock, ev,
					  event, &call, media_return_wanted);
	if (p == nullptr)
		return;
	if (ev == BEVENT_CALL_ESTABLISHED) {
		return_path_established(*p, call);
		if (p->call == nullptr)
			return; // no LAN path for this call
	}
	if (is_sdp_event(ev))
		return_path_sdp(*p, call, ev);
}

void media_return_reset()
{
	paths_reset(media_return, media_return_lock);
}
