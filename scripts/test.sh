#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every test: the unit tests
# and the end-to-end tests (real windows on private virtual desktops).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
BUILD_DIR=${BUILD_DIR:-$here/build} "$here/scripts/build.sh" -DSHELL_WERROR=ON -DSHELL_BUILD_TESTS=ON
cd "${BUILD_DIR:-$here/build}"
status=0
ctest --output-on-failure -j "$(nproc)" "$@" || status=$?
# Passing tests' output is not shown; their slow steps are, to tell a slow run from a stuck one.
grep -hE '^(\[slow wait\]|desktop:)' Testing/Temporary/LastTest*.log 2>/dev/null || true
exit $status
