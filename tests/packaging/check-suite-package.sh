#!/usr/bin/env bash
# Builds the suite edition (the hub, under its own product name and application id) into BUILD,
# with the settings of the build FROM and without tests, then packs and checks its packages into
# OUT as check-package.sh does the single-application edition's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source=$1 from=$2 build=$3 out=$4
mkdir -p "$build"
log=$build/build-suite.log
setting() { sed -n "s/^$1:[A-Z]*=//p" "$2/CMakeCache.txt"; }
cmake -S "$source" -B "$build" -DSHELL_EDITION=suite -DSHELL_BUILD_TESTS=OFF -DSHELL_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE="$(setting CMAKE_BUILD_TYPE "$from")" -DSHELL_WERROR="$(setting SHELL_WERROR "$from")" \
  -DSHELL_SANITIZE="$(setting SHELL_SANITIZE "$from")" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
cmake --build "$build" -j "$(nproc)" >>"$log" 2>&1 || { tail -50 "$log" >&2; exit 1; }
product=$(setting SHELL_PRODUCT_NAME "$build")
"$here/check-package.sh" "$build" "$out" "$(setting SHELL_APP_ID "$build")" "${product,,}" "$product"
