#!/usr/bin/env bash
# Decode cost of this project's SIP decoder against the installed libre's,
# on the same six messages; prints both and the ratio (ours / libre).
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
