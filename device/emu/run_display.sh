#!/usr/bin/env bash
# One display record's frame path on the emulated Cortex-M0 (QEMU's
# micro:bit, -icount shift=0): the movie from flash through the record onto
# a bus that counts bytes. Prints the firmware's lines (fw_display.c).
#   device/emu/run_display.sh REVIRUV_HEADER MOVIE.qrf OUT_DIR RECORD HEADER BUS
# RECORD: a record of device/displays/HEADER (qrfx_ssd1306_128x64 ...); BUS:
# QRFX_I2C or QRFX_SPI. Exits 77 without the cross compiler or QEMU, unless
# CI is set.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
header=$1 movie=$2 out=$3 record=$4 file=$5 bus=$6
for tool in arm-none-eabi-gcc qemu-system-arm; do
  if ! command -v "$tool" >/dev/null; then
    echo "run_display: no $tool (apt-get install gcc-arm-none-eabi qemu-system-arm): skipped" >&2
    [ -n "${CI:-}" ] && exit 1
    exit 77
  fi
done
lines=0
case "$file" in st7920.h | sharp_memory.h) lines=1 ;; esac
mkdir -p "$out"
"$header" --name=film_qrf -o "$out/film.h" "$movie"
arm-none-eabi-gcc -std=c99 -pedantic-errors -Wall -Wextra -Werror -Os -mthumb -mcpu=cortex-m0 \
  -ffreestanding -nostdlib -I"$here/.." -I"$here" -DDISPLAY="$record" \
  -DDISPLAY_H="\"displays/$file\"" -DBUS="$bus" -DLINES=$lines -DFILM_H="\"$out/film.h\"" \
  -T "$here/m0.ld" "$here/m0_start.c" "$here/fw_display.c" -lgcc -o "$out/fw.elf"
status=0
timeout 300 qemu-system-arm -M microbit -nographic -monitor none -serial none \
  -semihosting-config enable=on,target=native -icount shift=0 -kernel "$out/fw.elf" \
  >"$out/printed" 2>&1 || status=$?
if [ "$status" != 0 ]; then
  echo "run_display: the firmware ended with status $status" >&2
  tail -3 "$out/printed" >&2
  exit 1
fi
grep -E '^(decode|path|bytes|waits|clock|refused) ' "$out/printed"
