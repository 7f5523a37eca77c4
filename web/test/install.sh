#!/usr/bin/env bash
# Installs the node packages of the browser tests into <build dir>/web-node,
# from the committed package.json and package-lock.json (npm ci). Does
# nothing when the same lock file was installed there before.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-build}"
dest="$build/web-node"
mkdir -p "$dest"
if [ -d "$dest/node_modules" ] && cmp -s "$here/package-lock.json" "$dest/package-lock.json"; then
  exit 0
fi
cp "$here/package.json" "$here/package-lock.json" "$dest/"
(cd "$dest" && npm ci --no-audit --no-fund --loglevel=error)
