#!/usr/bin/env bash
# The dither benchmark: how faithful each conversion mode is, how small its
# movie stays, and how fast it runs. One command from a fresh clone:
#
#   bench/quality.sh [-s SCRATCH] [-x REVIRUV] [-n RUNS] [-q]
#
#   -s SCRATCH  scratch folder for the build, the clips and the movies
#               (default ${TMPDIR:-/tmp}/reviruv-quality)
#   -x REVIRUV  measure this reviruv executable instead of the one built here
#   -n RUNS     timed runs of each speed command (default 7, after one warm-up)
#   -q          quick: the quality table alone, no speed and memory part
#
# Clips (made with ffmpeg and ImageMagick, all offline): testsrc2 and
# mandelbrot at 128x64, ImageMagick's built-in wizard picture panned and
# zoomed with zoompan at 128x64, a slow fade of ffmpeg's gradients, the
# bundled example (64x48, -b), and the photo pan and testsrc2 at 64x48 as
# semi-graphic movies (-s); 100 frames each but the example. For each clip and
# mode (--dither=none, ordered, diffusion, all at the default threshold) it
# makes the movie, decodes it with -d and prints the blurred PSNR (both
# pictures blurred with a Gaussian of sigma 1.2: the 1-bit frame with dots 255
# and clear 0, the source as its luminance (b + g + r) / 3; the PSNR per frame,
# and its mean), the movie's bytes per frame (header included) and the time of
# the compression run. Then it checks the targets of the dithers against
# `none` and `ordered`, times -n -b of each mode on the 640x480 benchmark
# stream of bench/run.sh, and measures the peak memory of each mode on one
# frame and on the whole stream.
#
# The budget table (bench/budget_table.sh): the clips of bench/budget_clips.sh
# (three scenes with hard cuts, a slow pan over text, fast motion over a
# detailed picture, a slideshow with cross-fades, flat cartoon shapes, film
# grain over a still) and the photo pan, testsrc2 and mandelbrot, made with
# --dither=diffusion --max-bytes=N for N at 10, 25, 50, 75 and 90 % of the
# movie that --dither=diffusion makes without a budget, against the best
# uniform way to fit N: every k-th frame coded and held for k frames (k = 1 to
# 50), with the diffusion, the ordered dither or the threshold, whichever fits
# with the highest PSNR (the PSNR is that of what the display shows at each
# source frame); with the longest hold, the flicker (dots that toggle where
# the source stands still) and the time against the run without a budget;
# targets at 128x64, the table also at 84x48, 128x32 and semi-graphic. Then
# the time of a budget run on the 640x480 stream with half its natural size
# as the budget, against the compression run with the same dither. Exit
# status 1 when a target is missed.
set -euo pipefail

scratch="${TMPDIR:-/tmp}/reviruv-quality"
exe=""
runs=7
quick=0
while getopts "s:x:n:qh" opt; do
  case "$opt" in
    s) scratch="$OPTARG" ;;
    x) exe="$OPTARG" ;;
    n) runs="$OPTARG" ;;
    q) quick=1 ;;
    *) sed -n '2,42p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
case "$runs" in '' | *[!0-9]* | 0) echo "quality.sh: -n wants a positive count" >&2; exit 2 ;; esac

src="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$scratch"
scratch="$(cd "$scratch" && pwd)"
build="$scratch/build"
clips="$scratch/clips"
out="$scratch/out"
mkdir -p "$clips" "$out"
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 6 ] && jobs=6

for tool in cmake ffmpeg convert awk sort; do
  command -v "$tool" >/dev/null || { echo "quality.sh: $tool is missing" >&2; exit 1; }
done

echo "== build (Release) in $build"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DREVIRUV_TESTS=OFF >"$scratch/cmake.log"
cmake --build "$build" -j"$jobs" --target reviruv bmpgen reviruv_psnr reviruv_hold >>"$scratch/cmake.log"
[ -n "$exe" ] || exe="$build/reviruv"
psnr="$build/reviruv_psnr"
hold="$build/reviruv_hold"

