#!/usr/bin/env bash
# The desktop entry and the AppStream metainfo pass their validators with
# nothing to say: desktop-file-validate prints not even a hint, appstreamcli
# finds no error or warning (--no-net: the screenshot's address is not fetched).
#   check-metadata.sh DESKTOP-FILE METAINFO-FILE
set -euo pipefail
desktop=$1
metainfo=$2
out=$(desktop-file-validate "$desktop" 2>&1) || { echo "$out" >&2; echo "check-metadata: desktop-file-validate failed" >&2; exit 1; }
[[ -z $out ]] || { echo "$out" >&2; echo "check-metadata: desktop-file-validate has remarks" >&2; exit 1; }
appstreamcli validate --no-net --no-color "$metainfo" >&2 || { echo "check-metadata: appstreamcli validate failed" >&2; exit 1; }
echo "check-metadata: ok"
