#!/usr/bin/env bash
# The committed icons are what resources/make_icon.py draws now: redraws
# every size and the SVG into a scratch directory and compares byte for byte.
set -euo pipefail
resources=$(cd "$(dirname "$0")/../../resources" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
python3 "$resources/make_icon.py" "$scratch"
cmp "$scratch/merrowin.png" "$resources/merrowin.png" || { echo "check-icons: merrowin.png differs from its drawing; rerun make_icon.py" >&2; exit 1; }
diff -r "$scratch/hicolor" "$resources/hicolor" || { echo "check-icons: resources/hicolor differs from the drawing; rerun make_icon.py" >&2; exit 1; }
echo "check-icons: ok"
