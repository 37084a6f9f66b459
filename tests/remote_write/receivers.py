"""Time-series databases on loopback for the remote-write tests: Debian's
prometheus (its remote-write receiver on) and victoria-metrics, each on a
free port with its storage in a temporary folder, and a relay in front of
them that can lose answers or answer for them."""

import http.client
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import time
import urllib.parse
import urllib.request


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, timeout=120, step=0.05):
    """check()'s first true result, polled for at most timeout seconds."""
    give_up = time.monotonic() + timeout
    while True:
        got = check()
        if got or time.monotonic() > give_up:
            return got
        time.sleep(step)


class Receiver:
    """One database process; `kind` is "prometheus" or "victoria-metrics".
    Stop and start it again to restart it on the same port and storage."""

    def __init__(self, kind, folder):
        self.kind = kind
        self.program = shutil.which(kind)
        self.folder = os.path.join(folder, kind)
        os.makedirs(self.folder, exist_ok=True)
        self.port = free_tcp_port()
        self.process = None
        self.log_path = os.path.join(self.folder, "log")

    @property
    def write_url(self):
        return f"http://127.0.0.1:{self.port}/api/v1/write"

    def command(self):
        storage = os.path.join(self.folder, "data")
        if self.kind == "prometheus":
            config = os.path.join(self.folder, "prometheus.yml")
            with open(config, "w") as f:
                f.write("global:\n  scrape_interval: 1h\n")
            return [self.program, "--config.file=" + config, "--storage.tsdb.path=" + storage,
                    f"--web.listen-address=127.0.0.1:{self.port}",
                    "--web.enable-remote-write-receiver", "--log.level=warn"]
        # One sample per series and millisecond: a request sent again is
        # stored once (see docs/remote-write.md).
        return [self.program, f"-httpListenAddr=127.0.0.1:{self.port}",
                "-storageDataPath=" + storage, "-dedup.minScrapeInterval=1ms",
                "-search.latencyOffset=0s", "-search.disableCache", "-loggerLevel=WARN"]

    def start(self):
        with open(self.log_path, "a") as log:
            self.process = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=log)
        ready = "/-/ready" if self.kind == "prometheus" else "/health"

        def answers():
            if self.process.poll() is not None:
                raise AssertionError(f"{self.kind} ended: {self.log()}")
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{ready}",
                                            timeout=5) as r:
                    return r.status == 200
            except OSError:
                return False
        if not wait_until(answers, timeout=120):
            raise AssertionError(f"{self.kind} did not start: {self.log()}")

    def stop(self, sig=signal.SIGTERM):
        if self.process and self.process.poll() is None:
            self.process.send_signal(sig)
            self.process.wait(120)

    def log(self):
        with open(self.log_path) as f:
            return f.read()[-3000:]

    def query(self, promql):
        """The result of an instant query, as the receiver's JSON gives it."""
        url = (f"http://127.0.0.1:{self.port}/api/v1/query?" +
               urllib.parse.urlencode({"query": promql, "time": f"{time.time() + 60:.3f}"}))
        with urllib.request.urlopen(url, timeout=30) as r:
            answer = json.load(r)
        assert answer["status"] == "success", answer
        return answer["data"]["result"]

    def samples(self, name, window="1d"):
        """{labels: [(time ms, value)]} of every series of variable `name`."""
        out = {}
        for series in self.query(f'varstore_value{{name="{name}"}}[{window}]'):
            labels = tuple(sorted(series["metric"].items()))
            out[labels] = [(round(float(t) * 1000), float(v)) for t, v in series["values"]]
        return out


class Relay:
    """A remote-write receiver's stand-in on a free loopback port: each
    request goes to `upstream` unless `plan` says otherwise.  plan(n, body)
    is called with the request's number (from 1) and returns "forward",
    "lose" (forward, then close the connection without an answer) or an
    HTTP status to answer itself.  Every request is kept in `seen` as
    (number, headers, body, what was done)."""

    def __init__(self, upstream=None, plan=None):
        self.upstream = upstream
        self.plan = plan or (lambda n, body: "forward")
        self.seen = []
        self.lock = threading.Lock()
        relay = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with relay.lock:
                    number = len(relay.seen) + 1
                    action = relay.plan(number, body)
                    relay.seen.append((number, dict(self.headers), body, action))
                if action in ("forward", "lose"):
                    status, answer = relay.forward(self.headers, body)
                    if action == "lose":
                        self.close_connection = True
                        return
                else:
                    status = action
                    answer = b"" if status < 300 else b"refused by the test relay\n"
                self.send_response(status)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/api/v1/write"

    def forward(self, headers, body):
        target = urllib.parse.urlsplit(self.upstream)
        try:
            conn = http.client.HTTPConnection(target.hostname, target.port, timeout=60)
            conn.request("POST", target.path, body=body, headers={
                k: headers[k] for k in ("Content-Encoding", "Content-Type",
                                        "X-Prometheus-Remote-Write-Version") if k in headers})
            reply = conn.getresponse()
            answer = reply.read()
            conn.close()
            return reply.status, answer
        except OSError as e:
            return 502, str(e).encode()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
