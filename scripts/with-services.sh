#!/usr/bin/env bash
# Runs a command with the desktop services Kestrow's tests need, all private to this run:
# an X server (Xvfb), a PulseAudio server with a null sink, and an unlocked Secret Service
# (gnome-keyring) on a private D-Bus session bus. Everything is stopped again afterwards.
# Usage: scripts/with-services.sh COMMAND [ARGS...]
set -euo pipefail

if [ -z "${KESTROW_SERVICES_BUS:-}" ]; then
  # Re-enter inside a private session bus.
  export KESTROW_SERVICES_BUS=1
  exec dbus-run-session -- "$0" "$@"
fi

work=$(mktemp -d /tmp/kestrow-services.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Private per-user folders: the run never touches the user's own settings, secrets or logs.
export XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
  XDG_STATE_HOME="$work/state" XDG_CACHE_HOME="$work/cache"
mkdir -m 0700 -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME"

wait_for() { # tries a command for up to 10 s
  for _ in $(seq 100); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "with-services: timed out waiting for: $*" >&2
  return 1
}

# X server: a large root so several monitors fit side by side. -noreset: by default the server
# resets whenever its last client leaves and refuses connections meanwhile, so on a machine with
# few cores, where X tests come one after another, a test that connects at that moment fails.
display_number=$(( 90 + RANDOM % 400 ))
while [ -e "/tmp/.X11-unix/X$display_number" ]; do display_number=$((display_number + 1)); done
Xvfb ":$display_number" -screen 0 5760x1440x24 -nolisten tcp -noreset +extension RANDR +extension DAMAGE \
  +extension XFIXES +extension XTEST +extension MIT-SHM >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=":$display_number"
# The X desktop is the one under test, even when started from a Wayland session.
unset WAYLAND_DISPLAY XDG_SESSION_TYPE
wait_for xdpyinfo

# Sound server with a null sink, whose monitor is the capture source.
pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n \
  --load="module-native-protocol-unix" \
  --load="module-null-sink sink_name=kestrow_null sink_properties=device.description=KestrowNull" \
  >"$work/pulse.log" 2>&1 &
pids+=($!)
wait_for pactl info
pactl set-default-sink kestrow_null
# Named explicitly, so a test that points XDG_RUNTIME_DIR elsewhere still finds the server.
export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"

# Secret Service, unlocked with a throwaway password.
eval "$(printf 'kestrow-test' | gnome-keyring-daemon --unlock --components=secrets --daemonize)"
export GNOME_KEYRING_CONTROL
[ -n "${GNOME_KEYRING_PID:-}" ] && pids+=("$GNOME_KEYRING_PID")

export KESTROW_TEST_SERVICES=1
set +e
"$@"
status=$?
set -e
exit $status
