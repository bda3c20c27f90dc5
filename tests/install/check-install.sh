#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what lands there: the
# binary, the desktop entry, the metainfo and the icons, the manual page
# (which must name every option --help names), the completion, the service
# example, the copyright, the changelog and the samples for replay.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "check-install: $*" >&2; exit 1; }
bin="$prefix/bin/merrowin"
[[ -x "$bin" ]] || fail "no executable $bin"
id=org.merrowin.Merrowin
desktop="$prefix/share/applications/$id.desktop"
[[ -f "$desktop" ]] || fail "no desktop entry $id.desktop"
grep -qx 'Exec=merrowin' "$desktop" || fail "desktop entry does not run merrowin"
grep -qx 'Icon=merrowin' "$desktop" || fail "desktop entry names another icon"
metainfo="$prefix/share/metainfo/$id.metainfo.xml"
[[ -f "$metainfo" ]] || fail "no metainfo $id.metainfo.xml"
grep -qF "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "metainfo does not launch $id.desktop"
version=$("$bin" --version | sed -n 1p | cut -d' ' -f2)
grep -qF "<release version=\"$version\"" "$metainfo" || fail "metainfo has no release $version"
# Each PNG is as large as its directory says: width and height are big-endian
# at bytes 16..23.
for size in 16 24 32 48 64 128 256; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/merrowin.png"
  [[ -f "$icon" ]] || fail "no $size x $size icon"
  [[ $(od -An -tx1 -j16 -N8 "$icon" | tr -d ' \n') == $(printf '%08x%08x' "$size" "$size") ]] || fail "icon $icon is not $size x $size"
done
grep -q '<svg ' "$prefix/share/icons/hicolor/scalable/apps/merrowin.svg" || fail "no scalable icon"
man="$prefix/share/man/man1/merrowin.1.gz"
[[ -f "$man" ]] || fail "no manual page"
[[ -f "$prefix/share/bash-completion/completions/merrowin" ]] || fail "no bash completion"
service="$prefix/share/doc/merrowin/examples/merrowin.service"
[[ -f "$service" ]] || fail "no service example"
grep -qx "ExecStart=$prefix/bin/merrowin --console --port 82" "$service" || fail "service example does not run $prefix/bin/merrowin"
[[ -f "$prefix/share/doc/merrowin/copyright" ]] || fail "no copyright file"
zcat "$prefix/share/doc/merrowin/changelog.gz" | sed -n 1p | grep -qF "merrowin ($version)" || fail "changelog does not start at $version"
[[ -f "$prefix/share/merrowin/samples.jsonl" ]] || fail "no samples for replay"
# The installed binary reads the installed samples, not the source tree's:
# cut to one record, they give one line (to a port where nothing listens).
sed -i 1q "$prefix/share/merrowin/samples.jsonl"
lines=$("$bin" replay --samples --to http://127.0.0.1:9/ | wc -l) || true
[[ $lines == 1 ]] || fail "replay --samples read $lines records, not the installed one"

# Every option of --help is in the manual page, and no other.
help_opts=$("$bin" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u)
man_opts=$(zcat "$man" | sed 's/\\-/-/g' | grep -oE -- '--[a-z][a-z-]*' | sort -u)
[[ "$help_opts" == "$man_opts" ]] || fail "options differ: --help: $(echo $help_opts) / man: $(echo $man_opts)"
# The default endpoint is the same in both.
endpoint=$("$bin" --help | grep -oE 'https://[^ )]+' | head -1)
zcat "$man" | grep -qF "$endpoint" || fail "manual page lacks the default endpoint $endpoint"
echo "check-install: ok"
