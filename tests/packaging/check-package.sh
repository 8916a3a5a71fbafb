#!/usr/bin/env bash
# Builds the .deb and .rpm packages of a finished build (of either edition) into OUT and checks
# what they carry: the program, its resources, the desktop integration and the page bridge's
# declarations in their places, dependencies computed from the binaries, a .deb without lintian
# errors and metainfo that AppStream accepts. The .deb stays in OUT for the test that runs the
# unpacked program.
set -euo pipefail
build=$1 out=$2 app_id=$3 exe=$4 product=$5
rm -rf "$out"
mkdir -p "$out"
cpack --config "$build/CPackConfig.cmake" -G "DEB;RPM" -B "$out" >"$out/cpack.log" 2>&1 || {
  cat "$out/cpack.log" >&2
  exit 1
}
deb=$(echo "$out"/*.deb)
rpm=$(echo "$out"/*.rpm)

expected=(
  "usr/bin/$exe"
  "usr/lib/$product/app/index.html"
  "usr/lib/$product/shell.json"
  "usr/lib/$product/webext/libshell-webext.so"
  "usr/share/applications/$app_id.desktop"
  "usr/share/metainfo/$app_id.metainfo.xml"
  "usr/share/icons/hicolor/scalable/apps/$app_id.svg"
  "usr/share/man/man1/$exe.1.gz"
  "usr/share/doc/$exe/copyright"
  "usr/share/$exe/tessarin-desktop.d.ts"
  "usr/share/locale/de/LC_MESSAGES/$exe.mo"
)
# The hub opens no file type of its own; the single-application edition brings its file type.
grep -q '^SHELL_EDITION:STRING=suite$' "$build/CMakeCache.txt" || expected+=("usr/share/mime/packages/$app_id.xml")
for size in 16 24 32 48 64 128 256 512; do expected+=("usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png"); done
deb_files=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./||')
rpm_files=$(rpm -qpl "$rpm" 2>/dev/null | sed 's|^/||')
status=0
for f in "${expected[@]}"; do
  grep -qxF "$f" <<<"$deb_files" || { echo "missing from the .deb: $f" >&2; status=1; }
  grep -qxF "$f" <<<"$rpm_files" || { echo "missing from the .rpm: $f" >&2; status=1; }
done
# Nothing of the build's own (tests, benchmarks, headers) comes along.
if grep -E '(^|/)(include|tests?|bench)(/|$)|\.a$' <<<"$deb_files"; then echo "the .deb carries build files" >&2; status=1; fi

# The program stripped, the icons really the sizes their folders say.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -x "$deb" "$tmp"
file -b "$tmp/usr/bin/$exe" | grep -q ', stripped' || { echo "the program is not stripped" >&2; status=1; }
for size in 16 48 256; do
  got=$(identify -format '%wx%h' "$tmp/usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png")
  [ "$got" = "${size}x${size}" ] || { echo "the ${size}x${size} icon is $got" >&2; status=1; }
done

# Built with the hardening of Debian's own packages (the shared object is no executable, so PIE
# does not apply to it). Two of hardening-check's findings cannot be met here and are checked
# another way:
# - control-flow protection: the compiler marks every branch target (endbr64), but the C
#   library's start files on Debian 12 carry no such mark, so the linker leaves the program's
#   property note off;
# - the extension has no libc call whose buffer size the compiler knows, so there is no checked
#   call to find, though it is built with the checks.
extension=$tmp/usr/lib/$product/webext/libshell-webext.so
{ hardening-check --nocfprotection "$tmp/usr/bin/$exe" &&
  hardening-check --nocfprotection --nofortify "$extension"; } >"$tmp/hardening.txt" 2>&1 || {
  cat "$tmp/hardening.txt" >&2
  status=1
}
for binary in "$tmp/usr/bin/$exe" "$extension"; do
  [ "$(objdump -d --no-show-raw-insn "$binary" | grep -c endbr64)" -gt 0 ] ||
    { echo "no branch-target marks in $binary" >&2; status=1; }
done

# Dependencies come from the binaries, not from a hand-written list, but for the sandbox's helpers
# and the libraries loaded on first use.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 bubblewrap xdg-dbus-proxy libcurl4 libmicrohttpd12; do
  grep -qE "(^|, )$lib( |,|$)" <<<"$depends" || { echo "the .deb does not depend on $lib: $depends" >&2; status=1; }
done
rpm -qpR "$rpm" 2>/dev/null | grep -q '^libwebkit2gtk-4.1.so.0()(64bit)$' || { echo "the .rpm lacks the WebKitGTK requirement" >&2; status=1; }

desktop-file-validate "$tmp/usr/share/applications/$app_id.desktop" || status=1
grep -qx "StartupWMClass=$app_id" "$tmp/usr/share/applications/$app_id.desktop" || { echo "StartupWMClass is not $app_id" >&2; status=1; }
appstreamcli validate --no-net "$tmp/usr/share/metainfo/$app_id.metainfo.xml" >"$tmp/appstream.txt" 2>&1 || {
  cat "$tmp/appstream.txt" >&2
  status=1
}
lintian --fail-on error --tag-display-limit 0 "$deb" >"$tmp/lintian.txt" 2>&1 || {
  cat "$tmp/lintian.txt" >&2
  status=1
}
if grep -q 'hardening' "$tmp/lintian.txt"; then
  grep 'hardening' "$tmp/lintian.txt" >&2
  status=1
fi
[ $status -eq 0 ] && echo "packages built and checked: $(basename "$deb"), $(basename "$rpm")"
exit $status
