#!/usr/bin/env bash
# The device path on an emulated Cortex-M0, by instruction count (QEMU,
# -icount shift=0; TIMER0 at 16 MHz, so a tick is 62.5 instructions): the
# decoding alone against the whole path (decode, mark the changed groups,
# transpose them), and the bus bytes sent against the display bytes that
# changed and against full refreshes; for the player as built for a 2 KB AVR
# and with its display copy (QRFO_SHADOW); whether each meets the targets;
# the fewest bus bytes that page addressing allows, and the fewest found with
# windowed addressing (horizontal and vertical modes), by search on the host.
# Then the code sizes on the M0 and on AVR (avr-gcc -Os).
#   device/bench_m0.sh [BUILD_DIR]   (default: build-bench, a Release build)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build-bench}
jobs=${JOBS:-4}
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DREVIRUV_TESTS=OFF -DREVIRUV_WEB=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target reviruv reviruv-header >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=size=128x64:rate=25 \
  -frames:v 100 -pix_fmt bgr24 -c:v bmp -f image2pipe "$work/testsrc2.bmps"
"$build/reviruv" -q -r 25 -o "$work/testsrc2.qrf" "$work/testsrc2.bmps" 2>/dev/null
bash "$repo/bench/photo_pan.sh" "$work/photo.bmps" 128x64 100
"$build/reviruv" -q -r 25 --dither=diffusion -o "$work/photo.qrf" "$work/photo.bmps" 2>/dev/null

printf '%-22s %-7s %8s %8s %6s %9s %9s %7s %7s %7s %6s %6s  %s\n' movie player "decode" "path" \
  "x" "fps dec" "fps path" sent changed full "%full" "xchg" "targets: x<=3 %full<=30 xchg<=2"
counting=""
for movie in testsrc2 photo; do
  for shadow in 0 1; do
    figures=$(bash "$repo/device/emu/run_m0.sh" "$build/reviruv" "$build/reviruv-header" \
      "$work/$movie.qrf" "$work/run-$movie-$shadow" "$shadow")
    player=$([ "$shadow" = 1 ] && echo copy || echo plain)
    [ "$shadow" = 0 ] && counting+=$(awk -v movie="$movie 128x64" '$1 == "count" {
      printf "%-22s %6.2f instructions a movie byte, %d bytes\n", movie, $2 * 62.5 / $3, $3 }' <<<"$figures")$'\n'
    awk -v movie="$movie 128x64" -v player="$player" '
      $1 == "decode" { dec = $2 * 62.5 / $3 }
      $1 == "path" { path = $2 * 62.5 / $3; frames = $3 }
      $1 == "bytes" { sent = $2 / frames; chg = $3 / frames; full = $4 / frames }
      function yn(ok) { return ok ? "met" : "MISSED" }
      END { printf "%-22s %-7s %8.0f %8.0f %5.2fx %9.0f %9.0f %7.1f %7.1f %7.0f %5.1f%% %5.2fx  %s %s %s\n",
              movie, player, dec, path, path / dec, 16e6 / dec, 16e6 / path, sent, chg, full,
              100 * sent / full, sent / chg, yn(path <= 3 * dec),
              movie ~ /^testsrc2/ ? yn(sent <= 0.3 * full) : "-", yn(sent <= 2 * chg) }' <<<"$figures"
  done
done
echo "(instructions a frame; fps at 16 MHz, one instruction a cycle; bytes a frame on the I2C bus;"
echo " plain: the player as built for a 2 KB AVR; copy: with its display copy, QRFO_SHADOW=1, 1 KB more)"
echo
echo "== counting the frames of a movie in flash (qrfd_count_frames)"
printf '%s' "$counting"

echo
echo "== the fewest bus bytes each way of addressing allows (device/oled_fewest.c; frames after the first)"
echo "   page: page addressing, exact; horiz, vert: windows (0x21, 0x22) in horizontal or vertical mode;"
echo "   by frame: the cheapest mode each frame; mixed: page-mode slabs and windows within a frame"
cc -std=c99 -O2 -I"$repo/device" -o "$work/oled_fewest" "$repo/device/oled_fewest.c"
printf '%-16s %7s %14s %14s %14s %14s %14s %14s\n' movie changed page horiz vert "by frame" mixed \
  "copy sends"
for movie in testsrc2 photo; do
  read -r fewest chg frames copy horiz vert byframe mixed < <("$work/oled_fewest" "$work/$movie.qrf")
  awk -v movie="$movie 128x64" -v fewest="$fewest" -v chg="$chg" -v frames="$frames" -v copy="$copy" \
    -v horiz="$horiz" -v vert="$vert" -v byframe="$byframe" -v mixed="$mixed" '
    function f(v) { printf " %6.1f (%4.2fx)", v / frames, v / chg }
    BEGIN { printf "%-16s %7.1f", movie, chg / frames
            f(fewest); f(horiz); f(vert); f(byframe); f(mixed); f(copy); printf "\n" }'
done
echo "(bus bytes a frame, and times the display bytes that changed)"

echo
echo "== code sizes"
bash "$repo/device/size_check.sh" "$work/arm"
if command -v avr-gcc >/dev/null; then
  for unit in arm_size arm_size_source c99_check; do
    avr-gcc -std=c99 -Os -mmcu=atmega328p -DQRFD_PROGMEM -I"$repo/device" -c \
      "$repo/device/$unit.c" -o "$work/$unit.avr.o"
  done
  text() { avr-size -A "$1" | awk '$1 == ".text" { print $2 }'; }
  echo "atmega328p -Os ($(avr-gcc -dumpversion)), movie in program memory (QRFD_PROGMEM):"
  echo "  header + decoding from memory with ranges: $(text "$work/arm_size.avr.o") bytes of code"
  echo "  callback source (open + decode):           $(text "$work/arm_size_source.avr.o") bytes of code"
  echo "  every function of the header together:     $(text "$work/c99_check.avr.o") bytes of code"
  echo "  decoder state: $(printf '%d' "0x$(avr-nm -S "$work/arm_size.avr.o" | awk '$4 == "qrf_size_state" { print $2 }')") bytes"
fi