# --- clips -------------------------------------------------------------------
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
frames=100
make_clip() {  # name, then the ffmpeg input and filter arguments
  local name="$1"
  shift
  [ -s "$clips/$name.bmps" ] && [ -s "$clips/$name.bgr" ] && return
  ff "$@" -frames:v "$frames" -pix_fmt bgr24 -c:v bmp -f image2pipe "$clips/$name.bmps"
  ff -f bmp_pipe -i "$clips/$name.bmps" -pix_fmt bgr24 -f rawvideo "$clips/$name.bgr"
}
pan_clip() {  # name, size: the photo pan (bench/photo_pan.sh)
  [ -s "$clips/$1.bmps" ] && [ -s "$clips/$1.bgr" ] && return
  "$src/bench/photo_pan.sh" "$clips/$1.bmps" "$2" "$frames"
  ff -f bmp_pipe -i "$clips/$1.bmps" -pix_fmt bgr24 -f rawvideo "$clips/$1.bgr"
}
echo "== clips in $clips"
make_clip testsrc2 -f lavfi -i "testsrc2=s=128x64:r=25"
make_clip mandelbrot -f lavfi -i "mandelbrot=s=128x64:r=25"
pan_clip photo_pan 128x64
# Colours and line given: left to itself the filter picks them at random, whatever the seed.
make_clip fade -f lavfi -i "gradients=s=128x64:r=25:speed=0.004:seed=7:n=2:c0=0x203050:c1=0xf0d8b0:x0=0:y0=0:x1=127:y1=63" \
  -vf "fade=in:0:$frames"
pan_clip photo_pan_semi 64x48
make_clip testsrc2_semi -f lavfi -i "testsrc2=s=64x48:r=25"
if [ ! -s "$clips/example.bgr" ]; then
  cp "$src/examples/clip.bmps" "$clips/example.bmps"
  ff -f bmp_pipe -i "$clips/example.bmps" -pix_fmt bgr24 -f rawvideo "$clips/example.bgr"
fi

# --- quality -------------------------------------------------------------------
now() { echo "${EPOCHREALTIME/,/.}"; }
table="$scratch/quality.txt"
: >"$table"
printf '\n%-15s %-10s %9s %13s %9s\n' clip mode "PSNR dB" "bytes/frame" "time ms"
for clip in testsrc2 mandelbrot photo_pan fade example photo_pan_semi testsrc2_semi; do
  kind=-b
  semi=()
  w=128
  h=64
  case "$clip" in
    *_semi) kind=-s semi=(semi) w=64 h=48 ;;
    example) w=64 h=48 ;;
  esac
  for mode in none ordered diffusion; do
    movie="$out/$clip.$mode.qrf"
    t0=$(now)
    "$exe" -q "$kind" --dither="$mode" -o "$movie" "$clips/$clip.bmps" 2>/dev/null
    t1=$(now)
    "$exe" -q -d -o "$out/$clip.$mode.raw" "$movie" 2>/dev/null
    read -r db n _ < <("$psnr" "$w" "$h" "$clips/$clip.bgr" "$out/$clip.$mode.raw" "${semi[@]}")
    bytes=$(wc -c <"$movie")
    bpf=$(awk -v b="$bytes" -v n="$n" 'BEGIN { printf "%.1f", b / n }')
    ms=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) * 1000 }')
    printf '%-15s %-10s %9s %13s %9s\n' "$clip" "$mode" "$db" "$bpf" "$ms"
    echo "$clip $mode $db $bpf $ms" >>"$table"
  done
done

