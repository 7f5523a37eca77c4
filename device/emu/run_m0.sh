#!/usr/bin/env bash
# Runs a movie on an emulated Cortex-M0 (QEMU's micro:bit, semihosting,
# -icount shift=0: one instruction a nanosecond) and checks what it prints
# against `reviruv -d`: the CRC-32 of every decoded frame, and of the 128 x 64
# display after every frame (movies it can show).
#   device/emu/run_m0.sh REVIRUV REVIRUV_HEADER MOVIE.qrf OUT_DIR [SHADOW]
# SHADOW 1 builds the player with its display copy. Prints the firmware's
# figures (decode, marked, path, bytes lines). Exits 77 with a note when the cross
# compiler or QEMU is missing, unless CI is set (as under CI), where that fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
reviruv=$1 header=$2 movie=$3 out=$4 shadow=${5:-0}
for tool in arm-none-eabi-gcc qemu-system-arm; do
  if ! command -v "$tool" >/dev/null; then
    echo "run_m0: no $tool (apt-get install gcc-arm-none-eabi qemu-system-arm): skipped" >&2
    [ -n "${CI:-}" ] && exit 1
    exit 77
  fi
done
mkdir -p "$out"
"$header" --name=film_qrf -o "$out/film.h" "$movie"
arm-none-eabi-gcc -std=c99 -pedantic-errors -Wall -Wextra -Werror -Os -mthumb -mcpu=cortex-m0 \
  -ffreestanding -nostdlib -I"$here/.." -I"$here" -DQRFO_SHADOW="$shadow" \
  -DFILM_H="\"$out/film.h\"" -T "$here/m0.ld" "$here/m0_start.c" "$here/fw_m0.c" \
  "$here/film_other.c" -lgcc -o "$out/fw_m0.elf"
status=0
timeout 120 qemu-system-arm -M microbit -nographic -monitor none -serial none \
  -semihosting-config enable=on,target=native -icount shift=0 -kernel "$out/fw_m0.elf" \
  >"$out/printed" 2>&1 || status=$?
if [ "$status" != 0 ]; then
  echo "run_m0: the firmware ended with status $status" >&2
  tail -3 "$out/printed" >&2
  exit 1
fi
read -r width height < <(od -An -tu2 -j8 -N4 "$movie")
type=$(od -An -tu1 -j6 -N1 "$movie")
cc -std=c99 -O2 -o "$out/expect" "$here/expect.c"
"$reviruv" -q -d -o "$out/frames.raw" "$movie" 2>/dev/null
"$out/expect" "$width" "$height" $type <"$out/frames.raw" >"$out/expected"
if ! diff <(grep -E "^(frame|shown) " "$out/printed" | sort) <(sort "$out/expected") >"$out/diff"; then
  echo "run_m0: the firmware's frames differ from reviruv -d's (first lines of the diff):" >&2
  head -5 "$out/diff" >&2
  exit 1
fi
grep -E '^(decode|count|marked|path|bytes|refused) ' "$out/printed"
