#!/usr/bin/env bash
# Every call of an interposed function in the library goes through its
# interposer: usage: check_interposers.sh OBJDUMP LIBRARY FUNCTION...
# For each function, __wrap_FUNCTION is defined and referenced from some
# other function, and the function itself (its PLT entry or its body) is
# referenced only from __wrap_FUNCTION -- a caller in the file that defines
# the function would bypass the interposer, and shows up here.
# FUNCTION=CALLER names a function that calls the real one on purpose (its
# datagrams must stay unseen by the observers); it counts as allowed.
set -euo pipefail
objdump=$1
lib=$2
shift 2
listing=$(mktemp)
trap 'rm -f "$listing"' EXIT
"$objdump" -d --no-show-raw-insn "$lib" >"$listing"
status=0
for arg in "$@"; do
  fn=${arg%%=*}
  allowed=
  [ "$fn" != "$arg" ] && allowed=${arg#*=}
  result=$(awk -v fn="$fn" -v allowed="$allowed" '
    /^[0-9a-f]+ <[^>]*>:$/ { cur = substr($2, 2, length($2) - 3); next }
    {
      if (index($0, "<__wrap_" fn ">") && cur != "__wrap_" fn) callers++
      if (index($0, "<" fn "@plt>") || index($0, "<" fn ">") || index($0, "<" fn "+")) {
        if (cur != "__wrap_" fn && cur != fn && cur != fn "@plt" && cur != allowed) { bad++; where = where " " cur }
        if (cur == "__wrap_" fn) reached++
      }
      if (cur == "__wrap_" fn) defined = 1
    }
    END { printf "%d %d %d %d%s\n", defined, callers, reached, bad, where }' "$listing")
  read -r defined callers reached bad where <<<"$result"
  if [ "$defined" != 1 ] || [ "$callers" -lt 1 ] || [ "$reached" -lt 1 ] || [ "$bad" != 0 ]; then
    echo "FAIL $fn: interposer defined=$defined, its callers=$callers, it calls the real one=$reached, direct references=$bad:$where" >&2
    status=1
  else
    echo "ok $fn: $callers call sites reach __wrap_$fn"
  fi
done
exit $status
