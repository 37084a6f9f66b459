"""A vard of its own with its web face on a free loopback port, for the
HTTP and browser tests.  CTest names the programs in VARD and VARCTL."""

import http.client
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import time


def read_event(stream):
    """The next server-sent event of a stream's file as (kind, data), or
    None when the stream ends."""
    kind, data = None, None
    while True:
        line = stream.readline()
        if not line:
            return None
        line = line.decode().rstrip("\n")
        if line.startswith("event: "):
            kind = line[7:]
        elif line.startswith("data: "):
            data = json.loads(line[6:])
        elif line == "" and kind:
            return kind, data


def free_tcp_port():
    """A loopback port that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebVard:
    def __init__(self, folder=None, endpoint=None, events_endpoint="ipc"):
        """`endpoint` defaults to ipc in the folder; `events_endpoint` "ipc"
        names one in the folder, None none at all."""
        self.folder = folder or tempfile.mkdtemp(prefix="vsweb-", dir="/tmp")
        self.endpoint = endpoint or f"ipc://{self.folder}/rpc"
        self.events_endpoint = (f"ipc://{self.folder}/events" if events_endpoint == "ipc"
                                else events_endpoint)
        self.process = None
        self.url = None
        self.port = None
        self.token = None  # the write token vard made, read from the file it names
        self.read_token = None
        self.tls = None  # an ssl.SSLContext for a vard serving TLS
        self.program = os.environ["VARD"]  # another build's vard for a comparison

    def env(self):
        env = dict(os.environ)
        env.pop("VARSTORE_EVENTS_ENDPOINT", None)
        if self.events_endpoint:
            env["VARSTORE_EVENTS_ENDPOINT"] = self.events_endpoint
        env.update(
            VARSTORE_RPC_ENDPOINT=self.endpoint,
            VARSTORE_SETTINGS=os.path.join(self.folder, "settings.ini"),
            VARSTORE_TRACE_FILE=os.path.join(self.folder, "trace.log"),
        )
        if os.environ.get("VARD_LIBRARY_PATH"):
            env["LD_LIBRARY_PATH"] = os.environ["VARD_LIBRARY_PATH"]
        return env

    def run(self, *flags, timeout=60):
        """Runs vard to its end (for flags that must be refused)."""
        return subprocess.run(
            [self.program, "--file", os.path.join(self.folder, "var.dat"), *flags],
            env=self.env(), capture_output=True, text=True, timeout=timeout)

    def start(self, *flags, port=0):
        with open(os.path.join(self.folder, "vard.out"), "w") as out, \
                open(os.path.join(self.folder, "vard.err"), "w") as err:
            self.process = subprocess.Popen(
                [self.program, "--file", os.path.join(self.folder, "var.dat"),
                 "--autosave", "0", "--http", str(port), *flags],
                env=self.env(), stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        give_up = time.monotonic() + 60
        while time.monotonic() < give_up:
            with open(os.path.join(self.folder, "vard.out")) as f:
                text = f.read()
            found = re.search(r"web face at (\S+)", text)
            if found:
                self.url = found.group(1)
                self.port = int(re.search(r":(\d+)/", self.url).group(1))
                # Not on a terminal, vard says where the tokens it made are.
                files = dict(re.findall(r"the (write|read) token is in (\S+)", text))
                self.token, self.read_token = (
                    open(files[k]).read().strip() if k in files else None for k in ("write", "read"))
                return
            if self.process.poll() is not None:
                raise AssertionError("vard ended: " + self.log())
            time.sleep(0.02)
        raise AssertionError("vard did not start: " + self.log())

    def resident_kib(self):
        """vard's resident memory (VmRSS) in KiB."""
        with open(f"/proc/{self.process.pid}/status") as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))

    def settled_resident_kib(self):
        """The resident memory once vard has worked off what was sent to it:
        when it used (nearly) no processor time for 300 ms, at most 20 s."""
        def ticks():
            with open(f"/proc/{self.process.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return int(fields[11]) + int(fields[12])
        before = ticks()
        for _ in range(66):
            time.sleep(0.3)
            now = ticks()
            if now - before <= 1:
                break
            before = now
        return self.resident_kib()

    @property
    def page_url(self):
        """The URL that vard shows on a terminal: with the token it made."""
        token = self.token or self.read_token
        return self.url + (f"#token={token}" if token else "")

    def log(self):
        with open(os.path.join(self.folder, "vard.err")) as f:
            return f.read()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            return self.process.wait(60)
        return self.process.returncode if self.process else None

    def varctl(self, *args):
        return subprocess.run([os.environ["VARCTL"], *args], env=self.env(),
                              capture_output=True, text=True, timeout=60)

    def request(self, method, path, body=None, headers=None, host=None):
        """One request on a fresh connection: (status, headers, body bytes)."""
        if self.tls:
            conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=30,
                                               context=self.tls)
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        # The authority vard printed (the bound address), as a browser sends it.
        all_headers = {"Host": host or re.search(r"//([^/]+)/", self.url).group(1)}
        all_headers.update(headers or {})
        conn.request(method, path, body=body, headers=all_headers)
        reply = conn.getresponse()
        data = reply.read()
        conn.close()
        return reply.status, dict(reply.getheaders()), data

    def json(self, method, path, body=None, headers=None):
        status, _, data = self.request(method, path, body, headers)
        return status, json.loads(data)

    def put(self, name, value, token=None):
        headers = {"Content-Type": "application/json"}
        if token:
            headers["X-Varstore-Token"] = token
        return self.json("PUT", f"/api/v1/vars/{name}", json.dumps({"value": value}), headers)


def make_test_certificates(folder):
    """A test CA and a server certificate for 127.0.0.1 signed by it, made
    with the openssl command; the key is 0600.  Returns (ca, cert, key)."""
    def openssl(*args):
        made = subprocess.run(["openssl", *args], cwd=folder, capture_output=True, text=True,
                              timeout=120)
        assert made.returncode == 0, made.stderr
    ec = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes")
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=web face test CA")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    key = os.path.join(folder, "server.key")
    os.chmod(key, 0o600)
    os.chmod(os.path.join(folder, "server.pem"), 0o644)
    return (os.path.join(folder, "ca.pem"), os.path.join(folder, "server.pem"), key)
