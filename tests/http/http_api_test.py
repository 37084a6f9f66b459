"""The web face of vard through a real HTTP client: every route, the errors,
refused writes, hostile requests (bad Host, no token, huge bodies, slow
clients, malformed JSON), the event stream with filters, and /metrics
checked by Prometheus's own promtool."""

import json
import os
import pty
import select
import shutil
import signal
import socket
import ssl
import subprocess
import time
import unittest
import http.client

import varstore_client as vs
from web_support import WebVard, make_test_certificates, read_event


class WebFaceTest(unittest.TestCase):
    flags = ("--http-write", "--metrics-values", "all")

    def setUp(self):
        self.vard = WebVard()
        self.vard.start(*self.flags)
        for args in (("speed", "--init", "3", "--desc", "motor speed"),
                     ("temp", "--init", "21.5", "--persist"),
                     ("label", "--init", "<script>alert(1)</script>", "--desc", "a \"quoted\" text")):
            made = self.vard.varctl("create", *args)
            self.assertEqual(made.returncode, 0, made.stderr)

    def tearDown(self):
        self.assertEqual(self.vard.stop(), 0, self.vard.log())
        shutil.rmtree(self.vard.folder, ignore_errors=True)

    def value(self, name):
        got = self.vard.varctl("get", name)
        self.assertEqual(got.returncode, 0, got.stderr)
        return got.stdout.strip()

    def test_list_read_and_assets(self):
        status, body = self.vard.json("GET", "/api/v1/vars")
        self.assertEqual(status, 200)
        self.assertEqual(body["count"], 3)
        by_name = {v["name"]: v for v in body["variables"]}
        self.assertEqual(by_name["speed"]["type"], "int")
        self.assertEqual(by_name["speed"]["value"], "3")
        self.assertEqual(by_name["speed"]["desc"], "motor speed")
        self.assertEqual((by_name["temp"]["type"], by_name["label"]["type"]), ("real", "text"))
        self.assertTrue(by_name["temp"]["persist"])
        self.assertEqual(by_name["label"]["value"], "<script>alert(1)</script>")

        status, body = self.vard.json("GET", "/api/v1/vars?names=sp*,temp")
        self.assertEqual(sorted(v["name"] for v in body["variables"]), ["speed", "temp"])
        # A pattern that no name can match is refused, not answered empty.
        for names in ("a*b", "bad!", "9bad", "sp%20ee*", "*x", "x" * 32):
            status, body = self.vard.json("GET", "/api/v1/vars?names=" + names)
            self.assertEqual((status, body["error"]), (400, "bad_names"), names)

        status, body = self.vard.json("GET", "/api/v1/vars/label")
        self.assertEqual((status, body["value"], body["desc"]),
                         (200, "<script>alert(1)</script>", 'a "quoted" text'))
        for path in ("/api/v1/vars/nosuch", "/api/v1/vars/" + "x" * 40, "/api/v1/vars/%00",
                     "/nosuch"):
            status, _, _ = self.vard.request("GET", path)
            self.assertEqual(status, 404, path)

        status, body = self.vard.json("GET", "/api/v1/info")
        self.assertEqual((status, body["writes"], body["token"]), (200, True, "none"))
        # What the page's token is to this start: a token of an earlier start
        # reads as "wrong", so that the page can say so.
        for token, standing in ((self.vard.token, "write"), ("x" * 64, "wrong")):
            status, body = self.vard.json("GET", "/api/v1/info", headers={"X-Varstore-Token": token})
            self.assertEqual((status, body["token"]), (200, standing))

        for path, kind in (("/", "text/html"), ("/app.js", "text/javascript"),
                           ("/style.css", "text/css"), ("/format.js", "text/javascript"),
                           ("/favicon.svg", "image/svg+xml")):
            status, headers, data = self.vard.request("GET", path)
            self.assertEqual(status, 200, path)
            self.assertTrue(headers["Content-Type"].startswith(kind), headers)
            self.assertIn("default-src 'none'", headers["Content-Security-Policy"])
            self.assertIn("script-src 'self'", headers["Content-Security-Policy"])
            self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
            self.assertGreater(len(data), 100)
        self.assertNotIn(b"http", self.vard.request("GET", "/")[2].replace(b"http-", b""),
                         "the page loads nothing from elsewhere")

    def test_writes_need_the_token_and_sound_bodies(self):
        token = self.vard.token
        self.assertTrue(token)
        refused = [
            (self.vard.put("speed", 10), 401, "no_token"),
            (self.vard.put("speed", 10, token="x" * len(token)), 401, "bad_token"),
            (self.vard.put("speed", 10, token=token[:-1]), 401, "bad_token"),
            (self.vard.json("PUT", "/api/v1/vars/speed", "{\"value\": ",
                            {"X-Varstore-Token": token}), 400, "bad_json"),
            (self.vard.json("PUT", "/api/v1/vars/speed", "[1]",
                            {"X-Varstore-Token": token}), 400, "bad_request"),
            (self.vard.put("speed", "x" * 300, token=token), 422, "bad_value"),
            (self.vard.put("nosuch", 1, token=token), 404, "not_found"),
        ]
        for (status, body), want_status, want_word in refused:
            self.assertEqual((status, body["error"]), (want_status, want_word), body)
        huge = json.dumps({"value": "y" * 200000})
        status, _, _ = self.vard.request("PUT", "/api/v1/vars/speed", huge,
                                         {"X-Varstore-Token": token})
        self.assertEqual(status, 413)
        self.assertEqual(self.value("speed"), "3", "no refused write changed anything")

        status, body = self.vard.put("speed", 42, token=token)
        self.assertEqual((status, body["value"]), (200, "42"))
        self.assertEqual(self.value("speed"), "42")
        status, body = self.vard.put("label", "<b>bold</b>", token=token)
        self.assertEqual((status, self.value("label")), (200, "<b>bold</b>"))
        status, _, _ = self.vard.request("POST", "/metrics", "x")
        self.assertEqual(status, 405)

    def raw(self, head, body=b""):
        """The status of one request sent as it is written here."""
        with socket.create_connection(("127.0.0.1", self.vard.port), timeout=30) as s:
            s.sendall(head.encode() + body)
            reply = b""
            while b"\r\n" not in reply:
                got = s.recv(4096)
                if not got:
                    break
                reply += got
        return int(reply.split(b" ")[1])

    def test_duplicate_headers_and_keys_and_huge_numbers_are_refused(self):
        host = f"Host: 127.0.0.1:{self.vard.port}\r\n"
        token = f"X-Varstore-Token: {self.vard.token}\r\n"
        body = b'{"value": 9}'
        put = f"PUT /api/v1/vars/speed HTTP/1.1\r\nContent-Length: {len(body)}\r\n"
        for what, head, payload in (
                ("Host twice", "GET /api/v1/vars HTTP/1.1\r\n" + host + host, b""),
                ("another Host second", "GET /api/v1/vars HTTP/1.1\r\n" + host + "Host: evil:1\r\n", b""),
                ("token twice", put + host + token + token, body),
                ("token and a wrong one", put + host + token + "X-Varstore-Token: x\r\n", body),
                ("token in the query too", put.replace("speed", "speed?token=" + self.vard.token) + host + token, body)):
            self.assertEqual(self.raw(head + "Connection: close\r\n\r\n", payload), 400, what)
        bodies = [
            ('{"value": 1, "value": 2}', 400, "bad_json", 'the body gives the key "value" twice'),
            ('{"value": 5, "more": {"a": 1, "a": 2}}', 400, "bad_json", 'the body gives the key "a" twice'),
            ('{"value": 1e999}', 422, "bad_value", "the number 1e999 is too large for a real"),
            ('{"value": -2E+400}', 422, "bad_value", "the number -2E+400 is too large for a real"),
        ]
        for text, status, word, said in bodies:
            got = self.vard.json("PUT", "/api/v1/vars/speed", text, {"X-Varstore-Token": self.vard.token})
            self.assertEqual(got, (status, {"error": word, "message": said}), text)
        self.assertEqual(self.value("speed"), "3", "no refused write changed anything")
        self.assertEqual(self.vard.put("speed", 1e300, token=self.vard.token)[0], 200)

    def test_host_header_must_name_the_bound_address(self):
        port = self.vard.port
        for host in ("evil.example", f"evil.example:{port}", f"127.0.0.2:{port}", "127.0.0.1"):
            status, _, data = self.vard.request("GET", "/api/v1/vars", host=host)
            self.assertEqual(status, 421, host)
        for host in (f"127.0.0.1:{port}", f"localhost:{port}", f"LOCALHOST:{port}"):
            status, _, _ = self.vard.request("GET", "/api/v1/vars", host=host)
            self.assertEqual(status, 200, host)
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(b"GET /api/v1/vars HTTP/1.0\r\n\r\n")
            self.assertIn(b" 421 ", s.recv(100))

    def test_hostile_connections_leave_it_serving(self):
        port = self.vard.port
        slow = socket.create_connection(("127.0.0.1", port), timeout=60)
        slow.sendall(b"GET /api/v1/vars HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        with socket.create_connection(("127.0.0.1", port), timeout=30) as big:
            big.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Big: %s\r\n\r\n"
                        % (port, b"z" * 100000))
            try:
                answer = big.recv(100)
            except ConnectionResetError:
                answer = b""
            self.assertNotIn(b" 200 ", answer)
        status, _ = self.vard.json("GET", "/api/v1/vars")
        self.assertEqual(status, 200, "served beside a slow client")
        # The slow client is cut off once the request timeout is over.
        started = time.monotonic()
        try:
            while slow.recv(1000):
                pass
        except (ConnectionResetError, socket.timeout):
            pass
        self.assertLess(time.monotonic() - started, 50)
        slow.close()

    def test_metrics_pass_promtool(self):
        self.vard.json("GET", "/api/v1/vars")  # one remote call at least
        status, headers, data = self.vard.request("GET", "/metrics")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/plain; version=0.0.4"))
        text = data.decode()
        self.assertRegex(text, r'vard_variable_value\{id="\d+",name="speed"\} 3\n')
        self.assertRegex(text, r'vard_variable_value\{id="\d+",name="temp"\} 21.5\n')
        self.assertNotIn("label", text, "text variables are never exported")
        self.assertIn("vard_variables 3", text)
        self.assertIn('vard_rpc_calls_total{procedure="create_var",result="ok"} 3', text)
        self.assertIn('vard_rpc_call_duration_seconds_bucket{procedure="create_var",le="+Inf"} 3',
                      text)
        for name in ("vard_saves_total", "vard_save_failures_total", "vard_save_duration_seconds",
                     "vard_last_save_success_timestamp_seconds", "vard_http_event_streams",
                     "vard_http_events_sent_total", "vard_http_values_skipped_total",
                     # the store's health, from the get_status procedure
                     "vard_journal_on", "vard_journal_failing",
                     "vard_journal_last_sync_timestamp_seconds", "vard_journal_bytes",
                     "vard_journal_failures_total", "vard_file_last_save_timestamp_seconds",
                     "vard_file_save_failing", "vard_file_save_failures_total",
                     "vard_disk_writes_refused", "vard_disk_failing", "vard_recovered_from_damage",
                     "vard_load_records_skipped", "vard_file_lock_refusals_total",
                     "vard_journal_appends_total", "vard_journal_appended_bytes_total",
                     "vard_journal_syncs_total", "vard_file_saves_total"):
            self.assertIn("# TYPE " + name + " ", text)
        self.assertIn("vard_journal_on 1", text)
        self.assertIn("vard_disk_writes_refused 0", text)
        promtool = shutil.which("promtool")
        self.assertIsNotNone(promtool, "apt-get install prometheus (for promtool)")
        checked = subprocess.run([promtool, "check", "metrics"], input=data,
                                 capture_output=True, timeout=60)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_metrics_count_the_journals_syncs_and_compactions(self):
        # With the journal on, changes reach the disk by its syncs and by
        # whole-file saves (compactions), not by saves vard asks for: the
        # figures say so, where vard_saves_total stays 0.
        def figures():
            _, _, data = self.vard.request("GET", "/metrics")
            lines = (line.split(" ") for line in data.decode().splitlines()
                     if line.startswith("vard_") and " " in line)
            return {k: float(v) for k, v in lines}

        def wait_for(test):
            give_up = time.monotonic() + 60
            while time.monotonic() < give_up:
                now = figures()
                if test(now):
                    return now
                time.sleep(0.02)
            self.fail(f"not so in 60 s: {now}")

        self.assertEqual(self.vard.varctl("set", "temp", "22.5").returncode, 0)
        synced = wait_for(lambda f: f["vard_journal_syncs_total"] >= 1)
        self.assertGreaterEqual(synced["vard_journal_appends_total"], 1)
        self.assertGreater(synced["vard_journal_appended_bytes_total"], 0)
        self.assertGreater(synced["vard_journal_last_sync_timestamp_seconds"], 0)
        self.assertEqual(synced["vard_saves_total"], 0)
        saves = synced["vard_file_saves_total"]
        self.vard.process.send_signal(signal.SIGHUP)  # a save now: with a journal, a compaction
        saved = wait_for(lambda f: f["vard_file_saves_total"] == saves + 1)
        self.assertGreater(saved["vard_file_last_save_timestamp_seconds"], 0)

    def open_stream(self, query):
        conn = http.client.HTTPConnection("127.0.0.1", self.vard.port, timeout=30)
        conn.request("GET", "/api/v1/events?" + query,
                     headers={"Host": f"127.0.0.1:{self.vard.port}"})
        reply = conn.getresponse()
        self.assertEqual(reply.status, 200)
        self.assertTrue(reply.getheader("Content-Type").startswith("text/event-stream"))
        self.addCleanup(conn.close)

        return lambda: read_event(reply.fp)

    def test_event_stream_with_filters(self):
        _, info = self.vard.json("GET", "/api/v1/info")
        self.assertTrue(info["events"], "vard serves the change stream")
        next_event = self.open_stream("names=sp*")
        self.assertEqual(next_event()[1]["name"], "speed")
        kind, synced = next_event()
        self.assertEqual(kind, "synced")
        self.vard.varctl("set", "temp", "30.5")
        self.vard.varctl("set", "speed", "9")
        kind, event = next_event()
        self.assertEqual((kind, event["name"], event["value"], event["run"]),
                         ("value", "speed", "9", synced["run"]))
        self.assertGreater(event["seq"], synced["seq"])

        # Without a filter, as a whole (and in batches): every variable's
        # snapshot, the marker and the events.
        label = "<script>alert(1)</script>"
        for query in ("", "batch=1"):
            events = []
            whole = self.open_stream(query)
            while "synced" not in [e["kind"] for e in events]:
                kind, data = whole()
                events += data if kind == "batch" else [data]
            current = {e["name"]: e for e in events if e["kind"] == "current"}
            self.assertEqual(set(current), {"speed", "temp", "label"})
            self.assertEqual((current["speed"]["value"], current["speed"]["run"]),
                             ("9", synced["run"]))
            self.assertEqual(current["label"]["value"], label)
            label = "changed " + query
            self.vard.varctl("set", "label", label)
            kind, data = whole()
            event = data[0] if kind == "batch" else data
            self.assertEqual((event["kind"], event["name"], event["value"]),
                             ("value", "label", "changed " + query))
            self.assertGreater(event["seq"], synced["seq"])

        for query in ("names=a*b", "deadband=-1", "interval_ms=x", "names=" + "x" * 40,
                      "interval_ms=86400001", "deadband=1e301", "deadband=nan"):
            status, body = self.vard.json("GET", "/api/v1/events?" + query)
            self.assertEqual((status, body["error"]), (400, "bad_filter"), query)
            # The bound as a reader writes it, never a number of 300 digits.
            self.assertLess(len(body["message"]), 160, body["message"])
        # The stream's own bounds, as docs/protocol.md gives them.
        self.assertEqual(self.open_stream("interval_ms=86400000&deadband=1e300")()[0], "current")

    def test_event_stream_deadband_interval_and_batches(self):
        # A deadband goes by the last value sent to this stream: with 10,
        # 3 -> 5 stays back and 3 -> 20 goes; with 5, of 0 -> 2 -> 20 -> 22
        # only 20 goes (22 is within 5 of it), and nothing trails later: a
        # change of temp, after them in the stream, comes next.
        banded = self.open_stream("names=speed,temp&deadband=10")
        self.assertEqual({banded()[1]["name"], banded()[1]["name"]}, {"speed", "temp"})
        self.assertEqual(banded()[0], "synced")
        with vs.Client(self.vard.endpoint) as client:
            client.set_var("speed", "5")
            client.set_var("speed", "20")
        kind, event = banded()
        self.assertEqual((kind, event["name"], event["value"]), ("value", "speed", "20"))
        with vs.Client(self.vard.endpoint) as client:
            client.set_var("speed", "0")
        narrow = self.open_stream("names=speed,temp&deadband=5")
        self.assertEqual([narrow()[0] for _ in range(3)], ["current", "current", "synced"])
        with vs.Client(self.vard.endpoint) as client:
            for value in ("2", "20", "22"):
                client.set_var("speed", value)
            client.set_var("temp", "99.5")
        seen = []
        while not seen or seen[-1][0] != "temp":
            kind, event = narrow()
            seen.append((event["name"], event["value"]))
        self.assertEqual(seen[:1], [("speed", "20")])
        self.assertEqual([name for name, _ in seen], ["speed", "temp"])

        # With an interval of 2 s a burst of values shows as at most two (the
        # first may go at once), the last of them the final value, with the
        # values in between counted as skipped.
        batched = self.open_stream("names=speed&interval_ms=2000&batch=1")
        kinds = []
        while "synced" not in kinds:
            kind, events = batched()
            self.assertEqual(kind, "batch")
            kinds += [e["kind"] for e in events]
        self.assertEqual(kinds, ["current", "synced"])
        client = vs.Client(self.vard.endpoint)
        for value in range(30, 40):
            client.set_var("speed", str(value))
        client.close()
        values = []
        while not values or values[-1]["value"] != "39":
            values += [e for e in batched()[1] if e["kind"] == "value"]
        self.assertLessEqual(len(values), 2, values)
        self.assertEqual(sum(e["skipped"] for e in values) + len(values), 10, values)
        status, _, data = self.vard.request("GET", "/metrics")
        self.assertEqual(status, 200)
        self.assertIn("vard_http_event_streams 3", data.decode())

