#!/usr/bin/env bash
# Makes the README's picture (doc/example.png): one frame of the bundled example, the source
# picture on the left and the 1-bit frame that reviruv makes of it on the
# right, both scaled up 4 times with nearest-neighbour sampling.
#
#   scripts/picture.sh [-o OUT.png] [build dir] [frame number] [threshold]
#
# Defaults: build dir build, frame 12, threshold 160, and the picture written
# to example.png in the build dir. The tracked picture is written only when
# asked for: scripts/picture.sh -o doc/example.png. Needs a built reviruv in
# the build dir and ImageMagick (magick or convert). Run it from anywhere.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=""
while getopts "o:h" opt; do
  case "$opt" in
    o) out="$OPTARG" ;;
    *) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
build=${1:-"$root/build"}
frame=${2:-12}
threshold=${3:-160}
clip="$root/examples/clip.bmps"
[ -n "$out" ] || out="$build/example.png"
reviruv="$build/reviruv"

if [ ! -x "$reviruv" ]; then
    echo "no reviruv in $build: build it first (cmake -S . -B build && cmake --build build)" >&2
    exit 1
fi
if command -v magick >/dev/null 2>&1; then
    im=(magick)
elif command -v convert >/dev/null 2>&1 && convert -version 2>/dev/null | grep -q ImageMagick; then
    im=(convert)
else
    echo "ImageMagick is needed (apt-get install imagemagick)" >&2
    exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The clip's BMPs all have one size: the file-size field of the first header.
bmp_size=$(od -An -tu4 -j2 -N4 "$clip" | tr -d ' ')
total=$(($(wc -c <"$clip") / bmp_size))
if [ "$frame" -lt 0 ] || [ "$frame" -ge "$total" ]; then
    echo "frame $frame is not in the clip (0 to $((total - 1)))" >&2
    exit 1
fi
dd if="$clip" of="$tmp/source.bmp" bs="$bmp_size" skip="$frame" count=1 status=none

# The converted frame as a PBM image. PBM shows a 1 bit black, reviruv means
# bright by it: negate, so that the picture shows the frame as it is meant.
"$reviruv" -q -n -p -t "$threshold" -o "$tmp/frame.pbm" "$tmp/source.bmp" 2>/dev/null

"${im[@]}" \
    \( "$tmp/source.bmp" -sample 400% \) \
    \( -size 8x192 xc:white \) \
    \( "$tmp/frame.pbm" -negate -sample 400% -type TrueColor \) \
    +append -bordercolor white -border 8 \
    -strip -define png:compression-level=9 -define png:exclude-chunks=date,time \
    "$out"

echo "wrote $out: frame $frame of $total, threshold $threshold, $(wc -c <"$out") bytes"
