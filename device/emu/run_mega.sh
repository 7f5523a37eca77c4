#!/usr/bin/env bash
# A movie of more than 64 KB played from an emulated ATmega2560's program
# memory (simavr): the header reviruv-header writes, built for the Mega, its
# parts read with far addresses; every frame of both passes checked against
# `reviruv -d`.
#   device/emu/run_mega.sh REVIRUV REVIRUV_HEADER MOVIE.qrf OUT_DIR
# Exits 77 with a note when avr-gcc or simavr is missing, unless CI is set.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
reviruv=$1 header=$2 movie=$3 out=$4
for tool in avr-gcc simavr cc; do
  if ! command -v "$tool" >/dev/null; then
    echo "run_mega: no $tool (apt-get install gcc-avr avr-libc simavr): skipped" >&2
    [ -n "${CI:-}" ] && exit 1
    exit 77
  fi
done
mkdir -p "$out"
"$header" --name=film_qrf -o "$out/film.h" "$movie"
avr-gcc -std=gnu99 -Os -mmcu=atmega2560 -Wall -Wextra -Werror -I"$here/.." \
  -DFILM_H="\"$out/film.h\"" -o "$out/mega.elf" "$here/avr/mega.c"
timeout 600 simavr -m atmega2560 -f 16000000 "$out/mega.elf" >"$out/uart" 2>&1 || true
sed 's/\x1b\[[0-9;]*m//g; s/\.$//' "$out/uart" | grep -E '^(frame|again|end) ' >"$out/log" || true
grep -qx 'end 4294967295 0' "$out/log" || { echo "run_mega: the movie did not play to its end twice" >&2; tail -3 "$out/log" >&2; exit 1; }
cc -std=c99 -O2 -I"$here" -o "$out/expect" "$here/expect.c"
"$reviruv" -q -d -o "$out/frames.raw" "$movie" 2>/dev/null
read -r width height < <(od -An -tu2 -j8 -N4 "$movie")
type=$(od -An -tu1 -j6 -N1 "$movie")
"$out/expect" "$width" "$height" $type <"$out/frames.raw" | grep "^frame " >"$out/expected"
if ! diff <(grep '^frame ' "$out/log") "$out/expected" >/dev/null ||
   ! diff <(grep '^again ' "$out/log" | sed 's/^again/frame/') "$out/expected" >/dev/null; then
  echo "run_mega: the frames differ from reviruv -d's" >&2
  exit 1
fi
echo "atmega2560: a movie of $(stat -c %s "$movie") bytes from program memory, $(grep -c '^frame ' "$out/expected") frames twice through, as reviruv -d"
