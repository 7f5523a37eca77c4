#!/usr/bin/env bash
# Every test, from a fresh clone: the README's second command.
#
#   scripts/test.sh [CMAKE_OPTION...]
#
# Checks for the packages that the build and the tests need (installing them
# as root with apt-get; otherwise printing the line that installs them and
# stopping with status 1), then configures and builds in BUILD_DIR (default
# build) and runs every test with ctest. CMAKE_OPTIONs go to the configure
# step, for example -DREVIRUV_WERROR=ON or -DREVIRUV_SANITIZE=ON. JOBS sets
# the number of build and test jobs (default: the cores, at most 8).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

# The compiler and build tools, GoogleTest, the programs that the pipeline
# tests run (ffmpeg, netpbm, ImageMagick), tmux for the terminal player's
# tests, emscripten, Chromium and node for the web page and its tests, and
# Debian's Python with pybind11, NumPy and pytest for the Python module.
packages=(g++ make cmake libgtest-dev ffmpeg netpbm imagemagick tmux emscripten chromium
          python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest)
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
bash "$root/scripts/packages.sh" "${packages[@]}"

jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$jobs" -gt 8 ] && jobs=8
cmake -S "$root" -B "$build" -DREVIRUV_TESTS=ON "$@"
cmake --build "$build" -j"$jobs"
bash "$root/web/test/install.sh" "$build"  # the browser tests' node packages, into build/web-node
ctest --test-dir "$build" --output-on-failure -j"$jobs"
