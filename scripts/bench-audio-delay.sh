#!/usr/bin/env bash
# Audio delay over a long call: the project's pair of call drivers (and,
# with --reference, a pair of Debian's baresip beside them, as in
# scripts/bench-reference.sh) call through one kamailio on 127.0.0.1, all
# recording one microphone of a PulseAudio server of the script's own.
# The microphone is a pipe source that zt_audio_delay feeds: a 1000 Hz
# burst every 2 s of samples, on a clock PPM parts per million fast, and
# every LATE_EVERY_S seconds LATE_MS late (the audio due meanwhile comes
# at once when the pause ends). Each callee plays into a null sink whose
# monitor is watched for the bursts.
#
# For each caller's stream it prints the microphone-to-wire delay (from
# the nominal time at the microphone of the last sample of the RTP packet
# that carries a burst's onset, to that packet in a loopback capture: the
# time a complete frame takes to the wire, whatever its phase in the
# microphone's stream) and the mouth-to-ear delay (from the burst's onset
# at the microphone to the onset in the callee's speaker) at the start,
# at every minute and at the end, with the packets per second of the minute before; then packets,
# sequence gaps and timestamp steps over the whole stream, and the
# project caller's transmit buffer counts (underruns, overruns, dropped
# frames) from its call report. Nothing is asserted. The last line reads
# "project mic_to_wire_ms start=S end=E".
#
# usage: scripts/bench-audio-delay.sh [--reference]
#        scripts/bench-audio-delay.sh --report DIR  (the tables again from
#        the work directory of a run kept with KEEP_WORK=1)
# environment: PPM (1000), MINUTES (10), LATE_MS (70), LATE_EVERY_S (15);
# BUILD_DIR (build) holds zt_call_driver, zt_wire_report, zt_audio_delay.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
WITH_REFERENCE=0
REPORT_DIR=
case "${1:-}" in
--reference) WITH_REFERENCE=1 ;;
--report) REPORT_DIR=${2:?--report DIR} ;;
"") ;;
*)
  echo "usage: $0 [--reference | --report DIR]  (PPM=1000 MINUTES=10 LATE_MS=70 LATE_EVERY_S=15)" >&2
  exit 2
  ;;
esac
PPM=${PPM:-1000}
MINUTES=${MINUTES:-10}
LATE_MS=${LATE_MS:-70}
LATE_EVERY_S=${LATE_EVERY_S:-15}
CALL_SECONDS=$((MINUTES * 60))
export PULSE_MIC=zt_mic

# The reference benchmark's functions: kamailio, the drivers, baresip,
# the capture and the clean-up of everything started.
export BENCH_REFERENCE_FUNCTIONS=1
# shellcheck source=scripts/bench-reference.sh
. "$ROOT/scripts/bench-reference.sh" "$CALL_SECONDS" 1 pulse
AUDIO_DELAY=${AUDIO_DELAY:-$BUILD_DIR/zt_audio_delay}
if [ ! -x "$AUDIO_DELAY" ]; then
  echo "missing: $AUDIO_DELAY (build zt_audio_delay)" >&2
  exit 1
fi
if [ "$WITH_REFERENCE" = 1 ] && [ ! -f "$BARESIP_MODULES/pulse.so" ]; then
  echo "the reference's PulseAudio module is missing ($BARESIP_MODULES/pulse.so, package baresip-x11)" >&2
  exit 1
fi

# The pipe microphone, on a PulseAudio server with a null sink per process.
start_delay_pulse() {
  start_pulse_server "module-pipe-source source_name=zt_mic file=$WORK/mic.fifo format=s16le rate=8000 channels=1"
  for _ in $(seq 1 100); do
    [ -p "$WORK/mic.fifo" ] && break
    sleep 0.05
  done
  # A source nobody records leaves its pipe unread: the microphone's
  # audio would pile up there and reach the first call in one block.
  parec -d zt_mic --raw --format=s16le --rate=8000 --channels=1 >/dev/null &
  STARTED_PIDS+=("$!")
}

# watch_ear NAME: the burst onsets in NAME's speaker into $WORK/NAME.ear.
watch_ear() {
  mkfifo "$WORK/$1.pcm"
  "$AUDIO_DELAY" ear <"$WORK/$1.pcm" >"$WORK/$1.ear" &
  STARTED_PIDS+=("$!")
  parec -d "zt_sink_$1.monitor" --raw --format=s16le --rate=8000 --channels=1 \
    --latency-msec=10 >"$WORK/$1.pcm" &
  STARTED_PIDS+=("$!")
}

# answer_port WIRE CALLER_SIP_PORT: the callee's RTP port of that call.
answer_port() {
  local sip
  sip=$(grep -m 1 "\"sip\":.*\"caller_port\":$2," "$1" || true)
  [ -n "$sip" ] && field "$sip" answer_rtp_port
}

