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
# With SHELL_TEST_SANITIZED=1, the unit tier runs again under AddressSanitizer and
# UndefinedBehaviorSanitizer, in a build of its own beside this one. Not by default: from a cold
# compiler cache it adds about 7.5 minutes on a 15-core machine (6 to build, 1 to run), about 3
# with a warm one.
if [ "${SHELL_TEST_SANITIZED:-}" = 1 ]; then
  sanitized=${SANITIZED_BUILD_DIR:-$(pwd)-sanitize}
  cmake -S "$here" -B "$sanitized" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSHELL_SANITIZE=address,undefined \
    -DSHELL_BUILD_TESTS=ON -DSHELL_BUILD_BENCH=OFF >/dev/null
  cmake --build "$sanitized" --target unit_tests -j "$(nproc)"
  # The format and the installed layout are the same in any build.
  ctest --test-dir "$sanitized" -L unit -E '^(formatting|desktop_integration)$' --output-on-failure \
    -j "$(nproc)" || status=$?
fi
exit $status
