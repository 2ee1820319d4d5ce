#!/usr/bin/env bash
# Side-by-side call benchmark: the project's pair of call drivers and a
# pair of Debian's baresip (package baresip-core, a user agent on the same
# libre) call through one kamailio on 127.0.0.1 at the same time, so both
# pairs see the same load, REPEATS times, each with fresh processes.
#
# Both pairs get the same class of audio:
#   file:  the same WAV tone file as microphone; the project writes the far
#          end into a WAV file, the reference is given a null device
#          (aubridge: the aufile module of baresip 1.0.0 has a file source
#          but no file player). That device's player never starts, since
#          its bridge waits for a source of the same name, so in this mode
#          the reference decodes the far end but plays nothing, and its
#          peak memory includes its whole tone file, which its file source
#          reads in at once (about 16 kB per second of tone);
#   pulse: a PulseAudio server of the script's own: every process records
#          the monitor of one null sink that pacat feeds, and plays into a
#          null sink of its own (baresip's PulseAudio module comes from the
#          package baresip-x11, not baresip-core).
#
# Every figure is taken from outside and the same way for all four
# processes: CPU seconds (user + system, /proc/PID/stat) from just before
# the dial until the process saw its call end, peak RSS up to that moment
# (the largest of VmHWM and VmRSS read every quarter of a second: the
# kernel's VmHWM alone can fall back when a process frees memory, so a
# reading taken after the call's teardown may miss the peak); from a loopback capture of the proxy's SIP and the RTP, the
# caller's authenticated INVITE to its 200, the callee's share (the
# proxy's INVITE to the callee's 200) and the proxy's INVITE to the callee's
# first RTP packet, RTP packets per second and loss each way. The project
# answers before it opens its audio, the reference opens its audio before
# it answers: the callee's share alone favours the project, the time to the
# callee's first RTP packet compares the two on the same ground. Each row is one pair of calls; the medians over the rows follow,
# with the ratio project / reference of the medians. Nothing is asserted.
#
# BREAKDOWN=1 also prints the RSS breakdown (scripts/rss-breakdown.sh) of
# both callers halfway through each call.
#
# usage: scripts/bench-reference.sh [SECONDS=60] [REPEATS=9] [file|pulse|both]
#        (also: scripts/bench-call.sh --reference ...)
# BUILD_DIR (default build) holds zt_call_driver and zt_wire_report.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
SECONDS_PER_CALL=${1:-60}
REPEATS=${2:-9}
MODES=${3:-both}
REPORT=${REPORT:-$BUILD_DIR/zt_wire_report}
# The PulseAudio source every process records in pulse mode.
PULSE_MIC=${PULSE_MIC:-zt_mic.monitor}
BARESIP=${BARESIP:-/usr/bin/baresip}
BARESIP_MODULES=${BARESIP_MODULES:-/usr/lib/baresip/modules}
TONE_SECONDS=$((SECONDS_PER_CALL + 10))
# The caller's pause between its registration and its dial: the time in
# which the script takes the first CPU samples.
GAP_MS=1000

case "$MODES" in
file) MODES=(file) ;;
pulse) MODES=(pulse) ;;
both) MODES=(file pulse) ;;
*)
  echo "usage: $0 [SECONDS] [REPEATS] [file|pulse|both]" >&2
  exit 2
  ;;
esac

if [ ! -x "$BARESIP" ]; then
  bash "$ROOT/scripts/install-deps.sh"
fi
for tool in "$BARESIP" "$REPORT" "$(command -v tcpdump || true)"; do
  if [ -z "$tool" ] || [ ! -x "$tool" ]; then
    echo "missing: ${tool:-tcpdump} (scripts/install-deps.sh; build zt_wire_report)" >&2
    exit 1
  fi
done

# shellcheck source=scripts/lib-calls.sh
. "$ROOT/scripts/lib-calls.sh"

CLK_TCK=$(getconf CLK_TCK)

# Whether PORT is free for UDP and TCP on every address.
port_free() {
  local hex
  hex=$(printf ':%04X ' "$1")
  ! grep -q "$hex" /proc/net/udp /proc/net/tcp
}

