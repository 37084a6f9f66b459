#!/usr/bin/env bash
# soak.sh [SECONDS] [BUILD_DIR]
#
# A long run of vard under load: 50 clients (SOAK_CLIENTS) mix every remote
# procedure for SECONDS (default 600; SOAK_SECONDS too) against a vard of its
# own with autosave on (every second), each checking every answer.  At the
# end there must be no wrong answer, vard's resident memory must have stayed
# within 10% of its level at the end of the warm-up (a quarter of the time,
# at most 60 s), vard must stop cleanly, and the variable file it saved must
# load (with the library) holding the last value of every persisted variable.
#
# Needs vard and the libraries in BUILD_DIR (default: build); builds the
# driver (soak_driver.cpp) there.  Not part of CI.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-${SOAK_SECONDS:-600}}
build=$(cd "${2:-$root/build}" && pwd)
clients=${SOAK_CLIENTS:-50}
autosave=${SOAK_AUTOSAVE:-1}

case $seconds in '' | *[!0-9]* | 0) echo "soak.sh: SECONDS must be a number above 0" >&2; exit 2 ;; esac
for file in "$build/bin/vard" "$build/lib/libvarstore.so" "$build/lib/libvarstore-client.so"; do
  [[ -e $file ]] || { echo "soak.sh: $file is missing; build the project into $build" >&2; exit 1; }
done

driver=$build/soak/soak_driver
if [[ ! -x $driver || $here/soak_driver.cpp -nt $driver ]]; then
  echo "== building $driver"
  mkdir -p "$build/soak"
  "${CXX:-c++}" -std=c++20 -O2 -Wall -Wextra -pthread -I"$root/include" \
    "$here/soak_driver.cpp" -o "$driver" \
    -L"$build/lib" -lvarstore-client -lvarstore -Wl,-rpath,"$build/lib"
fi

work=$(mktemp -d /tmp/varstore-soak-XXXXXX)
vard_pid=
cleanup() {
  if [[ -n $vard_pid ]] && kill -0 "$vard_pid" 2>/dev/null; then kill -9 "$vard_pid"; fi
  rm -rf "$work"
}
trap cleanup EXIT

endpoint=ipc://$work/rpc
file=$work/var.dat
export LD_LIBRARY_PATH=$build/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
: >>"$work/settings.ini"  # a file that --settings names must exist
"$build/bin/vard" --file "$file" --endpoint "$endpoint" --settings "$work/settings.ini" \
  --trace-file "$work/trace.log" --trace-level 2 --autosave "$autosave" 2>"$work/vard.err" &
vard_pid=$!

echo "== soak: $clients clients for $seconds s against vard (pid $vard_pid, autosave ${autosave} s)"
status=0
"$driver" run "$endpoint" "$vard_pid" "$seconds" "$clients" "$work/expected.txt" || status=1

kill -TERM "$vard_pid"
if wait "$vard_pid"; then
  echo "vard stop           clean (exit 0)"
else
  echo "vard stop           FAILED (exit $?)"
  status=1
fi
vard_pid=
errors=$(grep -c "error" "$work/vard.err" || true)
echo "vard errors logged  $errors"
[[ $errors -eq 0 ]] || { sed -n 1,20p "$work/vard.err"; status=1; }

VARSTORE_RPC_ENDPOINT=ipc://$work/verify VARSTORE_SETTINGS=$work/verify.ini VARSTORE_TRACE_LEVEL=1 \
  "$driver" verify "$file" "$work/expected.txt" || status=1

if [[ $status -eq 0 ]]; then echo "== soak passed"; else echo "== soak FAILED"; fi
exit $status
