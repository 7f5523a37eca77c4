#!/usr/bin/env bash
# The dependency picture from the includes: for each room of lib/ and each
# program's folder of programs/, the other rooms whose headers it includes
# ("reviruv" is the public headers, lib/include/reviruv/); then the
# command-line headers included outside programs/cli, and anything of tools/
# included by lib/, programs/ or web/ (both lists should be empty but for the
# option parser's fuzz target).
set -euo pipefail
cd "$(dirname "$0")/.."
for d in lib/*/ programs/*/; do
  room=$(basename "$d")
  [ "$room" = include ] && continue
  deps=$(grep -ho '#include "[a-z_]*/' "$d"* 2>/dev/null | sed 's/#include "//; s|/||' | sort -u |
         grep -vx "$room" | tr '\n' ' ' || true)
  printf '%-16s -> %s\n' "${d%/}" "$deps"
done
printf '%-16s -> %s\n' "lib/include" "$(grep -ho '#include "[a-z_]*/' lib/include/reviruv/* | sed 's/#include "//; s|/||' | sort -u | tr '\n' ' ')"
echo "command-line headers outside programs/cli: $(grep -rl '#include "cli/' web lib programs device tests fuzz bench | grep -v '^programs/cli/' | tr '\n' ' ')"
echo "tools/ included by lib/, programs/ or web/: $(grep -rlE '#include "(bmpgen|tools/)' lib programs web | tr '\n' ' ')"
