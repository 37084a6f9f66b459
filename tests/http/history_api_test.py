"""GET /api/v1/history through a real HTTP client: every malformed, repeated
or unbounded query is refused with 400 and a clear word before the archive
is asked; raw windows, buckets and the value at a time as vard's archive
holds them; a vard without an archive answers 503 no_history; the read
token guards it as every other read."""

import shutil
import time
import unittest

from web_support import WebVard


class HistoryQueryTest(unittest.TestCase):
    flags = ()

    def setUp(self):
        self.vard = WebVard()
        self.vard.start(*self.flags)
        made = self.vard.varctl("create", "speed", "--init", "3")
        self.assertEqual(made.returncode, 0, made.stderr)

    def tearDown(self):
        self.assertEqual(self.vard.stop(), 0, self.vard.log())
        shutil.rmtree(self.vard.folder, ignore_errors=True)

    def history(self, query, headers=None):
        return self.vard.json("GET", "/api/v1/history?" + query, headers=headers)

    def test_bad_queries_are_refused_with_their_word(self):
        now = int(time.time())
        cases = [
            ("", "bad_names"),
            ("names=", "bad_names"),
            ("names=,,", "bad_names"),
            ("names=bad!", "bad_names"),
            ("names=sp*", "bad_names"),  # names, not patterns
            ("names=9speed", "bad_names"),
            ("names=" + "x" * 32, "bad_names"),
            ("names=" + ",".join(f"v{i}" for i in range(17)), "bad_names"),
            ("names=speed,speed", "bad_names"),
            ("names=speed&names=speed", "bad_request"),
            ("names=speed&since=1&since=2", "bad_request"),
            ("names=speed&since=0", "bad_range"),
            ("names=speed&since=-5", "bad_range"),
            ("names=speed&since=abc", "bad_range"),
            ("names=speed&since=nan", "bad_range"),
            ("names=speed&since=inf", "bad_range"),
            ("names=speed&since=31708801", "bad_range"),  # over 366 days
            ("names=speed&since=60&from=1", "bad_range"),
            ("names=speed&since=60&to=1", "bad_range"),
            (f"names=speed&from={now}&to={now - 10}", "bad_range"),
            (f"names=speed&from={now}&to={now}", "bad_range"),
            (f"names=speed&from=1&to={now}", "bad_range"),  # decades at once
            ("names=speed&from=-1", "bad_range"),
            (f"names=speed&to={now + 10 ** 9}", "bad_range"),
            ("names=speed&from=1e999", "bad_range"),
            ("names=speed&since=60&points=0", "bad_points"),
            ("names=speed&since=60&points=2001", "bad_points"),
            ("names=speed&since=60&points=1.5", "bad_points"),
            ("names=speed&since=60&points=", "bad_points"),
            (f"names=speed&at={now}&since=60", "bad_range"),
            (f"names=speed&at={now}&points=10", "bad_range"),
            ("names=speed&at=x", "bad_range"),
        ]
        for query, word in cases:
            status, body = self.history(query)
            self.assertEqual((status, body["error"]), (400, word), query)
            self.assertTrue(body["message"], query)
            # A bound is a plain number of seconds, never 1.79888e09.
            self.assertNotRegex(body["message"], r"\de\d", query)

    def wait_for(self, query, ready, what):
        """The answer to `query` once `ready` holds of it (the archive writes
        in batches), within a generous time."""
        give_up = time.monotonic() + 30
        while True:
            status, body = self.history(query)
            self.assertEqual(status, 200, body)
            if ready(body) or time.monotonic() > give_up:
                self.assertTrue(ready(body), what + ": " + str(body))
                return body
            time.sleep(0.05)

    def test_windows_buckets_and_a_time_from_the_archive(self):
        for args in (("temp", "--init", "20.5"), ("label", "--init", "hello")):
            made = self.vard.varctl("create", *args)
            self.assertEqual(made.returncode, 0, made.stderr)
        # Each value archived before the next is set: the stream would fold
        # quick writes into one (counted as skipped), and these are to be kept.
        for name, value in (("speed", 10), ("speed", 11), ("speed", 12), ("speed", 13),
                            ("speed", 14), ("label", "there")):
            self.assertEqual(self.vard.varctl("set", name, str(value)).returncode, 0)
            self.wait_for("names=" + name, lambda b: b["series"][0]["value"][-1:] == [value],
                          f"{name} = {value} was not archived")
        raw = self.wait_for("names=speed,label", lambda b: True, "")
        speed, label = raw["series"]
        self.assertEqual((speed["name"], speed["type"], speed["value"]),
                         ("speed", "int", [3, 10, 11, 12, 13, 14]))
        self.assertEqual((label["type"], label["value"]), ("text", ["hello", "there"]))
        self.assertEqual(speed["time"], sorted(speed["time"]))
        self.assertAlmostEqual(raw["to"] - raw["from"], 3600, delta=1)  # the last hour by default
        self.assertEqual((speed["next"], speed["before"]), (None, None))

        status, body = self.history("names=nosuch,speed,label&since=600&points=3")
        self.assertEqual(status, 200, body)
        self.assertEqual(body["points"], 3)
        nosuch, speed_b, label_b = body["series"]  # in the order asked
        self.assertEqual((nosuch["name"], nosuch["type"], nosuch["time"], nosuch["last"]),
                         ("nosuch", None, [], []))
        self.assertEqual(sum(speed_b["count"]), 6)
        self.assertEqual((min(speed_b["min"]), max(speed_b["max"]), speed_b["last"][-1]),
                         (3, 14, 14))
        self.assertTrue(all(3 <= m <= 14 for m in speed_b["mean"]), speed_b)
        self.assertEqual(label_b["last"][-1], "there")
        self.assertTrue(all(m is None for m in label_b["min"] + label_b["max"] + label_b["mean"]),
                        "a text has no numbers")

        # The value at a time is the last change at or before it.
        t = speed["time"]
        status, body = self.history(f"names=speed,nosuch&at={(t[3] + t[4]) / 2:.6f}")
        self.assertEqual(status, 200, body)
        self.assertEqual(body["series"][0]["value"], [12])
        self.assertAlmostEqual(body["series"][0]["time"][0], t[3], delta=1e-6)
        self.assertEqual(body["series"][1]["value"], [])
        status, body = self.history(f"names=speed&at={t[0] - 1:.6f}")
        self.assertEqual(body["series"][0]["value"], [], "nothing before the first value")
        # A window after the last change holds none, and says what was in force.
        status, body = self.history(f"names=speed&from={t[-1] + 0.001:.6f}&to={t[-1] + 1:.6f}")
        self.assertEqual(status, 200, body)
        self.assertEqual(body["series"][0]["value"], [])
        self.assertEqual(body["series"][0]["before"]["value"], 14)


