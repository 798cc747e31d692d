#!/usr/bin/python3
"""The mail-security and documentation-service adapters through the real executable, against
scripted vendor APIs served over plain HTTP on loopback, with the platform stand-in recording.
Each adapter runs twice side by side: once to collect over two polls, once against a request
that never gets its answer, where an interrupt must still end the collector promptly. No
vendor secret may reach the output. Proofpoint polls once a minute, so a run takes about two
and a half minutes."""

import base64
import calendar
import http.server
import json
import os
import shutil
import tempfile
import threading
import time
import unittest
import urllib.parse

import harness


class Vendor:
    """One plain HTTP server on loopback. `answer(req)` gives (status, headers, body) for a
    request {path, query, headers, n, at}, n counting the requests to its path; paths under
    /hang/ are never answered. `date_offset`
    moves the Date header of every answer by that many seconds."""

    def __init__(self, answer, date_offset=0):
        self.answer, self.requests, self.lock = answer, [], threading.Lock()
        self.release = threading.Event()
        vendor = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def date_time_string(self, timestamp=None):
                return super().date_time_string(time.time() + date_offset)

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                with vendor.lock:
                    req = {"path": url.path, "query": urllib.parse.parse_qs(url.query),
                           "target": self.path, "headers": dict(self.headers.items()),
                           "at": time.time(),
                           "n": 1 + sum(r["path"] == url.path for r in vendor.requests)}
                    vendor.requests.append(req)
                if url.path.startswith("/hang/"):
                    vendor.release.wait(120)
                    return
                status, headers, body = vendor.answer(req)
                data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
                self.send_response(status)
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def seen(self, prefix):
        with self.lock:
            return [r for r in self.requests if r["path"].startswith(prefix)]

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


def rfc3339(t):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


def parse_rfc3339(text):
    return calendar.timegm(time.strptime(text[:19], "%Y-%m-%dT%H:%M:%S"))


SECRETS = {"proofpoint_tap": "pp-e2e-s3cret-6623"}


def proofpoint(req):
    start, end = req["query"]["interval"][0].split("/")
    if req["n"] == 1:
        lists = {"messagesDelivered": [{"GUID": "g1", "n": "pp-1"}, {"GUID": "g2", "n": "pp-2"}],
                 "messagesBlocked": [{"GUID": "g3", "n": "pp-3"}],
                 "clicksPermitted": [{"id": "k1", "n": "pp-4"}],
                 "clicksBlocked": [{"id": "k2", "n": "pp-5"}]}
    else:  # the next interval overlaps the first: g2 and k2 come again
        lists = {"messagesDelivered": [{"GUID": "g2", "n": "pp-2"}, {"GUID": "g4", "n": "pp-6"}],
                 "clicksBlocked": [{"id": "k2", "n": "pp-5"}, {"id": "k3", "n": "pp-7"}]}
    # The vendor's end lies ten seconds before the end asked for.
    return 200, [], dict(lists, queryEndTime=rfc3339(parse_rfc3339(end) - 10))


@unittest.skipUnless(harness.ADAPTER, "ADAPTER names the collector executable")
class SaaSFeeds(unittest.TestCase):
    def test_records_arrive_and_an_interrupt_ends_a_hung_request(self):
        with harness.standin.Standin() as s:
            vendors = {"proofpoint_tap": Vendor(proofpoint)}
            keys = {"proofpoint_tap": lambda prefix: {
                "principal": "svc-e2e", "secret": SECRETS["proofpoint_tap"],
                "url": vendors["proofpoint_tap"].url + prefix + "/v2/siem/all"}}
            folder = tempfile.mkdtemp(prefix="e2e-saas-")
            runs = {}
            try:
                for kind, conf in keys.items():
                    for prefix in ("", "/hang"):
                        doc = {kind: {"client_options": {
                            "identity": {"oid": harness.OID,
                                         "installation_key": harness.INSTALLATION_KEY},
                            "platform": "json", "sensor_seed_key": f"e2e-{kind}{prefix}",
                            "hostname": f"e2e-{kind}", "dest_url": s.dest_url},
                            **conf(prefix)}}
                        path = os.path.join(folder, f"{kind}{prefix.replace('/', '-')}.json")
                        with open(path, "w") as f:
                            json.dump(doc, f)
                        runs[kind + prefix] = harness.Run([kind, path], harness.adapter_env(s))

                def payloads():
                    return [r["j"] for r in s.snapshot() if "j" in r]

                # Each hanging run is interrupted as soon as its first request is in flight, and
                # must still end at once.
                interrupted = {}
                end = time.monotonic() + 100
                while len(interrupted) < len(keys) and time.monotonic() < end:
                    for kind, v in vendors.items():
                        if kind not in interrupted and v.seen("/hang/"):
                            harness.interrupt(runs[kind + "/hang"].proc)
                            interrupted[kind] = time.monotonic()
                    time.sleep(0.05)
                self.assertEqual(set(interrupted), set(keys))
                for kind, began in interrupted.items():
                    run = runs[kind + "/hang"]
                    self.assertEqual(run.wait(60), 0, run.output()[-3000:])
                    self.assertLess(time.monotonic() - began, 15, kind)

                want = {"proofpoint_tap": {f"pp-{i}" for i in range(1, 8)}}
                every = set().union(*want.values())
                arrived = s.wait_for(lambda: every <= {p.get("n") for p in payloads()}, 200)
                self.assertTrue(arrived, "\n".join(r.output()[-2000:] for r in runs.values()))

                for kind in keys:
                    run = runs[kind]
                    self.assertIsNone(run.proc.poll(), f"{kind} ended:\n{run.output()[-3000:]}")
                    harness.interrupt(run.proc)
                    self.assertEqual(run.wait(90), 0, run.output()[-3000:])
                for name, run in runs.items():
                    out = run.output()
                    self.assertNotIn(SECRETS[name.split("/")[0]], out)
                    self.assertNotIn(harness.INSTALLATION_KEY, out)

                got = payloads()
                # Proofpoint: every event once, tagged with its kind; the second interval begins
                # two minutes before the first answer's queryEndTime.
                tap = [p for p in got if p.get("n", "").startswith("pp-")]
                self.assertEqual(sorted(p["n"] for p in tap), sorted(want["proofpoint_tap"]))
                kinds = {p["n"]: p["eventType"] for p in tap}
                self.assertEqual(kinds["pp-3"], "message_blocked")
                self.assertEqual(kinds["pp-4"], "click_permitted")
                self.assertEqual(kinds["pp-7"], "click_blocked")
                self.assertEqual(kinds["pp-6"], "message_delivered")
                asked = [r["query"]["interval"][0].split("/")
                         for r in vendors["proofpoint_tap"].seen("/v2/")]
                self.assertGreaterEqual(len(asked), 2)
                self.assertEqual(parse_rfc3339(asked[1][0]), parse_rfc3339(asked[0][1]) - 10 - 120)
                auth = vendors["proofpoint_tap"].seen("/v2/")[0]["headers"]["Authorization"]
                self.assertEqual(base64.b64decode(auth.split()[1]).decode(),
                                 "svc-e2e:" + SECRETS["proofpoint_tap"])
                self.assertEqual(s.problems, [])
            finally:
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
