#!/usr/bin/python3
"""The hubspot, box and harmony adapters through the real executable, against scripted vendor
APIs served over HTTPS on loopback, with the stand-in platform recording. Each run ends with a
request that hangs, during which an interrupt must end the collector promptly; no run prints
its vendor's secret. The pollers wait 30 seconds between polls, so the runs go side by side
and take about two minutes."""

import datetime
import http.server
import json
import os
import shutil
import tempfile
import threading
import time
import unittest
import urllib.parse

import harness
import standin

SECRETS = {"hubspot": "hs-e2e-t0ken-6613", "box": "box-e2e-s3cret-2291",
           "harmony": "hm-e2e-acc3ss-4471"}
NOW = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
POSITION = "1152921504606846977"  # 19 digits that no double holds
JSON = [("Content-Type", "application/json")]


class Vendor:
    """One HTTPS server; the script is called with (method, path, body, headers) on the server's
    threads and gives (status, headers, body, cut)."""

    def __init__(self, cert, key, script):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode() if length else ""
                status, headers, reply, cut = script(self.command, self.path, body, self.headers)
                try:
                    standin.answer(self, status, reply, headers, cut)
                except OSError:
                    pass  # a hung request's client has gone

            do_GET = _serve
            do_POST = _serve

        self.server = standin.serve_https(Handler, standin.tls_context(cert, key))
        self.url = f"https://localhost:{self.server.server_address[1]}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Script:
    """One vendor's answers, and the requests it saw; `hang` is set once a request hangs,
    which lasts until `release`."""

    def __init__(self):
        self.seen = []
        self.hang = threading.Event()
        self.release = threading.Event()

    def hold(self):
        self.hang.set()
        self.release.wait(120)
        return 200, JSON, "{}", False


class HubSpot(Script):
    """Page one of the first scan leads on with a cursor, page two fails once; the scan is read
    again at its cursor, then the next poll's request hangs."""

    def __call__(self, method, path, body, headers):
        url = urllib.parse.urlsplit(path)
        q = urllib.parse.parse_qs(url.query)
        self.seen.append(q)
        if "after" not in q and len(self.seen) == 1:
            return 200, JSON, json.dumps({
                "results": [{"id": f"hs-{i}", "n": f"hubspot-{i}", "occurredAt": NOW}
                            for i in range(3)],
                "paging": {"next": {"after": "cursor-2", "link": "x"}}}), False
        if q.get("after") == ["cursor-2"]:
            if len(self.seen) == 2:
                return 503, JSON, '{"status":"error","message":"try later"}', False
            return 200, JSON, json.dumps({
                "results": [{"id": f"hs-{i}", "n": f"hubspot-{i}", "occurredAt": NOW}
                            for i in range(2, 5)]}), False
        return self.hold()


class Box(Script):
    """The first read finds events that must be withheld and a position of 19 digits; the read
    from that position finds new ones; the one after it hangs."""

    def __call__(self, method, path, body, headers):
        url = urllib.parse.urlsplit(path)
        if url.path == "/oauth2/token":
            return 200, JSON, json.dumps({"access_token": "box-e2e-access"}), False
        q = urllib.parse.parse_qs(url.query)
        self.seen.append(q)
        if "created_after" in q:
            return 200, JSON, '{"entries":[{"event_id":"p","n":"box-prime","created_at":"%s"}],' \
                '"next_stream_position":%s}' % (NOW, POSITION), False
        if q.get("stream_position") == [POSITION]:
            return 200, JSON, json.dumps({
                "entries": [{"event_id": "p", "n": "box-prime", "created_at": NOW}] +
                [{"event_id": f"b{i}", "n": f"box-{i}", "created_at": NOW} for i in range(3)],
                "next_stream_position": "1152921504606846999"}), False
        return self.hold()


def stamp(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.%f").rstrip("0").rstrip(".") + "Z"


EARLIER = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=10)
CURSORS = [stamp(EARLIER), stamp(EARLIER + datetime.timedelta(seconds=2, microseconds=250000))]


