#!/usr/bin/python3
"""A stand-in for the platform, for tests and the demo; no part of the product.

It serves, on loopback and over TLS with a certificate authority made on the spot:
  - the ingestion websocket (/vrx): it reads the connection header, opens the window with "fl",
    decodes every data frame with the general-purpose msgpack library, acknowledges a flagged
    record at once and anything else after a short quiet;
  - the REST routes the collector uses: the organization's site URLs (GET /v1/orgs/<oid>/url),
    the token exchange (POST /jwt) and the public fetch of a hive record by its GUID
    (POST /v1/hive-public/<hive>/<partition>, form guid and etag: a record whose entity tag is
    the one given comes back without data), and the artifact intake (POST /ingest, the site's
    "artifacts" host), which keeps every part with its hv-* headers.
It records what arrives and can withhold acknowledgements, change the window, pause the client,
order a reconnect, send an error or a bad acknowledgement, cut connections, and put or change a
hive record.

Used in-process (``with Standin() as s: ...``) or as a program: it then prints one JSON line
with its ports and the CA file, serves the same commands over plain HTTP on loopback
(POST /control with a JSON body such as {"cmd": "window", "value": 10}; GET /state;
GET /records?since=N) and, with --record FILE, appends every event to FILE as JSON lines.
"""

import asyncio
import base64
import gzip
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

try:
    import msgpack
    import websockets
except ImportError:  # another interpreter first on PATH: Debian's has the two libraries
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

SITE_KEYS = ["hv", "hv_wss", "edr", "logs", "artifacts", "replay", "live", "hooks", "search",
             "cases", "ai"]
WIRE_KEYS = ["x", "a", "t", "j", "b", "o", "p", "e", "s", "this", "parent", "target", "inv"]
TEXT_KEYS = ["t", "b", "e", "this", "parent", "target", "inv"]
JSON = [("Content-Type", "application/json")]


def make_certificates(folder):
    """A CA and a server certificate for localhost and 127.0.0.1, signed by it."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Stand-in test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
        "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    return os.path.join(folder, "ca.pem")


def tls_context(cert, key):
    """A server's TLS context for the certificate and key files."""
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    return ctx


class _HTTPServer(http.server.ThreadingHTTPServer):
    # Collectors open many connections at once; the default backlog of 5 would have some wait
    # a second for a retried handshake.
    request_queue_size = 256
    on_open = on_end = None

    def get_request(self):
        if self.on_open:
            self.on_open()
        try:
            return super().get_request()
        except BaseException:
            if self.on_end:
                self.on_end()
            raise

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            if self.on_end:
                self.on_end()


def answer(handler, status, body, headers=(), cut=False):
    """Writes a whole answer from a request handler: the status, the headers, a Content-Length
    and the body (text, bytes, or anything else as JSON). A cut answer promises 100 bytes more
    than it sends and then closes the connection, as a server that fails mid-body would."""
    if isinstance(body, str):
        data = body.encode()
    elif isinstance(body, bytes):
        data = body
    else:
        data = json.dumps(body).encode()
    handler.send_response(status)
    for k, v in headers:
        handler.send_header(k, v)
    handler.send_header("Content-Length", str(len(data) + (100 if cut else 0)))
    handler.end_headers()
    handler.wfile.write(data)
    if cut:
        handler.close_connection = True
        handler.connection.shutdown(2)


def serve_https(handler, ctx, on_open=None, on_end=None):
    """Serves the request handler class over TLS on a loopback port, each connection on a
    thread of its own; the port is server.server_address[1], shutdown() and server_close()
    end it. on_open is called as a connection is about to be accepted, on_end once it is
    served (or its accept failed)."""
    server = _HTTPServer(("127.0.0.1", 0), handler)
    server.on_open, server.on_end = on_open, on_end
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def check_frame(raw, msg):
    """The wire rules that a generic decoder would not notice: the key order, texts written as
    strings, and the 9-byte unsigned form of x and s. Returns a complaint or None."""
    if not raw or raw[0] & 0xF0 != 0x80 and raw[0] not in (0xDE, 0xDF):
        return "not a map"
    if raw[1:3] != b"\xa1x" or raw[3] != 0xCF:
        return "x is not first in its 9-byte form"
    keys = list(msg)
    if keys != [k for k in WIRE_KEYS if k in msg]:
        return f"keys out of order: {keys}"
    for k in TEXT_KEYS:
        if k in msg and not isinstance(msg[k], str):
            return f"{k} is not a string"
    if "s" in msg and keys[-1] == "s" and raw[-11:-8] != b"\xa1s\xcf":
        return "s is not in its 9-byte form"
    return None


