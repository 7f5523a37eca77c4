#!/usr/bin/env bash
# The table of the device guide: every display record's frame path on the
# emulated Cortex-M0 (device/emu/run_display.sh), on ffmpeg's testsrc2 and
# on the photo clip (bench/photo_pan.sh, diffused), each made at the
# display's size: bus bytes a frame (after the first), % of a full refresh
# (the first frame's bytes), instructions a frame of the whole path against
# the decoding alone (target 3x), and the frames a second that the bus
# carries at the record's clock (its datasheet's highest, SPI at most the
# 8 MHz of a 16 MHz AVR; I2C 9 clocks a byte, SPI 8), the record's waits
# between transfers counted (not the Sharp's chip select times, 8 us a
# line). Printed as Markdown.
#   device/display_table.sh [BUILD_DIR]   (default: build-bench, a Release build)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build-bench}
jobs=${JOBS:-4}
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DREVIRUV_TESTS=OFF -DREVIRUV_WEB=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target reviruv reviruv-header >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# record header bus width height
rows=(
  "qrfx_ssd1306_128x64 ssd1306.h QRFX_I2C 128 64"
  "qrfx_ssd1306_128x64 ssd1306.h QRFX_SPI 128 64"
  "qrfx_ssd1306_128x32 ssd1306.h QRFX_I2C 128 32"
  "qrfx_ssd1306_96x16 ssd1306.h QRFX_I2C 96 16"
  "qrfx_ssd1306_72x40 ssd1306.h QRFX_I2C 72 40"
  "qrfx_ssd1306_64x48 ssd1306.h QRFX_I2C 64 48"
  "qrfx_ssd1306_64x32 ssd1306.h QRFX_I2C 64 32"
  "qrfx_sh1106_128x64 sh1106.h QRFX_I2C 128 64"
  "qrfx_ssd1309_128x64 ssd1309.h QRFX_I2C 128 64"
  "qrfx_pcd8544_84x48 pcd8544.h QRFX_SPI 84 48"
  "qrfx_st7920_128x64 st7920.h QRFX_SPI 128 64"
  "qrfx_sharp_128x128 sharp_memory.h QRFX_SPI 128 128"
  "qrfx_sharp_400x240 sharp_memory.h QRFX_SPI 400 240"
)
movie() {  # kind width height frames -> path
  local f=$work/$1-$2x$3.qrf
  if [ ! -e "$f" ]; then
    if [ "$1" = testsrc2 ]; then
      ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=$2x$3:rate=25" \
        -frames:v "$4" -pix_fmt bgr24 -c:v bmp -f image2pipe "$work/t.bmps"
      "$build/reviruv" -q -r 25 -o "$f" "$work/t.bmps" 2>/dev/null
    else
      bash "$repo/bench/photo_pan.sh" "$work/t.bmps" "$2x$3" "$4"
      "$build/reviruv" -q -r 25 --dither=diffusion -o "$f" "$work/t.bmps" 2>/dev/null
    fi
  fi
  echo "$f"
}
echo "| display | bus | movie | bytes a frame | % of full | instructions a frame (decode) | x decode | bus clock | fps on the bus |"
echo "|---|---|---|---:|---:|---:|---:|---:|---:|"
for row in "${rows[@]}"; do
  read -r record file bus w h <<<"$row"
  frames=100
  [ "$w" -ge 400 ] && frames=20  # the micro:bit's 256 KB of flash
  for kind in testsrc2 photo; do
    m=$(movie "$kind" "$w" "$h" "$frames")
    figures=$(bash "$repo/device/emu/run_display.sh" "$build/reviruv-header" "$m" "$work/run" \
      "$record" "$file" "$bus")
    awk -v rec="$record" -v bus="${bus#QRFX_}" -v kind="$kind" -v size="${w}x$h" '
      $1 == "decode" { dec = $2 * 62.5 / $3 }
      $1 == "path" { path = $2 * 62.5 / $3 }
      $1 == "bytes" { sent = $2 / ($4 - 1); full = $3; n = $4 - 1 }
      $1 == "waits" { waited = $2 }
      $1 == "clock" { clock = $2 > 8000000 ? 8000000 : $2 }
      $1 == "refused" { refused = $2 }
      END {
        if (refused != "") { printf "| %s | %s | %s %s | refused %s | | | | | |\n", rec, bus, kind, size, refused; exit }
        bits = bus == "I2C" ? 9 : 8
        us = sent * bits * 1e6 / clock + waited / n  # a frame on the bus
        fps = us > 0 ? sprintf("%.0f", 1e6 / us) : "(no change)"
        hz = clock >= 1e6 ? sprintf("%g MHz", clock / 1e6) : sprintf("%g kHz", clock / 1e3)
        printf "| %s | %s | %s %s | %.1f | %.1f%% | %.0f (%.0f) | %.2fx | %s | %s |\n", rec, bus, kind, size,
               sent, 100 * sent / full, path, dec, path / dec, hz, fps }' <<<"$figures"
  done
done
