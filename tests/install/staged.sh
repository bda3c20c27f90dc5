#!/usr/bin/env bash
# Installs the build into a scratch tree with the package's /usr prefix and
# runs a check on it:  staged.sh BUILD CHECK   (CHECK gets the tree's root)
set -euo pipefail
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR=$root cmake --install "$1" --prefix /usr >/dev/null
"$2" "$root"
