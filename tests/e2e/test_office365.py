#!/usr/bin/python3
"""The office365 adapter through the real executable, against the stand-in platform and a
scripted Management Activity API on loopback (TLS with the stand-in's certificate): feeds and
listing pages, a large blob with a repeated id, blobs that fail, acknowledgements withheld,
and an interrupt during a request that hangs."""

import http.server
import json
import os
import select
import socket
import subprocess
import threading
import time
import unittest
import urllib.parse

import harness
import standin

TENANT = "0f5c2a1e-8b7d-4c3a-9e6f-1a2b3c4d5e6f"
SECRET = "o365-client-s3cret-value"
TOKEN = "access-token-7b1c9e"
GCC_TOKEN = "gcc-token-refused-by-the-api"
GCC_HOST = "manage-gcc.office.com"


def record(n, rid=None):
    # Irregular spacing and an escape, so that byte-for-byte delivery is visible.
    return ('{"Id": "%s",  "CreationTime":"2026-01-01T00:00:%02d", "n":%d, "s":"a\\u00e9\\"q"}'
            % (rid or f"id-{n}", n % 60, n))


class Service:
    """The scripted API: a token endpoint, per content type one listing of pages, and blobs."""

    def __init__(self, ssl_context, gcc_context=None):
        self.lock = threading.Lock()
        self.public = None      # the origin that links name, when not this server's own
        self.tokens = []        # forms of the token requests
        self.requests = []      # (method, path, authorization)
        self.pages = {}         # content type -> list of pages, each a list of blob names
        self.blobs = {}         # blob name -> list of answers (status, body); the last repeats
        self.hang = threading.Event()
        self.hosts = []         # the Host of every GET
        self.links = {}         # content type -> (NextPageUri, contentUri) overrides
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _send(self, status, body, headers=()):
                standin.answer(self, status, body, [*headers, *standin.JSON])

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode()
                url = urllib.parse.urlsplit(self.path)
                with service.lock:
                    service.requests.append(("POST", self.path, self.headers.get("Authorization")))
                if url.path == "/token":
                    form = urllib.parse.parse_qs(body)
                    with service.lock:
                        service.tokens.append(form)
                    if form.get("client_secret") != [SECRET]:
                        return self._send(401, '{"error":"invalid_client"}')
                    gcc = form.get("resource") == ["https://" + GCC_HOST]
                    return self._send(200, json.dumps(
                        {"access_token": GCC_TOKEN if gcc else TOKEN, "token_type": "Bearer",
                         "expires_in": "3599"}))
                if url.path.endswith("/activity/feed/subscriptions/start"):
                    if self.headers.get("Authorization") != "Bearer " + TOKEN:
                        return self._send(401, "{}")
                    return self._send(400, '{"error":{"message":"The subscription is already enabled."}}')
                self._send(404, "{}")

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                q = urllib.parse.parse_qs(url.query)
                with service.lock:
                    service.requests.append(("GET", self.path, self.headers.get("Authorization")))
                    service.hosts.append(self.headers.get("Host"))
                if self.headers.get("Authorization") != "Bearer " + TOKEN:
                    return self._send(401, "{}")
                if url.path.endswith("/activity/feed/subscriptions/content"):
                    kind = q["contentType"][0]
                    page = int(q.get("page", ["0"])[0])
                    names = service.pages.get(kind, [[]])
                    items = [{"contentType": kind, "contentId": name,
                              "contentUri": service.url(f"/blobs/{name}"),
                              "contentCreated": "2026-01-01T00:00:00.000Z",
                              "contentExpiration": "2099-01-01T00:00:00.000Z"}
                             for name in names[page]]
                    headers = []
                    foreign_page, foreign_blob = service.links.get(kind, (None, None))
                    if foreign_blob:
                        items.append(dict(items[0], contentId="foreign", contentUri=foreign_blob))
                    if foreign_page:
                        headers.append(("NextPageUri", foreign_page))
                    elif page + 1 < len(names):
                        nxt = service.url(url.path + "?" + url.query.split("&page=")[0]
                                          + f"&page={page + 1}")
                        headers.append(("NextPageUri", nxt))
                    return self._send(200, json.dumps(items), headers)
                if url.path.startswith("/blobs/"):
                    name = url.path[len("/blobs/"):]
                    if name == "hang":
                        service.hang.set()
                        time.sleep(60)
                    with service.lock:
                        answers = service.blobs.get(name, [(404, "{}")])
                        status, body = answers.pop(0) if len(answers) > 1 else answers[0]
                    return self._send(status, body)
                self._send(404, "{}")

        self.servers = [standin.serve_https(Handler, ctx)
                        for ctx in [ssl_context] + ([gcc_context] if gcc_context else [])]
        self.port = self.servers[0].server_address[1]
        self.gcc_port = self.servers[-1].server_address[1]

    def url(self, path):
        return (self.public or f"https://localhost:{self.port}") + path

    def api_url(self, path):
        return f"https://localhost:{self.port}{path}"

    def close(self):
        for server in self.servers:
            server.shutdown()
            server.server_close()


