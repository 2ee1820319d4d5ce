# Shared by the call benchmark and the call soak: kamailio on 127.0.0.1
# with the call proxy configuration, the call driver processes, and the
# clean-up of everything they started (each by its own process id).
# Sourced; the caller sets ROOT and BUILD_DIR.
#
# kamailio and the drivers run under the peer guard (zt_peer_guard, built
# with the tests), which ends each with all it started when this script's
# shell dies, even by SIGKILL, when no trap runs.

DRIVER=${DRIVER:-$BUILD_DIR/zt_call_driver}
KAMAILIO=${KAMAILIO:-/usr/sbin/kamailio}
PEER_GUARD=${PEER_GUARD:-$BUILD_DIR/zt_peer_guard}
KAMAILIO_CFG=$ROOT/tests/integration/kamailio/calls.cfg
PASSWORD=zt-test-password
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zt_calls.XXXXXX")
STARTED_PIDS=()

# Whether process PID still runs (an ended child not yet waited for
# does not).
running() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  [ "${stat:0:1}" != Z ]
}

calls_cleanup() {
  local p left
  # A second TERM or Ctrl-C must not cut the clean-up short.
  trap '' INT TERM
  for p in "${STARTED_PIDS[@]}"; do
    kill "$p" 2>/dev/null || true
  done
  # What has not ended 3 s after its TERM is killed: baresip, for one,
  # would first try to unregister from a proxy that is gone.
  for _ in $(seq 1 60); do
    left=
    for p in "${STARTED_PIDS[@]}"; do
      running "$p" && left=$p && break
    done
    [ -z "$left" ] && break
    sleep 0.05
  done
  for p in "${STARTED_PIDS[@]}"; do
    running "$p" && kill -KILL "$p" 2>/dev/null
  done
  for p in "${STARTED_PIDS[@]}"; do
    wait "$p" 2>/dev/null || true
  done
  STARTED_PIDS=()
  if [ -z "${KEEP_WORK:-}" ]; then
    rm -rf "$WORK"
  else
    echo "work directory kept: $WORK" >&2
  fi
}
trap calls_cleanup EXIT
trap 'exit 130' INT TERM

for tool in "$DRIVER" "$KAMAILIO" "$PEER_GUARD"; do
  if [ ! -x "$tool" ]; then
    echo "missing: $tool (build the zt_call_driver and zt_peer_guard targets; install kamailio)" >&2
    exit 1
  fi
done

# Whether a UDP socket is bound to 127.0.0.1:PORT.
udp_bound() {
  local hex
  hex=$(printf '0100007F:%04X' "$1")
  grep -q " $hex " /proc/net/udp
}

# Starts kamailio on a free port: KAMAILIO_PORT and KAMAILIO_PID.
start_kamailio() {
  local attempt port pid i
  for attempt in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    udp_bound "$port" && continue
    mkdir -p "$WORK/kamailio"
    "$PEER_GUARD" --watch $$ -- "$KAMAILIO" -f "$KAMAILIO_CFG" -l "udp:127.0.0.1:$port" -Y "$WORK/kamailio" \
      -w "$WORK/kamailio" -m 32 -M 4 -DD -E >>"$WORK/kamailio.log" 2>&1 &
    pid=$!
    STARTED_PIDS+=("$pid")
    for i in $(seq 1 100); do
      if ! kill -0 "$pid" 2>/dev/null; then
        break
      fi
      if udp_bound "$port"; then
        KAMAILIO_PORT=$port
        KAMAILIO_PID=$pid
        return 0
      fi
      sleep 0.05
    done
    stop_pid "$pid"
  done
  echo "kamailio did not start; see $WORK/kamailio.log" >&2
  return 1
}

# Stops one process this script started and forgets it.
stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  forget_pid "$1"
}

# Forgets a process that has ended and been waited for, so that the
# clean-up signals no other process that gets its number.
forget_pid() {
  local p keep=()
  for p in "${STARTED_PIDS[@]}"; do
    [ "$p" = "$1" ] || keep+=("$p")
  done
  STARTED_PIDS=("${keep[@]}")
}

# start_driver NAME LOGIN PEER OUT [driver options...]: one driver in the
# background with its own tone file and recording; its pid in DRIVER_PID,
# its JSON lines in OUT.
start_driver() {
  local name=$1 login=$2 peer=$3 out=$4 seconds
  shift 4
  seconds=${TONE_SECONDS:-10}
  rm -f "$WORK/$name-tx.wav" "$WORK/$name-rx.wav"*
  "$DRIVER" --write-tone "$WORK/$name-tx.wav" "$seconds"
  "$PEER_GUARD" --watch $$ -- "$DRIVER" --login "$login" --password "$PASSWORD" \
    --registrar "127.0.0.1:$KAMAILIO_PORT" --peer "$peer" \
    --audio-in "$WORK/$name-tx.wav" --audio-out "$WORK/$name-rx.wav" \
    "$@" >"$out" 2>"$WORK/$name.err" &
  DRIVER_PID=$!
  STARTED_PIDS+=("$DRIVER_PID")
}

# finish_driver VAR PID: waits for the driver to end, forgets it and sets
# VAR to its exit status.
finish_driver() {
  local rc=0
  wait "$2" || rc=$?
  stop_pid "$2"
  printf -v "$1" '%s' "$rc"
}

# await_line FILE PATTERN PID WHAT [SECONDS]: waits up to SECONDS (10)
# until a line of the driver's FILE matches PATTERN (or the driver died);
# else says that the driver did not WHAT.
await_line() {
  local file=$1 pattern=$2 pid=$3 what=$4 seconds=${5:-10}
  for _ in $(seq 1 $((seconds * 20))); do
    grep -q "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "driver did not $what; see $WORK" >&2
  return 1
}

# Waits until the driver's JSON names its registration (or it died).
await_registered() {
  await_line "$1" '"event":"registered"' "$2" register
}

# field LINE NAME: the value of a number or string field of a JSON line.
field() {
  sed -n "s/.*\"$2\":\"\{0,1\}\([^,\"}]*\).*/\1/p" <<<"$1"
}

# median of the numbers on stdin.
median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) { print "n/a"; exit }
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
