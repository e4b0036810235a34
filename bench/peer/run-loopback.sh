#!/usr/bin/env bash
# Runs the peer loopback benchmark inside a private network namespace (needs root).
# Usage: bench/peer/run-loopback.sh [build folder] [benchmark options]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
shift || true
exec "$here/../../tests/peer/in-netns.sh" "$build/bench/peer/kestrow_peer_bench" "$@"
