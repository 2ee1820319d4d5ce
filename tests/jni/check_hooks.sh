#!/usr/bin/env bash
# Every product hook that the SIP stack and the call module test for is
# present in the library: a hook left undefined (weak) is silently treated
# as absent. usage: check_hooks.sh NM LIBRARY
set -euo pipefail
nm=$1
lib=$2
missing=$("$nm" "$lib" | awk '$1 ~ /^[wv]$/ && $2 ~ /^sip_product_/ { print $2 }')
if [ -n "$missing" ]; then
  echo "hooks left undefined in $lib:" $missing
  exit 1
fi
echo "every product hook is defined in $lib"
