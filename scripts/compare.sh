#!/usr/bin/env bash
# Two reviruv executables held to each other, byte for byte.
#
#   scripts/compare.sh [-q] [-s SCRATCH] OLD NEW BMPGEN
#
#   -q          quick: the two small benchmark streams only
#   -s SCRATCH  scratch folder (default ${TMPDIR:-/tmp}/reviruv-compare)
#
# Runs both executables with every mode, the dithers, the verbose and quiet
# logs and the option errors, on the benchmark streams (bmpgen, the seed of
# bench/run.sh), the bundled example, movies made of them and every file of
# fuzz/corpus/*; then the argument vectors of the option corpus as command
# lines. Compares the standard output, the standard error, the exit status
# and the file written with -o, and prints one line per difference and a last
# line with the counts. Exit status 0 when nothing differs.
set -euo pipefail

quick=0
scratch="${TMPDIR:-/tmp}/reviruv-compare"
while getopts "qs:h" opt; do
  case "$opt" in
    q) quick=1 ;;
    s) scratch="$OPTARG" ;;
    *) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# = 3 ] || { sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
src="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$scratch"/{a,b,data,out}
scratch="$(cd "$scratch" && pwd)"
# Both run as ./reviruv from a folder of their own: the usage text names argv[0].
cp "$1" "$scratch/a/reviruv"
cp "$2" "$scratch/b/reviruv"
bmpgen="$3"

sets=("64 48 2000" "320 240 1000" "640 480 300" "1920 1080 60")
[ "$quick" = 1 ] && sets=("64 48 2000" "320 240 1000")
inputs=()
for s in "${sets[@]}"; do
  read -r w h f <<<"$s"
  in="$scratch/data/${w}x${h}x$f.bmps"
  [ -s "$in" ] || "$bmpgen" "$w" "$h" "$f" 20240611 "$in"
  inputs+=("$in")
done
inputs+=("$src/examples/clip.bmps")
# Movies of each kind, made by the old build, for the decoder.
movies=()
for in in "${inputs[@]}"; do
  base="$scratch/data/$(basename "$in" .bmps)"
  [ -s "$base.qrf" ] || "$scratch/a/reviruv" -q -o "$base.qrf" "$in" 2>/dev/null
  [ -s "$base.p.qrf" ] || "$scratch/a/reviruv" -q -p --dither=diffusion -o "$base.p.qrf" "$in" 2>/dev/null
  movies+=("$base.qrf" "$base.p.qrf")
done
"$scratch/a/reviruv" -q -s -o "$scratch/data/semi.qrf" "$src/examples/clip.bmps" 2>/dev/null
movies+=("$scratch/data/semi.qrf")
for f in "$src"/fuzz/corpus/*/*; do
  case "$f" in */fuzz_options/*) ;; *) inputs+=("$f") ;; esac
done

modes=(
  "-n -p" "-n -b" "-n -s" "-c -b" "-c -p" "-s" "-t 100" "-t300" "-r 25" "-r 300"
  "--dither=ordered" "--dither=diffusion" "-n -p --dither=ordered" "-s --dither=diffusion"
  "-n -s --dither=ordered" "-d" "-q" "-v" "-v -s" "-v -d" "-q -d" "-d -p" "--dither=none -t 0"
  "-x" "-t" "--dither=bogus" "--bogus" "-h" "--help" "--version" "-o"
)
runs=0
diffs=0

# compare NAME ARGS...: one command line, run by both builds.
compare() {
  local name="$1"
  shift
  local side
  for side in a b; do
    rm -f "$scratch/out/$side.file"
    set +e
    (cd "$scratch/$side" && ./reviruv "$@" >"$scratch/out/$side.stdout" 2>"$scratch/out/$side.stderr" </dev/null)
    echo $? >"$scratch/out/$side.status"
    set -e
  done
  runs=$((runs + 1))
  local part
  for part in stdout stderr status file; do
    [ -e "$scratch/out/a.$part" ] || [ -e "$scratch/out/b.$part" ] || continue
    if ! cmp -s "$scratch/out/a.$part" "$scratch/out/b.$part"; then
      echo "DIFFERS ($part): $name: $*"
      diffs=$((diffs + 1))
    fi
  done
}

for in in "${inputs[@]}" "${movies[@]}"; do
  for m in "${modes[@]}"; do
    # shellcheck disable=SC2086
    compare "$(basename "$in")" $m "$in"
  done
  compare "$(basename "$in") -o" -o ../out/file "$in"  # a seekable output named with -o
  compare "$(basename "$in") -d -o" -d -o ../out/file "$in"
  compare "$(basename "$in") -n -s -o" -n -s -o ../out/file "$in"
done
for m in "${modes[@]}"; do
  # shellcheck disable=SC2086
  compare "no input" $m /nonexistent/input
  # shellcheck disable=SC2086
  compare "no output folder" $m -o /nonexistent/dir/out "$src/examples/clip.bmps"
done
compare "two inputs" "$src/examples/clip.bmps" "$src/examples/clip.bmps"
compare "a directory" "$src/examples"
compare "a directory -d" -d "$src/examples"
compare "output onto input" -o "$src/examples/clip.bmps" "$src/examples/clip.bmps"
# A pipe for the output: the framesize patch cannot seek.
for side in a b; do
  set +e
  (cd "$scratch/$side" && ./reviruv "$src/examples/clip.bmps" 2>"$scratch/out/$side.stderr" | cat >"$scratch/out/$side.stdout")
  set -e
done
runs=$((runs + 1))
for part in stdout stderr; do
  cmp -s "$scratch/out/a.$part" "$scratch/out/b.$part" || { echo "DIFFERS ($part): pipe"; diffs=$((diffs + 1)); }
done
# The option corpus: each file is an argument vector, NUL-separated.
for f in "$src"/fuzz/corpus/fuzz_options/*; do
  mapfile -d '' args <"$f"
  compare "options $(basename "$f")" "${args[@]}"
done

echo "compare: $runs command lines, $diffs differences (stdout, stderr, exit status, -o file)"
[ "$diffs" = 0 ]
