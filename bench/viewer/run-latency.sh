#!/usr/bin/env bash
# Runs the viewer latency benchmark inside a private network namespace (needs root), with the
# test services (a sound server with a null sink). The host side (its X server, capture and
# encoder) runs on HOST_CPUS (0,1); the viewer's threads (decoding, conversion, the view) on
# VIEWER_CPUS (2,3), as two computers of two cores each. VIEWER_CPUS= (empty) puts both ends on the
# host's two cores.
# Usage: bench/viewer/run-latency.sh [build folder] [benchmark options]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
shift || true
export KESTROW_BENCH_VIEWER_CPUS="${VIEWER_CPUS-2,3}"
exec "$here/../../scripts/with-services.sh" "$here/../../tests/peer/in-netns.sh" \
  taskset -c "${HOST_CPUS:-0,1}" "$build/bench/viewer/kestrow_viewer_bench" "$@"
