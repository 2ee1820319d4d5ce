#!/usr/bin/env bash
# Fails when a tracked C or C++ file is not in the house format
# (.clang-format at the root). Fetched sources, generated files and fuzz
# corpora are not ours to format and are left out.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

if ! command -v clang-format >/dev/null 2>&1; then
  echo "check-format: clang-format is missing (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

mapfile -t files < <(git ls-files -- '*.c' '*.h' '*.cpp' '*.hpp' '*.cc' |
  grep -v -E '(^|/)(third_party|corpus|seeds|generated)/' || true)
((${#files[@]})) || exit 0

if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "check-format: files above are not in the house format; run" >&2
  echo "  clang-format -i FILE..." >&2
  exit 1
fi
echo "check-format: ${#files[@]} files in the house format"
