#!/usr/bin/python3
"""The threatlocker adapter through the real executable, against a scripted portal served over
HTTPS on loopback, with the stand-in platform recording what arrives: three paged feeds ship
each record once across polls, an outage longer than a feed's window loses nothing, the key is
printed nowhere, and an interrupt while a request hangs ends the collector promptly."""

import datetime
import json
import threading
import time
import unittest

import harness
import test_security

JSON = test_security.JSON
SECOND = 1_000_000_000  # durations are nanoseconds in the configuration


def stamp(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


def parse(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


class ThreatLocker(test_security.Security):
    def test_threatlocker_feeds_page_and_ship_once(self):
        secret = "tl-e2e-api-k3y-5521"
        pages = {"ApprovalRequestGetByParameters": [["ap-1", "ap-2"], ["ap-3"]],
                 "ActionLogGetByParametersV2": [["ua-1", "ua-2"], ["ua-3", "ua-4"], []],
                 "SystemAuditGetByParameters": [["sa-1"]]}

        def answer(req, n):
            body = json.loads(req["body"])
            feed = pages[req["path"].rsplit("/", 1)[1]]
            page = body["pageNumber"]
            names = feed[page - 1] if page <= len(feed) else []
            records = [{"id": name, "n": name, "dateTime": "2026-03-10T15:00:00Z"}
                       for name in names]
            if req["path"].endswith("V2"):
                return 200, JSON, {"pageItems": records}
            return 200, JSON, records

        tl = self.vendor(answer)
        keys = lambda v: {"api_key": secret, "base_url": v.url + "/portalapi/",  # noqa: E731
                          "page_size": 2, "poll_interval": 2 * SECOND,
                          "managed_organization_id": "org-e2e"}
        run = self.start("threatlocker", "threatlocker", keys(tl))
        hung, hung_run = self.hang_and_interrupt("threatlocker", keys, secret)
        self.finish_hung(hung, hung_run, secret)
        audit = "/portalapi/ActionLog/ActionLogGetByParametersV2"
        self.assertTrue(self.s.wait_for(lambda: len(tl.requests(audit)) >= 6, 60), run.output())
        self.stop(run, secret)
        want = ["ap-1", "ap-2", "ap-3", "sa-1", "ua-1", "ua-2", "ua-3", "ua-4"]
        self.assertEqual(sorted(self.names()), want)
        for r in tl.requests():
            self.assertEqual(r["method"], "POST")
            self.assertEqual(r["headers"].get("Authorization"), secret)
            self.assertEqual(r["headers"].get("Managedorganizationid"), "org-e2e")
        first = json.loads(tl.requests(audit)[0]["body"])
        self.assertEqual(first["pageSize"], 2)
        self.assertEqual(parse(first["endDate"]) - parse(first["startDate"]), 302)
        self.assertEqual(self.s.problems, [])

    def test_threatlocker_outage_longer_than_the_window(self):
        secret = "tl-e2e-api-k3y-7730"
        made = []  # (time, name): a record appears at every request
        lock = threading.Lock()

        def answer(req, n):
            body = json.loads(req["body"])
            with lock:
                made.append((time.time(), f"out-{n}"))
                if 2 <= n <= 6:
                    return 503, JSON, {"error": "maintenance"}
                start, end = parse(body["from"]), parse(body["to"])
                return 200, JSON, [{"id": name, "n": name, "dateTime": stamp(t)}
                                   for t, name in made if start <= t <= end]

        tl = self.vendor(answer)
        feed = {"name": "audit", "url": "/SystemAudit/SystemAuditGetByParameters",
                "window": SECOND, "start_date_field": "from", "end_date_field": "to"}
        keys = lambda v: {"api_key": secret, "base_url": v.url,  # noqa: E731
                          "poll_interval": SECOND, "max_retry_attempts": 1, "feeds": [feed]}
        run = self.start("threatlocker", "threatlocker-outage", keys(tl))
        self.assertTrue(self.s.wait_for(lambda: len(tl.requests()) >= 9, 60), run.output())
        out = self.stop(run, secret)
        with lock:
            wanted = sorted(name for t, name in made[:8])
        got = sorted(self.names())
        self.assertEqual([g for g in got if g in wanted], wanted, out[-3000:])
        self.assertEqual(len(got), len(set(got)), "a record arrived twice")
        self.assertIn('threatlocker: feed "audit" failed after 1 attempts', out)
        self.assertEqual(self.s.problems, [])


def load_tests(loader, tests, pattern):
    """Only this file's cases: the base class's own run in their suite."""
    names = [n for n in loader.getTestCaseNames(ThreatLocker) if n.startswith("test_threatlocker")]
    return unittest.TestSuite(ThreatLocker(n) for n in names)


if __name__ == "__main__":
    unittest.main()
