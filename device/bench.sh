#!/usr/bin/env bash
# Figures of the firmware decoder (device/qrf_device.h): code and state size
# on a Cortex-M0 (device/size_check.sh), and host speed against the tool's own
# decoder on movies the tool makes: the bundled example as monochrome and
# semi-graphic, a 128 x 64 OLED-sized movie and a 640 x 480 one.
#   device/bench.sh [BUILD_DIR]   (default: build-bench, a Release build)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build-bench}
jobs=$(nproc); [ "$jobs" -gt 6 ] && jobs=6

echo "== code and state size"
bash "$repo/device/size_check.sh" "$build/arm"

echo "== host speed (in place, movie in memory; ratio = device time / tool time)"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DREVIRUV_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target reviruv bmpgen device_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/reviruv" -b -o "$work/clip-mono.qrf" "$repo/examples/clip.bmps" 2>/dev/null
"$build/reviruv" -s -o "$work/clip-semi.qrf" "$repo/examples/clip.bmps" 2>/dev/null
"$build/bmpgen" 128 64 2000 7 "$work/oled.bmps" >/dev/null
"$build/reviruv" -b -o "$work/oled-128x64.qrf" "$work/oled.bmps" 2>/dev/null
"$build/bmpgen" 640 480 200 9 "$work/vga.bmps" >/dev/null
"$build/reviruv" -b -o "$work/vga-640x480.qrf" "$work/vga.bmps" 2>/dev/null
"$build/device/device_bench" "$work"/clip-mono.qrf "$work"/clip-semi.qrf "$work"/oled-128x64.qrf \
  "$work"/vga-640x480.qrf
