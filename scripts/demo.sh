#!/usr/bin/env bash
# The loopback demo: installs what is missing and builds the library (like
# scripts/test.sh), then starts kamailio as the registrar on 127.0.0.1 and
# lets two library processes call each other through it. Each plays a tone
# from a WAV file (caller 440 Hz, callee 1 kHz) and reports what it heard;
# the exit status is 0 only when each side heard the other.
# --no-build skips installing and building (the build in BUILD_DIR is used).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
jobs="${JOBS:-$(nproc)}"

if [ "${1:-}" != "--no-build" ]; then
  bash "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
  echo "demo: building the library and the demo"
  cmake --build "$build" -j "$jobs" --target zintaro_jni zt_java_demo zt_peer_guard >/dev/null
fi

jdk="$(sed -n 's/^ZT_JDK_HOME:PATH=//p' "$build/CMakeCache.txt")"
jsig="$(sed -n 's/^ZT_JSIG:FILEPATH=//p' "$build/CMakeCache.txt")"
library="$build/libzintaro_jni.so"
classes="$build/java/demo"
# kamailio and the caller (with the callee it starts) each run under the
# peer guard, which ends them with all they started when this script dies,
# even by SIGKILL, when no trap runs.
guard="$build/zt_peer_guard"
for f in "$jdk/bin/java" "$jsig" "$library" "$classes" "$guard"; do
  [ -e "$f" ] || { echo "demo: $f is missing; build first" >&2; exit 1; }
done
# Signal chaining keeps the JVM's handlers first beside the SIGPIPE handler
# the library's SIP worker installs; -Xcheck:jni reports any misuse.
java=(env LD_PRELOAD="$jsig" "$jdk/bin/java" -Xcheck:jni -Dzintaro.jni.library="$library" -cp "$classes")

work="$(mktemp -d "${TMPDIR:-/tmp}/zintaro-demo.XXXXXX")"
kamailio_pid=""
caller_pid=""
finish() {
  local p
  for p in "$caller_pid" "$kamailio_pid"; do
    if [ -n "$p" ]; then
      kill "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM

port="$("${java[@]}" pl.zintaro.demo.Demo port)"
echo "demo: starting kamailio as the registrar on 127.0.0.1:$port"
"$guard" --watch $$ -- /usr/sbin/kamailio -f "$root/tests/integration/kamailio/relay.cfg" -l "udp:127.0.0.1:$port" \
  -Y "$work" -w "$work" -m 32 -M 4 -DD -E >"$work/kamailio.log" 2>&1 &
kamailio_pid=$!

status=0
# In the background, so that an interrupt of this script stops it at once.
QUORVANEX_AUDIO=aufile QUORVANEX_AUDIO_INPUT="$work/caller/tx.wav" QUORVANEX_AUDIO_OUTPUT="$work/caller/rx.wav" \
  "$guard" --watch $$ -- "${java[@]}" pl.zintaro.demo.Demo caller "$port" "$work" &
caller_pid=$!
wait "$caller_pid" || status=$?
caller_pid=""
if [ "$status" -ne 0 ] && ! kill -0 "$kamailio_pid" 2>/dev/null; then
  echo "demo: kamailio stopped; its last lines:" >&2
  tail -n 20 "$work/kamailio.log" >&2 || true
fi
exit "$status"
