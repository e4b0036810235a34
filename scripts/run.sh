#!/usr/bin/env bash
# Sets up a fresh machine and shows Kestrow at work: installs the packages, builds everything,
# starts a local kestrow-server on loopback with a demo account, then starts two Kestrow instances
# in that account: "Demo host" on a virtual display of its own with a moving picture on it, and a
# viewer on this desktop (on a second virtual display when there is none) whose session window
# opens onto the host. Stops everything again when the viewer's Kestrow quits.
#   KESTROW_DEMO_DIR   where the demo server keeps its configuration and database
#                      (default: $XDG_DATA_HOME/kestrow-demo)
#   KESTROW_DEMO_PORT  the server's port on 127.0.0.1 (default 8443)
#   KESTROW_DEMO_DISPLAY  the first X display number tried for a virtual display (default 77)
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
pids=($!)
cleanup() { # the last started first: the programs before their X servers and the server
  rm -f "$running"
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait "${pids[@]}" 2>/dev/null || true # gone before this script is: nothing writes after it ended
}
trap cleanup EXIT

for _ in $(seq 100); do
  port_open && break
  kill -0 "${pids[0]}" 2>/dev/null || { echo "run: kestrow-server did not start (see its log above)" >&2; exit 1; }
  sleep 0.1
done

# Starts Xvfb on the first free display from :$KESTROW_DEMO_DISPLAY and sets `virtual` to its name.
start_virtual_display() {
  local n=${KESTROW_DEMO_DISPLAY:-77}
  while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 "$1" -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  virtual=":$n"
  for _ in $(seq 100); do xdpyinfo -display "$virtual" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "run: Xvfb did not start on $virtual" >&2
  exit 1
}

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # No desktop here: the viewer gets a virtual screen too, so it still runs.
  start_virtual_display 1920x1080x24
  export DISPLAY=$virtual
  echo "run: no desktop found; the viewer runs on the virtual display $DISPLAY"
fi
viewer_display=$DISPLAY
start_virtual_display 1280x720x24
host_display=$virtual

# The host lets the viewer in without a prompt: it pairs the viewer's profile and gives it the key
# of a fresh random unattended password.
host_id=$("$build/tools/kestrow-demo" pair demo-host demo "Demo host")

# Once a profile is set up for this server it just starts; importing again would leave one more
# copy of the access key in the Trash each time. Importing moves a setup file to the Trash, so
# each instance gets a copy of the demo one.
copies=$(mktemp -d)
import_args() { # PROFILE NAME: the --import arguments that profile still needs
  local prefs="${XDG_CONFIG_HOME:-$HOME/.config}/com.marlix.kestrow.app.$1.conf"
  local key="${XDG_DATA_HOME:-$HOME/.local/share}/com.marlix.kestrow.app.$1/accessKey"
  if grep -qxF "serverURL=ws://127.0.0.1:$port/ws" "$prefs" 2>/dev/null && [ -s "$key" ]; then
    return
  fi
  cp "$demo/demo.kestrow" "$copies/$2.kestrow"
  printf '%s\n' --import "$copies/$2.kestrow"
}
mapfile -t host_import < <(import_args demo-host host)
mapfile -t viewer_import < <(import_args demo viewer)
echo "run: server on ws://127.0.0.1:$port/ws"

DISPLAY=$host_display "$build/tools/kestrow-demo" picture &
pids+=($!)
echo "run: \"Demo host\" (profile \"demo-host\", device $host_id) hosts the virtual display $host_display"
DISPLAY=$host_display KESTROW_PROFILE=demo-host "$build/app/Kestrow" --no-window "${host_import[@]}" &
pids+=($!)

echo "run: the viewer (profile \"demo\") opens \"Demo host\" on $viewer_display; quit it to stop the demo"
DISPLAY=$viewer_display KESTROW_PROFILE=demo KESTROW_DEMO_OPEN=$host_id "$build/app/Kestrow" "${viewer_import[@]}"
