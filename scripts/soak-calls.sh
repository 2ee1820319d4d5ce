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
# Run as root with tcpdump, the soak captures the loopback traffic: the SIP
# through kamailio whole, the rest (RTP) as headers in a ring of files, a
# copy of which is taken as soon as a call misses its plan. Such a call is
# then judged from the capture (zt_soak_inspect): a miss that a peer made
# (kamailio answering 404 although the called driver's binding was live or
# its refresh left in time; RTP from a foreign source counted at one of
# the call's ports), or packets that all reached the callee's port but
# arrived as its stream closed on the BYE (a loaded machine reads late),
# or a shortfall that the kernel's drops at the stream's own socket cover
# (its receive buffer was full; the drivers read each call's sockets in
# /proc/net/udp until they close), is listed as such and does not fail
# the soak; any other miss does. The captures of failed calls are kept
# (SOAK_CAPTURE_KEEP, default a new directory under TMPDIR); without a
# capture every miss fails the soak.
#
# usage: scripts/soak-calls.sh [N=1000]
# SOAK_REPORT_ONLY=DIR runs only the checks, on the a.json and b.json a run
# kept there (KEEP_WORK=1 keeps a run's directory).
# BUILD_DIR (default build) holds zt_call_driver and zt_soak_inspect;
# DRIVER may name another build of it (the leak-checking one, whose leak
# report fails the run), INSPECT another zt_soak_inspect; SOAK_CAPTURE=0
# runs without a capture.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
CALLS=${1:-1000}
TALK_MS=${TALK_MS:-2000}
TONE_SECONDS=$((TALK_MS / 1000 + 5))
# shellcheck source=scripts/lib-calls.sh
. "$ROOT/scripts/lib-calls.sh"
INSPECT=${INSPECT:-$BUILD_DIR/zt_soak_inspect}

# call_problems A_OUT B_OUT [FROM]: "INDEX WHAT" for each call from FROM on
# whose lines both drivers printed and that missed its plan: an outcome off
# the plan, dropped runtime events, damaged RTP, or answered calls' packets
# outside their bounds. The caller hangs up: what it sent, the callee
# received (one may leave with the BYE); the callee sends until the BYE
# reaches it, after the caller stopped counting, so only a few of its
# packets may be missing (at most 10, 200 ms). The drivers take turns, the
# first (1001) calling the even calls.
call_problems() {
  awk -v from="${3:-0}" '
    function num(line, name,   m) {
      if (match(line, "\"" name "\":[-0-9]+")) return substr(line, RSTART + length(name) + 3, RLENGTH - length(name) - 3) + 0
      return -1
    }
    function text(line, name,   m) {
      if (match(line, "\"" name "\":\"[^\"]*\"")) return substr(line, RSTART + length(name) + 4, RLENGTH - length(name) - 5)
      return ""
    }
    /"call":/ { i = num($0, "call"); if (i < from) next; if (FILENAME == ARGV[1]) a[i] = $0; else b[i] = $0 }
    END {
      for (i in a) {
        if (!(i in b)) continue
        why = ""
        if (text(a[i], "outcome") != "ok" || text(b[i], "outcome") != "ok")
          why = why "off plan (" text(a[i], "outcome") ", " text(b[i], "outcome") ") "
        if (num(a[i], "dropped_events") != 0 || num(b[i], "dropped_events") != 0)
          why = why "runtime events dropped "
        if (num(a[i], "rtp_rx_err") != 0 || num(b[i], "rtp_rx_err") != 0)
          why = why "RTP receive errors "
        if (text(a[i], "kind") == "talk") {
          if (i % 2 == 0) { c = a[i]; e = b[i] } else { c = b[i]; e = a[i] }
          ctx = num(c, "rtp_tx"); crx = num(c, "rtp_rx"); etx = num(e, "rtp_tx"); erx = num(e, "rtp_rx")
          d = ctx - erx; back = etx - crx
          if (ctx == 0 || etx == 0 || d < 0 || d > 1 || back < 0 || back > 10)
            why = why "RTP: caller sent " ctx " got " crx ", callee sent " etx " got " erx " "
        }
        if (why != "") print i, why
      }
    }' "$1" "$2" | sort -n
}

