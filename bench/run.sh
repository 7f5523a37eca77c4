#!/usr/bin/env bash
# The reviruv benchmark: one command from a fresh clone.
#
#   bench/run.sh [-n RUNS] [-s SCRATCH] [-x REVIRUV] [-m] [-q]
#
#   -n RUNS     timed runs of each command (default 7); one more, untimed, warms up
#   -s SCRATCH  scratch folder for the build, the data and the outputs
#               (default ${TMPDIR:-/tmp}/reviruv-bench)
#   -x REVIRUV  time this reviruv executable instead of the one built here
#   -m          also run the Google Benchmark microbenchmarks (needs libbenchmark)
#   -q          quick: the two small data sets only
#
# It builds Release into SCRATCH/build, makes seeded BMP streams with bmpgen
# (64x48 x 2000, 320x240 x 1000, 640x480 x 300, 1920x1080 x 60), checks that
# every movie decodes back to the uncompressed frames, then times each command
# RUNS times, interleaved (cat of the stream, -n -b, -n -p, -n -s on 64x48,
# compression to /dev/null and to a file, -d of the movie, lz4 -d of the same
# raw frames), and prints the median, MB/s of input, frames/s and the ratio to
# cat (for -d to lz4 -d too). Last, peak resident memory of each mode, on one
# frame and on the whole stream. The outputs of every mode stay in
# SCRATCH/out, so that two builds can be compared byte for byte with cmp.
set -euo pipefail

runs=7
scratch="${TMPDIR:-/tmp}/reviruv-bench"
exe=""
micro=0
quick=0
while getopts "n:s:x:mqh" opt; do
  case "$opt" in
    n) runs="$OPTARG" ;;
    s) scratch="$OPTARG" ;;
    x) exe="$OPTARG" ;;
    m) micro=1 ;;
    q) quick=1 ;;
    *) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
case "$runs" in '' | *[!0-9]* | 0) echo "run.sh: -n wants a positive count" >&2; exit 2 ;; esac

src="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$scratch"
scratch="$(cd "$scratch" && pwd)"
build="$scratch/build"
data="$scratch/data"
out="$scratch/out"
mkdir -p "$data" "$out"
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8

[ -n "${EPOCHREALTIME:-}" ] || { echo "run.sh: needs bash 5 or later (EPOCHREALTIME)" >&2; exit 1; }
for tool in cmake awk sort cmp; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing" >&2; exit 1; }
done

# --- build -----------------------------------------------------------------
bench_opt=-DREVIRUV_BENCH=OFF
[ "$micro" = 1 ] && bench_opt=-DREVIRUV_BENCH=ON
echo "== build (Release) in $build"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DREVIRUV_TESTS=OFF "$bench_opt" >"$scratch/cmake.log"
targets=(reviruv bmpgen)
[ "$micro" = 1 ] && targets+=(reviruv_micro)
cmake --build "$build" -j"$jobs" --target "${targets[@]}" >>"$scratch/cmake.log"
[ -n "$exe" ] || exe="$build/reviruv"
bmpgen="$build/bmpgen"
[ -x "$exe" ] || { echo "run.sh: no executable $exe" >&2; exit 1; }

# lz4 (the decompression baseline) and GNU time (peak memory): installed when
# missing and this is root on a Debian-like system, else their columns stay empty.
if { ! command -v lz4 >/dev/null || [ ! -x /usr/bin/time ]; } && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  echo "== installing lz4 and time"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends lz4 time >/dev/null 2>&1 ||
    { apt-get update -qq >/dev/null 2>&1 && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends lz4 time >/dev/null 2>&1; } ||
    echo "run.sh: could not install lz4 and time; going on without them" >&2
fi
have_lz4=0
command -v lz4 >/dev/null && have_lz4=1
timev=""
[ -x /usr/bin/time ] && /usr/bin/time -f %M true >/dev/null 2>&1 && timev=/usr/bin/time

