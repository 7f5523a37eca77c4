#!/usr/bin/env bash
# The format and lint check of the page's scripts and tests: prettier and
# eslint from the pinned node packages (web/test/install.sh installs them
# into <build dir>/web-node).
#
#   web/check.sh [build dir]      # --fix: let prettier rewrite the files
set -euo pipefail
web="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$web/../build}"
fix=0
[ "${2:-}" = "--fix" ] && fix=1
bash "$web/test/install.sh" "$build"
build="$(cd "$build" && pwd)"  # absolute: the checks run from web/
bin="$(cd "$build/web-node/node_modules/.bin" && pwd)"
cd "$web"
files=(src/*.js test/*.js eslint.config.js)
if [ "$fix" = 1 ]; then
  "$bin/prettier" --write "${files[@]}"
else
  "$bin/prettier" --check "${files[@]}"
fi
NODE_PATH="$build/web-node/node_modules" "$bin/eslint" --max-warnings=0 "${files[@]}"
echo "the page's scripts and tests pass prettier and eslint"
