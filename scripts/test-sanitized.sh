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
    dir=build-asan sanitize=address,undefined
    # Full stacks on allocation, so the suppressions can name the library call that allocated.
    export ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:detect_stack_use_after_return=1"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    ;;
  thread)
    dir=build-tsan sanitize=thread
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp"
    ;;
  *) echo "test-sanitized: unknown kind '$kind' (address or thread)" >&2; exit 2 ;;
esac

CC=clang-16 CXX=clang++-16 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTROW_SANITIZE="$sanitize" -DKESTROW_BENCH=OFF
cmake --build "$dir" --parallel "$(nproc)"
if [ "$kind" = thread ]; then
  set -- -R "^(core\\.|peer\\.|ScreenCapturer|SoundCapture|SoundSender)" "$@"
fi
scripts/with-services.sh ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)" --timeout 600 "$@"
