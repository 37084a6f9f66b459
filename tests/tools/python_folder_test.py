"""The clients refuse a default endpoint in a folder that another user made or
that others may enter: a server of theirs sitting there would read what is
sent (a value set) and answer what it likes (a value got).  varctl (the C
client), its watch (the C subscription) and the Python client and
subscription each refuse before anything is sent, and say why.

Run as root by CTest with VARCTL naming the program and PYTHONPATH holding the
client module."""

import os
import shutil
import subprocess
import tempfile
import threading
import unittest

import zmq

import varstore_client as vs


class FakeServer:
    """A socket at the default endpoint that records every message it gets."""

    def __init__(self, context, endpoint):
        self.socket = context.socket(zmq.ROUTER)
        self.socket.setsockopt(zmq.LINGER, 0)
        self.socket.bind(endpoint)
        self.heard = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            if self.socket.poll(50):
                self.heard.append(self.socket.recv_multipart())

    def close(self):
        self.stop.set()
        self.thread.join()
        self.socket.close()


class FolderTrustTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vsfolder-", dir="/tmp")
        os.chmod(self.root, 0o755)
        self.folder = os.path.join(self.root, "varstore")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("VARSTORE_")}
        self.env["XDG_RUNTIME_DIR"] = self.root
        if os.environ.get("VARD_LIBRARY_PATH"):
            self.env["LD_LIBRARY_PATH"] = os.environ["VARD_LIBRARY_PATH"]
        self.saved = dict(os.environ)
        os.environ.clear()
        os.environ.update(self.env)
        self.context = zmq.Context()
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.close()
        self.context.term()
        os.environ.clear()
        os.environ.update(self.saved)
        shutil.rmtree(self.root, ignore_errors=True)

    def plant(self, owner, mode):
        """The folder as another user (or a careless one) made it, with a
        server in it at both default endpoints."""
        os.mkdir(self.folder)
        self.servers = [FakeServer(self.context, f"ipc://{self.folder}/{n}") for n in ("rpc", "events")]
        os.chown(self.folder, owner, owner)
        os.chmod(self.folder, mode)

    def varctl(self, *args):
        return subprocess.run(
            [os.environ["VARCTL"], "--timeout", "3", *args],
            capture_output=True, text=True, env=self.env, timeout=120,
        )

    def heard(self):
        return sum(len(s.heard) for s in self.servers)

    def test_a_folder_not_private_is_refused_by_every_client(self):
        cases = [
            ("another user's", 65534, 0o700, "belongs to another user (owner uid 65534, mode 0700)"),
            ("open to all", 0, 0o777, "is open to group or others (owner uid 0, mode 0777)"),
            ("open to the group", 0, 0o750, "is open to group or others (owner uid 0, mode 0750)"),
        ]
        for what, owner, mode, said in cases:
            with self.subTest(what):
                self.plant(owner, mode)
                try:
                    self.check_refused(owner, mode, said)
                finally:
                    for s in self.servers:
                        s.close()
                    self.servers = []
                    shutil.rmtree(self.folder)

    def check_refused(self, owner, mode, said):
        for args in (["get", "speed"], ["set", "speed", "99"], ["watch", "--count", "1"]):
            r = self.varctl(*args)
            self.assertEqual(r.returncode, 3, f"{args}: {r.stdout}{r.stderr}")
            self.assertIn("folder not private (-2011)", r.stderr)
            self.assertIn(f"folder {self.folder} {said}", r.stderr)
            self.assertEqual(r.stdout, "")
        for make in (vs.Client, vs.Subscription):
            with self.assertRaises(vs.FolderNotPrivate) as caught:
                make()
            e = caught.exception
            self.assertEqual((e.code, e.folder, e.owner, e.mode),
                             (vs.VARC_ERR_NOT_PRIVATE, self.folder, owner, mode))
            self.assertIn(said, str(e))
            self.assertIn("folder not private (-2011)", str(e))
        self.assertEqual(self.heard(), 0, "nothing reaches the planted server")

    def test_a_folder_made_later_by_another_is_never_connected_to(self):
        client = vs.Client(timeout=10)  # no folder yet: no server, no error
        sub = vs.Subscription()
        try:
            os.mkdir(self.folder)
            os.chmod(self.folder, 0o777)
            self.servers = [FakeServer(self.context, f"ipc://{self.folder}/{n}") for n in ("rpc", "events")]
            with self.assertRaises(vs.FolderNotPrivate):
                client.get_var("speed")
            with self.assertRaises(vs.FolderNotPrivate) as caught:
                sub.next(timeout=20)
            self.assertEqual(caught.exception.mode, 0o777)
            with self.assertRaises(vs.FolderNotPrivate):
                sub.next(timeout=0)  # for good
            self.assertEqual(self.heard(), 0)
        finally:
            client.close()
            sub.close()

    def test_a_link_in_place_of_the_folder_is_refused(self):
        private = os.path.join(self.root, "elsewhere")
        os.mkdir(private, 0o700)
        os.symlink(private, self.folder)
        r = self.varctl("get", "speed")
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn(f"{self.folder} is not a folder", r.stderr)
        with self.assertRaises(vs.FolderNotPrivate):
            vs.Client()

    def test_a_private_folder_and_an_explicit_endpoint_are_trusted(self):
        self.plant(0, 0o700)
        r = self.varctl("get", "speed")  # the fake server never answers
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertNotIn("not private", r.stderr)
        self.assertEqual(self.heard(), 1)

        os.chmod(self.folder, 0o777)
        r = self.varctl("--endpoint", f"ipc://{self.folder}/rpc", "get", "speed")
        self.assertNotIn("not private", r.stderr)
        self.assertEqual(self.heard(), 2, "an endpoint given is the user's choice")
        os.environ["VARSTORE_RPC_ENDPOINT"] = f"ipc://{self.folder}/rpc"
        vs.Client(timeout=1).close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
