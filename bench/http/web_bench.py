"""Figures of vard's web face, each beside its baseline in the same run:

- /metrics with 100,000 numeric variables exported (--metrics-values all),
  beside /metrics without the variables and beside GET /api/v1/vars;
- vard's CPU with 50 open event streams of the page's kind (the shared
  feed) while writers change the store 10,000 times a second, beside the
  same writers with no stream open and with 50 streams that each have a
  subscription of their own.  The writers come in two kinds: each writer
  sends its scan of 50 values as one pipelined batch (as a data collector
  writes what it read in one cycle), and each value in a call of its own;
  the second kind costs vard a round trip per value before any page is
  open, which its no-stream line shows.

The third baseline is a bare ZeroMQ server (bare_zmq_bench beside vard, or
BARE_ZMQ_BENCH) answering the same writers: what the calls alone cost.

Run: VARD=build/bin/vard VARCTL=build/bin/varctl PYTHONPATH=tests/http:python \\
     /usr/bin/python3 bench/http/web_bench.py"""

import http.client
import multiprocessing
import os
import shutil
import socket
import statistics
import subprocess
import sys
import time

import varstore_client as vs
from web_support import WebVard

COUNT = int(os.environ.get("BENCH_VARIABLES", "100000"))
WRITERS = 4
SCAN = 50  # values a writer sends in one batch


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed_get(vard, path, runs=5):
    took = []
    for _ in range(runs):
        started = time.monotonic()
        status, _, data = vard.request("GET", path)
        took.append(time.monotonic() - started)
        assert status == 200, (path, status, data[:200])
    return statistics.median(took), len(data)


def writer(endpoint, rate, seconds, first, count, scan, done):
    """One process writing `rate` values a second over `count` variables,
    `scan` values to a call (a pipelined batch when more than one)."""
    client = vs.Client(endpoint)
    step = scan / rate
    next_at = time.monotonic()
    end = next_at + seconds
    i = 0
    while time.monotonic() < end:
        if scan == 1:
            client.set_var(f"v{first + i % count:06d}", str(i))
        else:
            batch = vs.Batch()
            for k in range(i, i + scan):
                batch.set_var(f"v{first + k % count:06d}", str(k))
            client.run_batch(batch)
            assert all(r is None for r in batch.results()), batch.results()[:3]
        i += scan
        next_at += step
        delay = next_at - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    client.close()
    done.put(i)


def write_for(endpoint, rate, seconds, scan, processes=WRITERS):
    """Writers in processes of their own (one Python client alone does not
    reach 10,000 calls a second); each writes 1,000 variables of its own."""
    spawn = multiprocessing.get_context("spawn")  # the parent runs threads: no fork
    done = spawn.Queue()
    workers = [spawn.Process(target=writer, args=(endpoint, rate / processes, seconds,
                                                            n * 1000, 1000, scan, done))
               for n in range(processes)]
    for w in workers:
        w.start()
    writes = sum(done.get() for _ in workers)
    for w in workers:
        w.join()
    return writes


# vard serves at most 16 event streams to one local user: as root the
# watchers run in processes of other users, 16 streams each.
WATCHERS_OF_ONE_USER = 16
WATCHER = r"""
import http.client, sys
port, query, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
replies = []
for _ in range(count):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", "/api/v1/events?" + query, headers={"Host": f"127.0.0.1:{port}"})
    reply = conn.getresponse()
    assert reply.status == 200, reply.status
    replies.append(reply)
print("ready", flush=True)
while True:
    for reply in replies:
        reply.fp.read1(65536)
"""


def start_watchers(vard, streams, query):
    """Processes that hold `streams` event streams and read them until
    killed, each as a user of its own when this is root."""
    watchers = []
    for n in range(0, streams, WATCHERS_OF_ONE_USER):
        user = 65534 - n // WATCHERS_OF_ONE_USER

        def become(user=user):
            if os.geteuid() == 0:
                os.setgroups([])
                os.setgid(user)
                os.setuid(user)
        watchers.append(subprocess.Popen(
            [sys.executable, "-c", WATCHER, str(vard.port), query,
             str(min(WATCHERS_OF_ONE_USER, streams - n))],
            stdout=subprocess.PIPE, preexec_fn=become))
    for w in watchers:
        assert w.stdout.readline() == b"ready\n", "a watcher did not get its streams"
    return watchers


