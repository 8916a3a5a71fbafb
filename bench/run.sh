#!/usr/bin/env bash
# Builds and runs the benchmarks on a private virtual desktop; prints ratios against baselines
# measured in the same run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
BUILD_DIR=$build "$here/scripts/build.sh" -DSHELL_BUILD_TESTS=ON -DSHELL_BUILD_BENCH=ON
"$here/tests/e2e/run-under-desktop.sh" "$build/bin/transport_bench"
"$here/tests/e2e/run-under-desktop.sh" "$build/bin/memory_bench"
"$here/tests/e2e/run-under-desktop.sh" "$build/bin/asset_bench"
"$here/tests/e2e/run-under-desktop.sh" "$build/bin/relay_bench"
"$here/tests/e2e/run-under-desktop.sh" "$build/bin/ending_bench"
"$here/tests/e2e/run-under-desktop.sh" "$build/bin/account_bench"
"$build/bin/updates_bench"
# Start-up of the packaged program: the .deb is built first.
package_dir=$build/bench-package
rm -rf "$package_dir"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$package_dir" >/dev/null
"$here/tests/e2e/run-under-desktop.sh" "$build/bin/startup_bench" "$package_dir"/*.deb
# Windows opening in the suite edition, which is a build of its own.
suite_build=${SUITE_BUILD_DIR:-$here/build-suite}
BUILD_DIR=$suite_build "$here/scripts/build.sh" -DSHELL_EDITION=suite -DSHELL_BUILD_TESTS=ON -DSHELL_BUILD_BENCH=ON
"$here/tests/e2e/run-under-desktop.sh" "$suite_build/bin/window_bench"
"$here/tests/e2e/run-under-desktop.sh" "$suite_build/bin/further_window_bench"
