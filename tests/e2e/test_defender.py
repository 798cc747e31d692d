#!/usr/bin/python3
"""The defender adapter through the real executable, against the stand-in platform and a Graph
tenant on plain loopback HTTP that evaluates the collector's $filter over its alerts and answers
at most 1,000 of them with no next link: an overfull interval is split and every alert arrives
once, later scans add none, every page request follows its own token request and the requests
are paced; and an interrupt during a request that hangs."""

import datetime
import http.server
import json
import re
import threading
import time
import unittest
import urllib.parse

import harness
import standin

TENANT = "0f5c2a1e-8b7d-4c3a-9e6f-1a2b3c4d5e6f"
SECRET = "defender-client-s3cret-value"
COLLECTION = "/v1.0/security/alerts_v2"
FILTER = re.compile(r"^createdDateTime ge (\S+) and createdDateTime lt (\S+)$")


def stamp(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.%f") + "0Z"  # seven fraction digits, as Graph writes


def parse(text):
    # "2026-01-01T12:00:00.1234567Z": Python reads six fraction digits.
    return datetime.datetime.strptime(text[:26], "%Y-%m-%dT%H:%M:%S.%f").replace(
        tzinfo=datetime.timezone.utc)


class Tenant:
    """The token endpoint and the alerts collection. Each request is noted in order, with the
    time it came."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []  # (method, monotonic time, query or form, authorization)
        self.alerts = []    # (created, id)
        self.hang = threading.Event()
        self.hanging = False
        self.issued = 0
        tenant = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _send(self, status, body):
                standin.answer(self, status, body, standin.JSON)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode()
                form = urllib.parse.parse_qs(body)
                with tenant.lock:
                    tenant.requests.append(("POST", time.monotonic(), form, None))
                    tenant.issued += 1
                    token = f"defender-token-{tenant.issued}"
                if urllib.parse.urlsplit(self.path).path != f"/{TENANT}/oauth2/v2.0/token":
                    return self._send(404, "{}")
                if form.get("client_secret") != [SECRET]:
                    return self._send(401, '{"error":"invalid_client"}')
                self._send(200, json.dumps({"access_token": token, "expires_in": 3599}))

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                query = urllib.parse.parse_qs(url.query)
                auth = self.headers.get("Authorization")
                with tenant.lock:
                    tenant.requests.append(("GET", time.monotonic(), query, auth))
                    hanging = tenant.hanging
                if url.path != COLLECTION:
                    return self._send(404, "{}")
                if hanging:
                    tenant.hang.set()
                    time.sleep(60)
                    return self._send(200, '{"value":[]}')
                match = FILTER.match(query.get("$filter", [""])[0])
                if not match:
                    return self._send(400, '{"error":{"code":"BadRequest"}}')
                low, high = parse(match.group(1)), parse(match.group(2))
                top = int(query.get("$top", ["100"])[0])
                with tenant.lock:
                    hits = sorted(a for a in tenant.alerts if low <= a[0] < high)
                value = [{"id": i, "createdDateTime": stamp(c), "severity": "high"}
                         for c, i in hits[:min(top, 1000)]]
                self._send(200, json.dumps({"value": value}))

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path=""):
        return f"http://127.0.0.1:{self.port}{path}"

    def gets(self):
        with self.lock:
            return [r for r in self.requests if r[0] == "GET"]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Defender(unittest.TestCase):
    def setUp(self):
        self.standin = standin.Standin()
        self.standin.start()
        self.tenant = Tenant()

    def tearDown(self):
        self.tenant.close()
        self.standin.stop()

    def start(self):
        params = harness.client_params(
            tenant_id=TENANT, client_id="app-1", client_secret=SECRET,
            alerts_url=self.tenant.url(COLLECTION),
            token_url=self.tenant.url(f"/{TENANT}/oauth2/v2.0/token"))
        return harness.Run(["defender", *params], harness.adapter_env(self.standin))

    def assertNoSecret(self, output):
        self.assertNotIn(SECRET, output)
        self.assertNotIn("defender-token-", output)

    def test_an_overfull_interval_is_split_and_every_alert_arrives_once(self):
        run = self.start()
        # Created after the start and before the first request, 30 seconds in.
        begun = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=3)
        with self.tenant.lock:
            self.tenant.alerts = [(begun + datetime.timedelta(milliseconds=10 * i), f"alert-{i}")
                                  for i in range(1500)]
        arrived = self.standin.wait_for(lambda: self.standin.count() >= 1500, 150)
        # A later tail scan, a poll interval on, reads the same alerts again.
        scans = len(self.tenant.gets())
        later = harness.wait_until(lambda: len(self.tenant.gets()) >= scans + 2, 60)
        time.sleep(1)
        harness.interrupt(run.proc)
        code = run.wait(30)
        out = run.output()
        self.assertTrue(arrived, out[-3000:])
        self.assertTrue(later, out[-3000:])
        ids = [r["j"]["id"] for r in self.standin.snapshot()]
        self.assertEqual(len(ids), 1500, "no alert twice, none lost")
        self.assertEqual(set(ids), {f"alert-{i}" for i in range(1500)})
        self.assertIn("defender collection: interval_split", out)

        with self.tenant.lock:
            requests = list(self.tenant.requests)
        gets = 0
        for n, (method, at, query, auth) in enumerate(requests):
            if method != "GET":
                continue
            gets += 1
            self.assertGreater(n, 0)
            prev = requests[n - 1]
            self.assertEqual(prev[0], "POST", f"request {n} follows a token request")
            self.assertEqual(prev[2]["grant_type"], ["client_credentials"])
            self.assertEqual(prev[2]["scope"], ["https://graph.microsoft.com/.default"])
            self.assertEqual(auth, f"Bearer defender-token-{sum(r[0] == 'POST' for r in requests[:n])}")
            self.assertEqual(query["$top"], ["1000"])
        self.assertGreaterEqual(gets, 5)
        # Only the live and tail lanes run in the first 15 minutes: one page request every
        # 2.5 s at most, counted from the start of each, which is its token request. A GET may
        # follow the one before it sooner, by what its own token request took less; the
        # allowance is for when the stand-in's threads note an arrival.
        posts = [r[1] for r in requests if r[0] == "POST"]
        for a, b in zip(posts, posts[1:]):
            self.assertGreaterEqual(b - a, 2.45)
        self.assertEqual(code, 0, out[-3000:])
        self.assertNotIn("ERR", out)
        self.assertNoSecret(out)

    def test_interrupt_during_a_hung_request(self):
        self.tenant.hanging = True
        run = self.start()
        self.assertTrue(self.tenant.hang.wait(60), run.output()[-3000:])
        harness.interrupt(run.proc)
        begun = time.monotonic()
        code = run.wait(20)
        self.assertLess(time.monotonic() - begun, 5, "the request in flight is cancelled")
        self.assertEqual(code, 0, run.output()[-3000:])
        self.assertNoSecret(run.output())


if __name__ == "__main__":
    unittest.main()
