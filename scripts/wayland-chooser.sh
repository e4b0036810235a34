#!/bin/sh
# The screen-cast portal's output chooser on the test desktop of scripts/with-wayland.sh: stands in
# for the user who picks an output in a dialog. Each call is counted; the answer is the output
# named in $KESTROW_WAYLAND_CHOICE (several, one a line, where the request lets the user pick more
# than one), the first headless output when the file is absent, and nothing (the user declined)
# when it says "refuse".
echo called >>"${KESTROW_WAYLAND_CHOOSER_LOG:-/dev/null}"
choice=HEADLESS-1
[ -r "${KESTROW_WAYLAND_CHOICE:-}" ] && choice=$(cat "$KESTROW_WAYLAND_CHOICE")
[ "$choice" = refuse ] && exit 1
echo "$choice"
