#!/usr/bin/env bash
# Makes the picture of doc/dither.md: one frame of the photo pan of the
# dither benchmark (bench/photo_pan.sh, 128x64), side by side as the source
# and as reviruv's --dither=none, ordered and diffusion frames, each scaled up
# 3 times with nearest-neighbour sampling. The diffusion frame is taken from a
# run over the whole clip, as a movie would show it.
#
#   scripts/dither_picture.sh [-w] [-b BUILD] [-f FRAME]
#
#   -w        write doc/dither.png (without it: ${TMPDIR:-/tmp}/reviruv-dither.png)
#   -b BUILD  the build dir with reviruv (default build)
#   -f FRAME  the frame of the 100 (default 60)
#
# Needs ffmpeg and ImageMagick.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
frame=60
out="${TMPDIR:-/tmp}/reviruv-dither.png"
while getopts "wb:f:h" opt; do
  case "$opt" in
    w) out="$root/doc/dither.png" ;;
    b) build=$OPTARG ;;
    f) frame=$OPTARG ;;
    *) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
reviruv="$build/reviruv"
[ -x "$reviruv" ] || { echo "no reviruv in $build: build it first" >&2; exit 1; }
case "$frame" in '' | *[!0-9]*) echo "-f wants a frame number" >&2; exit 2 ;; esac
[ "$frame" -lt 100 ] || { echo "the clip has frames 0 to 99" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$root/bench/photo_pan.sh" "$tmp/pan.bmps" 128x64 100
bmp_size=$(od -An -tu4 -j2 -N4 "$tmp/pan.bmps" | tr -d ' ')
dd if="$tmp/pan.bmps" of="$tmp/source.bmp" bs="$bmp_size" skip="$frame" count=1 status=none

parts=(\( "$tmp/source.bmp" -sample 300% \))
for mode in none ordered diffusion; do
  # Every frame as PBM; PBM shows a 1 bit black, reviruv means bright by it: negate.
  "$reviruv" -q -n -p --dither="$mode" -o "$tmp/$mode.pbm" "$tmp/pan.bmps" 2>/dev/null
  convert "$tmp/$mode.pbm[$frame]" -negate -sample 300% -type TrueColor "$tmp/$mode.png"
  parts+=(\( -size 8x192 xc:white \) "$tmp/$mode.png")
done
convert "${parts[@]}" +append -bordercolor white -border 8 \
  -strip -define png:compression-level=9 -define png:exclude-chunks=date,time "$out"
echo "wrote $out: frame $frame of the photo pan; source, none, ordered, diffusion"
