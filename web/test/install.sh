#!/usr/bin/env bash
# Installs the node packages of the page (its bundler and demuxer), of its
# lint and format checks and of the browser tests into <build dir>/web-node,
# from the committed web/package.json and web/package-lock.json (npm ci).
# Does nothing when the same lock file was installed there before.
set -euo pipefail
web="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
dest="$build/web-node"
mkdir -p "$dest"
if [ -d "$dest/node_modules" ] && cmp -s "$web/package-lock.json" "$dest/package-lock.json"; then
  exit 0
fi
cp "$web/package.json" "$web/package-lock.json" "$dest/"
(cd "$dest" && npm ci --no-audit --no-fund --loglevel=error)
