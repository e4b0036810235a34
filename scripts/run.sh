#!/usr/bin/env bash
# Sets up a fresh machine and runs Kestrow: installs the packages, builds everything, starts a local
# kestrow-server on loopback with a demo account, and starts Kestrow importing the demo setup file,
# so this computer comes online in the demo account. Stops the server again when Kestrow quits.
#   KESTROW_DEMO_DIR   where the demo server keeps its configuration and database
#                      (default: $XDG_DATA_HOME/kestrow-demo)
#   KESTROW_DEMO_PORT  the server's port on 127.0.0.1 (default 8443)
#   KESTROW_RUN_BUILT=1  skip installing packages and building: use what is already built
#   KESTROW_BUILD_DIR  the build folder (default build)
# Started again while the demo runs, it shows the running demo's window.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${KESTROW_BUILD_DIR:-build}"

if [ "${KESTROW_RUN_BUILT:-}" != 1 ]; then
  bash scripts/install-deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --parallel "$(nproc)"
fi
bash scripts/install-desktop.sh "$build/app/Kestrow"

server="$build/server/kestrow-server"
demo="${KESTROW_DEMO_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/kestrow-demo}"
port="${KESTROW_DEMO_PORT:-8443}"
config="$demo/config.json"
mkdir -p "$demo"
chmod 0700 "$demo"

if [ ! -f "$config" ]; then
  "$server" init-config "$config" >/dev/null
  # Loopback only, on the chosen port: plain ws:// is allowed there.
  tmp=$(mktemp "$demo/config.XXXXXX")
  sed -e "s/\"listenPort\": [0-9]*/\"listenPort\": $port/" \
      -e "s#\"publicUrl\": \"[^\"]*\"#\"publicUrl\": \"ws://127.0.0.1:$port/ws\"#" "$config" >"$tmp"
  mv "$tmp" "$config"
  "$server" --config "$config" create-account Demo >/dev/null
  "$server" --config "$config" create-access-key Demo "$demo/demo.kestrow" >/dev/null
  echo "run: demo account created; its setup file is $demo/demo.kestrow"
fi

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }

# A run of this script that is still going owns the demo.
running="$demo/run.pid"
if [ -f "$running" ] && grep -qa run.sh "/proc/$(cat "$running")/cmdline" 2>/dev/null; then
  echo "run: the demo is already running; showing its window"
  # A second start of the demo profile hands over to the running one, which shows its window.
  exec env KESTROW_PROFILE=demo "$build/app/Kestrow"
fi
if port_open; then
  echo "run: port $port is in use by another program; set KESTROW_DEMO_PORT to another port" >&2
  exit 1
fi
echo $$ >"$running"

"$server" --config "$config" serve &
server_pid=$!
xvfb_pid=""
cleanup() {
  rm -f "$running"
  kill "$server_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

for _ in $(seq 100); do
  port_open && break
  kill -0 "$server_pid" 2>/dev/null || { echo "run: kestrow-server did not start (see its log above)" >&2; exit 1; }
  sleep 0.1
done

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # No desktop here: give Kestrow a virtual screen so it still runs.
  Xvfb :77 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=:77
  echo "run: no desktop found; Kestrow runs on the virtual display :77"
fi

echo "run: server on ws://127.0.0.1:$port/ws; starting Kestrow (profile \"demo\")"
# Once the demo profile is set up for this server it just starts; importing again would leave
# one more copy of the access key in the Trash each time.
prefs="${XDG_CONFIG_HOME:-$HOME/.config}/com.marlix.kestrow.app.demo.conf"
key="${XDG_DATA_HOME:-$HOME/.local/share}/com.marlix.kestrow.app.demo/accessKey"
if grep -qxF "serverURL=ws://127.0.0.1:$port/ws" "$prefs" 2>/dev/null && [ -s "$key" ]; then
  KESTROW_PROFILE=demo "$build/app/Kestrow"
else
  # Importing moves a setup file to the Trash, so Kestrow gets a copy of the demo one.
  copy=$(mktemp -d)/demo.kestrow
  cp "$demo/demo.kestrow" "$copy"
  KESTROW_PROFILE=demo "$build/app/Kestrow" --import "$copy"
fi