def cpu_while_writing(vard, streams, scan, seconds=5, rate=10000, query="batch=1"):
    watchers = start_watchers(vard, streams, query)
    time.sleep(1)
    before = cpu_seconds(vard.process.pid)
    started = time.monotonic()
    writes = write_for(vard.endpoint, rate, seconds, scan)
    used = cpu_seconds(vard.process.pid) - before
    wall = time.monotonic() - started
    for w in watchers:  # ends each stream now
        w.kill()
        w.wait()
    # vard sees a stream's client gone at its next write: wait for that, so
    # that the next round starts with every stream slot free.
    give_up = time.monotonic() + 30
    while time.monotonic() < give_up:
        _, _, data = vard.request("GET", "/metrics")
        if b"\nvard_http_event_streams 0\n" in data:
            break
        time.sleep(0.2)
    return used / wall, writes / wall


def bare_server_cpu(folder, scan, seconds=5, rate=10000):
    """The CPU of a bare ZeroMQ server (bare_zmq_bench --set-var-server: no
    varstore code, vard's four I/O threads) answering the same writers: the
    transport's own share of what the writers cost vard.  None without the
    program."""
    program = os.environ.get("BARE_ZMQ_BENCH") or os.path.join(
        os.path.dirname(os.path.abspath(os.environ["VARD"])), "bare_zmq_bench")
    if not os.access(program, os.X_OK):
        return None
    endpoint = f"ipc://{folder}/bare"
    server = subprocess.Popen([program, "--set-var-server", endpoint], stdout=subprocess.PIPE,
                              text=True)
    try:
        server.stdout.readline()  # bound
        before = cpu_seconds(server.pid)
        started = time.monotonic()
        writes = write_for(endpoint, rate, seconds, scan)
        used = cpu_seconds(server.pid) - before
        wall = time.monotonic() - started
    finally:
        server.terminate()
        server.wait(30)
    return used / wall, writes / wall


def main():
    vard = WebVard()
    vard.start("--metrics-values", "all")
    client = vs.Client(vard.endpoint, timeout=60)
    for i in range(COUNT):
        client.create_var(f"v{i:06d}", "", str(i))
    client.close()
    _, info = vard.json("GET", "/api/v1/info")

    t_metrics, size = timed_get(vard, "/metrics")
    t_list, list_size = timed_get(vard, "/api/v1/vars")
    print(f"/metrics, {COUNT} variables exported: {t_metrics * 1000:.1f} ms ({size} bytes)")
    print(f"baseline GET /api/v1/vars, {COUNT} variables: {t_list * 1000:.1f} ms ({list_size} bytes)")
    vard.stop()
    vard.start()
    t_plain, _ = timed_get(vard, "/metrics")
    print(f"baseline /metrics without variables: {t_plain * 1000:.1f} ms")

    if info["events"]:
        for scan, kind in ((SCAN, f"writers sending scans of {SCAN} values"),
                           (1, "writers sending one value a call")):
            base_cpu, base_rate = cpu_while_writing(vard, 0, scan)
            cpu, rate = cpu_while_writing(vard, 50, scan)
            print(f"vard CPU, {kind} at {base_rate:.0f}/s, no stream: "
                  f"{base_cpu * 100:.0f}% of a core")
            print(f"vard CPU, {kind} at {rate:.0f}/s, 50 event streams: "
                  f"{cpu * 100:.0f}% of a core")
            # names=* is a filter: each stream then has a subscription of its own.
            own_cpu, own_rate = cpu_while_writing(vard, 50, scan, query="batch=1&names=*")
            print(f"vard CPU, {kind} at {own_rate:.0f}/s, 50 streams with a subscription each: "
                  f"{own_cpu * 100:.0f}% of a core", flush=True)
            bare = bare_server_cpu(vard.folder, scan)
            if bare:
                print(f"baseline: a bare ZeroMQ server answering {kind} at {bare[1]:.0f}/s: "
                      f"{bare[0] * 100:.0f}% of a core", flush=True)
    else:
        print("no change stream served: the 50-stream figure needs it")
    vard.stop()
    print("vard's log:", vard.log()[-2000:] or "(empty)")
    shutil.rmtree(vard.folder, ignore_errors=True)


if __name__ == "__main__":
    main()
