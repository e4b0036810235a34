#!/usr/bin/env bash
# Runs a command with a private PostgreSQL server of its own (a fresh cluster in a temporary folder,
# reachable only through a Unix socket there), and KESTROW_TEST_POSTGRES set to its connection
# string. The server and its data are removed afterwards.
# Usage: scripts/with-postgres.sh COMMAND [ARGS...]
set -euo pipefail

bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
work=$(mktemp -d /tmp/kestrow-postgres.XXXXXX)
chmod 0755 "$work"
# PostgreSQL refuses to run as root: then it runs as the postgres user.
as_owner=()
if [ "$(id -u)" -eq 0 ]; then
  chown postgres: "$work"
  as_owner=(runuser -u postgres --)
fi
cleanup() {
  "${as_owner[@]}" "$bin/pg_ctl" -D "$work/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

"${as_owner[@]}" "$bin/initdb" -D "$work/data" -U postgres --auth=trust -E UTF8 --no-sync >"$work/initdb.log" 2>&1 \
  || { cat "$work/initdb.log" >&2; exit 1; }
# Tests only: durability is not needed, speed is.
"${as_owner[@]}" "$bin/pg_ctl" -D "$work/data" -l "$work/postgres.log" -w -t 30 \
  -o "-c listen_addresses='' -c unix_socket_directories='$work' -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=300" \
  start >/dev/null || { cat "$work/postgres.log" >&2; exit 1; }

export KESTROW_TEST_POSTGRES="host=$work dbname=postgres user=postgres"
"$@"
