#!/usr/bin/env bash
# Audio delay over a long call: the project's pair of call drivers (and,
# with --reference, a pair of Debian's baresip beside them, as in
# scripts/bench-reference.sh) call through one kamailio on 127.0.0.1, all
# recording one microphone of a PulseAudio server of the script's own.
# The microphone is a pipe source that zt_audio_delay feeds: a 1000 Hz
# tone burst every 2 s of samples, on a clock PPM parts per million fast,
# and every LATE_EVERY_S seconds LATE_MS late (the audio due meanwhile
# comes at once when the pause ends). Each callee plays into a null sink
# whose monitor is watched for the bursts.
#
# With --jitter the caller's packets go through a relay of the script's
# own (zt_audio_delay relay) on 127.0.0.1: every JITTER_EVERY_S seconds,
# for JITTER_BURST_S seconds, each packet is held a random 0 to
# JITTER_MAX_MS ms, in order (a packet never overtakes the one before it,
# as on one path through a queue), and none is held between those bursts,
# so that each burst shows whether the delay returns to its floor. Both
# calls get the same schedule and the same delays. The script runs
# kamailio with a copy of its configuration that rewrites the SDP's audio
# and RTCP ports: the caller is given the relay's ports as the callee's
# and the callee the relay's other ports as the caller's, so both
# directions pass the relay and each end hears from the address it was
# given. The relay ends by itself after the call's time, and with the
# script.
#
# For each caller's stream and each minute (from the stream's first
# packet; the last minute takes what is left over) and for the whole
# call it prints the median and range over every tone burst of the
# microphone-to-wire delay (from the nominal time at the microphone of
# the last sample of the RTP packet that carries a burst's onset, to that
# packet in a loopback capture: the time a complete frame takes to the
# wire, whatever its phase in the microphone's stream), the wire-to-ear
# delay (from that packet to the onset in the callee's speaker) and the
# mouth-to-ear delay (from the burst's onset at the microphone to the
# onset in the speaker); the packets, the missing packet times (packet
# times due, one every packet's duration from the stream's first packet,
# minus the packets: negative when more came) and the 1-minute load
# average at the minute's end. The wire is the caller's packet before the
# relay, so with --jitter the wire-to-ear delay includes the relay's
# hold. Then each stream's packets, missing packet times over the whole
# stream both ways (due times minus packets; RTP timestamp span minus
# packets), sequence gaps and timestamp steps; with --jitter, for each
# burst of late packets the wire-to-ear delay in the 10 s before it, the
# highest from the burst until 2 s after it and 6 to 16 s after it; and
# the project's transmit and receive buffer counts from its drivers' call
# reports (n/a where a report does not carry them). Nothing is asserted.
# The last three lines read
#   project mic_to_wire_ms start=S end=E
#   project mouth_to_ear_ms start=S end=E ratio_to_reference=R
#   project rx_overrun=N rx_dropped=N
# (the medians of the first and last minute; R: the project's whole-call
# median over the reference's, - without --reference; the receive counts
# of the project's callee, whose buffer plays the measured stream).
#
# usage: scripts/bench-audio-delay.sh [--reference] [--jitter]
#        scripts/bench-audio-delay.sh --report DIR  (the tables again from
#        the work directory of a run kept with KEEP_WORK=1)
# environment: PPM (1000), MINUTES (10), LATE_MS (70), LATE_EVERY_S (15);
# JITTER_EVERY_S (20), JITTER_BURST_S (4), JITTER_MAX_MS (40),
# JITTER_SEED (random, printed); DELAY_EVERY_BURST=1 also lists every
# tone burst; BUILD_DIR (build) holds zt_call_driver, zt_wire_report,
# zt_audio_delay, zt_peer_guard.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
WITH_REFERENCE=0
WITH_JITTER=0
REPORT_DIR=
usage() {
  echo "usage: $0 [--reference] [--jitter] | --report DIR  (PPM=1000 MINUTES=10 LATE_MS=70 LATE_EVERY_S=15" \
    "JITTER_EVERY_S=20 JITTER_BURST_S=4 JITTER_MAX_MS=40 JITTER_SEED=random)" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case $1 in
  --reference) WITH_REFERENCE=1 ;;
  --jitter) WITH_JITTER=1 ;;
  --report)
    [ -n "${2:-}" ] || usage
    REPORT_DIR=$2
    shift
    ;;
  *) usage ;;
  esac
  shift
