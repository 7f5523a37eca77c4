#!/usr/bin/env bash
# Every test, from a fresh clone: the README's second command.
#
#   scripts/test.sh [CMAKE_OPTION...]
#
# Checks for the packages that the build and the tests need (installing them
# as root with apt-get; otherwise printing the line that installs them and
# stopping with status 1), then configures and builds in BUILD_DIR (default
# build) and runs every test with ctest. CMAKE_OPTIONs go to the configure
# step, for example -DREVIRUV_WERROR=ON or -DREVIRUV_SANITIZE=ON.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

# The compiler and build tools, GoogleTest, and the programs that the
# pipeline tests run (ffmpeg, netpbm, ImageMagick).
bash "$root/scripts/packages.sh" g++ make cmake libgtest-dev ffmpeg netpbm imagemagick

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S "$root" -B "$build" -DREVIRUV_TESTS=ON "$@"
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs"
