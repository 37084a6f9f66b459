#!/usr/bin/env bash
# rpc_bench.sh [BUILD_DIR]
#
# Remote set_var/get_var throughput and latency of a library host, with 1 and
# 50 clients, over ipc and tcp loopback; in the same run the bare ZeroMQ echo
# of the same frames (rpc_loadgen serve-echo) and Redis SET/GET through
# redis-benchmark against a redis-server started here (loopback port and
# unix socket, persistence off).  Prints the ratios side by side.
#
# Needs rpc_loadgen and rpc_bench_host in BUILD_DIR/bin (default: build).
# Environment: RPC_BENCH_SECONDS (3), RPC_BENCH_REDIS_CALLS_1 (60000),
# RPC_BENCH_REDIS_CALLS_50 (400000); VARSTORE_RPC_IO_THREADS and
# VARSTORE_RPC_WORKERS reach the host's remote-call module as they are.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
bin=$build/bin
seconds=${RPC_BENCH_SECONDS:-3}
redis_calls_1=${RPC_BENCH_REDIS_CALLS_1:-60000}
redis_calls_50=${RPC_BENCH_REDIS_CALLS_50:-400000}
value=12345   # 5 bytes, the value that every set writes and every get reads

for tool in "$bin/rpc_loadgen" "$bin/rpc_bench_host"; do
  [[ -x $tool ]] || { echo "rpc_bench.sh: $tool is missing; build the bench targets" >&2; exit 1; }
done
if ! command -v redis-server >/dev/null || ! command -v redis-benchmark >/dev/null; then
  if [[ $(id -u) == 0 ]]; then
    apt-get install -y -q redis-server redis-tools >/dev/null
  else
    echo "rpc_bench.sh: needs redis-server and redis-benchmark (apt-get install redis-server)" >&2
    exit 1
  fi
fi

