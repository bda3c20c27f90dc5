#!/usr/bin/env bash
# The committed icons are what resources/make_icon.py draws now (redrawn into
# a scratch directory and compared byte for byte), and its SVG shows the same
# picture as its bitmaps (rendered by librsvg at 256 pixels and compared with
# the 256-pixel PNG).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
resources=$here/../../resources
fail() { echo "check-icons: $*" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
python3 "$resources/make_icon.py" "$scratch"
cmp "$scratch/merrowin.png" "$resources/merrowin.png" || fail "merrowin.png differs from its drawing; rerun make_icon.py"
diff -r "$scratch/hicolor" "$resources/hicolor" || fail "resources/hicolor differs from the drawing; rerun make_icon.py"
rsvg-convert -w 256 -h 256 "$resources/hicolor/scalable/apps/merrowin.svg" -o "$scratch/svg-256.png"
python3 "$here/same_picture.py" "$resources/hicolor/256x256/apps/merrowin.png" "$scratch/svg-256.png" ||
  fail "the SVG and the bitmaps show different pictures"
echo "check-icons: ok"
