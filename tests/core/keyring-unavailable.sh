#!/usr/bin/env bash
# kestrow-identity against a Secret Service it cannot use: no session bus at all, a real
# gnome-keyring that is locked (the unlock prompt cannot be shown, so it ends dismissed), and one
# with no keyring to store in (the "new keyring" prompt dismissed). Each time it must fail with a
# message rather than make up a new device identity, and the stored identity must survive.
# Usage: keyring-unavailable.sh PATH/TO/kestrow-identity
set -euo pipefail
identity=$1

if [ -z "${KESTROW_KEYRING_BUS:-}" ]; then
  # No display, also for the prompter the bus starts on demand: every prompt ends dismissed.
  unset DISPLAY WAYLAND_DISPLAY
  export KESTROW_KEYRING_BUS=1
  exec dbus-run-session -- "$(readlink -f "$0")" "$@"
fi

work=$(mktemp -d /tmp/kestrow-keyring.XXXXXX)
GNOME_KEYRING_PID=
cleanup() {
  [ -n "$GNOME_KEYRING_PID" ] && kill "$GNOME_KEYRING_PID" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" \
  XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 0700 -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
unset KESTROW_PROFILE

fail() { echo "FAIL: $*" >&2; exit 1; }

start_keyring() { # unlocked with the same password each time, so it reopens what it stored
  eval "$(printf 'kestrow-test' | gnome-keyring-daemon --unlock --components=secrets --daemonize)"
  for _ in $(seq 100); do
    # The daemon forks away: its id is asked of the bus.
    GNOME_KEYRING_PID=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets 2>/dev/null \
      | sed -nE 's/.*uint32 ([0-9]+).*/\1/p') && [ -n "$GNOME_KEYRING_PID" ] && return 0
    sleep 0.1
  done
  fail "gnome-keyring did not start"
}

stop_keyring() {
  kill "$GNOME_KEYRING_PID"
  while kill -0 "$GNOME_KEYRING_PID" 2>/dev/null; do sleep 0.1; done
  GNOME_KEYRING_PID=
}

secrets_call() { # OBJECT METHOD ARGS...
  gdbus call --session --dest org.freedesktop.secrets --object-path "$1" --method "$2" "${@:3}" >/dev/null
}

# Two starts: both fail with the message, neither prints an id.
expect_unavailable() { # WHAT [ENV...]
  local what=$1 out
  shift
  for start in 1 2; do
    if out=$(env "$@" "$identity" 2>"$work/err"); then fail "$what: start $start made up the identity $out"; fi
    grep -q "The keyring is not available" "$work/err" || fail "$what: start $start said: $(cat "$work/err")"
  done
}

expect_unavailable "no session bus" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"

start_keyring
first=$("$identity")
[ "$("$identity")" = "$first" ] || fail "the identity changed between two unlocked starts"
secrets_call /org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "['/org/freedesktop/secrets/collection/login']"
expect_unavailable "locked keyring"
stop_keyring
start_keyring
[ "$("$identity")" = "$first" ] || fail "the stored identity did not survive the locked starts"

secrets_call /org/freedesktop/secrets/collection/login org.freedesktop.Secret.Collection.Delete
expect_unavailable "no keyring to store in"
echo "ok"