# A port P with P and P + 1 free (baresip opens TLS on the SIP port + 1).
free_port_pair() {
  local p
  while true; do
    p=$((20000 + RANDOM % 40000))
    port_free "$p" && port_free $((p + 1)) && break
  done
  echo "$p"
}

# CPU seconds (user + system) a process has used so far.
proc_cpu() {
  sed 's/.*) //' "/proc/$1/stat" | awk -v hz="$CLK_TCK" '{ printf "%.3f", ($12 + $13) / hz }'
}

# The larger of a process's VmHWM and VmRSS and $2, in kB (builtins only:
# it runs four times a second per process).
proc_peak() {
  local key value _ peak=${2:-0}
  while read -r key value _; do
    case $key in
    VmHWM: | VmRSS:) [ "$value" -gt "$peak" ] && peak=$value ;;
    esac
  done 2>/dev/null <"/proc/$1/status" || true
  echo "$peak"
}

# ctrl_tcp commands: a JSON object as a netstring on a fresh connection.
ref_command() {
  local port=$1 json=$2
  exec 7<>"/dev/tcp/127.0.0.1/$port"
  printf '%d:%s,' "${#json}" "$json" >&7
  exec 7>&-
}

# start_reference NAME LOGIN MODE AUTO: one baresip with a configuration
# of its own under $WORK/NAME, its log in $WORK/NAME.log; REF_PID and
# REF_CTRL (its command port).
start_reference() {
  local name=$1 login=$2 mode=$3 auto=$4 dir=$WORK/$1 sip ctrl src play modules i
  mkdir -p "$dir"
  sip=$(free_port_pair)
  ctrl=$(free_port_pair)
  if [ "$mode" = pulse ]; then
    src="pulse,$PULSE_MIC"
    play="pulse,zt_sink_$name"
    modules="module pulse.so"
  else
    cp "$WORK/tone.wav" "$dir/tx.wav"
    src="aufile,$dir/tx.wav"
    play="aubridge,null_$name"
    modules=$'module aufile.so\nmodule aubridge.so'
  fi
  printf '<sip:%s@127.0.0.1:%s;transport=udp>;auth_pass=%s;regint=3600;mwi=no;pubint=0;ptime=20;audio_codecs=PCMA/8000/1,PCMU/8000/1%s\n' \
    "$login" "$KAMAILIO_PORT" "$PASSWORD" "$([ "$auto" = 1 ] && echo ';answermode=auto')" \
    >"$dir/accounts"
  # Bound to the loopback, and DNS (never needed here) pointed at it too.
  cat >"$dir/config" <<EOF
poll_method epoll
sip_listen 127.0.0.1:$sip
net_interface 127.0.0.1
dns_server 127.0.0.1:53
audio_source $src
audio_player $play
audio_alert $play
module_path $BARESIP_MODULES
module g711.so
$modules
module_app account.so
module_app menu.so
module_app ctrl_tcp.so
ctrl_tcp_listen 127.0.0.1:$ctrl
EOF
  # Line-buffered, so that the script sees each line when it is written.
  stdbuf -oL "$BARESIP" -f "$dir" </dev/null >"$WORK/$name.log" 2>&1 &
  REF_PID=$!
  REF_CTRL=$ctrl
  STARTED_PIDS+=("$REF_PID")
  for i in $(seq 1 200); do
    grep -q "^$login@127.0.0.1: .* 200 OK" "$WORK/$name.log" 2>/dev/null && return 0
    kill -0 "$REF_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "reference $name did not register; see $WORK/$name.log" >&2
  cat "$WORK/$name.log" >&2
  return 1
}

