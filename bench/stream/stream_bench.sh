#!/usr/bin/env bash
# stream_bench.sh [BUILD_DIR] [SECONDS] [BASELINE_RPC_MODULE]
#
# Runs stream_bench's parts in one go: throughput beside Redis, latency
# beside a bare ZeroMQ PUB/SUB, 100 subscribers, and handle writes with the
# remote-call module bound (no subscriber, one subscriber, a lock pair) and,
# as the baseline of the first, the same writes without the module: the
# library is copied with its other modules into a folder of its own, where
# the loader finds no libvarstore-rpc.so; last, writes rotating over 100,000
# variables with a busy subscriber beside the same writes with none.
#
# With BASELINE_RPC_MODULE (a libvarstore-rpc.so of another build, say of an
# earlier commit built in a clone), throughput, fanout and the handle writes
# also run with that module in place of this build's, alternating, so that
# a change of the module is measured against its baseline in the same run.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
seconds=${2:-2}
bench=$build/bin/stream_bench
[[ -x $bench ]] || { echo "stream_bench.sh: $bench is missing; build it (needs libhiredis-dev)" >&2; exit 1; }
command -v redis-server >/dev/null || echo "stream_bench.sh: no redis-server: its part is skipped" >&2

"$bench" throughput "$seconds"
"$bench" latency
"$bench" fanout "$seconds"

without=$(mktemp -d /tmp/stream-bench-nomodule-XXXXXX)
trap 'rm -rf "$without"' EXIT
cp -a "$build"/lib/libvarstore.so* "$without"/
for module in libvarstore-trace.so libvarstore-settings.so; do
  [[ -e $build/lib/$module ]] && cp -a "$build/lib/$module" "$without"/
done
# Each run twice, alternating, so that a drift of the machine shows.
for round in 1 2; do
  "$bench" handle
  STREAM_BENCH_NO_MODULE=1 LD_LIBRARY_PATH="$without" "$bench" handle
done
"$bench" rotating

if [[ -n ${3:-} ]]; then
  baseline=$(mktemp -d /tmp/stream-bench-baseline-XXXXXX)
  trap 'rm -rf "$without" "$baseline"' EXIT
  cp -a "$build"/lib/libvarstore.so* "$build"/lib/libvarstore-client.so* "$baseline"/
  for module in libvarstore-trace.so libvarstore-settings.so; do
    [[ -e $build/lib/$module ]] && cp -a "$build/lib/$module" "$baseline"/
  done
  cp "$3" "$baseline"/libvarstore-rpc.so
  for round in 1 2; do
    for part in throughput fanout handle; do
      echo "== this build's module: $part"
      "$bench" "$part" "$seconds"
      echo "== baseline module ($3): $part"
      LD_LIBRARY_PATH="$baseline" "$bench" "$part" "$seconds"
    done
  done
fi
