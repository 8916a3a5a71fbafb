#!/usr/bin/env bash
# Runs a command on a private desktop: a private D-Bus session with an unlocked keyring, an Xvfb
# display, and a window manager (so maximise, move and focus mean what they mean on a desktop).
#
# Everything the session starts lives in a private runtime folder, set before the bus starts so
# that services it activates (the accessibility bus among them) put their sockets there rather
# than in a folder that tests running side by side would share.
set -euo pipefail
if [ "${1:-}" = "--inner" ]; then
  shift
  # The server picks a free display number itself, so desktops started side by side never race
  # for one.
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$XDG_RUNTIME_DIR/display" 2>/dev/null &
  xvfb=$!
  for _ in $(seq 200); do
    [ -s "$XDG_RUNTIME_DIR/display" ] && break
    sleep 0.05
  done
  DISPLAY=":$(head -n1 "$XDG_RUNTIME_DIR/display")"
  export DISPLAY
  openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
  # The window manager owns the screen once it sets _NET_SUPPORTING_WM_CHECK.
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.05
  done
  eval "$(printf 'test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  set +e
  "$@"
  status=$?
  kill "$wm" "$xvfb" 2>/dev/null
  exit $status
fi
XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
set +e
dbus-run-session -- "$0" --inner "$@"