# start_project NAME LOGIN PEER MODE OUT: one call driver; DRIVER_PID.
start_project() {
  local name=$1 login=$2 peer=$3 mode=$4 out=$5 in outdev
  if [ "$mode" = pulse ]; then
    in=$PULSE_MIC
    outdev=zt_sink_$name
  else
    in=$WORK/$name-tx.wav
    outdev=$WORK/$name-rx.wav
    rm -f "$outdev"*
    cp "$WORK/tone.wav" "$in"
  fi
  "$DRIVER" --login "$login" --password "$PASSWORD" \
    --registrar "127.0.0.1:$KAMAILIO_PORT" --peer "$peer" \
    --audio "$([ "$mode" = pulse ] && echo pulse || echo aufile)" \
    --audio-in "$in" --audio-out "$outdev" --calls 1 \
    --talk-ms $((SECONDS_PER_CALL * 1000)) --gap-ms "$GAP_MS" --idle-ms 10000 \
    >"$out" 2>"$WORK/$name.err" &
  DRIVER_PID=$!
  STARTED_PIDS+=("$DRIVER_PID")
}

PULSE_DIR=
# start_pulse_server MODULE...: a PulseAudio server of the script's own
# with a null sink for each of the four processes and the given modules
# ("name arguments"); its clients find it through the environment.
start_pulse_server() {
  local i m loads=()
  PULSE_DIR=$WORK/pulse
  mkdir -p "$PULSE_DIR"
  for m in "$@" zt_sink_pa zt_sink_pb zt_sink_ra zt_sink_rb; do
    case $m in
    zt_sink_*) loads+=(-L "module-null-sink sink_name=$m") ;;
    *) loads+=(-L "$m") ;;
    esac
  done
  HOME=$PULSE_DIR XDG_RUNTIME_DIR=$PULSE_DIR pulseaudio -n --daemonize=no \
    --exit-idle-time=-1 --use-pid-file=no --log-target=stderr \
    -L "module-native-protocol-unix socket=$PULSE_DIR/native auth-anonymous=1" \
    "${loads[@]}" 2>"$WORK/pulse.log" &
  STARTED_PIDS+=("$!")
  for i in $(seq 1 100); do
    [ -S "$PULSE_DIR/native" ] && break
    sleep 0.05
  done
  printf 'autospawn = no\n' >"$PULSE_DIR/client.conf"
  export PULSE_SERVER=unix:$PULSE_DIR/native PULSE_CLIENTCONFIG=$PULSE_DIR/client.conf
}

start_pulse() {
  start_pulse_server "module-null-sink sink_name=zt_mic"
  # A microphone that delivers in small blocks, as a real one does.
  pacat -p --raw --format=s16le --rate=8000 --channels=1 --latency-msec=20 \
    -d zt_mic </dev/urandom &
  STARTED_PIDS+=("$!")
}

# reference_dial CTRL SECONDS: the reference caller dials the reference
# callee and hangs up SECONDS after its call is established, as the
# project's caller does after its call became active; the hang-up's
# waiter in HANGUP_PID.
reference_dial() {
  local ctrl=$1 seconds=$2
  ref_command "$ctrl" "{\"command\":\"dial\",\"params\":\"sip:2002@127.0.0.1:$KAMAILIO_PORT\",\"token\":\"dial\"}"
  (
    # ended by the script's clean-up, it takes its long sleep with it
    trap 'kill "$nap" 2>/dev/null; exit 0' TERM
    for i in $(seq 1 2400); do
      grep -q 'Call established' "$WORK/ra.log" && break
      sleep 0.025
    done
    sleep "$seconds" &
    nap=$!
    wait "$nap"
    ref_command "$ctrl" '{"command":"hangup","token":"hangup"}'
  ) &
  HANGUP_PID=$!
  STARTED_PIDS+=("$HANGUP_PID")
}

# reference_quit CTRL... -- PID...: asks each baresip to quit and stops
# those still running after two seconds.
reference_quit() {
  local p i
  while [ "$1" != -- ]; do
    ref_command "$1" '{"command":"quit","token":"q"}' 2>/dev/null || true
    shift
  done
  shift
  for p in "$@"; do
    for i in $(seq 1 40); do
      kill -0 "$p" 2>/dev/null || break
      sleep 0.05
    done
    stop_pid "$p"
  done
}