done
PPM=${PPM:-1000}
MINUTES=${MINUTES:-10}
LATE_MS=${LATE_MS:-70}
LATE_EVERY_S=${LATE_EVERY_S:-15}
JITTER_EVERY_S=${JITTER_EVERY_S:-20}
JITTER_BURST_S=${JITTER_BURST_S:-4}
JITTER_MAX_MS=${JITTER_MAX_MS:-40}
JITTER_SEED=${JITTER_SEED:-$((RANDOM * 32768 + RANDOM))}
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

# sample_load SECONDS: "time 1-minute-load" every 5 s into $WORK/load.
sample_load() {
  (
    trap 'kill "$nap" 2>/dev/null; exit 0' TERM
    for _ in $(seq 0 5 "$1"); do
      read -r load1 _ </proc/loadavg
      echo "$EPOCHREALTIME $load1"
      sleep 5 &
      nap=$!
      wait "$nap"
    done
  ) >"$WORK/load" &
  STARTED_PIDS+=("$!")
}

# start_relay LEGS: the jitter relay for the call's time and a margin,
# and kamailio's configuration that steers the media through it (leg 1:
# the project's call, placed by 1001; leg 2: the reference's, by 2001).
start_relay() {
  local legs=$1 i a b cases=() replies=()
  rm -f "$WORK/relay.ports"
  "$PEER_GUARD" --watch $$ -- "$AUDIO_DELAY" relay "$WORK/relay.ports" "$WORK/relay.bursts" \
    $((CALL_SECONDS + 120)) "$JITTER_SEED" "$JITTER_EVERY_S" "$JITTER_BURST_S" "$JITTER_MAX_MS" "$legs" \
    >"$WORK/relay.log" 2>&1 &
  RELAY_PID=$!
  STARTED_PIDS+=("$RELAY_PID")
  for _ in $(seq 1 100); do
    [ -s "$WORK/relay.ports" ] && break
    sleep 0.05
  done
  if [ ! -s "$WORK/relay.ports" ]; then
    echo "the jitter relay did not start: $(cat "$WORK/relay.log")" >&2
    exit 1
  fi
  i=0
  while read -r a b; do
    i=$((i + 1))
    # the caller is told the relay's A side, the callee its B side
    cases+=("$(printf '\tif ($fU == "%s") {\n\t\tsubst_body("/m=audio [0-9]+ /m=audio %s /");\n\t\tsubst_body("/a=rtcp:[0-9]+/a=rtcp:%s/");\n\t\tt_on_reply("RELAY_%s");\n\t}' \
      "$([ "$i" = 1 ] && echo 1001 || echo 2001)" "$b" $((b + 1)) "$i")")
    replies+=("$(printf 'onreply_route[RELAY_%s] {\n\tif (has_body("application/sdp")) {\n\t\tsubst_body("/m=audio [0-9]+ /m=audio %s /");\n\t\tsubst_body("/a=rtcp:[0-9]+/a=rtcp:%s/");\n\t}\n}' \
      "$i" "$a" $((a + 1)))")
  done <"$WORK/relay.ports"
  if [ "$(grep -c $'^\trecord_route();$' "$KAMAILIO_CFG")" != 1 ]; then
    echo "cannot place the relay's SDP rewrite in $KAMAILIO_CFG" >&2
    exit 1
  fi
  {
    awk '$0 == "\trecord_route();" { print "\troute(RELAY);" } { print }' "$KAMAILIO_CFG"
    printf '\nroute[RELAY] {\n'
    printf '%s\n' "${cases[@]}"
    printf '}\n\n'
    printf '%s\n\n' "${replies[@]}"
  } >"$WORK/calls-relay.cfg"
  KAMAILIO_CFG=$WORK/calls-relay.cfg
}

