"""The archive through the Python client: ranges raw and in buckets, the
value at a time, the figures, and the errors as VarstoreError codes."""

import math
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
from vard_process import VardProcess  # noqa: E402
import varstore_client  # noqa: E402
from varstore_client import Client, VarstoreError  # noqa: E402


class PythonHistoryTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vshist-")
        self.vard = VardProcess(self.folder)
        self.vard.start()
        self.client = Client(self.vard.endpoint, timeout=60)

    def tearDown(self):
        self.client.close()
        self.assertEqual(self.vard.stop(), 0)
        shutil.rmtree(self.folder, ignore_errors=True)

    def wait_for(self, name, last):
        give_up = time.monotonic() + 60
        while time.monotonic() < give_up:
            try:
                points = self.client.history_range(name, -3600)
                if points and points[-1]["last"] == last:
                    return points
            except VarstoreError as e:
                if e.code != varstore_client.VAR_ERR_NOT_FOUND:
                    raise
            time.sleep(0.02)
        self.fail(f"{name} never reached {last}")

    def test_ranges_values_and_errors(self):
        self.client.create_var("speed", initval=0)
        for v in (1, 2, 3):
            self.client.set_var("speed", v)
            self.wait_for("speed", str(v))
        self.client.create_var("label", initval="idle")
        raw = self.wait_for("speed", "3")
        self.assertEqual([p["last"] for p in raw], ["0", "1", "2", "3"])
        self.assertEqual(raw[2]["min"], 2.0)
        buckets = self.client.history_range("speed", -3600, 0, points=1)
        self.assertEqual(sum(p["samples"] for p in buckets), 4)
        self.assertEqual(buckets[-1]["last"], "3")
        self.wait_for("label", "idle")
        both = self.client.history_ranges(["speed", "label"], -3600, points=10)
        self.assertIsNone(self.client.history_range("label", -3600, points=5)[-1]["mean"])
        self.assertEqual(set(both), {"speed", "label"})
        at = self.client.history_at("speed", raw[1]["time"])
        self.assertEqual((at["value"], at["type"]), ("1", 1))
        self.assertEqual(self.client.history_status()["state"], "archiving")
        for call, code in (
            (lambda: self.client.history_at("nothing", 0), varstore_client.VAR_ERR_NOT_FOUND),
            (lambda: self.client.history_range("speed", 0, -60), varstore_client.VAR_ERR_PARAM),
            (lambda: self.client.history_range("speed", -60, points=10001), varstore_client.VAR_ERR_PARAM),
        ):
            with self.assertRaises(VarstoreError) as caught:
                call()
            self.assertEqual(caught.exception.code, code)
        with self.assertRaises(ValueError):
            self.client.history_at("speed", math.nan)


if __name__ == "__main__":
    unittest.main()
