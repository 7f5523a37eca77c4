#!/usr/bin/env bash
# Peak memory of reviruv runs: every mode on a 1-frame and on a 1000-frame
# stream of the same frame size, and inputs whose headers claim far more than
# they hold. Builds a Release reviruv and bmpgen first.
#
#   scripts/memory.sh [BUILD_DIR]      (default: $TMPDIR/reviruv-memory-build)
#   FRAMES=1000 WIDTH=640 HEIGHT=480 scripts/memory.sh
#
# Each run's peak resident set comes from GNU time (/usr/bin/time -v); the
# BMP frames are generated on the fly and piped in, so the 1000-frame stream
# (about 920 MB at 640 x 480) never lands on disk. Prints one line per run:
# the run, its exit status and its peak RSS in KiB.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${TMPDIR:-/tmp}/reviruv-memory-build}
frames=${FRAMES:-1000}
width=${WIDTH:-640}
height=${HEIGHT:-480}

if [ ! -x /usr/bin/time ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq time >/dev/null
  else
    echo "GNU time (/usr/bin/time) is missing: install the 'time' package" >&2
    exit 1
  fi
fi

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DREVIRUV_TESTS=OFF >/dev/null
jobs=$(nproc); [ "$jobs" -gt 8 ] && jobs=8
cmake --build "$build" -j"$jobs" --target reviruv bmpgen >/dev/null
reviruv=$build/reviruv
bmpgen=$build/bmpgen
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# measure LABEL COMMAND...: runs COMMAND (its standard input is this
# function's), prints the label, the exit status and the peak RSS.
measure() {
  local label=$1
  shift
  local status=0
  /usr/bin/time -v -o "$work/time.txt" "$@" 2>"$work/err.txt" >/dev/null || status=$?
  local rss
  rss=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$work/time.txt")
  printf '%-48s exit %-3s peak RSS %8s KiB\n' "$label" "$status" "$rss"
}

echo "reviruv $("$reviruv" -h 2>&1 | head -1 | sed 's/^[^:]*: //'), frames of ${width}x${height}"
echo "BMP frame: $((54 + height * (3 * width + width % 4))) bytes"
for n in 1 "$frames"; do
  for mode in "-n -p" "-n -b" "-n -s" "-c -b" "-c -p" "-c -s"; do
    # shellcheck disable=SC2086
    "$bmpgen" "$width" "$height" "$n" 7 | measure "$mode, $n frames" "$reviruv" $mode -o /dev/null
  done
  "$bmpgen" "$width" "$height" "$n" 7 | "$reviruv" -q -c -b -o "$work/mono.qrf" 2>/dev/null
  "$bmpgen" "$width" "$height" "$n" 7 | "$reviruv" -q -c -s -o "$work/semi.qrf" 2>/dev/null
  measure "-d (monochrome movie, $(stat -c %s "$work/mono.qrf") B), $n frames" \
    "$reviruv" -d -o /dev/null "$work/mono.qrf"
  measure "-d (semi-graphic movie), $n frames" "$reviruv" -d -o /dev/null "$work/semi.qrf"
done

echo "Headers that claim more than the input holds:"
# 60 bytes: a 54-byte header, then 6 bytes of pixels. The first claims a frame
# 1 pixel wide and 2^30 rows high with 4 GB of pixel data (a 1 GiB monochrome
# frame, nearly all of it missing bytes that read as 0); the second 21845 x
# 65535 pixels in 4 GB (a 179 MB frame).
bmp60() {  # WIDTH HEIGHT
  python3 - "$1" "$2" <<'EOF'
import struct, sys
w, h = int(sys.argv[1]), int(sys.argv[2])
header = b'BM' + struct.pack('<IHHIIiiHHIIIIII', 60, 0, 0, 54, 40, w, h, 1, 24, 0, 0xFFFFFFFF, 0, 0, 0, 0)
sys.stdout.buffer.write(header + bytes([255] * 6))
EOF
}
bmp60 1 1073741823 > "$work/tall.bmp"
bmp60 21845 65535 > "$work/wide.bmp"
for f in tall wide; do
  for mode in "-n -b" "-n -s" "-c -b"; do
    # shellcheck disable=SC2086
    measure "$f.bmp ($(stat -c %s "$work/$f.bmp") B), $mode" "$reviruv" $mode -o /dev/null "$work/$f.bmp"
  done
done
# A movie header claiming frames of 65535 x 65535 pixels (512 MiB each):
# header alone, and with a first frame cut after one run-length code.
printf 'QRFt\x01\x01\x04\x00\xff\xff\xff\xff\x00\x00\x00\x00' > "$work/huge.qrf"
measure "huge.qrf (16 B, header only), -d" "$reviruv" -d -o /dev/null "$work/huge.qrf"
cp "$work/huge.qrf" "$work/huge1.qrf"
printf '\x55\xfd\x00' >> "$work/huge1.qrf"
measure "huge.qrf (19 B, one code, cut), -d" "$reviruv" -d -o /dev/null "$work/huge1.qrf"