# --- targets -------------------------------------------------------------------
echo
echo "== targets"
awk '
  { psnr[$1, $2] = $3; bpf[$1, $2] = $4; clips[$1] = 1 }
  function check(ok, text) { printf "  %-4s %s\n", ok ? "met" : "MISS", text; if (!ok) missed = 1 }
  END {
    c = "photo_pan"
    check(psnr[c, "ordered"] >= psnr[c, "none"] + 12 && bpf[c, "ordered"] <= 1.7 * bpf[c, "none"],
          sprintf("ordered on photo_pan: %.2f dB >= none %.2f + 12, %.1f bytes <= 1.7 x %.1f", psnr[c, "ordered"], psnr[c, "none"], bpf[c, "ordered"], bpf[c, "none"]))
    n = split("photo_pan testsrc2", both, " ")
    for (i = 1; i <= n; i++) {
      c = both[i]
      check(psnr[c, "diffusion"] >= psnr[c, "ordered"] && bpf[c, "diffusion"] <= bpf[c, "ordered"],
            sprintf("diffusion on %s: %.2f dB >= ordered %.2f, %.1f bytes <= %.1f", c, psnr[c, "diffusion"], psnr[c, "ordered"], bpf[c, "diffusion"], bpf[c, "ordered"]))
    }
    for (c in clips)
      check(psnr[c, "diffusion"] >= psnr[c, "ordered"] - 0.5 && bpf[c, "diffusion"] <= 1.15 * bpf[c, "ordered"],
            sprintf("diffusion on %s: %.2f dB >= ordered %.2f - 0.5, %.1f bytes <= 1.15 x %.1f", c, psnr[c, "diffusion"], psnr[c, "ordered"], bpf[c, "diffusion"], bpf[c, "ordered"]))
    c = "photo_pan"
    check(psnr[c, "diffusion"] >= 27 && bpf[c, "diffusion"] <= 1.5 * bpf[c, "none"],
          sprintf("diffusion on photo_pan: %.2f dB >= 27, %.1f bytes <= 1.5 x none %.1f", psnr[c, "diffusion"], bpf[c, "diffusion"], bpf[c, "none"]))
    exit missed
  }' "$table" || missed=1

# --- budgets ---------------------------------------------------------------------
echo
echo "== budgets: --dither=diffusion --max-bytes=N against the best uniform way to fit N"
# The clips of bench/budget_clips.sh and the photo pan, testsrc2 and mandelbrot,
# at 128x64 (the targets), then at 84x48 and 128x32 and as semi-graphic movies
# (reported).
budget_kinds="cuts textpan fastmove slideshow cartoon grain photo_pan testsrc2 mandelbrot"
for size in 128x64 84x48 128x32 64x48s; do
  dir="$clips/budget-$size"
  kind=-b
  case "$size" in *s) kind=-s size="${size%s}" ;; esac
  w="${size%x*}" h="${size#*x}"
  "$src/bench/budget_clips.sh" "$dir" "$size"
  for clip in testsrc2 mandelbrot; do
    [ -s "$dir/$clip.bgr" ] || {
      ff -f lavfi -i "$clip=s=$size:r=25" -frames:v "$frames" -pix_fmt bgr24 -c:v bmp -f image2pipe "$dir/$clip.bmps"
      ff -f bmp_pipe -i "$dir/$clip.bmps" -pix_fmt bgr24 -f rawvideo "$dir/$clip.bgr"
    }
  done
  [ -s "$dir/photo_pan.bgr" ] || {
    "$src/bench/photo_pan.sh" "$dir/photo_pan.bmps" "$size" "$frames"
    ff -f bmp_pipe -i "$dir/photo_pan.bmps" -pix_fmt bgr24 -f rawvideo "$dir/photo_pan.bgr"
  }
  table="$scratch/budgets-$size$kind.txt"
  : >"$table"
  echo "-- $size $kind"
  "$src/bench/budget_table.sh" "$exe" "$psnr" "$hold" "$dir" "$out/budget-$size$kind" "$w" "$h" "$kind" "$table" $budget_kinds
done
echo
echo "== budget targets (128x64)"
awk '
  function check(ok, text) { printf "  %-4s %s\n", ok ? "met" : "MISS", text; if (!ok) missed = 1 }
  $4 == "-" { next }  # below the smallest movie: nothing to compare
  {
    check($4 <= $3, sprintf("%s at %s%%: %d bytes <= %d", $1, $2, $4, $3))
    need = ($2 == 25 || $2 == 50) ? 1.0 : 0.0
    if ($1 == "grain" && need > 0) need = 0.3
    if ($1 == "slideshow" && $2 == 25) need = 0.3
    check($5 >= $6 + need, sprintf("%s at %s%%: %.2f dB >= best uniform %.2f (%s) + %.1f", $1, $2, $5, $6, $7, need))
    if ($10 != "-") check($9 <= $10, sprintf("%s at %s%%: flicker %.4f <= uniform %.4f", $1, $2, $9, $10))
    if ($12 != "-" && $2 >= 25) check($12 >= 20, sprintf("%s at %s%%: first frame of each scene %.2f dB >= 20", $1, $2, $12))
  }
  END { exit missed }' "$scratch/budgets-128x64-b.txt" || missed=1