# --- data ------------------------------------------------------------------
sets=("64 48 2000" "320 240 1000" "640 480 300" "1920 1080 60")
[ "$quick" = 1 ] && sets=("64 48 2000" "320 240 1000")
seed=20240611
echo "== data in $data"
for s in "${sets[@]}"; do
  read -r w h f <<<"$s"
  name="${w}x${h}"
  # A stamp records how a stream was made, so that a changed set is made anew.
  stamp="$w $h $f $seed"
  if [ ! -s "$data/$name.bmps" ] || [ "$(cat "$data/$name.stamp" 2>/dev/null)" != "$stamp" ]; then
    "$bmpgen" "$w" "$h" "$f" "$seed" "$data/$name.bmps"
    "$bmpgen" "$w" "$h" 1 "$seed" "$data/$name.1.bmps"
    echo "$stamp" >"$data/$name.stamp"
  fi
done

# --- outputs and round trips -----------------------------------------------
echo "== outputs and round trips"
fail=0
for s in "${sets[@]}"; do
  read -r w h f <<<"$s"
  name="${w}x${h}"
  in="$data/$name.bmps"
  "$exe" -n -b -o "$out/$name.b.raw" "$in" 2>/dev/null
  "$exe" -n -p -o "$out/$name.p.pbm" "$in" 2>/dev/null
  "$exe" -o "$out/$name.qrf" "$in" 2>/dev/null
  "$exe" -d -o "$out/$name.d.raw" "$out/$name.qrf" 2>/dev/null
  "$exe" -q "$in" >"$out/$name.pipe.qrf" 2>/dev/null  # through a stream: the header is patched too
  "$exe" -o "$out/$name.1.qrf" "$data/$name.1.bmps" 2>/dev/null
  if cmp -s "$out/$name.d.raw" "$out/$name.b.raw"; then
    echo "  $name: -d of the movie equals -n -b ($(wc -c <"$out/$name.b.raw") bytes)"
  else
    echo "  $name: ROUND TRIP FAILED: -d of the movie differs from -n -b" >&2
    fail=1
  fi
  if [ "$w" -le 64 ] && [ "$h" -le 48 ]; then
    "$exe" -n -s -o "$out/$name.s.raw" "$in" 2>/dev/null
    "$exe" -s -o "$out/$name.s.qrf" "$in" 2>/dev/null
    "$exe" -d -o "$out/$name.s.d.raw" "$out/$name.s.qrf" 2>/dev/null
    if cmp -s "$out/$name.s.d.raw" "$out/$name.s.raw"; then
      echo "  $name: -d of the semi-graphic movie equals -n -s"
    else
      echo "  $name: ROUND TRIP FAILED: -d of the semi-graphic movie differs from -n -s" >&2
      fail=1
    fi
  fi
  if [ "$have_lz4" = 1 ]; then
    lz4 -q -1 -f "$out/$name.b.raw" "$out/$name.b.raw.lz4"
  fi
done
[ "$fail" = 0 ] || exit 1

