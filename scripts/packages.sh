#!/usr/bin/env bash
# Makes sure that Debian packages are installed:
#
#   scripts/packages.sh PACKAGE...
#
# Every package is asked of dpkg. The missing ones are installed with apt-get
# (after one apt-get update) when this runs as root; otherwise the script
# prints the exact line that installs them and exits with status 1. Without
# dpkg (not a Debian-like system) it says so and exits 0: the build and the
# tests then tell what is missing.
set -euo pipefail

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "packages.sh: no dpkg here; cannot check for: $*" >&2
  exit 0
fi
missing=()
for p in "$@"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done
[ "${#missing[@]}" -eq 0 ] && exit 0

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "== installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  exit 0
fi
echo "packages.sh: missing packages: ${missing[*]}" >&2
echo "install them with:" >&2
echo "  sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
exit 1
