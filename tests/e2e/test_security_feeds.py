#!/usr/bin/python3
"""The cato, cylance and falconcloud adapters through the real executable, against scripted
vendor APIs on loopback, with the stand-in platform recording what arrives. Each case checks
its vendor's position rules from the requests it saw, that the vendor's secret is printed
nowhere, and that an interrupt while a request hangs ends the collector promptly."""

import base64
import gzip
import hashlib
import hmac
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

import harness
import standin
from test_security import JSON, Vendor, client_options


@unittest.skipUnless(harness.ADAPTER, "ADAPTER names the collector executable")
class SecurityFeeds(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="e2e-feeds-")
        self.saved_cwd = os.getcwd()
        os.chdir(self.folder)  # the cato adapter keeps its marker in the working directory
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
        os.chdir(self.saved_cwd)
        shutil.rmtree(self.folder, ignore_errors=True)

    def vendor(self, answer):
        v = Vendor(self.cert, self.key, answer)
        self.vendors.append(v)
        return v

    def start(self, kind, name, keys, env=None):
        path = os.path.join(self.folder, f"{name}.json")
        with open(path, "w") as f:
            json.dump({kind: {"client_options": client_options(self.s, name), **keys}}, f)
        run = harness.Run([kind, path], {**harness.adapter_env(self.s), **(env or {})})
        self.runs.append(run)
        return run

    def names(self):
        return [r["j"].get("n") for r in self.s.snapshot() if "j" in r and "n" in r["j"]]

    def hung_exits_promptly(self, kind, keys_for, secret, env=None):
        """A collector whose vendor never answers is interrupted while its request is in
        flight: it must exit within a few seconds."""
        hung = self.vendor(lambda req, n: None)
        run = self.start(kind, f"{kind}-hung", keys_for(hung), env)
        self.assertTrue(self.s.wait_for(lambda: len(hung.requests()) > 0, 150), run.output())
        time.sleep(0.5)
        begin = time.monotonic()
        harness.interrupt(run.proc)
        self.assertEqual(run.wait(30), 0, run.output()[-3000:])
        self.assertLess(time.monotonic() - begin, 10, "the hung request held the exit")
        self.assertNotIn(secret, run.output())

    def stop(self, run, secret, code=0):
        self.assertIsNone(run.proc.poll(), run.output()[-3000:])
        harness.interrupt(run.proc)
        got = run.wait(90)
        out = run.output()
        if code is not None:
            self.assertEqual(got, code, out[-3000:])
        self.assertNotIn(secret, out)
        self.assertNotIn(harness.INSTALLATION_KEY, out)
        return out

    def test_cato(self):
        secret = "cato-e2e-ap1-k3y-7731"
        markers = []

        def feed(marker, names):
            recs = [{"time": f"2026-03-10T15:2{i}:00Z", "fieldsMap": {"n": n, "i": i}}
                    for i, n in enumerate(names)]
            return {"data": {"eventsFeed": {"marker": marker, "fetchedCount": len(recs),
                                            "accounts": [{"id": "77", "records": recs}]}}}

        def answer(req, n):
            query = json.loads(req["body"])["query"]
            marker = re.search(r'marker:"([^"]*)"', query).group(1)
            markers.append(marker)
            if req["headers"].get("x-api-key") != secret or "accountIDs:[\"77\"]" not in query:
                return 403, JSON, {"errors": [{"message": "denied"}]}
            body = {"": feed("mk-1", ["cato-1", "cato-2"]),
                    "mk-1": feed("mk-2", ["cato-3", "cato-4"])}.get(marker, feed(marker, []))
            return 200, JSON + [("Content-Encoding", "gzip")], gzip.compress(
                json.dumps(body).encode())

        cato = self.vendor(answer)
        keys = lambda v: {"apikey": secret, "accountid": 77,  # noqa: E731
                          "url": v.url + "/api/v1/graphql2", "write_timeout_sec": 1}
        marker_file = os.path.join(self.folder, "config.txt")

        def saved():
            try:
                with open(marker_file) as f:
                    return f.read()
            except OSError:
                return None

        run = self.start("cato", "cato", keys(cato))
        self.assertTrue(self.s.wait_for(lambda: saved() == "mk-1", 60), run.output()[-3000:])
        self.assertEqual(sorted(self.names()), ["cato-1", "cato-2"])
        self.stop(run, secret)

        # The restart sends the saved marker; its answer cannot all be admitted before the
        # interrupt, so the old marker stays.
        self.s.set_withhold(True)
        self.s.set_window(1)
        run = self.start("cato", "cato-2", keys(cato))
        self.assertTrue(self.s.wait_for(lambda: "cato-3" in self.names(), 60),
                        run.output()[-3000:])
        time.sleep(2)
        # Acknowledgements come back only once the shutdown watchdog has let the blocked record
        # go, so that it is never admitted, and the drain then ends at once.
        threading.Timer(12, lambda: self.s.set_withhold(False)).start()
        out = self.stop(run, secret, code=None)
        self.assertIn("stream falling behind", out)
        self.assertEqual(markers[:2], ["", "mk-1"])
        self.assertEqual(saved(), "mk-1")
        self.assertNotIn("cato-4", self.names())

        self.hung_exits_promptly("cato", keys, secret)
        self.assertEqual(self.s.problems, [])

    def test_cylance(self):
        secret = "cylance-e2e-app-s3cret-90af"
        bad_tokens, details = [], []

        def b64(data):
            return base64.urlsafe_b64encode(data).rstrip(b"=").decode()

        def unb64(text):
            return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))

        def verified(jwt):
            """Checks the application's token as the vendor does: signature, claims, times."""
            try:
                head, claims, sig = jwt.split(".")
                want = hmac.new(secret.encode(), f"{head}.{claims}".encode(),
                                hashlib.sha256).digest()
                c = json.loads(unb64(claims))
                return (hmac.compare_digest(unb64(sig), want)
                        and json.loads(unb64(head)) == {"alg": "HS256", "typ": "JWT"}
                        and c["tid"] == "tenant-e2e" and c["sub"] == "app-e2e"
                        and c["exp"] - c["iat"] == 1800 and abs(c["iat"] - time.time()) < 30
                        and "threat:read" in c["scp"] and len(c["jti"]) == 36)
            except (ValueError, KeyError):
                return False

        access = b64(b'{"alg":"HS256"}') + "." + b64(json.dumps(
            {"exp": int(time.time()) + 3600}).encode()) + ".sig"
        now = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(time.time() + 5))
        lists = {"/detections/v2": {"Id": "det-1", "ReceivedTime": now + "Z"},
                 "/threats/v2": {"sha256": "thr-1", "last_found": now},
                 "/memoryprotection/v2": {"device_image_file_event_id": "mem-1",
                                          "created": now}}
        failed_once = []

        def answer(req, n):
            if req["path"] == "/auth/v2/token":
                if not verified(json.loads(req["body"])["auth_token"]):
                    bad_tokens.append(req["body"])
                    return 401, JSON, {"message": "bad token"}
                return 200, JSON, {"access_token": access}
            if req["headers"].get("Authorization") != "Bearer " + access:
                return 401, JSON, {}
            if req["path"] in lists:
                return 200, JSON, {"page_items": [lists[req["path"]]], "page_number": 1,
                                   "total_pages": 1, "page_size": 100}
            details.append(req["path"])
            if req["path"] == "/threats/v2/thr-1" and not failed_once:
                failed_once.append(req)
                return 500, JSON, {"message": "try later"}
            return 200, JSON, {"n": "cy-" + req["path"].split("/")[-2 if "details" in
                                                                  req["path"] else -1]}

        cy = self.vendor(answer)
        keys = lambda v: {"tenant_id": "tenant-e2e", "app_id": "app-e2e",  # noqa: E731
                          "app_secret": secret, "logging_base_url": v.url}
        run = self.start("cylance", "cylance", keys(cy))
        self.hung_exits_promptly("cylance", keys, secret)
        want = {"cy-det-1", "cy-thr-1", "cy-mem-1"}
        self.assertTrue(self.s.wait_for(lambda: set(self.names()) == want, 200),
                        f"{self.names()}\n{run.output()[-3000:]}")
        out = self.stop(run, secret)
        self.assertEqual(bad_tokens, [])
        self.assertEqual(sorted(self.names()), sorted(want))
        kinds = {r["j"]["n"]: (r["j"]["ObjectSource"], r["j"]["ObjectType"])
                 for r in self.s.snapshot() if "j" in r and "n" in r["j"]}
        self.assertEqual(kinds, {"cy-det-1": ("Cylance", "Detection"),
                                 "cy-thr-1": ("Cylance", "Threat"),
                                 "cy-mem-1": ("Cylance", "Memory Protection")})
        self.assertIn("/detections/v2/det-1/details", details)
        self.assertEqual(details.count("/threats/v2/thr-1"), 2)
        self.assertIn("threats details fetch failed: cylance threat api non-200: 500", out)
        self.assertNotIn(access, out)
        self.assertEqual(self.s.problems, [])

    def falcon_cert(self, hosts):
        """A server certificate for the vendor's hosts, from the stand-in's CA that the
        collector trusts through SSL_CERT_FILE."""
        tmp = self.s._tmp
        names = ",".join("DNS:" + h for h in hosts)

        def run(*args):
            subprocess.run(["openssl", *args], cwd=tmp, check=True, capture_output=True)
        run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "falcon.key", "-out", "falcon.csr", "-subj", "/CN=" + hosts[0])
        with open(os.path.join(tmp, "falcon.cnf"), "w") as f:
            f.write(f"subjectAltName={names}\nextendedKeyUsage=serverAuth\n"
                    "basicConstraints=CA:FALSE\n")
        run("x509", "-req", "-in", "falcon.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "falcon.pem", "-days", "2", "-extfile", "falcon.cnf")
        return os.path.join(tmp, "falcon.pem"), os.path.join(tmp, "falcon.key")

    def test_falconcloud(self):
        secret = "falcon-e2e-cl1ent-s3cret-31c"
        us1, us2, feed_host = ("api.crowdstrike.com", "api.us-2.crowdstrike.com",
                               "firehose.us-2.crowdstrike.com")
        cert, key = self.falcon_cert([us1, us2, feed_host])
        seen, feeds, lock = [], {}, threading.Lock()
        hang = threading.Event()
        ended = threading.Event()
        big = 18446744073709551615

        def event(n, pid, cut):
            text = json.dumps({"metadata": {"offset": 1, "eventCreationTime": 1773136800000,
                                            "customerIDString": "cid"},
                               "event": {"DetectName": n, "ProcessId": 0, "Unlisted": n},
                               }).replace('"ProcessId": 0', f'"ProcessId": {pid}')
            return [text[:cut].encode(), text[cut:].encode() + b"\n"]

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode() if length else ""
                url = urllib.parse.urlsplit(self.path)
                host = self.headers.get("Host", "").split(":")[0]
                req = {"host": host, "method": self.command, "path": url.path,
                       "query": urllib.parse.parse_qs(url.query), "body": body,
                       "headers": dict(self.headers.items())}
                with lock:
                    seen.append(req)
                if hang.is_set():
                    ended.wait(60)
                    self.close_connection = True
                    return
                if url.path == "/oauth2/token" and host == us1:
                    return standin.answer(self, 201, {"access_token": "disc-tok"},
                                          JSON + [("X-CS-Region", "US-2")])
                if url.path == "/oauth2/token":
                    return standin.answer(self, 201, {"access_token": "falcon-api-tok",
                                                      "expires_in": 1799}, JSON)
                if url.path == "/oauth2/revoke":
                    return standin.answer(self, 200, {"errors": []}, JSON)
                if url.path == "/sensors/entities/datafeed/v2":
                    streams = [{"dataFeedURL": f"https://{feed_host}/sensors/entities/datafeed/"
                                               f"v1/{p}?appId={req['query']['appId'][0]}",
                                "refreshActiveSessionInterval": 2,
                                "refreshActiveSessionURL": f"https://{us2}/sensors/entities/"
                                                           f"datafeed-actions/v1/{p}",
                                "sessionToken": {"token": f"sess-{p}",
                                                 "expiration": "2026-03-10T10:30:00Z"}}
                               for p in (0, 1)]
                    return standin.answer(self, 200, {"resources": streams, "errors": []}, JSON)
                if url.path.startswith("/sensors/entities/datafeed-actions/v1/"):
                    return standin.answer(self, 200, {"errors": []}, JSON)
                if url.path.startswith("/sensors/entities/datafeed/v1/"):
                    p = int(url.path.rsplit("/", 1)[1])
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Connection", "close")
                    self.end_headers()
                    self.close_connection = True
                    pieces = event(f"fc-{p}", big if p else 12, 40 + p * 17)
                    for piece in pieces:
                        self.wfile.write(piece)
                        self.wfile.flush()
                        time.sleep(0.3)
                    with lock:
                        feeds[p] = self
                    while not ended.wait(0.2):
                        if p == 1 and feeds.get("end"):
                            return  # the stream ends
                    return
                return standin.answer(self, 404, {}, JSON)

            do_GET = _serve
            do_POST = _serve

        server = standin.serve_https(Handler, standin.tls_context(cert, key))
        proxy = ConnectProxy(server.server_address[1])
        env = {"HTTPS_PROXY": proxy.url, "NO_PROXY": "localhost,127.0.0.1"}
        try:
            keys = {"client_id": "falcon-e2e-id", "client_secret": secret,
                    "not_before": "2020-01-01T00:00:00Z"}
            run = self.start("falconcloud", "falconcloud", keys, env)
            names = lambda: sorted(r["j"]["event"]["DetectName"]  # noqa: E731
                                   for r in self.s.snapshot() if "event" in r.get("j", {}))
            self.assertTrue(self.s.wait_for(lambda: names() == ["fc-0", "fc-1"], 60),
                            run.output()[-3000:])

            def refreshed(p):
                return any(r["path"] == f"/sensors/entities/datafeed-actions/v1/{p}"
                           for r in seen)
            self.assertTrue(self.s.wait_for(lambda: refreshed(0) and refreshed(1), 30),
                            run.output()[-3000:])
            feeds["end"] = True  # one stream ends: the collector ends by itself
            code = run.wait(60)
            out = run.output()
            self.assertNotIn(secret, out)
            self.assertNotIn("falcon-api-tok", out)
            self.assertIn("stream error: streaming connection closed", out)
            self.assertEqual(sorted(set(proxy.hosts)), sorted([us1, us2, feed_host]))
            rec = {r["j"]["event"]["DetectName"]: r["j"] for r in self.s.snapshot()
                   if "event" in r.get("j", {})}
            self.assertEqual(rec["fc-1"]["event"]["ProcessId"], big)
            self.assertEqual(rec["fc-1"]["RawMessage"]["event"]["ProcessId"], big)
            self.assertEqual(rec["fc-1"]["RawMessage"]["event"]["Unlisted"], "fc-1")
            self.assertNotIn("Unlisted", rec["fc-1"]["event"])
            by_path = {}
            for r in seen:
                by_path.setdefault((r["host"], r["path"]), []).append(r)
            revoke = by_path[(us2, "/oauth2/revoke")][0]
            self.assertEqual(urllib.parse.parse_qs(revoke["body"]), {"token": ["disc-tok"]})
            self.assertEqual(revoke["headers"]["Authorization"], "Basic " + base64.b64encode(
                f"falcon-e2e-id:{secret}".encode()).decode())
            listing = by_path[(us2, "/sensors/entities/datafeed/v2")][0]
            app = listing["query"]["appId"][0]
            self.assertRegex(app, r"^hvadapter[0-9a-f]{8}$")
            for p in (0, 1):
                r = by_path[(us2, f"/sensors/entities/datafeed-actions/v1/{p}")][0]
                self.assertEqual(r["query"]["appId"], [app])
                self.assertEqual(r["headers"]["Authorization"], "Bearer falcon-api-tok")
                f = by_path[(feed_host, f"/sensors/entities/datafeed/v1/{p}")][0]
                self.assertEqual(f["headers"]["Authorization"], f"Token sess-{p}")
            self.assertIn(code, (0, 1), out[-3000:])

            # A token request that never answers: an interrupt still ends the collector.
            hang.set()
            before = len(seen)
            hung = self.start("falconcloud", "falconcloud-hung", keys, env)
            self.assertTrue(self.s.wait_for(lambda: len(seen) > before, 60), hung.output())
            time.sleep(0.5)
            begin = time.monotonic()
            harness.interrupt(hung.proc)
            self.assertEqual(hung.wait(30), 0, hung.output()[-3000:])
            self.assertLess(time.monotonic() - begin, 10, "the hung request held the exit")
            self.assertNotIn(secret, hung.output())
        finally:
            ended.set()
            proxy.close()
            server.shutdown()
            server.server_close()
        self.assertEqual(self.s.problems, [])


class ConnectProxy:
    """A CONNECT proxy on loopback that tunnels every host to one loopback port, as the
    vendor's hosts must reach the scripted vendor; it records the hosts asked for."""

    def __init__(self, port):
        self.hosts = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        self.target = port
        self.stopping = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._tunnel, args=(conn,), daemon=True).start()

    def _tunnel(self, conn):
        head = b""
        while b"\r\n\r\n" not in head:
            data = conn.recv(4096)
            if not data:
                conn.close()
                return
            head += data
        line = head.split(b"\r\n", 1)[0].decode()
        method, target = line.split(" ")[:2]
        if method != "CONNECT":
            conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            conn.close()
            return
        self.hosts.append(target.rsplit(":", 1)[0])
        up = socket.create_connection(("127.0.0.1", self.target))
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")

        def pipe(a, b):
            try:
                while True:
                    data = a.recv(65536)
                    if not data:
                        break
                    b.sendall(data)
            except OSError:
                pass
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        back = threading.Thread(target=pipe, args=(up, conn), daemon=True)
        back.start()
        pipe(conn, up)
        back.join(10)
        up.close()
        conn.close()

    def close(self):
        self.stopping = True
        self.sock.close()


if __name__ == "__main__":
    unittest.main()
