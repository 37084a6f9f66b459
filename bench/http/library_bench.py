"""civetweb beside cpp-httplib and vard's own server on Boost.Beast (plain
and over TLS) serving the same small JSON route (Debian's libcivetweb-dev,
libcpp-httplib-dev and libboost-dev, 8 worker threads each, keep-alive),
driven by the same load loop: client processes, each one keep-alive
connection sending GET after GET.  Builds library_server.cpp itself.

Run: /usr/bin/python3 bench/http/library_bench.py"""

import http.client
import multiprocessing
import os
import socket
import ssl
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


def load(port, seconds, out, cafile=None):
    if cafile:
        context = ssl.create_default_context(cafile=cafile)
        context.check_hostname = False
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=30, context=context)
    else:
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


def measure(server, library, tls=None):
    port = free_port()
    process = subprocess.Popen([server, library, str(port), *(tls or ())],
                               stdout=subprocess.PIPE, text=True)
    assert process.stdout.readline().strip() == "ready"
    spawn = multiprocessing.get_context("spawn")
    out = spawn.Queue()
    workers = [spawn.Process(target=load, args=(port, SECONDS, out, tls and tls[0])) for _ in range(CLIENTS)]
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
    web = os.path.join(here, "..", "..", "tools", "vard", "http")
    subprocess.run(["c++", "-std=c++20", "-O2", "-I", web, "-o", server,
                    os.path.join(here, "library_server.cpp"), os.path.join(web, "web_server.cpp"),
                    os.path.join(web, "tls_files.cpp"), "-lcivetweb", "-lcpp-httplib", "-lssl",
                    "-lcrypto", "-lpthread"], check=True)
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
    os.chmod(key, 0o600)
    print(f"GET of a small JSON route, {CLIENTS} keep-alive clients, {SECONDS:.0f} s each")
    for _ in range(2):
        for library, tls in (("civetweb", None), ("httplib", None), ("beast", None),
                             ("beast", (cert, key))):
            rate, median, p99 = measure(server, library, tls)
            name = library + (" TLS" if tls else "")
            print(f"  {name:9s} {rate:8.0f} requests/s, median {median * 1e6:6.0f} us, "
                  f"p99 {p99 * 1e6:6.0f} us")


if __name__ == "__main__":
    main()
