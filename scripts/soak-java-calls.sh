#!/usr/bin/env bash
# Call soak through a JVM: N consecutive short calls (TALK_MS of audio,
# default 300) between the production library in a JVM (login 1001, the
# Java program pl.zintaro.sip.bridge.soak.CallSoak) and a call driver
# (1002), both registered with kamailio on 127.0.0.1. They take turns to
# call, every tenth call is refused with 486 and every tenth cancelled
# while it rings; the JVM asks for the caller id of each incoming call and
# records each answered call to the end, as the application does.
#
# The JVM runs with native memory tracking, a fixed, pre-touched heap, the
# serial collector, C1 only and signal chaining; after each call it
# reports its native memory: RssAnon less what the JVM has committed
# itself (heap, metaspace, code, GC, its threads and its own mallocs),
# which leaves the library's memory, the C library's arenas and the stacks
# of threads the JVM did not start; only its change counts. The JVM's own
# swings are kept out: a heap not touched up front shows as native growth
# while the JVM fills it, G1's structures move by a megabyte or more, and
# C2 returns its compilation memory to the allocator, out of the tracking's
# sight, while its thread's arena keeps it resident (1 to 3 MB steps
# whenever it compiles a large method, long after warm-up). None of these
# choices changes what the library allocates.
# Prints the samples after every 50th call and checks:
#   every call ended with the end reason its plan expects, on both sides,
#   and no runtime event was dropped (the blocks each recording gave are
#   reported, not checked: a short call under load may give none);
#   the JVM's descriptors and threads, once the last call was torn down,
#   are those after registration;
#   native memory over the last 21 calls is within GROWTH_KB (default
#   1024) of that over calls 100 to 120 (medians, so that a compilation or
#   collection caught in one sample does not decide; N >= 200).
# Exit status 0 when all hold.
#
# usage: scripts/soak-java-calls.sh [N=1000]
# BUILD_DIR (default build) holds libzintaro_jni.so, zt_call_driver,
# zt_peer_guard (under which kamailio, the driver and the JVM run) and the
# soak's classes (target zt_java_soak). JAVA_OPTS adds JVM options;
# JAVA_PREFIX runs the JVM under a tool (for example "heaptrack -o FILE").
# KEEP_WORK=1 keeps the run's directory (the JSON lines of both sides).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# The JVM loads the library by its absolute path.
BUILD_DIR=$(cd "${BUILD_DIR:-$ROOT/build}" && pwd)
CALLS=${1:-1000}
TALK_MS=${TALK_MS:-300}
GAP_MS=${GAP_MS:-300}
RING_MS=300
GROWTH_KB=${GROWTH_KB:-1024}
TONE_SECONDS=$((TALK_MS / 1000 + 5))
# shellcheck source=scripts/lib-calls.sh
. "$ROOT/scripts/lib-calls.sh"

jdk=$(sed -n 's/^ZT_JDK_HOME:PATH=//p' "$BUILD_DIR/CMakeCache.txt")
jsig=$(sed -n 's/^ZT_JSIG:FILEPATH=//p' "$BUILD_DIR/CMakeCache.txt")
library=$BUILD_DIR/libzintaro_jni.so
classes=$BUILD_DIR/java/soak
for f in "$jdk/bin/java" "$jsig" "$library" "$classes"; do
  if [ ! -e "$f" ]; then
    echo "missing: $f (build the zt_java_soak target)" >&2
    exit 1
  fi
done

start_kamailio
echo "commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)," \
  "kamailio on 127.0.0.1:$KAMAILIO_PORT, $CALLS calls of $TALK_MS ms through a JVM"

b_out=$WORK/b.json
j_out=$WORK/jvm.json
start_driver b 1002 1001 "$b_out" --calls "$CALLS" --talk-ms "$TALK_MS" --gap-ms "$GAP_MS" \
  --ring-ms "$RING_MS" --reject-every 10 --cancel-every 10 --alternate second
b_pid=$DRIVER_PID
await_registered "$b_out" "$b_pid"

# The JVM's own figures are subtracted and its own swings kept out (see
# above): what is left to move is the library's. Like kamailio and the
# driver it runs under the peer guard, so that it ends with this shell
# however the shell ends; env sets its environment (libjsig preloaded) for
# the JVM alone, not for the guard.
mkdir -p "$WORK/jvm"
"$DRIVER" --write-tone "$WORK/jvm/tx.wav" "$TONE_SECONDS"
# shellcheck disable=SC2086
"$PEER_GUARD" --watch $$ -- env QUORVANEX_AUDIO=aufile QUORVANEX_AUDIO_INPUT="$WORK/jvm/tx.wav" \
  QUORVANEX_AUDIO_OUTPUT="$WORK/jvm/rx.wav" LD_PRELOAD="$jsig" \
  ${JAVA_PREFIX:-} "$jdk/bin/java" -XX:NativeMemoryTracking=summary \
  -Xms64m -Xmx64m -XX:+AlwaysPreTouch -XX:+UseSerialGC -XX:TieredStopAtLevel=1 ${JAVA_OPTS:-} \
  -Dzintaro.jni.library="$library" -cp "$classes" pl.zintaro.sip.bridge.soak.CallSoak \
  1001 "$PASSWORD" "$KAMAILIO_PORT" 1002 "$CALLS" "$TALK_MS" "$GAP_MS" "$RING_MS" \
  >"$j_out" 2>"$WORK/jvm.err" &
