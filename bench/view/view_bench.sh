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

work=$(mktemp -d /tmp/view-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
chmod 700 "$work"

redis-server --unixsocket "$work/redis.sock" --port 0 --save '' --appendonly no \
  --dir "$work" >"$work/redis.out" 2>&1 &
pids+=($!)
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
