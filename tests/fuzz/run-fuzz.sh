#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# straight from the sources they exercise, then runs them all at once, each for the given number
# of seconds on a copy of its seed corpus.
#
#   run-fuzz.sh SECONDS [BUILD_DIR]
#
# BUILD_DIR is a CMake build tree: its generated headers are used and the fuzz build lives in it,
# so a second run recompiles only what changed. Without it everything happens in a temporary
# directory. Exits 77 when clang++ or libFuzzer is missing, non-zero when a target fails.
set -euo pipefail

seconds=${1:?usage: run-fuzz.sh SECONDS [BUILD_DIR]}
build_dir=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
targets=(args_fuzz grants_fuzz cloud_fuzz request_fuzz wire_fuzz http_head_fuzz)
# What the targets need from the shell: argument decoding, JSON, paths, text, grants, dialog opts,
# the cloud proxy's checks, the control endpoint's request checks, the decoding of what web
# processes send, the HTTP client's reading of answers.
sources=(
  src/base/args.cpp src/base/blob.cpp src/base/fd.cpp src/base/json.cpp src/base/library.cpp src/base/paths.cpp
  src/base/result.cpp src/base/state_file.cpp src/base/text.cpp src/base/url.cpp src/base/worker_pool.cpp
  src/base/write_atomic.cpp src/files/beneath.cpp src/files/file_commands.cpp src/files/grants.cpp
  src/account/cloud.cpp src/control/refusal_log.cpp src/control/request.cpp src/control/sessions.cpp
  src/control/token.cpp src/net/http.cpp src/platform/transport/call_decoding.cpp src/base/gerror.cpp
)

CXX=${FUZZ_CXX:-clang++}
if ! command -v "$CXX" >/dev/null 2>&1; then
  echo "run-fuzz.sh: $CXX not found; install clang to fuzz" >&2
  exit 77
fi

if [ -n "$build_dir" ]; then
  work=$(cd "$build_dir" && pwd)/tests/fuzz/work
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/obj" "$work/include/base"

if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
  "$CXX" -x c++ -fsanitize=fuzzer -o "$work/probe" - >/dev/null 2>&1; then
  echo "run-fuzz.sh: $CXX cannot link libFuzzer" >&2
  exit 77
fi

# The build settings header: the build tree's when there is one, else one with placeholder values.
if [ -n "$build_dir" ] && [ -f "$build_dir/src/base/generated/base/build_settings.h" ]; then
  include_generated=$build_dir/src/base/generated
else
  sed -e 's/@SHELL_PRODUCT_NAME@/Fuzz/' -e 's/@SHELL_VERSION@/0.0.0/' -e 's/@SHELL_APP_ID@/app.fuzz.Fuzz/' \
      -e 's/@SHELL_SCHEME@/fuzz/' -e 's|@SHELL_SERVICE_BASE_URL@|https://fuzz.invalid|' \
      -e 's|@SHELL_SERVICE_TOKEN_PREFIX@|fuz_|' \
      -e 's|@CMAKE_BINARY_DIR@|/nonexistent|' "$root/src/base/build_settings.h.in" >"$work/include/base/build_settings.h.tmp"
  cmp -s "$work/include/base/build_settings.h.tmp" "$work/include/base/build_settings.h" ||
    mv "$work/include/base/build_settings.h.tmp" "$work/include/base/build_settings.h"
  include_generated=$work/include
fi

read -r -a glib_cflags <<<"$(pkg-config --cflags gio-unix-2.0 libsodium)"
read -r -a glib_libs <<<"$(pkg-config --libs gio-unix-2.0 libsodium)"
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
cflags=("${flags[@]}" -I"$root/src" -I"$include_generated" "${glib_cflags[@]}")

# An object is rebuilt when it is missing, when the flags changed, or when a file it was compiled
# from (as its dependency file lists them) is newer.
stamp=$work/obj/flags
[ "$(cat "$stamp" 2>/dev/null)" = "$CXX ${cflags[*]}" ] || rm -f "$work"/obj/*.o
echo "$CXX ${cflags[*]}" >"$stamp"
stale() {
  local obj=$1 dep=${1%.o}.d
  [ -f "$obj" ] && [ -f "$dep" ] || return 0
  local f
  for f in $(sed -e 's/^[^:]*://' -e 's/\\$//' "$dep"); do
    [ "$f" -nt "$obj" ] && return 0
  done
  return 1
}
compile() {
  local src=$1 obj=$2
  stale "$obj" || return 0
  "$CXX" "${cflags[@]}" -MMD -c "$src" -o "$obj"
}

# Compiles in parallel, as many at a time as there are processors.
max_jobs=$(nproc 2>/dev/null || echo 2)
running=0
failed=0
objects=()
for s in "${sources[@]}" "${targets[@]/#/tests/fuzz/}"; do
  s=${s%.cpp}.cpp
  obj=$work/obj/$(echo "${s%.cpp}" | tr / _).o
  if [ $running -ge "$max_jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  compile "$root/$s" "$obj" &
  running=$((running + 1))
  case $s in tests/fuzz/*) ;; *) objects+=("$obj") ;; esac
done
while [ $running -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
[ $failed -eq 0 ] || { echo "run-fuzz.sh: compilation failed" >&2; exit 1; }

# Linked, then run side by side: each target is one process on one core.
for t in "${targets[@]}"; do
  "$CXX" "${flags[@]}" "$work/obj/tests_fuzz_$t.o" "${objects[@]}" "${glib_libs[@]}" -o "$work/$t"
done
echo "== ${targets[*]}: ${seconds}s each, side by side"
pids=()
for t in "${targets[@]}"; do
  corpus=$work/corpus-$t
  rm -rf "$corpus" "$work/artifacts-$t"
  mkdir -p "$corpus" "$work/artifacts-$t"
  cp "$here/corpus/$t"/* "$corpus"/
  "$work/$t" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -print_final_stats=1 \
    -dict="$here/$t.dict" -artifact_prefix="$work/artifacts-$t/" "$corpus" 2>"$work/$t.log" &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if ! wait "${pids[$i]}"; then
    status=1
    echo "run-fuzz.sh: $t failed; the input is in $work/artifacts-$t/, the end of its log:" >&2
    tail -n 60 "$work/$t.log" >&2
  else
    echo "== $t"
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$work/$t.log" || true
  fi
done
exit $status
