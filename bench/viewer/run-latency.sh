#!/usr/bin/env bash
# Runs the viewer latency benchmark on two cores, inside a private network namespace (needs root),
# with the test services (a sound server with a null sink).
# Usage: bench/viewer/run-latency.sh [build folder] [benchmark options]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
shift || true
exec "$here/../../scripts/with-services.sh" "$here/../../tests/peer/in-netns.sh" \
  taskset -c 0,1 "$build/bench/viewer/kestrow_viewer_bench" "$@"
