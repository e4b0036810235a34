#!/usr/bin/env bash
# scripts/run.sh as a user meets it: started while the demo runs it says so and shows the running
# demo; started again later it does not import the setup file a second time.
# Runs inside scripts/with-services.sh (a display and private folders).
# Usage: run-demo-twice.sh SOURCE-DIR BUILD-DIR
set -euo pipefail
source_dir=$1
export KESTROW_BUILD_DIR=$(realpath "$2") KESTROW_RUN_BUILT=1

work=$(mktemp -d /tmp/kestrow-run-test.XXXXXX)
group=
cleanup() {
  [ -n "$group" ] && kill -- "-$group" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" \
  XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/runtime" KESTROW_DEMO_DIR="$work/demo"
mkdir -m 0700 -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
unset KESTROW_PROFILE
while :; do # a free port
  KESTROW_DEMO_PORT=$((20000 + RANDOM % 20000))
  (exec 3<>"/dev/tcp/127.0.0.1/$KESTROW_DEMO_PORT") 2>/dev/null || break
done
export KESTROW_DEMO_PORT

fail() { echo "FAIL: $*" >&2; for f in "$work"/run*.out; do echo "--- $f" >&2; cat "$f" >&2; done; exit 1; }
log="$XDG_STATE_HOME/Kestrow-demo.log"
starts() { grep -c "app: device id" "$log" 2>/dev/null || true; }
wait_until() { # DESCRIPTION COMMAND...: up to 60 s, the command evaluated each time
  local what=$1
  shift
  for _ in $(seq 600); do eval "$*" && return 0; sleep 0.1; done
  fail "timed out waiting until $what"
}
trashed() { ls "$XDG_DATA_HOME/Trash/files" 2>/dev/null | wc -l; }

start_demo() { # OUTPUT-FILE: runs the script in a process group of its own
  setsid bash "$source_dir/scripts/run.sh" >"$1" 2>&1 &
  group=$!
}
stop_demo() {
  kill -- "-$group"
  while kill -0 "$group" 2>/dev/null; do sleep 0.1; done
  group=
}

start_demo "$work/run1.out"
wait_until "the first demo started" '[ "$(starts)" = 1 ]'
# The host's and the viewer's copies of the setup file.
wait_until "the setup file was imported" '[ "$(trashed)" = 2 ]'

# Started again: it says the demo is running, shows its window, and leaves it alone.
bash "$source_dir/scripts/run.sh" >"$work/run2.out" 2>&1 || fail "the second start failed"
grep -qx "run: the demo is already running; showing its window" "$work/run2.out" || fail "the second start did not say the demo runs"
grep -q "app: handed over to the running instance" "$log" || fail "the second start did not hand over to the running demo"
if grep -qi "in use\|server on" "$work/run2.out"; then fail "the second start tried to start a server"; fi
kill -0 "$group" || fail "the first demo ended"

# Later, the configured demo starts without importing the setup file again.
stop_demo
start_demo "$work/run3.out"
wait_until "the demo started again" '[ "$(starts)" = 2 ]'
# The viewer turns to the host only after it decided whether to import: by then a second import
# would have been logged.
wait_until "the viewer opened the host again" '[ "$(grep -c "app: opening the demonstration host" "$log")" -ge 2 ]'
grep -q "app: setup file loaded" "$log" || fail "the first start did not import"
[ "$(grep -c "app: setup file loaded" "$log")" = 1 ] || fail "the setup file was imported again"
[ "$(trashed)" = 2 ] || fail "another copy of the setup file went to the Trash"
stop_demo
echo ok
