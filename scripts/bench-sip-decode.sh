#!/usr/bin/env bash
# Decode cost of this project's SIP decoder against the installed libre's,
# on the same six messages; prints both and the ratio (ours / libre).
# Time per message varies with the machine's load, so the script also
# counts instructions per message under callgrind (INSTRUCTIONS=0 skips
# that): the six messages decoded over and over, the count of the whole
# loop divided by the number of decodes.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
min_time="${MIN_TIME:-2}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

"$build/zt_sip_decode_bench" --benchmark_min_time="$min_time" \
  --benchmark_format=json > "$out/ours.json"
"$build/zt_sip_decode_bench_libre" --benchmark_min_time="$min_time" \
  --benchmark_format=json > "$out/libre.json"

python3 - "$out/ours.json" "$out/libre.json" <<'PY'
import json, sys
names = {"0": "REGISTER+Authorization", "1": "401", "2": "INVITE+SDP",
         "3": "200+SDP", "4": "BYE", "5": "NOTIFY+sipfrag"}
ours = {b["name"]: b["cpu_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
libre = {b["name"]: b["cpu_time"] for b in json.load(open(sys.argv[2]))["benchmarks"]}
print(f"{'message':28} {'ours ns':>10} {'libre ns':>10} {'ratio':>7}")
for name in ours:
    label = names.get(name.split("/")[-1], "all six") if "/" in name else "all six"
    print(f"{label:28} {ours[name]:10.0f} {libre[name]:10.0f} {ours[name]/libre[name]:7.2f}")
PY

[ "${INSTRUCTIONS:-1}" = 1 ] || exit 0
command -v valgrind >/dev/null || { echo "bench-sip-decode: valgrind is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
for side in ours libre; do
  bin="$build/zt_sip_decode_bench"
  [ "$side" = ours ] || bin="$build/zt_sip_decode_bench_libre"
  valgrind --tool=callgrind --callgrind-out-file="$out/$side.cg" \
    "$bin" --benchmark_filter='BM_DecodeAll' --benchmark_min_time=1 \
    > /dev/null 2> "$out/$side.vg"
done
python3 - "$out/ours.cg" "$out/libre.cg" <<'PY'
import re, sys

def per_message(path):
    """Inclusive instructions of the decode loop over its decode calls."""
    names, fn, callee = {}, None, None
    calls = cost = 0
    lines = open(path).read().split("\n")

    def name(tok):
        m = re.match(r"\((\d+)\)(?: (.*))?", tok)
        if not m:
            return tok
        if m.group(2):
            names[m.group(1)] = m.group(2)
        return names.get(m.group(1), "")

    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("fn="):
            fn = name(line[3:])
        elif line.startswith("cfn="):
            callee = name(line[4:])
        elif line.startswith("calls="):
            n = int(line.split()[0][6:])
            nxt = lines[i + 1].split()
            c = int(nxt[1]) if len(nxt) > 1 else 0
            if "sip_msg_decode" in (callee or "") and "BM_DecodeAll" in (fn or ""):
                calls += n
            if "BM_DecodeAll" in (callee or ""):
                cost += c
            i += 1
        i += 1
    if not calls:
        sys.exit(f"bench-sip-decode: no decode calls found in {path}")
    return cost / calls

ours, libre = per_message(sys.argv[1]), per_message(sys.argv[2])
print()
print(f"{'instructions per message':28} {'ours':>10} {'libre':>10} {'ratio':>7}")
print(f"{'six messages, averaged':28} {ours:10.0f} {libre:10.0f} {ours/libre:7.3f}")
PY