class NoArchiveTest(unittest.TestCase):
    def test_good_queries_without_an_archive_are_no_history(self):
        vard = WebVard()
        vard.start("--history", "off")
        try:
            now = time.time()
            for query in ("names=speed", "names=speed&since=3600",
                          "names=speed,nosuch&since=60&points=5",
                          f"names=speed&from={now - 60:.3f}&to={now:.3f}&points=2000",
                          f"names=speed&at={now:.3f}"):
                status, body = vard.json("GET", "/api/v1/history?" + query)
                self.assertEqual((status, body["error"]), (503, "no_history"), query)
                self.assertNotIn("varctl history status", body["message"], "no such command")
            status, _, _ = vard.request("POST", "/api/v1/history?names=speed")
            self.assertEqual(status, 405)
        finally:
            self.assertEqual(vard.stop(), 0, vard.log())
            shutil.rmtree(vard.folder, ignore_errors=True)


class HistoryReadTokenTest(HistoryQueryTest):
    flags = ("--http-read-token",)

    def history(self, query, headers=None):
        return super().history(query, headers or {"X-Varstore-Token": self.vard.read_token})

    def test_a_read_needs_the_token(self):
        status, body = super().history("names=speed")
        self.assertEqual((status, body["error"]), (401, "no_token"))


if __name__ == "__main__":
    unittest.main()
