#!/usr/bin/env bash
# The clips of the budget table (bench/quality.sh): kinds of movie that users
# bring, made offline with ffmpeg and ImageMagick at one size, each as a BMP
# stream (NAME.bmps) and as bare BGR pixels (NAME.bgr).
#
#   bench/budget_clips.sh DIR WIDTHxHEIGHT
#
#   cuts       three scenes (testsrc2, a zoom into ImageMagick's wizard, the
#              mandelbrot zoom), 50 frames each, with hard cuts between them
#   textpan    a slow pan (0.8 pixels a frame) over a page of text, 200 frames
#   fastmove   the rose moving 8 pixels a frame over the wizard, 150 frames
#   slideshow  five stills, 2 s each, with 0.6 s cross-fades, 190 frames
#   cartoon    flat shapes moving over a flat background, 150 frames
#   grain      film grain (temporal noise) over a still, 125 frames
set -euo pipefail
[ $# -eq 2 ] || { sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
dir="$1"
size="$2"
w="${size%x*}"
h="${size#*x}"
mkdir -p "$dir"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
out() {  # name: the BMP stream and the bare pixels from the last ffmpeg arguments
  local name="$1"
  shift
  ff "$@" -pix_fmt bgr24 -c:v bmp -f image2pipe "$dir/$name.bmps"
  ff -f bmp_pipe -i "$dir/$name.bmps" -pix_fmt bgr24 -f rawvideo "$dir/$name.bgr"
}
still() {  # ImageMagick picture, file: filled to the size
  convert "$1" -resize "${w}x${h}^" -gravity center -extent "${w}x${h}" -type TrueColor "$2"
}
still wizard: "$tmp/wizard.png"
still rose: "$tmp/rose.png"
still logo: "$tmp/logo.png"
still netscape: "$tmp/netscape.png"
ff -f lavfi -i "mandelbrot=s=${w}x${h}:r=25" -frames:v 1 "$tmp/mandel.png"

[ -s "$dir/cuts.bmps" ] || out cuts -f lavfi -i "testsrc2=s=${w}x${h}:r=25" -loop 1 -framerate 25 -i "$tmp/wizard.png" \
  -f lavfi -i "mandelbrot=s=${w}x${h}:r=25" -filter_complex \
  "[0]trim=end_frame=50,setpts=PTS-STARTPTS,format=rgb24[a];[1]zoompan=z='1+0.006*on':d=1:s=${w}x${h}:fps=25,trim=end_frame=50,setpts=PTS-STARTPTS,format=rgb24[b];[2]trim=end_frame=50,setpts=PTS-STARTPTS,format=rgb24[c];[a][b][c]concat=n=3:v=1" \
  -frames:v 150

if [ ! -s "$dir/textpan.bmps" ]; then
  convert -size "$((w + 180))x$h" -background white -fill black -font DejaVu-Sans \
    -pointsize "$((h / 6 > 7 ? h / 6 : 7))" \
    caption:"The movie fits the budget: every stretch of frames is shown as one picture, held until the next. Text that moves slowly across the screen keeps its letters sharp only when the pictures follow it closely enough." \
    -type TrueColor "$tmp/text.png"
  out textpan -loop 1 -framerate 25 -i "$tmp/text.png" -vf "crop=${w}:${h}:x='t*20':y=0" -frames:v 200
fi

[ -s "$dir/fastmove.bmps" ] || out fastmove -loop 1 -framerate 25 -i "$tmp/wizard.png" -loop 1 -framerate 25 -i "$tmp/rose.png" \
  -filter_complex "[1]scale=$((w / 3)):$((h / 2))[r];[0][r]overlay=x='mod(n*8,${w}+${w}/3)-${w}/3':y='${h}/4+${h}/8*sin(n/5)'" \
  -frames:v 150

[ -s "$dir/slideshow.bmps" ] || out slideshow -loop 1 -framerate 25 -t 2 -i "$tmp/wizard.png" -loop 1 -framerate 25 -t 2 -i "$tmp/rose.png" \
  -loop 1 -framerate 25 -t 2 -i "$tmp/mandel.png" -loop 1 -framerate 25 -t 2 -i "$tmp/logo.png" \
  -loop 1 -framerate 25 -t 2 -i "$tmp/netscape.png" -filter_complex \
  "[0][1]xfade=transition=fade:duration=0.6:offset=1.4[x1];[x1][2]xfade=transition=fade:duration=0.6:offset=2.8[x2];[x2][3]xfade=transition=fade:duration=0.6:offset=4.2[x3];[x3][4]xfade=transition=fade:duration=0.6:offset=5.6,format=rgb24" \
  -frames:v 190

[ -s "$dir/cartoon.bmps" ] || out cartoon -f lavfi -i "color=c=0x3366aa:s=${w}x${h}:r=25" \
  -f lavfi -i "color=c=0xffdd33:s=$((w / 4))x$((h / 3)):r=25" -f lavfi -i "color=c=0xdd3322:s=$((w / 6))x$((h / 3)):r=25" \
  -f lavfi -i "color=c=0x33aa44:s=${w}x$((h / 8)):r=25" -filter_complex \
  "[0][3]overlay=x=0:y=${h}*7/8[g];[g][1]overlay=x='${w}/2+${w}/3*sin(t*1.3)-${w}/8':y='${h}/5'[y];[y][2]overlay=x='${w}/3-${w}/4*cos(t)':y='${h}/2+${h}/6*sin(t*2)',format=rgb24" \
  -frames:v 150

[ -s "$dir/grain.bmps" ] || out grain -loop 1 -framerate 25 -i "$tmp/wizard.png" -vf "noise=alls=24:allf=t" -frames:v 125