# report DIR: the tables from what a run left in DIR (its settings, the
# capture's report, the microphone's start, the speakers' onsets and the
# project caller's call report).
report() {
  local dir=$1 ppm late_ms every with_ref ra_sip pa_sip call start end streams
  read -r ppm late_ms every with_ref ra_sip <"$dir/settings"
  # the project's call is the one the reference caller did not place
  pa_sip=$(awk -v r="\"caller_port\":$ra_sip," '/"sip":/ && index($0, r) == 0 { print; exit }' \
    "$dir/calls.wire" | sed -n 's/.*"caller_port":\([0-9]*\).*/\1/p')
  streams=("project:$(answer_port "$dir/calls.wire" "${pa_sip:-0}"):$dir/pb.ear")
  if [ "$with_ref" = 1 ]; then
    streams+=("reference:$(answer_port "$dir/calls.wire" "$ra_sip"):$dir/rb.ear")
  fi
  "$AUDIO_DELAY" report "$dir/t0" "$ppm" "$dir/calls.pcap" "${streams[@]}" >"$dir/delay.txt"
  call=$(grep -m 1 '"call":' "$dir/pa.json" || true)
  echo
  echo "== microphone to wire and mouth to ear, PPM=$ppm, $late_ms ms late every $every s =="
  {
    echo "who reading at_s mic_to_wire_ms mouth_to_ear_ms pps_minute"
    grep -v ' stream ' "$dir/delay.txt" | sed 's/[a-z_]*=//g'
  } | column -t
  grep ' stream ' "$dir/delay.txt" || true
  echo "project transmit buffer: underrun=$(count "$call" tx_underrun)" \
    "overrun=$(count "$call" tx_overrun) dropped=$(count "$call" tx_dropped)" \
    "frames=$(count "$call" tx_frames) (reference: not reported)"
  start=$(awk '$1 == "project" && $2 == "start" { sub("mic_to_wire_ms=", "", $4); print $4 }' "$dir/delay.txt")
  end=$(awk '$1 == "project" && $2 == "end" { sub("mic_to_wire_ms=", "", $4); print $4 }' "$dir/delay.txt")
  echo "project mic_to_wire_ms start=${start:-n/a} end=${end:-n/a}"
}

# count LINE NAME: a count of the call report, or n/a.
count() {
  local v
  v=$(field "$1" "$2")
  echo "${v:-n/a}"
}

if [ -n "$REPORT_DIR" ]; then
  report "$REPORT_DIR"
  exit 0
fi

start_delay_pulse
"$AUDIO_DELAY" mic "$WORK/mic.fifo" $((CALL_SECONDS + 120)) "$PPM" "$LATE_MS" \
  "$LATE_EVERY_S" "$WORK/t0" &
STARTED_PIDS+=("$!")
watch_ear pb
[ "$WITH_REFERENCE" = 1 ] && watch_ear rb
start_kamailio
echo "commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)," \
  "PPM=$PPM, $LATE_MS ms late every $LATE_EVERY_S s, $MINUTES min," \
  "reference: $([ "$WITH_REFERENCE" = 1 ] && echo yes || echo no)"

pa_out=$WORK/pa.json
pb_out=$WORK/pb.json
ra_sip=none
if [ "$WITH_REFERENCE" = 1 ]; then
  start_reference rb 2002 pulse 1
  rb=$REF_PID
  rb_ctrl=$REF_CTRL
fi
start_project pb 1002 answer pulse "$pb_out"
pb=$DRIVER_PID
await_registered "$pb_out" "$pb"
if [ "$WITH_REFERENCE" = 1 ]; then
  start_reference ra 2001 pulse 0
  ra=$REF_PID
  ra_ctrl=$REF_CTRL
  ra_sip=$(sed -n 's/^sip_listen 127.0.0.1://p' "$WORK/ra/config")
fi
echo "$PPM $LATE_MS $LATE_EVERY_S $WITH_REFERENCE $ra_sip" >"$WORK/settings"
start_capture "$WORK/calls.pcap"
start_project pa 1001 1002 pulse "$pa_out"
pa=$DRIVER_PID
await_registered "$pa_out" "$pa"
sleep "$(awk -v ms="$GAP_MS" 'BEGIN { printf "%.3f", ms / 1000 }')"
HANGUP_PID=
[ "$WITH_REFERENCE" = 1 ] && reference_dial "$ra_ctrl" "$CALL_SECONDS"
# the caller's call report comes when its call has ended
await_line "$pa_out" '"call":' "$pa" "end its call" $((CALL_SECONDS + 60)) || true
[ -n "$HANGUP_PID" ] && { wait "$HANGUP_PID" 2>/dev/null || true; }
sleep 0.5
kill -INT "$CAPTURE_PID" 2>/dev/null || true
stop_pid "$CAPTURE_PID"
pa_rc=0
pb_rc=0
finish_driver pa_rc "$pa"
finish_driver pb_rc "$pb"
[ "$WITH_REFERENCE" = 1 ] && reference_quit "$ra_ctrl" "$rb_ctrl" -- "$ra" "$rb"
if [ "$pa_rc" != 0 ] || [ "$pb_rc" != 0 ]; then
  echo "the call failed (drivers $pa_rc $pb_rc); see $WORK" >&2
  cat "$WORK/pa.err" "$WORK/pb.err" >&2
  exit 1
fi

"$REPORT" "$WORK/calls.pcap" "$KAMAILIO_PORT" >"$WORK/calls.wire"
report "$WORK"
