#!/usr/bin/env bash
# Checks that two builds make the same budget movies: each clip made with
# --dither=diffusion --max-bytes=N for N at 10, 25, 50, 75 and 90 % of the
# movie without a budget, by both executables, compared byte for byte; with
# the processor time of each run against the run without a budget (the best
# of RUNS runs of each).
#
#   bench/budget_same.sh OLD NEW OUT KIND CLIP.bmps...
#
# KIND is -b, or -s for semi-graphic movies. Prints one line a clip and
# budget (same or DIFFERS, the two time ratios); exit status 1 when any
# movie differs.
set -euo pipefail
[ $# -ge 5 ] || { sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
old="$1" new="$2" out="$3" kind="$4"
shift 4
runs="${RUNS:-3}"
mkdir -p "$out"
cc -O2 -o "$out/cpu_time" "$(dirname "$0")/cpu_time.c"
cpu() {  # command...: the least processor time of $runs runs, in seconds
  local best=""
  for ((i = 0; i < runs; i++)); do
    local t
    t=$("$out/cpu_time" "$@" 3>&1 >/dev/null 2>/dev/null </dev/null | awk '{ print $1 / 1e6 }')
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
  done
  echo "$best"
}
differs=0
printf '%-14s %3s %9s %-7s %7s %7s %7s\n' clip % N movie plain old new
for clip in "$@"; do
  name=$(basename "$clip" .bmps)
  "$new" -q "$kind" --dither=diffusion -o "$out/$name.plain.qrf" "$clip" >/dev/null 2>&1
  natural=$(wc -c <"$out/$name.plain.qrf")
  plain=$(cpu "$new" -q "$kind" --dither=diffusion -o "$out/$name.plain.qrf" "$clip")
  for pct in 10 25 50 75 90; do
    n=$((natural * pct / 100))
    rm -f "$out/old.qrf" "$out/new.qrf"
    "$old" -q "$kind" --dither=diffusion --max-bytes="$n" -o "$out/old.qrf" "$clip" >/dev/null 2>&1 || true
    "$new" -q "$kind" --dither=diffusion --max-bytes="$n" -o "$out/new.qrf" "$clip" >/dev/null 2>&1 || true
    same=same
    if [ -e "$out/old.qrf" ] || [ -e "$out/new.qrf" ]; then
      cmp -s "$out/old.qrf" "$out/new.qrf" || { same=DIFFERS; differs=1; }
    fi
    to=$(cpu "$old" -q "$kind" --dither=diffusion --max-bytes="$n" -o "$out/old.qrf" "$clip")
    tn=$(cpu "$new" -q "$kind" --dither=diffusion --max-bytes="$n" -o "$out/new.qrf" "$clip")
    awk -v c="$name" -v p="$pct" -v n="$n" -v s="$same" -v pl="$plain" -v a="$to" -v b="$tn" \
      'BEGIN { printf "%-14s %3s %9s %-7s %6.0fms %6.2fx %6.2fx\n", c, p, n, s, pl * 1000, a / pl, b / pl }'
  done
done
exit "$differs"
