#!/usr/bin/env bash
# Makes the example movie of the FlashMovie sketch: 36 frames of ffmpeg's
# testsrc2 at 128 x 64, 25 fps (about 7 KB: it fits beside the sketch in the
# flash of each board built, the Leonardo's the least), as
# arduino/Reviruv/examples/FlashMovie/film.h.
#   arduino/make_film.sh [BUILD_DIR]   (reviruv and reviruv-header built there)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=size=128x64:rate=25 \
  -frames:v 36 -pix_fmt bgr24 -c:v bmp -f image2pipe "$work/film.bmps"
"$build/reviruv" -q -r 25 -o "$work/film.qrf" "$work/film.bmps" 2>/dev/null
"$build/reviruv-header" -o "$repo/arduino/Reviruv/examples/FlashMovie/film.h" "$work/film.qrf"
