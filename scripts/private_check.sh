#!/usr/bin/env bash
# The programs (programs/*), the page (web/*.cpp) and the Python module
# (python/src) reach only the public headers (lib/include/reviruv), the
# firmware header (device/) and their own program-side code (programs/): an include that names a header of one of
# the library's rooms (lib/<room>/) is refused, with its file and line.
#
#   scripts/private_check.sh [SOURCE_TREE]
#
# Exit status 0 when no program and no page source includes a private header.
set -euo pipefail
src="$(cd "${1:-$(dirname "$0")/..}" && pwd)"
cd "$src"
status=0
checked=0
dirs=()
for d in programs web python/src; do [ -d "$d" ] && dirs+=("$d"); done
while IFS= read -r -d '' file; do
    checked=$((checked + 1))
    while IFS=: read -r line name; do
        # The header as the include directories find it first: the program's
        # own folder, programs/, the public headers, the firmware header.
        for dir in "$(dirname "$file")" programs lib/include device; do
            [ -f "$dir/$name" ] && continue 2
        done
        # Anything else that is no room's header (the page's simulator takes
        # its models from tests/ and arduino/) is the build's business.
        [ -f "lib/$name" ] || continue
        echo "$file:$line: includes the library's private header $name" >&2
        status=1
    done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
             sed -E 's/^([0-9]+):[^"]*"([^"]*)".*/\1:\2/' || true)
done < <(find "${dirs[@]}" -path web/node_modules -prune -o \( -name '*.cpp' -o -name '*.h' \) -print0 |
         sort -z)
[ "$status" = 0 ] && echo "$checked program, page and module sources include only public, firmware and program headers"
exit "$status"
