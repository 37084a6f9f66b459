#!/usr/bin/env bash
# local_bench.sh [BUILD_DIR] [PART]
#
# PART (calls, change or cpu) runs only that part of local_bench and no
# redis-benchmark.  VARD_FLAGS adds flags to vard (say --local-threads 1);
# SPIN sets VARSTORE_EVENTS_SPIN_US, the stream thread's spin (default 0).
# vard's local endpoint beside a bare epoll echo over a unix socket, Redis
# over its unix socket and vard over ZeroMQ ipc, in the same run (see
# local_bench.cpp for what is measured), then redis-benchmark -c 1 -P 64 -t get
# on the same Redis for its own pipelined figure.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
bin=$build/bin
for tool in "$bin/local_bench" "$bin/vard"; do
  [[ -x $tool ]] || { echo "local_bench.sh: $tool is missing; build the bench targets" >&2; exit 1; }
done
command -v redis-server >/dev/null || { echo "local_bench.sh: needs redis-server" >&2; exit 1; }

# shellcheck source=../bench_peers.sh
. "$here/../bench_peers.sh"
bench_workdir local-bench
start_redis
VARSTORE_EVENTS_SPIN_US=${SPIN:-0} VARSTORE_RPC_ENDPOINT="ipc://$work/rpc" VARSTORE_SETTINGS="$work/settings.ini" \
  "$bin/vard" --file "$work/var.dat" ${VARD_FLAGS:-} >"$work/vard.out" 2>"$work/vard.err" &
vard=$!
pids+=($vard)
for _ in $(seq 100); do
  [[ -S $work/local && -S $work/redis.sock ]] && break
  sleep 0.1
done
redis-cli -s "$work/redis.sock" set bench 12345 >/dev/null

part=${2:-}
"$bin/local_bench" --local "$work/local" --zmq "ipc://$work/rpc" --redis "$work/redis.sock" \
  --vard-pid "$vard" ${part:+--part "$part"}
[[ -z $part ]] || exit 0
# redis-benchmark redraws its progress on one line: only its last figure.
echo "redis-benchmark -c 1 -P 64 -t get:"
redis-benchmark -s "$work/redis.sock" -c 1 -P 64 -t get -n 2000000 -q | tr '\r' '\n' | tail -n 2
echo "redis-benchmark -c 50 -t get:"
redis-benchmark -s "$work/redis.sock" -c 50 -t get -n 1000000 -q | tr '\r' '\n' | tail -n 2