class Harmony(Script):
    """Events: one query that is pending once, then ready, read in two pages ending "NULL"; the
    first page meets a refused token, the second a 503. Entities: a scrolled search of two pages
    with a split copy and a repeat; the next search must send the advanced cursor, and the one
    after it hangs."""

    def __init__(self):
        super().__init__()
        self.lock = threading.Lock()
        self.count = {}
        self.searches = []

    def seen_once(self, what):
        with self.lock:
            self.count[what] = self.count.get(what, 0) + 1
            return self.count[what] == 1

    def __call__(self, method, path, body, headers):
        q = json.loads(body) if body else {}
        bearer = headers.get("Authorization", "")
        if path == "/auth/external":
            token = "hm-bearer-1" if self.seen_once("token") else "hm-bearer-2"
            return 200, JSON, json.dumps({"data": {"token": token}}), False
        base = "/app/laas-logs-api/api/logs_query"
        if path == base:
            task = "task-1" if self.seen_once("submit") else "task-later"
            return 200, JSON, json.dumps({"data": {"taskId": task}}), False
        if path == base + "/task-1":
            state = "Pending" if self.seen_once("status") else "Ready"
            return 200, JSON, json.dumps({"data": {"state": state, "pageTokens": ["pt-1"]}}), False
        if path.startswith(base + "/task-"):
            return 200, JSON, '{"data":{"state":"Done"}}', False
        if path == base + "/retrieve":
            if q["pageToken"] == "pt-1":
                if bearer == "Bearer hm-bearer-1":
                    return 401, JSON, '{"message":"token expired"}', False
                records, nxt = range(3), "pt-2"
            else:
                if self.seen_once("page-2"):
                    return 503, JSON, "<html>busy</html>", False
                records, nxt = range(3, 5), "NULL"
            return 200, JSON, json.dumps({"data": {"records": [
                {"n": f"harmony-{i}", "time": NOW} for i in records], "nextPageToken": nxt}}), False
        if path == "/app/hec-api/v1.0/search/query":
            rd = q["requestData"]
            with self.lock:
                self.searches.append(rd)
                n = len(self.searches)

            def entity(eid, at, split=""):
                return {"n": f"entity-{eid}", "entityInfo": {"entityId": eid, "entityUpdated": "u"},
                        "entityPayload": {"emailSplit": split, "receivedAt": at}}
            if n == 1:
                data = [entity("e1", CURSORS[0]), entity("e2", CURSORS[1], "split"),
                        entity("e1", CURSORS[0])]
                return 200, JSON, json.dumps({"responseEnvelope": {"scrollId": "sc-1"},
                                              "responseData": data}), False
            if n == 2:
                return 200, JSON, json.dumps({"responseEnvelope": {"scrollId": ""},
                                              "responseData": [entity("e3", CURSORS[1])]}), False
            if n == 3:
                return 200, JSON, '{"responseEnvelope":{},"responseData":[]}', False
            return self.hold()
        return 404, JSON, "{}", False


