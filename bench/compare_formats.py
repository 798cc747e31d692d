#!/usr/bin/python3
"""Throughput and memory of the collector on structured records, beside a program that does
only the format's own work on the same input, in one run:

- JSON pages: pages of 1,000 records of 1 KB served over HTTPS on loopback by a scripted
  vendor to the real "bitwarden" adapter, shipped to the sink; beside it the same pages parsed
  alone by the JSON reader the adapter uses (bench/parse_pages).
- evtx: the real "evtx" adapter on a log made of the chunks of a real System log repeated,
  shipped to the sink; beside it `evtxexport -f xml` on the same file.
- Parquet: the real "file" adapter with `backfill` on a Parquet file of log-like rows, shipped
  to the sink one record per row; beside it DuckDB on one thread writing the same rows as JSON
  lines.

Each runs at two sizes, the second ten times the first, so that the cost per record can be
compared across sizes. The collector is timed from its start (for the vendor, from the first
page request) to the sink's last record; evtxexport and the parser are timed as whole
processes; DuckDB's time and CPU are those of its conversion alone (its peak memory includes
Node.js). Every contender's CPU time and peak resident set are its own, taken by bench/launch.
Contenders alternate run by run, and the table shows medians.

    compare_formats.py --build build/release [--quick] [--runs N]
"""

import argparse
import http.server
import json
import os
import shutil
import signal
import ssl
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from compare import OID, Sink, make_certificates  # noqa: E402

CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
                     "halvora-adapter")
NODE_MODULES = os.path.join(CACHE, "npm", "node_modules")
DATA = os.environ.get("ADAPTER_TEST_DATA") or os.path.join(os.path.dirname(HERE), "..",
                                                           "shared", "data")
SYSTEM_EVTX = os.path.join(DATA, "evtx", "System.evtx")
PAGE_RECORDS = 1000
# The vendor holds a page request for at most this long (the adapter gives up after 30 s).
HOLD_SECONDS = 25


class Measured:
    """A contender's process, started through bench/launch so that its CPU time and peak memory
    are its own and not partly its parent's; finish() reaps it with them."""

    def __init__(self, ctx, cmd, env=None, stdout=None):
        fd, self.report = tempfile.mkstemp(dir=ctx.dir, prefix="usage-")
        os.close(fd)
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([ctx.tool("launch"), self.report, *cmd], env=env,
                                     stdin=subprocess.DEVNULL, stdout=stdout or self.log,
                                     stderr=self.log if stdout else subprocess.STDOUT)

    def finish(self, sig=None, timeout=120):
        if sig is not None and self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise RuntimeError(f"{self.proc.args[2]} did not end within {timeout}s:\n"
                               + self.output()[-2000:])
        with open(self.report) as f:
            usage = json.load(f)
        os.remove(self.report)
        return usage

    def kill(self):
        """Ends the launcher and its child: SIGTERM first (passed on), then SIGKILL to both."""
        self.proc.terminate()
        try:
            self.proc.wait(10)
            return
        except subprocess.TimeoutExpired:
            pass
        pid = self.proc.pid
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                for child in f.read().split():
                    os.kill(int(child), signal.SIGKILL)
        except OSError:
            pass
        self.proc.kill()
        self.proc.wait()

    def output(self):
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")


# ---- the work ---------------------------------------------------------------------------------