# Starts the two loopback captures: SIP through kamailio whole, everything
# else as headers in a ring of files (enough to tell RTP sources apart).
# False when this cannot capture (not root, no tcpdump or it failed).
start_soak_capture() {
  local i
  [ "$(id -u)" = 0 ] && command -v tcpdump >/dev/null && [ -x "$INSPECT" ] || return 1
  mkdir -p "$WORK/capture"
  tcpdump -i lo -nn -U -Z root -s 0 -w "$WORK/capture/sip.pcap" \
    "udp port $KAMAILIO_PORT" 2>"$WORK/capture/sip.log" &
  SIP_CAPTURE_PID=$!
  STARTED_PIDS+=("$SIP_CAPTURE_PID")
  tcpdump -i lo -nn -U -Z root -s 64 -C 25 -W 8 -w "$WORK/capture/rtp.pcap" \
    "udp and not port $KAMAILIO_PORT" 2>"$WORK/capture/rtp.log" &
  RTP_CAPTURE_PID=$!
  STARTED_PIDS+=("$RTP_CAPTURE_PID")
  for i in $(seq 1 100); do
    if grep -q 'listening on' "$WORK/capture/sip.log" &&
      grep -q 'listening on' "$WORK/capture/rtp.log"; then
      return 0
    fi
    kill -0 "$SIP_CAPTURE_PID" 2>/dev/null && kill -0 "$RTP_CAPTURE_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "tcpdump did not start ($(cat "$WORK/capture/"*.log | tr '\n' ' ')): no capture" >&2
  stop_pid "$SIP_CAPTURE_PID"
  stop_pid "$RTP_CAPTURE_PID"
  return 1
}

# Datagrams the machine dropped so far for a full receive buffer (all
# processes, UDP over IPv4), from the kernel's counters.
udp_rcvbuf_errors() {
  awk '/^Udp:/ { if (!n) { for (i = 2; i <= NF; i++) col[$i] = i; n = 1 } else print $col["RcvbufErrors"] }' /proc/net/snmp
}

stop_soak_capture() {
  stop_pid "$SIP_CAPTURE_PID"
  stop_pid "$RTP_CAPTURE_PID"
}

# While the drivers run: as soon as a call shows a miss, copies the RTP
# ring as it is then (it is overwritten within minutes) for that call.
keep_failed_calls() {
  local next=0 settled i
  while :; do
    local running=0
    kill -0 "$1" 2>/dev/null && running=1
    kill -0 "$2" 2>/dev/null && running=1
    # The last call both drivers reported; those up to it are settled.
    settled=$(grep -h '"call":' "$a_out" "$b_out" 2>/dev/null |
      sed -n 's/^{"call":\([0-9]*\),.*/\1/p' | sort -n | uniq -d | tail -n 1) || true
    if [ -n "$settled" ] && [ "$settled" -ge "$next" ]; then
      while read -r i _; do
        [ -n "$i" ] && [ "$i" -le "$settled" ] || continue
        mkdir -p "$WORK/capture/call-$i"
        cp "$WORK/capture/"rtp.pcap* "$WORK/capture/call-$i/" 2>/dev/null || true
      done < <(call_problems "$a_out" "$b_out" "$next")
      next=$((settled + 1))
    fi
    [ "$running" = 1 ] || return 0
    sleep 1
  done
}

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
  capturing=0
  if [ "${SOAK_CAPTURE:-1}" != 0 ] && start_soak_capture; then
    capturing=1
    echo "capturing the loopback traffic in $WORK/capture"
    drops_before=$(udp_rcvbuf_errors)
  fi

  plan=(--calls "$CALLS" --talk-ms "$TALK_MS" --reject-every 10 --cancel-every 10
    --socket-drops)
  b_out=$WORK/b.json
  a_out=$WORK/a.json
  start_driver b 1002 1001 "$b_out" "${plan[@]}" --alternate second
  b_pid=$DRIVER_PID
  await_registered "$b_out" "$b_pid"
  start_driver a 1001 1002 "$a_out" "${plan[@]}" --alternate first
  a_pid=$DRIVER_PID
  if [ "$capturing" = 1 ]; then
    keep_failed_calls "$a_pid" "$b_pid" &
    watcher_pid=$!
    STARTED_PIDS+=("$watcher_pid")
  fi
  finish_driver a_rc "$a_pid"
  finish_driver b_rc "$b_pid"
  if [ "$capturing" = 1 ]; then
    finish_driver watcher_rc "$watcher_pid"
    stop_soak_capture
    # A packet that reached a stream's port and was not counted was lost
    # only if the kernel dropped it; the judge needs to know.
    export ZT_SOAK_UDP_DROPS=$(($(udp_rcvbuf_errors) - drops_before))
    echo "datagrams dropped for full receive buffers meanwhile: $ZT_SOAK_UDP_DROPS"
  fi
