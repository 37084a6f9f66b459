#!/usr/bin/env bash
# sync_writes_bench.sh [BUILD_DIR]
#
# What --sync-writes costs: acknowledged remote set_var calls a second (and
# their median latency) of two vard processes side by side in the same run,
# one on the defaults (answered once the value is in memory; the journal
# syncs every 10 ms) and one with --sync-writes (answered once the journal
# has synced the value's record), each writing a persisted variable, with 1
# and with 16 clients; and a third with --sync-writes and 8 workers
# (VARSTORE_RPC_WORKERS=8): on the default single serving thread a write that
# waits for its sync holds up every other client's call, while with workers
# the writes of several clients wait together and share one sync.  The three
# are measured in alternating rounds and the table shows the median of the
# rounds.
#
# The journals go to SYNC_BENCH_DIR (default: a folder below BUILD_DIR, on
# the disk the build is on): a sync costs what that disk's flush costs, so
# run it on the disk a host will use.  Environment: SYNC_BENCH_SECONDS (2 per
# measurement), SYNC_BENCH_ROUNDS (3), SYNC_BENCH_CLIENTS ("1 16").
# Needs vard, varctl and rpc_loadgen in BUILD_DIR/bin (default: build).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
bin=$build/bin
seconds=${SYNC_BENCH_SECONDS:-2}
rounds=${SYNC_BENCH_ROUNDS:-3}
clients_list=${SYNC_BENCH_CLIENTS:-"1 16"}
for tool in vard varctl rpc_loadgen; do
  [[ -x $bin/$tool ]] || { echo "sync_writes_bench.sh: $bin/$tool is missing" >&2; exit 1; }
done

parent=${SYNC_BENCH_DIR:-$build}
work=$(mktemp -d "$parent/sync-bench-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# start NAME FLAGS...: a vard of its own folder, and its persisted variable.
start() {
  local name=$1
  shift
  mkdir -p "$work/$name"
  VARSTORE_SETTINGS=$work/$name/settings.ini "$bin/vard" --file "$work/$name/var.dat" \
    --endpoint "ipc://$work/$name/rpc" "$@" >"$work/$name/out" 2>"$work/$name/err" &
  pids+=("$!")
  for _ in $(seq 200); do
    grep -q serving "$work/$name/err" 2>/dev/null && break
    sleep 0.05
  done
  "$bin/varctl" --endpoint "ipc://$work/$name/rpc" create bench_var --init 0 --persist >/dev/null
}

declare -A samples
add() { samples[$1]="${samples[$1]:-} $2"; }
median() {
  tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

start defaults
start sync --sync-writes
VARSTORE_RPC_WORKERS=8 start workers --sync-writes
echo "journals in $work ($(df -T "$work" | awk 'NR == 2 { print $2 }'))"
for round in $(seq "$rounds"); do
  for clients in $clients_list; do
    for name in defaults sync workers; do
      line=$("$bin/rpc_loadgen" run "ipc://$work/$name/rpc" --op set --clients "$clients" \
        --seconds "$seconds" --value 12345)
      echo "  round $round $name: $line"
      add "$name.$clients.rps" "$(sed -n 's/.* rps=\([0-9.]*\).*/\1/p' <<<"$line")"
      add "$name.$clients.p50" "$(sed -n 's/.* p50_us=\([0-9.]*\).*/\1/p' <<<"$line")"
    done
  done
done

echo
echo "| clients | writes/s, defaults | --sync-writes | --sync-writes, 8 workers | p50 us, defaults | --sync-writes | --sync-writes, 8 workers |"
echo "|---:|---:|---:|---:|---:|---:|---:|"
for clients in $clients_list; do
  printf '| %s | %.0f | %.0f | %.0f | %.0f | %.0f | %.0f |\n' "$clients" \
    "$(median "${samples[defaults.$clients.rps]}")" "$(median "${samples[sync.$clients.rps]}")" \
    "$(median "${samples[workers.$clients.rps]}")" "$(median "${samples[defaults.$clients.p50]}")" \
    "$(median "${samples[sync.$clients.p50]}")" "$(median "${samples[workers.$clients.p50]}")"
done
