#!/usr/bin/env bash
# The library exports exactly one symbol: JNI_OnLoad under ZINTARO_JNI_1.0.
set -euo pipefail
readelf=$1
lib=$2
# Every defined global or weak dynamic symbol, except the absolute symbol
# that names the version itself.
defined=$("$readelf" --dyn-syms --wide "$lib" | awk '
  $7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK" || $5 == "UNIQUE") &&
  !($7 == "ABS" && $8 == "ZINTARO_JNI_1.0") { print $8 }')
echo "exported: ${defined}"
versions=$("$readelf" --version-info --wide "$lib" | grep -c 'Name: ZINTARO_JNI_1.0' || true)
if [ "$defined" != "JNI_OnLoad@@ZINTARO_JNI_1.0" ]; then
  echo "FAIL: expected only JNI_OnLoad@@ZINTARO_JNI_1.0" >&2
  exit 1
fi
if [ "$versions" -lt 1 ]; then
  echo "FAIL: no ZINTARO_JNI_1.0 version definition" >&2
  exit 1
fi
echo "OK"
