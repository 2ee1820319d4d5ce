#!/bin/bash
# A 60 s call's media in both audio modes; see audio_call_bench.cpp.
#   tests/bench/audio/audio_call.sh BUILD_DIR [SECONDS]
# Pulse mode runs against a PulseAudio server of its own (a socket in a
# temporary directory), stopped by PID: each side records the monitor of a
# null sink that pacat feeds with low latency (the server's sine source
# delivers in blocks of hundreds of milliseconds, no microphone does) and
# plays into a null sink of its own.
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
	-L "module-null-sink sink_name=zt_mic" \
	2>"$dir/pa.log" &
pa_pid=$!
feed_pid=
trap 'kill $feed_pid $pa_pid 2>/dev/null; wait $pa_pid 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 100); do
	[ -S "$dir/native" ] && break
	sleep 0.05
done
printf 'autospawn = no\n' >"$dir/client.conf"
export PULSE_SERVER=unix:$dir/native PULSE_CLIENTCONFIG=$dir/client.conf
pacat -p --raw --format=s16le --rate=8000 --channels=1 --latency-msec=20 \
	-d zt_mic </dev/urandom &
feed_pid=$!
"$bench" "$seconds" pulse
