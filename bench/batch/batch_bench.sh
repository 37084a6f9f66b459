#!/usr/bin/env bash
# batch_bench.sh [BUILD_DIR] [WINDOW...]
#
# One client's get_var rate against vard over ipc and tcp loopback, one call
# at a time, in batches 64 calls deep (windows given, default 8, 16 and 64)
# and as a stream keeping the last window full (batch_bench), and a bare
# ZeroMQ DEALER client doing the same against the same vard (our server
# without our client); beside them the floor of the transport: a bare
# ZeroMQ ROUTER echo and that client with the same frames, windows and
# stream (bare_zmq_bench), and
# `redis-benchmark -c 1 -P 64 -t get` against a redis-server started here on
# a free port (skipped when redis-server is not installed); then
# `varctl get` of 1,000 names beside `varctl get` of one.
# Environment: BATCH_BENCH_SECONDS (2 per measurement).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
shift || true
windows=("$@")
[[ ${#windows[@]} -gt 0 ]] || windows=(8 16 64)
bin=$build/bin
seconds=${BATCH_BENCH_SECONDS:-2}

work=$(mktemp -d /tmp/batch-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start_vard NAME ENDPOINT [FLAG...]: a vard of its own, answering before this returns.
start_vard() {
  mkdir -p "$work/$1"
  : >"$work/$1/settings.ini"  # no settings: an empty file (--settings wants a regular file)
  (cd "$work/$1" && exec "$bin/vard" --file var.dat --endpoint "$2" --settings settings.ini \
      --autosave 0 --trace-level 1 "${@:3}") >"$work/$1.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do
    "$bin/varctl" --endpoint "$2" --timeout 0.2 list >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "batch_bench.sh: vard did not start:" >&2
  cat "$work/$1.out" >&2
  exit 1
}

ipc=ipc://$work/rpc
tcp=tcp://127.0.0.1:$(free_port)
start_vard ipc "$ipc"
# Loopback tcp without CURVE, as the redis baseline runs: said so to vard.
start_vard tcp "$tcp" --tcp-open-to-all-local-users
for ep in "$ipc" "$tcp"; do
  "$bin/varctl" --endpoint "$ep" create bench_var --init 12345 >/dev/null
  echo "== get_var over ${ep%%:*}"
  "$bin/batch_bench" "$ep" bench_var "$seconds" "${windows[@]}"
  echo "== bare ZeroMQ client, get_var against vard over ${ep%%:*}"
  "$bin/bare_zmq_bench" --client-only "$ep" "$seconds" "${windows[@]}"
done
for ep in "ipc://$work/bare" "tcp://127.0.0.1:$(free_port)"; do
  echo "== bare ZeroMQ echo of get_var's frames over ${ep%%:*}"
  "$bin/bare_zmq_bench" "$ep" "$seconds" "${windows[@]}"
done

if command -v redis-server >/dev/null && command -v redis-benchmark >/dev/null; then
  port=$(free_port)
  redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no \
    --dir "$work" >"$work/redis.out" 2>&1 &
  pids+=($!)
  python3 - "$port" <<'PY'
import socket, sys, time
for _ in range(200):
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1).close()
        break
    except OSError:
        time.sleep(0.05)
PY
  echo "== redis-benchmark -c 1 -P 64 -t get (tcp)"
  redis-benchmark -p "$port" -c 1 -P 64 -t get -n 400000 -q | tr '\r' '\n' | grep -i "GET" | tail -1
else
  echo "== redis-benchmark: skipped (apt-get install redis-server)"
fi

echo "== varctl get of 1,000 names (ipc)"
{
  echo "name,value"
  for i in $(seq 0 999); do echo "v$i,$i"; done
} >"$work/names.csv"
"$bin/varctl" --endpoint "$ipc" --timeout 60 import "$work/names.csv" >/dev/null
names=()
for i in $(seq 0 999); do names+=("v$i"); done
time_of() {  # the best of five runs, in ms
  local best=
  for _ in 1 2 3 4 5; do
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null
    t1=$(date +%s%N)
    local ms=$(((t1 - t0) / 1000))
    [[ -z $best || $ms -lt $best ]] && best=$ms
  done
  echo "$best"
}
one=$(time_of "$bin/varctl" --endpoint "$ipc" get v0)
many=$(time_of "$bin/varctl" --endpoint "$ipc" get "${names[@]}")
printf '%-28s %10s us\n' "varctl get of 1 name" "$one" "varctl get of 1,000 names" "$many"
