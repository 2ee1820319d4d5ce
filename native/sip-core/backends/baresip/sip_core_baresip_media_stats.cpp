// RTP statistics of one measured call: what the socket wrappers saw sent
// and received, the media stream's own counters at the end, timing, and
// the scope and port of the first peer in each direction.
#include "sip_core_baresip_product.hpp"
#include "sip_core_baresip_product_adapters.h"
#include "sip_core_baresip_trace.h"

#include <algorithm>

namespace {

// The audio buffers' counters of the measured call, frozen with the RTP
// statistics (guarded by z006_media_lock), in the order of
// sip_core_baresip_audio_tx_stats_v1.
uint64_t audio_buffer_stats[7];

void clear_locked()
{
	std::fill(std::begin(z006_media_stats), std::end(z006_media_stats), 0);
	std::fill(std::begin(audio_buffer_stats), std::end(audio_buffer_stats),
		  0);
}

struct BufferStats {
	struct audio_tx_stat tx;
	struct audio_rx_stat rx;
};

// The audio buffers' counters of a call, read before the statistics lock
// is taken: the transmit thread holds its own lock while its send reaches
// the socket wrappers, which take the statistics lock, so taking the
// transmit lock under the statistics lock would invert that order (the
// receive half is read the same way, with no lock of it held there).
BufferStats read_buffer_stats(struct call *call)
{
	BufferStats b{};
	const struct audio *au = call != nullptr ? call_audio(call) : nullptr;
	if (au != nullptr) {
		audio_tx_stats(au, &b.tx);
		audio_rx_stats(au, &b.rx);
	}
	return b;
}

// The last values of the measured call; it is measured no longer.
void z006_media_snapshot_locked(struct call *call, const BufferStats &b,
				uint64_t released)
{
	const struct audio *au = call != nullptr ? call_audio(call) : nullptr;
	const struct stream *strm = au != nullptr ? audio_strm(au) : nullptr;
	if (strm != nullptr) {
		z006_media_stats[8] = stream_metric_get_tx_n_packets(strm);
		z006_media_stats[9] = stream_metric_get_tx_n_bytes(strm);
		z006_media_stats[10] = stream_metric_get_rx_n_packets(strm);
		z006_media_stats[11] = stream_metric_get_rx_n_bytes(strm);
		z006_media_stats[12] = stream_metric_get_tx_n_err(strm);
		z006_media_stats[13] = stream_metric_get_rx_n_err(strm);
		audio_buffer_stats[0] = b.tx.n_underrun;
		audio_buffer_stats[1] = b.tx.n_overrun;
		audio_buffer_stats[2] = b.tx.n_dropped;
		audio_buffer_stats[3] = b.tx.n_frames;
		audio_buffer_stats[4] = b.rx.n_underrun;
		audio_buffer_stats[5] = b.rx.n_overrun;
		audio_buffer_stats[6] = b.rx.n_drained;
	}
	z006_media_stats[0] = 1;
	const uint64_t now = tmr_jiffies();
	z006_media_stats[6] = now;
	const uint64_t established = z006_media_stats[5];
	z006_media_stats[7] =
		established >= 1 && established <= now ? now - established : 0;
	z006_media_stats[19] = released;
	z006_media_call_instance_id = 0;
}

} // namespace

void rtp_stats_reset()
{
	std::lock_guard<std::mutex> guard(z006_media_lock);
	clear_locked();
	z006_media_call_instance_id = 0;
}

void product_select_media(struct call *call)
{
	std::lock_guard<std::mutex> guard(z006_media_lock);
	clear_locked();
	z006_media_call_instance_id =
		call != nullptr ? call_product_instance_id_v1(call) : 0;
	if (z006_media_call_instance_id != 0 &&
	    call_state(call) == CALL_STATE_ESTABLISHED)
		z006_media_stats[5] = tmr_jiffies();
}

void z006_rtp_event(enum bevent_ev ev, struct bevent *event)
{
	struct call *call = event != nullptr ? bevent_get_call(event) : nullptr;
	if (call == nullptr)
		return;
	const uint64_t instance = call_product_instance_id_v1(call);
	if (instance == 0)
		return;
	BufferStats buffers{};
	if (ev == BEVENT_CALL_CLOSED) {
		z003_call_closed_write(tmr_jiffies(), call_scode(call),
				       bevent_get_text(event));
		buffers = read_buffer_stats(call);
	}
	std::lock_guard<std::mutex> guard(z006_media_lock);
	switch (ev) {
	case BEVENT_CALL_INCOMING:
	case BEVENT_CALL_OUTGOING:
		if (z006_media_call_instance_id == 0) {
			clear_locked();
			z006_media_call_instance_id = instance;
		}
		break;
	case BEVENT_CALL_ESTABLISHED:
		if (z006_media_call_instance_id == instance)
			z006_media_stats[5] = tmr_jiffies();
		break;
	case BEVENT_CALL_CLOSED:
		if (z006_media_call_instance_id == instance)
			z006_media_snapshot_locked(call, buffers, 0);
		break;
	default:
		break;
	}
}

extern "C" void sip_core_baresip_z006_rtp_stats_v1(uint64_t *out)
{
	if (out == nullptr)
		return;
	std::lock_guard<std::mutex> guard(z006_media_lock);
	std::copy(std::begin(z006_media_stats), std::end(z006_media_stats),
		  out);
}

extern "C" void sip_core_baresip_audio_tx_stats_v1(uint64_t *out)
{
	if (out == nullptr)
		return;
	std::lock_guard<std::mutex> guard(z006_media_lock);
	std::copy(std::begin(audio_buffer_stats), std::end(audio_buffer_stats),
		  out);
}

extern "C" int sip_core_baresip_z006_rtp_snapshot_live_v1(struct call *call)
{
	if (call == nullptr)
		return 0;
	struct call *measured = consult_audio_call(call);
	if (measured == nullptr)
		measured = call;
	const uint64_t instance = call_product_instance_id_v1(measured);
	const BufferStats buffers = read_buffer_stats(measured);
	std::lock_guard<std::mutex> guard(z006_media_lock);
	if (instance == 0 || instance != z006_media_call_instance_id)
		return 0;
	z006_media_snapshot_locked(measured, buffers, 1);
	return 1;
}
