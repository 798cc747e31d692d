#!/usr/bin/python3
"""Throughput and memory of the collector beside the collectors a user could pick instead.

Every contender gets the same work in one run: lines of 200 bytes (line feed included),
shipped over TLS to a sink on loopback (bench/sink) that is fast enough not to be the limit.
The collector speaks its acknowledged websocket protocol to the sink, which acknowledges what
it read, with the window given; the daemons forward the lines over TLS to the sink's plain
line counter. The limit is the same bytes written through one TLS connection (bench/tls_send).

The rate is timed by the sink, from the first byte of a record to the last record; CPU time
and the peak resident set are the contender's own (wait4 of the child), start-up included, and
the peak is split into anonymous and file-backed memory as sampled at its highest. The peers
run what they are given where it is on this machine: Debian's rsyslog and syslog-ng (unpacked
by scripts/setup) and Fluent Bit (../shared/peers/fluent-bit beside the checkout, or
HV_FLUENTBIT); the comparison runs without any of them. Each contender runs several times and
the table shows medians.

    compare.py --build build/release [--quick] [--runs N] [--records N] [--window N]
"""

import argparse
import json
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "standin"))
from standin import make_certificates  # noqa: E402  (the platform stand-in's CA and server)
CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
                     "halvora-adapter")
RSYSLOG_ROOT = os.environ.get("HV_RSYSLOG_ROOT") or os.path.join(CACHE, "rsyslog")
SYSLOGNG_ROOT = os.environ.get("HV_SYSLOGNG_ROOT") or os.path.join(CACHE, "syslog-ng")
FLUENTBIT = os.environ.get("HV_FLUENTBIT") or os.path.join(os.path.dirname(ROOT), "shared",
                                                            "peers", "fluent-bit")
LINE_BYTES = 200
OID = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10"


# ---- the work and the plumbing --------------------------------------------------------------

def write_lines(path, n):
    """n syslog lines of exactly LINE_BYTES bytes, numbered."""
    head = b"<13>1 2025-01-01T00:00:00Z bench app - - - n=%010d "
    pad = LINE_BYTES - len(head % 0) - 1
    body = bytes((ord("a") + i % 26) for i in range(pad))
    with open(path, "wb") as f:
        chunk = []
        for i in range(1, n + 1):
            chunk.append(head % i + body + b"\n")
            if len(chunk) == 10000:
                f.write(b"".join(chunk))
                chunk = []
        f.write(b"".join(chunk))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"nothing listens on port {port}")


# bench/launch, which takes each contender's CPU time and peak memory from its own wait: a
# child of this interpreter would count the interpreter's resident set in its peak.
LAUNCH = None


class Child:
    """A contender's process, started through bench/launch; finish() reaps it with its CPU time
    and peak memory."""

    def __init__(self, cmd, env=None, stdin=None, log=None):
        self.log = log or tempfile.TemporaryFile()
        fd, self.report = tempfile.mkstemp(prefix="usage-")
        os.close(fd)
        self.proc = subprocess.Popen([LAUNCH, self.report, *cmd], env=env,
                                     stdin=stdin or subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT)

    @property
    def pid(self):
        """The contender's own process id, once the launcher has started it."""
        pid = self.proc.pid
        for _ in range(500):
            try:
                with open(f"/proc/{pid}/task/{pid}/children") as f:
                    children = f.read().split()
                if children:
                    return int(children[0])
            except OSError:
                break
            time.sleep(0.01)
        raise RuntimeError("the launcher started no contender")

    def _kill(self):
        """SIGKILL to the contender and its launcher; the launcher passes on only SIGINT and
        SIGTERM."""
        pid = self.proc.pid
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                for child in f.read().split():
                    os.kill(int(child), signal.SIGKILL)
        except OSError:
            pass
        self.proc.kill()

    def finish(self, sig=None, timeout=120):
        if sig is not None and self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self._kill()
            self.proc.wait()
        try:
            with open(self.report) as f:
                usage = json.load(f)
        except (OSError, ValueError):
            usage = {"cpu": 0.0, "rss_kib": 0, "exit": self.proc.returncode}
        os.remove(self.report)
        return usage

    def output(self):
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")


