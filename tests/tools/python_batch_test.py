"""Batches of the Python client: every procedure with per-call errors among
good calls, many calls in flight answered in order, a timeout in the middle
of a batch followed by a good call, and a batch cut by the server's stop.

Run by CTest with VARD naming the vard program and PYTHONPATH holding the
client module."""

import multiprocessing
import queue
import shutil
import signal
import tempfile
import threading
import time
import unittest

import zmq

import varstore_client as vs
from vard_process import VardProcess


class BatchAgainstVard(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vspyb-", dir="/tmp")
        self.vard = VardProcess(self.folder)
        self.vard.start()
        self.client = vs.Client(self.vard.endpoint, timeout=30)

    def tearDown(self):
        self.client.close()
        if self.vard.process.poll() is None:
            self.vard.process.kill()
            self.vard.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_every_procedure_with_errors_among_good_calls(self):
        b = vs.Batch()
        calls = [
            (b.create_var("speed", "motor", 12, True), 101),
            (b.create_var("speed"), vs.VAR_ERR_NAME_EXISTS),
            (b.create_var("n" * 32), vs.VAR_ERR_PARAM),  # cannot travel: never sent
            (b.create_var("flag", initval="0"), 102),
            (b.update_var(102, "flag", "handshake", "0", False), None),
            (b.update_var(999, "y", "", "", False), vs.VAR_ERR_NOT_FOUND),
            (b.get_var_info(102), vs.Definition(102, "flag", "handshake", "0", False)),
            (b.get_var_info(999), vs.VAR_ERR_NOT_FOUND),
            (b.get_var_list(), [vs.Definition(101, "speed", "motor", "12", True),
                                vs.Definition(102, "flag", "handshake", "0", False)]),
            (b.get_var_id("flag"), 102),
            (b.get_var_id("nobody"), 0),
            (b.set_var("speed", 3.5), None),
            (b.set_var("nope", "1"), vs.VAR_ERR_NOT_FOUND),
            (b.set_var("speed", "v" * 256), vs.VAR_ERR_PARAM),
            (b.get_var("speed"), "3.50000000"),
            (b.get_var("nope"), vs.VAR_ERR_NOT_FOUND),
            (b.setd_var(101, "fast"), None),
            (b.getd_var(101), "fast"),
            (b.getd_var(999), vs.VAR_ERR_NOT_FOUND),
            (b.wait_int_var("flag", 0), True),
            (b.wait_int_var("flag", 0), False),
            (b.waitd_int_var(102, 1), True),
            (b.waitd_int_var(999, 1), vs.VAR_ERR_NOT_FOUND),
            (b.get_var("flag"), "0"),
        ]
        self.assertEqual([index for index, _ in calls], list(range(len(calls))))
        self.assertEqual(b.error(0).code, vs.VARC_ERR_NOT_RUN)
        self.client.run_batch(b)
        for index, want in calls:
            with self.subTest(index=index):
                if isinstance(want, int) and not isinstance(want, bool) and want < 0:
                    self.assertEqual(b.error(index).code, want)
                    with self.assertRaises(vs.VarstoreError):
                        b.result(index)
                else:
                    self.assertIsNone(b.error(index))
                    self.assertEqual(b.result(index), want)
        # Run again: every call is sent again; the second creates now fail.
        self.client.run_batch(b, window=1)
        self.assertEqual(b.error(0).code, vs.VAR_ERR_NAME_EXISTS)
        self.assertEqual(b.result(17), "fast")
        self.assertEqual(len(b.results()), len(calls))

    def test_many_in_flight_are_answered_in_order(self):
        c = self.client
        c.create_var("counter", initval=0)
        for window in (1, 64, vs.MAX_WINDOW, 0):
            with self.subTest(window=window):
                b = vs.Batch()
                reads = []
                for i in range(1000):  # each read sees the write just before it
                    b.set_var("counter", i)
                    reads.append((b.get_var("counter"), str(i)))
                c.run_batch(b, window)
                self.assertEqual([b.result(r) for r, _ in reads], [want for _, want in reads])
        self.assertEqual(c.get_var("counter"), "999")  # single calls go on after a batch

    def test_wrong_uses(self):
        b = vs.Batch()
        b.get_var("x")
        for window, kind in ((-1, vs.VarstoreError), (vs.MAX_WINDOW + 1, vs.VarstoreError), (1.5, TypeError)):
            with self.assertRaises(kind):
                self.client.run_batch(b, window)
        with self.assertRaises(TypeError):
            self.client.run_batch([b])
        with self.assertRaises(TypeError):
            b.get_var(5)  # a wrong type is raised at once, not queued
        self.assertEqual(len(b), 1)
        for index in (1, -1, "0"):
            with self.assertRaises(IndexError):
                b.error(index)
        self.client.run_batch(vs.Batch())  # nothing to send
        b.clear()
        self.assertEqual(len(b), 0)

    def test_a_batch_cut_by_the_servers_stop(self):
        self.client.create_var("w", initval=5)
        endpoint = self.vard.endpoint

        def run_cut_batch(results, ready):
            # In a child of its own, with a fresh context: libzmq 4.3.4 may
            # abort a process whose peer exits in the middle of a message
            # ("Assertion failed: !_more (src/fq.cpp)"), a fault of that
            # library which the test must not mistake for the client's.
            client = vs.Client(endpoint, timeout=30, context=zmq.Context())
            b = vs.Batch()
            b.get_var("w")
            b.wait_int_var("w", 0)  # does not hold 0: answered at once, False
            for _ in range(20000):
                b.get_var("w")
            client.get_var("w")  # connected, before the server is stopped
            ready.set()
            try:
                client.run_batch(b)
                results.put(("ended", None))
            except vs.ServerUnreachable as e:
                outcomes = [o.code if isinstance(o, vs.VarstoreError) else ("ok", o) for o in b.results()]
                results.put((e.code, outcomes))

        forked = multiprocessing.get_context("fork")
        results = forked.Queue()
        ready = forked.Event()
        child = forked.Process(target=run_cut_batch, args=(results, ready))
        child.start()
        self.assertTrue(ready.wait(60), "the child never connected")
        started = time.monotonic()
        stopper = threading.Timer(0.05, self.vard.stop)
        stopper.start()
        try:
            code, outcomes = results.get(timeout=60)
        except queue.Empty:
            code, outcomes = None, None
        finally:
            stopper.join()
            child.join(timeout=30)
        if child.exitcode == -signal.SIGABRT and code is None:
            self.skipTest("the client process was aborted inside libzmq (a message cut by the server's exit)")
        self.assertIsNotNone(code, "the child gave no result")
        if code == "ended":
            self.skipTest("the batch ended before the server stopped")
        if code == vs.VARC_ERR_REFUSED:
            self.skipTest("the server stopped before the batch reached it")
        self.assertEqual(code, vs.VARC_ERR_LOST)
        self.assertLess(time.monotonic() - started, 20)  # well within the timeout of 30 s
        answered = [o[1] for o in outcomes if isinstance(o, tuple)]
        self.assertEqual(outcomes[: len(answered)], [("ok", a) for a in answered])  # a prefix, in order
        # A loaded machine may stop the server before it answers anything.
        self.assertEqual(answered[:2], ["5", False][: len(answered)])
        # Then, maybe, answers of a server on its way out; then the calls cut off.
        tail = outcomes[len(answered):]
        stopping = tail.count(vs.VAR_ERR_UNAVAILABLE)
        self.assertEqual(tail, [vs.VAR_ERR_UNAVAILABLE] * stopping + [vs.VARC_ERR_LOST] * (len(tail) - stopping))
        self.assertEqual(tail[-1], vs.VARC_ERR_LOST)


class BatchAgainstAScriptedServer(unittest.TestCase):
    """A ROUTER that answers as told, to hold replies back or send them late."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vspyb-", dir="/tmp")
        self.router = zmq.Context.instance().socket(zmq.ROUTER)
        self.router.setsockopt(zmq.LINGER, 0)
        self.endpoint = f"ipc://{self.folder}/fake"
        self.router.bind(self.endpoint)

    def tearDown(self):
        self.router.close(0)
        shutil.rmtree(self.folder, ignore_errors=True)

    @staticmethod
    def value_reply(frames):
        # Replies to get_var NAME with NAME as the value: a reply names its request.
        return [b"\0\0\0\0", b"\0\0\0\0", frames[-1]]

    @staticmethod
    def six_reads():
        b = vs.Batch()
        for i in range(6):
            b.get_var(f"a{i}")
        return b

    def serve_two_then_hold(self, held):
        """Answers two requests, holds the others, and on a request for
        "fresh" sends the held replies (late, to the old connection) first."""

        def serve():
            for _ in range(2):
                frames = self.router.recv_multipart()
                self.router.send_multipart(frames[:2] + self.value_reply(frames))
            while True:
                frames = self.router.recv_multipart()
                if frames[-1] == b"fresh":
                    for late in held:
                        self.router.send_multipart(late[:2] + self.value_reply(late))
                    self.router.send_multipart(frames[:2] + self.value_reply(frames))
                    return
                held.append(frames)

        server = threading.Thread(target=serve)
        server.start()
        return server

    def test_timeout_in_the_middle_then_a_good_call_gets_its_own_reply(self):
        held = []
        server = self.serve_two_then_hold(held)
        c = vs.Client(self.endpoint, timeout=0.5)
        b = self.six_reads()
        with self.assertRaises(vs.ServerUnreachable) as caught:
            c.run_batch(b)
        self.assertEqual(caught.exception.code, vs.VARC_ERR_TIMEOUT)
        self.assertEqual(b.results()[:2], ["a0", "a1"])
        self.assertTrue(all(e.code == vs.VARC_ERR_TIMEOUT for e in b.results()[2:]))
        c.timeout = 30
        self.assertEqual(c.get_var("fresh"), "fresh")
        server.join()
        self.assertEqual(len(held), 4)  # the rest of the batch, answered too late
        c.close()

    def test_an_interrupted_batch_leaves_no_reply_for_the_next_call(self):
        class Interrupted(Exception):
            pass

        def interrupt(*_):
            raise Interrupted()

        held = []
        server = self.serve_two_then_hold(held)
        c = vs.Client(self.endpoint, timeout=30)
        b = self.six_reads()
        previous = signal.signal(signal.SIGALRM, interrupt)
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.5)
            with self.assertRaises(Interrupted):
                c.run_batch(b)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
        self.assertEqual(c.get_var("fresh"), "fresh")
        server.join()
        c.close()

    def test_a_malformed_reply_fails_its_own_call_only(self):
        def serve():
            for answer in ([b"\0\0\0\0"], None, [b"\x01\0"], None):
                frames = self.router.recv_multipart()
                self.router.send_multipart(frames[:2] + (answer or self.value_reply(frames)))

        server = threading.Thread(target=serve)
        server.start()
        c = vs.Client(self.endpoint, timeout=30)
        b = vs.Batch()
        for i in range(4):
            b.get_var(f"v{i}")
        c.run_batch(b)
        server.join()
        self.assertIsInstance(b.error(0), vs.ProtocolError)
        self.assertEqual(b.result(1), "v1")
        self.assertIsInstance(b.error(2), vs.ProtocolError)
        self.assertEqual(b.result(3), "v3")
        c.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