work=$(mktemp -d /tmp/rpc-bench-XXXXXX)
running=()
cleanup() {
  for pid in "${running[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# launch NAME COMMAND...: runs COMMAND in the work folder; its pid in $started.
started=
launch() {
  local name=$1
  shift
  (cd "$work" && exec "$@") >"$work/$name.out" 2>"$work/$name.err" &
  started=$!
  running+=("$started")
}

# start NAME COMMAND...: launch, then wait until the program says "ready".
start() {
  local name=$1
  launch "$@"
  for _ in $(seq 200); do
    grep -q ready "$work/$name.out" 2>/dev/null && return 0
    kill -0 "$started" 2>/dev/null || break
    sleep 0.05
  done
  echo "rpc_bench.sh: $name did not start:" >&2
  cat "$work/$name.err" >&2
  exit 1
}

stop() {
  kill "$1"
  wait "$1" || true
  local kept=()
  for pid in "${running[@]}"; do [[ $pid == "$1" ]] || kept+=("$pid"); done
  running=("${kept[@]}")
}

declare -A result   # key: what.transport.clients.op.{rps,p50}

# loadgen WHAT TRANSPORT ENDPOINT: set and get with 1 and 50 clients.
loadgen() {
  local what=$1 transport=$2 endpoint=$3 clients op line
  for clients in 1 50; do
    for op in set get; do
      line=$("$bin/rpc_loadgen" run "$endpoint" --op "$op" --clients "$clients" \
               --seconds "$seconds" --value "$value")
      echo "  $what $transport: $line"
      result[$what.$transport.$clients.$op.rps]=$(sed -n 's/.* rps=\([0-9.]*\).*/\1/p' <<<"$line")
      result[$what.$transport.$clients.$op.p50]=$(sed -n 's/.* p50_us=\([0-9.]*\).*/\1/p' <<<"$line")
    done
  done
}

# redis TRANSPORT ARGS...: redis-benchmark SET/GET with 1 and 50 clients.
redis() {
  local transport=$1 clients calls test rps p50
  shift
  for clients in 1 50; do
    calls=$redis_calls_1
    [[ $clients == 50 ]] && calls=$redis_calls_50
    while read -r test rps p50; do
      [[ $test == SET || $test == GET ]] || continue
      local op=${test,,}
      result[redis.$transport.$clients.$op.rps]=$rps
      result[redis.$transport.$clients.$op.p50]=$(awk -v ms="$p50" 'BEGIN { printf "%.1f", ms * 1000 }')
      echo "  redis $transport: op=$op clients=$clients rps=$rps p50_us=${result[redis.$transport.$clients.$op.p50]}"
    done < <(redis-benchmark "$@" -c "$clients" -n "$calls" -t set,get -d ${#value} --csv \
               | awk -F, '{ gsub(/"/, ""); print $1, $2, $5 }')
  done
}

export VARSTORE_SETTINGS=$work/settings.ini
ipc_host=ipc://$work/host.sock
tcp_host=tcp://127.0.0.1:$(free_port)
ipc_echo=ipc://$work/echo.sock
tcp_echo=tcp://127.0.0.1:$(free_port)

echo "varstore host (set_var/get_var):"
for transport in ipc tcp; do
  endpoint=$ipc_host
  [[ $transport == tcp ]] && endpoint=$tcp_host
  VARSTORE_RPC_ENDPOINT=$endpoint start host "$bin/rpc_bench_host" bench_var "$value"
  host=$started
  loadgen varstore $transport "$endpoint"
  stop "$host"
done

echo "bare ZeroMQ echo of the same frames:"
for transport in ipc tcp; do
  endpoint=$ipc_echo
  [[ $transport == tcp ]] && endpoint=$tcp_echo
  start echo "$bin/rpc_loadgen" serve-echo "$endpoint" --value "$value" \
    --io-threads "${VARSTORE_RPC_IO_THREADS:-2}"
  echo_pid=$started
  loadgen echo $transport "$endpoint"
  stop "$echo_pid"
done

echo "redis-server $(redis-server --version | sed -n 's/.*v=\([^ ]*\).*/\1/p'), persistence off:"
redis_port=$(free_port)
launch redis redis-server --bind 127.0.0.1 --port "$redis_port" --unixsocket "$work/redis.sock" \
  --unixsocketperm 700 --save '' --appendonly no --loglevel warning
redis_pid=$started
for _ in $(seq 200); do
  [[ $(redis-cli -s "$work/redis.sock" ping 2>/dev/null) == PONG ]] && break
  sleep 0.05
done
redis ipc -s "$work/redis.sock"
redis tcp -h 127.0.0.1 -p "$redis_port"
stop "$redis_pid"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

echo
echo "redis column: ipc rows against Redis over its unix socket, tcp rows against Redis over tcp."
printf '%-4s %-4s %-3s | %9s %9s %9s %7s | %8s %8s %8s %7s %7s\n' \
  transport clients op varstore redis echo x_redis p50_us echo_p50 redis_p50 x_echo x_redis
for transport in ipc tcp; do
  for clients in 1 50; do
    for op in set get; do
      k=$transport.$clients.$op
      printf '%-4s %-4s %-3s | %9.0f %9.0f %9.0f %7s | %8.1f %8.1f %8.1f %7s %7s\n' \
        "$transport" "$clients" "$op" \
        "${result[varstore.$k.rps]}" "${result[redis.$k.rps]}" "${result[echo.$k.rps]}" \
        "$(ratio "${result[varstore.$k.rps]}" "${result[redis.$k.rps]}")" \
        "${result[varstore.$k.p50]}" "${result[echo.$k.p50]}" "${result[redis.$k.p50]}" \
        "$(ratio "${result[varstore.$k.p50]}" "${result[echo.$k.p50]}")" \
        "$(ratio "${result[varstore.$k.p50]}" "${result[redis.$k.p50]}")"
    done
  done
done
echo
echo "targets: x_redis (throughput) >= 1.5 at 50 clients; x_echo (p50 latency) <= 1.2 at 1 client."
