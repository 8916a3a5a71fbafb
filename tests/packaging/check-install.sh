#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what the desktop will read: the launcher
# entry validates, opens files with %F, and the sheet-set type is recognised by its extension.
set -euo pipefail
build=$1
app_id=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

entry="$prefix/share/applications/$app_id.desktop"
desktop-file-validate "$entry"
grep -q '^Exec=.* %F$' "$entry"
exe=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
test -x "$prefix/bin/$exe"
test -f "$prefix/share/icons/hicolor/scalable/apps/$app_id.svg"
test -f "$prefix/lib/"*/webext/libshell-webext.so
test -f "$prefix/lib/"*/app/index.html

update-mime-database "$prefix/share/mime" >/dev/null 2>&1
grep -q '^application/vnd.tessarin.qssheets:\*\.qssheets$' "$prefix/share/mime/globs"
grep -q '^MimeType=application/vnd.tessarin.qssheets;$' "$entry"
echo "installed layout and desktop integration are valid"