# --- timing ----------------------------------------------------------------
# One run of "$@" with its output to /dev/null; its elapsed seconds go to
# $elapsed. The clock is read from $EPOCHREALTIME in this shell and the
# difference worked out in shell arithmetic: no subshell and no other program
# around the run, so only the command itself is timed (the fork and exec of
# the command are part of any run).
elapsed=""
timed() {
  local t0=$EPOCHREALTIME t1 us
  "$@" >/dev/null 2>&1 || { echo "run.sh: failed: $*" >&2; exit 1; }
  t1=$EPOCHREALTIME
  t0=${t0/,/.}
  t1=${t1/,/.}
  us=$(( (${t1%.*} - ${t0%.*}) * 1000000 + 10#${t1#*.} - 10#${t0#*.} ))
  printf -v elapsed "%d.%06d" $((us / 1000000)) $((us % 1000000))
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One data set: the labels and commands to time, interleaved run by run.
labels=()
commands=()
add() { labels+=("$1"); shift; commands+=("$*"); }

results="$scratch/results.txt"
: >"$results"
echo "== timing: median of $runs runs after one warm-up; output to /dev/null unless said"
for s in "${sets[@]}"; do
  read -r w h f <<<"$s"
  name="${w}x${h}"
  in="$data/$name.bmps"
  labels=()
  commands=()
  add "cat" cat "$in"
  add "-n -b" "$exe" -n -b "$in"
  add "-n -p" "$exe" -n -p "$in"
  if [ "$w" -le 64 ] && [ "$h" -le 48 ]; then add "-n -s" "$exe" -n -s "$in"; fi
  add "compress" "$exe" "$in"
  add "compress>file" "$exe" -o "$out/$name.timed.qrf" "$in"
  add "-d" "$exe" -d "$out/$name.qrf"
  if [ "$have_lz4" = 1 ]; then add "lz4 -d" lz4 -d -c "$out/$name.b.raw.lz4"; fi
  declare -A times=()
  for ((rep = 0; rep <= runs; rep++)); do
    for i in "${!labels[@]}"; do
      # shellcheck disable=SC2086  # the command words are split on purpose
      timed ${commands[$i]}
      [ "$rep" -gt 0 ] && times[$i]+="$elapsed "
    done
  done
  for i in "${!labels[@]}"; do
    m=$(tr ' ' '\n' <<<"${times[$i]}" | grep . | median)
    echo "$name ${labels[$i]// /_} $m" >>"$results"
  done
  unset times
done

# --- memory ----------------------------------------------------------------
# Peak resident set (KB) of one run of "$@".
peak() { "$timev" -o "$scratch/peak.tmp" -f %M "$@" >/dev/null 2>&1; cat "$scratch/peak.tmp"; }
memory="$scratch/memory.txt"
: >"$memory"
if [ -n "$timev" ]; then
  for s in "${sets[@]}"; do
    read -r w h f <<<"$s"
    name="${w}x${h}"
    for mode in "-n -b" "-n -p" "-n -s" "compress" "-d"; do
      case "$mode" in
        "-n -s") if [ "$w" -gt 64 ] || [ "$h" -gt 48 ]; then continue; fi; one=(-n -s "$data/$name.1.bmps"); all=(-n -s "$data/$name.bmps") ;;
        "-n -b") one=(-n -b "$data/$name.1.bmps"); all=(-n -b "$data/$name.bmps") ;;
        "-n -p") one=(-n -p "$data/$name.1.bmps"); all=(-n -p "$data/$name.bmps") ;;
        compress) one=("$data/$name.1.bmps"); all=("$data/$name.bmps") ;;
        -d) one=(-d "$out/$name.1.qrf"); all=(-d "$out/$name.qrf") ;;
      esac
      echo "$name ${mode// /_} $(peak "$exe" "${one[@]}") $(peak "$exe" "${all[@]}")" >>"$memory"
      if [ "$mode" = compress ]; then echo "$name compress>file $(peak "$exe" -o "$out/$name.mem.qrf" "$data/$name.1.bmps") $(peak "$exe" -o "$out/$name.mem.qrf" "$data/$name.bmps")" >>"$memory"; fi
    done
  done
fi

# --- report ----------------------------------------------------------------
echo
echo "reviruv benchmark: $(date -u +%Y-%m-%d), $runs runs, median"
echo "cpu: $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null), $(nproc) cores"
echo "compiler: $(awk -F= '/^CMAKE_CXX_COMPILER:/ { print $2 }' "$build/CMakeCache.txt") $("$(awk -F= '/^CMAKE_CXX_COMPILER:/ { print $2 }' "$build/CMakeCache.txt")" -dumpfullversion 2>/dev/null), flags: $(awk -F= '/^CMAKE_CXX_FLAGS_RELEASE:/ { print $2 }' "$build/CMakeCache.txt")"
echo "executable: $exe"
echo
for s in "${sets[@]}"; do
  read -r w h f <<<"$s"
  name="${w}x${h}"
  echo "$name $f $(wc -c <"$data/$name.bmps") $(wc -c <"$out/$name.qrf") $(wc -c <"$out/$name.b.raw")"
