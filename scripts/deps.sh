#!/usr/bin/env bash
# The dependency picture from the includes: for each room of lib/, each
# program's folder of programs/ and every other folder of sources (device/,
# web/, the Python module, tools/, bench/, the tests, the fuzz targets, the
# example), the rooms whose headers it includes
# ("reviruv" is the public headers, lib/include/reviruv/); then the
# command-line headers included outside programs/cli, and anything of tools/
# included by lib/, programs/ or web/ (both lists should be empty but for the
# option parser's fuzz target).
set -euo pipefail
cd "$(dirname "$0")/.."
# Rooms are named by the folder of the included header; "device" is the
# firmware header (qrf_device.h, qrf_oled.h), "tools" the BMP generator.
includes() {
  grep -hoE '#include ("(\.\./)*[a-z_]*[/.]|<reviruv/)' "$@" 2>/dev/null |
    sed 's/#include [<"]//; s|^\(\.\./\)*||; s|[/.]$||' |
    sed 's/^qrf_device$/device/; s/^qrf_oled$/device/; s/^bmpgen$/tools/' |
    grep -vE '^([a-z]+_test|test_util|fixtures|decoder_cases|fuzz_util|device_diff)$' |
    sort -u || true
}
for d in lib/*/ programs/*/ device/ web/ python/src/ tools/ bench/ tests/ tests/kit/ fuzz/ examples/api/; do
  room=${d%/}
  [ "$room" = lib/include ] && continue
  self=$(basename "$room")
  deps=$(includes "$d"*.cpp "$d"*.h "$d"*.c | grep -vx "$self" | tr '\n' ' ')
  printf '%-16s -> %s\n' "$room" "$deps"
done
printf '%-16s -> %s\n' "lib/include" "$(grep -ho '#include "[a-z_]*/' lib/include/reviruv/* | sed 's/#include "//; s|/||' | sort -u | tr '\n' ' ')"
echo "command-line headers outside programs/cli: $(grep -rl '#include "cli/' web lib programs device tests fuzz bench | grep -v '^programs/cli/' | tr '\n' ' ')"
echo "tools/ included by lib/, programs/ or web/: $(grep -rlE '#include "(bmpgen|tools/)' lib programs web | tr '\n' ' ')"
