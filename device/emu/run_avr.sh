#!/usr/bin/env bash
# Runs the Arduino library's FlashMovie sketch (its own code and the library's
# SSD1306 code, with the recorder in place of Wire) on an emulated ATmega328P
# (simavr, 16 MHz), its movie in flash as the sketch ships it (film.h), and
# checks what it did against `reviruv -d` of the same bytes: the CRC-32 of
# every decoded frame, and the display replayed from the recorded I2C
# transfers after every frame, through the rewind.
#   device/emu/run_avr.sh REVIRUV OUT_DIR
# Exits 77 with a note when avr-g++ or simavr is missing, unless CI is set
# (as under CI), where that fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
reviruv=$1 out=$2
for tool in avr-g++ simavr cc; do
  if ! command -v "$tool" >/dev/null; then
    echo "run_avr: no $tool (apt-get install gcc-avr avr-libc simavr): skipped" >&2
    [ -n "${CI:-}" ] && exit 1
    exit 77
  fi
done
mkdir -p "$out"
film=$repo/arduino/Reviruv/examples/FlashMovie/film.h
frames=$(awk '$2 == "FILM_QRF_FRAMES" { print $3 + 0 }' "$film")
# The movie's bytes, back from the header.
printf "$(grep -o '0x[0-9a-f][0-9a-f]' "$film" | sed 's/0x/\\x/' | tr -d '\n')" >"$out/film.qrf"
avr-g++ -std=gnu++17 -Os -mmcu=atmega328p -Wall -Wextra -Werror -I"$here/avr" \
  -I"$repo/arduino/Reviruv/src" -o "$out/harness.elf" "$here/avr/harness.cpp"
timeout 300 simavr -m atmega328p -f 16000000 "$out/harness.elf" >"$out/uart" 2>&1
sed 's/\x1b\[[0-9;]*m//g' "$out/uart" >"$out/log"
grep -q '^E\.\?$' "$out/log" || { echo "run_avr: the sketch did not get to the end" >&2; tail -5 "$out/log" >&2; exit 1; }
if grep -q '^S ' "$out/log"; then
  echo "run_avr: the sketch stopped: $(grep '^S ' "$out/log")" >&2
  exit 1
fi
cc -std=c99 -O2 -o "$out/replay" "$here/avr/replay.c"
cc -std=c99 -O2 -o "$out/expect" "$here/expect.c"
"$out/replay" "$frames" <"$out/log" >"$out/replayed" || { echo "run_avr: a bad I2C transfer" >&2; exit 1; }
"$reviruv" -q -d -o "$out/frames.raw" "$out/film.qrf" 2>/dev/null
read -r width height < <(od -An -tu2 -j8 -N4 "$out/film.qrf")
"$out/expect" "$width" "$height" 4 <"$out/frames.raw" >"$out/expected"
shown=$(grep -c '^F ' "$out/log")
if [ "$shown" != $((frames + 5)) ] || ! diff <(sort -u "$out/replayed") <(sort "$out/expected") >"$out/diff"; then
  echo "run_avr: $shown frames shown; the display or the frames differ from reviruv -d's:" >&2
  head -5 "$out/diff" >&2
  exit 1
fi
echo "atmega328p: $shown frames of $frames shown through the rewind, frames and display as reviruv -d"