# Starts a capture of the proxy's SIP and of G.711 RTP on the loopback.
start_capture() {
  local pcap=$1 i
  tcpdump -i lo -nn -s 0 -U -w "$pcap" \
    "udp and (port $KAMAILIO_PORT or (udp[8] & 0xc0 = 0x80 and (udp[9] & 0x7f = 0 or udp[9] & 0x7f = 8)))" \
    2>"$pcap.log" &
  CAPTURE_PID=$!
  STARTED_PIDS+=("$CAPTURE_PID")
  for i in $(seq 1 100); do
    grep -q 'listening on' "$pcap.log" 2>/dev/null && return 0
    kill -0 "$CAPTURE_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "tcpdump did not start ($(cat "$pcap.log"))" >&2
  return 1
}

# wire FILE CALLER_SIP_PORT: "auth callee callee_rtp a2b_pps b2a_pps
# a2b_loss b2a_loss" of the call that caller placed, from the capture's
# report.
wire() {
  local sip ab ba offer answer rtp
  sip=$(grep "\"sip\":.*\"caller_port\":$2," "$1" | head -n 1)
  if [ -z "$sip" ]; then
    echo "n/a n/a n/a n/a n/a n/a n/a"
    return
  fi
  offer=$(field "$sip" offer_rtp_port)
  answer=$(field "$sip" answer_rtp_port)
  ab=$(grep "\"dst_port\":$answer," "$1" | head -n 1)
  ba=$(grep "\"dst_port\":$offer," "$1" | head -n 1)
  rtp=$(field "$sip" callee_invite_to_rtp_ms)
  case $rtp in -*) rtp=n/a ;; esac
  echo "$(field "$sip" auth_invite_to_200_ms) $(field "$sip" callee_invite_to_200_ms) $rtp" \
    "$(field "$ab" pps) $(field "$ba" pps) $(field "$ab" lost) $(field "$ba" lost)"
}