class Sink:
    def __init__(self, ctx, mode, expect, window=10000):
        self.proc = subprocess.Popen(
            [ctx.tool("sink"), "--cert", ctx.cert, "--key", ctx.key, "--mode", mode,
             "--window", str(window), "--expect", str(expect)],
            stdout=subprocess.PIPE, stderr=sys.stderr)
        self.port = json.loads(self.proc.stdout.readline())["port"]
        self.url = f"wss://localhost:{self.port}/vrx"

    def result(self, timeout=600):
        """The sink's counts once the expected records have arrived."""
        try:
            out, _ = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.send_signal(signal.SIGTERM)
            out, _ = self.proc.communicate(timeout=10)
        return json.loads(out.decode().strip().splitlines()[-1])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.result(10)


def feed_tcp(port, path, conns, repeat=1):
    """Writes the file over conns TCP connections, each its share of whole lines."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        cuts = [0]
        for i in range(1, conns):
            f.seek(size * i // conns)
            f.readline()
            cuts.append(f.tell())
        cuts.append(size)

    def send(lo, hi):
        with socket.create_connection(("127.0.0.1", port)) as s, open(path, "rb") as f:
            for _ in range(repeat):
                s.sendfile(f, lo, hi - lo)

    threads = [threading.Thread(target=send, args=(cuts[i], cuts[i + 1])) for i in range(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def measure(sink_counts, usage, expect):
    got = sink_counts["records"]
    if got < expect:
        raise RuntimeError(f"the sink counted {got} of {expect} records")
    secs = max(sink_counts["seconds"], 1e-9)
    return {"rate": expect / secs, "cpu_us": usage["cpu"] * 1e6 / expect,
            "rss_mib": usage["rss_kib"] / 1024,
            "anon_mib": usage.get("anon_kib", float("nan")) / 1024,
            "file_mib": usage.get("file_kib", float("nan")) / 1024}


# ---- the contenders -------------------------------------------------------------------------

class Context:
    def __init__(self, args, work_dir):
        self.args = args
        self.dir = work_dir
        make_certificates(work_dir)
        self.ca = os.path.join(work_dir, "ca.pem")
        self.cert = os.path.join(work_dir, "server.pem")
        self.key = os.path.join(work_dir, "server.key")
        self.lines = os.path.join(work_dir, "lines.log")
        write_lines(self.lines, args.records)

    def tool(self, name):
        return os.path.join(self.args.build, "bench", name)

    def adapter_env(self):
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
        env["SSL_CERT_FILE"] = self.ca
        env["VRX_NO_CRASH_REPORT"] = "1"  # a contender stopped by a signal leaves no report
        return env

    def client_params(self, sink, compressed):
        params = [f"client_options.identity.oid={OID}",
                  "client_options.identity.installation_key=bench-installation-key",
                  "client_options.platform=text", "client_options.sensor_seed_key=bench",
                  "client_options.hostname=bench-host", f"client_options.dest_url={sink.url}"]
        if compressed:
            params.append("client_options.is_compressed=true")
        return params


def run_bare(ctx, n):
    sink = Sink(ctx, "lines", n)
    c = Child([ctx.tool("tls_send"), "--ca", ctx.ca, "--port", str(sink.port), ctx.lines])
    usage = c.finish(timeout=300)
    if usage["exit"] != 0:
        raise RuntimeError("tls_send failed: " + c.output())
    return measure(sink.result(), usage, n)


def run_syslog(ctx, n, conns=1, compressed=False, window=None, repeat=1):
    expect = n * repeat
    sink = Sink(ctx, "ws", expect, window or ctx.args.window)
    port = free_port()
    c = Child([os.path.join(ctx.args.build, "adapter"), "syslog",
               *ctx.client_params(sink, compressed), f"port={port}", "iface=127.0.0.1"],
              env=ctx.adapter_env())
    try:
        listening(port)
        feed_tcp(port, ctx.lines, conns, repeat)
        counts = sink.result()
    finally:
        usage = c.finish(signal.SIGINT)
    return measure(counts, usage, expect)


def run_file(ctx, n, compressed=False):
    sink = Sink(ctx, "ws", n, ctx.args.window)
    c = Child([os.path.join(ctx.args.build, "adapter"), "file",
               *ctx.client_params(sink, compressed), f"file_path={ctx.lines}", "backfill=true"],
              env=ctx.adapter_env())
    try:
        counts = sink.result()
    finally:
        usage = c.finish(signal.SIGINT)
    return measure(counts, usage, n)


def run_stdin(ctx, n, compressed=False):
    sink = Sink(ctx, "ws", n, ctx.args.window)
    with open(ctx.lines, "rb") as f:
        c = Child([os.path.join(ctx.args.build, "adapter"), "stdin",
                   *ctx.client_params(sink, compressed)], env=ctx.adapter_env(), stdin=f)
    counts = sink.result()
    # At the end of its input the collector drains and exits by itself.
    usage = c.finish(timeout=60)
    return measure(counts, usage, n)


def run_compressor(ctx, n):
    out = subprocess.run([ctx.tool("frame_gzip"), ctx.lines], check=True, capture_output=True)
    r = json.loads(out.stdout)
    return {"rate": r["records"] / r["seconds"], "cpu_us": r["seconds"] * 1e6 / r["records"],
            "rss_mib": float("nan")}


def run_rsyslog(ctx, n, source="tcp"):
    daemon = os.path.join(RSYSLOG_ROOT, "usr/sbin/rsyslogd")
    work = tempfile.mkdtemp(dir=ctx.dir, prefix="rsyslog-")
    sink = Sink(ctx, "lines", n)
    port = free_port()
    conf = os.path.join(work, "rsyslog.conf")
    # Tuned for throughput: the TCP input that reads with epoll, large batches through a large
    # in-memory queue, no name lookups, the raw message forwarded as it came.
    with open(conf, "w") as f:
        f.write(
            f'global(workDirectory="{work}" DefaultNetstreamDriver="ossl" '
            f'DefaultNetstreamDriverCAFile="{ctx.ca}" net.enableDNS="off")\n'
            'main_queue(queue.type="FixedArray" queue.size="200000" '
            'queue.dequeueBatchSize="4096")\n'
            + ('module(load="imptcp")\n'
               f'input(type="imptcp" address="127.0.0.1" port="{port}" ruleset="fwd")\n'
               if source == "tcp" else
               'module(load="imfile" mode="inotify")\n'
               f'input(type="imfile" File="{ctx.lines}" Tag="bench" ruleset="fwd" '
               'freshStartTail="off")\n') +
            'template(name="raw" type="string" string="%rawmsg%\\n")\n'
            'ruleset(name="fwd" queue.type="FixedArray" queue.size="200000" '
            'queue.dequeueBatchSize="4096") {\n'
            f'  action(type="omfwd" target="127.0.0.1" port="{sink.port}" protocol="tcp" '
            'StreamDriver="ossl" StreamDriverMode="1" StreamDriverAuthMode="x509/name" '
            'StreamDriverPermittedPeers="localhost" template="raw")\n'
            '}\n')
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(RSYSLOG_ROOT, "usr/lib/x86_64-linux-gnu"))
    c = Child([daemon, "-n", "-f", conf, "-i", os.path.join(work, "pid"),
               "-M", os.path.join(RSYSLOG_ROOT, "usr/lib/x86_64-linux-gnu/rsyslog")], env=env)
    try:
        if source == "tcp":
            listening(port)
            feed_tcp(port, ctx.lines, 1)
        counts = sink.result(timeout=600)
    finally:
        usage = c.finish(signal.SIGTERM)
    return measure(counts, usage, n)


def run_syslogng(ctx, n, source="tcp"):
    daemon = os.path.join(SYSLOGNG_ROOT, "usr/sbin/syslog-ng")
    work = tempfile.mkdtemp(dir=ctx.dir, prefix="syslog-ng-")
    sink = Sink(ctx, "lines", n)
    port = free_port()
    conf = os.path.join(work, "syslog-ng.conf")
    # Tuned for throughput: no parsing, no name lookups or statistics, large reads and
    # windows, flow control so that nothing is dropped.
    with open(conf, "w") as f:
        f.write(
            "@version: 3.38\n"
            "options { use-dns(no); dns-cache(no); stats-freq(0); log-fifo-size(200000); "
            "keep-hostname(yes); chain-hostnames(no); threaded(yes); };\n"
            + (f'source s {{ network(ip("127.0.0.1") port({port}) transport("tcp") '
               if source == "tcp" else f'source s {{ file("{ctx.lines}" follow-freq(1) ') +
            "flags(no-parse) log-iw-size(100000) log-fetch-limit(1000) "
            "log-msg-size(65536)); };\n"
            f'destination d {{ network("127.0.0.1" port({sink.port}) transport("tls") '
            f'tls(ca-file("{ctx.ca}") peer-verify(required-trusted)) '
            'template("$MSG\\n") log-fifo-size(200000)); };\n'
            "log { source(s); destination(d); flags(flow-control); };\n")
    lib = os.path.join(SYSLOGNG_ROOT, "usr/lib")
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(lib, "x86_64-linux-gnu") + ":" +
               os.path.join(lib, "syslog-ng"))
    c = Child([daemon, "-F", "-f", conf, "-R", os.path.join(work, "persist"),
               "-p", os.path.join(work, "pid"), "-c", os.path.join(work, "ctl"),
               f"--module-path={os.path.join(lib, 'syslog-ng', '3.38')}"], env=env)
    try:
        if source == "tcp":
            listening(port)
            feed_tcp(port, ctx.lines, 1)
        counts = sink.result(timeout=600)
    finally:
        usage = c.finish(signal.SIGTERM)
    return measure(counts, usage, n)


def run_fluentbit(ctx, n, source="tcp"):
    sink = Sink(ctx, "lines", n)
    port = free_port()
    # Its own matching setup: no parsing, small flush interval, the raw line forwarded over TLS.
    if source == "tcp":
        inp = ["-i", "tcp", "-p", "listen=127.0.0.1", "-p", f"port={port}", "-p", "format=none",
               "-p", "chunk_size=256", "-p", "buffer_size=1024"]
    else:
        inp = ["-i", "tail", "-p", f"path={ctx.lines}", "-p", "read_from_head=on",
               "-p", "buffer_chunk_size=256k", "-p", "buffer_max_size=1M"]
    c = Child([FLUENTBIT, "-f", "0.1", *inp,
               "-o", "tcp", "-p", "host=localhost", "-p", f"port={sink.port}",
               "-p", "raw_message_key=$log", "-p", "tls=on", "-p", "workers=1",
               "-p", f"tls.ca_file={ctx.ca}", "-p", "match=*"])
    try:
        if source == "tcp":
            listening(port)
            feed_tcp(port, ctx.lines, 1)
        counts = sink.result(timeout=600)
    finally:
        usage = c.finish(signal.SIGTERM)
    return measure(counts, usage, n)


# ---- the idle rows --------------------------------------------------------------------------

def proc_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_rss_mib(pid, key="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    return float("nan")


def idle_figures(pid, seconds):
    """Resident memory now and the share of one core used over the next seconds."""
    cpu0, t0 = proc_cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    share = (proc_cpu_seconds(pid) - cpu0) / (time.monotonic() - t0)
    return {"rss_mib": proc_rss_mib(pid), "core": share}


def run_idle_syslog(ctx, conns, seconds):
    """An idle collector with conns idle connections; with none, it is then sent one lone
    record, whose delay to the sink is measured on the same wall clock."""
    sink = Sink(ctx, "ws", 0 if conns else 1)
    port = free_port()
    c = Child([os.path.join(ctx.args.build, "adapter"), "syslog",
               *ctx.client_params(sink, False), f"port={port}", "iface=127.0.0.1"],
              env=ctx.adapter_env())
    socks = []
    try:
        listening(port)
        for _ in range(conns):
            socks.append(socket.create_connection(("127.0.0.1", port)))
        time.sleep(1)  # the accepts settle before the quiet is measured
        out = idle_figures(c.pid, seconds)
        if not conns:
            with socket.create_connection(("127.0.0.1", port)) as s:
                sent = time.time_ns()
                s.sendall(b"<13>1 2025-01-01T00:00:00Z bench app - - - a lone record\n")
                counts = sink.result(timeout=30)
            out["lone_ms"] = (counts["done_ns"] - sent) / 1e6
        return out
    finally:
        for s in socks:
            s.close()
        c.finish(signal.SIGINT)
        if sink.proc.poll() is None:
            sink.stop()


def run_idle_files(ctx, files, seconds):
    folder = tempfile.mkdtemp(dir=ctx.dir, prefix="files-")
    for i in range(files):
        with open(os.path.join(folder, f"f{i:05d}.log"), "wb") as f:
            f.write(b"one line\n")
    sink = Sink(ctx, "ws", 0)
    c = Child([os.path.join(ctx.args.build, "adapter"), "file",
               *ctx.client_params(sink, False), f"file_path={folder}/*.log"],
              env=ctx.adapter_env())
    try:
        time.sleep(3)
        return idle_figures(c.pid, seconds)
    finally:
        c.finish(signal.SIGINT)
        sink.stop()


# ---- the run and its table ------------------------------------------------------------------

def median_of(runs, fn):
    results = []
    for _ in range(runs):
        results.append(fn())
    return {k: statistics.median(r[k] for r in results) for k in results[0]}


def fmt_rate(r):
    return f"{r / 1e6:7.2f}"


def ratio(a, b):
    return f"{a / b:5.2f}" if b and b == b and a == a else "    -"


def print_rows(title, header, rows):
    print(f"\n{title}")
    widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)]
    for i, row in enumerate([header, *rows]):
        print("  " + "  ".join(str(x).ljust(w) if j == 0 else str(x).rjust(w)
                               for j, (x, w) in enumerate(zip(row, widths))))
        if i == 0:
            print("  " + "  ".join("-" * w for w in widths))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--quick", action="store_true", help="a smoke run: less work, one run each")
    ap.add_argument("--runs", type=int, default=None)
    ap.add_argument("--records", type=int, default=None)
    ap.add_argument("--window", type=int, default=10000)
    args = ap.parse_args()
    if args.records is None:
        args.records = 200_000 if args.quick else 2_000_000
    if args.runs is None:
        args.runs = 1 if args.quick else 3
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    n = args.records
    idle_conns, idle_files, idle_secs = (1000, 100, 3) if args.quick else (10000, 1000, 10)

    work = tempfile.mkdtemp(prefix="hv-compare-")
    try:
        global LAUNCH
        ctx = Context(args, work)
        LAUNCH = ctx.tool("launch")
        print(f"{n:,} lines of {LINE_BYTES} bytes, window {args.window:,}, median of "
              f"{args.runs} run(s); {os.cpu_count()} processors, load "
              f"{os.getloadavg()[0]:.1f} at the start", flush=True)

        contenders = [("bare TLS, one connection", lambda: run_bare(ctx, n))]
        peer_runs = []
        if os.path.exists(os.path.join(RSYSLOG_ROOT, "usr/sbin/rsyslogd")):
            peer_runs.append(("rsyslog", run_rsyslog))
        if os.path.exists(os.path.join(SYSLOGNG_ROOT, "usr/sbin/syslog-ng")):
            peer_runs.append(("syslog-ng", run_syslogng))
        if os.access(FLUENTBIT, os.X_OK):
            peer_runs.append(("Fluent Bit", run_fluentbit))
        for peer, run in peer_runs:
            for source, label in (("tcp", "TCP"), ("file", "file")):
                contenders.append((f"{peer}, {label} in, TLS out",
                                   lambda run=run, source=source: run(ctx, n, source)))
        ours = [
            ("adapter syslog, TCP, 1 connection", lambda z: run_syslog(ctx, n, 1, z)),
            ("adapter syslog, TCP, 16 connections", lambda z: run_syslog(ctx, n, 16, z)),
            ("adapter file, backfill", lambda z: run_file(ctx, n, z)),
            ("adapter stdin", lambda z: run_stdin(ctx, n, z)),
        ]
        for name, fn in ours:
            contenders.append((name, lambda fn=fn: fn(False)))
        contenders.append(("compressor alone, same frames", lambda: run_compressor(ctx, n)))
        for name, fn in ours:
            contenders.append((name + ", compressed", lambda fn=fn: fn(True)))

        res = {}
        for name, fn in contenders:
            print(f"  running {name} ...", file=sys.stderr, flush=True)
            try:
                res[name] = median_of(args.runs, fn)
            except Exception as e:  # a peer that fails is reported, the rest still runs
                print(f"  {name}: {e}", file=sys.stderr, flush=True)

        bare = res.get("bare TLS, one connection", {}).get("rate", float("nan"))
        peer_names = tuple(peer for peer, _ in peer_runs)
        by_race = {"TCP": [], "file": []}
        for k in res:
            if k.startswith(peer_names):
                by_race["file" if ", file in" in k else "TCP"].append(res[k])
        gz = res.get("compressor alone, same frames")

        def peak(r):
            if r["rss_mib"] != r["rss_mib"]:
                return "-"
            split = (f" ({r['anon_mib']:.1f}+{r['file_mib']:.1f})"
                     if r.get("anon_mib", float("nan")) == r.get("anon_mib") else "")
            return f"{r['rss_mib']:.1f}{split}"

        rows = []
        for name, r in res.items():
            race = None
            if name.startswith("adapter") and "compressed" not in name:
                race = by_race["file" if name.startswith("adapter file") else "TCP"] or None
            rows.append([name, fmt_rate(r["rate"]), f"{r['cpu_us']:.2f}", peak(r),
                         ratio(r["rate"], bare),
                         ratio(r["rate"], max(p["rate"] for p in race)) if race else "",
                         ratio(r["cpu_us"], min(p["cpu_us"] for p in race)) if race else "",
                         ratio(r["rss_mib"], min(p["rss_mib"] for p in race)) if race else "",
                         ratio(r["rate"], gz["rate"]) if gz and "compressed" in name else ""])
        print_rows("Throughput (reach: 0.75 of bare or more; against the peers of the same race "
                   "above the fastest's rate, below the least CPU and the least memory; "
                   "compressed 0.7 of the compressor). Peak MiB: all (anonymous+file-backed)",
                   ["work", "M rec/s", "CPU us/rec", "peak MiB", "x bare", "x fastest peer",
                    "x least CPU", "x least mem", "x compressor"], rows)

        base1 = res.get("adapter syslog, TCP, 1 connection")
        if base1:
            scale = [("ten times the records", lambda: run_syslog(ctx, n, 1, repeat=10)),
                     ("window of 1,000,000", lambda: run_syslog(ctx, n, 1, window=1_000_000))]
            rows = []
            for name, fn in scale:
                print(f"  running {name} ...", file=sys.stderr, flush=True)
                r = median_of(args.runs, fn)
                rows.append([name, fmt_rate(r["rate"]), f"{r['cpu_us']:.2f}",
                             f"{r['rss_mib']:.1f}", ratio(r["cpu_us"], base1["cpu_us"]),
                             ratio(r["rate"], base1["rate"])])
            print_rows("Scale, adapter syslog over one TCP connection (reach: cost per record "
                       "within 20% of the run above)",
                       ["work", "M rec/s", "CPU us/rec", "peak MiB", "x CPU/rec", "x rate"],
                       rows)

        idle = [(f"{idle_conns:,} idle syslog connections",
                 lambda: run_idle_syslog(ctx, idle_conns, idle_secs)),
                (f"{idle_files:,} idle followed files",
                 lambda: run_idle_files(ctx, idle_files, idle_secs)),
                ("one idle adapter (syslog), then a lone record",
                 lambda: run_idle_syslog(ctx, 0, idle_secs))]
        rows = []
        for name, fn in idle:
            print(f"  running {name} ...", file=sys.stderr, flush=True)
            r = median_of(args.runs, fn)
            rows.append([name, f"{r['rss_mib']:.1f}", f"{r['core'] * 100:.2f}",
                         f"{r['lone_ms']:.1f}" if "lone_ms" in r else ""])
        print_rows(f"Idle, over {idle_secs} s (reach: each under 100 MiB and 1% of a core; "
                   "10,000 connections at most 50 MiB, one adapter at most 8 MiB; a lone record at once)",
                   ["work", "RSS MiB", "% of a core", "lone record ms"], rows)
        print(f"\nload {os.getloadavg()[0]:.1f} at the end", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
