#!/usr/bin/env bash
# Installs every Debian package Kestrow needs to build, run and test. Safe to run again.
set -euo pipefail

packages=(
  # toolchain and test frameworks
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  # Qt: event loop, widgets, WebSockets, HTTP server
  qt6-base-dev qt6-base-dev-tools qt6-websockets-dev qt6-httpserver-dev
  libqt6svg6 qt6-qpa-plugins
  # cryptography, secrets
  libssl-dev openssl libsecret-1-dev libglib2.0-dev gnome-keyring dbus dbus-x11
  # media: WebRTC on GStreamer, pixels, sound
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-nice gstreamer1.0-tools
  libnice-dev libyuv-dev libopus-dev libpulse-dev pulseaudio pulseaudio-utils
  # X11: capture, damage, input, monitors, and a headless server
  libx11-dev libxcb1-dev libxext-dev libxtst-dev libxdamage-dev libxrandr-dev libxfixes-dev libxss-dev
  xvfb x11-xserver-utils x11-utils xauth nftables
  # Wayland: screen-cast portal and PipeWire, virtual input, and a headless desktop for the tests
  libwayland-dev libwayland-bin wayland-protocols libxkbcommon-dev libpipewire-0.3-dev
  sway xdg-desktop-portal xdg-desktop-portal-wlr pipewire pipewire-bin wireplumber fuse3
  gstreamer1.0-pipewire grim pipewire-pulse
  # server storage, archives, TURN relay
  libsqlite3-dev sqlite3 zip unzip coturn
  # the checked builds and the fuzzers (llvm-16: the symbolizer their reports and suppressions need)
  clang-16 libfuzzer-16-dev libclang-rt-16-dev llvm-16
  # server network loop (Asio and Beast, header-only)
  libboost1.81-dev
  # a cluster of servers: the shared store and the relay between servers
  libpq-dev postgresql nats-server libnats-dev
  # a font, so windows show text on a machine that has none yet
  fonts-dejavu-core
  # desktop integration, test helpers
  desktop-file-utils shared-mime-info xdg-utils iproute2 procps curl sox
  # network faults for the peer link's network benchmark: loss, delay, bandwidth
  nftables vde2 iputils-ping
  # a system tray on the test X server, for the status item
  trayer
  # a browser as the peer link's viewer in the network test (driven by playwright-core from npm)
  chromium nodejs
)

export DEBIAN_FRONTEND=noninteractive
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Debian's nodejs comes without npm, which is a package of its own there; a nodejs that brings its
# own npm conflicts with that package, so it is asked for only when there is no npm at all.
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
else
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser test's npm packages, exactly as its package-lock.json pins them (again only when the
# installed version differs). No browser is fetched: the test drives Debian's /usr/bin/chromium.
browser_test="$(cd "$(dirname "$0")/../tests/peer/browser" && pwd)"
locked=$(node -p "require('$browser_test/package-lock.json').packages['node_modules/playwright-core'].version")
installed=$(node -p "try { require('$browser_test/node_modules/playwright-core/package.json').version } catch { '' }")
if [ "$locked" != "$installed" ]; then
  (cd "$browser_test" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