run_pair() {
  local mode=$1 run=$2 tag=$1$2 pa pb ra rb ra_ctrl rb_ctrl pa_out pb_out i
  local -A cpu0=() cpu1=() hwm=()
  local ended=0 watchers=() c h breakdown_pid=
  pa_out=$WORK/pa$tag.json
  pb_out=$WORK/pb$tag.json
  rm -f "$WORK"/ra.log "$WORK"/rb.log
  # Callees first, then the callers, each pair's processes side by side.
  start_reference rb 2002 "$mode" 1
  rb=$REF_PID
  rb_ctrl=$REF_CTRL
  start_project pb 1002 answer "$mode" "$pb_out"
  pb=$DRIVER_PID
  await_registered "$pb_out" "$pb"
  start_reference ra 2001 "$mode" 0
  ra=$REF_PID
  ra_ctrl=$REF_CTRL
  ra_sip=$(sed -n 's/^sip_listen 127.0.0.1://p' "$WORK/ra/config")
  start_capture "$WORK/$tag.pcap"
  start_project pa 1001 1002 "$mode" "$pa_out"
  pa=$DRIVER_PID
  await_registered "$pa_out" "$pa"
  # The project's caller dials GAP_MS after its registration: both
  # callers dial then.
  for p in pa pb ra rb; do
    cpu0[$p]=$(proc_cpu "${!p}")
  done
  sleep "$(awk -v ms="$GAP_MS" 'BEGIN { printf "%.3f", ms / 1000 }')"
  reference_dial "$ra_ctrl" "$SECONDS_PER_CALL"
  local hangup_pid=$HANGUP_PID
  if [ "${BREAKDOWN:-0}" = 1 ]; then
    (
      for i in $(seq 1 2400); do
        grep -q 'Call established' "$WORK/ra.log" && break
        sleep 0.025
      done
      sleep $((SECONDS_PER_CALL / 2))
      bash "$ROOT/scripts/rss-breakdown.sh" "$pa" "$ra" >"$WORK/$tag.breakdown" 2>&1
    ) &
    breakdown_pid=$!
    STARTED_PIDS+=("$breakdown_pid")
  fi
  # Each process is sampled as soon as it has seen its call end, by a
  # watcher of its own: "CPU_SECONDS PEAK_KB" in $WORK/NAME.end.
  for p in pa pb ra rb; do
    rm -f "$WORK/$p.end"
    (
      case $p in
      pa | pb) marker='"call":' file=$WORK/$p$tag.json ;;
      *) marker='terminated (duration' file=$WORK/$p.log ;;
      esac
      peak=0
      for i in $(seq 1 $(((SECONDS_PER_CALL + 60) * 50))); do
        if grep -q "$marker" "$file" 2>/dev/null; then
          echo "$(proc_cpu "${!p}") $(proc_peak "${!p}" "$peak")" >"$WORK/$p.end"
          break
        fi
        if [ $((i % 12)) = 0 ]; then
          peak=$(proc_peak "${!p}" "$peak")
        fi
        sleep 0.02
      done
    ) &
    watchers+=("$!")
    STARTED_PIDS+=("$!")
  done
  for p in "${watchers[@]}"; do
    wait "$p" 2>/dev/null || true
    forget_pid "$p"
  done
  for p in pa pb ra rb; do
    if [ -s "$WORK/$p.end" ]; then
      read -r c h <"$WORK/$p.end"
      cpu1[$p]=$c
      hwm[$p]=$h
      ended=$((ended + 1))
    fi
  done
  wait "$hangup_pid" 2>/dev/null || true
  forget_pid "$hangup_pid"
  sleep 0.3
  kill -INT "$CAPTURE_PID" 2>/dev/null || true
  stop_pid "$CAPTURE_PID"
  finish_driver pa_rc "$pa"
  finish_driver pb_rc "$pb"
  reference_quit "$ra_ctrl" "$rb_ctrl" -- "$ra" "$rb"
  if [ "$ended" -lt 4 ] || [ "$pa_rc" != 0 ] || [ "$pb_rc" != 0 ]; then
    echo "$mode run $run failed (drivers $pa_rc $pb_rc, $ended of 4 calls seen ended)" >&2
    cat "$WORK/pa.err" "$WORK/pb.err" "$WORK/ra.log" "$WORK/rb.log" >&2
    return 1
  fi
  if [ -n "$breakdown_pid" ]; then
    wait "$breakdown_pid" 2>/dev/null || true
    cat "$WORK/$tag.breakdown" >&2
  fi
  "$REPORT" "$WORK/$tag.pcap" "$KAMAILIO_PORT" >"$WORK/$tag.wire"
  local pa_sip
  pa_sip=$(grep -v "\"caller_port\":$ra_sip," "$WORK/$tag.wire" | grep -m 1 '"sip":' |
    sed -n 's/.*"caller_port":\([0-9]*\).*/\1/p')
  local pw rw
  pw=$(wire "$WORK/$tag.wire" "${pa_sip:-0}")
  rw=$(wire "$WORK/$tag.wire" "$ra_sip")
  local row="$run"
  for p in pa pb ra rb; do
    row+=" $(awk -v a="${cpu0[$p]}" -v b="${cpu1[$p]}" 'BEGIN { printf "%.2f", b - a }')"
  done
  for p in pa pb ra rb; do
    row+=" $(awk -v k="${hwm[$p]}" 'BEGIN { printf "%.2f", k / 1024 }')"
  done
  # auth callee callee_rtp a2b b2a loss_a2b loss_b2a, project then
  # reference
  read -r p_auth p_callee p_rtp p_ab p_ba p_lab p_lba <<<"$pw"
  read -r r_auth r_callee r_rtp r_ab r_ba r_lab r_lba <<<"$rw"
  row+=" $p_auth $r_auth $p_callee $r_callee $p_rtp $r_rtp $p_ab $r_ab $p_ba $r_ba $p_lab $r_lab $p_lba $r_lba"
  echo "$row" >>"$WORK/rows-$mode"
  echo "$mode run $run: $row" >&2
}

# ratio P Q: P / Q to two places, or n/a.
ratio() {
  awk -v p="$1" -v q="$2" 'BEGIN { if (p == "n/a" || q == "n/a" || q + 0 == 0) print "n/a"; else printf "%.2f", p / q }'
}

