#!/usr/bin/env bash
# Builds the fuzz targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer + libFuzzer) and
# runs each for SECONDS (default 60), all at once, with the test services (a real X server among
# them: the host model reads its screen permission there). Every input kept in fuzz/corpus/ is
# replayed first: a reproducer found earlier must not crash again. Prints, per target, the runs
# executed, the coverage reached and any crash, leak or undefined behaviour with its reproducer;
# exits non-zero when there was one.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
case "$seconds" in ''|*[!0-9]*) echo "fuzz: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;; esac

if [ -z "${KESTROW_TEST_SERVICES:-}" ]; then
  bash scripts/install-deps.sh
  # The same build as the sanitized test suite's (scripts/test-sanitized.sh address), so that one
  # build serves both; only the fuzz targets are built here.
  CC=clang-16 CXX=clang++-16 cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTROW_SANITIZE=address,undefined -DKESTROW_FUZZ=ON -DKESTROW_BENCH=OFF
  mapfile -t targets < build-asan/fuzzers.txt
  cmake --build build-asan --parallel "$(nproc)" --target "${targets[@]}"
  exec scripts/with-services.sh "$0" "$@"
fi

export ASAN_OPTIONS="detect_leaks=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
out=build-asan/fuzz-runs
rm -rf "$out"
mkdir -p "$out"
cat fuzz/dict/*.dict > "$out/all.dict"

mapfile -t targets < build-asan/fuzzers.txt
for target in "${targets[@]}"; do
  [ -n "$target" ] || continue
  seeds="fuzz/corpus/${target#fuzz_}"
  work="$out/$target"
  mkdir -p "$work/corpus" "$work/crashes"
  cp "$seeds"/* "$work/corpus/" 2>/dev/null || true
  (
    # The kept inputs, once each; then new inputs for the time given.
    "build-asan/fuzz/$target" -runs=0 "$seeds" >"$work/replay.log" 2>&1 || exit 1
    "build-asan/fuzz/$target" "$work/corpus" -dict="$out/all.dict" -max_total_time="$seconds" \
      -timeout=10 -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$work/crashes/" >"$work/run.log" 2>&1
  ) &
  echo $! >"$work/pid"
done

failed=0
printf '%-22s %12s %8s %8s  %s\n' target runs cov features result
for target in "${targets[@]}"; do
  [ -n "$target" ] || continue
  work="$out/$target"
  if wait "$(cat "$work/pid")"; then result=ok; else result=FAILED; failed=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/run.log" 2>/dev/null | tail -1 || true)
  cov=$(grep -o 'cov: [0-9]*' "$work/run.log" 2>/dev/null | tail -1 | cut -d' ' -f2 || true)
  ft=$(grep -o 'ft: [0-9]*' "$work/run.log" 2>/dev/null | tail -1 | cut -d' ' -f2 || true)
  printf '%-22s %12s %8s %8s  %s\n' "$target" "${runs:--}" "${cov:--}" "${ft:--}" "$result"
  if [ "$result" = FAILED ]; then
    for log in "$work/replay.log" "$work/run.log"; do
      [ -s "$log" ] && { grep -E 'ERROR|runtime error|SUMMARY|Test unit written|leak' "$log" | head -20 | sed "s|^|  $target: |" || true; }
    done
    for crash in "$work"/crashes/*; do
      [ -e "$crash" ] && echo "  $target: reproducer $crash (replay: build-asan/fuzz/$target $crash)"
    done
  fi
done
exit $failed