def text_bytes(v):
    """A text member's bytes exactly as sent; bytes that are no UTF-8 were kept as escapes."""
    return v.encode("utf-8", "surrogateescape") if isinstance(v, str) else v


class Connection:
    def __init__(self, number, ws, header):
        self.number = number
        self.ws = ws
        self.header = header
        self.compressed = bool(header.get("is_compressed"))
        self.last_seq = 0
        self.quiet_task = None


class Standin:
    def __init__(self, window=1000, quiet=0.25, api_key="", record_path=None,
                 keep_records=True):
        self.window = window
        self.keep_records = keep_records  # off for long runs that judge through on_record
        self.quiet = quiet
        self.api_key = api_key  # token exchange refuses other secrets when set
        self.record_path = record_path
        self.lock = threading.Lock()
        self.records = []      # every data frame: dict with conn, x, a, t (bytes), s, ...
        self.headers = []      # every connection header, as decoded JSON
        self.acks = []         # every acknowledgement sent: (conn, seq)
        self.cuts = []         # every cut: (monotonic time, numbers of the connections dropped)
        self.ends = {}         # connection number -> monotonic time it ended, by either side
        self.rest = []         # every REST request: (method, path, form)
        self.artifact_parts = []  # every artifact part: (headers, lower-case names; body)
        self.problems = []     # frames that broke a wire rule
        self.withhold = False
        self.hive = {}         # (hive, partition, guid) -> {"data": ..., "etag": ...}
        self._etags = 0
        self.on_record = None  # optional callback(record), called on the server's thread
        self.on_ack = None     # optional callback(conn, seq)
        self._conns = {}
        self._count = 0
        self._tmp = None
        self._loop = None
        self._thread = None
        self._record_file = None

    # ---- lifecycle -------------------------------------------------------------------------

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self._tmp = tempfile.mkdtemp(prefix="standin-")
        self.ca_file = make_certificates(self._tmp)
        self._ssl = tls_context(os.path.join(self._tmp, "server.pem"),
                                os.path.join(self._tmp, "server.key"))
        if self.record_path:
            self._record_file = open(self.record_path, "a", buffering=1)
        self._start_rest()
        ready = threading.Event()
        self._thread = threading.Thread(target=self._run_loop, args=(ready,), daemon=True)
        self._thread.start()
        ready.wait()

    def stop(self):
        if self._loop:
            asyncio.run_coroutine_threadsafe(self._shutdown(), self._loop).result(10)
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(10)
            self._loop.close()
            self._loop = None
        if self._rest:
            self._rest.shutdown()
            self._rest.server_close()
            self._rest = None
        if self._record_file:
            self._record_file.close()
        shutil.rmtree(self._tmp, ignore_errors=True)

    def _run_loop(self, ready):
        self._loop = asyncio.new_event_loop()
        asyncio.set_event_loop(self._loop)
        self._server = self._loop.run_until_complete(websockets.serve(
            self._serve, "127.0.0.1", 0, ssl=self._ssl, max_size=None, compression=None,
            ping_interval=None))
        self.ws_port = self._server.sockets[0].getsockname()[1]
        ready.set()
        self._loop.run_forever()

    async def _shutdown(self):
        self._server.close()
        for c in list(self._conns.values()):
            c.ws.transport.abort()
        await self._server.wait_closed()

    # ---- what a client of the platform sees -------------------------------------------------

    def env(self, oid="00000000-0000-4000-8000-000000000001"):
        """Environment for the collector: the REST roots and the CA to trust."""
        root = f"https://localhost:{self.rest_port}"
        return {"HV_API_URL": root, "HV_JWT_URL": root + "/jwt", "SSL_CERT_FILE": self.ca_file}

    @property
    def dest_url(self):
        return f"wss://localhost:{self.ws_port}/vrx"

    # ---- commands ---------------------------------------------------------------------------

    def set_window(self, win):
        self.window = win
        self._broadcast({"v": "fl", "win": win})

    def pause(self, seconds):
        self._broadcast({"v": "bo", "dur": seconds})

    def order_reconnect(self):
        self._broadcast({"v": "re"})

    def send_error(self, text):
        self._broadcast({"v": "error", "err": text})

    def bad_ack(self):
        """Acknowledges a number the client never gave; it must warn and go on."""
        self._call(self._bad_ack)

    def cut(self):
        """Drops every connection without a close frame."""
        self._call(self._cut)

    def set_withhold(self, on):
        self.withhold = on
        if not on:
            self._call(self._ack_all)

    def set_record(self, partition, guid, data, hive="external_adapter"):
        """Puts or replaces a hive record; every change gets a new entity tag."""
        with self.lock:
            self._etags += 1
            etag = f"etag-{self._etags}"
            self.hive[(hive, partition, guid)] = {"data": data, "etag": etag}
        return etag

    def hive_fetches(self, hive="external_adapter"):
        """The forms of every public fetch of the hive, in order."""
        with self.lock:
            return [form for method, path, form in self.rest
                    if method == "POST" and path.startswith(f"/v1/hive-public/{hive}/")]

    def _public_record(self, hive, partition, form):
        guid = form.get("guid", [""])[0]
        with self.lock:
            rec = self.hive.get((hive, partition, guid))
        if rec is None:
            return 404, {"error": "RECORD_NOT_FOUND"}
        unchanged = form.get("etag", [None])[0] == rec["etag"]
        return 200, {"data": {} if unchanged else rec["data"],
                     "sys_mtd": {"etag": rec["etag"], "guid": guid, "created_by": "",
                                 "created_at": 0, "last_author": "", "last_mod": 0,
                                 "last_error": "", "last_error_ts": 0},
                     "usr_mtd": {"enabled": True, "expiry": 0, "tags": None, "comment": ""}}

    def command(self, cmd):
        name, value = cmd.get("cmd"), cmd.get("value")
        actions = {
            "window": lambda: self.set_window(int(value)),
            "pause": lambda: self.pause(int(value)),
            "reconnect": self.order_reconnect,
            "error": lambda: self.send_error(str(value)),
            "bad_ack": self.bad_ack,
            "cut": self.cut,
            "withhold": lambda: self.set_withhold(bool(value)),
            "record": lambda: self.set_record(value["partition"], value["guid"], value["data"]),
        }
        if name not in actions:
            raise ValueError(f"unknown command {name!r}")
        actions[name]()

    # ---- reading the record -----------------------------------------------------------------

    def snapshot(self):
        with self.lock:
            return list(self.records)

    def count(self):
        with self.lock:
            return len(self.records)

    def artifacts(self):
        """The uploaded artifacts in order of their first part, each with its hv-* tags, the
        credentials it came with and its data: the parts joined by their numbers, "done" last."""
        with self.lock:
            parts = list(self.artifact_parts)
        out = {}
        for headers, body in parts:
            pid = headers.get("hv-payload-id", "")
            art = out.setdefault(pid, {
                "payload_id": pid, "hint": headers.get("hv-hint"),
                "source": headers.get("hv-source"),
                "retention_days": headers.get("hv-retention-days"),
                "path": (base64.b64decode(headers["hv-path"]).decode("utf-8", "surrogateescape")
                         if "hv-path" in headers else None),
                "authorization": headers.get("authorization"), "parts": []})
            part = headers.get("hv-part")
            order = float("inf") if part == "done" else int(part) if part else 0
            art["parts"].append((order, body))
        for art in out.values():
            art["data"] = b"".join(b for _, b in sorted(art.pop("parts"), key=lambda p: p[0]))
        return list(out.values())

    def connections(self):
        with self.lock:
            return len(self.headers)

    def live_connections(self):
        """The numbers of the connections open now."""
        async def live():
            return sorted(self._conns)
        return asyncio.run_coroutine_threadsafe(live(), self._loop).result(10)

    def wait_for(self, predicate, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if predicate():
                return True
            time.sleep(0.02)
        return predicate()

    # ---- websocket side ---------------------------------------------------------------------

    def _call(self, fn):
        asyncio.run_coroutine_threadsafe(fn(), self._loop).result(10)

    def _broadcast(self, msg):
        async def send():
            for c in list(self._conns.values()):
                await self._send(c, msg)
        self._call(send)

    async def _send(self, conn, msg):
        try:
            await conn.ws.send(json.dumps(msg))
        except websockets.ConnectionClosed:
            pass

    async def _cut(self):
        with self.lock:
            self.cuts.append((time.monotonic(), sorted(self._conns)))
        self._log({"ev": "cut", "conns": sorted(self._conns)})
        for c in list(self._conns.values()):
            c.ws.transport.abort()

    async def _bad_ack(self):
        for c in list(self._conns.values()):
            await self._send(c, {"v": "ack", "x": c.last_seq + 1_000_000})

    async def _ack_all(self):
        for c in list(self._conns.values()):
            await self._ack(c)

    async def _ack(self, conn):
        if conn.last_seq == 0 or self.withhold:
            return
        await self._send(conn, {"v": "ack", "x": conn.last_seq})
        with self.lock:
            self.acks.append((conn.number, conn.last_seq))
        self._log({"ev": "ack", "conn": conn.number, "x": conn.last_seq})
        if self.on_ack:
            self.on_ack(conn.number, conn.last_seq)

    async def _ack_after_quiet(self, conn):
        await asyncio.sleep(self.quiet)
        conn.quiet_task = None
        await self._ack(conn)

    async def _serve(self, ws, path):
        if path != "/vrx":
            await ws.close(1008, "unknown path")
            return
        try:
            first = await asyncio.wait_for(ws.recv(), 30)
        except (asyncio.TimeoutError, websockets.ConnectionClosed):
            return
        if not isinstance(first, str) or not first.endswith("\n"):
            self._problem("header is not one JSON text frame ending in a line feed")
            return
        header = json.loads(first)
        with self.lock:
            self._count += 1
            conn = Connection(self._count, ws, header)
            self.headers.append(header)
        self._conns[conn.number] = conn
        self._log({"ev": "header", "conn": conn.number, "header": header})
        try:
            await ws.send(json.dumps({"v": "fl", "win": self.window}))
            async for frame in ws:
                await self._frame(conn, frame)
        except websockets.ConnectionClosed:
            pass
        finally:
            del self._conns[conn.number]
            with self.lock:
                self.ends[conn.number] = time.monotonic()
            if conn.quiet_task:
                conn.quiet_task.cancel()

    async def _frame(self, conn, frame):
        if isinstance(frame, str):
            self._problem(f"text frame after the header: {frame[:80]!r}")
            return
        raw = gzip.decompress(frame) if conn.compressed else frame
        msg = msgpack.unpackb(raw, raw=False, unicode_errors="surrogateescape",
                              strict_map_key=False)
        complaint = check_frame(raw, msg)
        if complaint:
            self._problem(complaint)
        rec = {"conn": conn.number, "x": msg["x"], "a": bool(msg.get("a", False)),
               "t": text_bytes(msg.get("t", "")), "s": msg.get("s", 0)}
        if "j" in msg:
            rec["j"] = msg["j"]
        if "e" in msg:
            rec["e"] = text_bytes(msg["e"])
        for k in ("o", "p"):  # bundles, plain and gzip-compressed
            if k in msg:
                rec[k] = msg[k]
        conn.last_seq = rec["x"]
        if self.keep_records:
            with self.lock:
                self.records.append(rec)
        self._log({"ev": "data", "conn": conn.number, "x": rec["x"], "a": rec["a"],
                   "t": base64.b64encode(rec["t"]).decode(), "s": rec["s"]})
        if self.on_record:
            self.on_record(rec)
        if conn.quiet_task:
            conn.quiet_task.cancel()
            conn.quiet_task = None
        if rec["a"]:
            await self._ack(conn)
        else:
            conn.quiet_task = asyncio.ensure_future(self._ack_after_quiet(conn))

    def _problem(self, text):
        with self.lock:
            self.problems.append(text)
        self._log({"ev": "problem", "text": text})

    def _log(self, event):
        if self._record_file:
            self._record_file.write(json.dumps(event, default=repr) + "\n")

    # ---- REST side --------------------------------------------------------------------------

    def _start_rest(self):
        standin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _reply(self, status, body):
                answer(self, status, json.dumps(body), JSON)

            def do_GET(self):
                parts = urllib.parse.urlsplit(self.path).path.strip("/").split("/")
                standin._rest_log("GET", self.path, {})
                if len(parts) == 4 and parts[:2] == ["v1", "orgs"] and parts[3] == "url":
                    urls = {k: "" for k in SITE_KEYS}
                    urls["hv_wss"] = f"localhost:{standin.ws_port}"
                    urls["hv"] = f"localhost:{standin.rest_port}"
                    urls["artifacts"] = f"localhost:{standin.rest_port}"
                    self._reply(200, {"url": urls, "certs": {}, "site_name": "standin"})
                else:
                    self._reply(404, {"error": "not found"})

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                if urllib.parse.urlsplit(self.path).path == "/ingest":
                    body = self.rfile.read(length)
                    headers = {k.lower(): v for k, v in self.headers.items()}
                    standin._rest_log("POST", self.path, {})
                    with standin.lock:
                        standin.artifact_parts.append((headers, body))
                    self._reply(200, {})
                    return
                form = urllib.parse.parse_qs(self.rfile.read(length).decode())
                standin._rest_log("POST", self.path, form)
                secret = form.get("secret", [""])[0]
                parts = urllib.parse.urlsplit(self.path).path.strip("/").split("/")
                if len(parts) == 4 and parts[:2] == ["v1", "hive-public"]:
                    hive, partition = (urllib.parse.unquote(p) for p in parts[2:])
                    self._reply(*standin._public_record(hive, partition, form))
                elif self.path != "/jwt":
                    self._reply(404, {"error": "not found"})
                elif not secret or (standin.api_key and secret != standin.api_key):
                    self._reply(401, {"error": "bad secret"})
                else:
                    self._reply(200, {"jwt": "standin-token"})

        self._rest = serve_https(Handler, self._ssl)
        self.rest_port = self._rest.server_address[1]

    def _rest_log(self, method, path, form):
        # The token exchange's secret is never recorded.
        shown = {k: v for k, v in form.items() if k != "secret"}
        with self.lock:
            self.rest.append((method, path, shown))
        self._log({"ev": "rest", "method": method, "path": path, "form": shown})


def serve_control(standin):
    """Plain HTTP on loopback for a stand-in run as a program."""
    class Control(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def _reply(self, status, body):
            answer(self, status, json.dumps(body, default=repr), JSON)

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            if url.path == "/state":
                with standin.lock:
                    body = {"records": len(standin.records), "connections": len(standin.headers),
                            "headers": standin.headers, "acks": standin.acks[-1:],
                            "problems": standin.problems, "rest": standin.rest}
                self._reply(200, body)
            elif url.path == "/records":
                since = int(urllib.parse.parse_qs(url.query).get("since", ["0"])[0])
                recs = [dict(r, t=base64.b64encode(r["t"]).decode())
                        for r in standin.snapshot()[since:]]
                self._reply(200, recs)
            else:
                self._reply(404, {"error": "not found"})

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            try:
                standin.command(json.loads(self.rfile.read(length) or b"{}"))
                self._reply(200, {"ok": True})
            except (ValueError, KeyError) as e:
                self._reply(400, {"error": str(e)})

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Control)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    import argparse
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--window", type=int, default=1000)
    p.add_argument("--quiet", type=float, default=0.25, help="seconds before an unflagged ack")
    p.add_argument("--api-key", default="")
    p.add_argument("--record", help="append every event to this file as JSON lines")
    args = p.parse_args()
    with Standin(window=args.window, quiet=args.quiet, api_key=args.api_key,
                 record_path=args.record) as s:
        control = serve_control(s)
        print(json.dumps({"ws_port": s.ws_port, "rest_port": s.rest_port,
                          "control_port": control.server_address[1], "ca_file": s.ca_file,
                          "dest_url": s.dest_url}), flush=True)
        try:
            sys.stdin.read()  # runs until its standard input closes
        except KeyboardInterrupt:
            pass
        control.shutdown()


if __name__ == "__main__":
    main()