# Under ThreadSanitizer vard's memory is mostly the sanitizer's own: the
# figures are printed but held to no bound there; AddressSanitizer pads
# every block and keeps what was freed, so its bounds are three times as
# wide.
MEMORY_IS_VARDS = "thread" not in os.environ.get("VARSTORE_SANITIZE", "")
MARGIN_FACTOR = 3 if "address" in os.environ.get("VARSTORE_SANITIZE", "") else 1
# AddressSanitizer keeps freed memory in its quarantine: what streams cut
# loose gave back is not seen to go back there.
FREED_MEMORY_GOES_BACK = MEMORY_IS_VARDS and MARGIN_FACTOR == 1


# Local users that are not this one, for the caps of one peer.
OTHER_USERS = (65534, 65533, 65532)


class HostilePeersTest(unittest.TestCase):
    """Event streams that never read over a store of many variables, pages
    of another origin, and one peer's many slow connections."""
    variables = 20000

    def setUp(self):
        self.vard = WebVard()
        self.vard.start()
        rows = os.path.join(self.vard.folder, "rows.csv")
        with open(rows, "w") as f:
            f.write("name,value\n")
            for i in range(self.variables):
                f.write(f"stream_variable_{i},{'v' * 48}\n")
        made = self.vard.varctl("import", rows)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.host = f"127.0.0.1:{self.vard.port}"

    def tearDown(self):
        self.assertEqual(self.vard.stop(), 0, self.vard.log())
        shutil.rmtree(self.vard.folder, ignore_errors=True)

    def raw(self, request, user=None, sources=("127.0.0.1",), count=1):
        """`count` connections that send `request` and then never read,
        from the loopback addresses `sources` in turn, made by a process of
        the local user `user` (this one's when None): on loopback vard tells
        peers apart by the user whose socket it is, whatever the address."""
        def connect(source):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(30)
            s.bind((source, 0))
            s.connect(("127.0.0.1", self.vard.port))
            s.sendall(request)
            return s
        if user is None or user == os.geteuid():
            return [connect(sources[i % len(sources)]) for i in range(count)]
        # A child of that user makes the sockets and hands them over.
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        child = os.fork()
        if child == 0:
            try:
                ours.close()
                os.setgroups([])
                os.setgid(user)
                os.setuid(user)
                made = [connect(sources[i % len(sources)]) for i in range(count)]
                for start in range(0, count, 200):
                    part = made[start:start + 200]
                    socket.send_fds(theirs, [b"x"], [m.fileno() for m in part])
            finally:
                os._exit(0)
        theirs.close()
        handed = []
        while len(handed) < count:
            _, fds, _, _ = socket.recv_fds(ours, 16, 200)
            self.assertTrue(fds, "the child made no sockets")
            handed += fds
        os.waitpid(child, 0)
        ours.close()
        sockets = [socket.socket(fileno=fd) for fd in handed]
        for s in sockets:
            s.settimeout(30)
        return sockets

    def events_request(self, origin=None):
        head = f"GET /api/v1/events HTTP/1.1\r\nHost: {self.host}\r\n"
        if origin:
            head += f"Origin: {origin}\r\n"
        return (head + "\r\n").encode()

    def status_of(self, s):
        reply = b""
        while b"\r\n" not in reply:
            part = s.recv(1000)
            if not part:
                break
            reply += part
        return int(reply.split()[1]) if reply.startswith(b"HTTP/1.1 ") else None

    def test_streams_that_never_read_and_pages_of_another_origin(self):
        if os.geteuid() != 0:
            self.skipTest("streams of several local users need root to be made")
        start = self.vard.settled_resident_kib()
        # 16 streams of each of four local users; a 17th of one user is
        # refused, from whatever loopback address it comes.
        held = self.raw(self.events_request(), count=16)
        for s in held:  # each holds its place once its head came
            self.assertEqual(self.status_of(s), 200)
        (refused,) = self.raw(self.events_request(), sources=("127.0.0.9",))
        self.assertEqual(self.status_of(refused), 429)
        refused.close()
        for user in OTHER_USERS:
            held += self.raw(self.events_request(), user=user,
                             sources=("127.0.0.2", "127.0.0.3"), count=16)
        streams = self.vard.settled_resident_kib()
        figures = dict(line.split() for line in self.vard.request("GET", "/metrics")[2].decode()
                       .splitlines() if line.startswith("vard_stream_"))
        engine = int(figures["vard_stream_held_bytes"]) // 1024
        print(f"64 streams that never read: {start} KiB at start, {streams} KiB, of which the "
              f"change stream holds {engine} KiB", flush=True)
        # The change stream holds what it has not handed out within its one
        # budget; each stream of the web face holds its window of the change
        # stream's messages and a part of their text (about half a MiB), not
        # the whole snapshot as text (about 6 MB here).
        self.assertLessEqual(engine * 1024, int(figures["vard_stream_budget_bytes"]))
        # The streams' windows and texts are taken and freed all the time:
        # under AddressSanitizer's quarantine that memory never goes back.
        if FREED_MEMORY_GOES_BACK:
            self.assertLess(streams - start - engine, 40 * 1024)
        # Every variable written twice more while nobody reads: what all the
        # streams hold behind is one budget, not 16 MiB each.
        rows = os.path.join(self.vard.folder, "rows.csv")
        for round in ("w", "x"):
            with open(rows, "w") as f:
                f.write("name,value\n")
                for i in range(self.variables):
                    f.write(f"stream_variable_{i},{round * 200}\n")
            made = self.vard.varctl("import", rows)
            self.assertEqual(made.returncode, 0, made.stderr)
        written = self.vard.settled_resident_kib()
        print(f"after {2 * self.variables} writes: {written} KiB", flush=True)
        # A subscriber that keeps reading (vard's archive) makes the change
        # stream drain on, so that what it holds for the streams behind
        # fills its one budget: that part is bounded by the budget.
        figures = dict(line.split() for line in self.vard.request("GET", "/metrics")[2].decode()
                       .splitlines() if line.startswith("vard_stream_"))
        engine = int(figures["vard_stream_held_bytes"]) // 1024
        self.assertLessEqual(engine * 1024, int(figures["vard_stream_budget_bytes"]))
        if FREED_MEMORY_GOES_BACK:
            # (about 60 MB here; 210 MB when each stream could fall 16 MiB behind)
            self.assertLess(written - start - engine, 96 * 1024)
        for s in held:
            s.close()

        # A page of another origin gets no stream and costs nothing.
        before = self.vard.settled_resident_kib()
        for origin in ("http://attacker.example", "null", f"https://{self.host}"):
            (s,) = self.raw(self.events_request(origin))
            self.assertEqual(self.status_of(s), 403, origin)
            s.close()
        foreign = self.raw(self.events_request("http://attacker.example"), count=16)
        for user in OTHER_USERS:
            foreign += self.raw(self.events_request("http://attacker.example"), user=user,
                                count=16)
        for s in foreign:
            self.assertEqual(self.status_of(s), 403)
        after = self.vard.settled_resident_kib()
        print(f"64 requests of another origin: {before} KiB before, {after} KiB", flush=True)
        if MEMORY_IS_VARDS:
            self.assertLess(after - before, MARGIN_FACTOR * 8 * 1024)
        for s in foreign:
            s.close()
        # vard's own page is served.
        (own,) = self.raw(self.events_request(f"http://{self.host}"))
        self.assertEqual(self.status_of(own), 200)
        own.close()

    def test_slow_connections_of_one_user_keep_no_one_else_waiting(self):
        if os.geteuid() != 0:
            self.skipTest("another local user's connections need root to be made")
        # One user, from five loopback addresses: the user's share is all
        # it gets, not a share per address.
        slow = self.raw(b"GET /api/v1/vars HTTP/1.1\r\nHost: ", user=OTHER_USERS[0],
                        sources=tuple(f"127.0.0.{n}" for n in range(2, 7)), count=100)
        # Well within the time after which vard cuts a slow request off.
        conn = http.client.HTTPConnection("127.0.0.1", self.vard.port, timeout=8)
        conn.request("GET", "/api/v1/info", headers={"Host": self.host})
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()
        # Beyond its share, the user's connections were closed at once.
        closed = 0
        for s in slow:
            s.settimeout(0.05)
            try:
                closed += s.recv(100) == b""
            except ConnectionResetError:
                closed += 1
            except socket.timeout:
                pass
            s.close()
        self.assertGreaterEqual(closed, 80)


