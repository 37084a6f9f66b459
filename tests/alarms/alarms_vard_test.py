"""Alarms through a vard process: set and refused definitions, the alarm
records of the change stream (only for subscribers that ask), acknowledge
and shelve with who and why, and states that a restart and a kill -9 keep."""

import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

import zmq

sys.path.insert(0, os.environ["TOOLS"])
from vard_process import VardProcess  # noqa: E402

HEADER = 52
STATES = ["normal", "active_unacked", "active_acked", "returned_unacked"]
CONDITIONS = ["none", "hihi", "hi", "lo", "lolo", "state", "stale"]


def i32(value):
    return struct.pack("<i", value)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def alarm_records(payload):
    """The alarm records of an "alarms" payload, as dicts."""
    out, offset = [], 0
    while offset < len(payload):
        seq, time_ns, skipped, var_id = struct.unpack_from("<QqIi", payload, offset)
        state, condition, severity, flags, cause, n, v, u, c = struct.unpack_from(
            "<9B", payload, offset + 24)
        limit, until = struct.unpack_from("<dq", payload, offset + 36)
        texts = payload[offset + HEADER: offset + HEADER + n + v + u + c]
        out.append(dict(seq=seq, id=var_id, skipped=skipped, state=STATES[state],
                        condition=CONDITIONS[condition], severity=severity, flags=flags,
                        cause=cause, limit=limit, until=until,
                        name=texts[:n].decode(), value=texts[n:n + v].decode(),
                        user=texts[n + v:n + v + u].decode(),
                        comment=texts[n + v + u:].decode()))
        offset += HEADER + n + v + u + c
    return out


class Store:
    def __init__(self, endpoint):
        self.socket = zmq.Context.instance().socket(zmq.REQ)
        self.socket.setsockopt(zmq.LINGER, 0)
        self.socket.setsockopt(zmq.RCVTIMEO, 20000)
        self.socket.connect(endpoint)

    def call(self, *frames):
        self.socket.send_multipart([f if isinstance(f, bytes) else f.encode() for f in frames])
        reply = self.socket.recv_multipart()
        status = struct.unpack("<i", reply[0])[0]
        assert status == 0, (frames[0], status)
        return reply[1:]

    def act(self, procedure, *items):
        result, message = self.call(procedure, *items)
        return struct.unpack("<i", result)[0], message.decode()

    def listed(self, everything=True):
        reply = self.call("alarm_list", i32(1 if everything else 0))
        count = struct.unpack("<i", reply[0])[0]
        keys = ["name", "definition", "state", "condition", "severity", "value", "limit",
                "changed", "shelved_until", "shelved_by", "shelved_why", "out_of_service",
                "by", "comment", "id"]
        rows = {}
        for g in range(count):
            items = reply[1 + g * len(keys): 1 + (g + 1) * len(keys)]
            row = {k: (struct.unpack("<i", x)[0] if k in ("out_of_service", "id") else x.decode())
                   for k, x in zip(keys, items)}
            rows[row["name"]] = row
        return rows


class Subscriber:
    def __init__(self, endpoint, flags):
        self.socket = zmq.Context.instance().socket(zmq.DEALER)
        self.socket.setsockopt(zmq.LINGER, 0)
        self.socket.connect(endpoint)
        self.socket.send_multipart([b"subscribe", struct.pack("<IidI", 1, 0, 0.0, flags)])
        self.seen = []  # (type, payload)

    def until(self, predicate, seconds=30):
        """Reads messages until predicate(record) holds for an alarm record."""
        give_up = time.monotonic() + seconds
        while time.monotonic() < give_up:
            if not self.socket.poll(200):
                continue
            frames = self.socket.recv_multipart()
            self.seen.append((frames[0], frames[2] if len(frames) > 2 else b""))
            if frames[0] == b"alarms":
                for record in alarm_records(frames[2]):
                    if predicate(record):
                        return record
        raise AssertionError("no such alarm record came")

    def synced(self, seconds=30):
        give_up = time.monotonic() + seconds
        while time.monotonic() < give_up:
            if self.socket.poll(200):
                frames = self.socket.recv_multipart()
                self.seen.append((frames[0], frames[2] if len(frames) > 2 else b""))
                if frames[0] == b"synced":
                    return
        raise AssertionError("no synced came")


