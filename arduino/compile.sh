#!/usr/bin/env bash
# Compiles one sketch with Debian's arduino-builder and arduino-core-avr, as
# a new user's IDE would, against this tree's library (arduino/Reviruv).
#   arduino/compile.sh FQBN SKETCH_DIR BUILD_PATH   (the ELF: BUILD_PATH/NAME.ino.elf)
# The builder's output goes to BUILD_PATH.log.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
fqbn=$1 sketch=$2 path=$3
mkdir -p "$path"
# Debian's core needs DECIMAL_DIG; its arduino-builder no ctags recipe, given here as the IDE
# gives it.
arduino-builder -compile -hardware /usr/share/arduino/hardware -tools /usr/bin \
  -libraries "$repo/arduino" -fqbn "$fqbn" -build-path "$path" \
  -prefs "compiler.cpp.extra_flags=-DDECIMAL_DIG=9" -prefs "tools.ctags.path=/usr/bin" \
  -prefs "tools.ctags.cmd.path={path}/arduino-ctags" \
  -prefs 'tools.ctags.pattern="{cmd.path}" -u --language-force=c++ -f - --c++-kinds=svpf --fields=KSTtzns --line-directives "{source_file}"' \
  "$sketch/$(basename "$sketch").ino" >"$path.log" 2>&1