class ReadTokenTest(unittest.TestCase):
    def test_reads_need_a_token_when_asked_and_vard_warns_when_not(self):
        vard = WebVard()
        vard.start("--http-write", "--http-read-token")
        try:
            self.assertEqual(vard.varctl("create", "speed", "--init", "3").returncode, 0)
            read, write = vard.read_token, vard.token
            self.assertNotEqual(read, write)
            stored = os.path.join(vard.folder, "var.dat.http-read-token")
            self.assertEqual(os.stat(stored).st_mode & 0o777, 0o600)
            paths = ("/api/v1/vars", "/api/v1/vars/speed", "/api/v1/info", "/api/v1/events",
                     "/metrics")
            for path in paths:
                for headers, word in (({}, "no_token"), ({"X-Varstore-Token": "x" * 64}, "bad_token")):
                    status, _, data = vard.request("GET", path, headers=headers)
                    self.assertEqual((status, json.loads(data)["error"]), (401, word), path)
            for token in (read, write):  # the write token reads as well
                status, body = vard.json("GET", "/api/v1/vars", headers={"X-Varstore-Token": token})
                self.assertEqual((status, body["count"]), (200, 1))
                self.assertEqual(vard.request("GET", "/metrics?token=" + token)[0], 200)
                status, body = vard.json("GET", "/api/v1/info?token=" + token)
                self.assertEqual((status, body["read_token"]), (200, True))
            # EventSource sends the token in the query: the stream opens.
            conn = http.client.HTTPConnection("127.0.0.1", vard.port, timeout=30)
            conn.request("GET", "/api/v1/events?token=" + read, headers={"Host": f"127.0.0.1:{vard.port}"})
            stream = conn.getresponse()
            self.assertEqual(stream.status, 200)
            lines = []
            while "event: synced" not in lines:
                lines.append(stream.readline().decode().strip())
            conn.close()
            status, _, _ = vard.request("GET", f"/api/v1/vars?token={read}&token={read}")
            self.assertEqual(status, 400, "a token given twice")
            for path in ("/", "/app.js", "/style.css"):  # the page's files hold no variable
                self.assertEqual(vard.request("GET", path)[0], 200, path)
            # The read token does not write.
            self.assertEqual(vard.put("speed", 5, token=read), (401, {
                "error": "bad_token", "message": "the token is not the one vard printed at start"}))
            self.assertEqual(vard.put("speed", 5, token=write)[0], 200)
        finally:
            self.assertEqual(vard.stop(), 0, vard.log())
        self.assertNotIn("shows every variable", vard.log())
        self.assertNotIn(read, vard.log())

        token_path = os.path.join(vard.folder, "read-token")
        with open(token_path, "w") as f:
            f.write("abcdefghijklmnop-reader\n")
        os.chmod(token_path, 0o600)
        vard.start("--http-read-token-file", token_path)
        try:
            self.assertIsNone(vard.read_token, "a given token is never printed")
            self.assertEqual(vard.request("GET", "/api/v1/vars")[0], 401)
            self.assertEqual(vard.request("GET", "/api/v1/vars?token=abcdefghijklmnop-reader")[0], 200)
        finally:
            self.assertEqual(vard.stop(), 0, vard.log())

        vard.start()
        try:
            self.assertEqual(vard.request("GET", "/api/v1/vars")[0], 200)
        finally:
            self.assertEqual(vard.stop(), 0, vard.log())
        self.assertIn(f"vard: warning: the web face at {vard.url} shows every variable to everyone "
                      "who can reach it", vard.log())
        shutil.rmtree(vard.folder, ignore_errors=True)