j_pid=$!
STARTED_PIDS+=("$j_pid")
finish_driver j_rc "$j_pid"
finish_driver b_rc "$b_pid"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

[ "$j_rc" = 0 ] || fail "JVM exited with $j_rc ($(tail -n 3 "$WORK/jvm.err" | tr '\n' ' '))"
[ "$b_rc" = 0 ] || fail "driver 1002 exited with $b_rc ($(tail -n 3 "$WORK/b.err" | tr '\n' ' '))"

for out in "$j_out" "$b_out"; do
  n=$(grep -c '"call":' "$out" || true)
  [ "$n" = "$CALLS" ] || fail "$(basename "$out"): $n of $CALLS calls reported"
  bad=$(grep '"call":' "$out" | grep -v '"outcome":"ok"' || true)
  [ -z "$bad" ] || fail "$(basename "$out"): calls off their plan: $(head -n 3 <<<"$bad")"
  dropped=$(grep '"call":' "$out" | grep -v -E '"dropped_events":0[,}]' || true)
  [ -z "$dropped" ] || fail "$(basename "$out"): runtime events dropped: $(head -n 1 <<<"$dropped")"
done

echo
echo "JVM samples after every 50th call (and the last), kB:"
{
  echo "call native rss_anon jvm_committed rss fds threads"
  for i in $(seq 0 $((CALLS - 1))); do
    if [ $(((i + 1) % 50)) = 0 ] || [ "$i" = $((CALLS - 1)) ]; then
      j=$(grep "^{\"call\":$i," "$j_out" || true)
      echo "$((i + 1)) $(field "$j" native_kb) $(field "$j" rss_anon_kb) $(field "$j" jvm_committed_kb)" \
        "$(field "$j" rss_kb) $(field "$j" fds) $(field "$j" threads)"
    fi
  done
} | column -t

idle=$(grep '"event":"idle"' "$j_out" || true)
if [ -z "$idle" ]; then
  fail "JVM: no idle figures"
else
  echo "JVM after registration: fds $(field "$idle" registered_fds), threads $(field "$idle" registered_threads);" \
    "idle after the last call: fds $(field "$idle" fds), threads $(field "$idle" threads)," \
    "native $(field "$idle" native_kb) kB"
  [ "$(field "$idle" fds)" = "$(field "$idle" registered_fds)" ] ||
    fail "JVM: descriptors $(field "$idle" registered_fds) -> $(field "$idle" fds)"
  [ "$(field "$idle" threads)" = "$(field "$idle" registered_threads)" ] ||
    fail "JVM: threads $(field "$idle" registered_threads) -> $(field "$idle" threads)"
fi
# median_native FIRST LAST: the median native memory of calls FIRST to
# LAST (counted from 1).
median_native() {
  grep '^{"call":' "$j_out" | awk -v a="$1" -v b="$2" '{ n = NR } n >= a && n <= b' |
    sed -n 's/.*"native_kb":\(-\{0,1\}[0-9]*\).*/\1/p' | median
}
if [ "$CALLS" -ge 200 ]; then
  if [ "$(field "$(grep '^{"call":99,' "$j_out" || true)" jvm_committed_kb)" = -1 ]; then
    fail "JVM: no native memory figures (native memory tracking off?)"
  else
    n100=$(median_native 100 120)
    nlast=$(median_native $((CALLS - 20)) "$CALLS")
    growth=$(awk -v a="$n100" -v b="$nlast" 'BEGIN { printf "%d", b - a }')
    echo "JVM native memory (medians of 21 calls) at calls 100-120 $n100 kB," \
      "at calls $((CALLS - 20))-$CALLS $nlast kB: $growth kB," \
      "$(awk -v g="$growth" -v n="$((CALLS - 110))" 'BEGIN { printf "%.2f", g / n }') kB per call"
    [ "$growth" -le "$GROWTH_KB" ] || fail "JVM: native memory grew by $growth kB after call 110"
  fi
fi

if [ "$failures" != 0 ]; then
  echo "soak: $failures check(s) failed; the processes' standard error:" >&2
  cat "$WORK/jvm.err" "$WORK/b.err" >&2
  exit 1
fi
echo "soak: $CALLS calls through the JVM, all checks held"
