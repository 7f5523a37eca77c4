#!/usr/bin/env bash
# The dependency picture from the includes: for each room of src/, the other
# rooms whose headers it includes ("reviruv" is the public headers,
# include/reviruv/); then the command-line headers included outside src/cli,
# and anything of tools/ included by src/ or web/ (both lists should be empty
# but for the option parser's fuzz target).
set -euo pipefail
cd "$(dirname "$0")/.."
for d in src/*/; do
  room=$(basename "$d")
  deps=$(grep -ho '#include "[a-z_]*/' "$d"* 2>/dev/null | sed 's/#include "//; s|/||' | sort -u |
         grep -vx "$room" | tr '\n' ' ' || true)
  printf '%-8s -> %s\n' "$room" "$deps"
done
printf '%-8s -> %s\n' "include" "$(grep -ho '#include "[a-z_]*/' include/reviruv/* | sed 's/#include "//; s|/||' | sort -u | tr '\n' ' ')"
echo "command-line headers outside src/cli: $(grep -rl '#include "cli/' web src device tests fuzz bench | grep -v '^src/cli/' | tr '\n' ' ')"
echo "tools/ included by src/ or web/: $(grep -rlE '#include "(bmpgen|tools/)' src web | tr '\n' ' ')"
