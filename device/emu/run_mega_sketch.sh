#!/usr/bin/env bash
# The FlashMovie sketch with a movie past 64 KB (far reads), built for the
# Mega as the IDE builds it (arduino/compile.sh: the Arduino core's own Wire,
# timers and start-up), its ELF run on an emulated ATmega2560 (libsimavr,
# 16 MHz) with a model of the SSD1306 on its TWI bus (mega_twi.cpp): the
# panel must show every frame as `reviruv -d` gives it, in order, twice
# through (the rewind between), at the movie's pace.
#   device/emu/run_mega_sketch.sh REVIRUV REVIRUV_HEADER MOVIE.qrf OUT_DIR
# Exits 77 with a note when arduino-builder, libsimavr-dev or c++ is
# missing, unless CI is set.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
reviruv=$1 header=$2 movie=$3 out=$4
missing=
for tool in arduino-builder avr-gcc c++; do command -v "$tool" >/dev/null || missing=$tool; done
[ -e /usr/include/simavr/sim_avr.h ] || missing=libsimavr-dev
if [ -n "$missing" ]; then
  echo "run_mega_sketch: no $missing (apt-get install arduino-builder arduino-core-avr arduino-ctags libsimavr-dev): skipped" >&2
  [ -n "${CI:-}" ] && exit 1
  exit 77
fi
mkdir -p "$out/FlashMovie_far"
out=$(cd "$out" && pwd)  # arduino-builder wants an absolute build path
"$header" --name=film_qrf -o "$out/FlashMovie_far/film.h" "$movie"
cp "$repo/arduino/Reviruv/examples/FlashMovie/FlashMovie.ino" "$out/FlashMovie_far/FlashMovie_far.ino"
if ! bash "$repo/arduino/compile.sh" arduino:avr:mega:cpu=atmega2560 "$out/FlashMovie_far" "$out/build"; then
  echo "run_mega_sketch: the sketch did not build:" >&2
  tail -5 "$out/build.log" >&2
  exit 1
fi
c++ -std=c++17 -O2 -Wall -Wextra -Werror -I"$here" -o "$out/mega_twi" "$here/mega_twi.cpp" -lsimavr
"$reviruv" -q -d -o "$out/frames.raw" "$movie" 2>/dev/null
read -r width height < <(od -An -tu2 -j8 -N4 "$movie")
type=$(od -An -tu1 -j6 -N1 "$movie")
frames=$(($(stat -c %s "$out/frames.raw") / ((width + 7) / 8 * height)))
result=$("$out/mega_twi" "$out/build/FlashMovie_far.ino.elf" "$out/frames.raw" "$width" "$height" \
  $type "$frames" 2 2>/dev/null | grep -E '^(frames|fault) ') || {
  echo "run_mega_sketch: the panel did not show every frame: $result" >&2
  exit 1
}
# the movie's pace (10 fps when its header gives none), within 1 %
fps=$(od -An -tu1 -j7 -N1 "$movie" | tr -d " ")
period=$(sed -n 's/.*mean period \([0-9.]*\) ms.*/\1/p' <<<"$result")
if ! awk -v p="$period" -v f=$fps 'BEGIN { want = 1000 / (f > 0 ? f : 10); exit !(p > 0.99 * want && p < 1.01 * want) }'; then
  echo "run_mega_sketch: a frame every $period ms, not the movie's $fps fps" >&2
  exit 1
fi
echo "atmega2560, the FlashMovie sketch's ELF with a movie of $(stat -c %s "$movie") bytes: $result"
