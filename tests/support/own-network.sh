#!/usr/bin/env bash
# Runs a command in a network namespace of its own that has only loopback, so that the fixed
# ports the tests use (the assistants' endpoint's 47615 among them) never meet those of another
# program on this machine, another copy of this one included. Making one needs root, as the
# set-up and CI have; elsewhere the command runs in the machine's network and says so.
set -euo pipefail
if [ "${1:-}" = "--inside" ]; then
  shift
  ip link set lo up
  exec "$@"
fi
if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  exec unshare --net -- "$0" --inside "$@"
fi
echo "tests: no network namespace of their own (that needs root): ports are the machine's" >&2
exec "$@"
