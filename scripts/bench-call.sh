#!/usr/bin/env bash
# Call benchmark: kamailio on 127.0.0.1 as registrar and proxy, two call
# drivers (the production library's layers, no JVM) registered as two
# users, and a G.711 call of SECONDS between them with WAV audio on both
# sides, REPEATS times, each with fresh driver processes. Prints a table of
# the raw figures and their medians:
#   CPU seconds (user + system) of each process over the call,
#   peak RSS of each process,
#   the caller's authenticated INVITE to its 200, and its first INVITE to
#   that 200 including the 407 round, and the called driver's share (the
#   proxy's INVITE to its 200) (from a loopback capture when tcpdump can
#   capture, else only the dial-to-active time of the caller's clock),
#   RTP packets per second, receiver loss and jitter each way.
# The targets (for 60 s calls) are printed below the medians; nothing is
# asserted.
#
# usage: scripts/bench-call.sh [SECONDS=60] [REPEATS=3]
#        scripts/bench-call.sh --reference [SECONDS=60] [REPEATS=9] [file|pulse|both]
#        (the side-by-side run against Debian's baresip: bench-reference.sh)
# BUILD_DIR (default build) holds zt_call_driver and zt_wire_report.
set -euo pipefail

if [ "${1:-}" = --reference ]; then
  shift
  exec bash "$(dirname "$0")/bench-reference.sh" "$@"
fi

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
SECONDS_PER_CALL=${1:-60}
REPEATS=${2:-3}
REPORT=${REPORT:-$BUILD_DIR/zt_wire_report}
TONE_SECONDS=$((SECONDS_PER_CALL + 10))
# shellcheck source=scripts/lib-calls.sh
. "$ROOT/scripts/lib-calls.sh"

CAPTURE=1
if ! command -v tcpdump >/dev/null || [ ! -x "$REPORT" ]; then
  echo "no tcpdump or zt_wire_report: wire figures from the drivers' clocks only" >&2
  CAPTURE=0
fi

start_kamailio
echo "commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)," \
  "kamailio on 127.0.0.1:$KAMAILIO_PORT, $REPEATS x ${SECONDS_PER_CALL} s"

# Starts a capture of the proxy's SIP and of G.711 RTP on the loopback.
start_capture() {
  local pcap=$1 i
  "$PEER_GUARD" --watch $$ -- tcpdump -i lo -nn -s 0 -U -w "$pcap" \
    "udp and (port $KAMAILIO_PORT or (udp[8] & 0xc0 = 0x80 and (udp[9] & 0x7f = 0 or udp[9] & 0x7f = 8)))" \
    2>"$pcap.log" &
  CAPTURE_PID=$!
  STARTED_PIDS+=("$CAPTURE_PID")
  for i in $(seq 1 100); do
    grep -q 'listening on' "$pcap.log" 2>/dev/null && return 0
    kill -0 "$CAPTURE_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "tcpdump did not start ($(cat "$pcap.log")): no wire figures" >&2
  stop_pid "$CAPTURE_PID"
  return 1
}

rows=()
for run in $(seq 1 "$REPEATS"); do
  a_out=$WORK/a$run.json
  b_out=$WORK/b$run.json
  start_driver b$run 1002 answer "$b_out" --calls 1 --talk-ms $((SECONDS_PER_CALL * 1000))
  b_pid=$DRIVER_PID
  await_registered "$b_out" "$b_pid"
  captured=0
  if [ "$CAPTURE" = 1 ] && start_capture "$WORK/run$run.pcap"; then
    captured=1
  fi
  start_driver a$run 1001 1002 "$a_out" --calls 1 --talk-ms $((SECONDS_PER_CALL * 1000)) \
    --gap-ms 500
  a_pid=$DRIVER_PID
  finish_driver a_rc "$a_pid"
  finish_driver b_rc "$b_pid"
  if [ "$captured" = 1 ]; then
    sleep 0.2
    kill -INT "$CAPTURE_PID" 2>/dev/null || true
    stop_pid "$CAPTURE_PID"
  fi
  a=$(grep '"call":' "$a_out" || true)
  b=$(grep '"call":' "$b_out" || true)
  if [ -z "$a" ] || [ -z "$b" ] || [ "$a_rc" != 0 ] || [ "$b_rc" != 0 ]; then
    echo "run $run failed (caller $a_rc, callee $b_rc): $a $b" >&2
    cat "$WORK/a$run.err" "$WORK/b$run.err" >&2
    exit 1
  fi
  a_tx=$(field "$a" rtp_tx)
  b_tx=$(field "$b" rtp_tx)
  a_rx=$(field "$a" rtp_rx)
  b_rx=$(field "$b" rtp_rx)
  # From the drivers' own figures first; the capture replaces them.
  auth_ms=n/a
  callee_ms=n/a
  first_ms=$(field "$a" active_ms)
  ab_pps=$(field "$b" rtp_rx_pps)
  ba_pps=$(field "$a" rtp_rx_pps)
  ab_loss=$((a_tx - b_rx))
  ba_loss=$((b_tx - a_rx))
  ab_jit=n/a
  ba_jit=n/a
  if [ "$captured" = 1 ]; then
    "$REPORT" "$WORK/run$run.pcap" "$KAMAILIO_PORT" >"$WORK/run$run.wire"
    sip=$(grep '"sip":' "$WORK/run$run.wire" | head -n 1)
    if [ -n "$sip" ]; then
      auth_ms=$(field "$sip" auth_invite_to_200_ms)
      first_ms=$(field "$sip" first_invite_to_200_ms)
      callee_ms=$(field "$sip" callee_invite_to_200_ms)
    fi
    # Caller to callee is the stream sent to the port the caller sends to.
    ab=$(grep "\"dst_port\":$(field "$a" tx_port)," "$WORK/run$run.wire" | head -n 1)
    ba=$(grep "\"dst_port\":$(field "$b" tx_port)," "$WORK/run$run.wire" | head -n 1)
    if [ -n "$ab" ] && [ -n "$ba" ]; then
      ab_pps=$(field "$ab" pps)
      ba_pps=$(field "$ba" pps)
      ab_loss=$(field "$ab" lost)
      ba_loss=$(field "$ba" lost)
      ab_jit=$(field "$ab" jitter_ms)
      ba_jit=$(field "$ba" jitter_ms)
    fi
  fi
  rows+=("$run $(field "$a" cpu_s) $(field "$b" cpu_s) \
$(awk -v k="$(field "$a" peak_rss_kb)" 'BEGIN { printf "%.2f", k / 1024 }') \
$(awk -v k="$(field "$b" peak_rss_kb)" 'BEGIN { printf "%.2f", k / 1024 }') \
$auth_ms $callee_ms $first_ms $ab_pps $ba_pps $ab_loss $ba_loss $ab_jit $ba_jit")
  echo "run $run: caller $a" >&2
  echo "run $run: callee $b" >&2
done

printf '%s\n' "${rows[@]}" >"$WORK/rows"
header="run cpu_caller_s cpu_callee_s rss_caller_MB rss_callee_MB auth_INVITE_200_ms callee_INVITE_200_ms first_INVITE_200_ms pps_a2b pps_b2a loss_a2b loss_b2a jitter_a2b_ms jitter_b2a_ms"
{
  echo "$header"
  cat "$WORK/rows"
  medians="median"
  for col in $(seq 2 14); do
    medians+=" $(awk -v c="$col" '$c != "n/a" { print $c }' "$WORK/rows" | median)"
  done
  echo "$medians"
  echo "target 0.58 0.58 8.9 8.9 1.29 - - 50 50 0 0 - -"
} | column -t
