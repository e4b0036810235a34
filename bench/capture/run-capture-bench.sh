#!/usr/bin/env bash
# Prints the capture figures of both paths one after the other: X11 (its own Xvfb) and Wayland
# (the screen-cast portal and PipeWire, inside the headless desktop of scripts/with-wayland.sh,
# with the tests' screen-cast back end offering 60 pictures a second).
# Usage: bench/capture/run-capture-bench.sh [build folder]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"
echo "== X11: MIT-SHM grab"
"$build/bench/capture/bench_capture"
echo "== Wayland: screen-cast portal and PipeWire"
KESTROW_WAYLAND_PORTAL_BACKEND="$build/tests/wayland/kestrow_test_portal_backend" KESTROW_TEST_PORTAL_RATE=60 \
  "$here/../../scripts/with-wayland.sh" "$build/bench/capture/bench_portal_capture"
