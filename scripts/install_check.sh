#!/usr/bin/env bash
# The installed tree, as another program's developer has it:
#
#   scripts/install_check.sh [BUILD]
#
# Installs BUILD (default build) into a fresh prefix, checks that the shared
# library exports only the names of namespace reviruv, builds examples/api
# against it once with find_package and once with pkg-config, runs both and
# checks that they wrote the same movie, which the installed reviruv decodes.
# The Python module (when the build has it), imported from the prefix and
# again as pip installs it from the checkout, writes that movie again from
# the frames it reads.
# Then makes the Debian package with cpack and checks that `dpkg -c` lists
# the library, the headers, the firmware header, the page (when the web page
# was built) and the gzipped man pages.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-build}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null
# The shared library exports the names of namespace reviruv alone.
so="$prefix/lib/libreviruv.so"
[ -L "$so" ] && [ "$(readlink "$so")" = "libreviruv.so.$(sed -n 's/^#define REVIRUV_VERSION_MAJOR //p' \
  "$src/lib/include/reviruv/version.h")" ] || { echo "install: $so is not the link to its SOVERSION" >&2; exit 1; }
foreign=$(nm -DC --defined-only "$so" | cut -d' ' -f3- |
          grep -Ev '^((vtable|typeinfo|typeinfo name) for )?reviruv::' || true)
if [ -n "$foreign" ]; then
  echo "install: libreviruv.so exports names outside namespace reviruv:" >&2
  echo "$foreign" >&2
  exit 1
fi
echo "install: libreviruv.so exports $(nm -DC --defined-only "$so" | wc -l) names, all of namespace reviruv"

export LD_LIBRARY_PATH="$prefix/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

cmake -S "$src/examples/api" -B "$work/api" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/api" >/dev/null
"$work/api/reviruv_api_example" "$work/find_package.qrf"

# shellcheck disable=SC2046
c++ -std=c++20 -Wall -Wextra -Werror "$src/examples/api/main.cpp" \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs reviruv) -o "$work/pc"
"$work/pc" "$work/pkg_config.qrf"
cmp "$work/find_package.qrf" "$work/pkg_config.qrf"
"$prefix/bin/reviruv" -q -d -o /dev/null "$work/find_package.qrf" 2>/dev/null
echo "install: the example built with find_package and with pkg-config wrote the same movie"

# The example's monochrome movie read as dots and written again: the same bytes.
python_round_trip() {
  PYTHONPATH="$1" "$python" - "$work/find_package.qrf" "$2" <<'EOF'
import sys, reviruv
movie = reviruv.read(sys.argv[1])
reviruv.write(sys.argv[2], movie.frames * 255, kind=movie.kind, fps=movie.fps)
EOF
  cmp "$work/find_package.qrf" "$2"
}
python=$(sed -n 's/^Python_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")
if [ -f "$build/python/reviruv/__init__.py" ] && [ -n "$python" ]; then
  python_round_trip "$(dirname "$(dirname "$(find "$prefix" -path '*/reviruv/__init__.py')")")" \
    "$work/installed.qrf"
  # Built afresh in the scratch folder: objects left in the checkout may predate a header.
  REVIRUV_PYTHON_BUILD="$work/pybuild" "$python" -m pip install -q --no-build-isolation --no-deps --no-index --prefix "$work/pip" \
    "$src" 2>&1 | { grep -v "Running pip as the 'root' user" || true; } >&2
  python_round_trip "$(dirname "$(dirname "$(find "$work/pip" -path '*/reviruv/__init__.py')")")" \
    "$work/pip.qrf"
  echo "install: the Python module, installed by cmake --install and by pip, wrote that movie again"
fi

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" >/dev/null)
deb="$(ls "$work"/*.deb)"
dpkg -c "$deb" >"$work/contents"
want=(lib/libreviruv.a lib/libreviruv.so include/reviruv/reviruv.h include/reviruv/qrf_device.h
      lib/cmake/reviruv/reviruvConfig.cmake lib/pkgconfig/reviruv.pc
      share/man/man1/reviruv.1.gz share/man/man1/reviruv-play.1.gz share/man/man1/reviruv-header.1.gz)
[ -f "$build/web/reviruv-wasm.js" ] && want+=(share/reviruv/web/index.html share/reviruv/web/reviruv-wasm.js
      share/reviruv/web/reviruv-display.js)
pydir=$(sed -n 's/^REVIRUV_PYTHON_INSTALL_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -f "$build/python/reviruv/__init__.py" ] && [ -n "$pydir" ] && want+=("$pydir/reviruv/__init__.py")
missing=0
for f in "${want[@]}"; do
  grep -q "/$f\$\|/$f -> " "$work/contents" || { echo "install: $(basename "$deb") lacks $f" >&2; missing=1; }
done
[ "$missing" = 0 ]
echo "install: $(basename "$deb") holds the library, the headers, the firmware header, the page, the Python module and the man pages"