class ReadOnlyTest(unittest.TestCase):
    def test_writes_refused_and_token_file(self):
        vard = WebVard()
        token_path = os.path.join(vard.folder, "token")
        with open(token_path, "w") as f:
            f.write("abcdefghijklmnop-1234\n")
        os.chmod(token_path, 0o644)
        refused = vard.run("--http", "0", "--http-write", "--http-token-file", token_path)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("0600", refused.stderr)
        refused = vard.run("--http", "0.0.0.0:0")
        self.assertEqual(refused.returncode, 2)  # wrong usage
        self.assertIn("needs TLS", refused.stderr)
        refused = vard.run("--http", "localhost:80")
        self.assertNotEqual(refused.returncode, 0)

        vard.start()
        try:
            self.assertNotIn("token", vard.url)
            self.assertFalse(os.path.exists(os.path.join(vard.folder, "var.dat.http-token")))
            vard.varctl("create", "speed", "--init", "3")
            status, body = vard.put("speed", 5, token="abcdefghijklmnop-1234")
            self.assertEqual((status, body["error"]), (403, "read_only"))
        finally:
            self.assertEqual(vard.stop(), 0)

        os.chmod(token_path, 0o600)
        vard.start("--http-write", "--http-token-file", token_path)
        try:
            self.assertNotIn("token", vard.url, "a given token is never printed")
            self.assertEqual(vard.put("speed", 5, token="abcdefghijklmnop-1234")[0], 200)
        finally:
            self.assertEqual(vard.stop(), 0)

        vard.start("--http-write")
        try:
            stored = os.path.join(vard.folder, "var.dat.http-token")
            self.assertEqual(os.stat(stored).st_mode & 0o777, 0o600)
            self.assertEqual(open(stored).read().strip(), vard.token)
            self.assertNotIn(vard.token, vard.log(), "the token never goes into the log")
        finally:
            self.assertEqual(vard.stop(), 0)
        shutil.rmtree(vard.folder, ignore_errors=True)

    def test_the_token_reaches_only_a_terminal(self):
        vard = WebVard()
        try:
            vard.start("--http-write", "--http-read-token")
            with open(os.path.join(vard.folder, "vard.out")) as f:
                out = f.read()
            self.assertNotIn("#token=", out)
            self.assertNotIn(vard.token, out)
            self.assertNotIn(vard.read_token, out)
            folder = vard.folder
            self.assertIn(f"vard: the write token is in {folder}/var.dat.http-token\n", out)
            self.assertIn(f"vard: the read token is in {folder}/var.dat.http-read-token\n", out)
            for token in (vard.token, vard.read_token):
                self.assertEqual(len(token), 64)
        finally:
            self.assertEqual(vard.stop(), 0, vard.log())

        # On a terminal the URL to open carries the write token.
        main, side = pty.openpty()
        process = subprocess.Popen(
            [os.environ["VARD"], "--file", os.path.join(vard.folder, "var.dat"), "--autosave", "0",
             "--http", "0", "--http-write"], env=vard.env(), stdin=subprocess.DEVNULL,
            stdout=side, stderr=subprocess.DEVNULL)
        os.close(side)
        seen = b""
        try:
            give_up = time.monotonic() + 60
            while b"web face at" not in seen or not seen.endswith(b"\n"):
                self.assertLess(time.monotonic(), give_up, seen)
                if select.select([main], [], [], 1)[0]:
                    seen += os.read(main, 4096)
        finally:
            process.send_signal(signal.SIGTERM)
            self.assertEqual(process.wait(60), 0)
            os.close(main)
        stored = open(os.path.join(vard.folder, "var.dat.http-token")).read().strip()
        self.assertIn(f"/#token={stored}".encode(), seen)
        self.assertNotIn(b"the write token is in", seen)
        shutil.rmtree(vard.folder, ignore_errors=True)

    def test_tls_beyond_loopback(self):
        vard = WebVard()
        ca, cert, key = make_test_certificates(vard.folder)
        flags = ("--http-cert", cert, "--http-key", key)
        # Flags that do not fit are wrong usage (2); files that cannot serve, a failed start (1).
        for refused_flags, reason, code in (
                (("--http", "0.0.0.0:0"), "needs TLS", 2),
                (("--http", "0.0.0.0:0", "--http-cert", cert), "both", 2),
                (("--http", "0.0.0.0:0", "--http-cert", cert, "--http-key", cert),
                 "open to others", 1),
                (("--http", "0.0.0.0:0", "--http-cert", key, "--http-key", key),
                 "certificate is not usable", 1),
                (("--http", "0.0.0.0:0", "--http-cert", vard.folder + "/none.pem",
                  "--http-key", key),
                 "cannot open the TLS certificate file " + vard.folder +
                 "/none.pem (--http-cert): ", 1)):
            refused = vard.run(*refused_flags)
            self.assertEqual(refused.returncode, code, refused_flags)
            self.assertIn(reason, refused.stderr)
            self.assertNotIn("PRIVATE KEY", refused.stderr, "no key in a message")

        vard.start(*flags, "--http-write", port="0.0.0.0:0")
        try:
            self.assertTrue(vard.url.startswith(f"https://0.0.0.0:{vard.port}/"), vard.url)
            # Verified against the test CA, host name (IP SAN) included.
            vard.tls = ssl.create_default_context(cafile=ca)
            status, headers, _ = vard.request("GET", "/api/v1/info")
            self.assertEqual(status, 200)
            self.assertIn("default-src 'none'", headers["Content-Security-Policy"])
            with self.assertRaises(ssl.SSLCertVerificationError):
                http.client.HTTPSConnection("127.0.0.1", vard.port, timeout=30).request(
                    "GET", "/api/v1/info")
            # TLS 1.2 is the oldest it speaks.
            for newest, served in ((ssl.TLSVersion.TLSv1_2, True),
                                   (ssl.TLSVersion.TLSv1_1, False)):
                context = ssl.create_default_context(cafile=ca)
                context.minimum_version = ssl.TLSVersion.MINIMUM_SUPPORTED
                context.maximum_version = newest
                context.set_ciphers("DEFAULT:@SECLEVEL=0")
                try:
                    with socket.create_connection(("127.0.0.1", vard.port), timeout=30) as raw, \
                            context.wrap_socket(raw, server_hostname="127.0.0.1") as s:
                        self.assertEqual(s.version(), "TLSv1.2")
                        handshake = True
                except ssl.SSLError:
                    handshake = False
                self.assertEqual(handshake, served, newest)
            # Plain HTTP to the TLS port: the connection ends, no answer.
            with socket.create_connection(("127.0.0.1", vard.port), timeout=30) as s:
                s.sendall(b"GET /api/v1/info HTTP/1.1\r\nHost: 0.0.0.0:%d\r\n\r\n" % vard.port)
                try:
                    answer = s.recv(100)
                except ConnectionResetError:
                    answer = b""
                self.assertNotIn(b"HTTP/1.1 200", answer)

            # Writes over TLS need the token like any other.
            vard.varctl("create", "speed", "--init", "3")
            status, body = vard.put("speed", 7)
            self.assertEqual((status, body["error"]), (401, "no_token"))
            status, body = vard.put("speed", 7, token="x" * len(vard.token))
            self.assertEqual((status, body["error"]), (401, "bad_token"))
            self.assertEqual(vard.put("speed", 7, token=vard.token)[0], 200)
            self.assertEqual(vard.varctl("get", "speed").stdout.strip(), "7")

            # The event stream over TLS: the snapshot, then a change.
            conn = http.client.HTTPSConnection("127.0.0.1", vard.port, timeout=30,
                                               context=vard.tls)
            conn.request("GET", "/api/v1/events?names=speed",
                         headers={"Host": f"0.0.0.0:{vard.port}"})
            stream = conn.getresponse()
            self.assertEqual(stream.status, 200)
            lines = []
            while "event: synced" not in lines:
                lines.append(stream.readline().decode().strip())
            vard.varctl("set", "speed", "8")
            while not any(l.startswith("data:") and '"value":"8"' in l for l in lines):
                lines.append(stream.readline().decode().strip())
            conn.close()
        finally:
            self.assertEqual(vard.stop(), 0, vard.log())
        self.assertNotIn(vard.token, vard.log(), "the token never goes into the log")
        shutil.rmtree(vard.folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
