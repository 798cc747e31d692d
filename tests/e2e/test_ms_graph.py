#!/usr/bin/python3
"""The ms_graph adapter through the real executable, against the stand-in platform and a
scripted Graph service on plain loopback HTTP: a configured filter with the watermark, a page
that fails three times, an item added at the watermark instant, a renewed token, a foreign
continuation link, and an interrupt during a request that hangs."""

import datetime
import http.server
import json
import threading
import time
import unittest
import urllib.parse

import harness
import standin

TENANT = "0f5c2a1e-8b7d-4c3a-9e6f-1a2b3c4d5e6f"
SECRET = "graph-client-s3cret-value"
COLLECTION = "/v1.0/security/alerts_v2"


def stamp(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.%f") + "Z"


class Service:
    """The token endpoint and one Graph collection whose pages the test scripts: `script` is
    called with the query of each page request and gives (status, body)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.tokens = []         # forms of the token requests
        self.pages = []          # (query, authorization) of each page request
        self.script = None
        self.hang = threading.Event()
        self.issued = 0
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _send(self, status, body):
                standin.answer(self, status, body, standin.JSON)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode()
                if urllib.parse.urlsplit(self.path).path != f"/{TENANT}/oauth2/v2.0/token":
                    return self._send(404, "{}")
                form = urllib.parse.parse_qs(body)
                with service.lock:
                    service.tokens.append(form)
                    service.issued += 1
                    token = f"graph-token-{service.issued}"
                if form.get("client_secret") != [SECRET]:
                    return self._send(401, '{"error":"invalid_client"}')
                self._send(200, json.dumps({"access_token": token, "expires_in": 3599}))

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                if url.path != COLLECTION:
                    return self._send(404, "{}")
                query = urllib.parse.parse_qs(url.query)
                with service.lock:
                    service.pages.append((query, self.headers.get("Authorization")))
                    n = len(service.pages)
                status, body = service.script(query, n, self.headers.get("Authorization"))
                if status == 0:
                    service.hang.set()
                    time.sleep(60)
                    status, body = 200, '{"value":[]}'
                self._send(status, body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path=""):
        return f"http://127.0.0.1:{self.port}{path}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def page(items, next_link=None):
    doc = {"value": items}
    if next_link:
        doc["@odata.nextLink"] = next_link
    # The large integer is written as a literal, as Graph sends it.
    return json.dumps(doc).replace('"@big@"', "9007199254740993")


class MsGraph(unittest.TestCase):
    def setUp(self):
        self.standin = standin.Standin()
        self.standin.start()
        self.service = Service()
        self.begun = datetime.datetime.now(datetime.timezone.utc)

    def tearDown(self):
        self.service.close()
        self.standin.stop()

    def start(self, url="security/alerts_v2"):
        params = harness.client_params(
            tenant_id=TENANT, client_id="app-1", client_secret=SECRET, url=url,
            login_endpoint=self.service.url(), graph_endpoint=self.service.url("/v1.0"))
        return harness.Run(["ms_graph", *params], harness.adapter_env(self.standin))

    def records(self):
        return [r["j"] for r in self.standin.snapshot()]

    def assertNoSecret(self, output):
        self.assertNotIn(SECRET, output)
        self.assertNotIn("graph-token-", output)

    def test_filter_retries_watermark_and_exact_integers(self):
        t1 = stamp(self.begun + datetime.timedelta(minutes=1))
        t2 = stamp(self.begun + datetime.timedelta(minutes=2))
        second = self.service.url(COLLECTION + "?$skiptoken=p2")
        fails = [0]

        def script(query, n, auth):
            if "$skiptoken" in query:
                fails[0] += 1
                if fails[0] <= 3:
                    return 503, '{"error":{"code":"ServiceUnavailable"}}'
                return 200, page([{"id": "b", "createdDateTime": t2}])
            if fails[0] <= 3:
                return 200, page([{"id": "a", "createdDateTime": t1, "big": "@big@"}], second)
            # Later cycles: the item already shipped at the watermark, and a new id there.
            return 200, page([{"id": "b", "createdDateTime": t2},
                              {"id": "c", "createdDateTime": t2}])

        self.service.script = script
        run = self.start("security/alerts_v2?$filter=severity eq 'high'&$top=5")
        arrived = self.standin.wait_for(lambda: self.standin.count() >= 3, 150)
        # One cycle more, which must add nothing.
        cycles = len(self.service.pages)
        self.assertTrue(harness_wait(lambda: len(self.service.pages) > cycles, 40))
        harness.interrupt(run.proc)
        code = run.wait(20)
        out = run.output()
        self.assertTrue(arrived, out[-3000:])
        recs = self.records()
        self.assertEqual([r["id"] for r in recs], ["a", "b", "c"], "each item once")
        self.assertEqual(recs[0]["big"], 9007199254740993)
        self.assertIsInstance(recs[0]["big"], int)
        first = self.service.pages[0][0]["$filter"][0]
        self.assertRegex(first, r"^\(severity eq 'high'\) and \(createdDateTime ge "
                                r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}Z\)$")
        self.assertEqual(self.service.pages[-1][0]["$filter"][0],
                         f"(severity eq 'high') and (createdDateTime ge {t2[:-1]}0Z)")
        self.assertEqual(self.service.tokens[0]["scope"], ["https://graph.microsoft.com/.default"])
        self.assertEqual(code, 0, out[-3000:])
        self.assertNotIn("ERR", out)
        self.assertNoSecret(out)

    def test_one_401_renews_the_token(self):
        t1 = stamp(self.begun + datetime.timedelta(minutes=1))

        def script(query, n, auth):
            if auth == "Bearer graph-token-1":
                return 401, '{"error":{"code":"InvalidAuthenticationToken"}}'
            return 200, page([{"id": "a", "createdDateTime": t1}])

        self.service.script = script
        run = self.start()
        arrived = self.standin.wait_for(lambda: self.standin.count() >= 1, 60)
        harness.interrupt(run.proc)
        code = run.wait(20)
        out = run.output()
        self.assertTrue(arrived, out[-3000:])
        self.assertEqual([r["id"] for r in self.records()], ["a"])
        self.assertEqual(len(self.service.tokens), 2)
        self.assertEqual(code, 0, out[-3000:])
        self.assertNoSecret(out)

    def test_a_foreign_next_link_ends_the_process(self):
        elsewhere = Service()
        self.addCleanup(elsewhere.close)
        elsewhere.script = lambda q, n, a: (200, page([]))
        t1 = stamp(self.begun + datetime.timedelta(minutes=1))
        self.service.script = lambda q, n, a: (
            200, page([{"id": "a", "createdDateTime": t1}], elsewhere.url(COLLECTION + "?x=1")))
        run = self.start()
        run.wait(60)  # it ends by itself
        out = run.output()
        self.assertEqual(out.count("ERR"), 1, out[-3000:])
        self.assertIn("Graph continuation must use the configured origin", out)
        self.assertEqual(elsewhere.pages, [], "no connection to the other origin")
        self.assertNoSecret(out)

    def test_interrupt_during_a_hung_request(self):
        self.service.script = lambda q, n, a: (0, "")
        run = self.start()
        self.assertTrue(self.service.hang.wait(45), run.output()[-3000:])
        harness.interrupt(run.proc)
        begun = time.monotonic()
        code = run.wait(20)
        self.assertLess(time.monotonic() - begun, 10, "the request in flight is cancelled")
        self.assertEqual(code, 0, run.output()[-3000:])
        self.assertNoSecret(run.output())


def harness_wait(predicate, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


if __name__ == "__main__":
    unittest.main()
