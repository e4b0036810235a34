#!/usr/bin/env bash
# Runs a command inside a private, headless Wayland desktop: sway on its headless back end, PipeWire
# with WirePlumber and its PulseAudio server, and xdg-desktop-portal with the wlroots back end, on
# a D-Bus session bus of their own, with private runtime and XDG folders. Everything is stopped
# again afterwards.
#
# The portal's output chooser is scripts/wayland-chooser.sh: it answers with the output named in
# the file $KESTROW_WAYLAND_CHOICE (default: the first headless output, HEADLESS-1), declines when
# that file says "refuse", and counts its calls in $KESTROW_WAYLAND_CHOOSER_LOG, so that tests can
# tell whether the portal asked the user.
#
# With KESTROW_WAYLAND_PORTAL_BACKEND naming a program, that program serves the portal's screen
# cast instead of xdg-desktop-portal-wlr (which, before version 0.8, streams nothing from a
# compositor that renders without a GPU). With KESTROW_TEST_REMOTE_DESKTOP set too, that program
# serves the remote-desktop portal as well (as GNOME's and KDE's back ends do).
#
# Usage: scripts/with-wayland.sh COMMAND [ARGS...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${KESTROW_WAYLAND_BUS:-}" ]; then
  export KESTROW_WAYLAND_BUS=1
  exec dbus-run-session -- "$0" "$@"
fi

work=$(mktemp -d /tmp/kestrow-wayland.XXXXXX)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # The document portal, started by the bus for the screen-cast portal, mounts a folder here.
  fusermount3 -u -z "$XDG_RUNTIME_DIR/doc" 2>/dev/null || fusermount -u -z "$XDG_RUNTIME_DIR/doc" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
  XDG_STATE_HOME="$work/state" XDG_CACHE_HOME="$work/cache"
mkdir -m 0700 -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME"

wait_for() { # tries a command for up to 20 s
  for _ in $(seq 200); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "with-wayland: timed out waiting for: $*" >&2
  for log in "$work"/*.log; do echo "--- $log" >&2; tail -20 "$log" >&2; done
  return 1
}

# The compositor: no GPU and no input devices here; one 1920×1080 output to begin with.
cat >"$work/sway.conf" <<'EOF'
output HEADLESS-1 mode 1920x1080 position 0 0 bg #000000 solid_color
default_border none
focus_follows_mouse no
xwayland disable
EOF
# sway will not run as root: as root, it starts in a user namespace where it holds no uid 0.
as_user=()
[ "$(id -u)" -eq 0 ] && as_user=(unshare --user)
WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman WLR_HEADLESS_OUTPUTS=1 "${as_user[@]}" \
  env -u DISPLAY -u WAYLAND_DISPLAY SWAYSOCK="$XDG_RUNTIME_DIR/sway-ipc.sock" \
  sway --config "$work/sway.conf" >"$work/sway.log" 2>&1 &
pids+=($!)
export SWAYSOCK="$XDG_RUNTIME_DIR/sway-ipc.sock"
wait_for swaymsg -t get_outputs
WAYLAND_DISPLAY=$(cd "$XDG_RUNTIME_DIR" && ls wayland-* | grep -v '\.lock$' | head -1)
export WAYLAND_DISPLAY XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=sway

# Media: PipeWire and its session manager, which links the portal's streams to their readers.
pipewire >"$work/pipewire.log" 2>&1 &
pids+=($!)
wait_for test -S "$XDG_RUNTIME_DIR/pipewire-0"
wireplumber >"$work/wireplumber.log" 2>&1 &
pids+=($!)
wait_for pw-cli info 0
# Sound through PipeWire's PulseAudio server, as on these desktops: a null sink whose monitor the
# host records.
pipewire-pulse >"$work/pipewire-pulse.log" 2>&1 &
pids+=($!)
export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
wait_for pactl info
# Answering "info" comes before modules can be loaded: on a busy machine the first load is refused
# with "Not supported".
wait_for pactl load-module module-null-sink sink_name=kestrow_null sink_properties=device.description=KestrowNull
pactl set-default-sink kestrow_null

# The portals, started here rather than by bus activation so that they see this environment.
export KESTROW_WAYLAND_CHOICE="${KESTROW_WAYLAND_CHOICE:-$work/choice}"
export KESTROW_WAYLAND_CHOOSER_LOG="${KESTROW_WAYLAND_CHOOSER_LOG:-$work/chooser.log}"
: >"$KESTROW_WAYLAND_CHOOSER_LOG"
mkdir -p "$XDG_CONFIG_HOME/xdg-desktop-portal-wlr"
cat >"$XDG_CONFIG_HOME/xdg-desktop-portal-wlr/config" <<EOF
[screencast]
chooser_type=simple
chooser_cmd=$here/wayland-chooser.sh
EOF
if [ -n "${KESTROW_WAYLAND_PORTAL_BACKEND:-}" ]; then
  mkdir -p "$work/portals"
  interfaces="org.freedesktop.impl.portal.ScreenCast;"
  [ -n "${KESTROW_TEST_REMOTE_DESKTOP:-}" ] && interfaces+="org.freedesktop.impl.portal.RemoteDesktop;"
  printf '[portal]\nDBusName=org.freedesktop.impl.portal.desktop.kestrowtest\nInterfaces=%s\nUseIn=sway;\n' \
    "$interfaces" >"$work/portals/kestrowtest.portal"
  export XDG_DESKTOP_PORTAL_DIR="$work/portals"
fi
dbus-update-activation-environment WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE XDG_RUNTIME_DIR \
  XDG_CONFIG_HOME XDG_DATA_HOME SWAYSOCK KESTROW_WAYLAND_CHOICE KESTROW_WAYLAND_CHOOSER_LOG \
  ${XDG_DESKTOP_PORTAL_DIR:+XDG_DESKTOP_PORTAL_DIR}
# Whether the name has an owner now; asking never starts what could be started for it.
owns() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" | grep -q 'boolean true'
}
if [ -n "${KESTROW_WAYLAND_PORTAL_BACKEND:-}" ]; then
  "$KESTROW_WAYLAND_PORTAL_BACKEND" >"$work/portal-backend.log" 2>&1 &
  pids+=($!)
  wait_for owns org.freedesktop.impl.portal.desktop.kestrowtest
else
  /usr/libexec/xdg-desktop-portal-wlr -l "${KESTROW_WAYLAND_PORTAL_LOG_LEVEL:-INFO}" >"$work/portal-wlr.log" 2>&1 &
  pids+=($!)
  wait_for owns org.freedesktop.impl.portal.desktop.wlr
fi
/usr/libexec/xdg-desktop-portal >"$work/portal.log" 2>&1 &
pids+=($!)
wait_for owns org.freedesktop.portal.Desktop
wait_for busctl --user get-property org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop \
  org.freedesktop.portal.ScreenCast version

export KESTROW_TEST_WAYLAND=1 KESTROW_WAYLAND_LOGS="$work"
set +e
"$@"
status=$?
set -e
exit $status