if [ "$quick" = 1 ]; then exit "${missed:-0}"; fi

# --- speed and memory ------------------------------------------------------------
stream="$clips/640x480.bmps"
[ -s "$stream" ] || "$build/bmpgen" 640 480 300 20240611 "$stream"
[ -s "$clips/640x480.1.bmps" ] || "$build/bmpgen" 640 480 1 20240611 "$clips/640x480.1.bmps"
timed() {
  local t0 t1
  t0=$(now)
  "$@" >/dev/null 2>&1
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
declare -A times=()
modes=(none ordered diffusion)
for ((rep = 0; rep <= runs; rep++)); do
  for mode in "${modes[@]}"; do
    t=$(timed "$exe" -n -b --dither="$mode" "$stream")
    [ "$rep" -gt 0 ] && times[$mode]+="$t "
  done
done
echo
echo "== speed: -n -b of $stream (640x480, 300 frames), median of $runs runs"
base=$(tr ' ' '\n' <<<"${times[none]}" | grep . | median)
for mode in "${modes[@]}"; do
  m=$(tr ' ' '\n' <<<"${times[$mode]}" | grep . | median)
  limit=1
  case "$mode" in ordered) limit=1.25 ;; diffusion) limit=3 ;; esac
  awk -v m="$m" -v b="$base" -v l="$limit" -v mode="$mode" 'BEGIN {
    r = m / b
    printf "  %-10s %8.1f ms  %5.2f x none", mode, m * 1000, r
    if (mode != "none") printf "  %s (at most %.2f x)", r <= l ? "met" : "MISS", l
    printf "\n"
    exit (mode != "none" && r > l)
  }' || missed=1
done
# A budget run reads its input twice: at most 4 x the time of a compression run.
natural=$("$exe" -q --dither=diffusion "$stream" 2>/dev/null | wc -c)
half=$((natural / 2))
fit_times=""
plain_times=""
for ((rep = 0; rep <= runs; rep++)); do
  p=$(timed "$exe" -q --dither=diffusion "$stream")
  f=$(timed "$exe" -q --dither=diffusion --max-bytes="$half" "$stream")
  [ "$rep" -gt 0 ] && plain_times+="$p " && fit_times+="$f "
done
echo
echo "== speed: -c -b --dither=diffusion of $stream, without a budget and with half its $natural bytes, median of $runs runs"
pm=$(tr ' ' '\n' <<<"$plain_times" | grep . | median)
fm=$(tr ' ' '\n' <<<"$fit_times" | grep . | median)
awk -v p="$pm" -v f="$fm" 'BEGIN {
  r = f / p
  printf "  without %8.1f ms  --max-bytes=half %8.1f ms  %5.2f x  %s (at most 4 x)\n", p * 1000, f * 1000, r, r <= 4 ? "met" : "MISS"
  exit (r > 4)
}' || missed=1

if [ -x /usr/bin/time ]; then
  echo
  echo "== peak memory (KB): one frame, the whole stream"
  for mode in "${modes[@]}"; do
    for run in "-n -b" "-c -b"; do
      # shellcheck disable=SC2086  # the options are split on purpose
      one=$(/usr/bin/time -f %M "$exe" $run --dither="$mode" "$clips/640x480.1.bmps" 2>&1 >/dev/null | tail -1)
      # shellcheck disable=SC2086
      all=$(/usr/bin/time -f %M "$exe" $run --dither="$mode" "$stream" 2>&1 >/dev/null | tail -1)
      printf '  %-10s %-6s %8s %8s\n' "$mode" "$run" "$one" "$all"
    done
  done
fi
exit "${missed:-0}"
