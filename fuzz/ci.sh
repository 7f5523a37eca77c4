#!/usr/bin/env bash
# A short, bounded fuzzing run for CI: builds the libFuzzer targets with clang
# (AddressSanitizer + UndefinedBehaviorSanitizer) and runs each one on its
# seed corpus for FUZZ_SECONDS (default 45) with a fixed seed, all five side
# by side. Exits non-zero when any target finds a fault (crash, failed check,
# leak, timeout, out of memory); the input that found it is kept under
# BUILD_DIR/fuzz-artifacts/ and printed in hex.
#
#   fuzz/ci.sh [BUILD_DIR]     (default: build-fuzz in the repository)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build-fuzz}
seconds=${FUZZ_SECONDS:-45}
targets=(fuzz_bmp fuzz_movie fuzz_roundtrip fuzz_options fuzz_device)

cxx=""
for c in clang++-14 clang++; do
  if command -v "$c" >/dev/null 2>&1; then cxx=$c; break; fi
done
if [ -z "$cxx" ]; then
  echo "fuzz/ci.sh: no clang++ (apt-get install clang-14 libclang-rt-14-dev)" >&2
  exit 1
fi
jobs=${JOBS:-$(nproc)}; [ "$jobs" -gt 8 ] && jobs=8

echo "== fuzz targets ($cxx, ${seconds}s each)"
cmake -S "$repo" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DREVIRUV_FUZZ=ON -DREVIRUV_TESTS=OFF -DREVIRUV_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

artifacts=$build/fuzz-artifacts
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$artifacts"
mkdir -p "$artifacts"
seed=1
for t in "${targets[@]}"; do
  mkdir -p "$work/$t"
  extra=()
  [ "$t" = fuzz_options ] && extra=(-close_fd_mask=3)  # the parser's messages, usage and --help
  # New inputs go to a scratch corpus; the seed corpus is only read.
  "$build/fuzz/$t" -seed=$seed -max_total_time="$seconds" -timeout=20 -print_final_stats=1 \
    "${extra[@]}" -artifact_prefix="$artifacts/$t-" "$work/$t" "$repo/fuzz/corpus/$t" \
    >"$work/$t.log" 2>&1 &
  echo $! >"$work/$t.pid"
  seed=$((seed + 1))
done

failed=0
for t in "${targets[@]}"; do
  status=0
  wait "$(cat "$work/$t.pid")" || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log")
  if [ "$status" -ne 0 ]; then
    failed=1
    echo "$t: FAULT (exit $status) after ${runs:-?} runs"
    grep -E -A 30 'ERROR|check failed|runtime error|SUMMARY' "$work/$t.log" | head -60 || true
    for a in "$artifacts/$t-"*; do
      [ -e "$a" ] || continue
      echo "input $a:"
      od -A d -t x1 "$a" | head -20
    done
  else
    echo "$t: ${runs:-?} runs in ${seconds}s, no finding"
  fi
done
exit $failed
