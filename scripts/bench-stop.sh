#!/usr/bin/env bash
# Stop benchmark: how long a logout takes after a call, and whether the
# core reports a failure on the way. kamailio on 127.0.0.1 as registrar
# and proxy, two call drivers (the production library's layers, no JVM):
# the caller (1001) dials the callee (1002), which answers; the caller
# hangs up after TALK_MS and both stop DELAY ms after the call ended. Each
# case and delay runs REPEATS times with fresh processes. Prints one row
# per run and side (the caller's stop follows an outgoing call, the
# callee's an incoming one): the time from the stop request to the core's
# idle state, the failure frames seen meanwhile (a state of failed or a
# negative result) and whether the core went idle at all. Nothing is
# asserted.
#
# Cases (CASES, default "answered vanished"):
#   answered  both sides stay until their stop;
#   vanished  the callee's process is killed once its call is active, so
#             the caller's BYE is never answered (the peer is gone) and
#             only the caller's stop is measured.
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

read -r -a CASE_LIST <<<"${CASES:-answered vanished}"

# check_side TAG SIDE OUT RC: the side's call went as planned and it
# stopped; appends its row.
check_side() {
  local tag=$1 side=$2 out=$3 rc=$4 call stopped
  call=$(grep '"call":' "$out" || true)
  stopped=$(grep '"event":"stopped"' "$out" || true)
  if [ -z "$call" ] || [ -z "$stopped" ] || [ "$rc" != 0 ] ||
    [ "$(field "$call" outcome)" != ok ]; then
    echo "run $tag failed ($side exit $rc): $call $stopped" >&2
    cat "$WORK/a$tag.err" "$WORK/b$tag.err" >&2
    exit 1
  fi
  rows+=("$case $delay $run $side $(field "$stopped" stop_ms) $(field "$stopped" stop_failures) $(field "$stopped" stop_idle)")
}

rows=()
for case in "${CASE_LIST[@]}"; do
  case $case in
  answered | vanished) ;;
  *)
    echo "unknown case: $case" >&2
    exit 2
    ;;
  esac
  for delay in "${DELAYS[@]}"; do
    for run in $(seq 1 "$REPEATS"); do
      tag=${case}d${delay}r$run
      a_out=$WORK/a$tag.json
      b_out=$WORK/b$tag.json
      start_driver "b$tag" 1002 answer "$b_out" --calls 1 --talk-ms "$TALK_MS" \
        --idle-ms "$delay" --wait-ms 60000 --verbose
      b_pid=$DRIVER_PID
      await_registered "$b_out" "$b_pid"
      start_driver "a$tag" 1001 1002 "$a_out" --calls 1 --talk-ms "$TALK_MS" \
        --gap-ms 300 --idle-ms "$delay" --wait-ms 60000
      a_pid=$DRIVER_PID
      if [ "$case" = vanished ]; then
        # The callee's verbose frames name its call active (state 6).
        await_line "$WORK/b$tag.err" 'call frame .* state=6 ' "$b_pid" \
          "have an active call"
        stop_pid "$b_pid"
        finish_driver a_rc "$a_pid"
        check_side "$tag" caller "$a_out" "$a_rc"
        continue
      fi
      finish_driver a_rc "$a_pid"
      finish_driver b_rc "$b_pid"
      check_side "$tag" caller "$a_out" "$a_rc"
      check_side "$tag" callee "$b_out" "$b_rc"
    done
  done
done

printf '%s\n' "${rows[@]}" >"$WORK/rows"
{
  echo "case delay_ms run side stop_ms failure_frames idle"
  cat "$WORK/rows"
  for case in "${CASE_LIST[@]}"; do
    for delay in "${DELAYS[@]}"; do
      for side in caller callee; do
        awk -v c="$case" -v d="$delay" -v s="$side" \
          '$1 == c && $2 == d && $4 == s { found = 1 } END { exit !found }' "$WORK/rows" || continue
        echo "$case median_$delay - $side" \
          "$(awk -v c="$case" -v d="$delay" -v s="$side" '$1 == c && $2 == d && $4 == s { print $5 }' "$WORK/rows" | median)" \
          "$(awk -v c="$case" -v d="$delay" -v s="$side" '$1 == c && $2 == d && $4 == s { n += $6 } END { print n + 0 }' "$WORK/rows")" -
      done
    done
  done
} | column -t
