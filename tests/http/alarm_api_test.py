"""The alarms on the web face through a real HTTP client: definitions set,
changed and removed, the list, acknowledge, shelve, unshelve and out of
service with who and why, the alarm events of /api/v1/events, and every
refusal of a bad request."""

import http.client
import json
import shutil
import unittest

from web_support import WebVard, read_event

WAIT = 30  # seconds: generous, for a loaded machine


class AlarmApiTest(unittest.TestCase):
    def setUp(self):
        self.vard = WebVard()
        self.vard.start("--http-write")
        for args in (("speed", "--init", "1500"), ("label", "--init", "idle")):
            made = self.vard.varctl("create", *args)
            self.assertEqual(made.returncode, 0, made.stderr)

    def tearDown(self):
        self.assertEqual(self.vard.stop(), 0, self.vard.log())
        shutil.rmtree(self.vard.folder, ignore_errors=True)

    def call(self, method, path, body=None, token=True):
        headers = {"Content-Type": "application/json"}
        if token and self.vard.token:
            headers["X-Varstore-Token"] = self.vard.token
        raw = body if isinstance(body, (str, bytes)) or body is None else json.dumps(body)
        status, _, data = self.vard.request(method, path, raw, headers)
        return status, json.loads(data) if data else None

    def listed(self, everything=False):
        status, body = self.call("GET", "/api/v1/alarms" + ("?all=1" if everything else ""))
        self.assertEqual(status, 200, body)
        self.assertEqual(body["count"], len(body["alarms"]))
        return {row["name"]: row for row in body["alarms"]}

    def events(self, query):
        conn = http.client.HTTPConnection("127.0.0.1", self.vard.port, timeout=WAIT)
        conn.request("GET", "/api/v1/events?" + query,
                     headers={"Host": f"127.0.0.1:{self.vard.port}"})
        reply = conn.getresponse()
        self.addCleanup(conn.close)
        self.assertEqual(reply.status, 200)
        return lambda: read_event(reply.fp)

    def alarm_event(self, next_event, predicate):
        seen = []
        while True:
            event = next_event()
            self.assertIsNotNone(event, f"the stream ended: {seen}")
            seen.append(event)
            if event[0] == "alarm" and predicate(event[1]):
                return event[1]

    def test_an_alarm_set_raised_acknowledged_shelved_and_removed(self):
        stream = self.events("names=speed&alarms=1")
        plain = self.events("names=speed")
        status, body = self.call("PUT", "/api/v1/alarms/speed",
                                 {"definition": "hi=1600 hihi=1800:critical deadband=10",
                                  "user": "anna", "comment": "new limits"})
        self.assertEqual(status, 200, body)
        self.assertEqual(body["alarm"]["state"], "normal")
        self.assertEqual(self.listed(), {})  # nothing active, nothing unacknowledged
        self.assertIn("speed", self.listed(everything=True))

        self.assertEqual(self.vard.put("speed", 1900, self.vard.token)[0], 200)
        raised = self.alarm_event(stream, lambda e: e["state"] == "active_unacked")
        self.assertEqual((raised["condition"], raised["severity"], raised["value"],
                          raised["limit"], raised["cause"], raised["current"]),
                         ("hihi", "critical", "1900", 1800.0, "value", False))
        row = self.listed()["speed"]
        self.assertEqual((row["state"], row["condition"], row["limit"]),
                         ("active_unacked", "hihi", 1800.0))

        status, body = self.call("POST", "/api/v1/alarms/speed/ack",
                                 {"user": "anna", "comment": "pump checked"})
        self.assertEqual(status, 200, body)
        self.assertEqual((body["alarm"]["state"], body["alarm"]["by"], body["alarm"]["comment"]),
                         ("active_acked", "web:anna", "pump checked"))
        acked = self.alarm_event(stream, lambda e: e["cause"] == "acknowledge")
        self.assertEqual((acked["user"], acked["comment"]), ("web:anna", "pump checked"))

        status, body = self.call("POST", "/api/v1/alarms/speed/shelve",
                                 {"seconds": 600, "comment": "sensor swap"})
        self.assertEqual(status, 200, body)
        self.assertEqual((body["alarm"]["shelved_by"], body["alarm"]["shelved_why"]),
                         ("web", "sensor swap"))
        self.assertGreater(body["alarm"]["shelved_until"], body["alarm"]["changed"] + 590)
        shelved = self.alarm_event(stream, lambda e: e["cause"] == "shelve")
        self.assertTrue(shelved["shelved"])
        status, body = self.call("POST", "/api/v1/alarms/speed/unshelve", {})
        self.assertEqual((status, body["alarm"]["shelved_until"]), (200, None), body)

        for act, out in (("out_of_service", True), ("in_service", False)):
            status, body = self.call("POST", f"/api/v1/alarms/speed/{act}",
                                     {"user": "bob", "comment": "maintenance"})
            self.assertEqual((status, body["alarm"]["out_of_service"]), (200, out), body)

        status, body = self.call("GET", "/api/v1/alarms/speed")
        self.assertEqual(status, 200, body)
        causes = [(e["cause"], e["user"], e["comment"]) for e in body["history"]]
        self.assertIn(("acknowledge", "web:anna", "pump checked"), causes)
        self.assertIn(("shelve", "web", "sensor swap"), causes)
        self.assertIn(("out_of_service", "web:bob", "maintenance"), causes)

        status, body = self.call("DELETE", "/api/v1/alarms/speed", {"comment": "retired"})
        self.assertEqual((status, body["alarm"]), (200, None), body)
        self.assertEqual(self.listed(everything=True), {})
        self.assertEqual(self.call("GET", "/api/v1/alarms/speed")[0], 404)

        # A stream that did not ask for alarms got the values, never an alarm.
        self.vard.put("speed", 1501, self.vard.token)
        kinds = []
        while "1501" not in [d.get("value") for k, d in kinds if k == "value"]:
            event = plain()
            self.assertIsNotNone(event)
            kinds.append(event)
        self.assertNotIn("alarm", [k for k, _ in kinds])

    def test_a_new_stream_gets_the_current_alarm_states(self):
        self.call("PUT", "/api/v1/alarms/speed", {"definition": "hi=1600"})
        self.vard.put("speed", 1700, self.vard.token)
        stream = self.events("alarms=1")
        current = self.alarm_event(stream, lambda e: e["name"] == "speed")
        self.assertTrue(current["current"])
        self.assertIn(current["state"], ("normal", "active_unacked"))

    def test_bad_requests_are_refused_with_their_reason(self):
        self.assertEqual(self.call("PUT", "/api/v1/alarms/speed", {"definition": "hi=1600"})[0],
                         200)
        long_name = "n" * 40
        cases = [
            # method, path, body, token, status, error word, words of the message
            ("PUT", "/api/v1/alarms/speed", {"definition": "hi=1600"}, False, 401, "no_token", ""),
            ("PUT", "/api/v1/alarms/speed", {"definition": "hi=1900 hihi=1800"}, True, 422,
             "refused", "hihi"),
            ("PUT", "/api/v1/alarms/label", {"definition": "hi=5"}, True, 422, "refused", ""),
            ("PUT", "/api/v1/alarms/nothing", {"definition": "hi=5"}, True, 404, "not_found", ""),
            ("PUT", "/api/v1/alarms/speed", {}, True, 400, "bad_request", "definition"),
            ("PUT", "/api/v1/alarms/speed", {"definition": 5}, True, 400, "bad_request", "string"),
            ("PUT", "/api/v1/alarms/speed", "{not json", True, 400, "bad_json", ""),
            ("PUT", "/api/v1/alarms/speed", '{"definition":"hi=1","definition":"hi=2"}', True,
             400, "bad_json", "twice"),
            ("PUT", "/api/v1/alarms/speed", [1], True, 400, "bad_request", "object"),
            ("POST", "/api/v1/alarms/speed/ack", {"commnet": "typo"}, True, 400, "bad_request",
             "commnet"),
            ("POST", "/api/v1/alarms/speed/ack", {"user": "a b"}, True, 422, "bad_value", "user"),
            ("POST", "/api/v1/alarms/speed/ack", {"user": "u" * 28}, True, 422, "bad_value", ""),
            ("POST", "/api/v1/alarms/speed/ack", {"comment": "c" * 300}, True, 422, "refused",
             "comment"),
            ("POST", "/api/v1/alarms/speed/shelve", {"seconds": 60}, True, 400, "bad_request",
             "comment"),
            ("POST", "/api/v1/alarms/speed/shelve", {"comment": "x"}, True, 400, "bad_request",
             "seconds"),
            ("POST", "/api/v1/alarms/speed/shelve", {"comment": "x", "seconds": 1, "until": 1},
             True, 400, "bad_request", "until"),
            ("POST", "/api/v1/alarms/speed/shelve", {"comment": "x", "seconds": 0}, True, 422,
             "refused", "30 days"),
            ("POST", "/api/v1/alarms/speed/shelve", {"comment": "x", "seconds": 1e12}, True, 422,
             "refused", "30 days"),
            ("POST", "/api/v1/alarms/speed/shelve", {"comment": "x", "until": 1000}, True, 422,
             "refused", "30 days"),
            ("POST", "/api/v1/alarms/speed/shelve", {"comment": "x", "seconds": "5"}, True, 400,
             "bad_request", "number"),
            ("POST", "/api/v1/alarms/speed/snooze", {}, True, 404, "not_found", "snooze"),
            ("POST", "/api/v1/alarms/label/ack", {}, True, 404, "not_found", ""),
            ("GET", "/api/v1/alarms/speed/ack", None, True, 405, "bad_method", ""),
            ("PUT", "/api/v1/alarms/speed/ack", {}, True, 405, "bad_method", ""),
            ("POST", "/api/v1/alarms/speed", {}, True, 405, "bad_method", ""),
            ("POST", "/api/v1/alarms", {}, True, 405, "bad_method", ""),
            ("GET", "/api/v1/alarms?all=2", None, True, 400, "bad_request", ""),
            ("GET", f"/api/v1/alarms/{long_name}", None, True, 404, "not_found", "31"),
            ("GET", "/api/v1/events?alarms=yes", None, True, 400, "bad_filter", "alarms"),
        ]
        for method, path, body, token, status, word, words in cases:
            with self.subTest(method=method, path=path, body=body):
                got, reply = self.call(method, path, body, token)
                self.assertEqual((got, reply["error"]), (status, word), reply)
                self.assertIn(words, reply["message"])
        # Nothing refused was taken.
        row = self.listed(everything=True)["speed"]
        self.assertEqual((row["definition"], row["state"], row["shelved_until"]),
                         ("hi=1600:high", "normal", None))

    def test_a_read_only_web_face_refuses_every_write(self):
        self.vard.stop()
        self.vard.start()  # without --http-write
        status, body = self.call("PUT", "/api/v1/alarms/speed", {"definition": "hi=1"},
                                 token=False)
        self.assertEqual((status, body["error"]), (403, "read_only"))
        self.assertEqual(self.call("GET", "/api/v1/alarms")[0], 200)


if __name__ == "__main__":
    unittest.main()
