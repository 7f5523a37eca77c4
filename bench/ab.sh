#!/usr/bin/env bash
# Two reviruv executables timed against each other, runs alternating:
#
#   bench/ab.sh [-n RUNS] [-w] [-m MODE,MODE...] OLD NEW DATA...
#
# For every mode (-n -b, -n -p, -n -s on streams up to 64x48, compression, the
# two dithers, -d of a movie made by OLD) and every BMP stream DATA, runs OLD
# and NEW one after the other RUNS times (default 11), output to /dev/null,
# and prints the median milliseconds of each and NEW / OLD: processor time
# (user and system, bench/cpu_time.c), which other load on a shared machine
# disturbs less than the clock; -w times the clock instead. -m: only these modes.
set -euo pipefail
runs=11
wall=0
only=""
while getopts "n:wm:" opt; do
  case "$opt" in
    n) runs="$OPTARG" ;;
    w) wall=1 ;;
    m) only="$OPTARG" ;;
    *) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
old="$1"
new="$2"
shift 2
[ -n "${EPOCHREALTIME:-}" ] || { echo "ab.sh: needs bash 5 or later" >&2; exit 1; }
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

cc -O2 -o "$scratch/cpu_time" "$(dirname "$0")/cpu_time.c"
elapsed=""
time_one() {
  if [ "$wall" = 1 ]; then
    local t0=${EPOCHREALTIME/./} t1
    "$@" >/dev/null 2>&1 </dev/null || true
    t1=${EPOCHREALTIME/./}
    elapsed=$((t1 - t0))
  else
    elapsed=$("$scratch/cpu_time" "$@" 3>&1 >/dev/null 2>/dev/null </dev/null)
  fi
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-22s %-24s %10s %10s %8s\n' data mode "old ms" "new ms" new/old
for data in "$@"; do
  name=$(basename "$data" .bmps)
  "$old" -q -o "$scratch/$name.qrf" "$data" 2>/dev/null
  modes=("-n -b" "-n -p" "-c -b" "-c -p" "--dither=ordered" "--dither=diffusion" "-d")
  w=$(od -An -tu4 -j18 -N4 "$data" | tr -d ' ')
  h=$(od -An -tu4 -j22 -N4 "$data" | tr -d ' ')
  [ "$w" -le 64 ] && [ "$h" -le 48 ] && modes+=("-n -s" "-s" "-s --dither=diffusion")
  [ -n "$only" ] && IFS=, read -r -a modes <<<"$only"
  for mode in "${modes[@]}"; do
    input="$data"
    [ "$mode" = "-d" ] && input="$scratch/$name.qrf"
    a=() b=()
    # shellcheck disable=SC2086
    for ((i = 0; i <= runs; i++)); do
      time_one "$old" -q $mode -o /dev/null "$input"; ta=$elapsed
      time_one "$new" -q $mode -o /dev/null "$input"; tb=$elapsed
      [ "$i" = 0 ] && continue  # the warm-up
      a+=("$ta") b+=("$tb")
    done
    ma=$(printf '%s\n' "${a[@]}" | median)
    mb=$(printf '%s\n' "${b[@]}" | median)
    awk -v d="$name" -v m="$mode" -v a="$ma" -v b="$mb" \
      'BEGIN { printf "%-22s %-24s %10.2f %10.2f %8.3f\n", d, m, a / 1000, b / 1000, b / a }'
  done
done
