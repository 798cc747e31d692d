#!/usr/bin/python3
"""Security vendors' adapters through the real executable, against scripted vendor APIs served
over HTTPS on loopback, with the stand-in platform recording what arrives. Each run checks its
vendor's position rules from the requests it saw, that the vendor's secret is printed nowhere,
and that an interrupt while a request hangs ends the collector promptly. The adapters wait a
minute before their first poll, so each case takes two to three minutes; they run side by
side."""

import base64
import hashlib
import hmac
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
import standin

JSON = [("Content-Type", "application/json")]


class Vendor:
    """One HTTPS server that records every request (method, path, query, headers) and answers
    it with `answer(request, n)` -> (status, headers, body), n counting requests from 1. An
    answer of None holds the request until the server closes."""

    def __init__(self, cert, key, answer):
        self.answer = answer
        self.seen = []
        self.lock = threading.Lock()
        self.closing = threading.Event()
        vendor = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                url = urllib.parse.urlsplit(self.path)
                req = {"method": self.command, "target": self.path, "path": url.path,
                       "query": urllib.parse.parse_qs(url.query, keep_blank_values=True),
                       "raw_query": url.query, "headers": dict(self.headers.items()),
                       "body": body, "at": time.monotonic()}
                with vendor.lock:
                    vendor.seen.append(req)
                    n = len(vendor.seen)
                reply = vendor.answer(req, n)
                if reply is None:
                    vendor.closing.wait(120)
                    self.close_connection = True
                    return
                status, headers, body = reply
                standin.answer(self, status, body, headers)

            do_GET = _serve
            do_POST = _serve

        self.server = standin.serve_https(Handler, standin.tls_context(cert, key))
        self.url = f"https://localhost:{self.server.server_address[1]}"

    def requests(self, path=None):
        with self.lock:
            return [r for r in self.seen if path is None or r["path"] == path]

    def close(self):
        self.closing.set()
        self.server.shutdown()
        self.server.server_close()


def client_options(s, kind):
    return {"identity": {"oid": harness.OID, "installation_key": harness.INSTALLATION_KEY},
            "platform": "json", "sensor_seed_key": f"e2e-{kind}", "hostname": f"e2e-{kind}",
            "dest_url": s.dest_url}