# answer_port WIRE CALLER_SIP_PORT: the callee's RTP port of that call.
answer_port() {
  local sip
  sip=$(grep -m 1 "\"sip\":.*\"caller_port\":$2," "$1" || true)
  if [ -n "$sip" ]; then
    field "$sip" answer_rtp_port
  fi
}

# count LINE NAME: a count of a call report, or n/a.
count() {
  local v
  v=$(field "$1" "$2")
  echo "${v:-n/a}"
}

# report DIR: the tables from what a run left in DIR (its settings, the
# capture's report, the microphone's start, the speakers' onsets, the
# load, the relay's ports and bursts and the project's call reports).
report() {
  local dir=$1 ppm late_ms every with_ref ra_sip jitter pa_sip ra_port pa_port
  local streams caller callee bursts=- out
  read -r ppm late_ms every with_ref ra_sip jitter <"$dir/settings"
  if [ "${jitter:-0}" = 1 ]; then
    # the caller's packets before the relay
    read -r pa_port _ < <(sed -n 1p "$dir/relay.ports")
    ra_port=$(sed -n '2s/ .*//p' "$dir/relay.ports")
    bursts=$dir/relay.bursts
  else
    # the project's call is the one the reference caller did not place
    pa_sip=$(awk -v r="\"caller_port\":$ra_sip," '/"sip":/ && index($0, r) == 0 { print; exit }' \
      "$dir/calls.wire" | sed -n 's/.*"caller_port":\([0-9]*\).*/\1/p')
    pa_port=$(answer_port "$dir/calls.wire" "${pa_sip:-0}")
    ra_port=$(answer_port "$dir/calls.wire" "$ra_sip")
  fi
  streams=("project:${pa_port:-0}:$dir/pb.ear")
  [ "$with_ref" = 1 ] && streams+=("reference:${ra_port:-0}:$dir/rb.ear")
  out=$dir/delay.txt
  "$AUDIO_DELAY" report "$dir/t0" "$ppm" "$dir/calls.pcap" "$dir/load" "$bursts" \
    "${streams[@]}" >"$out"
  echo
  echo "== microphone to wire, wire to ear, mouth to ear (ms): median and range over every" \
    "tone burst, per minute and over the whole call; PPM=$ppm, $late_ms ms late every" \
    "$every s$([ "${jitter:-0}" = 1 ] && echo ", through the jitter relay (wire: before the relay)") =="
  {
    echo "who minute tones heard mic_to_wire range wire_to_ear range mouth_to_ear range packets missing load1"
    sed -n 's/^row //p' "$out"
  } | column -t
  echo "(tones: bursts whose onset was on the wire; heard: of those, found in the speaker;" \
    "missing: packet times due minus packets, negative when more came)"
  sed -n 's/^stream //p; s/^none //p' "$out"
  if grep -q '^jitter ' "$out"; then
    echo
    echo "== wire to ear (ms) around each burst of late packets in the relay:" \
      "10 s before (median and range), highest until 2 s after, 6-16 s after =="
    {
      echo "who at_s relay_hold_max before range peak after range"
      sed -n 's/^jitter //p' "$out"
    } | column -t
  fi
  if grep -q '^burst ' "$out"; then
    echo
    {
      echo "who at_s mic_to_wire wire_to_ear mouth_to_ear relay_hold"
      sed -n 's/^burst //p' "$out"
    } | column -t
  fi
  [ -s "$dir/relay.log" ] && cat "$dir/relay.log"
  caller=$(grep -m 1 '"call":' "$dir/pa.json" || true)
  callee=$(grep -m 1 '"call":' "$dir/pb.json" || true)
  echo "project caller's transmit buffer: underrun=$(count "$caller" tx_underrun)" \
    "overrun=$(count "$caller" tx_overrun) dropped=$(count "$caller" tx_dropped)" \
    "frames=$(count "$caller" tx_frames) (reference: not reported)"
  echo "project callee's receive buffer (plays the measured stream):" \
    "underrun=$(count "$callee" rx_underrun) overrun=$(count "$callee" rx_overrun)" \
    "dropped=$(count "$callee" rx_dropped); caller's: underrun=$(count "$caller" rx_underrun)" \
    "overrun=$(count "$caller" rx_overrun) dropped=$(count "$caller" rx_dropped)"
  sed -n 's/^last //p' "$out"
  echo "project rx_overrun=$(count "$callee" rx_overrun) rx_dropped=$(count "$callee" rx_dropped)"
}

