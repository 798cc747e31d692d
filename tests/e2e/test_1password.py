#!/usr/bin/python3
"""The 1password adapter through the real executable, against scripted Events APIs served over
HTTPS on loopback, with the stand-in platform recording what arrives. Legacy mode: three feeds
arrive, and a first answer of 500 is asked again with the same start_time. Events API v3: a 401
renews the token, the overlap of two queries ships nothing twice, and a secret that the vendor
echoes is printed nowhere. An interrupt while a request hangs ends the collector promptly in
either mode."""

import base64
import datetime
import json
import unittest

import harness
import test_security

JSON = test_security.JSON
TOKEN = "op-e2e-b34rer-t0ken-5521"
SECRET = "op-e2e-cl1ent-s3cret-9034"
CLIENT_ID = "op-e2e-client"


def soon(minutes):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(minutes=minutes)
    return t.replace(microsecond=0).strftime("%Y-%m-%dT%H:%M:%SZ")


@unittest.skipUnless(harness.ADAPTER, "ADAPTER names the collector executable")
class OnePassword(unittest.TestCase):
    setUp = test_security.Security.setUp
    tearDown = test_security.Security.tearDown
    vendor = test_security.Security.vendor
    start = test_security.Security.start
    names = test_security.Security.names
    finish_hung = test_security.Security.finish_hung
    stop = test_security.Security.stop

    def test_1password(self):
        pair = base64.b64encode(f"{CLIENT_ID}:{SECRET}".encode()).decode()
        inserted = soon(5)
        feeds = {"/api/v1/auditevents": [], "/api/v1/itemusages": [],
                 "/api/v1/signinattempts": []}

        def legacy(req, n):
            calls = feeds[req["path"]]
            calls.append(json.loads(req["body"]))
            if req["path"] == "/api/v1/auditevents":
                if len(calls) == 1:
                    return 500, JSON, {"error": "try again"}
                if len(calls) == 2:
                    return 200, JSON, {"items": [{"n": "op-audit"}, 7], "cursor": "c1",
                                       "has_more": False}
                return 200, JSON, {"items": [], "cursor": "c1", "has_more": False}
            name = "op-usage" if "itemusages" in req["path"] else "op-signin"
            items = [{"n": name, "timestamp": "2026-03-10T15:20:00.5Z"}] if len(calls) == 1 else []
            return 200, JSON, {"items": items, "cursor": "k" + str(len(calls))}

        tokens, pages = [], []

        def v3(req, n):
            if req["path"] == "/v1/oauth/token":
                tokens.append(req)
                if len(tokens) == 1:  # an answer that echoes the credentials
                    return 500, JSON, {"error": "server_error", "echo": SECRET + " " + pair}
                return 200, JSON, {"access_token": f"op-e2e-access-{len(tokens)}",
                                   "expires_in": 3600}
            pages.append(req)
            if len(pages) == 1:
                return 401, JSON, {"code": "unauthenticated", "echo": SECRET}
            a = {"n": "op-v3-a", "id": "ida", "insert_time": inserted}
            b = {"n": "op-v3-b", "insert_time": inserted}
            if len(pages) == 2:
                return 200, JSON, {"results": [a, b], "next_page_token": ""}
            c = {"n": "op-v3-c", "id": "idc", "insert_time": inserted}
            return 200, JSON, {"results": [a, b, c], "next_page_token": ""}

        old = self.vendor(legacy)
        new = self.vendor(v3)
        legacy_keys = lambda v: {"endpoint": v.url, "token": TOKEN}  # noqa: E731
        v3_keys = lambda v: {"endpoint": v.url + "/", "client_id": CLIENT_ID,  # noqa: E731
                             "client_secret": SECRET}
        legacy_run = self.start("1password", "op-legacy", legacy_keys(old))
        v3_run = self.start("1password", "op-v3", v3_keys(new))
        hung = []
        for name, keys, secret in (("legacy", legacy_keys, TOKEN), ("v3", v3_keys, SECRET)):
            v = self.vendor(lambda req, n: None)
            hung.append((v, self.start("1password", f"op-{name}-hung", keys(v)), secret))
        for v, run, secret in hung:
            self.finish_hung(v, run, secret)
        want = {"op-audit", "op-usage", "op-signin", "op-v3-a", "op-v3-b", "op-v3-c"}
        self.assertTrue(self.s.wait_for(lambda: set(self.names()) == want and len(pages) >= 4,
                                        200),
                        f"{self.names()}\n{legacy_run.output()[-2000:]}\n{v3_run.output()[-2000:]}")
        legacy_out = self.stop(legacy_run, TOKEN)
        v3_out = self.stop(v3_run, SECRET)
        self.assertEqual(sorted(self.names()), sorted(want))

        audit = feeds["/api/v1/auditevents"]
        self.assertEqual(audit[0]["limit"], 1000)
        self.assertEqual(audit[1], audit[0])  # the same start_time after the 500
        self.assertEqual(audit[2], {"cursor": "c1"})
        self.assertIn("1password api non-200: 500 Internal Server Error", legacy_out)
        for r in old.requests():
            self.assertEqual(r["headers"].get("Authorization"), "Bearer " + TOKEN)

        self.assertEqual(tokens[1]["headers"].get("Authorization"), "Basic " + pair)
        self.assertEqual(pages[0]["headers"].get("Authorization"), "Bearer op-e2e-access-2")
        self.assertEqual(pages[1]["headers"].get("Authorization"), "Bearer op-e2e-access-3")
        self.assertEqual(pages[1]["query"], pages[0]["query"])
        start = datetime.datetime.strptime(inserted, "%Y-%m-%dT%H:%M:%SZ") - \
            datetime.timedelta(seconds=60)
        self.assertEqual(pages[2]["query"]["start_time"], [start.strftime("%Y-%m-%dT%H:%M:%SZ")])
        self.assertEqual(pages[2]["path"], "/v3/accounts/-/audit-events")
        self.assertIn("1password v3 token request non-200: 500 Internal Server Error server_error",
                      v3_out)
        for text in (SECRET, pair, "op-e2e-access-"):
            self.assertNotIn(text, v3_out)
        self.assertEqual(self.s.problems, [])


if __name__ == "__main__":
    unittest.main()
