#!/usr/bin/python3
"""The "okta" adapter through the real executable against a scripted Okta organization on
loopback (HTTPS, trusted through SSL_CERT_FILE): linked pages with a repeated and a missing
uuid and a 429 between them deliver each event once and in order; a next link and a redirect
to another host get no connection; a 401 that echoes the key is reported redacted and the
process stays up; an interrupt during a hung request ends it promptly; the key appears in no
output."""

import http.server
import json
import os
import socket
import threading
import time
import unittest

import harness
import standin

API_KEY = "00e2e-0kta-Ap1-s3cr3t-token-4f2a"


def event(uuid, n):
    e = {"eventType": "user.session.start", "published": "2026-01-01T00:00:00.000Z", "n": n}
    if uuid is not None:
        e["uuid"] = uuid
    return e


class Elsewhere:
    """Another host: a listener that only counts the connections it is offered."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            conn.close()

    def close(self):
        self.sock.close()


class ScriptedOkta:
    """Answers the n-th System Log request from a script; the last entry hangs."""

    def __init__(self, cert, key, script):
        self.script = script
        self.requests = []
        self.release = threading.Event()
        self.arrived = threading.Condition()
        okta = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                with okta.arrived:
                    n = len(okta.requests)
                    okta.requests.append((self.path, self.headers.get("Authorization", "")))
                    okta.arrived.notify_all()
                step = okta.script[min(n, len(okta.script) - 1)]
                if step is None:
                    okta.release.wait()
                    return
                status, body, headers = step(self)
                standin.answer(self, status, body, [*headers, *standin.JSON])

        self.server = standin.serve_https(Handler, standin.tls_context(cert, key))
        self.port = self.server.server_address[1]

    def url(self, query):
        return f"https://localhost:{self.port}/api/v1/logs?{query}"

    def wait_requests(self, n, timeout):
        end = time.monotonic() + timeout
        with self.arrived:
            while len(self.requests) < n:
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self.arrived.wait(left)
        return True

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


class OktaTest(unittest.TestCase):
    def test_pages_refusals_and_interrupt(self):
        with harness.standin.Standin() as s:
            other = Elsewhere()
            okta = None

            def link(after):
                return [("Link", f'<{okta.url(f"after={after}&limit=100")}>; rel="next"')]

            def page(events, after):
                return lambda h: (200, events, link(after))

            def echo_key(h):
                return (401, {"errorCode": "E0000011", "errorSummary": "Invalid token provided",
                              "sent": h.headers.get("Authorization", "")}, [])

            elsewhere = f"https://127.0.0.1:{other.port}"
            script = [
                page([event("e1", 1), event(None, 0), event("e2", 2)], 1),
                lambda h: (429, {"errorSummary": "API call exceeded rate limit"},
                           [("Retry-After", "1")]),
                page([event("e2", 2), event("e3", 3)], 2),
                lambda h: (200, [event("e4", 4)],
                           [("Link", f'<{elsewhere}/api/v1/logs?after=3>; rel="next"')]),
                lambda h: (302, "", [("Location", f"{elsewhere}/login")]),
                echo_key,
                page([event("e4", 4), event("e5", 5)], 3),
                None,
            ]
            okta = ScriptedOkta(os.path.join(s._tmp, "server.pem"),
                                os.path.join(s._tmp, "server.key"), script)
            try:
                args = ["okta", *harness.client_params(**{"apikey": API_KEY,
                                                          "url": f"https://localhost:{okta.port}"})]
                run = harness.Run(args, harness.adapter_env(s))
                # The first request waits a poll interval (30 s); the 401 another.
                self.assertTrue(okta.wait_requests(len(script), 150), run.output()[-3000:])
                self.assertTrue(s.wait_for(lambda: s.count() >= 5, 30), run.output()[-3000:])
                self.assertIsNone(run.proc.poll(), "the collector ended:\n" + run.output()[-3000:])

                started = time.monotonic()
                harness.interrupt(run.proc)
                code = run.wait(30)
                ended_in = time.monotonic() - started
                out = run.output()
                if os.environ.get("OKTA_E2E_SHOW"):
                    print(out)
            finally:
                okta.close()
                other.close()

            self.assertEqual(code, 0, out[-3000:])
            self.assertLess(ended_in, 15, "the hung request held up the shutdown")

            got = []
            for r in s.snapshot():
                j = r.get("j")
                if isinstance(j, (bytes, str)):
                    j = json.loads(j)
                got.append(j.get("uuid") if isinstance(j, dict) else None)
            self.assertEqual(got, ["e1", "e2", "e3", "e4", "e5"])

            paths = [p for p, _ in okta.requests]
            self.assertTrue(paths[0].startswith("/api/v1/logs?since="), paths[0])
            self.assertIn("sortOrder=ASCENDING", paths[0])
            self.assertEqual(paths[1], "/api/v1/logs?after=1&limit=100")
            self.assertEqual(paths[2], paths[1])
            self.assertEqual(paths[3:7], ["/api/v1/logs?after=2&limit=100"] * 4)
            self.assertTrue(all(a == "SSWS " + API_KEY for _, a in okta.requests))
            self.assertEqual(other.accepted, 0, "a link or redirect to another host was followed")

            self.assertIn("okta credentials rejected: HTTP 401 Unauthorized", out)
            self.assertIn("[REDACTED]", out)
            self.assertNotIn(API_KEY, out)
            self.assertNotIn(API_KEY[5:20], out)
            self.assertNotIn(harness.INSTALLATION_KEY, out)


if __name__ == "__main__":
    unittest.main()
