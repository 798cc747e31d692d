#!/usr/bin/python3
"""The vendor adapters through the real executable, against scripted vendor APIs served over
HTTPS on loopback: each first answers with something broken (an error page, a cut body, JSON
of the wrong shape), which is reported without ending the process, and then with records,
which reach the platform. An interrupt ends the collector cleanly, and no secret is printed.
The pollers wait 30 seconds between polls, so one run takes about a minute."""

import http.server
import json
import os
import shutil
import tempfile
import threading
import time
import unittest

import harness
import standin

SECRETS = {"bitwarden": "bw-e2e-s3cret-7731", "zendesk": "zd-e2e-t0ken-5521",
           "pandadoc": "pd-e2e-k3y-9043"}


class Vendor:
    """One HTTPS server; `answer(path, query, n)` gives (status, headers, body, cut) for the
    n-th request (from 1) and is called on the server's threads."""

    def __init__(self, cert, key, answer):
        self.answer = answer
        self.calls = 0
        self.lock = threading.Lock()
        vendor = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                if length:
                    self.rfile.read(length)
                with vendor.lock:
                    vendor.calls += 1
                    n = vendor.calls
                status, headers, body, cut = vendor.answer(self.path, n)
                standin.answer(self, status, body, headers, cut)

            do_GET = _serve
            do_POST = _serve

        self.server = standin.serve_https(Handler, standin.tls_context(cert, key))
        self.url = f"https://localhost:{self.server.server_address[1]}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


JSON = [("Content-Type", "application/json")]
HTML = [("Content-Type", "text/html")]
NOW = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def bitwarden(path, n):
    if path.startswith("/connect/token"):
        return 200, JSON, json.dumps({"access_token": "bw-access-1", "expires_in": 3600}), False
    if n == 2:  # the first events page
        return 502, HTML, "<html><body><h1>502 Bad Gateway</h1></body></html>", False
    return 200, JSON, json.dumps({"data": [{"n": f"bitwarden-{i}"} for i in range(5)]}
                                 if n == 3 else {"data": []}), False


def zendesk(path, n):
    if n == 1:
        return 200, JSON, '{"audit_logs":[{"id":1', True
    logs = [{"id": i, "n": f"zendesk-{i}", "created_at": NOW} for i in range(5)]
    return 200, JSON, json.dumps({"audit_logs": logs, "meta": {"has_more": False},
                                  "links": {"next": None}}), False


def pandadoc(path, n):
    if n == 1:
        return 200, JSON, json.dumps({"results": {"id": "not-a-list"}}), False
    return 200, JSON, json.dumps({"results": [{"id": f"r{i}", "n": f"pandadoc-{i}",
                                               "request_time": NOW} for i in range(5)]}), False


@unittest.skipUnless(harness.ADAPTER, "ADAPTER names the collector executable")
class Vendors(unittest.TestCase):
    def test_broken_answers_are_reported_and_records_arrive(self):
        with harness.standin.Standin() as s:
            cert, key = (os.path.join(s._tmp, f) for f in ("server.pem", "server.key"))
            vendors = {"bitwarden": Vendor(cert, key, bitwarden),
                       "zendesk": Vendor(cert, key, zendesk),
                       "pandadoc": Vendor(cert, key, pandadoc)}
            keys = {"bitwarden": {"client_id": "org.e2e", "client_secret": SECRETS["bitwarden"],
                                  "token_endpoint_url": vendors["bitwarden"].url + "/connect/token",
                                  "events_base_url": vendors["bitwarden"].url},
                    "zendesk": {"api_token": SECRETS["zendesk"], "zendesk_email": "e2e@example.com",
                                "base_url": vendors["zendesk"].url},
                    "pandadoc": {"api_key": SECRETS["pandadoc"],
                                 "url": vendors["pandadoc"].url + "/public/v1/logs"}}
            folder = tempfile.mkdtemp(prefix="e2e-vendors-")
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
                    return {r["j"].get("n") for r in s.snapshot() if "j" in r}
                want = {f"{k}-{i}" for k in keys for i in range(5)}
                arrived = s.wait_for(lambda: want <= names(), 150)
                outputs = {k: r.output() for k, r in runs.items()}
                self.assertTrue(arrived, f"missing {sorted(want - names())}:\n" +
                                "\n".join(o[-2000:] for o in outputs.values()))
                for kind, run in runs.items():
                    self.assertIsNone(run.proc.poll(), f"{kind} ended:\n{run.output()[-3000:]}")
                    harness.interrupt(run.proc)
                for kind, run in runs.items():
                    self.assertEqual(run.wait(90), 0, run.output()[-3000:])
                    out = run.output()
                    self.assertNotIn(SECRETS[kind], out)
                    self.assertNotIn(harness.INSTALLATION_KEY, out)
                self.assertIn("failed to fetch events: API returned status 502: <html>",
                              runs["bitwarden"].output())
                self.assertIn("poll failed; backing off for up to 30s: http.Client.Do(): ",
                              runs["zendesk"].output())
                self.assertIn("poll failed; backing off for up to 30s: pandadoc api invalid json: ",
                              runs["pandadoc"].output())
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
