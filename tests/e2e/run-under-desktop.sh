#!/usr/bin/env bash
# Runs a command on a private desktop: a private D-Bus session with an unlocked keyring, an Xvfb
# display, and a window manager (so maximise, move and focus mean what they mean on a desktop),
# in a network namespace of its own (tests/support/own-network.sh).
#
# The desktop's daemons get a private home and runtime folder, set before the bus starts, so that
# the services it activates (the keyring, the accessibility bus) keep their files and sockets
# there rather than in folders that desktops running side by side would share. Steps that take
# longer than usual are reported, so that a slow run shows where its time went.
set -euo pipefail

# Waits up to $2 seconds for command $1 to succeed.
wait_for() {
  local deadline=$((SECONDS + $2))
  until eval "$1"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

if [ "${1:-}" = "--inner" ]; then
  shift
  # The server picks a free display number itself, so desktops never race for one.
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$XDG_RUNTIME_DIR/display" 2>"$XDG_RUNTIME_DIR/xvfb.log" &
  xvfb=$! wm=
  trap 'kill $xvfb $wm 2>/dev/null' EXIT
  DISPLAY=
  if ! wait_for '[ -s "$XDG_RUNTIME_DIR/display" ] && export DISPLAY=":$(head -n1 "$XDG_RUNTIME_DIR/display")" &&
                 xprop -root >/dev/null 2>&1' 30; then
    echo "desktop: Xvfb did not start (display '$DISPLAY'):" >&2
    cat "$XDG_RUNTIME_DIR/xvfb.log" >&2
    exit 1
  fi

  # The window manager owns the screen once it sets _NET_SUPPORTING_WM_CHECK. One that gave up
  # early is started again.
  wm_ready() {
    if [ -z "$wm" ] || ! kill -0 "$wm" 2>/dev/null; then
      openbox --sm-disable >>"$XDG_RUNTIME_DIR/openbox.log" 2>&1 &
      wm=$!
    fi
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"
  }
  if ! wait_for wm_ready 30; then
    echo "desktop: the window manager did not start:" >&2
    cat "$XDG_RUNTIME_DIR/openbox.log" >&2
    exit 1
  fi
  [ "$SECONDS" -le 2 ] || echo "desktop: display and window manager took ${SECONDS} s" >&2

  eval "$(printf 'test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  [ "$SECONDS" -le 3 ] || echo "desktop: ready after ${SECONDS} s" >&2
  set +e
  "$@"
  exit $?
fi

XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR HOME="$XDG_RUNTIME_DIR/home"
mkdir -p "$HOME"
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
# npm's tools find no registry in there: they take what the build tree has without asking first.
export npm_config_prefer_offline=true
set +e
"$(dirname "$0")/../support/own-network.sh" dbus-run-session -- "$0" --inner "$@"
