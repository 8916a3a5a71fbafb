#!/usr/bin/env bash
# Runs a command in a network namespace of its own that has only loopback, and with a folder of
# its own for X servers' sockets, so that the fixed ports the tests use (the assistants'
# endpoint's 47615 among them) never meet those of another program on this machine, another copy
# of this one included. Making one needs root, as the set-up and CI have; elsewhere the command
# runs in the machine's network and says so.
set -euo pipefail
if [ "${1:-}" = "--inside" ]; then
  shift
  ip link set lo up
  # X servers' sockets, in a folder of this namespace's own: in its own network namespace every
  # test desktop's X server takes display :0 (the abstract socket is per namespace), and the one
  # socket file in /tmp/.X11-unix, which the engine's sandboxed web processes connect through,
  # would belong to whichever server bound it last.
  mkdir -p /tmp/.X11-unix
  mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix ||
    echo "tests: the X servers' sockets stay in the machine's /tmp/.X11-unix" >&2
  # The X servers write their compiled keymaps there, named for the display: servers of several
  # namespaces, each on its own :0, would write over each other's ("XKB: Failed to compile keymap").
  if [ -d /var/lib/xkb ]; then
    mount -t tmpfs tmpfs /var/lib/xkb || echo "tests: X servers share the machine's /var/lib/xkb" >&2
  fi
  exec "$@"
fi
if [ "$(id -u)" -eq 0 ] && unshare --net --mount true 2>/dev/null; then
  exec unshare --net --mount -- "$0" --inside "$@"
fi
echo "tests: no network namespace of their own (that needs root): ports are the machine's" >&2
exec "$@"
