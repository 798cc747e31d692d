#!/usr/bin/python3
"""Pub/Sub messages a second through the real "pubsub" adapter, beside the bare transfer of the
same bytes, in one run.

The work: N messages whose data are the 200-byte lines of bench/compare.py, served by a
loopback Pub/Sub (pull, acknowledge, modifyAckDeadline over REST, reached through
PUBSUB_EMULATOR_HOST) and shipped by the adapter to the sink, which acknowledges what it reads
(window 10,000); a message counts once the sink has its record, and the run is complete once
Pub/Sub has every acknowledgement. Beside it: the same lines written through one TLS connection
(bench/tls_send), and the Pub/Sub stand-in emptied by a client that only pulls and acknowledges
(its own ceiling, so that the adapter's figure can be read against it). Rates are timed by the
sink (the stand-in's by the client); CPU time and peak memory are the contender's own, taken by
bench/launch. Contenders alternate run by run, and the table shows medians.

    compare_pubsub.py --build build/release [--quick] [--runs N] [--messages N]
"""

import argparse
import base64
import http.client
import http.server
import json
import os
import shutil
import signal
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from compare import Sink, write_lines  # noqa: E402
from compare_formats import Context, Measured, figures  # noqa: E402

SUB = "/v1/projects/bench/subscriptions/bench"


class PubSub:
    """A subscription of the given lines, each pulled once; acknowledgements are counted."""

    def __init__(self, lines):
        self.fragments = [b'{"ackId":"a%d","message":{"data":"%s"}}'
                          % (i, base64.b64encode(line)) for i, line in enumerate(lines)]
        self.next = 0
        self.acked = 0
        self.lock = threading.Lock()
        self.all_acked = threading.Event()
        pubsub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            disable_nagle_algorithm = True

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                verb = self.path.rpartition(":")[2]
                out = b"{}"
                if verb == "pull":
                    n = json.loads(body).get("maxMessages", 1)
                    n = min(n, 1000)  # the service's limit of one pull
                    with pubsub.lock:
                        got = pubsub.fragments[pubsub.next:pubsub.next + n]
                        pubsub.next += len(got)
                    if got:
                        out = b'{"receivedMessages":[' + b",".join(got) + b"]}"
                    else:
                        time.sleep(0.05)
                elif verb == "acknowledge":
                    n = body.count(b'"a')  # every id is "a<number>": no need to parse them
                    with pubsub.lock:
                        pubsub.acked += n
                        if pubsub.acked >= len(pubsub.fragments):
                            pubsub.all_acked.set()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(out)))
                self.end_headers()
                self.wfile.write(out)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        # A collector that shuts down cuts its connections; that is no failure to print.
        self.server.handle_error = lambda request, address: None
        self.host = f"127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def read_lines(path):
    with open(path, "rb") as f:
        return [line.rstrip(b"\n") for line in f]


def run_bare(ctx, path, n):
    sink = Sink(ctx, "lines", n)
    c = Measured(ctx, [ctx.tool("tls_send"), "--ca", ctx.ca, "--port", str(sink.port), path])
    usage = c.finish(timeout=300)
    if usage["exit"] != 0:
        raise RuntimeError("tls_send failed: " + c.output())
    counts = sink.result()
    if counts["records"] < n:
        raise RuntimeError(f"bare: the sink counted {counts['records']} of {n} lines")
    return figures(n, counts["seconds"], usage)


def run_adapter(ctx, lines):
    n = len(lines)
    pubsub = PubSub(lines)
    sink = Sink(ctx, "ws", n, 10000)
    env = ctx.adapter_env()
    env["PUBSUB_EMULATOR_HOST"] = pubsub.host
    c = Measured(ctx, [ctx.adapter(), "pubsub", *ctx.client_params(sink, "text"),
                       "project_name=bench", "sub_name=bench", "service_account_creds=-"],
                 env=env)
    try:
        counts = sink.result(timeout=600)
        if counts["records"] < n:
            raise RuntimeError(f"pubsub: the sink counted {counts['records']} of {n}:\n"
                               + c.output()[-2000:])
        if not pubsub.all_acked.wait(60):
            raise RuntimeError(f"pubsub: {pubsub.acked} of {n} acknowledged to Pub/Sub")
    finally:
        usage = c.finish(signal.SIGINT)
        pubsub.close()
    return figures(n, counts["seconds"], usage)


def run_standin(lines):
    """The stand-in emptied by a bare client: pulls of 1,000 and one acknowledgement each."""
    n = len(lines)
    pubsub = PubSub(lines)
    host, port = pubsub.host.split(":")
    conn = http.client.HTTPConnection(host, int(port))
    start, cpu = time.monotonic(), time.process_time()
    got = 0
    try:
        while got < n:
            conn.request("POST", SUB + ":pull", json.dumps({"maxMessages": 1000}))
            msgs = json.loads(conn.getresponse().read()).get("receivedMessages", [])
            got += len(msgs)
            ids = [m["ackId"] for m in msgs]
            conn.request("POST", SUB + ":acknowledge", json.dumps({"ackIds": ids}))
            conn.getresponse().read()
    finally:
        conn.close()
        pubsub.close()
    seconds = time.monotonic() - start
    # The client's CPU only: the server shares the process.
    return {"rate": n / seconds, "cpu_us": (time.process_time() - cpu) * 1e6 / n,
            "rss_mib": float("nan")}


def median(runs):
    return {k: statistics.median(r[k] for r in runs) for k in runs[0]}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build", "release"))
    ap.add_argument("--quick", action="store_true", help="a smoke run: fewer messages, one run")
    ap.add_argument("--runs", type=int, default=0, help="runs of each contender (default 3)")
    ap.add_argument("--messages", type=int, default=0, help="messages per run (default 300,000)")
    args = ap.parse_args()
    runs = args.runs or (1 if args.quick else 3)
    n = args.messages or (30_000 if args.quick else 300_000)
    work_dir = tempfile.mkdtemp(prefix="bench-pubsub-")
    results = {}
    try:
        # compare_formats' Context wants the lines under its own name.
        ctx = Context(args, work_dir)
        path = os.path.join(work_dir, "lines.log")
        write_lines(path, n)
        lines = read_lines(path)
        for _ in range(runs):
            results.setdefault("bare", []).append(run_bare(ctx, path, n))
            results.setdefault("adapter", []).append(run_adapter(ctx, lines))
            results.setdefault("standin", []).append(run_standin(lines))
    finally:
        shutil.rmtree(work_dir, ignore_errors=True)
    m = {k: median(v) for k, v in results.items()}
    print(f"Pub/Sub: {n:,} messages of {len(lines[0])} bytes, medians of {runs}")
    print(f"{'contender':<44} {'messages/s':>11} {'CPU us/msg':>11} {'peak MiB':>9}")
    for key, name in [("bare", "bare TLS, the same bytes (tls_send)"),
                      ("adapter", "pubsub adapter"),
                      ("standin", "the stand-in emptied by a bare client")]:
        f = m[key]
        print(f"{name:<44} {f['rate']:>11,.0f} {f['cpu_us']:>11.2f} {f['rss_mib']:>9.1f}")
    print(f"pubsub adapter / bare TLS: {m['adapter']['rate'] / m['bare']['rate']:.3f}")


if __name__ == "__main__":
    main()
