#!/usr/bin/env bash
# Wall time and peak memory of quorvanex-whisper against one bare
# whisper_full call on the same input, model and parameters.
#
# usage: scripts/bench-transcriber.sh [RUNS]
#   BUILD_DIR  build tree (default: build)
#   MODEL      speech model (default: a generated random-weight test model)
#   VAD_MODEL  voice-activity model (default: ../shared/testdata/silero-vad-v6.2.0-ggml.bin)
#   INPUT      WAV file (default: ../shared/testdata/speech-en-11s.wav)
#   THREADS    1 or 2 (default 2); LANGUAGE (default en)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
runs="${1:-5}"
testdata="$root/../shared/testdata"
vad="${VAD_MODEL:-$testdata/silero-vad-v6.2.0-ggml.bin}"
input="${INPUT:-$testdata/speech-en-11s.wav}"
threads="${THREADS:-2}"
language="${LANGUAGE:-en}"

helper="$build/quorvanex-whisper"
bare="$build/zt_whisper_bare_bench"
for f in "$helper" "$bare" "$build/zt_whisper_testmodel"; do
  [ -x "$f" ] || { echo "missing $f: build the project first" >&2; exit 1; }
done
for f in "$vad" "$input"; do
  [ -f "$f" ] || { echo "missing input file $f" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
model="${MODEL:-}"
if [ -z "$model" ]; then
  model="$work/tiny.bin"
  "$build/zt_whisper_testmodel" "$model"
fi

# One measurement: "<seconds> <peak KiB>" from GNU time.
measure() {
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >"$work/stdout" 2>/dev/null || {
    echo "run failed: $*" >&2; cat "$work/stdout" >&2; exit 1; }
  cat "$work/time"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

: >"$work/helper"; : >"$work/bare"
for ((i = 0; i < runs; i++)); do
  # Alternate the two so drifting machine load hits both alike.
  measure "$helper" --model "$model" --vad-model "$vad" --input "$input" \
    --threads "$threads" --language "$language" >>"$work/helper"
  measure "$bare" "$model" "$vad" "$input" "$threads" "$language" >>"$work/bare"
done

h_time=$(cut -d' ' -f1 "$work/helper" | median); h_mem=$(cut -d' ' -f2 "$work/helper" | median)
b_time=$(cut -d' ' -f1 "$work/bare" | median);   b_mem=$(cut -d' ' -f2 "$work/bare" | median)

printf 'runs: %d, threads: %s, model: %s\n' "$runs" "$threads" "$model"
printf '%-18s %10s %14s\n' "" "wall s" "peak KiB"
printf '%-18s %10s %14s\n' "quorvanex-whisper" "$h_time" "$h_mem"
printf '%-18s %10s %14s\n' "bare whisper_full" "$b_time" "$b_mem"
awk -v ht="$h_time" -v bt="$b_time" -v hm="$h_mem" -v bm="$b_mem" 'BEGIN {
  printf "overhead: time %+.1f%%, memory %+.1f%%\n", (ht - bt) * 100 / bt, (hm - bm) * 100 / bm }'
