"""vard's remote-write sink, started as a process, against Debian's prometheus
and victoria-metrics on loopback: every sample arrives, none twice, across
a restart of the receiver, answers lost on the way, and a restart of vard
with a backlog in its spool; what the receivers answer; the flags."""

import os
import re
import shutil
import signal
import stat
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "http"))

import varstore_client as vs  # noqa: E402
from receivers import Receiver, Relay, free_tcp_port, wait_until  # noqa: E402
from web_support import WebVard  # noqa: E402

RECEIVERS = ("prometheus", "victoria-metrics")
# Changes far enough apart that no two of a variable share a millisecond
# (two in one millisecond become one sample: the later).
SPACING = 0.002


def metrics(vard):
    status, _, data = vard.request("GET", "/metrics")
    assert status == 200, status
    return {m.group(1): float(m.group(2))
            for m in re.finditer(r"^(vard_remote_write_\w+) (\S+)$", data.decode(), re.M)}


def receiver_or_skip(test, kind, folder):
    if shutil.which(kind) is None:
        test.skipTest(f"{kind} is not installed (Debian package {kind})")
    return Receiver(kind, folder)


class Writer:
    """Writes values of `count` (int) and `level` (real), and of the text
    `note`, and remembers each sample the receiver should get."""

    def __init__(self, vard, written=None):
        """written: how many values an earlier run wrote (the variables are
        there then, not persisted: the start gives them their initial
        values again, which the receiver gets too)."""
        self.client = vs.Client(vard.endpoint)
        self.next = written or 0
        self.expected = {"count": [0.0] + [float(i) for i in range(1, self.next + 1)],
                         "level": [-0.5] + [i / 4 for i in range(1, self.next + 1)]}
        if written is not None:
            self.expected["count"].append(0.0)
            self.expected["level"].append(-0.5)
        else:
            for name, init in (("count", "0"), ("level", "-0.5"), ("note", "start")):
                self.client.create_var(name, initval=init)

    def write(self, n):
        for _ in range(n):
            self.next += 1
            self.client.set_var("count", self.next)
            self.client.set_var("level", self.next / 4)
            self.client.set_var("note", f"n{self.next}")
            self.expected["count"].append(float(self.next))
            self.expected["level"].append(self.next / 4)
            time.sleep(SPACING)

    def close(self):
        self.client.close()


class RemoteWriteTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vsrw-", dir="/tmp")
        self.vard = WebVard(folder=os.path.join(self.folder, "vard"))
        os.makedirs(self.vard.folder, mode=0o700)
        self.cleanups = []

    def tearDown(self):
        for cleanup in reversed(self.cleanups):
            cleanup()
        shutil.rmtree(self.folder, ignore_errors=True)

    def start_vard(self, url, *flags, batch=40):
        self.cleanups.append(self.vard.stop)
        self.vard.start("--remote-write", url, "--remote-write-interval", "0.05",
                        "--remote-write-batch", str(batch), *flags)

    def stop_vard(self):
        self.assertEqual(self.vard.stop(), 0, self.vard.log())

    def start_receiver(self, kind):
        receiver = receiver_or_skip(self, kind, self.folder)
        receiver.start()
        self.cleanups.append(lambda: receiver.stop(signal.SIGKILL))
        return receiver

    def wait_sent(self, written):
        """Until `written` samples are taken or said to be ones the change
        stream conflated (skipped) or folded into the sample of their
        millisecond (merged), and nothing waits."""
        def done():
            m = metrics(self.vard)
            accounted = (m["vard_remote_write_samples_sent_total"] +
                         m["vard_remote_write_values_skipped_total"] +
                         m["vard_remote_write_values_merged_total"])
            return accounted == written and m["vard_remote_write_waiting_samples"] == 0
        self.assertTrue(wait_until(done, timeout=180), (metrics(self.vard), self.vard.log()))

    def assert_received(self, receiver, writer):
        """The receiver's query gives back each sample vard sent, once, in
        order, at strictly rising times: every value written but those the
        figures say were conflated or merged, and the last one always; the
        text variable not at all."""
        sent = metrics(self.vard)["vard_remote_write_samples_sent_total"]
        received = 0
        for name, values in writer.expected.items():
            def complete():
                got = receiver.samples(name)
                return got if got and next(iter(got.values()))[-1][1] == values[-1] else None
            got = wait_until(complete, timeout=60, step=0.5) or receiver.samples(name)
            self.assertEqual(len(got), 1, got.keys())
            labels, samples = next(iter(got.items()))
            labels = dict(labels)
            self.assertEqual(labels["__name__"], "varstore_value")
            self.assertEqual(labels["name"], name)
            self.assertEqual(labels["id"], str(writer.client.get_var_id(name)))
            self.assertIn("host", labels)
            got_values = [v for _, v in samples]
            # In the order written, none twice: no value follows itself.
            rest = iter(values)
            self.assertTrue(all(v in rest for v in got_values), f"{name} on {receiver.kind}")
            self.assertTrue(all(a != b for a, b in zip(got_values, got_values[1:])), got_values)
            self.assertEqual(got_values[-1], values[-1])
            times = [t for t, _ in samples]
            self.assertEqual(times, sorted(set(times)))
            received += len(samples)
        self.assertEqual(received, sent, f"on {receiver.kind}")
        self.assertEqual(receiver.samples("note"), {})
        self.assertEqual(receiver.query('count({__name__="varstore_value"})')[0]["value"][1], "2")

    def test_prometheus_gets_every_sample_once_across_its_restart(self):
        self.run_receiver_restart("prometheus")

    def test_victoria_metrics_gets_every_sample_once_across_its_restart(self):
        self.run_receiver_restart("victoria-metrics")

    def run_receiver_restart(self, kind):
        receiver = self.start_receiver(kind)
        # Every fifth request reaches the receiver but its answer is lost:
        # vard sends the very same request again.
        relay = Relay(receiver.write_url,
                      plan=lambda n, body: "lose" if n % 5 == 0 else "forward")
        self.cleanups.append(relay.close)
        self.start_vard(relay.url)
        writer = Writer(self.vard)
        self.cleanups.append(writer.close)
        writer.write(120)
        receiver.stop()
        writer.write(120)  # while it is away: into the spool
        self.assertTrue(wait_until(
            lambda: metrics(self.vard)["vard_remote_write_receiver_up"] == 0, timeout=60))
        receiver.start()
        writer.write(120)
        self.wait_sent(sum(len(v) for v in writer.expected.values()))
        self.assert_received(receiver, writer)
        m = metrics(self.vard)
        self.assertGreater(m["vard_remote_write_retries_total"], 0)
        self.assertEqual(m["vard_remote_write_samples_refused_total"], 0)
        # A request sent again is byte for byte the one whose answer was lost.
        bodies = [body for _, _, body, _ in relay.seen]
        for number, _, body, action in relay.seen:
            if action == "lose":
                self.assertIn(body, bodies[number:], f"request {number} was not sent again")
        self.stop_vard()

    def test_backlog_waits_in_the_spool_across_a_restart_of_vard(self):
        kind = next((k for k in RECEIVERS if shutil.which(k)), RECEIVERS[0])
        receiver = receiver_or_skip(self, kind, self.folder)  # not started: away
        self.start_vard(receiver.write_url)
        writer = Writer(self.vard)
        writer.write(60)
        writer.close()

        def sealed():
            m = metrics(self.vard)
            return m["vard_remote_write_waiting_samples"] + \
                m["vard_remote_write_values_skipped_total"] + \
                m["vard_remote_write_values_merged_total"] == 122
        self.assertTrue(wait_until(sealed, timeout=60), metrics(self.vard))
        waiting = int(metrics(self.vard)["vard_remote_write_waiting_samples"])
        self.stop_vard()
        self.assertRegex(self.vard.log(), rf"{waiting} left in the spool for the next start")
        spool = os.path.join(self.vard.folder, "var.dat.remote-write")
        self.assertEqual(stat.S_IMODE(os.lstat(spool).st_mode), 0o700)
        for name in os.listdir(spool):
            self.assertEqual(stat.S_IMODE(os.lstat(os.path.join(spool, name)).st_mode), 0o600)

        receiver.start()
        self.cleanups.append(lambda: receiver.stop(signal.SIGKILL))
        restarted_ms = time.time() * 1000
        self.start_vard(receiver.write_url)
        self.assertRegex(self.vard.log(), rf"holds {waiting} samples in \d+ requests from before")
        writer = Writer(self.vard, written=60)
        self.cleanups.append(writer.close)
        writer.write(20)  # after the backlog
        self.wait_sent(waiting + 2 + 40)
        self.assert_received(receiver, writer)
        # Right after the last value before the stop, the series holds the
        # value the start gave each variable, stamped after the start, then
        # only the values written since.
        for name, before, initial in (("count", 60, 0), ("level", 15, -0.5)):
            samples = next(iter(receiver.samples(name).values()))
            at = [v for _, v in samples].index(initial, 1)
            self.assertEqual(samples[at - 1][1], before, name)
            self.assertGreaterEqual(samples[at][0], restarted_ms - 1, name)
            self.assertTrue(all(v > before for _, v in samples[at + 1:]), samples[at:])
        self.stop_vard()

    def test_answers_of_the_receiver(self):
        """400 is a bad request: said and dropped, never sent again; 503 and
        429 are sent again, the same bytes, until taken."""
        plan = {2: 400, 3: 503, 4: 429}
        relay = Relay(plan=lambda n, body: plan.get(n, 204))
        self.cleanups.append(relay.close)
        token = os.path.join(self.folder, "token")
        with open(token, "w") as f:
            f.write("s3cret-token\n")
        os.chmod(token, 0o600)
        self.start_vard(relay.url, "--remote-write-bearer-file", token,
                        "--remote-write-label", "site=plant_a", batch=1)
        client = vs.Client(self.vard.endpoint)
        self.cleanups.append(client.close)
        client.create_var("speed", initval="1")
        self.assertTrue(wait_until(lambda: len(relay.seen) == 1, timeout=60))
        for value in (2, 3):
            client.set_var("speed", value)
            time.sleep(SPACING)
        self.assertTrue(wait_until(lambda: len(relay.seen) == 5, timeout=60), relay.seen)
        client.set_var("speed", 4)
        self.assertTrue(wait_until(
            lambda: metrics(self.vard)["vard_remote_write_samples_sent_total"] == 3, timeout=60))
        m = metrics(self.vard)
        self.assertEqual(m["vard_remote_write_samples_refused_total"], 1)
        self.assertEqual(m["vard_remote_write_retries_total"], 2)
        self.assertEqual(len(relay.seen), 6)
        bodies = [body for _, _, body, _ in relay.seen]
        self.assertEqual(bodies[2], bodies[3])
        self.assertEqual(bodies[3], bodies[4])
        self.assertNotIn(bodies[1], bodies[2:])
        headers = relay.seen[0][1]
        self.assertEqual(headers["Content-Encoding"], "snappy")
        self.assertEqual(headers["Content-Type"], "application/x-protobuf")
        self.assertEqual(headers["X-Prometheus-Remote-Write-Version"], "0.1.0")
        self.assertEqual(headers["Authorization"], "Bearer s3cret-token")
        self.assertIn(b"plant_a", relay.seen[0][2] + b"")  # snappy keeps short texts literal
        self.stop_vard()
        log = self.vard.log()
        self.assertRegex(log, r"refused a request as bad \(HTTP 400: refused by the test relay\); "
                              r"its 1 samples are dropped")
        self.assertNotIn("s3cret", log)

    def test_wrong_flags_and_files(self):
        wrong = [
            (("--remote-write", "ftp://127.0.0.1/w"), "is not an http:// or https:// URL"),
            (("--remote-write", "http://user:pw@127.0.0.1:9/w"), "may not hold a user or password"),
            (("--remote-write", "http://"), "is not an http:// or https:// URL"),
            (("--remote-write", "http://h/w", "--remote-write-metric", "9bad"),
             "is not a metric name"),
            (("--remote-write", "http://h/w", "--remote-write-label", "id=3"), "is not NAME=VALUE"),
            (("--remote-write", "http://h/w", "--remote-write-label", "noequals"),
             "is not NAME=VALUE"),
            (("--remote-write", "http://h/w", "--remote-write-label", "a=1",
              "--remote-write-label", "a=2"), "given twice"),
            (("--remote-write", "http://h/w", "--remote-write-batch", "0"), "--remote-write-batch"),
            (("--remote-write", "http://h/w", "--remote-write-bearer-file", "/x",
              "--remote-write-basic-auth-file", "/y"), "exclude each other"),
        ]
        for flags, message in wrong:
            with self.subTest(flags=flags):
                ran = self.vard.run(*flags)
                self.assertEqual(ran.returncode, 2, ran.stderr)
                self.assertIn(message, ran.stderr)
        open_file = os.path.join(self.folder, "open-token")
        with open(open_file, "w") as f:
            f.write("secret\n")
        os.chmod(open_file, 0o644)
        blank_file = os.path.join(self.folder, "blank-token")
        with open(blank_file, "w") as f:
            f.write("\nsecret\n")
        os.chmod(blank_file, 0o600)
        for flags, message in [
            (("--remote-write-bearer-file", open_file), "make it mode 0600"),
            (("--remote-write-bearer-file", blank_file), "holds nothing on its first line"),
            (("--remote-write-basic-auth-file", os.path.join(self.folder, "missing")),
             "No such file"),
        ]:
            with self.subTest(flags=flags):
                ran = self.vard.run("--remote-write", "http://127.0.0.1:9/w", *flags)
                self.assertEqual(ran.returncode, 1, ran.stderr)
                self.assertIn(message, ran.stderr)
                self.assertNotIn("secret", ran.stderr)
        # The spool folder must be vard's own and closed to others.
        spool = os.path.join(self.vard.folder, "var.dat.remote-write")
        os.symlink(self.folder, spool)
        ran = self.vard.run("--remote-write", "http://127.0.0.1:9/w")
        self.assertEqual(ran.returncode, 1, ran.stderr)
        self.assertIn("is a link or not a folder", ran.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
