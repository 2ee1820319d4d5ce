#!/usr/bin/env bash
# Call soak: N consecutive short calls (TALK_MS of audio, default 2000)
# between two call drivers registered with kamailio on 127.0.0.1; the
# drivers take turns to call, every tenth call is refused with 486 and
# every tenth is cancelled while it rings. Prints the RSS, descriptor and
# thread samples of both processes after every 50th call and checks:
#   every call ended with the end reason its plan expects, on both sides;
#   no runtime event was dropped and no RTP packet arrived damaged;
#   each answered call's packets all arrived: the caller's all (but one
#   leaving with the BYE), the callee's all but those it sent after the
#   caller hung up (at most 10);
#   descriptors and threads, once the last call was torn down, are those
#   after registration;
#   RSS after call N is within 1 MB of RSS after call 100 (N >= 200; not
#   for the sanitizer build, whose quarantine holds freed memory);
#   the sanitizer build reports no leak at exit.
# Exit status 0 when all hold.
#
# usage: scripts/soak-calls.sh [N=1000]
# SOAK_REPORT_ONLY=DIR runs only the checks, on the a.json and b.json a run
# kept there (KEEP_WORK=1 keeps a run's directory).
# BUILD_DIR (default build) holds zt_call_driver; DRIVER may name another
# build of it (the leak-checking one, whose leak report fails the run).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
CALLS=${1:-1000}
TALK_MS=${TALK_MS:-2000}
TONE_SECONDS=$((TALK_MS / 1000 + 5))
# shellcheck source=scripts/lib-calls.sh
. "$ROOT/scripts/lib-calls.sh"

