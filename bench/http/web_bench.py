"""Figures of vard's web face, each beside its baseline in the same run:

- /metrics with 100,000 numeric variables exported (--metrics-values all),
  beside /metrics without the variables and beside GET /api/v1/vars;
- vard's CPU with 50 open event streams of the page's kind while writers
  change the store 10,000 times a second, beside the same writers with no
  stream open and with 50 streams with a filter (names=*); and the value
  events a second that the 50 streams got in all.  The writers come in two
  kinds: each writer sends its scan of 50 values as one pipelined batch (as
  a data collector writes what it read in one cycle), and each value in a
  call of its own; the second kind costs vard a round trip per value before
  any page is open, which its no-stream line shows.

The last baseline is a bare ZeroMQ server (bare_zmq_bench beside vard, or
BARE_ZMQ_BENCH) answering the same writers: what the calls alone cost.

With OLD_VARD naming another build's vard (an earlier commit's), every
figure is taken for it too, in the same run, and printed beside this
build's.

Run: VARD=build/bin/vard VARCTL=build/bin/varctl PYTHONPATH=tests/http:python \\
     [OLD_VARD=/tmp/old/build/bin/vard] /usr/bin/python3 bench/http/web_bench.py"""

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
# watchers run in processes of other users, 16 streams each.  A watcher
# takes each stream's snapshot, then reads its streams until its standard
# input closes and prints how many value events it got.
WATCHERS_OF_ONE_USER = 16
WATCHER = r"""
import http.client, selectors, sys
port, query, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
watch = selectors.DefaultSelector()
replies = []  # kept: a reply closes its file when it goes
for _ in range(count):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", "/api/v1/events?" + query, headers={"Host": f"127.0.0.1:{port}"})
    reply = conn.getresponse()
    assert reply.status == 200, reply.status
    replies.append(reply)
    # Counted from the end of the snapshot on: the figures are of the live
    # stream, not of 50 snapshots.
    seen = b""
    while b'"kind":"synced"' not in seen:
        seen = seen[-32:] + reply.fp.read1(65536)
    watch.register(reply.fp, selectors.EVENT_READ)
watch.register(sys.stdin, selectors.EVENT_READ)
print("ready", flush=True)
values, tail = 0, {}
while True:
    for key, _ in watch.select():
        if key.fileobj is sys.stdin:
            print(values, flush=True)
            sys.exit(0)
        data = tail.get(key.fileobj, b"") + key.fileobj.read1(65536)
        values += data.count(b'"kind":"value"')
        tail[key.fileobj] = data[-16:]
"""


def start_watchers(vard, streams, query):
    """Processes that hold `streams` event streams and read them, each as a
    user of its own when this is root."""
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
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, preexec_fn=become))
    for w in watchers:
        assert w.stdout.readline() == b"ready\n", "a watcher did not get its streams"
    return watchers


def stop_watchers(watchers):
    """The value events the watchers got in all."""
    values = 0
    for w in watchers:
        w.stdin.close()
        values += int(w.stdout.readline())
        w.wait()
    return values


def cpu_while_writing(vard, streams, scan, seconds=5, rate=10000, query="batch=1"):
    """vard's CPU (cores), the writes and the value events the streams got,
    each a second."""
    watchers = start_watchers(vard, streams, query)
    time.sleep(1)
    before = cpu_seconds(vard.process.pid)
    started = time.monotonic()
    writes = write_for(vard.endpoint, rate, seconds, scan)
    used = cpu_seconds(vard.process.pid) - before
    wall = time.monotonic() - started
    values = stop_watchers(watchers)
    # Wait until every stream's place is free again for the next round.
    give_up = time.monotonic() + 30
    while time.monotonic() < give_up:
        _, _, data = vard.request("GET", "/metrics")
        if b"\nvard_http_event_streams 0\n" in data:
            break
        time.sleep(0.2)
    return used / wall, writes / wall, values / wall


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


def figures(program):
    """Every figure of one build of vard, as (what, text) lines."""
    lines = []
    vard = WebVard()
    vard.program = program
    vard.start("--metrics-values", "all")
    client = vs.Client(vard.endpoint, timeout=60)
    for i in range(COUNT):
        client.create_var(f"v{i:06d}", "", str(i))
    client.close()
    _, info = vard.json("GET", "/api/v1/info")

    t_metrics, size = timed_get(vard, "/metrics")
    t_list, list_size = timed_get(vard, "/api/v1/vars")
    lines.append((f"/metrics, {COUNT} variables exported", f"{t_metrics * 1000:.1f} ms ({size} B)"))
    lines.append((f"GET /api/v1/vars, {COUNT} variables", f"{t_list * 1000:.1f} ms ({list_size} B)"))
    vard.stop()
    vard.start()
    t_plain, _ = timed_get(vard, "/metrics")
    lines.append(("/metrics without variables", f"{t_plain * 1000:.1f} ms"))

    if info["events"]:
        for scan, kind in ((SCAN, f"scans of {SCAN}"), (1, "one value a call")):
            for streams, query, what in ((0, "batch=1", "no stream"),
                                         (50, "batch=1", "50 page streams"),
                                         (50, "batch=1&names=*", "50 streams names=*")):
                cpu, rate, values = cpu_while_writing(vard, streams, scan, query=query)
                text = f"{cpu * 100:.0f}% of a core at {rate:.0f} writes/s"
                if streams:
                    text += f", {values:.0f} value events/s"
                lines.append((f"vard CPU, writers sending {kind}, {what}", text))
            bare = bare_server_cpu(vard.folder, scan)
            if bare:
                lines.append((f"bare ZeroMQ server, writers sending {kind}",
                              f"{bare[0] * 100:.0f}% of a core at {bare[1]:.0f} writes/s"))
    else:
        lines.append(("event streams", "none served"))
    vard.stop()
    shutil.rmtree(vard.folder, ignore_errors=True)
    return lines


def main():
    builds = [("this build", os.environ["VARD"])]
    if os.environ.get("OLD_VARD"):
        builds.append(("old build", os.environ["OLD_VARD"]))
    results = [(name, figures(program)) for name, program in builds]
    for i, (what, _) in enumerate(results[0][1]):
        print(what + ": " + " | ".join(f"{name} {lines[i][1]}" for name, lines in results
                                       if i < len(lines)), flush=True)


if __name__ == "__main__":
    main()
