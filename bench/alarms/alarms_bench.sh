#!/usr/bin/env bash
# alarms_bench.sh [BUILD_DIR] [SECONDS]: every part of alarms_bench in one go,
# each beside its baseline (see alarms_bench.cpp).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
seconds=${2:-2}
bench=$build/bin/alarms_bench
[[ -x $bench ]] || { echo "alarms_bench.sh: $bench is missing; build it" >&2; exit 1; }
for mode in evaluate handle latency rate; do "$bench" "$mode" "$seconds"; done
