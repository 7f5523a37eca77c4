#!/usr/bin/env bash
# The FlashMovie sketch with an SPI display chosen by its one line, a
# PCD8544 (84 x 48) or an ST7920 (128 x 64, its rows gathered as AVR
# builds them), on an emulated ATmega328P (simavr, 16 MHz), its movie in
# flash from reviruv-header, with a recorder in place of SPI: the host
# replays every transfer into a model of the chip and compares the panel
# after every frame, through the rewind, with `reviruv -d`.
#   device/emu/run_avr_spi.sh REVIRUV REVIRUV_HEADER MOVIE.qrf OUT_DIR [PCD8544_84X48|ST7920_128X64]
#   (a movie no larger than the display)
# Exits 77 with a note when avr-g++ or simavr is missing, unless CI is set.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
reviruv=$1 header=$2 movie=$3 out=$4 display=${5:-PCD8544_84X48}
case "$display" in
  PCD8544_84X48) chip=pcd8544 name=PCD8544 ;;
  ST7920_128X64) chip=st7920 name=ST7920 ;;
  *) echo "run_avr_spi: no model of $display" >&2; exit 2 ;;
esac
for tool in avr-g++ simavr c++; do
  if ! command -v "$tool" >/dev/null; then
    echo "run_avr_spi: no $tool (apt-get install gcc-avr avr-libc simavr): skipped" >&2
    [ -n "${CI:-}" ] && exit 1
    exit 77
  fi
done
mkdir -p "$out/sketch"
sed "s/^#define REVIRUV_SSD1306_128X64\$/#define REVIRUV_$display/" \
  "$repo/arduino/Reviruv/examples/FlashMovie/FlashMovie.ino" >"$out/sketch/sketch.ino"
grep -q "^#define REVIRUV_$display\$" "$out/sketch/sketch.ino"
"$header" --name=film_qrf -o "$out/sketch/film.h" "$movie"
frames=$(awk '$2 == "FILM_QRF_FRAMES" { print $3 + 0 }' "$out/sketch/film.h")
avr-g++ -std=gnu++17 -Os -mmcu=atmega328p -Wall -Wextra -Werror -I"$here/avr" \
  -I"$repo/arduino/Reviruv/src" -DSKETCH="\"$out/sketch/sketch.ino\"" -o "$out/harness.elf" \
  "$here/avr/harness.cpp"
timeout 300 simavr -m atmega328p -f 16000000 "$out/harness.elf" >"$out/uart" 2>&1
sed 's/\x1b\[[0-9;]*m//g' "$out/uart" >"$out/log"
grep -q '^E\.\?$' "$out/log" || { echo "run_avr_spi: the sketch did not get to the end" >&2; tail -5 "$out/log" >&2; exit 1; }
if grep -q '^S ' "$out/log"; then
  echo "run_avr_spi: the sketch stopped: $(grep '^S ' "$out/log")" >&2
  exit 1
fi
c++ -std=c++20 -O2 -I"$repo/tests" -I"$here" -o "$out/replay_spi" "$here/avr/replay_spi.cpp"
"$reviruv" -q -d -o "$out/frames.raw" "$movie" 2>/dev/null
read -r width height < <(od -An -tu2 -j8 -N4 "$movie")
shown=$("$out/replay_spi" "$out/frames.raw" "$width" "$height" "$frames" "$chip" <"$out/log" | wc -l)
[ "$shown" = $((frames + 5)) ] || { echo "run_avr_spi: $shown frames shown, not $((frames + 5))" >&2; exit 1; }
echo "atmega328p, $name over SPI: $shown frames of $frames shown through the rewind, the chip's panel as reviruv -d"
