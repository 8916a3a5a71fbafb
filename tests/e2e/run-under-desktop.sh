#!/usr/bin/env bash
# Runs a command on a private desktop: a private D-Bus session with an unlocked keyring, an Xvfb
# display, and a window manager (so maximise, move and focus mean what they mean on a desktop).
set -euo pipefail
if [ "${1:-}" = "--inner" ]; then
  shift
  export XDG_RUNTIME_DIR
  XDG_RUNTIME_DIR=$(mktemp -d)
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
  kill "$wm" 2>/dev/null
  exit $status
fi
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$0" --inner "$@"