if [ -n "$REPORT_DIR" ]; then
  report "$REPORT_DIR"
  exit 0
fi

start_delay_pulse
"$AUDIO_DELAY" mic "$WORK/mic.fifo" $((CALL_SECONDS + 120)) "$PPM" "$LATE_MS" \
  "$LATE_EVERY_S" "$WORK/t0" &
STARTED_PIDS+=("$!")
sample_load $((CALL_SECONDS + 120))
watch_ear pb
[ "$WITH_REFERENCE" = 1 ] && watch_ear rb
RELAY_PID=
[ "$WITH_JITTER" = 1 ] && start_relay $((1 + WITH_REFERENCE))
start_kamailio
echo "commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)," \
  "PPM=$PPM, $LATE_MS ms late every $LATE_EVERY_S s, $MINUTES min," \
  "reference: $([ "$WITH_REFERENCE" = 1 ] && echo yes || echo no)," \
  "jitter: $([ "$WITH_JITTER" = 1 ] && echo "0-$JITTER_MAX_MS ms for $JITTER_BURST_S s every $JITTER_EVERY_S s, seed $JITTER_SEED" || echo no)"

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
echo "$PPM $LATE_MS $LATE_EVERY_S $WITH_REFERENCE $ra_sip $WITH_JITTER" >"$WORK/settings"
start_capture "$WORK/calls.pcap"
start_project pa 1001 1002 pulse "$pa_out"
pa=$DRIVER_PID
await_registered "$pa_out" "$pa"
sleep "$(awk -v ms="$GAP_MS" 'BEGIN { printf "%.3f", ms / 1000 }')"
HANGUP_PID=
[ "$WITH_REFERENCE" = 1 ] && reference_dial "$ra_ctrl" "$CALL_SECONDS"
# the caller's call report comes when its call has ended
await_line "$pa_out" '"call":' "$pa" "end its call" $((CALL_SECONDS + 60)) || true
[ -n "$HANGUP_PID" ] && {
  wait "$HANGUP_PID" 2>/dev/null || true
  forget_pid "$HANGUP_PID"
}
sleep 0.5
kill -INT "$CAPTURE_PID" 2>/dev/null || true
stop_pid "$CAPTURE_PID"
pa_rc=0
pb_rc=0
finish_driver pa_rc "$pa"
finish_driver pb_rc "$pb"
[ "$WITH_REFERENCE" = 1 ] && reference_quit "$ra_ctrl" "$rb_ctrl" -- "$ra" "$rb"
# the relay's counts come when it ends
[ -n "$RELAY_PID" ] && stop_pid "$RELAY_PID"
if [ "$pa_rc" != 0 ] || [ "$pb_rc" != 0 ]; then
  echo "the call failed (drivers $pa_rc $pb_rc); see $WORK" >&2
  cat "$WORK/pa.err" "$WORK/pb.err" >&2
  exit 1
fi

"$REPORT" "$WORK/calls.pcap" "$KAMAILIO_PORT" >"$WORK/calls.wire"
report "$WORK"
