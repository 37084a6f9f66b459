#!/usr/bin/env bash
# view_bench.sh [BUILD_DIR]
#
# Reads through vard's shared view beside Redis's GET over its unix socket,
# in the same run, then staleness and the cost of the view to a handle write
# (see view_bench.cpp for what is measured).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
bin=$build/bin
for tool in "$bin/view_bench" "$bin/vard" "$bin/varctl"; do
  [[ -x $tool ]] || { echo "view_bench.sh: $tool is missing; build the bench targets" >&2; exit 1; }
done
command -v redis-server >/dev/null || { echo "view_bench.sh: needs redis-server" >&2; exit 1; }

# shellcheck source=../bench_peers.sh
. "$here/../bench_peers.sh"
bench_workdir view-bench
start_redis
VARSTORE_RPC_ENDPOINT="ipc://$work/rpc" VARSTORE_SETTINGS="$work/settings.ini" \
  "$bin/vard" --file "$work/var.dat" >"$work/vard.out" 2>"$work/vard.err" &
pids+=($!)
for _ in $(seq 100); do
  [[ -S $work/local && -S $work/redis.sock ]] && break
  sleep 0.1
done
redis-cli -s "$work/redis.sock" set bench 12345 >/dev/null
"$bin/varctl" --endpoint "unix://$work/local" create bench --init 12345 >/dev/null

"$bin/view_bench" --local "$work/local" --redis "$work/redis.sock"