class AlarmsThroughVard(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="alarms-vard-")
        self.vard = VardProcess(self.folder)
        # Values are on disk when answered, so that a kill keeps the last
        # one and the alarm's state after it is the state before.
        self.port = free_port()
        self.flags = ("--sync-writes", "--http", f"127.0.0.1:{self.port}")
        self.vard.start(*self.flags)
        self.store = Store(self.vard.endpoint)
        self.events = f"ipc://{self.folder}/events"
        self.store.call("create_var", "speed", "motor speed", "1500", i32(1))
        self.store.call("create_var", "label", "", "hello", i32(0))
        self.store.call("create_var", "mode", "", "1", i32(1))

    def tearDown(self):
        if self.vard.process.poll() is None:
            self.vard.stop()
        zmq.Context.instance().destroy(linger=0)

    def restart(self, kill):
        self.store.socket.close()
        if kill:
            self.vard.process.send_signal(signal.SIGKILL)
            self.vard.process.wait(60)
        else:
            self.assertEqual(self.vard.stop(), 0)
        self.vard.start(*self.flags)
        self.store = Store(self.vard.endpoint)

    def test_bad_definitions_are_refused_with_their_reason(self):
        cases = [
            ("speed", "hi=1900 hihi=1800", -1000, "hi (1900) must be below hihi (1800)"),
            ("speed", "hi=100 lo=0 deadband=200", -1000, "as wide as the range"),
            ("speed", "hi=100 on_delay=2d", -1000, "on_delay must be a duration"),
            ("label", "hi=10", -1000, "limits need a number, and label holds text"),
            ("nothing", "hi=10", -988, "no variable is named nothing"),
        ]
        for name, definition, code, reason in cases:
            result, message = self.store.act("alarm_set", name, definition, "ann", "")
            self.assertEqual(result, code, (definition, message))
            self.assertIn(reason, message)
        self.assertEqual(self.store.listed(), {})  # nothing half-applied
        self.assertEqual(self.store.act("alarm_ack", "speed", "ann", "")[0], -988)

    def test_transitions_reach_subscribers_that_ask_and_survive_kill_and_restart(self):
        self.assertEqual(self.store.act("alarm_set", "speed", "hi=1600 hihi=1800 deadband=10",
                                        "ann", "commissioning"), (0, ""))
        self.assertEqual(self.store.act("alarm_set", "mode", "states=3:critical", "ann", ""),
                         (0, ""))
        plain = Subscriber(self.events, 0)
        watcher = Subscriber(self.events, 2)
        current = watcher.until(lambda r: r["name"] == "speed" and r["flags"] & 4)
        self.assertEqual(current["state"], "normal")
        plain.synced()

        self.store.call("set_var", "speed", "1700")
        active = watcher.until(lambda r: r["name"] == "speed" and r["state"] == "active_unacked")
        self.assertEqual((active["condition"], active["limit"], active["value"]),
                         ("hi", 1600.0, "1700"))
        self.assertEqual(active["severity"], 3)
        self.store.call("set_var", "mode", "3")
        watcher.until(lambda r: r["name"] == "mode" and r["condition"] == "state")

        self.assertEqual(self.store.act("alarm_ack", "speed", "bob", "seen, slowing down"),
                         (0, ""))
        acked = watcher.until(lambda r: r["name"] == "speed" and r["state"] == "active_acked")
        self.assertEqual((acked["user"], acked["comment"]), ("bob", "seen, slowing down"))
        self.store.call("set_var", "speed", "1595")  # inside HI, but within the deadband
        self.store.call("set_var", "label", "x")      # a change the plain one sees last
        deadline = time.monotonic() + 30
        while not any(t == b"events" and b"label" in p for t, p in plain.seen):
            self.assertLess(time.monotonic(), deadline)
            if plain.socket.poll(200):
                frames = plain.socket.recv_multipart()
                plain.seen.append((frames[0], frames[2] if len(frames) > 2 else b""))
        self.assertNotIn(b"alarms", [t for t, _ in plain.seen])

        metrics = urllib.request.urlopen(f"http://127.0.0.1:{self.port}/metrics", timeout=30).read()
        self.assertIn(b'vard_alarms{state="active_acked",severity="high"} 1', metrics)
        self.assertIn(b'vard_alarms{state="active_unacked",severity="critical"} 1', metrics)
        self.assertIn(b"vard_alarms_defined 2", metrics)

        listed = self.store.listed(everything=False)
        self.assertEqual(set(listed), {"speed", "mode"})
        self.assertEqual((listed["speed"]["state"], listed["speed"]["by"]), ("active_acked", "bob"))

        for kill in (True, False):
            self.restart(kill)
            listed = self.store.listed()
            self.assertEqual(listed["speed"]["state"], "active_acked", kill)
            self.assertEqual(listed["speed"]["comment"], "seen, slowing down")
            self.assertEqual(listed["mode"]["state"], "active_unacked")
            self.assertEqual(listed["speed"]["definition"],
                             "hihi=1800:critical hi=1600:high deadband=10")
        reply = self.store.call("alarm_history", "speed")
        self.assertEqual(struct.unpack("<i", reply[0])[0], 0)
        entries = [reply[2 + i * 10: 12 + i * 10] for i in range(struct.unpack("<i", reply[1])[0])]
        self.assertEqual([e[6] for e in entries], [b"defined", b"value", b"acknowledge"])
        self.assertEqual(entries[2][7], b"bob")

    def test_a_shelve_ends_by_itself(self):
        self.store.call("set_var", "speed", "1700")
        self.assertEqual(self.store.act("alarm_set", "speed", "hi=1600", "ann", ""), (0, ""))
        self.assertEqual(self.store.act("alarm_shelve", "speed", i32(0), "ann", "")[0], -1000)
        self.assertEqual(self.store.act("alarm_shelve", "speed", i32(1), "ann", "sensor swap"),
                         (0, ""))
        shelved = self.store.listed()["speed"]
        self.assertNotEqual(shelved["shelved_until"], "0")
        self.assertEqual((shelved["shelved_by"], shelved["shelved_why"]), ("ann", "sensor swap"))
        deadline = time.monotonic() + 30
        while self.store.listed()["speed"]["shelved_until"] != "0":
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.1)
        self.assertEqual(self.store.listed()["speed"]["state"], "active_unacked")

    def varctl(self, *args):
        env = dict(os.environ, VARSTORE_RPC_ENDPOINT=self.vard.endpoint)
        if os.environ.get("VARD_LIBRARY_PATH"):
            env["LD_LIBRARY_PATH"] = os.environ["VARD_LIBRARY_PATH"]
        return subprocess.run([os.environ["VARCTL"], *args], capture_output=True, text=True,
                              timeout=60, env=env)

    def test_varctl_sets_lists_acknowledges_and_watches(self):
        self.assertEqual(self.varctl("alarm", "set", "speed", "--hi", "1600", "--hihi",
                                     "1800:critical", "--deadband", "10", "--on-delay",
                                     "0s").returncode, 0)
        refused = self.varctl("alarm", "set", "speed", "--hi", "1900", "--hihi", "1800")
        self.assertEqual(refused.returncode, 1)
        self.assertIn("hi (1900) must be below hihi (1800)", refused.stderr)
        self.store.call("set_var", "speed", "1900")
        deadline = time.monotonic() + 30
        while True:
            rows = json.loads(self.varctl("alarms", "--json").stdout)
            if rows and rows[0]["state"] == "active_unacked":
                break
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        self.assertEqual((rows[0]["name"], rows[0]["condition"], rows[0]["severity"]),
                         ("speed", "hihi", "critical"))
        self.assertEqual(self.varctl("alarm", "ack", "speed", "--user", "carol", "--comment",
                                     "on it").returncode, 0)
        watched = self.varctl("watch", "--alarms", "--count", "1", "--timeout", "30", "--json",
                              "speed")
        self.assertEqual(watched.returncode, 0, watched.stderr)
        line = json.loads(watched.stdout)
        self.assertEqual((line["state"], line["user"], line["comment"], line["cause"]),
                         ("active_acked", "carol", "on it", "current"))
        history = self.varctl("alarm", "history", "speed", "--json").stdout.splitlines()
        self.assertEqual([json.loads(h)["cause"] for h in history],
                         ["defined", "value", "acknowledge"])

    def test_texts_from_users_cannot_forge_lines_of_varctl_output(self):
        self.assertEqual(self.varctl("alarm", "set", "speed", "--hi", "1600",
                                     "--on-delay", "0s").returncode, 0)
        self.store.call("set_var", "speed", "1700")
        deadline = time.monotonic() + 30
        while self.store.listed()["speed"]["state"] != "active_unacked":
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        watched = self.varctl("watch", "--alarms", "--count", "1", "--timeout", "30", "--json",
                              "speed")
        self.assertEqual(watched.returncode, 0, watched.stderr)
        line = json.loads(watched.stdout)
        # An empty comment is still given (the user is who set the alarm).
        self.assertEqual((line["state"], line["comment"]), ("active_unacked", ""))
        self.assertIn("user", line)
        forged = "ok\nspeed normal value 0 (value)\\"
        self.assertEqual(self.varctl("alarm", "ack", "speed", "--user", "eve", "--comment",
                                     forged).returncode, 0)
        escaped = "ok\\nspeed normal value 0 (value)\\\\"
        for args, lines in ((("alarms", "--all"), 1), (("alarm", "history", "speed"), 3),
                            (("watch", "--alarms", "--count", "1", "--timeout", "30",
                              "speed"), 1)):
            with self.subTest(args=args):
                shown = self.varctl(*args)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertEqual(len(shown.stdout.splitlines()), lines, shown.stdout)
                self.assertIn("eve: " + escaped, shown.stdout.splitlines()[-1])
        # --json keeps the texts as they are.
        rows = json.loads(self.varctl("alarms", "--json").stdout)
        self.assertEqual((rows[0]["by"], rows[0]["comment"]), ("eve", forged))

    def test_a_damaged_or_newer_alarm_file_stops_the_start(self):
        self.assertEqual(self.store.act("alarm_set", "speed", "hi=1600", "ann", ""), (0, ""))
        self.assertEqual(self.vard.stop(), 0)
        path = os.path.join(self.folder, "var.dat.alarms")
        with open(path, "rb") as f:
            good = f.read()
        for bytes_, reason in ((good.replace(b"hi=1600", b"hi=1700"), "is damaged"),
                               (good.replace(b"varstore-alarms 1", b"varstore-alarms 2", 1),
                                "newer than this vard reads")):
            with open(path, "wb") as f:
                f.write(bytes_)
            with self.assertRaises(AssertionError) as refused:
                self.vard.start()
            self.assertIn(reason, str(refused.exception))
        with open(path, "wb") as f:
            f.write(good)
        self.vard.start()


if __name__ == "__main__":
    unittest.main()
