#!/usr/bin/env bash
# Sets up a fresh machine and runs Kestrow: installs the packages, builds everything, starts a local
# kestrow-server on loopback with a demo account, and starts Kestrow importing the demo setup file,
# so this computer comes online in the demo account. Stops the server again when Kestrow quits.
#   KESTROW_DEMO_DIR   where the demo server keeps its configuration and database
#                      (default: $XDG_DATA_HOME/kestrow-demo)
#   KESTROW_DEMO_PORT  the server's port on 127.0.0.1 (default 8443)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --parallel "$(nproc)"
bash scripts/install-desktop.sh build/app/Kestrow

server=build/server/kestrow-server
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

"$server" --config "$config" serve &
server_pid=$!
xvfb_pid=""
cleanup() {
  kill "$server_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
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

# Importing moves a setup file to the Trash, so Kestrow gets a copy of the demo one.
copy=$(mktemp -d)/demo.kestrow
cp "$demo/demo.kestrow" "$copy"
echo "run: server on ws://127.0.0.1:$port/ws; starting Kestrow (profile \"demo\")"
KESTROW_PROFILE=demo build/app/Kestrow --import "$copy"
