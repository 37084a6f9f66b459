"""The Python client's shared view against a vard of its own: values of
every type as calls give them, a variable defined after the view opened,
a stop noticed and a reopen after the restart, a view refused when the
server serves none.

Run by CTest with VARD naming the vard program and PYTHONPATH holding the
client module."""

import shutil
import tempfile
import unittest

import varstore_client as vs
from vard_process import VardProcess


class PythonViewTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vsview-", dir="/tmp")
        self.local = f"unix://{self.folder}/local"
        self.vard = VardProcess(self.folder)

    def tearDown(self):
        if self.vard.process is not None and self.vard.process.poll() is None:
            self.vard.process.kill()
            self.vard.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_reads_match_calls_and_new_variables_are_found(self):
        self.vard.start()
        with vs.Client(self.local, timeout=10) as c, vs.View(self.local, timeout=10) as v:
            c.create_var("speed", initval="1")
            last = None
            for written, value in [("42", 42), ("-3", -3), ("2.5", 2.5), ("hello", "hello"), ("", "")]:
                c.set_var("speed", written)
                got = v.get("speed")
                self.assertEqual(got.value, value)
                self.assertEqual(got.text, c.get_var("speed"))
                self.assertNotEqual(got.version, last)
                last = got.version
            self.assertEqual(v.get(id=got.id).name, "speed")
            with self.assertRaises(vs.VarstoreError) as e:
                v.get("later")
            self.assertEqual(e.exception.code, vs.VAR_ERR_NOT_FOUND)
            b = vs.Batch()
            for i in range(1100):  # past the first segment
                b.create_var(f"n{i}", initval=str(i))
            c.run_batch(b)
            self.assertEqual(v.get("n1099").value, 1099)
            v.check()

    def test_a_stop_is_noticed_and_a_reopen_takes_the_new_store(self):
        self.vard.start()
        with vs.Client(self.local, timeout=10) as c:
            c.create_var("kept", initval="7", persist=True)
        v = vs.View(self.local, timeout=10)
        self.assertEqual(v.get("kept").value, 7)
        self.vard.stop()
        for call in (lambda: v.get("kept"), v.check):
            with self.assertRaises(vs.VarstoreError) as e:
                call()
            self.assertEqual(e.exception.code, vs.VARC_ERR_STALE)
        self.vard.start()
        v.reopen()
        self.assertEqual(v.get("kept").value, 7)
        v.close()

    def test_a_server_without_a_view_says_so(self):
        self.vard.start("--view", "off")
        with self.assertRaises(vs.VarstoreError) as e:
            vs.View(self.local, timeout=10)
        self.assertEqual(e.exception.code, vs.VAR_ERR_UNAVAILABLE)
        with self.assertRaises(vs.VarstoreError) as e:
            vs.View(self.vard.endpoint)
        self.assertEqual(e.exception.code, vs.VARC_ERR_ENDPOINT)


if __name__ == "__main__":
    unittest.main()
