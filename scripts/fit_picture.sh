#!/usr/bin/env bash
# Makes the picture of doc/budget.md: one frame of the photo pan of the
# dither benchmark (bench/photo_pan.sh, 128x64, 100 frames) as the display
# shows it, side by side: the source, the movie of --dither=diffusion
# --max-bytes=N, and the best uniform way to fit N bytes (every k-th frame
# coded and held for k frames, with the diffusion, the ordered dither or the
# threshold, whichever fits with the highest blurred PSNR, as bench/quality.sh
# finds it). N is a share of the movie --dither=diffusion makes without a
# budget. Each panel is scaled up 3 times with nearest-neighbour sampling.
#
#   scripts/fit_picture.sh [-w] [-b BUILD] [-f FRAME] [-p PERCENT]
#
#   -w          write doc/fit.png (without it: ${TMPDIR:-/tmp}/reviruv-fit.png)
#   -b BUILD    the build dir with reviruv, reviruv_psnr and reviruv_hold (default build)
#   -f FRAME    the frame of the 100 (default 77)
#   -p PERCENT  the budget in percent of the movie without one (default 25)
#
# Needs ffmpeg and ImageMagick.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
frame=77
pct=25
out="${TMPDIR:-/tmp}/reviruv-fit.png"
while getopts "wb:f:p:h" opt; do
  case "$opt" in
    w) out="$root/doc/fit.png" ;;
    b) build=$OPTARG ;;
    f) frame=$OPTARG ;;
    p) pct=$OPTARG ;;
    *) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
for tool in reviruv reviruv_psnr reviruv_hold; do
  [ -x "$build/$tool" ] || { echo "no $tool in $build: build it first" >&2; exit 1; }
done
case "$frame$pct" in '' | *[!0-9]*) echo "-f and -p want numbers" >&2; exit 2 ;; esac
[ "$frame" -lt 100 ] || { echo "the clip has frames 0 to 99" >&2; exit 2; }
reviruv="$build/reviruv"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$root/bench/photo_pan.sh" "$tmp/pan.bmps" 128x64 100
ffmpeg -nostdin -hide_banner -loglevel error -f bmp_pipe -i "$tmp/pan.bmps" -pix_fmt bgr24 \
  -f rawvideo "$tmp/pan.bgr"
bmp_size=$(od -An -tu4 -j2 -N4 "$tmp/pan.bmps" | tr -d ' ')
dd if="$tmp/pan.bmps" of="$tmp/source.bmp" bs="$bmp_size" skip="$frame" count=1 status=none

shown() {  # movie, raw frames out: what the display shows; prints the blurred PSNR
  "$reviruv" -q -d -o "$2" "$1" 2>/dev/null
  "$build/reviruv_psnr" 128 64 "$tmp/pan.bgr" "$2" | cut -d' ' -f1
}
"$reviruv" -q --dither=diffusion -o "$tmp/plain.qrf" "$tmp/pan.bmps" 2>/dev/null
n=$(($(wc -c <"$tmp/plain.qrf") * pct / 100))
"$reviruv" -q --dither=diffusion --max-bytes="$n" -o "$tmp/fit.qrf" "$tmp/pan.bmps" 2>/dev/null
fit_db=$(shown "$tmp/fit.qrf" "$tmp/fit.raw")
best=0
way=""
for mode in diffusion ordered none; do
  tried=0
  for k in $(seq 1 100); do
    [ -s "$tmp/hold$k.bmps" ] || "$build/reviruv_hold" "$k" "$tmp/pan.bmps" "$tmp/hold$k.bmps"
    "$reviruv" -q --dither="$mode" -o "$tmp/uniform.qrf" "$tmp/hold$k.bmps" 2>/dev/null
    [ "$(wc -c <"$tmp/uniform.qrf")" -le "$n" ] || continue
    db=$(shown "$tmp/uniform.qrf" "$tmp/uniform.raw")
    if awk -v a="$db" -v b="$best" 'BEGIN { exit !(a > b) }'; then
      best=$db way="--dither=$mode, every ${k}th frame"
      cp "$tmp/uniform.raw" "$tmp/best.raw"
    fi
    tried=$((tried + 1))
    [ "$tried" -ge 3 ] && break
  done
done

panel() {  # raw frames, png: the frame as PBM (1 means black there: negated)
  { printf 'P4\n128 64\n'; dd if="$1" bs=1024 skip="$frame" count=1 status=none; } >"$tmp/f.pbm"
  convert "$tmp/f.pbm" -negate -sample 300% -type TrueColor "$2"
}
panel "$tmp/fit.raw" "$tmp/fit.png"
panel "$tmp/best.raw" "$tmp/best.png"
convert \( "$tmp/source.bmp" -sample 300% \) \( -size 8x192 xc:white \) "$tmp/fit.png" \
  \( -size 8x192 xc:white \) "$tmp/best.png" +append -bordercolor white -border 8 \
  -strip -define png:compression-level=9 -define png:exclude-chunks=date,time "$out"
echo "wrote $out: frame $frame of the photo pan in $n bytes; source, --max-bytes $fit_db dB, $way $best dB"
