#!/usr/bin/env bash
# Compiles the Arduino library's sketches with Debian's arduino-builder and
# arduino-core-avr, as a new user's IDE would: FlashMovie for every display
# of Reviruv.h on the Uno, the Nano, the Mega and the Leonardo (the display
# chosen by the sketch's one line), SdOled on each board. A display whose
# player does not fit a board's RAM must fail to build, with the message
# that says so; every other pair must build. Then the sketch's own size on
# each board (FlashMovie as bundled, less its movie) against the board table
# of lib/include/reviruv/boards.h. Given the build folder of the programs
# (bmpgen, reviruv, reviruv-header), also FlashMovie on the Mega with a movie
# of about 200 KB, which the sketch reads with far addresses: it must build,
# its flash holding the whole movie.
#   arduino/build.sh OUT_DIR [PROGRAMS_BUILD_DIR]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?OUT_DIR}
programs=${2:-}
mkdir -p "$out"
out=$(cd "$out" && pwd)  # arduino-builder wants an absolute build path
for tool in arduino-builder arduino-ctags avr-gcc avr-size; do
  command -v "$tool" >/dev/null || { echo "arduino/build.sh: no $tool (apt-get install arduino-builder arduino-core-avr arduino-ctags)" >&2; exit 1; }
done
examples=$repo/arduino/Reviruv/examples
displays=(SSD1306_128X64 SSD1306_128X32 SSD1306_96X16 SSD1306_72X40 SSD1306_64X48 SSD1306_64X32
  SH1106_128X64 SSD1309_128X64 PCD8544_84X48 ST7920_128X64 SHARP_128X128 SHARP_400X240)
declare -A fqbn=([uno]=arduino:avr:uno [nano]=arduino:avr:nano:cpu=atmega328
  [mega]=arduino:avr:mega:cpu=atmega2560 [leonardo]=arduino:avr:leonardo)
# The pairs whose player is too large for the board's RAM.
too_large() {
  case "$1:$2" in
    *:SHARP_400X240 | uno:SHARP_128X128 | nano:SHARP_128X128 | leonardo:SHARP_128X128) return 0 ;;
  esac
  return 1
}
build() {  # board sketch_dir name
  bash "$repo/arduino/compile.sh" "${fqbn[$1]}" "$2" "$out/build/$3"
}
film_len=$(awk '$2 == "FILM_QRF_LEN" { print $3 + 0 }' "$examples/FlashMovie/film.h")
failed=0
printf '%-9s %-15s %s\n' board display "flash (bytes)"
for board in uno nano mega leonardo; do
  for display in "${displays[@]}"; do
    name=FlashMovie_${board}_$display
    dir=$out/sketches/$name
    mkdir -p "$dir"
    sed "s/^#define REVIRUV_SSD1306_128X64\$/#define REVIRUV_$display/" \
      "$examples/FlashMovie/FlashMovie.ino" >"$dir/$name.ino"
    cp "$examples/FlashMovie/film.h" "$dir/"
    if build "$board" "$dir" "$name"; then
      bytes=$(avr-size -A "$out/build/$name/$name.ino.elf" | awk '$1 == ".text" || $1 == ".data" { s += $2 } END { print s }')
      if too_large "$board" "$display"; then
        echo "arduino/build.sh: $display built for the $board, whose RAM it does not fit" >&2
        failed=1
      fi
      printf '%-9s %-15s %s\n' "$board" "$display" "$bytes"
      [ "$display" = SSD1306_128X64 ] && declare "own_$board=$((bytes - film_len))"
    elif too_large "$board" "$display" && grep -q "needs more RAM than this board has" "$out/build/$name.log"; then
      printf '%-9s %-15s %s\n' "$board" "$display" "refused: needs more RAM than the board has"
    else
      echo "arduino/build.sh: FlashMovie with $display for the $board failed:" >&2
      tail -5 "$out/build/$name.log" >&2
      failed=1
    fi
  done
  if build "$board" "$examples/SdOled" "SdOled_$board"; then
    printf '%-9s %-15s %s\n' "$board" "SdOled" "$(avr-size -A "$out/build/SdOled_$board/SdOled.ino.elf" | awk '$1 == ".text" || $1 == ".data" { s += $2 } END { print s }')"
  else
    echo "arduino/build.sh: SdOled for the $board failed:" >&2
    tail -5 "$out/build/SdOled_$board.log" >&2
    failed=1
  fi
done
# A movie past 64 KB on the Mega: the far-address reads of the sketch, built by the IDE's way.
if [ -n "$programs" ]; then
  dir=$out/sketches/FlashMovie_mega_far
  mkdir -p "$dir"
  "$programs/bmpgen" 128 64 780 7 "$out/far.bmps" >/dev/null
  "$programs/reviruv" -q -o "$out/far.qrf" "$out/far.bmps" 2>/dev/null
  "$programs/reviruv-header" --name=film_qrf -o "$dir/film.h" "$out/far.qrf"
  cp "$examples/FlashMovie/FlashMovie.ino" "$dir/FlashMovie_mega_far.ino"
  movie=$(stat -c %s "$out/far.qrf")
  if build mega "$dir" FlashMovie_mega_far; then
    bytes=$(avr-size -A "$out/build/FlashMovie_mega_far/FlashMovie_mega_far.ino.elf" | awk '$1 == ".text" || $1 == ".data" { s += $2 } END { print s }')
    printf '%-9s %-15s %s (a movie of %s bytes)\n' mega "SSD1306 far" "$bytes" "$movie"
    if [ "$bytes" -lt "$movie" ]; then
      echo "arduino/build.sh: the Mega's far movie sketch holds less than its movie" >&2
      failed=1
    fi
  else
    echo "arduino/build.sh: FlashMovie with a movie of $movie bytes for the mega failed:" >&2
    tail -5 "$out/build/FlashMovie_mega_far.log" >&2
    failed=1
  fi
fi
# The board table's sketch sizes: at least what the build measured, and within 512 bytes of it.
for board in uno nano mega leonardo; do
  own_var=own_$board
  own=${!own_var:-0}
  table=$(grep -E "^ *\{\"$board\"," "$repo/lib/include/reviruv/boards.h" | tr -d ' {}' | cut -d, -f5)
  echo "$board: the sketch's own flash: $own bytes measured, $table in the board table"
  if [ -z "$table" ] || [ "$table" -lt "$own" ] || [ "$table" -gt $((own + 512)) ]; then
    echo "arduino/build.sh: the board table's sketch size for the $board is not the measured one" >&2
    failed=1
  fi
done
exit $failed