@unittest.skipUnless(harness.ADAPTER, "ADAPTER names the collector executable")
class Security(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="e2e-security-")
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

    def names(self):
        return [r["j"].get("n") for r in self.s.snapshot() if "j" in r and "n" in r["j"]]

    def hang_and_interrupt(self, kind, keys_for, secret):
        """Starts a second collector whose vendor never answers, and interrupts it once its
        request is in flight: it must exit within a few seconds."""
        hung = self.vendor(lambda req, n: None)
        run = self.start(kind, f"{kind}-hung", keys_for(hung))
        return hung, run

    def finish_hung(self, hung, run, secret):
        self.assertTrue(self.s.wait_for(lambda: len(hung.requests()) > 0, 150), run.output())
        time.sleep(0.5)
        begin = time.monotonic()
        harness.interrupt(run.proc)
        self.assertEqual(run.wait(30), 0, run.output()[-3000:])
        self.assertLess(time.monotonic() - begin, 10, "the hung request held the exit")
        self.assertNotIn(secret, run.output())

    def stop(self, run, secret):
        self.assertIsNone(run.proc.poll(), run.output()[-3000:])
        harness.interrupt(run.proc)
        self.assertEqual(run.wait(90), 0, run.output()[-3000:])
        out = run.output()
        self.assertNotIn(secret, out)
        self.assertNotIn(harness.INSTALLATION_KEY, out)
        return out

    def test_trendmicro(self):
        secret = "tm-e2e-t0ken-8812"
        other = self.vendor(lambda req, n: (200, JSON, {"items": [{"n": "stolen"}]}))
        windows = []

        def answer(req, n):
            if "skipToken" not in req["query"]:
                windows.append(req)
                if len(windows) == 1:  # a link elsewhere: the window fails and repeats
                    return 200, JSON, {"items": [{"n": "tm-lost"}],
                                       "nextLink": other.url + "/v3.0/workbench/alerts?p=2"}
                if len(windows) == 2:
                    return 200, JSON, {"items": [{"n": "tm-1"}, {"n": "tm-2"}],
                                       "nextLink": tm.url + "/v3.0/workbench/alerts?skipToken=p2"}
                return 200, JSON, {"items": []}
            return 200, JSON, {"items": [{"n": "tm-3"}, {"n": "tm-4"}]}

        tm = self.vendor(answer)
        keys = lambda v: {"api_token": secret, "url": v.url}  # noqa: E731
        run = self.start("trendmicro", "trendmicro", keys(tm))
        hung, hung_run = self.hang_and_interrupt("trendmicro", keys, secret)
        self.finish_hung(hung, hung_run, secret)
        want = ["tm-1", "tm-2", "tm-3", "tm-4"]
        self.assertTrue(self.s.wait_for(lambda: self.names() == want, 200),
                        f"{self.names()}\n{run.output()[-3000:]}")
        out = self.stop(run, secret)
        self.assertEqual(other.requests(), [])
        self.assertEqual(windows[1]["query"]["startDateTime"], windows[0]["query"]["startDateTime"])
        for r in tm.requests():
            self.assertEqual(r["headers"].get("Authorization"), "Bearer " + secret)
        self.assertIn("failed to fetch alerts: nextLink " + other.url, out)
        self.assertEqual(self.s.problems, [])

    def test_sophos(self):
        secret = "sophos-e2e-s3cret-4410"
        cursor = "Mjk+&ZXZ=#/x%"

        def answer(req, n):
            if req["path"] == "/api/v2/oauth2/token":
                return 200, JSON, {"access_token": "sophos-e2e-access", "expires_in": 3600}
            if "from_date" in req["query"]:
                return 200, JSON, {"items": [{"n": "so-1"}, 7, {"n": "so-2"}],
                                   "next_cursor": cursor, "has_more": True}
            return 200, JSON, {"items": [{"n": "so-3"}], "has_more": False}

        so = self.vendor(answer)
        keys = lambda v: {"clientid": "e2e-client", "clientsecret": secret,  # noqa: E731
                          "tenantid": "tenant-e2e", "url": v.url,
                          "auth_url": v.url + "/api/v2/oauth2/token"}
        run = self.start("sophos", "sophos", keys(so))
        hung, hung_run = self.hang_and_interrupt("sophos", keys, secret)
        self.finish_hung(hung, hung_run, secret)
        want = ["so-1", "so-2", "so-3"]
        self.assertTrue(self.s.wait_for(lambda: self.names() == want, 150),
                        f"{self.names()}\n{run.output()[-3000:]}")
        self.stop(run, secret)
        events = so.requests("/siem/v1/events")
        self.assertEqual(events[0]["query"]["limit"], ["200"])
        self.assertEqual(len(events[0]["query"]["from_date"]), 1)
        self.assertEqual(events[1]["query"]["cursor"], [cursor])
        for r in events:
            self.assertEqual(r["headers"].get("X-Tenant-ID"), "tenant-e2e")
            self.assertEqual(r["headers"].get("Authorization"), "Bearer sophos-e2e-access")
        self.assertEqual(self.s.problems, [])

    def test_duo(self):
        secret = "duo-e2e-s3cret-key-51f0c2a9"
        ikey = "DIE2E0000000000000001"
        bad = []

        def signed(req):
            """Checks the request's signature as the vendor does, from what arrived."""
            pairs = sorted(urllib.parse.parse_qsl(req["raw_query"], keep_blank_values=True))
            canon = "&".join(urllib.parse.quote(k, safe="~") + "=" +
                             urllib.parse.quote(v, safe="~") for k, v in pairs)
            text = "\n".join([req["headers"].get("Date", ""), req["method"],
                              req["headers"].get("Host", "").lower(), req["path"], canon])
            sig = hmac.new(secret.encode(), text.encode(), hashlib.sha512).hexdigest()
            want = "Basic " + base64.b64encode(f"{ikey}:{sig}".encode()).decode()
            return req["raw_query"] == canon and req["headers"].get("Authorization") == want

        auth_pages = []

        def answer(req, n):
            if not signed(req):
                bad.append(req["target"])
                return 401, JSON, {"stat": "FAIL", "code": 40103, "message": "Invalid signature"}
            if req["path"] == "/admin/v2/logs/authentication":
                auth_pages.append(req)
                if len(auth_pages) == 1:
                    logs = [{"n": "duo-auth-1", "isotimestamp": "2026-03-10T15:20:00+00:00"}]
                    meta = {"next_offset": ["1773156000000", "txid-1"]}
                elif len(auth_pages) == 2:
                    logs = [{"n": "duo-auth-2", "isotimestamp": "2026-03-10T15:20:01+00:00"}]
                    meta = {"next_offset": None}
                else:
                    logs, meta = [], {}
                return 200, JSON, {"stat": "OK", "response": {"authlogs": logs, "metadata": meta}}
            if req["path"] == "/admin/v1/logs/administrator":
                logs = [{"n": "duo-admin-1", "timestamp": 1773156000}] if n <= 3 else []
                return 200, JSON, {"stat": "OK", "response": logs}
            return 404, JSON, {"stat": "FAIL", "code": 40400}

        duo = self.vendor(answer)
        keys = lambda v: {"integration_key": ikey, "secret_key": secret,  # noqa: E731
                          "api_hostname": v.url[len("https://"):]}
        run = self.start("duo", "duo", keys(duo))
        hung, hung_run = self.hang_and_interrupt("duo", keys, secret)
        self.finish_hung(hung, hung_run, secret)
        want = {"duo-auth-1", "duo-auth-2", "duo-admin-1"}
        self.assertTrue(self.s.wait_for(lambda: set(self.names()) == want, 60),
                        f"{self.names()}\n{run.output()[-3000:]}")
        self.stop(run, secret)
        self.assertEqual(bad, [])
        self.assertEqual(sorted(self.names()), sorted(want))
        self.assertNotIn("next_offset", auth_pages[0]["query"])
        self.assertEqual(auth_pages[1]["query"]["next_offset"], ["1773156000000,txid-1"])
        self.assertEqual(auth_pages[1]["query"]["mintime"], auth_pages[0]["query"]["mintime"])
        self.assertEqual(self.s.problems, [])


if __name__ == "__main__":
    unittest.main()
