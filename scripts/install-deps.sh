#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build the shell, run its tests and show the demo.
# Idempotent; needs root (uses sudo when it is not root and sudo exists).
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config git gettext ccache
  libwebkit2gtk-4.1-dev libgtk-3-dev libsecret-1-dev libcurl4-openssl-dev
  libmicrohttpd-dev nlohmann-json3-dev libsodium-dev
  # the web processes' sandbox (the engine starts them through these)
  bubblewrap xdg-dbus-proxy
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev clang-format
  xvfb xauth openbox xdotool xclip imagemagick x11-utils
  # the accessibility bus and a screen reader's listener in the tests (AT-SPI from Python)
  at-spi2-core gir1.2-atspi-2.0 python3-gi libatspi2.0-dev
  dbus dbus-x11 gnome-keyring libsecret-tools minisign
  desktop-file-utils shared-mime-info
  # icons, packages and their checks, the Wayland test desktop
  librsvg2-bin file rpm lintian appstream weston devscripts
  # the HTTPS stand-in server, the CONNECT proxy and the test authority
  python3 openssl curl
  # the official MCP client of the suite tests, from npm
  nodejs
  # media elements in the pages under test (WAV)
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  # MiniBrowser, the start-up benchmark's yardstick over file://
  libwebkit2gtk-4.1-0
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Debian's nodejs comes without npm; a Node.js from elsewhere may bring its own.
command -v npm >/dev/null || missing+=(npm)
[ ${#missing[@]} -eq 0 ] && exit 0

run() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
export DEBIAN_FRONTEND=noninteractive
run apt-get update
run apt-get install -y --no-install-recommends "${missing[@]}"
