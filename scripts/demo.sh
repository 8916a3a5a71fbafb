#!/usr/bin/env bash
# Installs what is missing, builds, and runs the shell on the bundled demo application, or with
# --suite on the suite edition's demo (the Orrery hub and two application windows).
# Without a display it runs on a virtual one and saves a screenshot every few seconds.
#
#   ./scripts/demo.sh                  the demo alone (sign-in reaches for the real service)
#   ./scripts/demo.sh --with-service   the demo against a local stand-in of the web service
#   ./scripts/demo.sh --suite          the suite edition's demo (may be combined with the above)
#
# With --with-service the whole sign-in can be walked on this machine: a stand-in service
# (tests/support/standin.py) answers on 127.0.0.1 with a certificate for the service's host from
# a throw-away authority, and a small CONNECT proxy sends the service's host to it. The shell
# reaches it the way a person behind a company proxy reaches the real service (HTTPS_PROXY, and
# SSL_CERT_FILE to trust the authority). In the demo, open the account card's "Sign in…", press
# "Get a code": the stand-in approves every code by itself after 5 seconds (your browser may
# open the service's device page; it cannot load here, which does not matter). The cloud card
# then lists and saves objects, kept in the stand-in's memory.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
demo=$here/demo/app
with_service=
while [ $# -gt 0 ]; do
  case "$1" in
    --suite) demo=$here/demo/suite/app ;;
    --with-service) with_service=1 ;;
    *) break ;;
  esac
  shift
done
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" -DSHELL_BUILD_TESTS=OFF -DSHELL_BUILD_BENCH=OFF
build=${BUILD_DIR:-$here/build}
export TESSARIN_DESKTOP_ROOT="$demo"
shell="$build/bin/$(tr '[:upper:]' '[:lower:]' <<<"${SHELL_PRODUCT:-Glimmerstave}")"

if [ -n "$with_service" ]; then
  base_url=$(sed -n 's/^SHELL_SERVICE_BASE_URL:STRING=//p' "$build/CMakeCache.txt")
  host=${base_url#*://}
  work=$(mktemp -d)
  "$here/tests/support/make-cert.sh" "$work" "$host"
  python3 "$here/tests/support/standin.py" --service --approve-after 5 --cert "$work/server.pem" \
    --key "$work/server.key" --port-file "$work/ports.json" &
  standin=$!
  until [ -s "$work/ports.json" ]; do sleep 0.1; done
  port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["https"])' "$work/ports.json")
  python3 "$here/tests/support/connect_proxy.py" --map "$host:443=127.0.0.1:$port" --port-file "$work/proxy.port" &
  proxy=$!
  until [ -s "$work/proxy.port" ]; do sleep 0.1; done
  trap 'kill $standin $proxy 2>/dev/null; rm -rf "$work"' EXIT
  export HTTPS_PROXY="http://127.0.0.1:$(cat "$work/proxy.port")" SSL_CERT_FILE="$work/ca.pem" NO_PROXY=127.0.0.1,localhost
  unset ALL_PROXY all_proxy
  echo "Stand-in service for $host on 127.0.0.1:$port, reached through the proxy $HTTPS_PROXY."
fi

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  "$shell" "$@"
  exit $?
fi

shot="$build/demo-screenshot.png"
echo "No display here: the demo runs on a virtual screen, with a private keyring."
echo "A screenshot of it is saved to $shot every 5 seconds. Press Ctrl+C to stop."
# The keyring lives in a folder of its own, so the demo never touches a keyring of yours. It is
# kept between runs (under your cache folder), so what the demo keeps there lasts as it would on a
# desktop: the assistants' token, for one.
DEMO_KEYRINGS=${XDG_CACHE_HOME:-$HOME/.cache}/tessarin-demo/keyrings
mkdir -p "$DEMO_KEYRINGS"
chmod 700 "$DEMO_KEYRINGS"
DEMO_KEYRINGS=$DEMO_KEYRINGS dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
  eval "$(printf demo | XDG_DATA_HOME=$DEMO_KEYRINGS gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  openbox --sm-disable >/dev/null 2>&1 &
  "$0" "${@:2}" &
  app=$!
  trap "kill $app 2>/dev/null" INT TERM
  while kill -0 $app 2>/dev/null; do sleep 5; import -window root "$1" 2>/dev/null || true; done
' "$shell" "$shot" "$@"
