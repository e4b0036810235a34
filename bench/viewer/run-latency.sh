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
# This machine's speed varies by half or more from hour to hour (other guests on the same cores):
# a fixed single-core x264 job first, as a yardstick for the figures.
host_cpu="${HOST_CPUS:-0,1}"
start=$(date +%s%N)
taskset -c "${host_cpu%%[,-]*}" gst-launch-1.0 -q videotestsrc num-buffers=120 pattern=snow \
  ! video/x-raw,width=1280,height=720,format=I420 ! x264enc speed-preset=ultrafast threads=1 ! fakesink
echo "yardstick: 120 pictures of 720p noise through x264 on one core in $(( ($(date +%s%N) - start) / 1000000 )) ms"
exec "$here/../../scripts/with-services.sh" "$here/../../tests/peer/in-netns.sh" \
  taskset -c "${HOST_CPUS:-0,1}" "$build/bench/viewer/kestrow_viewer_bench" "$@"
