"""The Python client against a vard of its own: every procedure, the
errors (a full store among them), an absent server and a restart that
brings persisted values back.

Run by CTest with VARD naming the vard program and PYTHONPATH holding the
client module."""

import os
import shutil
import tempfile
import unittest

import varstore_client as vs
from vard_process import VardProcess


class PythonClientTest(unittest.TestCase):
    """Over ZeroMQ; PythonClientLocalTest runs every test again over the local endpoint."""

    def client_endpoint(self):
        return self.vard.endpoint

    def stream_endpoint(self):
        return self.vard.endpoint[: -len("rpc")] + "events"

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vspy-", dir="/tmp")
        self.vard = VardProcess(self.folder)
        self.vard.start()
        self.client = vs.Client(self.client_endpoint(), timeout=10)

    def tearDown(self):
        self.client.close()
        if self.vard.process.poll() is None:
            self.vard.process.kill()
            self.vard.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_subscription_is_an_iterator_of_events(self):
        self.client.create_var("motor_a", initval="1")
        self.client.create_var("pump", initval="2")
        events_endpoint = self.stream_endpoint()
        with vs.Subscription(events_endpoint, patterns=["motor_*"]) as sub:
            first = [next(iter(sub.events(timeout=10))) for _ in range(2)]
            self.assertEqual([e.kind for e in first], ["current", "synced"])
            self.assertEqual((first[0].name, first[0].value), ("motor_a", "1"))
            run = first[0].run_id
            self.client.set_var("pump", "5")  # not watched
            self.client.set_var("motor_a", "7")
            e = next(iter(sub.events(timeout=10)))
            self.assertEqual((e.kind, e.name, e.value, e.run_id), ("value", "motor_a", "7", run))
            self.assertGreater(e.seq, first[1].seq)
            self.assertGreater(e.time_ns, 0)
            self.assertEqual(list(sub.events(timeout=0.3)), [])
        with self.assertRaises(vs.VarstoreError):
            vs.Subscription(events_endpoint, patterns=["a*b"])

    def test_a_subscription_outlives_a_restart(self):
        self.client.create_var("kept", initval="1", persist=True)
        with vs.Subscription(self.stream_endpoint(), patterns=["kept"]) as sub:
            events = sub.events(timeout=10)
            first = [next(events) for _ in range(2)]
            self.assertEqual([e.kind for e in first], ["current", "synced"])
            self.assertEqual(self.vard.stop(), 0)
            self.assertEqual(next(events).kind, "stopped")
            self.vard.start()
            self.client.set_var("kept", "2")
            kinds = []
            while not kinds or kinds[-1] != "synced":
                e = next(events)
                kinds.append(e.kind)
                if e.kind == "resync":
                    self.assertEqual(e.reason, "restart")
                    self.assertNotEqual(e.run_id, first[0].run_id)
            self.assertIn("resync", kinds)
            self.assertEqual(kinds[-2:], ["current", "synced"])

    def test_every_procedure(self):
        c = self.client
        self.assertEqual(c.create_var("speed", "motor speed", "12", True), 101)
        self.assertEqual(c.create_var("flag", initval="0"), 102)
        c.update_var(102, "flag", "handshake", "0", False)
        self.assertEqual(c.get_var_info(102), vs.Definition(102, "flag", "handshake", "0", False))
        self.assertEqual([d.name for d in c.get_var_list()], ["speed", "flag"])
        self.assertEqual(c.get_var_id("flag"), 102)
        self.assertEqual(c.get_var_id("nobody"), 0)
        c.set_var("speed", "3.5")
        self.assertEqual(c.get_var("speed"), "3.50000000")
        c.setd_var(101, "fast")
        self.assertEqual(c.getd_var(101), "fast")
        self.assertTrue(c.wait_int_var("flag", 0))
        self.assertFalse(c.wait_int_var("flag", 0))
        self.assertTrue(c.waitd_int_var(102, 1))
        self.assertEqual(c.get_var("flag"), "0")
        c.set_var("speed", "ünïcode")
        self.assertEqual(c.get_var("speed"), "ünïcode")
        status = c.get_status()
        self.assertEqual(status["journal"], "appending")
        self.assertEqual(status["disk"], "ok")
        self.assertTrue(status["file"].endswith(".dat"), status)
        self.assertEqual(vs.result_word(vs.VAR_ERR_NO_SPACE), "no space left on device")

    def test_failures_carry_their_codes(self):
        c = self.client
        c.create_var("x")
        cases = [
            (lambda: c.get_var("nope"), vs.VAR_ERR_NOT_FOUND, "not found"),
            (lambda: c.getd_var(999), vs.VAR_ERR_NOT_FOUND, "not found"),
            (lambda: c.get_var_info(999), vs.VAR_ERR_NOT_FOUND, "not found"),
            (lambda: c.create_var("x"), vs.VAR_ERR_NAME_EXISTS, "name exists"),
            (lambda: c.create_var("1x"), vs.VAR_ERR_NAME, "bad name"),
            (lambda: c.update_var(999, "y", "", "", False), vs.VAR_ERR_NOT_FOUND, "not found"),
            (lambda: c.create_var("n" * 32), vs.VAR_ERR_PARAM, "bad argument"),
            (lambda: c.set_var("x", "v" * 256), vs.VAR_ERR_PARAM, "bad argument"),
            (lambda: c.set_var("x", "a\0b"), vs.VAR_ERR_PARAM, "bad argument"),
        ]
        for call, code, word in cases:
            with self.assertRaises(vs.VarstoreError) as caught:
                call()
            self.assertEqual((caught.exception.code, caught.exception.word), (code, word))
        c.set_var("x", "v" * 255)  # the longest value that travels
        self.assertEqual(len(c.get_var("x")), 255)

    def test_a_full_store_says_why(self):
        self.assertEqual(self.vard.stop(), 0)
        self.vard.start("--max-variables", "1")
        self.client.create_var("x")
        with self.assertRaises(vs.VarstoreError) as caught:
            self.client.create_var("y")
        self.assertEqual(caught.exception.code, vs.VAR_ERR_UNAVAILABLE)
        self.assertIn("see vard --max-variables", str(caught.exception))

    def test_wrong_argument_types_and_numbers_as_values(self):
        c = self.client
        c.create_var("n", initval=7)
        self.assertEqual(c.get_var("n"), "7")
        c.set_var("n", 2.5)
        self.assertEqual(c.get_var("n"), "2.50000000")
        c.setd_var(101, -3)
        self.assertEqual(c.get_var("n"), "-3")
        cases = [
            (lambda: c.get_var(5), TypeError, "the name must be str or bytes, not int"),
            (lambda: c.set_var("n", None), TypeError, "the value must be str or bytes, not NoneType"),
            (lambda: c.set_var("n", True), TypeError, "not bool"),
            (lambda: c.set_var("n", float("inf")), ValueError, "must be a finite number"),
            (lambda: c.setd_var(101, float("nan")), ValueError, "must be a finite number"),
            (lambda: c.getd_var("101"), TypeError, "the id must be an int, not str"),
            (lambda: c.getd_var(2**31), ValueError, "the id must fit 32 bits"),
            (lambda: c.wait_int_var("n", 1.5), TypeError, "expected must be an int, not float"),
            (lambda: vs.Client(self.vard.endpoint, timeout="5"), TypeError, "the timeout"),
        ]
        for call, kind, says in cases:
            with self.assertRaises(kind) as caught:
                call()
            self.assertIn(says, str(caught.exception))
        self.assertEqual(c.get_var("n"), "-3", "a refused value changes nothing")

    def test_ipv6_loopback(self):
        import socket

        try:
            probe = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            probe.bind(("::1", 0))
            port = probe.getsockname()[1]
            probe.close()
        except OSError:
            self.skipTest("no IPv6 loopback here")
        other = VardProcess(os.path.join(self.folder, "v6"))
        os.mkdir(other.folder)
        other.endpoint = f"tcp://[::1]:{port}"
        other.start("--tcp-open-to-all-local-users")
        try:
            with vs.Client(other.endpoint, timeout=10) as c:
                self.assertEqual(c.create_var("six", initval="6"), 101)
                self.assertEqual(c.get_var("six"), "6")
        finally:
            self.assertEqual(other.stop(), 0)

    def test_absent_server_and_bad_settings(self):
        absent = vs.Client(f"ipc://{self.folder}/nobody", timeout=120)
        with self.assertRaises(vs.ServerUnreachable) as caught:
            absent.get_var_list()
        self.assertEqual(caught.exception.code, vs.VARC_ERR_REFUSED)
        absent.close()
        with self.assertRaises(vs.VarstoreError) as caught:
            vs.Client("bogus")
        self.assertEqual(caught.exception.code, vs.VARC_ERR_ENDPOINT)
        with self.assertRaises(vs.VarstoreError) as caught:
            vs.Client(self.vard.endpoint, server_public_key="short")
        self.assertEqual(caught.exception.code, vs.VARC_ERR_KEY)

    def test_silent_and_garbled_servers(self):
        import threading
        import zmq

        context = zmq.Context.instance()
        router = context.socket(zmq.ROUTER)
        endpoint = f"ipc://{self.folder}/fake"
        router.bind(endpoint)
        answers = [None, [b"\0\0\0\0"], [b"\0\0\0\0", b"\0\0\0\0", b"a\0b"]]

        def serve():
            for answer in answers:
                envelope = router.recv_multipart()[:2]
                if answer is not None:
                    router.send_multipart(envelope + answer)

        server = threading.Thread(target=serve)
        server.start()
        c = vs.Client(endpoint, timeout=0.3)
        with self.assertRaises(vs.ServerUnreachable) as caught:
            c.get_var("x")  # no answer at all
        self.assertEqual(caught.exception.code, vs.VARC_ERR_TIMEOUT)
        c.timeout = 30
        for _ in range(2):  # a status alone; a value holding a NUL
            with self.assertRaises(vs.ProtocolError):
                c.get_var("x")
        server.join()
        c.close()
        router.close(0)

    def test_persisted_values_come_back_after_a_restart(self):
        c = self.client
        c.create_var("kept", initval="0", persist=True)
        c.create_var("reset", initval="0")
        c.set_var("kept", "7")
        c.set_var("reset", "7")
        self.assertEqual(self.vard.stop(), 0)
        self.vard.start()
        # The old connection is gone; the client makes a fresh one.
        self.assertEqual(c.get_var("kept"), "7")
        self.assertEqual(c.get_var("reset"), "0")
        self.assertEqual(self.vard.stop(), 0)


