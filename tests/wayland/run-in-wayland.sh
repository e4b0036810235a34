#!/usr/bin/env bash
# Runs a test program inside a private headless Wayland desktop of its own
# (scripts/with-wayland.sh), so that every test case gets a fresh compositor, PipeWire and
# portal. Listing the test cases needs no desktop.
set -euo pipefail
for argument in "$@"; do
  [ "$argument" = --gtest_list_tests ] && exec "$@"
done
exec "$(dirname "$0")/../../scripts/with-wayland.sh" "$@"