print_table() {
  local mode=$1 col header md=()
  header="run cpu_caller_s(P) cpu_callee_s(P) cpu_caller_s(R) cpu_callee_s(R)"
  header+=" rss_caller_MB(P) rss_callee_MB(P) rss_caller_MB(R) rss_callee_MB(R)"
  header+=" auth_INVITE_200_ms(P) (R) callee_INVITE_200_ms(P) (R)"
  header+=" callee_INVITE_RTP_ms(P) (R)"
  header+=" pps_a2b(P) (R) pps_b2a(P) (R) loss_a2b(P) (R) loss_b2a(P) (R)"
  for col in $(seq 2 23); do
    md+=("$(awk -v c="$col" '$c != "n/a" && $c != "" { print $c }' "$WORK/rows-$mode" | median)")
  done
  echo
  echo "== $mode audio: P = project, R = reference (baresip" \
    "$("$BARESIP" -h 2>&1 | sed -n 's/^baresip v\([^ ]*\).*/\1/p')), $(wc -l <"$WORK/rows-$mode") pairs x ${SECONDS_PER_CALL} s =="
  {
    echo "$header"
    cat "$WORK/rows-$mode"
    echo "median ${md[*]}"
  } | column -t
  echo "ratio P/R of the medians: CPU caller $(ratio "${md[0]}" "${md[2]}")," \
    "CPU callee $(ratio "${md[1]}" "${md[3]}")," \
    "peak RSS caller $(ratio "${md[4]}" "${md[6]}")," \
    "peak RSS callee $(ratio "${md[5]}" "${md[7]}")," \
    "auth INVITE->200 $(ratio "${md[8]}" "${md[9]}")," \
    "callee's share $(ratio "${md[10]}" "${md[11]}")," \
    "callee's INVITE->first RTP $(ratio "${md[12]}" "${md[13]}")," \
    "pps $(ratio "${md[14]}" "${md[15]}") / $(ratio "${md[16]}" "${md[17]}")"
  echo "note: the callee's share (INVITE->200) compares a project that answers" \
    "before it opens its audio with a reference that opens its audio first;" \
    "INVITE->first RTP compares the two from the same start to the same event."
  if [ "$mode" = file ]; then
    echo "note: file audio: the project writes the far end into a WAV file;" \
      "the reference's null player (aubridge) never starts, as its bridge" \
      "has no source of the same name, so it plays nothing, and its peak RSS" \
      "includes its whole tone file ($(awk -v s="$TONE_SECONDS" 'BEGIN { printf "%.1f", s * 16000 / 1048576 }') MB" \
      "for ${TONE_SECONDS} s), which its file source reads in at once."
  else
    echo "note: pulse audio: both sides record the same null sink's monitor" \
      "and play into a null sink of their own through the same PulseAudio server."
  fi
}

# scripts/bench-audio-delay.sh takes the functions above and runs its own
# calls.
[ -n "${BENCH_REFERENCE_FUNCTIONS:-}" ] && return 0

start_kamailio
echo "commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)," \
  "kamailio on 127.0.0.1:$KAMAILIO_PORT, $REPEATS pairs x ${SECONDS_PER_CALL} s, modes: ${MODES[*]}"
"$DRIVER" --write-tone "$WORK/tone.wav" "$TONE_SECONDS"

for mode in "${MODES[@]}"; do
  : >"$WORK/rows-$mode"
  if [ "$mode" = pulse ]; then
    if [ ! -f "$BARESIP_MODULES/pulse.so" ]; then
      echo "pulse: the reference's PulseAudio module is missing ($BARESIP_MODULES/pulse.so, package baresip-x11)" >&2
      continue
    fi
    [ -n "$PULSE_DIR" ] || start_pulse
  fi
  for run in $(seq 1 "$REPEATS"); do
    run_pair "$mode" "$run"
  done
done
for mode in "${MODES[@]}"; do
  [ -s "$WORK/rows-$mode" ] && print_table "$mode"
done
