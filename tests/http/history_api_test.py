"""GET /api/v1/history through a real HTTP client: every malformed, repeated
or unbounded query is refused with 400 and a clear word before the archive
is asked; a vard without an archive answers 503 no_history; the read token
guards it as every other read."""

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

    def test_good_queries_without_an_archive_are_no_history(self):
        now = time.time()
        for query in ("names=speed", "names=speed&since=3600", "names=speed,nosuch&since=60&points=5",
                      f"names=speed&from={now - 60:.3f}&to={now:.3f}&points=2000",
                      f"names=speed&at={now:.3f}"):
            status, body = self.history(query)
            self.assertEqual((status, body["error"]), (503, "no_history"), query)
        status, _, _ = self.vard.request("POST", "/api/v1/history?names=speed")
        self.assertEqual(status, 405)


class HistoryReadTokenTest(HistoryQueryTest):
    flags = ("--http-read-token",)

    def history(self, query, headers=None):
        return super().history(query, headers or {"X-Varstore-Token": self.vard.read_token})

    def test_a_read_needs_the_token(self):
        status, body = super().history("names=speed")
        self.assertEqual((status, body["error"]), (401, "no_token"))


if __name__ == "__main__":
    unittest.main()
