#!/usr/bin/env bash
# Compiles the Arduino library's sketches for the Uno with Debian's
# arduino-builder and arduino-core-avr, as a new user's IDE would.
#   arduino/build.sh OUT_DIR
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?OUT_DIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)  # arduino-builder wants an absolute build path
for tool in arduino-builder arduino-ctags avr-gcc; do
  command -v "$tool" >/dev/null || { echo "arduino/build.sh: no $tool (apt-get install arduino-builder arduino-core-avr arduino-ctags)" >&2; exit 1; }
done
for sketch in FlashMovie SdOled; do
  mkdir -p "$out/$sketch"
  echo "== $sketch for arduino:avr:uno"
  # Debian's core needs DECIMAL_DIG; its arduino-builder no ctags recipe, given here as the
  # IDE gives it.
  arduino-builder -compile -hardware /usr/share/arduino/hardware -tools /usr/bin \
    -libraries "$repo/arduino" -fqbn arduino:avr:uno -build-path "$out/$sketch" \
    -prefs "compiler.cpp.extra_flags=-DDECIMAL_DIG=9" -prefs "tools.ctags.path=/usr/bin" \
    -prefs "tools.ctags.cmd.path={path}/arduino-ctags" \
    -prefs 'tools.ctags.pattern="{cmd.path}" -u --language-force=c++ -f - --c++-kinds=svpf --fields=KSTtzns --line-directives "{source_file}"' \
    "$repo/arduino/Reviruv/examples/$sketch/$sketch.ino"
done
