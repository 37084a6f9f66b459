# Sourced by the bench scripts that run vard beside Redis: a private work
# folder removed on exit with every process started in it, and Redis on a
# unix socket in that folder.
#   bench_workdir NAME   sets work (0700) and pids, and the exit trap
#   start_redis          starts redis-server on $work/redis.sock
bench_workdir() {
  work=$(mktemp -d "/tmp/$1-XXXXXX")
  pids=()
  trap bench_cleanup EXIT
  chmod 700 "$work"
}
bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
start_redis() {
  redis-server --unixsocket "$work/redis.sock" --port 0 --save '' --appendonly no \
    --dir "$work" >"$work/redis.out" 2>&1 &
  pids+=($!)
}