def vendor_record(i):
    """An audit event of about 1 KB, as a vendor's API would return it."""
    r = {"object": "event", "type": 1000 + i % 70,
         "itemId": "3767a302-8208-4dc6-b842-030428a1cfad", "collectionId": None,
         "groupId": None, "policyId": None, "memberId": "e68b8629-85eb-4929-92c0-b84464976ba4",
         "actingUserId": "a2549f79-a71f-4eb9-9234-eb7247333f94", "installationId": None,
         "date": "2026-12-29T07:%02d:%02d.%06dZ" % (i // 60 % 60, i % 60, i * 7919 % 1000000),
         "device": i % 24, "ipAddress": "203.0.113.%d" % (i % 250), "secretId": None,
         "projectId": None, "serviceAccountId": None,
         "details": {"userAgent": "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
                                  "(KHTML, like Gecko) Chrome/131.0 Safari/537.36",
                     "location": "Zürich, CH", "path": "C:\\Users\\ann\\Vault\\export-%d.json" % i,
                     "size": i * 31, "ratio": (i % 1000) / 7.0,
                     "tags": ["vault", "export", "zone-%d" % (i % 3)]},
         "note": 'Item "Payroll %d" was exported by ann@contoso.example' % i}
    pad = 1000 - len(json.dumps(r, separators=(",", ":"), ensure_ascii=False).encode())
    if pad > 20:
        r["extra"] = "x" * (pad - 12)
    return r


def page_body():
    """The records of one page, as the text between the brackets of its "data"."""
    return ",".join(json.dumps(vendor_record(i), separators=(",", ":"), ensure_ascii=False)
                    for i in range(PAGE_RECORDS)).encode()


def page(body, token):
    nxt = json.dumps(token).encode() if token else b"null"
    return b'{"data":[' + body + b'],"continuationToken":' + nxt + b"}"


def write_evtx(path, repeats):
    """The chunks of the real System log, repeated; the header counts them all."""
    with open(SYSTEM_EVTX, "rb") as f:
        src = f.read()
    header = bytearray(src[:4096])
    chunks = struct.unpack_from("<H", header, 42)[0]
    body = src[4096:4096 + chunks * 65536]
    struct.pack_into("<Q", header, 16, chunks * repeats - 1)  # the last chunk's number
    struct.pack_into("<H", header, 42, chunks * repeats)
    struct.pack_into("<I", header, 124, zlib.crc32(bytes(header[:120])))
    with open(path, "wb") as f:
        f.write(header)
        for _ in range(repeats):
            f.write(body)


def evtx_records(repeats):
    return 5009 * repeats


def duckdb(ctx, *sql):
    """Runs the statements in DuckDB on one thread: the last one's seconds and CPU seconds,
    and the process's peak memory."""
    c = Measured(ctx, ["node", os.path.join(HERE, "duckdb_run.js"), *sql],
                 env=dict(os.environ, NODE_PATH=NODE_MODULES))
    usage = c.finish(timeout=600)
    if usage["exit"] != 0:
        raise RuntimeError("DuckDB failed: " + c.output()[-2000:])
    timing = json.loads(c.output().strip().splitlines()[-1])
    return timing, usage


def write_parquet(ctx, path, rows):
    """Log-like rows: a time, names, numbers, a text that is often null, a message, a list."""
    duckdb(ctx,
        "COPY (SELECT TIMESTAMP '2026-01-01' + INTERVAL (i * 37) MILLISECOND AS ts, "
        "'web-' || (i % 12) AS host, (200 + (i % 5) * 100)::INTEGER AS status, "
        "i * 7919 % 100000 AS bytes, (i % 1000) / 7.0 AS latency_ms, "
        "CASE WHEN i % 3 = 0 THEN NULL ELSE 'user' || (i % 977) END AS user_name, "
        "'GET /api/v1/items/' || (i * 31) || ' from 10.0.' || (i % 256) || '.' || (i % 199) "
        "AS message, ['tag' || (i % 4), 'zone-' || (i % 3)] AS tags "
        f"FROM range({rows}) t(i)) TO '{path}' (FORMAT parquet, COMPRESSION snappy)")


# ---- the scripted vendor ----------------------------------------------------------------------

class Vendor:
    """Bitwarden's token endpoint and event pages over HTTPS. Every adapter signs in with its
    own client id and so gets its own token; the vendor holds an adapter's first page request
    until that adapter's turn comes, so that adapters started together (each waits 30 seconds
    before its first poll) are measured one at a time."""

    def __init__(self, ctx, body, pages_by_client):
        self.body = body
        self.pages = pages_by_client  # client id -> pages to serve
        self.turn = None
        self.started = {}  # client id -> wall ns when its first page was served
        self.cond = threading.Condition()
        vendor = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # Otherwise the end of each page waits for the client's delayed acknowledgement.
            disable_nagle_algorithm = True

            def log_message(self, *args):
                pass

            def _send(self, status, data):
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                form = self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode()
                fields = dict(kv.split("=", 1) for kv in form.split("&") if "=" in kv)
                token = "tok-" + fields.get("client_id", "")
                self._send(200, json.dumps({"access_token": token, "expires_in": 3600}).encode())

            def do_GET(self):
                client = self.headers.get("Authorization", "").removeprefix("Bearer tok-")
                query = self.path.partition("?")[2]
                cursor = [kv.split("=", 1)[1] for kv in query.split("&")
                          if kv.startswith("continuationToken=")]
                if not cursor and not vendor.wait_turn(client):
                    self._send(503, b'{"error":"not your turn"}')
                    return
                n = int(cursor[0][1:]) if cursor else 0
                last = n + 1 >= vendor.pages.get(client, 0)
                self._send(200, page(vendor.body, None if last else f"c{n + 1}"))

        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(ctx.cert, ctx.key)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.socket = tls.wrap_socket(self.server.socket, server_side=True)
        self.url = f"https://localhost:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def wait_turn(self, client):
        with self.cond:
            ok = self.cond.wait_for(lambda: self.turn == client, HOLD_SECONDS)
            if ok:
                self.started[client] = time.time_ns()
            return ok

    def give_turn(self, client):
        with self.cond:
            self.turn = client
            self.cond.notify_all()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# ---- the contenders ---------------------------------------------------------------------------

class Context:
    def __init__(self, args, work_dir):
        self.args = args
        self.dir = work_dir
        make_certificates(work_dir)
        self.ca = os.path.join(work_dir, "ca.pem")
        self.cert = os.path.join(work_dir, "server.pem")
        self.key = os.path.join(work_dir, "server.key")

    def tool(self, name):
        return os.path.join(self.args.build, "bench", name)

    def adapter(self):
        return os.path.join(self.args.build, "adapter")

    def adapter_env(self):
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
        env["SSL_CERT_FILE"] = self.ca
        return env

    def client_params(self, sink, platform, seed="bench"):
        return [f"client_options.identity.oid={OID}",
                "client_options.identity.installation_key=bench-installation-key",
                f"client_options.platform={platform}", f"client_options.sensor_seed_key={seed}",
                "client_options.hostname=bench-host", f"client_options.dest_url={sink.url}"]


def figures(records, seconds, usage):
    return {"rate": records / max(seconds, 1e-9), "cpu_us": usage["cpu"] * 1e6 / records,
            "rss_mib": usage["rss_kib"] / 1024}


def checked(counts, expect, what):
    if counts["records"] < expect:
        raise RuntimeError(f"{what}: the sink counted {counts['records']} of {expect} records")
    return counts


def run_parse(ctx, page_file, pages):
    start = time.monotonic()
    c = Measured(ctx, [ctx.tool("parse_pages"), page_file, str(pages)])
    usage = c.finish(timeout=600)
    seconds = time.monotonic() - start
    got = c.output().strip()
    if usage["exit"] != 0 or got != str(pages * PAGE_RECORDS):
        raise RuntimeError("parse_pages failed: " + got[-2000:])
    return figures(pages * PAGE_RECORDS, seconds, usage)


def run_vendor(ctx, page_file, sizes, between):
    """One bitwarden adapter for each entry of sizes (pages), all started at once and measured
    one after the other; `between` runs while they wait for their first poll. Returns the
    figures of each, in order."""
    clients = [f"bench.{i}" for i in range(len(sizes))]
    with open(page_file, "rb") as f:
        text = f.read()
    body = text[len(b'{"data":['):text.rindex(b"]")]
    vendor = Vendor(ctx, body, dict(zip(clients, sizes)))
    runs = []
    try:
        for client, pages in zip(clients, sizes):
            sink = Sink(ctx, "ws", pages * PAGE_RECORDS, 10000)
            child = Measured(ctx, [ctx.adapter(), "bitwarden",
                           *ctx.client_params(sink, "json", f"bench-{client}"),
                           f"client_id={client}", "client_secret=bench-secret",
                           f"token_endpoint_url={vendor.url}/connect/token",
                           f"events_base_url={vendor.url}"], env=ctx.adapter_env())
            runs.append((client, pages, sink, child))
        between()
        out = []
        for client, pages, sink, child in runs:
            vendor.give_turn(client)
            try:
                counts = checked(sink.result(timeout=600), pages * PAGE_RECORDS, "bitwarden")
            finally:
                usage = child.finish(signal.SIGINT)
            seconds = (counts["done_ns"] - vendor.started[client]) / 1e9
            out.append(figures(pages * PAGE_RECORDS, seconds, usage))
        return out
    finally:
        for _, _, sink, child in runs:
            if child.proc.poll() is None:
                child.finish(signal.SIGINT)
            if sink.proc.poll() is None:
                sink.stop()
        vendor.close()


def run_evtx(ctx, path, records):
    sink = Sink(ctx, "ws", records, 10000)
    start = time.time_ns()
    c = Measured(ctx, [ctx.adapter(), "evtx", *ctx.client_params(sink, "json"), f"file_path={path}"],
              env=ctx.adapter_env())
    try:
        counts = checked(sink.result(timeout=600), records, "evtx")
    finally:
        # After its last acknowledgement the collector exits by itself.
        usage = c.finish(timeout=120)
    return figures(records, (counts["done_ns"] - start) / 1e9, usage)


def run_evtxexport(ctx, path, records):
    start = time.monotonic()
    with open(os.devnull, "wb") as null:
        c = Measured(ctx, ["evtxexport", "-f", "xml", path], stdout=null)
        usage = c.finish(timeout=600)
    seconds = time.monotonic() - start
    if usage["exit"] != 0:
        raise RuntimeError("evtxexport failed: " + c.output()[-2000:])
    return figures(records, seconds, usage)


def run_parquet(ctx, path, rows):
    sink = Sink(ctx, "ws", rows, 10000)
    start = time.time_ns()
    c = Measured(ctx, [ctx.adapter(), "file", *ctx.client_params(sink, "json"), f"file_path={path}",
               "backfill=true"], env=ctx.adapter_env())
    try:
        counts = checked(sink.result(timeout=600), rows, "file")
    finally:
        usage = c.finish(signal.SIGINT)
    return figures(rows, (counts["done_ns"] - start) / 1e9, usage)


def run_duckdb(ctx, path, rows):
    out = os.path.join(ctx.dir, "duckdb.json")
    timing, usage = duckdb(ctx, f"COPY (SELECT * FROM read_parquet('{path}')) TO '{out}' "
                           "(FORMAT json)")
    lines = 0
    with open(out, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            lines += chunk.count(b"\n")
    os.remove(out)
    if lines != rows:
        raise RuntimeError(f"DuckDB wrote {lines} of {rows} rows")
    return figures(rows, timing["seconds"], {"cpu": timing["cpu"], "rss_kib": usage["rss_kib"]})


# ---- the table --------------------------------------------------------------------------------

def median(runs):
    return {k: statistics.median(r[k] for r in runs) for k in runs[0]}


def print_table(rows):
    """rows: (work, [(contender, figures)], (ratio text) or None)."""
    print(f"{'work':<34} {'contender':<28} {'records/s':>11} {'CPU us/rec':>11} {'peak MiB':>9}")
    for work, contenders, note in rows:
        for i, (name, f) in enumerate(contenders):
            print(f"{work if i == 0 else '':<34} {name:<28} {f['rate']:>11,.0f} "
                  f"{f['cpu_us']:>11.2f} {f['rss_mib']:>9.0f}")
        if note:
            print(f"{'':<34} {note}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build", "release"))
    ap.add_argument("--quick", action="store_true", help="a smoke run: small inputs, one run")
    ap.add_argument("--runs", type=int, default=0, help="runs of each contender (default 3)")
    args = ap.parse_args()
    runs = args.runs or (1 if args.quick else 3)
    scale = 10 if args.quick else 1
    pages = 50 // scale  # of 1,000 records
    repeats = 10 // scale  # of the 5,009 records of the System log
    rows = 500000 // scale

    missing = [what for what, ok in [
        ("evtxexport (libevtx-utils)", shutil.which("evtxexport")),
        ("node", shutil.which("node")),
        ("DuckDB for Node.js (scripts/duckdb-node)",
         os.path.isdir(os.path.join(NODE_MODULES, "@duckdb", "node-api"))),
        (SYSTEM_EVTX, os.path.exists(SYSTEM_EVTX))] if not ok]
    if missing:
        sys.exit("compare_formats: missing " + ", ".join(missing))

    work_dir = tempfile.mkdtemp(prefix="bench-formats-")
    try:
        ctx = Context(args, work_dir)
        page_file = os.path.join(work_dir, "page.json")
        with open(page_file, "wb") as f:
            f.write(page(page_body(), "c1"))
        evtx_files = {}
        for n in (repeats, repeats * 10):
            evtx_files[n] = os.path.join(work_dir, f"System-x{n}.evtx")
            write_evtx(evtx_files[n], n)
        parquet_files = {}
        for n in (rows, rows * 10):
            parquet_files[n] = os.path.join(work_dir, f"logs-{n}.parquet")
            write_parquet(ctx, parquet_files[n], n)

        results = {}

        def add(key, figs):
            results.setdefault(key, []).append(figs)

        # The parser runs while the adapters wait for their first poll.
        def parse_all():
            for _ in range(runs):
                for n in (pages, pages * 10):
                    add(("pages", n, "parse"), run_parse(ctx, page_file, n))

        sizes = [pages] * runs + [pages * 10] * runs
        for n, figs in zip(sizes, run_vendor(ctx, page_file, sizes, parse_all)):
            add(("pages", n, "adapter"), figs)
        for _ in range(runs):
            for n, path in evtx_files.items():
                add(("evtx", n, "peer"), run_evtxexport(ctx, path, evtx_records(n)))
                add(("evtx", n, "adapter"), run_evtx(ctx, path, evtx_records(n)))
            for n, path in parquet_files.items():
                add(("parquet", n, "peer"), run_duckdb(ctx, path, n))
                add(("parquet", n, "adapter"), run_parquet(ctx, path, n))
    finally:
        shutil.rmtree(work_dir, ignore_errors=True)

    m = {k: median(v) for k, v in results.items()}
    table = []
    scaling = []
    for kind, small, peer, ours, reach, reach_text in [
            ("pages", pages, ("pages parsed alone", "parse"), ("bitwarden, pages to sink", "adapter"),
             1 / 3, "1/3"),
            ("evtx", repeats, ("evtxexport -f xml", "peer"), ("evtx to sink", "adapter"), 5, "5"),
            ("parquet", rows, ("DuckDB, one thread", "peer"), ("file to sink", "adapter"), 0.5,
             "1/2")]:
        for n in (small, small * 10):
            count = {"pages": n * PAGE_RECORDS, "evtx": evtx_records(n), "parquet": n}[kind]
            label = {"pages": f"JSON pages, {count:,} x 1 KB", "evtx": f"evtx, {count:,} records",
                     "parquet": f"Parquet, {count:,} rows"}[kind]
            p, o = m[(kind, n, peer[1])], m[(kind, n, ours[1])]
            ratio = o["rate"] / p["rate"]
            verdict = "reached" if ratio >= reach else "NOT reached"
            table.append((label, [(peer[0], p), (ours[0], o)],
                          f"rate ratio {ratio:.2f} (reach: {reach_text} or more): {verdict}"))
        a, b = m[(kind, small, ours[1])], m[(kind, small * 10, ours[1])]
        scaling.append((ours[0], a["rate"] / b["rate"], b["cpu_us"] / a["cpu_us"]))

    load = os.getloadavg()
    print(f"\nFormats: medians of {runs} run(s); load average {load[0]:.1f} {load[1]:.1f} "
          f"{load[2]:.1f} on {os.cpu_count()} cores")
    if args.quick:
        print("(a smoke run: start-up weighs on such small inputs, so only a full run's verdicts "
              "count)")
    print_table(table)
    print("\nten times the records, cost per record against the smaller run "
          "(reach: within 1.20):")
    for name, time_ratio, cpu_ratio in scaling:
        ok = "reached" if max(time_ratio, cpu_ratio) <= 1.2 else "NOT reached"
        print(f"  {name:<28} time {time_ratio:.2f}  CPU {cpu_ratio:.2f}: {ok}")


if __name__ == "__main__":
    main()
