#!/usr/bin/python3
"""The sentinel_one adapter through the real executable, against a scripted console served over
HTTPS on loopback, with the stand-in platform recording what arrives: REST feeds, agents and
unified alerts arrive scoped despite one 503; a record whose createdAt cannot be read ships
once; a 401 ends the process; the token is printed nowhere, and an interrupt while a request
hangs ends the collector promptly."""

import datetime
import json
import threading
import unittest

import harness
import test_security

JSON = test_security.JSON
SECOND = 1_000_000_000  # durations are nanoseconds in the configuration
API = "/web/api/v2.1"


def console_time(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


class SentinelOne(test_security.Security):
    def keys(self, secret, v, **more):
        return {"domain": v.url[len("https://"):], "api_key": secret, "site_ids": "site-1",
                "time_between_requests": SECOND, "retry_base_delay": SECOND // 5, **more}

    def test_sentinel_one_feeds_agents_and_unified_alerts(self):
        secret = "s1-e2e-t0ken-9031"
        # A record whose createdAt carries an offset, not a Z: dated inside the first window
        # the feed asks for, however long the collector took to start.
        odd = {"n": "s1-odd"}
        lock = threading.Lock()
        given = set()
        failed = []

        def once(name, records):
            with lock:
                if name in given:
                    return []
                given.add(name)
                return records

        def answer(req, n):
            path = req["path"]
            if path == API + "/activities" and not failed:
                failed.append(req)
                return 503, JSON, {"errors": ["busy"]}
            if path == API + "/unifiedalerts/graphql":
                nodes = once("ua", [{"node": {"n": "s1-ua-1", "createdAt": "2026-03-10T15:00:00Z"}}])
                return 200, JSON, {"data": {"alerts": {"pageInfo": {"hasNextPage": False},
                                                       "edges": nodes}}}
            if path == API + "/agents":
                return 200, JSON, {"data": [{"n": "s1-agent-1", "id": "a1",
                                             "updatedAt": "2026-03-10T15:00:00Z"}]}
            if path == API + "/threats":
                q = req["query"]
                low = console_time((q.get("createdAt__gt") or q["createdAt__gte"])[0])
                high = console_time(q["createdAt__lte"][0])
                with lock:
                    if "createdAt" not in odd:
                        odd["at"] = int(high) - 1
                        odd["createdAt"] = datetime.datetime.fromtimestamp(
                            odd["at"], datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S+00:00")
                    inside = low <= odd["at"] <= high
                    record = {"n": odd["n"], "createdAt": odd["createdAt"]}
                return 200, JSON, {"data": [record] if inside else []}
            name = path.rsplit("/", 1)[1]
            return 200, JSON, {"data": once(name, [{"n": f"s1-{name}-1",
                                                    "createdAt": "2026-03-10T15:00:00.5Z"}])}

        s1 = self.vendor(answer)
        more = {"collect_agents": True, "collect_unified_alerts": True}
        run = self.start("sentinel_one", "sentinel_one", self.keys(secret, s1, **more))
        hung, hung_run = self.hang_and_interrupt(
            "sentinel_one", lambda v: self.keys(secret, v), secret)
        self.finish_hung(hung, hung_run, secret)
        want = ["s1-activities-1", "s1-agent-1", "s1-alerts-1", "s1-odd", "s1-ua-1"]
        self.assertTrue(self.s.wait_for(lambda: sorted(self.names()) == want, 60),
                        f"{self.names()[:20]}\n{run.output()[-3000:]}")
        self.assertTrue(self.s.wait_for(
            lambda: len(s1.requests(API + "/threats")) >= 4, 30), run.output()[-3000:])
        out = self.stop(run, secret)
        self.assertEqual(sorted(self.names()), want)  # the odd record once, across polls
        self.assertIn("createdAt not found in event: map[createdAt:" + odd["createdAt"], out)
        self.assertIn("transient error (attempt 1/3), waiting 200ms before retry", out)
        for r in s1.requests():
            self.assertEqual(r["headers"].get("Authorization"), "Bearer " + secret)
            if r["method"] == "GET":
                self.assertEqual(r["query"]["siteIds"], ["site-1"], r["target"])
            else:
                scope = json.loads(r["body"])["variables"]["scope"]
                self.assertEqual(scope, {"scopeIds": ["site-1"], "scopeType": "SITE"})
        self.assertEqual(self.s.problems, [])

    def test_sentinel_one_401_ends_the_process(self):
        secret = "s1-e2e-t0ken-1187"
        s1 = self.vendor(lambda req, n: (401, JSON, {"errors": [{"detail": "bad " + secret}]}))
        run = self.start("sentinel_one", "sentinel_one-401", self.keys(secret, s1))
        run.wait(60)
        out = run.output()
        self.assertIn("GetFromAPI(): unexpected status code 401", out)
        self.assertNotIn(secret, out)
        self.assertEqual(len(s1.requests(API + "/activities")), 1)  # not retried


def load_tests(loader, tests, pattern):
    """Only this file's cases: the base class's own run in their suite."""
    names = [n for n in loader.getTestCaseNames(SentinelOne) if n.startswith("test_sentinel")]
    return unittest.TestSuite(SentinelOne(n) for n in names)


if __name__ == "__main__":
    unittest.main()
