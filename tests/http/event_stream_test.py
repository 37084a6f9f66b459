"""The web face's event streams as subscribers of the one change stream,
seen from an HTTP client: a stream says `stopped` when the store stops; a
stream whose client closes frees its place at once, while the store stays
quiet; the list and the streams work on a tcp endpoint without an events
endpoint, and under CURVE."""

import http.client
import os
import shutil
import signal
import subprocess
import time
import unittest

import varstore_client as vs
from web_support import WebVard, free_tcp_port, read_event

WAIT = 30  # seconds: generous, for a loaded machine


class Stream:
    """One event stream: its reply and its events one by one."""

    def __init__(self, vard, query=""):
        self.conn = http.client.HTTPConnection("127.0.0.1", vard.port, timeout=WAIT)
        self.conn.request("GET", "/api/v1/events?" + query,
                          headers={"Host": f"127.0.0.1:{vard.port}"})
        self.reply = self.conn.getresponse()
        self.status = self.reply.status

    def next(self):
        """(kind, data), or None at the end of the stream."""
        return read_event(self.reply.fp)

    def until(self, wanted):
        """The events up to the first of kind `wanted` (which is last)."""
        seen = []
        while not seen or seen[-1][0] != wanted:
            event = self.next()
            if event is None:
                raise AssertionError(f"the stream ended before {wanted}: {seen}")
            seen.append(event)
        return seen

    def close(self):
        self.reply.close()  # holds the socket once the connection passed it on
        self.conn.close()


class EventStreamTest(unittest.TestCase):
    def make_vard(self, *flags, **where):
        vard = WebVard(**where)
        vard.start(*flags)
        self.addCleanup(shutil.rmtree, vard.folder, True)
        self.addCleanup(vard.stop)
        return vard

    def stream(self, vard, query=""):
        stream = Stream(vard, query)
        self.addCleanup(stream.close)
        return stream

    def test_stopped_when_the_store_stops(self):
        vard = self.make_vard()
        self.assertEqual(vard.varctl("create", "speed", "--init", "3").returncode, 0)
        for query in ("", "names=speed&deadband=1"):
            stream = self.stream(vard, query)
            self.assertEqual(stream.status, 200)
            run = stream.until("synced")[-1][1]["run"]
        vard.process.send_signal(signal.SIGTERM)
        # The last stream opened, and every other, ends with "stopped".
        kinds = []
        while (event := stream.next()) is not None:
            kinds.append(event[0])
            if event[0] == "stopped":
                self.assertEqual(event[1]["run"], run)
        self.assertEqual(kinds[-1:], ["stopped"], kinds)
        self.assertEqual(vard.process.wait(60), 0, vard.log())

    def test_a_closed_stream_frees_its_place_at_once(self):
        vard = self.make_vard()
        self.assertEqual(vard.varctl("create", "speed", "--init", "3").returncode, 0)
        # One peer holds at most 16 streams: a 17th is refused.
        streams = [self.stream(vard) for _ in range(16)]
        for s in streams:
            self.assertEqual(s.status, 200)
            s.until("synced")
        self.assertEqual(self.stream(vard).status, 429)
        # A list is read from a snapshot of the change stream too, but one
        # that lasts the request: the peer's streams do not hold it back.
        status, body = vard.json("GET", "/api/v1/vars")
        self.assertEqual((status, body["count"]), (200, 1), body)
        # One client leaves while the store stays quiet: its place is free
        # before the stream would next write (a keep-alive every 10 s).
        streams[-1].close()
        give_up = time.monotonic() + 5
        while True:
            again = Stream(vard)
            status = again.status
            again.close()
            if status == 200 or time.monotonic() > give_up:
                break
            time.sleep(0.05)
        self.assertEqual(status, 200, "the place of a closed stream stays taken")

    def check_served(self, vard):
        """The list, a stream's snapshot and a write seen on the stream."""
        status, body = vard.json("GET", "/api/v1/vars")
        self.assertEqual((status, [v["name"] for v in body["variables"]]), (200, ["speed"]))
        _, info = vard.json("GET", "/api/v1/info")
        self.assertTrue(info["events"])
        for query in ("batch=1", "names=sp*"):
            stream = self.stream(vard, query)
            self.assertEqual(stream.status, 200)
            events = []  # in batches of any size, or one by one
            while not events or events[-1]["kind"] != "synced":
                kind, data = stream.next()
                events += data if kind == "batch" else [data]
            self.assertEqual([(e["kind"], e.get("name")) for e in events],
                             [("current", "speed"), ("synced", None)])
            value = "41" if query == "batch=1" else "42"
            self.assertEqual(vard.put("speed", value, vard.token)[0], 200)
            kind, data = stream.next()
            event = data[0] if kind == "batch" else data
            self.assertEqual((event["kind"], event["value"]), ("value", value))

    def test_a_tcp_endpoint_without_an_events_endpoint(self):
        vard = self.make_vard("--http-write", "--tcp-open-to-all-local-users",
                              endpoint=f"tcp://127.0.0.1:{free_tcp_port()}",
                              events_endpoint=None)
        with vs.Client(vard.endpoint) as client:
            client.create_var("speed", "", "3")
        self.check_served(vard)

    def test_under_curve(self):
        # The variable made by a vard without CURVE, kept in its file.
        first = WebVard()
        first.start()
        self.assertEqual(first.varctl("create", "speed", "--init", "3", "--persist").returncode, 0)
        self.assertEqual(first.stop(), 0, first.log())
        secret = os.path.join(first.folder, "server.key")
        clients = os.path.join(first.folder, "clients")
        made = subprocess.run([os.environ["KEYGEN"], secret], capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(made.returncode, 0, made.stderr)
        with open(clients, "w") as f:
            f.write(made.stdout.split()[-1] + "\n")
        vard = self.make_vard("--http-write", "--curve-secret", secret, "--curve-clients", clients,
                              folder=first.folder)
        self.check_served(vard)


if __name__ == "__main__":
    unittest.main(verbosity=2)
