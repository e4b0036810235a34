#!/usr/bin/env bash
# Runs the peer link across a lossy, delayed or narrow network path and prints each case's
# figures (needs root, nftables, vde_switch and wirefilter).
#
# A host namespace and a viewer namespace are joined through a third one, where the host's side
# goes through a bridge into vde_switch, wirefilter (delay and bandwidth, both directions) and a
# tap device on the viewer's bridge; nftables in the two ends drops arriving packets at random.
#
# Usage: bench/peer/run-network.sh [build folder] [case ...]
#   cases: clean hold10 loss1 loss5 narrow (all when none is given), and browser: 1 % loss with
#   Debian's chromium as the viewer (tests/peer/browser/viewer.mjs, playwright-core from npm)
# Environment: SECONDS_PER_CASE (20), WIDTH/HEIGHT (1920x1080), HOST_CPUS, VIEWER_CPUS, WIRE_CPUS.
#   HOST_ENV / VIEWER_ENV: more variables for either end, e.g. VIEWER_ENV=KESTROW_BENCH_DUMP=folder
#   (the first corrupt pictures as PGM) or KESTROW_BENCH_RATES=1 (the encoder's rate every half
#   second); KEEP_LOGS=1 keeps both ends' logs.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"
shift || true
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(clean hold10 loss1 loss5 narrow)
bench="$build/bench/peer/kestrow_peer_network_bench"
seconds="${SECONDS_PER_CASE:-20}"
width="${WIDTH:-1920}"
height="${HEIGHT:-1080}"
# Two cores for each end and one for the wire where the machine has them; on a smaller machine
# (CI may have two cores) every part may run on any core.
if [ "$(nproc)" -ge 15 ]; then
  host_cpus="${HOST_CPUS:-11,12}" viewer_cpus="${VIEWER_CPUS:-13,14}" wire_cpus="${WIRE_CPUS:-10}"
else
  all="$(taskset -pc $$ | sed 's/.*: //')"
  host_cpus="${HOST_CPUS:-$all}" viewer_cpus="${VIEWER_CPUS:-$all}" wire_cpus="${WIRE_CPUS:-$all}"
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "run-network: needs root" >&2
  exit 77
