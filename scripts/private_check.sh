#!/usr/bin/env bash
# The programs (programs/*) and the page (web/*.cpp) reach only the public
# headers (lib/include/reviruv), the firmware header (device/) and their own
# program-side code (programs/): an include that names a header of one of
# the library's rooms (lib/<room>/) is refused, with its file and line.
# The budget run (programs/fit) is the one program-side part that may still
# include them until it moves into the library.
#
#   scripts/private_check.sh [SOURCE_TREE]
#
# Exit status 0 when no program and no page source includes a private header.
set -euo pipefail
src="$(cd "${1:-$(dirname "$0")/..}" && pwd)"
cd "$src"
status=0
checked=0
while IFS= read -r -d '' file; do
    case "$file" in programs/fit/*) continue ;; esac
    checked=$((checked + 1))
    while IFS=: read -r line name; do
        # The header as the include directories find it: the program's own
        # folder, programs/, the public headers, the firmware header.
        for dir in "$(dirname "$file")" programs lib/include device; do
            [ -f "$dir/$name" ] && continue 2
        done
        if [ -f "lib/$name" ]; then
            echo "$file:$line: includes the library's private header $name" >&2
        else
            echo "$file:$line: includes $name, which is none of the public, firmware or program headers" >&2
        fi
        status=1
    done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
             sed -E 's/^([0-9]+):[^"]*"([^"]*)".*/\1:\2/' || true)
done < <(find programs web -path web/node_modules -prune -o \( -name '*.cpp' -o -name '*.h' \) -print0 |
         sort -z)
[ "$status" = 0 ] && echo "$checked program and page sources include only public, firmware and program headers"
exit "$status"