done >"$scratch/sizes.txt"
awk '
  FILENAME ~ /sizes/ { frames[$1] = $2; bmps[$1] = $3; qrf[$1] = $4; next }
  FILENAME ~ /memory/ { one[$1 " " $2] = $3; all[$1 " " $2] = $4; next }
  { t[$1 " " $2] = $3; if (!($1 in rows)) order[++n] = $1; rows[$1] = rows[$1] " " $2 }
  END {
    printf "| data      | frames | command       | median ms |  MB/s in | frames/s |  x cat | x lz4 -d | peak KB 1 | peak KB all |\n"
    printf "|-----------|-------:|---------------|----------:|---------:|---------:|-------:|---------:|----------:|------------:|\n"
    for (k = 1; k <= n; k++) {
      d = order[k]; split(substr(rows[d], 2), cmd, " ")
      cat = t[d " cat"]; lz = t[d " lz4_-d"]
      for (j = 1; j in cmd; j++) {
        c = cmd[j]; m = t[d " " c]
        size = (c == "-d") ? qrf[d] : (c == "lz4_-d" ? 0 : bmps[d])
        mbs = size > 0 ? sprintf("%8.0f", size / m / 1e6) : sprintf("%8s", "")
        xl = (c == "-d" && lz > 0) ? sprintf("%8.2f", m / lz) : sprintf("%8s", "")
        key = d " " c
        label = c; gsub("_", " ", label)
        printf "| %-9s | %6d | %-13s | %9.1f | %s | %8.0f | %6.2f | %s | %9s | %11s |\n", d, frames[d], label, m * 1000, mbs, frames[d] / m, m / cat, xl, one[key], all[key]
      }
    }
  }' "$scratch/sizes.txt" "$memory" "$results"
echo
echo "MB/s in: bytes of the BMP stream (for -d: of the movie) a second. x cat: over the median of"
echo "cat FILE >/dev/null. x lz4 -d: over the median of lz4 -d -c of the -n -b frames packed with"
echo "lz4 -1. compress>file writes a file in the scratch folder, the rest write to /dev/null."
echo "peak KB: maximum resident set (/usr/bin/time) of a run on the first frame and on all frames."
if [ -s "$memory" ]; then
  awk '{ d = $4 - $3; if (d > 1024) { m = $2; gsub("_", " ", m); printf "memory NOT FLAT: %s %s grows by %d KB from 1 frame to all\n", $1, m, d; bad = 1 } }
       END { if (!bad) print "memory: every mode within 1 MB from 1 frame to all" }' "$memory"
  : >"$scratch/empty.bmps"
  empty=$(peak "$exe" -n -b "$scratch/empty.bmps")
  # Above a run on an empty input (the program and its libraries), against
  # two converted frames: what the run may hold besides its buffers.
  for s in "${sets[@]}"; do
    read -r w h f <<<"$s"
    name="${w}x${h}"
    awk -v d="$name" -v e="$empty" -v two=$(( 2 * ((w + 7) / 8) * h )) -v bmp=$(( (3 * w + w % 4) * h + 54 )) '
      $1 == d && $4 > m { m = $4; mode = $2 }
      END { gsub("_", " ", mode); printf "memory: %s: largest peak %d KB (%s) = %d KB above an empty run (%d KB); two frames %.1f KB, one BMP frame %.1f KB\n", d, m, mode, m - e, e, two / 1024, bmp / 1024 }' "$memory"
  done
fi

if [ "$micro" = 1 ]; then
  echo
  echo "== microbenchmarks"
  "$build/bench/reviruv_micro" --benchmark_min_time=0.2
fi
