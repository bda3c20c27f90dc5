#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what lands there: the
# binary, the desktop entry and its icon, the manual page (which must name
# every option --help names), the service example and the samples for replay.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "check-install: $*" >&2; exit 1; }
bin="$prefix/bin/merrowin"
[[ -x "$bin" ]] || fail "no executable $bin"
[[ -f "$prefix/share/applications/merrowin.desktop" ]] || fail "no desktop entry"
grep -qx 'Exec=merrowin' "$prefix/share/applications/merrowin.desktop" || fail "desktop entry does not run merrowin"
icon="$prefix/share/icons/hicolor/32x32/apps/merrowin.png"
[[ -f "$icon" ]] || fail "no icon"
# A PNG of 32 x 32 pixels: width and height are big-endian at bytes 16..23.
[[ $(od -An -tx1 -j16 -N8 "$icon" | tr -d ' \n') == 0000002000000020 ]] || fail "icon is not 32 x 32"
man="$prefix/share/man/man1/merrowin.1"
[[ -f "$man" ]] || fail "no manual page"
[[ -f "$prefix/share/doc/merrowin/examples/merrowin.service" ]] || fail "no service example"
[[ -f "$prefix/share/merrowin/samples.jsonl" ]] || fail "no samples for replay"

# Every option of --help is in the manual page, and no other.
help_opts=$("$bin" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u)
man_opts=$(sed 's/\\-/-/g' "$man" | grep -oE -- '--[a-z][a-z-]*' | sort -u)
[[ "$help_opts" == "$man_opts" ]] || fail "options differ: --help: $(echo $help_opts) / man: $(echo $man_opts)"
# The default endpoint is the same in both.
endpoint=$("$bin" --help | grep -oE 'https://[^ )]+' | head -1)
grep -qF "$endpoint" "$man" || fail "manual page lacks the default endpoint $endpoint"
echo "check-install: ok"