class ConnectProxy:
    """An HTTP CONNECT proxy on loopback that tunnels to the host asked for, except that the
    GCC cloud's management host is played by the scripted service."""

    def __init__(self, gcc_port):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.gcc_port = gcc_port
        self.targets = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._tunnel, args=(conn,), daemon=True).start()

    def _tunnel(self, conn):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                return conn.close()
            head += chunk
        target = head.split(b" ")[1].decode()
        self.targets.append(target)
        host, port = target.rsplit(":", 1)
        if host == GCC_HOST:
            host, port = "127.0.0.1", self.gcc_port
        up = socket.create_connection((host if host != "localhost" else "127.0.0.1", int(port)))
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        socks = [conn, up]
        try:
            while True:
                ready, _, _ = select.select(socks, [], [], 60)
                if not ready:
                    break
                for r in ready:
                    data = r.recv(65536)
                    if not data:
                        return
                    (up if r is conn else conn).sendall(data)
        except OSError:
            pass
        finally:
            conn.close()
            up.close()

    def close(self):
        self.sock.close()


def gcc_context(folder):
    """A server certificate for the GCC management host from the stand-in's authority."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "gcc.key", "-out", "gcc.csr", "-subj", "/CN=" + GCC_HOST)
    with open(os.path.join(folder, "gcc.cnf"), "w") as f:
        f.write(f"subjectAltName=DNS:{GCC_HOST}\nextendedKeyUsage=serverAuth\n"
                "basicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", "gcc.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "gcc.pem", "-days", "2", "-extfile", "gcc.cnf")
    return standin.tls_context(os.path.join(folder, "gcc.pem"), os.path.join(folder, "gcc.key"))


class Office365(unittest.TestCase):
    def setUp(self):
        self.standin = standin.Standin()
        self.standin.start()
        self.service = Service(self.standin._ssl, gcc_context(self.standin._tmp))

    def tearDown(self):
        self.service.close()
        self.standin.stop()

    def start(self, content_types, endpoint=None, env={}):
        params = harness.client_params(
            domain="contoso.example", tenant_id=TENANT, publisher_id="pub-1",
            client_id="app-1", client_secret=SECRET,
            endpoint=endpoint or self.service.api_url("/api/v1.0/"),
            content_types=content_types, token_url=self.service.api_url("/token"))
        return harness.Run(["office365", *params], {**harness.adapter_env(self.standin), **env})

    def stop(self, run, within=20):
        harness.interrupt(run.proc)
        begun = time.monotonic()
        code = run.wait(within)
        return code, time.monotonic() - begun

    def texts(self):
        return [r["t"].decode() for r in self.standin.snapshot()]

    def assertNoSecret(self, output):
        self.assertNotIn(SECRET, output)
        self.assertNotIn(TOKEN, output)

    def test_feeds_pages_and_failing_blobs(self):
        big = [record(n) for n in range(2500)]
        big.insert(1700, record(9999, rid="id-3"))  # a repeat of record 3, in another chunk
        svc = self.service
        svc.blobs = {
            "big": [(200, "[" + ",\n ".join(big) + "]")],
            "second": [(200, "[" + record(3000) + "]")],
            "flaky": [(503, "{}"), (200, "[" + record(3001) + "]")],
            "gone": [(404, '{"error":{"code":"AF20051"}}')],
            "brackets": [(200, "[" * 1_000_000)],
            "object": [(200, '{"Id":"not-an-array"}')],
            "general": [(200, "[" + record(3002) + "," + record(3003) + "]")],
        }
        svc.pages = {"Audit.Exchange": [["gone", "big", "brackets"], ["object", "second", "flaky"]],
                     "Audit.General": [["general"]]}
        run = self.start(" Audit.Exchange, ,Audit.General ")
        want = [record(n) for n in range(2500)] + [record(n) for n in range(3000, 3004)]
        arrived = self.standin.wait_for(lambda: self.standin.count() >= len(want), 60)
        time.sleep(1)  # anything extra would come now
        code, took = self.stop(run)
        out = run.output()
        self.assertTrue(arrived, out[-3000:])
        texts = self.texts()
        self.assertEqual(sorted(texts), sorted(want), "byte for byte, each once")
        # Blob order within a feed: the big blob's records arrive in order.
        bigs = [t for t in texts if json.loads(t)["n"] < 2500]
        self.assertEqual(bigs, [record(n) for n in range(2500)])
        self.assertEqual(len(svc.tokens), 1, "one token for every request")
        self.assertEqual(svc.tokens[0]["resource"], ["https://manage.office.com"])
        self.assertEqual(code, 0, out[-3000:])
        self.assertLess(took, 15)
        self.assertIn("leaving blob for the next poll", out)
        self.assertNoSecret(out)

    def test_withheld_acknowledgements_hold_back_the_second_chunk(self):
        self.standin.set_withhold(True)
        self.service.blobs = {"big": [(200, "[" + ",".join(record(n) for n in range(2500)) + "]")]}
        self.service.pages = {"Audit.Exchange": [["big"]]}
        run = self.start("Audit.Exchange")
        self.assertTrue(self.standin.wait_for(lambda: self.standin.count() >= 1000, 60),
                        run.output()[-3000:])
        time.sleep(3)
        self.assertEqual(self.standin.count(), 1000, "nothing past the first chunk")
        code, took = self.stop(run, within=150)
        self.assertLess(took, 75)
        self.assertNoSecret(run.output())

    def test_gcc_falls_back_to_the_commercial_audience(self):
        proxy = ConnectProxy(self.service.gcc_port)
        self.addCleanup(proxy.close)
        svc = self.service
        svc.public = "https://" + GCC_HOST
        svc.blobs = {"a": [(200, "[" + record(1) + "]")]}
        svc.pages = {"Audit.Exchange": [["a"]]}
        run = self.start("Audit.Exchange", endpoint="gcc-gov",
                         env={"HTTPS_PROXY": f"http://127.0.0.1:{proxy.port}",
                              "NO_PROXY": "localhost,127.0.0.1"})
        arrived = self.standin.wait_for(lambda: self.standin.count() >= 1, 60)
        self.stop(run)
        out = run.output()
        self.assertTrue(arrived, out[-3000:])
        self.assertEqual(self.texts(), [record(1)])
        self.assertEqual([f["resource"] for f in svc.tokens],
                         [["https://" + GCC_HOST], ["https://manage.office.com"]])
        self.assertEqual(out.count("GCC authentication failed before the first successful feed "
                                   "request; retrying with the commercial audience"), 1)
        self.assertIn(f"{GCC_HOST}:443", proxy.targets)
        self.assertNoSecret(out)
        self.assertNotIn(GCC_TOKEN, out)

    def test_links_to_other_origins_get_no_token(self):
        svc = self.service
        other = f"https://127.0.0.1:{svc.port}"  # the same server under another origin
        svc.blobs = {"a": [(200, "[" + record(1) + "]")], "b": [(200, "[" + record(2) + "]")]}
        svc.pages = {"Audit.Exchange": [["a"]], "Audit.General": [["b"]]}
        svc.links = {"Audit.Exchange": (other + "/next", None),
                     "Audit.General": (None, other + "/blobs/b")}
        run = self.start("Audit.Exchange,Audit.General")
        self.assertTrue(self.standin.wait_for(lambda: self.standin.count() >= 2, 60))
        time.sleep(1)
        self.stop(run)
        out = run.output()
        self.assertEqual(sorted(self.texts()), [record(1), record(2)])
        self.assertIn("office365 list api: refusing to send the access token to "
                      f"https://127.0.0.1:{svc.port}", out)
        self.assertIn("office365 content api: refusing to send the access token", out)
        self.assertNotIn(f"127.0.0.1:{svc.port}", svc.hosts)

    def test_interrupt_during_a_hung_request(self):
        self.service.pages = {"Audit.Exchange": [["hang"]]}
        run = self.start("Audit.Exchange")
        self.assertTrue(self.service.hang.wait(30), run.output()[-3000:])
        code, took = self.stop(run)
        self.assertLess(took, 10, "the request in flight is cancelled")
        self.assertEqual(code, 0, run.output()[-3000:])
        self.assertNoSecret(run.output())

    def test_wrong_secret_fails_the_start(self):
        params = harness.client_params(
            domain="contoso.example", tenant_id=TENANT, publisher_id="pub-1",
            client_id="app-1", client_secret="wrong-" + SECRET,
            endpoint=self.service.api_url("/api/v1.0/"), content_types="Audit.Exchange",
            token_url=self.service.api_url("/token"))
        run = harness.Run(["office365", *params], harness.adapter_env(self.standin))
        code = run.wait(30)
        out = run.output()
        self.assertEqual(code, 1, out[-3000:])
        self.assertIn("token endpoint 401", out)
        self.assertNotIn(SECRET, out)


if __name__ == "__main__":
    unittest.main()
