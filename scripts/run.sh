#!/usr/bin/env bash
# Sets up a fresh machine and runs Kestrow: installs the packages, builds, and prints this
# computer's device id (its identity is created on first start).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --parallel "$(nproc)"
echo "Device id: $(build/core/kestrow-identity)"
