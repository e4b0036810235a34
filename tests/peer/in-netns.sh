#!/usr/bin/env bash
# Runs a command inside a network namespace of its own with `lo` and a dummy interface
# 10.99.0.1/24 up (a veth pair where the dummy driver is missing): the ICE library gathers no
# candidates on loopback addresses alone, and traffic stays inside the namespace.
# Needs root (CI runs as root). Without it the command is skipped (exit 77).
set -euo pipefail

if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null; then
  echo "in-netns: needs root and iproute2; skipped" >&2
  exit 77
fi

ns="kestrow-test-$$-$RANDOM"
ip netns add "$ns"
trap 'ip netns delete "$ns" 2>/dev/null || true' EXIT
in_ns() { ip netns exec "$ns" "$@"; }

in_ns ip link set lo up
# IPv6 link-local addresses would only add candidates that wait for duplicate address detection.
in_ns sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 >/dev/null 2>&1 || true
if in_ns ip link add kestrow0 type dummy 2>/dev/null; then
  in_ns ip addr add 10.99.0.1/24 dev kestrow0
  in_ns ip link set kestrow0 up
else
  in_ns ip link add kestrow0 type veth peer name kestrow1
  in_ns ip addr add 10.99.0.1/24 dev kestrow0
  in_ns ip link set kestrow0 up
  in_ns ip link set kestrow1 up
fi

set +e
in_ns "$@"
status=$?
set -e
exit $status
