#!/usr/bin/env bash
# Builds the tests with clang's sanitizers and runs them with the test services.
#   scripts/test-sanitized.sh [address|thread] [ctest arguments...]
# address: AddressSanitizer + UndefinedBehaviorSanitizer over the whole suite (build-asan/).
# thread:  ThreadSanitizer over the tests whose code crosses threads (build-tsan/).
# Any finding ends the test process, so the run fails. Suppressions (tests/sanitizers/) cover only
# findings inside third-party libraries.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-address}
[ $# -gt 0 ] && shift

bash scripts/install-deps.sh
supp="$PWD/tests/sanitizers"
case "$kind" in
  address)
    # With the fuzz targets' coverage counters too: scripts/fuzz.sh then reuses this build.
    dir=build-asan sanitize=address,undefined extra=-DKESTROW_FUZZ=ON
    export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    ;;
  thread)
    dir=build-tsan sanitize=thread extra=
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp"
    ;;
  *) echo "test-sanitized: unknown kind '$kind' (address or thread)" >&2; exit 2 ;;
esac

CC=clang-16 CXX=clang++-16 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTROW_SANITIZE="$sanitize" -DKESTROW_BENCH=OFF $extra
if [ "$kind" = thread ]; then
  # Only the programs of the tests that cross threads: the log queue and the rest of core, the peer
  # link, capture, sound, and the server's network loop with its hashing thread.
  cmake --build "$dir" --parallel "$(nproc)" --target kestrow_core_tests kestrow-identity kestrow_peer_tests \
    kestrow_peer_loopback_tests host_capture_unit_tests host_capture_x11_tests host_sound_tests \
    kestrow_server_tests kestrow-server
  # ThreadSanitizer's runtime cannot follow the clone() with which Qt starts a program (its own check
  # fails in the child), so the tests that start programs through QProcess run in the other builds
  # only; so do the several-server tests, which need PostgreSQL and NATS.
  set -- -R "^(core\\.|peer\\.|ScreenCapturer|SoundCapture|SoundSender|server\\.)" \
    -E "^(core\\.TlsTrust|server\\.(ServerProcessTest|TurnTest|ClusterTest|postgres))" "$@"
else
  cmake --build "$dir" --parallel "$(nproc)"
  # At the descriptor limit the sanitizers' runtime has no descriptor left for its own checks (the
  # vptr check opens a pipe to probe memory) and reports faults that are not there; that test runs
  # in the plain build. The filter also reaches the server tests' run against PostgreSQL.
  export GTEST_FILTER="-ServerProcessTest.AtTheDescriptorLimitJoinsAreRefusedWithoutSpinning"
  set -- -E "^server\\.ServerProcessTest\\.AtTheDescriptorLimit" "$@"
fi
scripts/with-services.sh ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)" --timeout 600 "$@"
