#!/usr/bin/python3
"""The mail-security and documentation-service adapters through the real executable, against
scripted vendor APIs served over plain HTTP on loopback, with the platform stand-in recording.
Each adapter runs twice side by side: once to collect over two polls, once against a request
that never gets its answer, where an interrupt must still end the collector promptly; IT Glue
also runs against a redirect and a next link to another origin, which must never see its key. No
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


SECRETS = {"proofpoint_tap": "pp-e2e-s3cret-6623", "itglue": "itg-e2e-k3y-5140",
           "sublime": "sub-e2e-k3y-7781"}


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


class ITGlue:
    """An activity log whose first answer is slow: an entry is created while it is being
    answered. Under /redirect/ every request is sent to `foreign`; under /link/ the first page
    links there."""

    def __init__(self):
        self.entries, self.lock, self.foreign = [], threading.Lock(), None

    def __call__(self, req):
        if req["path"].startswith("/redirect/"):
            return 302, [("Location", self.foreign + "/stolen")], ""
        if req["path"].startswith("/link/"):
            return 200, [], {"data": [], "links": {"next": self.foreign + "/stolen-link"}}
        if "page[number]" in req["query"]:
            return 200, [], {"data": [{"n": "ig-page-2"}], "links": {}}
        since = iso_seconds(req["query"]["filter[created_at]"][0])
        with self.lock:
            if req["n"] == 1:  # three entries of the last few seconds
                self.entries += [{"n": f"ig-{i}", "created_at": req["at"] - 5 + i} for i in (1, 2, 3)]
            data = [dict(e, created_at=rfc3339(e["created_at"])) for e in self.entries
                    if e["created_at"] >= since]
        if req["n"] == 1:
            with self.lock:
                self.entries.append({"n": "ig-late", "created_at": req["at"] + 1})
            time.sleep(3)
            return 200, [], {"data": data, "links": {"next": "/logs?page[number]=2"}}
        return 200, [], {"data": data, "links": {}}


class Sublime:
    """An audit log on a clock two minutes behind the host's. At the first request it holds
    1,200 events created since the adapter's start and five from before it, listed newest first
    within [gte, lt) and paged by limit and offset."""

    OFFSET = -120

    def __init__(self):
        self.events, self.lock = None, threading.Lock()

    def __call__(self, req):
        q = req["query"]
        with self.lock:
            if self.events is None:
                api_now = req["at"] + self.OFFSET
                self.events = [(api_now - 45 + i, f"sb-old-{i}") for i in range(5)]
                self.events += [(api_now - 28 + i * 27 / 1200, f"sb-{i:04d}") for i in range(1200)]
            gte = iso_seconds(q["created_at[gte]"][0])
            lt = iso_seconds(q["created_at[lt]"][0]) if "created_at[lt]" in q else float("inf")
            chosen = sorted((e for e in self.events if gte <= e[0] < lt), reverse=True)
        offset, limit = int(q.get("offset", ["0"])[0]), int(q["limit"][0])
        page = [{"id": n, "n": n, "created_at": iso(t)} for t, n in chosen[offset:offset + limit]]
        return 200, [], {"events": page}


def iso(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + f"{t % 1:.6f}"[1:] + "Z"


def iso_seconds(text):
    whole, _, rest = text.rstrip("Z").partition(".")
    return calendar.timegm(time.strptime(whole, "%Y-%m-%dT%H:%M:%S")) + float("0." + (rest or "0"))


@unittest.skipUnless(harness.ADAPTER, "ADAPTER names the collector executable")
class SaaSFeeds(unittest.TestCase):
    def test_records_arrive_and_an_interrupt_ends_a_hung_request(self):
        with harness.standin.Standin() as s:
            glue = ITGlue()
            vendors = {"proofpoint_tap": Vendor(proofpoint), "itglue": Vendor(glue),
                       "sublime": Vendor(Sublime(), date_offset=Sublime.OFFSET)}
            foreign = Vendor(lambda req: (200, [], {"data": []}))
            glue.foreign = foreign.url

            def keys(kind, prefix):
                url = vendors[kind].url + prefix
                return {"proofpoint_tap": {"principal": "svc-e2e", "secret": SECRETS[kind],
                                           "url": url + "/v2/siem/all"},
                        "itglue": {"token": SECRETS[kind], "base_url": url},
                        "sublime": {"api_key": SECRETS[kind], "base_url": url}}[kind]
            plan = [(kind, prefix) for kind in vendors for prefix in ("", "/hang")]
            plan += [("itglue", "/redirect"), ("itglue", "/link")]
            folder = tempfile.mkdtemp(prefix="e2e-saas-")
            runs = {}
            try:
                for kind, prefix in plan:
                    doc = {kind: {"client_options": {
                        "identity": {"oid": harness.OID,
                                     "installation_key": harness.INSTALLATION_KEY},
                        "platform": "json", "sensor_seed_key": f"e2e-{kind}{prefix}",
                        "hostname": f"e2e-{kind}", "dest_url": s.dest_url},
                        **keys(kind, prefix)}}
                    path = os.path.join(folder, f"{kind}{prefix.replace('/', '-')}.json")
                    with open(path, "w") as f:
                        json.dump(doc, f)
                    runs[kind + prefix] = harness.Run([kind, path], harness.adapter_env(s))

                def payloads():
                    return [r["j"] for r in s.snapshot() if "j" in r]

                # Each hanging run is interrupted as soon as its first request is in flight, and
                # must still end at once.
                interrupted, ended = {}, {}
                end = time.monotonic() + 120
                while len(ended) < len(vendors) and time.monotonic() < end:
                    for kind, v in vendors.items():
                        run = runs[kind + "/hang"]
                        if kind not in interrupted and v.seen("/hang/"):
                            harness.interrupt(run.proc)
                            interrupted[kind] = time.monotonic()
                        if kind in interrupted and kind not in ended and run.proc.poll() is not None:
                            ended[kind] = time.monotonic()
                    time.sleep(0.05)
                self.assertEqual(set(ended), set(vendors), f"interrupted: {sorted(interrupted)}")
                for kind, at in ended.items():
                    run = runs[kind + "/hang"]
                    self.assertEqual(run.wait(10), 0, run.output()[-3000:])
                    self.assertLess(at - interrupted[kind], 15, kind)

                want = {"proofpoint_tap": {f"pp-{i}" for i in range(1, 8)},
                        "itglue": {"ig-1", "ig-2", "ig-3", "ig-page-2", "ig-late"},
                        "sublime": {f"sb-{i:04d}" for i in range(1200)}}
                every = set().union(*want.values())
                arrived = s.wait_for(lambda: every <= {p.get("n") for p in payloads()}, 200)
                self.assertTrue(arrived, f"missing {sorted(every - {p.get('n') for p in payloads()})[:20]}\n"
                                + "\n".join(r.output()[-2000:] for r in runs.values()))

                link = runs["itglue/link"]
                self.assertTrue(s.wait_for(lambda: link.proc.poll() is not None, 30),
                                link.output()[-3000:])
                self.assertIn("itglue: refusing continuation outside configured scheme and host",
                              link.output())
                self.assertIn("itglue: refusing redirect outside configured scheme and host",
                              runs["itglue/redirect"].output())
                for name in ("proofpoint_tap", "itglue", "sublime", "itglue/redirect"):
                    run = runs[name]
                    self.assertIsNone(run.proc.poll(), f"{name} ended:\n{run.output()[-3000:]}")
                    harness.interrupt(run.proc)
                    self.assertEqual(run.wait(90), 0, run.output()[-3000:])
                for name, run in runs.items():
                    out = run.output()
                    self.assertNotIn(SECRETS[name.split("/")[0]], out)
                    self.assertNotIn(harness.INSTALLATION_KEY, out)
                # The key never left the configured origin, by redirect or by link.
                self.assertEqual(foreign.seen("/"), [])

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

                # IT Glue: the entry created during the slow first answer came with the next poll.
                logs = vendors["itglue"].seen("/logs")
                self.assertEqual(logs[0]["headers"]["x-api-key"], SECRETS["itglue"])

                # Sublime: oldest first, none from before the start, one warning on the offset.
                sub = [p["n"] for p in got if p.get("n", "").startswith("sb-")]
                self.assertEqual(sub, sorted(want["sublime"]))
                warned = [line for line in runs["sublime"].output().splitlines()
                          if "host clock differs from the Sublime API clock by 2m0" in line]
                self.assertEqual(len(warned), 1, runs["sublime"].output()[-3000:])
                self.assertRegex(warned[0], r"by 2m0(\.\d+)?s; compensating$")
                self.assertEqual(s.problems, [])
            finally:
                for r in runs.values():
                    if r.proc.poll() is None:
                        r.proc.kill()
                        r.proc.wait()
                    r.proc.stdin.close()
                shutil.rmtree(folder, ignore_errors=True)
                for v in [*vendors.values(), foreign]:
                    v.close()


if __name__ == "__main__":
    unittest.main()
