#!/usr/bin/env bash
# A movie header included from three files of one program (two_main.c with
# nothing defined, film_other.c and film_third.c declaring only), linked
# without section garbage collection: the program holds one copy of the
# movie's bytes. On the host (C and C++) and, with avr-gcc, for an
# ATmega328P with the bytes in program memory.
#   device/emu/one_copy.sh FILM.h OUT_DIR CC CXX
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
film=$1 out=$2 cc=$3 cxx=$4
mkdir -p "$out"
len=$(awk '$2 ~ /_LEN$/ { print $3 + 0; exit }' "$film")
files=("$here/two_main.c" "$here/film_other.c" "$here/film_third.c")
# bytes of the linked program's data and code, against one movie and a margin
check() {
  local what=$1 bytes=$2
  if [ "$bytes" -ge $((2 * len)) ]; then
    echo "one_copy: $what holds $bytes bytes for a movie of $len: more than one copy" >&2
    exit 1
  fi
  echo "$what: $bytes bytes of program for a movie of $len bytes"
}
for lang in c c++; do
  compiler=$cc std=c99
  [ "$lang" = c++ ] && compiler=$cxx std=c++20
  "$compiler" -x "$lang" -std=$std -pedantic-errors -Wall -Wextra -Werror -DFILM_H="\"$film\"" \
    "${files[@]}" -o "$out/three_$lang"
  "$out/three_$lang"
  check "host $lang" "$(size -A "$out/three_$lang" | awk '$1 ~ /^\.(rodata|data|text)$/ { s += $2 } END { print s }')"
done
if command -v avr-gcc >/dev/null; then
  avr-gcc -std=c99 -Os -mmcu=atmega328p -Wall -Wextra -Werror -DFILM_H="\"$film\"" "${files[@]}" \
    -o "$out/three_avr.elf"
  check "atmega328p" "$(avr-size -A "$out/three_avr.elf" | awk '$1 ~ /^\.(text|data)$/ { s += $2 } END { print s }')"
fi
