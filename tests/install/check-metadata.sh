#!/usr/bin/env bash
# The desktop entry and the AppStream metainfo of an installed tree pass
# their validators with nothing to say: desktop-file-validate prints not even
# a hint; appstreamcli finds no error or warning, the desktop entry the
# metainfo launches included (--no-net: the screenshot is not fetched).
#   check-metadata.sh ROOT   (a tree installed with the /usr prefix)
set -euo pipefail
root=$1
id=org.merrowin.Merrowin
fail() { echo "check-metadata: $*" >&2; exit 1; }
out=$(desktop-file-validate "$root/usr/share/applications/$id.desktop" 2>&1) || { echo "$out" >&2; fail "desktop-file-validate failed"; }
[[ -z $out ]] || { echo "$out" >&2; fail "desktop-file-validate has remarks"; }
appstreamcli validate-tree --no-net --no-color "$root" >&2 || fail "appstreamcli validate-tree failed"
echo "check-metadata: ok"
