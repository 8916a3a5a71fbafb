#!/usr/bin/env bash
# Installs what is missing, builds, and runs the shell on the bundled demo application, or with
# --suite on the suite edition's demo (the Orrery hub and two application windows).
# Without a display it runs on a virtual one and saves a screenshot every few seconds.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
demo=$here/demo/app
if [ "${1:-}" = "--suite" ]; then
  demo=$here/demo/suite/app
  shift
fi
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" -DSHELL_BUILD_TESTS=OFF -DSHELL_BUILD_BENCH=OFF
build=${BUILD_DIR:-$here/build}
export TESSARIN_DESKTOP_ROOT="$demo"
shell="$build/bin/$(tr '[:upper:]' '[:lower:]' <<<"${SHELL_PRODUCT:-Glimmerstave}")"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$shell" "$@"
fi

shot="$build/demo-screenshot.png"
echo "No display here: the demo runs on a virtual screen."
echo "A screenshot of it is saved to $shot every 5 seconds. Press Ctrl+C to stop."
exec xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
  openbox --sm-disable >/dev/null 2>&1 &
  "$0" "${@:2}" &
  app=$!
  trap "kill $app 2>/dev/null" INT TERM
  while kill -0 $app 2>/dev/null; do sleep 5; import -window root "$1" 2>/dev/null || true; done
' "$shell" "$shot" "$@"
