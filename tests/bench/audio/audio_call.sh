#!/bin/bash
# A 60 s call's media in both audio modes; see audio_call_bench.cpp.
#   tests/bench/audio/audio_call.sh BUILD_DIR [SECONDS]
# Pulse mode runs against a PulseAudio server of its own (two null sinks,
# two sine sources, a socket in a temporary directory), stopped by PID.
set -euo pipefail
build=${1:?build directory}
seconds=${2:-60}
bench=$build/zt_audio_call_bench

echo "== aufile =="
"$bench" "$seconds" aufile

echo "== pulse =="
dir=$(mktemp -d /tmp/zt-audio-call-XXXXXX)
HOME=$dir XDG_RUNTIME_DIR=$dir pulseaudio -n --daemonize=no \
	--exit-idle-time=-1 --use-pid-file=no --log-target=stderr \
	-L "module-native-protocol-unix socket=$dir/native auth-anonymous=1" \
	-L "module-null-sink sink_name=zt_sink_a" \
	-L "module-null-sink sink_name=zt_sink_b" \
	-L "module-sine-source source_name=zt_src_a frequency=1000" \
	-L "module-sine-source source_name=zt_src_b frequency=440" \
	2>"$dir/pa.log" &
pa_pid=$!
trap 'kill $pa_pid 2>/dev/null; wait $pa_pid 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 100); do
	[ -S "$dir/native" ] && break
	sleep 0.05
done
printf 'autospawn = no\n' >"$dir/client.conf"
PULSE_SERVER=unix:$dir/native PULSE_CLIENTCONFIG=$dir/client.conf \
	"$bench" "$seconds" pulse
