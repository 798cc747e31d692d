#!/usr/bin/python3
"""The prisma_saas adapter through the real executable, against a scripted log-events API served
over HTTPS on loopback, with the stand-in platform recording what arrives: four readers share
one token, a bulk 404 falls back once, every event arrives once, the secret is printed nowhere,
and an interrupt while a request hangs ends the collector once the shutdown's grace for
requests in flight has passed."""

import base64
import threading
import time
import unittest

import harness
import test_security

JSON = test_security.JSON
GRACE = 25  # seconds a request in flight is given at shutdown


class PrismaSaaS(test_security.Security):
    def keys(self, secret, v):
        return {"client_id": "e2e-client", "client_secret": secret, "base_url": v.url + "/"}

    def test_prisma_saas_readers_share_a_token_and_fall_back_once(self):
        secret = "prisma-e2e-s3cret-6627"
        lock = threading.Lock()
        queue = [f"ps-{i}" for i in range(60)]

        def answer(req, n):
            if req["path"] == "/oauth/token":
                return 200, JSON, {"access_token": "prisma-e2e-access", "expires_in": 3600}
            if req["path"] == "/api/v1/log_events_bulk":
                return 404, JSON, {"error": "not found"}
            with lock:
                name = queue.pop(0) if queue else None
            if name is None:
                return 204, [], b""
            return 200, JSON, {"n": name, "log_type": "activity",
                               "timestamp": "2026-03-10T15:00:00Z", "score": 1e5}

        ps = self.vendor(answer)
        run = self.start("prisma_saas", "prisma_saas", self.keys(secret, ps))
        want = sorted(f"ps-{i}" for i in range(60))
        self.assertTrue(self.s.wait_for(lambda: sorted(self.names()) == want, 60),
                        f"{self.names()[:80]}\n{run.output()[-3000:]}")
        out = self.stop(run, secret)
        self.assertEqual(sorted(self.names()), want)
        self.assertEqual(len(ps.requests("/oauth/token")), 1)
        basic = "Basic " + base64.b64encode(f"e2e-client:{secret}".encode()).decode()
        self.assertEqual(ps.requests("/oauth/token")[0]["headers"].get("Authorization"), basic)
        self.assertLessEqual(len(ps.requests("/api/v1/log_events_bulk")), 4)
        self.assertEqual(out.count("falling back to the single-event log_events endpoint"), 1)
        for r in ps.requests("/api/v1/log_events"):
            self.assertEqual(r["headers"].get("Authorization"), "Bearer prisma-e2e-access")
        types = {r["j"].get("n"): r for r in self.s.snapshot() if "j" in r}
        self.assertEqual(types["ps-0"]["j"]["score"], 1e5)
        self.assertEqual(self.s.problems, [])

    def test_prisma_saas_interrupt_during_a_hung_request(self):
        secret = "prisma-e2e-s3cret-4410"

        def answer(req, n):
            if req["path"] == "/oauth/token":
                return 200, JSON, {"access_token": "prisma-e2e-access", "expires_in": 3600}
            return None  # held until the server closes

        hung = self.vendor(answer)
        run = self.start("prisma_saas", "prisma_saas-hung", self.keys(secret, hung))
        self.assertTrue(self.s.wait_for(
            lambda: len(hung.requests("/api/v1/log_events_bulk")) >= 4, 60), run.output())
        begin = time.monotonic()
        harness.interrupt(run.proc)
        self.assertEqual(run.wait(GRACE + 30), 0, run.output()[-3000:])
        self.assertLess(time.monotonic() - begin, GRACE + 10, "the hung request held the exit")
        self.assertNotIn(secret, run.output())


def load_tests(loader, tests, pattern):
    """Only this file's cases: the base class's own run in their suite."""
    names = [n for n in loader.getTestCaseNames(PrismaSaaS) if n.startswith("test_prisma")]
    return unittest.TestSuite(PrismaSaaS(n) for n in names)


if __name__ == "__main__":
    unittest.main()
