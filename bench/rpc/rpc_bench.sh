#!/usr/bin/env bash
# rpc_bench.sh [BUILD_DIR]
#
# Remote set_var/get_var throughput and latency of a library host, with 1 and
# 50 clients, over ipc and tcp loopback, beside two references measured in the
# same run: the bare ZeroMQ echo of the same frames (rpc_loadgen serve-echo),
# the floor of the transport, and Redis SET/GET through redis-benchmark
# against a redis-server started here (loopback port and unix socket,
# persistence off).  The three servers run side by side and are measured in
# turn, RPC_BENCH_ROUNDS times; the table shows the median of the rounds.
#
# Needs rpc_loadgen and rpc_bench_host in BUILD_DIR/bin (default: build).
# Environment: RPC_BENCH_SECONDS (2 per measurement), RPC_BENCH_ROUNDS (3),
# RPC_BENCH_REDIS_CALLS_1 (40000), RPC_BENCH_REDIS_CALLS_50 (200000);
# VARSTORE_RPC_IO_THREADS and VARSTORE_RPC_WORKERS reach the host's
# remote-call module as they are.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
bin=$build/bin
seconds=${RPC_BENCH_SECONDS:-2}
rounds=${RPC_BENCH_ROUNDS:-3}
redis_calls_1=${RPC_BENCH_REDIS_CALLS_1:-40000}
redis_calls_50=${RPC_BENCH_REDIS_CALLS_50:-200000}
value=12345   # 5 bytes: the value that every set writes and every get reads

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

stop_all() {
  for pid in "${running[@]}"; do
    kill "$pid"
    wait "$pid" || true
  done
  running=()
}

declare -A samples   # key: server.transport.clients.op.{rps,p50} -> "x y z"

add() { samples[$1]="${samples[$1]:-} $2"; }

median() {
  tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# ours SERVER TRANSPORT ENDPOINT CLIENTS OP: one rpc_loadgen measurement.
ours() {
  local line
  line=$("$bin/rpc_loadgen" run "$3" --op "$5" --clients "$4" --seconds "$seconds" --value "$value")
  echo "  $1 $2: $line"
  add "$1.$2.$4.$5.rps" "$(sed -n 's/.* rps=\([0-9.]*\).*/\1/p' <<<"$line")"
  add "$1.$2.$4.$5.p50" "$(sed -n 's/.* p50_us=\([0-9.]*\).*/\1/p' <<<"$line")"
}

# redis TRANSPORT CLIENTS OP ARGS...: one redis-benchmark measurement.
redis() {
  local transport=$1 clients=$2 op=$3 calls=$redis_calls_1 test rps p50
  shift 3
  [[ $clients == 50 ]] && calls=$redis_calls_50
  read -r test rps p50 < <(redis-benchmark "$@" -c "$clients" -n "$calls" -t "$op" -d ${#value} --csv |
    awk -F, 'NR > 1 { gsub(/"/, ""); print $1, $2, $5 * 1000 }')
  echo "  redis $transport: op=$op clients=$clients rps=$rps p50_us=$p50"
  add "redis.$transport.$clients.$op.rps" "$rps"
  add "redis.$transport.$clients.$op.p50" "$p50"
}

export VARSTORE_SETTINGS=$work/settings.ini
redis_port=$(free_port)
io_threads=${VARSTORE_RPC_IO_THREADS:-4}

for transport in ipc tcp; do
  if [[ $transport == ipc ]]; then
    host=ipc://$work/host.sock
    echo_endpoint=ipc://$work/echo.sock
    redis_args=(-s "$work/redis.sock")
  else
    host=tcp://127.0.0.1:$(free_port)
    echo_endpoint=tcp://127.0.0.1:$(free_port)
    redis_args=(-h 127.0.0.1 -p "$redis_port")
  fi
  VARSTORE_RPC_ENDPOINT=$host start host "$bin/rpc_bench_host" bench_var "$value"
  start echo "$bin/rpc_loadgen" serve-echo "$echo_endpoint" --value "$value" --io-threads "$io_threads"
  launch redis redis-server --bind 127.0.0.1 --port "$redis_port" --unixsocket "$work/redis.sock" \
    --unixsocketperm 700 --save '' --appendonly no --loglevel warning
  for _ in $(seq 200); do
    [[ $(redis-cli -s "$work/redis.sock" ping 2>/dev/null) == PONG ]] && break
    sleep 0.05
  done
  echo "$transport (varstore at $host):"
  for round in $(seq "$rounds"); do
    for clients in 1 50; do
      for op in set get; do
        ours varstore $transport "$host" $clients $op
        ours echo $transport "$echo_endpoint" $clients $op
        redis $transport $clients $op "${redis_args[@]}"
      done
    done
  done
  stop_all
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

echo
echo "Median of $rounds rounds. redis: Redis over its unix socket for ipc rows, over tcp for tcp rows."
echo "x_redis of calls/s: varstore / redis; x_echo and x_redis of p50: varstore / echo, varstore / redis."
printf '%-3s %3s %-3s | %9s %9s %9s %7s | %8s %8s %8s %6s %7s\n' \
  "" clients op varstore echo redis x_redis p50_us echo redis x_echo x_redis
for transport in ipc tcp; do
  for clients in 1 50; do
    for op in set get; do
      k=$transport.$clients.$op
      ours_rps=$(median "${samples[varstore.$k.rps]}")
      echo_rps=$(median "${samples[echo.$k.rps]}")
      redis_rps=$(median "${samples[redis.$k.rps]}")
      ours_p50=$(median "${samples[varstore.$k.p50]}")
      echo_p50=$(median "${samples[echo.$k.p50]}")
      redis_p50=$(median "${samples[redis.$k.p50]}")
      printf '%-3s %3s %-3s | %9.0f %9.0f %9.0f %7s | %8.1f %8.1f %8.1f %6s %7s\n' \
        "$transport" "$clients" "$op" "$ours_rps" "$echo_rps" "$redis_rps" \
        "$(ratio "$ours_rps" "$redis_rps")" "$ours_p50" "$echo_p50" "$redis_p50" \
        "$(ratio "$ours_p50" "$echo_p50")" "$(ratio "$ours_p50" "$redis_p50")"
    done
  done
done
echo
echo "Targets: x_redis of calls/s >= 1.5 at 50 clients; x_echo of p50 <= 1.2 at 1 client."
