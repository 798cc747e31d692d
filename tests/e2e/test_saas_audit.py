#!/usr/bin/python3
"""The audit-log adapters of business services (slack, servicenow, mimecast) through the real
executable, against scripted vendor APIs served over HTTPS on loopback, with the stand-in
platform recording what arrives. Each case checks its vendor's position rules from the requests
it saw, that the vendor's secret is printed nowhere, and that an interrupt while a request hangs
ends the collector promptly."""

import json
import time
import unittest
from datetime import datetime, timedelta, timezone

import harness
import test_security
from test_security import JSON


@unittest.skipUnless(harness.ADAPTER, "ADAPTER names the collector executable")
class SaaSAudit(unittest.TestCase):
    # The same scaffolding as the security vendors' suite: a stand-in platform, HTTPS vendors
    # and collectors started from a configuration file each.
    setUp = test_security.Security.setUp
    tearDown = test_security.Security.tearDown
    vendor = test_security.Security.vendor
    start = test_security.Security.start
    stop = test_security.Security.stop

    def records(self):
        return [r for r in self.s.snapshot() if "j" in r and "n" in r["j"]]

    def names(self):
        return [r["j"]["n"] for r in self.records()]

    def hung(self, kind, keys_for, secret):
        """A second collector whose vendor never answers, interrupted once its request is in
        flight: it must exit within a few seconds, having printed no secret."""
        hung, run = test_security.Security.hang_and_interrupt(self, kind, keys_for, secret)
        test_security.Security.finish_hung(self, hung, run, secret)

    def test_slack(self):
        secret = "xoxp-e2e-sl4ck-6203"

        def answer(req, n):
            oldest = int(req["query"]["oldest"][0])
            if n == 1:
                return 200, JSON, {"entries": [{"id": "a1", "n": "sl-1", "date_create": oldest + 1},
                                               {"id": "a2", "n": "sl-2", "date_create": oldest + 2}],
                                   "response_metadata": {"next_cursor": "page2=="}}
            if n == 2:
                return 500, JSON, {"ok": False, "error": "internal_error"}
            if n == 3:
                return 200, JSON, {"entries": [{"id": "a3", "n": "sl-3", "date_create": oldest + 3}],
                                   "response_metadata": {"next_cursor": ""}}
            return 200, JSON, {"entries": [], "response_metadata": {"next_cursor": ""}}

        sl = self.vendor(answer)
        keys = lambda v: {"token": secret,  # noqa: E731
                          "api_url": v.url + "/audit/v1/logs?action=user_login"}
        run = self.start("slack", "slack", keys(sl))
        self.hung("slack", keys, secret)
        self.assertTrue(self.s.wait_for(lambda: len(sl.requests()) >= 4, 120), run.output())
        self.assertEqual(self.names(), ["sl-1", "sl-2", "sl-3"])
        out = self.stop(run, secret)
        req = sl.requests()
        first = int(req[0]["query"]["oldest"][0])
        self.assertEqual([r["query"].get("cursor") for r in req[:4]],
                         [None, ["page2=="], ["page2=="], None])
        self.assertEqual(req[3]["query"]["oldest"], [str(first + 4)])
        for r in req:
            self.assertEqual(r["query"]["action"], ["user_login"])
            self.assertEqual(r["headers"].get("Authorization"), "Bearer " + secret)
        self.assertIn("slack content api non-200: 500 Internal Server Error", out)
        self.assertEqual(self.s.problems, [])

    def test_servicenow(self):
        secret = "sn-e2e-p4ssw0rd-1187"
        start = datetime.now(timezone.utc).replace(microsecond=0)
        tables = {"sys_audit": [(start - timedelta(minutes=10) + timedelta(seconds=i), f"a{i}")
                                for i in range(7)],
                  "incident": [(start - timedelta(minutes=3) + timedelta(seconds=i), f"i{i}")
                               for i in range(3)]}

        def spaced(t):
            return t.strftime("%Y-%m-%d %H:%M:%S")

        def table(req, name, prefix="sn"):
            q = req["query"]["sysparm_query"][0]
            since = q[q.index(">=") + 2:q.index("^ORDERBY")]
            rows = sorted(r for r in tables[name] if spaced(r[0]) >= since)
            offset = int(req["query"]["sysparm_offset"][0])
            limit = int(req["query"]["sysparm_limit"][0])
            page = [{"sys_id": i, "n": f"{prefix}-{i}", "sys_created_on": spaced(t)}
                    for t, i in rows[offset:offset + limit]]
            link = '<https://x/?o=0>;rel="first"'
            if offset + limit < len(rows):
                link += ',<https://x/?o=n>;rel="next"'
            return 200, JSON + [("Link", link)], {"result": page}

        def answer(req, n):
            return table(req, req["path"].rsplit("/", 1)[1])

        def refusing(req, n):
            if req["path"].endswith("/sys_audit"):
                return 401, JSON, {"error": {"message": "User Not Authenticated"}}
            return table(req, "incident", "refused")

        feeds = [{"table": "sys_audit", "max_pages": 2}, {"name": "incidents", "table": "incident"}]
        keys = lambda v: {"base_url": v.url, "username": "svc-e2e", "password": secret,  # noqa: E731
                          "page_size": 2, "poll_interval": 2_000_000_000, "feeds": feeds}
        sn = self.vendor(answer)
        run = self.start("servicenow", "servicenow", keys(sn))
        refused = self.start("servicenow", "servicenow-401", keys(self.vendor(refusing)))
        self.hung("servicenow", keys, secret)
        want = {f"sn-{i}" for _, i in tables["sys_audit"] + tables["incident"]}
        self.assertTrue(self.s.wait_for(lambda: want <= set(self.names()), 120),
                        f"{self.names()}\n{run.output()[-3000:]}")
        self.assertEqual(refused.wait(60), 0, refused.output()[-3000:])
        refused_out = refused.output()
        self.assertIn("servicenow: HTTP 401 -- credentials rejected; verify username/password. "
                      "Stopping the adapter.", refused_out)
        self.assertNotIn(secret, refused_out)
        time.sleep(5)  # a few more polls, which must repeat nothing
        out = self.stop(run, secret)
        got = [r for r in self.records() if r["j"]["n"] in want]
        by_name = {}
        for r in got:
            by_name.setdefault((r["e"].decode(), r["j"]["n"]), []).append(r)
        for t, i in tables["sys_audit"]:
            recs = by_name.get(("sys_audit", f"sn-{i}"), [])
            self.assertEqual(len(recs), 1, f"sn-{i}: {recs}")
            self.assertEqual(recs[0]["s"], int(t.timestamp() * 1000))
        for t, i in tables["incident"]:
            recs = by_name.get(("incidents", f"sn-{i}"), [])
            self.assertEqual(len(recs), 1, f"sn-{i}: {recs}")
            self.assertEqual(recs[0]["s"], int(t.timestamp() * 1000))
        self.assertIn('servicenow: feed "sys_audit" hit max_pages=2 this poll', out)
        audit = sn.requests("/api/now/v2/table/sys_audit")
        self.assertEqual([r["query"]["sysparm_offset"] for r in audit[:3]], [["0"], ["2"], ["0"]])
        for r in sn.requests():
            self.assertTrue(r["headers"].get("Authorization", "").startswith("Basic "))
        self.assertEqual(self.s.problems, [])

    def test_mimecast(self):
        secret = "mc-e2e-s3cret-5520"
        now = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S+0000")
        tokens = []

        def event(i):
            return {"id": f"ev-{i}", "auditType": "Logon", "user": "e2e@example.com",
                    "eventTime": now, "eventInfo": f"mc-{i}", "category": "authentication",
                    "source": "not shipped"}

        def page(events, nxt=""):
            return 200, JSON, {"meta": {"status": 200, "pagination": {"pageSize": 100, "next": nxt}},
                               "data": events, "fail": []}

        def answer(req, n):
            if req["path"] == "/oauth/token":
                tokens.append(req)
                return 200, JSON, {"access_token": f"mc-access-{len(tokens)}", "expires_in": 3600}
            audits = len([r for r in mc.requests() if r["path"] != "/oauth/token"])
            if audits == 1:
                return page([event(1), event(2)], "page-2")
            if audits == 2:
                return 401, JSON, {"fail": [{"errors": [{"code": "token_expired"}]}]}
            if audits == 3:
                return page([event(3)])
            return 403, JSON, {"fail": [{"errors": [{"code": "app_forbidden"}]}]}

        keys = lambda v: {"client_id": "e2e-client", "client_secret": secret,  # noqa: E731
                          "base_url": v.url}
        mc = self.vendor(answer)
        run = self.start("mimecast", "mimecast", keys(mc))
        self.hung("mimecast", keys, secret)
        self.assertEqual(run.wait(150), 0, run.output()[-3000:])
        out = run.output()
        self.assertNotIn(secret, out)
        self.assertIn("mimecast HTTP status 403 (oauth=false)", out)
        got = [r["j"] for r in self.s.snapshot() if "j" in r and "eventInfo" in r["j"]]
        self.assertEqual([j["eventInfo"] for j in got], ["mc-1", "mc-2", "mc-3"])
        for j in got:
            self.assertEqual(sorted(j), ["auditType", "category", "eventInfo", "eventTime", "id",
                                         "user"])
        audits = [r for r in mc.requests() if r["path"] == "/api/audit/get-audit-events"]
        bodies = [json.loads(r["body"]) for r in audits]
        self.assertEqual([b["meta"]["pagination"].get("pageToken") for b in bodies[:3]],
                         [None, "page-2", "page-2"])
        self.assertEqual([r["headers"]["Authorization"] for r in audits[:4]],
                         ["Bearer mc-access-1", "Bearer mc-access-1", "Bearer mc-access-2",
                          "Bearer mc-access-2"])
        self.assertEqual(len(tokens), 2)
        self.assertEqual(self.s.problems, [])


if __name__ == "__main__":
    unittest.main()