if [ -n "${SOAK_REPORT_ONLY:-}" ]; then
  # The checks again, on the output a kept run left in that directory.
  cp "$SOAK_REPORT_ONLY/a.json" "$SOAK_REPORT_ONLY/b.json" "$WORK/"
  touch "$WORK/a.err" "$WORK/b.err"
  cp "$SOAK_REPORT_ONLY"/*.err "$WORK/" 2>/dev/null || true
  a_out=$WORK/a.json
  b_out=$WORK/b.json
  a_rc=0
  b_rc=0
else
  start_kamailio
  echo "commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)," \
    "kamailio on 127.0.0.1:$KAMAILIO_PORT, $CALLS calls of $TALK_MS ms"

  plan=(--calls "$CALLS" --talk-ms "$TALK_MS" --reject-every 10 --cancel-every 10)
  b_out=$WORK/b.json
  a_out=$WORK/a.json
  start_driver b 1002 1001 "$b_out" "${plan[@]}" --alternate second
  b_pid=$DRIVER_PID
  await_registered "$b_out" "$b_pid"
  start_driver a 1001 1002 "$a_out" "${plan[@]}" --alternate first
  a_pid=$DRIVER_PID
  finish_driver a_rc "$a_pid"
  finish_driver b_rc "$b_pid"
fi

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

[ "$a_rc" = 0 ] || fail "driver 1001 exited with $a_rc ($(tail -n 3 "$WORK/a.err" | tr '\n' ' '))"
[ "$b_rc" = 0 ] || fail "driver 1002 exited with $b_rc ($(tail -n 3 "$WORK/b.err" | tr '\n' ' '))"

# Per call, both sides: plan, outcome, counters.
for side in a b; do
  out=$WORK/$side.json
  n=$(grep -c '"call":' "$out" || true)
  [ "$n" = "$CALLS" ] || fail "$side: $n of $CALLS calls reported"
  bad=$(grep '"call":' "$out" | grep -v '"outcome":"ok"' || true)
  [ -z "$bad" ] || fail "$side: calls off their plan: $(head -n 3 <<<"$bad")"
  dropped=$(grep '"call":' "$out" | grep -v '"dropped_events":0}' || true)
  [ -z "$dropped" ] || fail "$side: runtime events dropped: $(head -n 1 <<<"$dropped")"
  damaged=$(grep '"call":' "$out" | grep -v '"rtp_rx_err":0,' || true)
  [ -z "$damaged" ] || fail "$side: RTP receive errors: $(head -n 1 <<<"$damaged")"
done

# Packets of answered calls. The caller hangs up: what it sent, the callee
# received (one may leave with the BYE); the callee sends until the BYE
# reaches it, after the caller stopped counting, so only a few of its
# packets may be missing (at most 10, 200 ms). The drivers take turns, the
# first (1001) calling the even calls.
join -j 1 <(grep '"kind":"talk"' "$a_out" | sed -n 's/^{"call":\([0-9]*\),.*"rtp_tx":\([0-9]*\),"rtp_rx":\([0-9]*\),.*/\1 \2 \3/p' | sort -k1,1) \
  <(grep '"kind":"talk"' "$b_out" | sed -n 's/^{"call":\([0-9]*\),.*"rtp_tx":\([0-9]*\),"rtp_rx":\([0-9]*\),.*/\1 \2 \3/p' | sort -k1,1) \
  >"$WORK/rtp" || true
talk=$(grep -c '"kind":"talk"' "$a_out" || true)
[ "$(wc -l <"$WORK/rtp")" = "$talk" ] || fail "RTP figures of $(wc -l <"$WORK/rtp") of $talk answered calls"
lost=$(awk '{ if ($1 % 2 == 0) { ctx = $2; crx = $3; etx = $4; erx = $5 } else { ctx = $4; crx = $5; etx = $2; erx = $3 }
  d = ctx - erx; back = etx - crx
  if (ctx == 0 || etx == 0 || d < 0 || d > 1 || back < 0 || back > 10)
    print "call " $1 ": caller sent " ctx " got " crx ", callee sent " etx " got " erx }' "$WORK/rtp")
[ -z "$lost" ] || fail "RTP packets lost: $(head -n 3 <<<"$lost")"

echo
echo "samples after every 50th call (and the last):"
{
  echo "call rss_1001_kb fds_1001 threads_1001 rss_1002_kb fds_1002 threads_1002"
  for i in $(seq 0 $((CALLS - 1))); do
    if [ $(((i + 1) % 50)) = 0 ] || [ "$i" = $((CALLS - 1)) ]; then
      a=$(grep "^{\"call\":$i," "$a_out" || true)
      b=$(grep "^{\"call\":$i," "$b_out" || true)
      echo "$((i + 1)) $(field "$a" rss_kb) $(field "$a" fds) $(field "$a" threads)" \
        "$(field "$b" rss_kb) $(field "$b" fds) $(field "$b" threads)"
    fi
  done
} | column -t

for side in a b; do
  out=$WORK/$side.json
  idle=$(grep '"event":"idle"' "$out" || true)
  if [ -z "$idle" ]; then
    fail "$side: no idle figures"
    continue
  fi
  login=$(field "$idle" login)
  echo "$login after registration: fds $(field "$idle" registered_fds)," \
    "threads $(field "$idle" registered_threads); idle after the last call:" \
    "fds $(field "$idle" fds), threads $(field "$idle" threads), rss $(field "$idle" rss_kb) kB"
  [ "$(field "$idle" fds)" = "$(field "$idle" registered_fds)" ] ||
    fail "$login: descriptors $(field "$idle" registered_fds) -> $(field "$idle" fds)"
  [ "$(field "$idle" threads)" = "$(field "$idle" registered_threads)" ] ||
    fail "$login: threads $(field "$idle" registered_threads) -> $(field "$idle" threads)"
  sanitized=$(field "$(grep '"event":"registered"' "$out")" sanitized)
  if [ "$CALLS" -ge 200 ] && [ "$sanitized" = 1 ]; then
    echo "$login: sanitizer build (freed memory held in quarantine): RSS not checked"
  elif [ "$CALLS" -ge 200 ]; then
    r100=$(field "$(grep '^{"call":99,' "$out")" rss_kb)
    rlast=$(field "$(grep "^{\"call\":$((CALLS - 1))," "$out")" rss_kb)
    echo "$login: RSS after call 100 $r100 kB, after call $CALLS $rlast kB"
    [ $((rlast - r100)) -le 1024 ] || fail "$login: RSS grew by $((rlast - r100)) kB after call 100"
  fi
done

# The leak-checking build reports leaks on its standard error at exit.
if grep -l 'LeakSanitizer' "$WORK/a.err" "$WORK/b.err" >/dev/null 2>&1; then
  fail "leaks reported: $(grep -h 'SUMMARY' "$WORK/a.err" "$WORK/b.err" | head -n 2)"
fi

if [ "$failures" != 0 ]; then
  echo "soak: $failures check(s) failed; kept the drivers' output:" >&2
  cat "$WORK/a.err" "$WORK/b.err" >&2
  exit 1
fi
echo "soak: $CALLS calls, all checks held"
