#!/usr/bin/env bash
# Code and state size of qrf_device.h on a Cortex-M0, with Debian's
# gcc-arm-none-eabi at -Os -mthumb: header parsing and decoding from memory
# with the changed ranges reported must take at most 512 bytes of code, the
# decoder's state at most 24 bytes, and the objects may call nothing but
# memset or memcpy. Prints the figures; exits non-zero past a limit.
#   device/size_check.sh [OUT_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$(mktemp -d)}
mkdir -p "$out"
cc=${ARM_CC:-arm-none-eabi-gcc}
flags=(-std=c99 -pedantic -ffreestanding -Wall -Wextra -Werror -Os -mthumb -mcpu=cortex-m0)
command -v "$cc" >/dev/null || { echo "size_check: no $cc (apt-get install gcc-arm-none-eabi)" >&2; exit 1; }

text() { arm-none-eabi-size -A "$1" | awk '$1 == ".text" { print $2 }'; }
symbol_size() { printf '%d' "0x$(arm-none-eabi-nm -S "$1" | awk -v s="$2" '$4 == s { print $2 }')"; }

failed=0
for unit in arm_size arm_size_source c99_check; do
  "$cc" "${flags[@]}" -c "$here/$unit.c" -o "$out/$unit.o"
  undefined=$(arm-none-eabi-nm -u "$out/$unit.o" | awk '{ print $2 }' | grep -v -x -E 'memset|memcpy' || true)
  if [ -n "$undefined" ]; then
    echo "size_check: $unit.o calls $undefined" >&2
    failed=1
  fi
done

# The device guide's firmware loop (doc/device.md), for the same target (it calls its made-up display).
"$cc" "${flags[@]}" -I"$here" -c "$here/example_oled.c" -o "$out/example_oled.o"

code=$(text "$out/arm_size.o")
source=$(text "$out/arm_size_source.o")
all=$(text "$out/c99_check.o")
state=$(symbol_size "$out/arm_size.o" qrf_size_state)
src_state=$(symbol_size "$out/arm_size_source.o" qrf_size_source)
echo "cortex-m0 -Os -mthumb ($("$cc" -dumpversion)):"
echo "  header + decoding from memory with ranges: $code bytes of code (limit 512)"
echo "  callback source (open + decode):           $source bytes of code, on its own"
echo "  every function of the header together:     $all bytes of code"
echo "  decoder state: $state bytes (limit 24); callback source record: $src_state bytes"
[ "$code" -le 512 ] || { echo "size_check: code over 512 bytes" >&2; failed=1; }
[ "$state" -le 24 ] || { echo "size_check: state over 24 bytes" >&2; failed=1; }
exit $failed
