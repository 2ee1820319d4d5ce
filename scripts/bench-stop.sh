#!/usr/bin/env bash
# Stop benchmark: how long a logout takes after a call, and whether the
# core reports a failure on the way. kamailio on 127.0.0.1 as registrar
# and proxy, two call drivers (the production library's layers, no JVM):
# the caller (1001) dials the callee (1002), which answers; the caller
# hangs up after TALK_MS and both stop DELAY ms after the call ended. Each
# delay runs REPEATS times with fresh processes. Prints one row per run
# and side (the caller's stop follows an outgoing call, the callee's an
# incoming one): the time from the stop request to the core's idle state,
# the failure frames seen meanwhile (a state of failed or a negative
# result) and whether the core went idle at all. Nothing is asserted.
#
# usage: scripts/bench-stop.sh [REPEATS=3] [DELAY_MS...=0 5000 24000]
# TALK_MS (default 1000); BUILD_DIR (default build) holds zt_call_driver.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
REPEATS=${1:-3}
shift || true
DELAYS=("$@")
[ ${#DELAYS[@]} -gt 0 ] || DELAYS=(0 5000 24000)
TALK_MS=${TALK_MS:-1000}
TONE_SECONDS=$((TALK_MS / 1000 + 10))
# shellcheck source=scripts/lib-calls.sh
. "$ROOT/scripts/lib-calls.sh"

start_kamailio
echo "commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)," \
  "kamailio on 127.0.0.1:$KAMAILIO_PORT, talk $TALK_MS ms, $REPEATS run(s) per delay"

rows=()
for delay in "${DELAYS[@]}"; do
  for run in $(seq 1 "$REPEATS"); do
    tag=d${delay}r$run
    a_out=$WORK/a$tag.json
    b_out=$WORK/b$tag.json
    start_driver b$tag 1002 answer "$b_out" --calls 1 --talk-ms "$TALK_MS" \
      --idle-ms "$delay" --wait-ms 60000
    b_pid=$DRIVER_PID
    await_registered "$b_out" "$b_pid"
    start_driver a$tag 1001 1002 "$a_out" --calls 1 --talk-ms "$TALK_MS" \
      --gap-ms 300 --idle-ms "$delay" --wait-ms 60000
    a_pid=$DRIVER_PID
    finish_driver a_rc "$a_pid"
    finish_driver b_rc "$b_pid"
    for side in caller callee; do
      if [ "$side" = caller ]; then out=$a_out rc=$a_rc; else out=$b_out rc=$b_rc; fi
      call=$(grep '"call":' "$out" || true)
      stopped=$(grep '"event":"stopped"' "$out" || true)
      if [ -z "$call" ] || [ -z "$stopped" ] || [ "$rc" != 0 ] ||
        [ "$(field "$call" outcome)" != ok ]; then
        echo "run $tag failed ($side exit $rc): $call $stopped" >&2
        cat "$WORK/a$tag.err" "$WORK/b$tag.err" >&2
        exit 1
      fi
      rows+=("$delay $run $side $(field "$stopped" stop_ms) $(field "$stopped" stop_failures) $(field "$stopped" stop_idle)")
    done
  done
done

printf '%s\n' "${rows[@]}" >"$WORK/rows"
{
  echo "delay_ms run side stop_ms failure_frames idle"
  cat "$WORK/rows"
  for delay in "${DELAYS[@]}"; do
    for side in caller callee; do
      echo "median_$delay - $side" \
        "$(awk -v d="$delay" -v s="$side" '$1 == d && $3 == s { print $4 }' "$WORK/rows" | median)" \
        "$(awk -v d="$delay" -v s="$side" '$1 == d && $3 == s { n += $5 } END { print n + 0 }' "$WORK/rows")" -
    done
  done
} | column -t
