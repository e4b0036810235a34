#!/usr/bin/env bash
# Runs every test on a fresh machine: installs what is needed, builds, starts the services the
# tests use, and runs the whole suite. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --parallel "$(nproc)"
scripts/with-services.sh ctest --test-dir build --output-on-failure --parallel "$(nproc)" "$@"
