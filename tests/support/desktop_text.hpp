// The configuration text the backend builds for the desktop audio preset
// (module, source and player "pulse", 8000 Hz, 20 ms, mono, no media NAT).
#pragma once

inline constexpr char kDesktopText[] = "sip_transports udp\n"
				       "sip_trans_def udp\n"
				       "net_af ipv4\n"
				       "module g711.so\n"
				       "rtp_timeout 0\n"
				       "module pulse.so\n"
				       "call_accept yes\n"
				       "audio_source pulse,default\n"
				       "audio_player pulse,default\n"
				       "ausrc_srate 8000\n"
				       "auplay_srate 8000\n"
				       "ausrc_channels 1\n"
				       "auplay_channels 1\n"
				       "ausrc_format s16\n"
				       "auplay_format s16\n"
				       "auenc_format s16\n"
				       "audec_format s16\n"
				       "audio_telev_pt 101\n"
				       "dns_getaddrinfo yes\n";
