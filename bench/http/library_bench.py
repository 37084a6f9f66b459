"""civetweb beside cpp-httplib serving the same small JSON route (Debian's
libcivetweb-dev and libcpp-httplib-dev, 8 worker threads each, keep-alive),
driven by the same load loop: client processes, each one keep-alive
connection sending GET after GET.  Builds library_server.cpp itself.

Run: /usr/bin/python3 bench/http/library_bench.py"""

import http.client
import multiprocessing
import os
import socket
import statistics
import subprocess
import tempfile
import time

CLIENTS = int(os.environ.get("BENCH_CLIENTS", "4"))
SECONDS = float(os.environ.get("BENCH_SECONDS", "3"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def load(port, seconds, out):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    took = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        started = time.monotonic()
        conn.request("GET", "/api/v1/info")
        reply = conn.getresponse()
        reply.read()
        assert reply.status == 200
        took.append(time.monotonic() - started)
    conn.close()
    out.put(took)


def measure(server, library):
    port = free_port()
    process = subprocess.Popen([server, library, str(port)], stdout=subprocess.PIPE, text=True)
    assert process.stdout.readline().strip() == "ready"
    spawn = multiprocessing.get_context("spawn")
    out = spawn.Queue()
    workers = [spawn.Process(target=load, args=(port, SECONDS, out)) for _ in range(CLIENTS)]
    for w in workers:
        w.start()
    took = [t for _ in workers for t in out.get()]
    for w in workers:
        w.join()
    process.terminate()
    process.wait(30)
    took.sort()
    return len(took) / SECONDS, statistics.median(took), took[int(len(took) * 0.99)]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    folder = tempfile.mkdtemp(prefix="vshttplib-")
    server = os.path.join(folder, "library_server")
    subprocess.run(["c++", "-std=c++20", "-O2", "-o", server,
                    os.path.join(here, "library_server.cpp"), "-lcivetweb", "-lcpp-httplib",
                    "-lpthread"], check=True)
    print(f"GET of a small JSON route, {CLIENTS} keep-alive clients, {SECONDS:.0f} s each")
    for library in ("civetweb", "httplib", "civetweb", "httplib"):
        rate, median, p99 = measure(server, library)
        print(f"  {library:9s} {rate:8.0f} requests/s, median {median * 1e6:6.0f} us, "
              f"p99 {p99 * 1e6:6.0f} us")


if __name__ == "__main__":
    main()
