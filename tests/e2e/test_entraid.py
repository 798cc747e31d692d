#!/usr/bin/python3
"""The entraid adapter through the real executable, against the stand-in platform and a Graph
tenant on plain loopback HTTP that evaluates each interval's $filter: three streams in pages
with an id shared by two of them, an item back-dated into a window already proven, the pacing
of page requests, a stream refused with 403 while the others go on, a throttled answer that
holds every stream, and an interrupt during a request that hangs."""

import datetime
import http.server
import json
import threading
import time
import unittest
import urllib.parse

import harness
import standin

TENANT = "5d1f0a2b-7c3e-4f60-9a8b-0c1d2e3f4a5b"
SECRET = "entra-client-s3cret-value"
RISK = "/v1.0/identityProtection/riskDetections"
SIGNINS = "/v1.0/auditLogs/signIns"
AUDITS = "/v1.0/auditLogs/directoryAudits"
FIELD = {RISK: "activityDateTime", SIGNINS: "createdDateTime", AUDITS: "activityDateTime"}


def stamp(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.%f") + "0Z"


def parse(text):
    # "2026-01-01T00:00:00.1234567Z": seven fraction digits, one more than Python reads.
    return datetime.datetime.strptime(text[:26] + "Z", "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc)


class Tenant:
    """The token endpoint and the three collections. `script` may answer a page request first:
    it gets the request's record and gives (status, body, headers) or None."""

    def __init__(self):
        self.lock = threading.Lock()
        self.items = []      # (path, id, datetime)
        self.requests = []   # dicts: method, path, start, end, skip, at, ids
        self.script = None
        self.hang = threading.Event()
        self.issued = 0
        tenant = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _send(self, status, body, headers=()):
                standin.answer(self, status, body, list(standin.JSON) + list(headers))

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode()
                with tenant.lock:
                    tenant.requests.append({"method": "POST", "at": time.monotonic()})
                    tenant.issued += 1
                    token = f"entra-token-{tenant.issued}"
                if urllib.parse.urlsplit(self.path).path != f"/{TENANT}/oauth2/v2.0/token":
                    return self._send(404, "{}")
                form = urllib.parse.parse_qs(body)
                if form.get("client_secret") != [SECRET]:
                    return self._send(401, '{"error":"invalid_client"}')
                self._send(200, json.dumps({"access_token": token, "expires_in": 3599}))

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                query = urllib.parse.parse_qs(url.query)
                if url.path not in FIELD or "$filter" not in query:
                    return self._send(404, "{}")
                # "<field> ge <start> and <field> lt <end>"
                words = query["$filter"][0].split(" ")
                req = {"method": "GET", "path": url.path, "start": parse(words[2]),
                       "end": parse(words[6]), "skip": int(query.get("$skiptoken", ["0"])[0]),
                       "at": time.monotonic(), "ids": []}
                with tenant.lock:
                    tenant.requests.append(req)
                    n = sum(1 for r in tenant.requests if r.get("path") == url.path)
                scripted = tenant.script(req, n) if tenant.script else None
                if scripted == "hang":
                    tenant.hang.set()
                    time.sleep(60)
                    scripted = (200, '{"value":[]}', ())
                if scripted:
                    return self._send(*scripted)
                with tenant.lock:
                    match = sorted((i for i in tenant.items if i[0] == url.path
                                    and req["start"] <= i[2] < req["end"]), key=lambda i: i[2])
                page = match[req["skip"]:req["skip"] + 2]
                req["ids"] = [i[1] for i in page]
                doc = {"value": [{"id": i[1], FIELD[url.path]: stamp(i[2]), "collection": i[0]}
                                 for i in page]}
                if req["skip"] + 2 < len(match):
                    query["$skiptoken"] = [str(req["skip"] + 2)]
                    doc["@odata.nextLink"] = tenant.url(
                        url.path + "?" + urllib.parse.urlencode(query, doseq=True))
                self._send(200, json.dumps(doc))

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path=""):
        return f"http://127.0.0.1:{self.port}{path}"

    def add(self, path, ident, at):
        with self.lock:
            self.items.append((path, ident, at))

    def gets(self, path=None):
        with self.lock:
            return [r for r in self.requests
                    if r["method"] == "GET" and (path is None or r["path"] == path)]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class EntraID(unittest.TestCase):
    def setUp(self):
        self.standin = standin.Standin()
        self.standin.start()
        self.tenant = Tenant()
        self.begun = datetime.datetime.now(datetime.timezone.utc)

    def tearDown(self):
        self.tenant.close()
        self.standin.stop()

    def start(self):
        params = harness.client_params(
            tenant_id=TENANT, client_id="app-1", client_secret=SECRET,
            streams="risk_detections, Sign_Ins,audit_logs",
            login_endpoint=self.tenant.url(), graph_endpoint=self.tenant.url())
        return harness.Run(["entraid", *params], harness.adapter_env(self.standin))

    def shipped(self):
        return sorted((r["j"]["collection"], r["j"]["id"]) for r in self.standin.snapshot())

    def assertNoSecret(self, output):
        self.assertNotIn(SECRET, output)
        self.assertNotIn("entra-token-", output)

    def test_streams_settle_pacing_refusal_and_throttling(self):
        at = lambda s: self.begun + datetime.timedelta(seconds=s)
        for path, ident, s in [(RISK, "r1", 5), (RISK, "r2", 6), (RISK, "r3", 7),
                               (RISK, "shared", 8), (SIGNINS, "s1", 9), (SIGNINS, "shared", 10),
                               (AUDITS, "a1", 11), (AUDITS, "a2", 12), (AUDITS, "a3", 13)]:
            self.tenant.add(path, ident, at(s))
        marks = {}

        def script(req, n):
            if req["path"] == SIGNINS and n == 1:
                marks["refused"] = req["at"]
                return 403, '{"error":{"message":"Insufficient privileges"}}', ()
            if req["path"] == AUDITS and n == 2:
                marks["throttled"] = req["at"]
                return 429, '{"error":{"code":"TooManyRequests"}}', [("Retry-After", "5")]
            return None

        self.tenant.script = script
        run = self.start()
        arrived = self.standin.wait_for(lambda: self.standin.count() >= 9, 150)
        # Once the first risk window is proven, an item turns up inside it.
        first = self.tenant.gets(RISK)[0]["start"] if self.tenant.gets(RISK) else None
        moved = harness.wait_until(lambda: any(r["start"] > first for r in self.tenant.gets(RISK)), 60)
        self.tenant.add(RISK, "late", at(15))
        late = self.standin.wait_for(lambda: self.standin.count() >= 10, 90)
        harness.interrupt(run.proc)
        code = run.wait(20)
        out = run.output()
        self.assertTrue(arrived and moved and late, out[-3000:])
        self.assertEqual(self.shipped(), sorted(
            [(RISK, "r1"), (RISK, "r2"), (RISK, "r3"), (RISK, "shared"), (RISK, "late"),
             (SIGNINS, "s1"), (SIGNINS, "shared"), (AUDITS, "a1"), (AUDITS, "a2"),
             (AUDITS, "a3")]), "each item once per stream")
        gets = self.tenant.gets()
        # The late item came through the settle lane: a read longer than a live window.
        (late_read,) = [r for r in gets if "late" in r["ids"]]
        self.assertGreater(late_read["end"] - late_read["start"], datetime.timedelta(seconds=30))
        # Every page follows its own token request, and live reads are 2.5 s apart.
        with self.tenant.lock:
            methods = [r["method"] for r in self.tenant.requests]
        for i, m in enumerate(methods):
            if m == "GET":
                self.assertEqual(methods[i - 1], "POST")
        for a, b in zip(gets, gets[1:]):
            self.assertGreaterEqual(b["at"] - a["at"], 2.4)
        # The refused stream waits a poll interval while the others go on.
        after = [r["at"] for r in self.tenant.gets(SIGNINS) if r["at"] > marks["refused"]]
        self.assertGreaterEqual(after[0] - marks["refused"], 29.5)
        self.assertTrue(any(marks["refused"] < r["at"] < after[0] for r in self.tenant.gets(RISK)))
        # The throttled answer holds every stream for its Retry-After.
        nxt = min(r["at"] for r in gets if r["at"] > marks["throttled"])
        self.assertGreaterEqual(nxt - marks["throttled"], 4.9)
        errs = [line for line in out.splitlines() if "ERR" in line]
        self.assertEqual(len(errs), 1, out[-3000:])
        self.assertIn("Entra API rejected credentials, permissions or request: HTTP 403", errs[0])
        self.assertEqual(code, 0, out[-3000:])
        self.assertNoSecret(out)

    def test_interrupt_during_a_hung_request(self):
        self.tenant.script = lambda req, n: "hang"
        run = self.start()
        self.assertTrue(self.tenant.hang.wait(60), run.output()[-3000:])
        harness.interrupt(run.proc)
        begun = time.monotonic()
        code = run.wait(20)
        self.assertLess(time.monotonic() - begun, 10, "the request in flight is cancelled")
        self.assertEqual(code, 0, run.output()[-3000:])
        self.assertNoSecret(run.output())


if __name__ == "__main__":
    unittest.main()
