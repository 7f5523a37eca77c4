#!/usr/bin/env bash
# Makes the photo-like clip of the dither benchmark: ImageMagick's built-in
# wizard picture, cut to 2:1 around its middle, zoomed from 1 to 1.2 while the
# view drifts right and down (ffmpeg's zoompan), as 24-bit BMPs back to back.
#
#   bench/photo_pan.sh OUT.bmps WIDTHxHEIGHT [FRAMES]    (default 100 frames)
#
# Needs ffmpeg and ImageMagick (convert); works offline.
set -euo pipefail
out=$1
size=$2
frames=${3:-100}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
convert wizard: -resize 512x -gravity center -crop 512x256+0+0 +repage "$tmp/photo.png"
ffmpeg -nostdin -hide_banner -loglevel error -y -loop 1 -i "$tmp/photo.png" \
  -vf "zoompan=z='1+0.002*on':x='(iw-iw/zoom)*on/$frames':y='(ih-ih/zoom)*on/(2*$frames)':d=$frames:s=$size:fps=25" \
  -frames:v "$frames" -pix_fmt bgr24 -c:v bmp -f image2pipe "$out"
