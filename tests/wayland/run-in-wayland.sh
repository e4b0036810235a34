#!/usr/bin/env bash
# Runs a test program inside a private headless Wayland desktop of its own
# (scripts/with-wayland.sh), so that every test case gets a fresh compositor, PipeWire and
# portal. Listing the test cases needs no desktop.
#
# The screen cast is served by the test back end built next to the test program, unless
# KESTROW_WAYLAND_PORTAL_BACKEND already names one (empty: xdg-desktop-portal-wlr, which needs a GPU
# before version 0.8).
set -euo pipefail
for argument in "$@"; do
  [ "$argument" = --gtest_list_tests ] && exec "$@"
done
export KESTROW_WAYLAND_PORTAL_BACKEND="${KESTROW_WAYLAND_PORTAL_BACKEND-$(dirname "$1")/kestrow_test_portal_backend}"
exec "$(dirname "$0")/../../scripts/with-wayland.sh" "$@"