@unittest.skipUnless(harness.ADAPTER, "ADAPTER names the collector executable")
class SaaSScans(unittest.TestCase):
    def test_records_arrive_once_and_an_interrupt_ends_a_hung_request(self):
        with harness.standin.Standin() as s:
            cert, key = (os.path.join(s._tmp, f) for f in ("server.pem", "server.key"))
            scripts = {"hubspot": HubSpot(), "box": Box(), "harmony": Harmony()}
            vendors = {k: Vendor(cert, key, v) for k, v in scripts.items()}
            keys = {"hubspot": {"access_token": SECRETS["hubspot"],
                                "url": vendors["hubspot"].url
                                + "/account-info/v3/activity/audit-logs"},
                    "box": {"client_id": "e2e-client", "client_secret": SECRETS["box"],
                            "subject_id": "4242",
                            "events_url": vendors["box"].url + "/2.0/events",
                            "token_url": vendors["box"].url + "/oauth2/token"},
                    "harmony": {"client_id": "e2e-client", "access_key": SECRETS["harmony"],
                                "url": vendors["harmony"].url + "/",
                                "events": {"enabled": True, "cloud_services": ["Harmony Endpoint"]},
                                "entities": {"enabled": True, "queries": [{
                                    "name": "inbound", "saas": ["office365_emails"],
                                    "cursor_field": "entityPayload.receivedAt",
                                    "poll_interval": "3s"}]}}}
            want = {"hubspot": [f"hubspot-{i}" for i in range(5)],
                    "box": [f"box-{i}" for i in range(3)],
                    "harmony": [f"harmony-{i}" for i in range(5)],
                    "entity": ["entity-e1", "entity-e3"]}
            folder = tempfile.mkdtemp(prefix="e2e-saas-")
            runs = {}
            try:
                for kind, extra in keys.items():
                    conf = {kind: {"client_options": {
                        "identity": {"oid": harness.OID,
                                     "installation_key": harness.INSTALLATION_KEY},
                        "platform": "json", "sensor_seed_key": f"e2e-{kind}",
                        "hostname": f"e2e-{kind}", "dest_url": s.dest_url}, **extra}}
                    path = os.path.join(folder, f"{kind}.json")
                    with open(path, "w") as f:
                        json.dump(conf, f)
                    runs[kind] = harness.Run([kind, path], harness.adapter_env(s))

                def names():
                    return [r["j"].get("n") for r in s.snapshot() if "j" in r]
                every = [n for k in want for n in want[k]]
                arrived = s.wait_for(lambda: set(every) <= set(names()), 150)
                self.assertTrue(arrived, f"missing {sorted(set(every) - set(names()))}:\n" +
                                "\n".join(r.output()[-2000:] for r in runs.values()))
                for kind, script in scripts.items():
                    self.assertTrue(script.hang.wait(60), runs[kind].output()[-2000:])
                    self.assertIsNone(runs[kind].proc.poll(), runs[kind].output()[-3000:])
                    began = time.monotonic()
                    harness.interrupt(runs[kind].proc)
                    code = runs[kind].wait(30)
                    self.assertLess(time.monotonic() - began, 10, "the hung request held it")
                    self.assertEqual(code, 0, runs[kind].output()[-3000:])
                # Each once: the failed page was asked again at its cursor, not from the start.
                got = names()
                for k in want:
                    self.assertEqual(sorted(n for n in got if n.startswith(k)), want[k])
                hs = scripts["hubspot"].seen
                self.assertEqual([q.get("after") for q in hs[:3]],
                                 [None, ["cursor-2"], ["cursor-2"]])
                self.assertEqual(hs[2]["occurredBefore"], hs[0]["occurredBefore"])
                # The position came back as it was written, and the priming events stayed out.
                self.assertNotIn("box-prime", got)
                bx = scripts["box"].seen
                self.assertEqual([q.get("stream_position") for q in bx[:3]],
                                 [None, [POSITION], ["1152921504606846999"]])
                for kind, run in runs.items():
                    out = run.output()
                    self.assertNotIn(SECRETS[kind], out)
                    self.assertNotIn(harness.INSTALLATION_KEY, out)
                # Every record tagged; the next search asked from the newest cursor value.
                for r in s.snapshot():
                    j = r.get("j", {})
                    if str(j.get("n", "")).startswith("harmony-"):
                        self.assertEqual((j["_hv_harmony_source"], j["_hv_harmony_service"]),
                                         ("infinity_events", "Harmony Endpoint"))
                    if str(j.get("n", "")).startswith("entity-"):
                        self.assertEqual((j["_hv_harmony_source"], j["_hv_harmony_query"],
                                          j["_hv_harmony_saas"]),
                                         ("entities", "inbound", "office365_emails"))
                hm = scripts["harmony"].searches
                self.assertEqual([rd["scrollId"] for rd in hm[:3]], ["", "sc-1", ""])
                self.assertEqual(hm[2]["entityExtendedFilter"][-1],
                                 {"saasAttrName": "entityPayload.receivedAt",
                                  "saasAttrOp": "greaterThan", "saasAttrValue": CURSORS[1]})
                self.assertIn("hubspot api non-200: 503 Service Unavailable\nREQUEST: ",
                              runs["hubspot"].output())
                self.assertEqual(s.problems, [])
            finally:
                for script in scripts.values():
                    script.release.set()
                for r in runs.values():
                    if r.proc.poll() is None:
                        r.proc.kill()
                        r.proc.wait()
                    r.proc.stdin.close()
                shutil.rmtree(folder, ignore_errors=True)
                for v in vendors.values():
                    v.close()


if __name__ == "__main__":
    unittest.main()
