#!/usr/bin/python3
"""The audit-log adapters of business services (slack, servicenow, mimecast) through the real
executable, against scripted vendor APIs served over HTTPS on loopback, with the stand-in
platform recording what arrives. Each case checks its vendor's position rules from the requests
it saw, that the vendor's secret is printed nowhere, and that an interrupt while a request hangs
ends the collector promptly."""

import json
import os
import shutil
import tempfile
import time
import unittest

import harness
from test_security import JSON, Vendor, client_options


@unittest.skipUnless(harness.ADAPTER, "ADAPTER names the collector executable")
class SaaSAudit(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="e2e-saas-")
        self.runs, self.vendors = [], []
        self.s = harness.standin.Standin()
        self.s.__enter__()
        self.cert, self.key = (os.path.join(self.s._tmp, f) for f in ("server.pem", "server.key"))

    def tearDown(self):
        for r in self.runs:
            if r.proc.poll() is None:
                r.proc.kill()
                r.proc.wait()
            r.proc.stdin.close()
        for v in self.vendors:
            v.close()
        self.s.__exit__(None, None, None)
        shutil.rmtree(self.folder, ignore_errors=True)

    def vendor(self, answer):
        v = Vendor(self.cert, self.key, answer)
        self.vendors.append(v)
        return v

    def start(self, kind, name, keys):
        path = os.path.join(self.folder, f"{name}.json")
        with open(path, "w") as f:
            json.dump({kind: {"client_options": client_options(self.s, name), **keys}}, f)
        run = harness.Run([kind, path], harness.adapter_env(self.s))
        self.runs.append(run)
        return run

    def records(self):
        return [r for r in self.s.snapshot() if "j" in r and "n" in r["j"]]

    def names(self):
        return [r["j"]["n"] for r in self.records()]

    def hung(self, kind, keys_for, secret):
        """A second collector whose vendor never answers, interrupted once its request is in
        flight: it must exit within a few seconds, having printed no secret."""
        hung = self.vendor(lambda req, n: None)
        run = self.start(kind, f"{kind}-hung", keys_for(hung))
        self.assertTrue(self.s.wait_for(lambda: len(hung.requests()) > 0, 150), run.output())
        time.sleep(0.5)
        begin = time.monotonic()
        harness.interrupt(run.proc)
        self.assertEqual(run.wait(30), 0, run.output()[-3000:])
        self.assertLess(time.monotonic() - begin, 10, "the hung request held the exit")
        self.assertNotIn(secret, run.output())

    def stop(self, run, secret, code=0):
        self.assertIsNone(run.proc.poll(), run.output()[-3000:])
        harness.interrupt(run.proc)
        self.assertEqual(run.wait(90), code, run.output()[-3000:])
        out = run.output()
        self.assertNotIn(secret, out)
        self.assertNotIn(harness.INSTALLATION_KEY, out)
        return out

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


if __name__ == "__main__":
    unittest.main()