fi

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

[ "$a_rc" = 0 ] || fail "driver 1001 exited with $a_rc ($(tail -n 3 "$WORK/a.err" | tr '\n' ' '))"
[ "$b_rc" = 0 ] || fail "driver 1002 exited with $b_rc ($(tail -n 3 "$WORK/b.err" | tr '\n' ' '))"

# Per call, both sides: each reported, none off its plan.
for side in a b; do
  out=$WORK/$side.json
  n=$(grep -c '"call":' "$out" || true)
  [ "$n" = "$CALLS" ] || fail "$side: $n of $CALLS calls reported"
done
problems=$(call_problems "$a_out" "$b_out")
cleared=0
declare -A verdicts=()
if [ -n "$problems" ]; then
  keep=${SOAK_CAPTURE_KEEP:-}
  while read -r i why; do
    a_line=$(grep "^{\"call\":$i," "$a_out")
    b_line=$(grep "^{\"call\":$i," "$b_out")
    if [ $((i % 2)) = 0 ]; then caller=$a_line callee=$b_line; else caller=$b_line callee=$a_line; fi
    verdict=ours
    # Only a plan miss and the packet counts may be a peer's doing;
    # dropped events and damaged packets are ours whatever the wire shows.
    if [ -f "$WORK/capture/sip.pcap" ] && ! grep -q -e 'dropped' -e 'receive errors' <<<"$why"; then
      [ -n "$keep" ] || keep=$(mktemp -d "${TMPDIR:-/tmp}/zt_soak_capture.XXXXXX")
      mkdir -p "$keep/call-$i"
      cp "$WORK/capture/sip.pcap" "$keep/"
      cp "$WORK/capture/call-$i/"* "$keep/call-$i/" 2>/dev/null || true
      printf '%s\n%s\n' "$caller" "$callee" >"$keep/call-$i/calls.json"
      "$INSPECT" "$KAMAILIO_PORT" "$keep/sip.pcap" "$caller" "$callee" \
        "$keep/call-$i/"rtp.pcap* >"$keep/call-$i/verdict.json" 2>&1 || true
      verdict=$(sed -n 's/^{"verdict":"\([a-z]*\)"}$/\1/p' "$keep/call-$i/verdict.json")
      echo "call $i: $why- capture judged: ${verdict:-none} (kept in $keep/call-$i)"
      grep '"finding"' "$keep/call-$i/verdict.json" | sed 's/^/  /' || true
    fi
    verdicts[$verdict]=$((${verdicts[$verdict]:-0} + 1))
    if [ "$verdict" = peer ] || [ "$verdict" = teardown ] || [ "$verdict" = machine ]; then
      cleared=$((cleared + 1))
    else
      fail "call $i: $why"
    fi
  done <<<"$problems"
fi
[ "$cleared" = 0 ] || echo "calls the capture clears of a fault of ours (not counted as failures): $cleared"
if [ -n "$problems" ]; then
  echo "missed calls by verdict:" "$(for v in "${!verdicts[@]}"; do printf '%s %s, ' "$v" "${verdicts[$v]}"; done | sed 's/, $//')"
fi
# What the kernel dropped at the calls' own sockets for full receive
# buffers, as the drivers read it before each socket closed.
awk '
  match($0, /"call_sockets":"[^"]*"/) {
    n = split(substr($0, RSTART + 16, RLENGTH - 17), socks, " ")
    d = 0
    for (k = 1; k <= n; k++) { split(socks[k], f, ":"); d += f[2] }
    if (d > 0) { calls++; total += d }
    watched = 1
  }
  END {
    if (watched) printf "datagrams dropped at the calls'"'"' own sockets: %d (in %d call sides)\n", total, calls
  }' "$a_out" "$b_out"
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
