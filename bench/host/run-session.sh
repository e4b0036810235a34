#!/usr/bin/env bash
# Runs the host session benchmark with the test services (sound, secrets) inside a private
# network namespace (needs root).
# Usage: bench/host/run-session.sh [build folder] [seconds] [X display number]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
shift || true
exec "$here/../../scripts/with-services.sh" "$here/../../tests/peer/in-netns.sh" \
  "$build/bench/host/kestrow_session_bench" "$@"
