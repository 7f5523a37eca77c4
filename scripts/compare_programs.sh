#!/usr/bin/env bash
# reviruv-play and reviruv-header of two builds held to each other, byte for byte.
#
#   scripts/compare_programs.sh [-s SCRATCH] OLD_BUILD NEW_BUILD
#
# Makes movies with OLD_BUILD's reviruv from the bundled example and from
# bmpgen streams (every kind, the dithers), takes the movies of
# fuzz/corpus/fuzz_movie and fuzz/corpus/fuzz_device as they are, and runs
# both builds' reviruv-play (to a pipe: every frame once, as text) and
# reviruv-header (plain, --name, --card, -o) on each. Compares the standard
# output, the standard error, the exit status and the file written, prints a
# line per difference and a last line with the counts. Exit status 0 when
# nothing differs.
set -euo pipefail
scratch="${TMPDIR:-/tmp}/reviruv-compare-programs"
while getopts "s:h" opt; do
  case "$opt" in
    s) scratch="$OPTARG" ;;
    *) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# = 2 ] || { sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
src="$(cd "$(dirname "$0")/.." && pwd)"
old="$(cd "$1" && pwd)"
new="$(cd "$2" && pwd)"
rm -rf "$scratch"
mkdir -p "$scratch"/{movies,a,b}

movies=()
n=0
make_movie() {  # make_movie INPUT OPTIONS...
  local input=$1
  shift
  n=$((n + 1))
  local out="$scratch/movies/m$n.qrf"
  "$old/reviruv" -q "$@" -o "$out" "$input" 2>/dev/null || true
  [ -s "$out" ] && movies+=("$out")
}
"$old/bmpgen" 64 48 40 7 >"$scratch/small.bmps"
"$old/bmpgen" 200 120 12 3 >"$scratch/mid.bmps"
for input in "$scratch/small.bmps" "$scratch/mid.bmps" "$src/examples/clip.bmps"; do
  [ -f "$input" ] || continue
  for kind in -p -b -s; do
    for dither in "" --dither=ordered --dither=diffusion; do
      # shellcheck disable=SC2086
      make_movie "$input" -c $kind $dither
    done
  done
done
for f in "$src"/fuzz/corpus/fuzz_movie/* "$src"/fuzz/corpus/fuzz_device/*; do
  [ -f "$f" ] && movies+=("$f")
done

lines=0
diffs=0
run_both() {  # run_both NAME PROGRAM ARGS... (the argument @OUT@ is the file written)
  local name=$1 program=$2
  shift 2
  for side in a b; do
    local build=$old
    [ "$side" = b ] && build=$new
    local dir="$scratch/$side"
    local args=()
    for a in "$@"; do args+=("${a//@OUT@/out}"); done
    rm -f "$dir/out"
    set +e
    (cd "$dir" && timeout 20 "$build/$program" "${args[@]}" </dev/null >"$dir/stdout" 2>"$dir/stderr")
    echo $? >"$dir/status"
    set -e
    [ -f "$dir/out" ] || : >"$dir/out"
  done
  lines=$((lines + 1))
  for part in stdout stderr status out; do
    if ! cmp -s "$scratch/a/$part" "$scratch/b/$part"; then
      echo "differs ($part): $name"
      diffs=$((diffs + 1))
    fi
  done
}
for m in "${movies[@]}"; do
  base=$(basename "$m")
  cp "$m" "$scratch/a/$base"
  cp "$m" "$scratch/b/$base"
  run_both "reviruv-play --once $base" reviruv-play --once "$base"
  run_both "reviruv-play --once --fps=1000 $base" reviruv-play --once --fps=1000 "$base"
  run_both "reviruv-header $base" reviruv-header "$base"
  run_both "reviruv-header --name=clip $base" reviruv-header --name=clip "$base"
  run_both "reviruv-header --card -o @OUT@ $base" reviruv-header --card -o @OUT@ "$base"
  run_both "reviruv-header -o @OUT@ $base" reviruv-header -o @OUT@ "$base"
done
echo "compare_programs: ${#movies[@]} movies, $lines command lines, $diffs differences (stdout, stderr, exit status, file written)"
[ "$diffs" = 0 ]
