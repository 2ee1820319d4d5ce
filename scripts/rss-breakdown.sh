#!/usr/bin/env bash
# Where the resident memory of running processes lies, side by side, from
# /proc/PID/smaps (as root, or as the processes' owner):
#   each mapped file (the executable and every library: code, read-only
#     data, symbol and relocation tables, data and .bss together),
#   the main heap ([heap], the brk arena of malloc),
#   each further malloc arena (the per-thread arenas: anonymous mappings
#     on a 64 MiB boundary),
#   each thread's stack (the mapping that holds the stack pointer of the
#     thread's current system call), named by the thread,
#   other anonymous mappings (large allocations that malloc maps on their
#     own, and what libraries map themselves),
# then the process's VmRSS, VmHWM and the Rss total of smaps_rollup.
# With SYMBOLS=N (default 8) the N largest static objects of each
# executable whose symbols are present are listed with how much of each is
# resident (from /proc/PID/pagemap).
#
# usage: scripts/rss-breakdown.sh PID [PID...]
set -euo pipefail

SYMBOLS=${SYMBOLS:-8}

if [ $# -lt 1 ]; then
  echo "usage: $0 PID [PID...]" >&2
  exit 2
fi

# stack_pointers PID: "SP NAME" of every thread that sits in a system call.
stack_pointers() {
  local t sc comm
  for t in /proc/"$1"/task/*; do
    sc=$(cat "$t/syscall" 2>/dev/null || true)
    comm=$(tr ' ' '_' 2>/dev/null <"$t/comm" || echo '?')
    case $sc in
    running | "" | -1*) continue ;;
    esac
    # nr, six arguments, stack pointer, program counter
    set -- $sc
    if [ $# -ge 9 ]; then
      echo "$8 $comm"
    fi
  done
}

# breakdown PID: "KB CATEGORY" lines.
breakdown() {
  local pid=$1
  stack_pointers "$pid" >"$TMP/sp.$pid"
  awk -v spfile="$TMP/sp.$pid" '
    function hex(s,   i, c, v) {
      v = 0; s = tolower(s); sub(/^0x/, "", s)
      for (i = 1; i <= length(s); i++) { c = index("0123456789abcdef", substr(s, i, 1)) - 1; v = v * 16 + c }
      return v
    }
    function flush() {
      if (start == "") return
      cat = ""
      if (path ~ /^\/memfd:pulseaudio/) cat = "PulseAudio shared memory pools"
      else if (path ~ /^\//) {
        n = split(path, parts, "/"); base = parts[n]
        cat = "file " base
        if (perms ~ /w/) { datafile = base; dataend = e }
      } else if (path == "[heap]") cat = "heap (main malloc arena)"
      else if (path == "[stack]") cat = "stack: main thread"
      else if (path ~ /^\[v/) cat = "kernel [vdso/vvar]"
      else if (path == "") {
        for (i = 1; i <= nsp; i++)
          if (spv[i] >= s && spv[i] < e) { cat = "stack: thread " spn[i]; break }
        if (cat == "" && s % 67108864 == 0) cat = "malloc arenas of threads"
        else if (cat == "" && s == dataend && datafile != "") cat = "file " datafile
        else if (cat == "") cat = "other anonymous mappings"
      } else cat = path
      if (path !~ /^\// || perms !~ /w/) datafile = ""
      rss[cat] += r
      start = ""
    }
    BEGIN {
      while ((getline line < spfile) > 0) { split(line, f, " "); nsp++; spv[nsp] = hex(f[1]); spn[nsp] = f[2] }
    }
    /^[0-9a-f]+-[0-9a-f]+ / {
      flush()
      split($1, ad, "-"); start = ad[1]; s = hex(ad[1]); e = hex(ad[2]); perms = $2
      path = ""; for (i = 6; i <= NF; i++) path = path (i > 6 ? " " : "") $i
      r = 0
      next
    }
    /^Rss:/ { r = $2 }
    END { flush(); for (c in rss) if (rss[c] > 0) printf "%d %s\n", rss[c], c }
  ' "/proc/$pid/smaps"
}

# symbols PID: the largest static objects of the executable and their
# resident part.
symbols() {
  local pid=$1 exe base
  exe=$(readlink "/proc/$pid/exe")
  command -v nm >/dev/null || return 0
  nm -S --size-sort -C "$exe" 2>/dev/null | awk '$3 ~ /^[bBdD]$/' | tail -n "$SYMBOLS" >"$TMP/syms.$pid" || true
  [ -s "$TMP/syms.$pid" ] || return 0
  base=$(awk -v exe="$exe" '$6 == exe && $3 == "00000000" { split($1, a, "-"); print a[1]; exit }' "/proc/$pid/maps")
  [ -n "$base" ] || return 0
  echo "largest static objects of $(basename "$exe") (kB size / kB resident):"
  while read -r addr size _ name; do
    local a=$((16#$base + 16#$addr)) n=$((16#$size)) first last present
    first=$((a / 4096))
    last=$(((a + n - 1) / 4096))
    present=$(dd if="/proc/$pid/pagemap" bs=8 skip="$first" count=$((last - first + 1)) 2>/dev/null |
      od -An -v -tx8 | tr -s ' ' '\n' | awk 'NF && substr($1, 1, 1) ~ /[89a-f]/ { c++ } END { print c + 0 }')
    printf '  %8.1f %8d  %s\n' "$(awk -v n="$n" 'BEGIN { print n / 1024 }')" $((present * 4)) "$name"
  done <"$TMP/syms.$pid"
}

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

for pid in "$@"; do
  tr -d '\n' <"/proc/$pid/comm" >"$TMP/comm.$pid"
  breakdown "$pid" | sort -k2 >"$TMP/b.$pid"
  awk '/^(VmRSS|VmHWM|RssAnon|RssFile):/ { printf "%d %s\n", $2, "= " $1 }' "/proc/$pid/status" >>"$TMP/b.$pid"
  awk '/^Rss:/ { printf "%d %s\n", $2, "= smaps_rollup Rss:" }' "/proc/$pid/smaps_rollup" >>"$TMP/b.$pid"
done

# One column per process, rows the union of the categories (one awk
# pass: the processes may end while the table is printed).
{
  printf 'kB'
  for pid in "$@"; do
    printf '\t%s' "$(cat "$TMP/comm.$pid")[$pid]"
  done
  printf '\n'
  for pid in "$@"; do
    sed "s/^/$pid /" "$TMP/b.$pid"
  done | awk -v order="$*" '
    { pid = $1; kb = $2; $1 = ""; $2 = ""; sub(/^  /, ""); v[$0, pid] += kb; seen[$0] = 1 }
    END {
      n = split(order, pids, " ")
      for (c in seen) keys[++k] = c
      # names first, the totals ("= ...") last
      for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) {
        a = (substr(keys[i], 1, 1) == "=") keys[i]; b = (substr(keys[j], 1, 1) == "=") keys[j]
        if (a > b) { t = keys[i]; keys[i] = keys[j]; keys[j] = t }
      }
      for (i = 1; i <= k; i++) {
        line = keys[i]
        for (j = 1; j <= n; j++) line = line "\t" (((keys[i], pids[j]) in v) ? v[keys[i], pids[j]] : "-")
        print line
      }
    }'
} | column -t -s $'\t'

for pid in "$@"; do
  symbols "$pid"
done
