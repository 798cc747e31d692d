#!/usr/bin/python3
"""The hubspot and box adapters through the real executable, against scripted vendor APIs
served over HTTPS on loopback, with the stand-in platform recording. Each run ends with a
request that hangs, during which an interrupt must end the collector promptly; no run prints
its vendor's secret. The pollers wait 30 seconds between polls, so the runs go side by side
and take about two minutes."""

import json
import os
import shutil
import tempfile
import threading
import time
import unittest
import urllib.parse

import harness
from test_vendors import JSON, Vendor

SECRETS = {"hubspot": "hs-e2e-t0ken-6613", "box": "box-e2e-s3cret-2291"}
NOW = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
POSITION = "1152921504606846977"  # 19 digits that no double holds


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

    def __call__(self, path, n):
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

    def __call__(self, path, n):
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


@unittest.skipUnless(harness.ADAPTER, "ADAPTER names the collector executable")
class SaaSScans(unittest.TestCase):
    def test_records_arrive_once_and_an_interrupt_ends_a_hung_request(self):
        with harness.standin.Standin() as s:
            cert, key = (os.path.join(s._tmp, f) for f in ("server.pem", "server.key"))
            scripts = {"hubspot": HubSpot(), "box": Box()}
            vendors = {k: Vendor(cert, key, v) for k, v in scripts.items()}
            keys = {"hubspot": {"access_token": SECRETS["hubspot"],
                                "url": vendors["hubspot"].url
                                + "/account-info/v3/activity/audit-logs"},
                    "box": {"client_id": "e2e-client", "client_secret": SECRETS["box"],
                            "subject_id": "4242",
                            "events_url": vendors["box"].url + "/2.0/events",
                            "token_url": vendors["box"].url + "/oauth2/token"}}
            want = {"hubspot": [f"hubspot-{i}" for i in range(5)],
                    "box": [f"box-{i}" for i in range(3)]}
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