fi
[ -x "$bench" ] || { echo "run-network: $bench is missing (built with KESTROW_BENCH on)" >&2; exit 1; }
for tool in nft vde_switch wirefilter ip taskset; do
  command -v "$tool" >/dev/null || { echo "run-network: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

tag="kn$$"
H="$tag-host" V="$tag-viewer" W="$tag-wire"
work="$(mktemp -d /tmp/kestrow-network-bench.XXXXXX)"
cleanup() {
  for pidfile in "$work"/*.pid; do
    [ -e "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
  done
  ip netns pids "$W" 2>/dev/null | xargs -r kill 2>/dev/null || true
  for ns in "$H" "$V" "$W"; do ip netns delete "$ns" 2>/dev/null || true; done
  [ -n "${KEEP_LOGS:-}" ] && echo "logs in $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

in_ns() { local ns="$1"; shift; ip netns exec "$ns" "$@"; }

# The path: H eth0 ─ brh ─ tapa ═ vde_switch ═ wirefilter ═ tapb ─ brv ─ eth0 V.
setup_path() {
  local wire_opts="$1"
  for ns in "$H" "$V" "$W"; do ip netns add "$ns"; in_ns "$ns" ip link set lo up; done
  ip -n "$W" link add h0 type veth peer name eth0 netns "$H"
  ip -n "$W" link add v0 type veth peer name eth0 netns "$V"
  for br in brh brv; do ip -n "$W" link add "$br" type bridge; done
  ip -n "$W" tuntap add tapa mode tap
  ip -n "$W" tuntap add tapb mode tap
  ip -n "$W" link set h0 master brh
  ip -n "$W" link set tapa master brh
  ip -n "$W" link set v0 master brv
  ip -n "$W" link set tapb master brv
  for dev in h0 v0 brh brv tapa tapb; do ip -n "$W" link set "$dev" up; done
  local i=1
  for ns in "$H" "$V"; do
    in_ns "$ns" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 >/dev/null
    ip -n "$ns" addr add "10.98.0.$i/24" dev eth0
    ip -n "$ns" link set eth0 up
    i=$((i + 1))
  done
  in_ns "$W" taskset -c "$wire_cpus" vde_switch --daemon --hub --tap tapa --sock "$work/switch" \
    --pidfile "$work/switch.pid" </dev/null >"$work/switch.log" 2>&1
  for _ in $(seq 50); do [ -e "$work/switch/ctl" ] && break; sleep 0.1; done
  in_ns "$W" setsid -f sh -c "sleep infinity | exec taskset -c $wire_cpus wirefilter -v $work/switch:tap://tapb $wire_opts" \
    </dev/null >"$work/wirefilter.log" 2>&1
  # Wait until both ends have a carrier (the ICE library skips interfaces without one) and the
  # path carries packets.
  for _ in $(seq 100); do
    if ! ip -n "$H" link show eth0 | grep -q NO-CARRIER && ! ip -n "$V" link show eth0 | grep -q NO-CARRIER \
        && in_ns "$H" ping -c1 -W1 10.98.0.2 >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  echo "run-network: the path did not come up" >&2
  cat "$work"/*.log >&2
  return 1
}

drop_at_random() {
  local per_thousand="$1"
  for ns in "$H" "$V"; do
    # Every packet on the path, not only UDP: a link over ICE-TCP would miss the loss otherwise.
    # Dropped as it arrives, not as it leaves: a packet dropped on the way out fails the sender's
    # send() (EPERM), which no network does, and the ICE library takes a failed send of a check
    # as that pair's failure, without retrying: the link then never came up (1 run in 10).
    # Checked: a rule that did not go in would make a lossy case a clean one without a word.
    if ! in_ns "$ns" nft -f - <<NFT
table inet kestrow_loss {
  chain out {
    type filter hook output priority 0;
    oifname "eth0" meta l4proto tcp counter
  }
  chain in {
    type filter hook input priority 0;
    iifname "eth0" numgen random mod 1000 < $per_thousand counter drop
  }
}
NFT
    then
      echo "run-network: nft could not add the loss rule in $ns" >&2
      return 1
    fi
  done
}

# The packets nftables dropped in both ends, as a check that the loss was there, and how many
# went over TCP (a link that ICE put on TCP stalls under loss, where one over UDP does not).
dropped_at_random() {
  local dropped=0 tcp=0 n
  for ns in "$H" "$V"; do
    n=$(in_ns "$ns" nft list table inet kestrow_loss 2>/dev/null | sed -n 's/.*counter packets \([0-9]*\).* drop.*/\1/p')
    dropped=$((dropped + ${n:-0}))
    n=$(in_ns "$ns" nft list table inet kestrow_loss 2>/dev/null | sed -n 's/.*tcp counter packets \([0-9]*\).*/\1/p')
    tcp=$((tcp + ${n:-0}))
  done
  echo "$dropped packets dropped at random, $tcp sent over TCP"
}

teardown_path() {
  ip netns pids "$W" 2>/dev/null | xargs -r kill 2>/dev/null || true
  for ns in "$H" "$V" "$W"; do ip netns delete "$ns" 2>/dev/null || true; done
  rm -rf "$work/switch" "$work"/*.pid
}

status=0
run_case() {
  local name="$1" loss=0 wire_opts="" link_kbps=0 hold="" browser=""
  case "$name" in
    browser) loss=10; browser=1 ;;
    clean) ;;
    hold10) hold=10 ;;
    loss1) loss=10 ;;
    loss5) loss=50 ;;
    narrow) wire_opts="-d 20 -b 625000 -c 80000"; link_kbps=5000 ;;
    *) echo "run-network: unknown case $name" >&2; return 1 ;;
  esac
  setup_path "$wire_opts"
  if [ "$loss" -ne 0 ] && ! drop_at_random "$loss"; then
    teardown_path
    return 1
  fi
  local config="$work/config-$name"
  mkdir -p "$config"
  [ -z "$hold" ] || printf '[General]\nvideoHoldMaxMs=%s\n' "$hold" >"$config/com.marlix.kestrow.conf"
  rm -f "$work/to-host" "$work/to-viewer"
  mkfifo "$work/to-host" "$work/to-viewer"
  local envs=(env XDG_CONFIG_HOME="$config" XDG_STATE_HOME="$work/state-$name" KESTROW_PROFILE=)
  in_ns "$H" "${envs[@]}" ${HOST_ENV:-} taskset -c "$host_cpus" "$bench" host "$work/to-host" "$work/to-viewer" \
    "$width" "$height" "$seconds" "$link_kbps" >"$work/host-$name.log" 2>&1 &
  local host_pid=$!
  printf '%-7s ' "$name"
  local viewer=("$bench" viewer "$work/to-viewer" "$work/to-host" "$width" "$height" "$seconds" "$link_kbps")
  [ -z "$browser" ] || viewer=(node "$here/../../tests/peer/browser/viewer.mjs" "$work/to-viewer" "$work/to-host" "$seconds")
  local rc=0
  in_ns "$V" "${envs[@]}" ${VIEWER_ENV:-} taskset -c "$viewer_cpus" "${viewer[@]}" 2>"$work/viewer-$name.log" || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "failed ($rc)"; tail -n 5 "$work/viewer-$name.log" "$work/host-$name.log" >&2
    [ "$status" -ne 0 ] || status=$rc
  fi
  wait "$host_pid" || true
  [ "$loss" -eq 0 ] || echo "  path: $(dropped_at_random)"
  teardown_path
}

echo "peer link across a network path: ${width}x${height}, 60 pictures/s pushed, ${seconds} s per case," \
  "host on CPUs $host_cpus, viewer on $viewer_cpus"
for c in "${cases[@]}"; do run_case "$c" || status=1; done
exit "$status"