class PythonClientLocalTest(PythonClientTest):
    def client_endpoint(self):
        return f"unix://{self.folder}/local"

    def stream_endpoint(self):
        return self.client_endpoint()

    def test_a_full_endpoint_refuses_a_subscriber_with_its_reason(self):
        self.client.close()
        self.assertEqual(self.vard.stop(), 0)
        os.environ["VARSTORE_RPC_MAX_CONNECTIONS"] = "1"
        try:
            self.vard.start()
        finally:
            del os.environ["VARSTORE_RPC_MAX_CONNECTIONS"]
        with vs.Subscription(self.stream_endpoint()) as held:
            self.assertEqual(next(iter(held.events(timeout=10))).kind, "synced")
            with vs.Subscription(self.stream_endpoint()) as refused:
                self.assertIsNone(refused.next(1.5))
                self.assertIn("connection limit", refused.error)
                held.close()
                self.assertEqual(refused.next(10).kind, "synced")

    def test_the_default_rule_takes_the_local_endpoint(self):
        old = os.environ.get("VARSTORE_RPC_ENDPOINT")
        os.environ["VARSTORE_RPC_ENDPOINT"] = self.vard.endpoint
        try:
            with vs.Client(timeout=10) as c:
                self.assertEqual(c.endpoint, self.client_endpoint())
                c.create_var("found", initval="1")
                self.assertEqual(self.client.get_var("found"), "1")
            with vs.Subscription(patterns=["found"]) as sub:
                self.assertEqual(sub.endpoint, self.client_endpoint())
                e = sub.next(10)
                self.assertEqual((e.kind, e.value), ("current", "1"))
        finally:
            if old is None:
                del os.environ["VARSTORE_RPC_ENDPOINT"]
            else:
                os.environ["VARSTORE_RPC_ENDPOINT"] = old


if __name__ == "__main__":
    unittest.main(verbosity=2)
