#!/usr/bin/env bash
# Static analysis of the project's own C and C++ sources with clang-tidy
# (checks in .clang-tidy at the root; any finding fails).  Reads the
# compile commands of the build directory (BUILD_DIR, default build/),
# configuring it first when it has none.
#
# Left out: the fetched whisper sources (third_party), anything generated
# into the build directory, and the fuzz harnesses and corpora (built by
# commands of their own, so not in the compile commands).  Unit and
# integration tests and benchmarks are checked like the rest.

set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
jobs="${JOBS:-$(nproc)}"

tidy="$(command -v clang-tidy-14 || command -v clang-tidy || true)"
runner="$(command -v run-clang-tidy-14 || command -v run-clang-tidy || true)"
if [[ -z "$tidy" || -z "$runner" ]]; then
  echo "check-tidy: clang-tidy is missing (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

if [[ ! -f "$build/compile_commands.json" ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One entry per source file: a file built for several targets (the
# sanitizer builds, the stack built with and without hooks) is analysed
# once, from its plain build.
python3 - "$root" "$build" "$work" <<'EOF'
import json, os, re, sys

root, build, work = (os.path.realpath(p) for p in sys.argv[1:4])
skip = re.compile(r'(^|/)(third_party|corpus|seeds|generated)/')
entries = {}
with open(os.path.join(build, 'compile_commands.json')) as f:
    for e in json.load(f):
        path = os.path.realpath(os.path.join(e['directory'], e['file']))
        rel = os.path.relpath(path, root)
        if rel.startswith('..') or path.startswith(build + os.sep):
            continue
        if skip.search(rel):
            continue
        sanitized = '-fsanitize' in e.get('command', ' '.join(e.get('arguments', [])))
        if rel not in entries or (entries[rel][0] and not sanitized):
            entries[rel] = (sanitized, e)
with open(os.path.join(work, 'compile_commands.json'), 'w') as f:
    json.dump([e for _, e in entries.values()], f, indent=1)
print(f'check-tidy: {len(entries)} files', file=sys.stderr)
EOF

# The build uses GCC: flags clang does not know are not findings.
if ! "$runner" -clang-tidy-binary "$tidy" -p "$work" -j "$jobs" -quiet \
  -extra-arg=-Wno-unknown-warning-option \
  -extra-arg=-Wno-ignored-optimization-argument \
  -extra-arg=-Wno-unused-command-line-argument >"$work/out" 2>&1; then
  sed 's/\x1b\[[0-9;]*m//g' "$work/out" |
    grep -v -E '^(/usr/bin/clang-tidy|clang-tidy|[0-9]+ warnings? (and [0-9]+ errors? )?generated\.|Suppressed [0-9]+ warnings|Use -header-filter|Running clang-tidy)' >&2 || true
  echo "check-tidy: findings above; fix them or suppress one in place with" >&2
  echo "  // NOLINT(check-name): the reason" >&2
  exit 1
fi
echo "check-tidy: no findings"
