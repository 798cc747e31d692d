#!/usr/bin/python3
"""The soak run: the real executable, one process per adapter type (the host runs one type per
process), collects numbered records from syslog senders, a rotating file, an S3 bucket and an
SQS queue at once, while the stand-in platform cuts connections, withholds acknowledgements,
pauses the clients and changes the window at random, from a seed printed first.

Every record's body names its source and number and carries a checksum; the exact body follows
from the seed, so the judge tells lost, damaged and repeated records apart. A repeat is
explained only when the earlier copy was unacknowledged when its connection was cut (an
acknowledgement sent just before a cut may die with the connection, so one sent within
ACK_GRACE of the cut does not count). After a final drain with acknowledgements on, the
memory, threads and descriptors of every process must be no higher than after the first
minute: threads and descriptors exactly, resident memory within RSS_TOLERANCE.

Exits 0 when all of that holds, 1 otherwise.
"""

import argparse
import bisect
import collections
import faulthandler
import os
import random
import re
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "standin"))
import harness  # noqa: E402  (re-executes under Debian's interpreter when needed)
import aws_standin  # noqa: E402

SOURCES = ("syslog", "file", "s3", "sqs")
ACK_GRACE = 0.5           # seconds before a cut in which a sent acknowledgement may be lost
RSS_TOLERANCE = (0.10, 8 << 20)  # the larger of a tenth and 8 MiB: allocator noise, not a leak
DRAIN_TIMEOUT = 300
# Seconds that the figures are watched at rest: longer than the idle passes of S3 (5 s) and
# the long polls of SQS, so that connections the stand-in closed for idleness are let go.
SETTLE = 8
AWS_IDLE_TIMEOUT = 1
WINDOWS = (1, 10, 100, 1000, 10_000)
# Records a second that each feeder offers; a stalled adapter makes its feeder wait or pile up.
RATES = {"syslog": 400, "file": 300, "s3": 8, "sqs": 40}
AKID, SECRET = "AKIDSOAK000000000001", "s0ak/Secret+Key0000000000000000000000000"
BUCKET = "soak"
BODY = re.compile(rb"soak (\w+) n=(\d{8}) sum=([0-9a-f]{8}) ")
# Octet counting is told from newline framing by the PRI that opens a syslog message.
PREFIX = {"syslog": b"<13>1 2026-01-01T00:00:00Z soak-host soak - - - ", "file": b"", "s3": b"",
          "sqs": b""}


def body(seed, source, n):
    """The one true body of record n of a source: its padding varies with the seed."""
    pad_len = (n * 2654435761 + seed * 40503 + len(source)) % 97 + 8
    pad = bytes(97 + (n + i) % 26 for i in range(pad_len))
    head = b"%s n=%08d" % (source.encode(), n)
    return b"soak %s sum=%08x %s" % (head, zlib.crc32(head + b" " + pad), pad)


def say(start, text):
    print(f"{time.monotonic() - start:7.1f}s {text}", flush=True)


# ---- the judge -------------------------------------------------------------------------------

class Judge:
    """Takes every frame as it arrives (on the stand-in's thread) and keeps only what judging
    needs: the latest arrival of each number, every repeat, and the acknowledgements by time."""

    def __init__(self, seed, s):
        self.seed = seed
        self.s = s
        self.lock = threading.Lock()
        self.latest = {src: {} for src in SOURCES}          # n -> latest (conn, x, time)
        self.repeats = {src: [] for src in SOURCES}        # (n, conn, x, earlier arrival)
        self.damaged = collections.Counter()
        self.damage_samples = []
        self.last_x = {}                                   # conn -> highest x seen
        # conn -> ([times], [highest seq acknowledged by then]), in the order they were sent
        self.acks = collections.defaultdict(lambda: ([], []))

    def source_of(self, conn):
        with self.s.lock:
            header = self.s.headers[conn - 1]
        return header.get("host_name", "").removeprefix("soak-")

    def on_record(self, rec, now=None):
        now = time.monotonic() if now is None else now
        conn, x = rec["conn"], rec["x"]
        text = bytes(rec["o"]) if "o" in rec else rec["t"]
        src = self.source_of(conn)
        m = BODY.match(text, len(PREFIX.get(src, b"")))
        # A record that came on another source's connection is damaged too: it was mixed up.
        ok = (m is not None and m.group(1).decode() == src
              and text == PREFIX[src] + body(self.seed, src, int(m.group(2))))
        with self.lock:
            self.last_x[conn] = max(self.last_x.get(conn, 0), x)
            if not ok:
                self.damaged[src] += 1
                if len(self.damage_samples) < 5:
                    self.damage_samples.append((src, conn, x, text[:100]))
                return
            n = int(m.group(2))
            earlier = self.latest[src].get(n)
            if earlier is not None:
                self.repeats[src].append((n, conn, x, earlier))
            # A further copy is judged against the one before it, not the first.
            self.latest[src][n] = (conn, x, now)

    def on_ack(self, conn, seq, now=None):
        with self.lock:
            times, seqs = self.acks[conn]
            times.append(time.monotonic() if now is None else now)
            seqs.append(max(seq, seqs[-1] if seqs else 0))

    def arrived(self, src):
        with self.lock:
            return len(self.latest[src])

    def all_acked(self, live):
        with self.lock:
            return all(self.acked_by(c, float("inf")) >= self.last_x.get(c, 0) for c in live)

    def acked_by(self, conn, when):
        times, seqs = self.acks.get(conn, ([], []))
        i = bisect.bisect_right(times, when)
        return seqs[i - 1] if i else 0

    def why(self, conn, x, cuts):
        """Why the copy (conn, x) came again: "unacked" or "in flight" when its connection was
        cut before it was acknowledged, else None. A connection is cut at most once; frames it
        had already carried may still be read after the cut, so arrival times do not count."""
        for when, conns in cuts:
            if conn not in conns:
                continue
            if self.acked_by(conn, when - ACK_GRACE) >= x:
                return None  # acknowledged well before its connection went
            return "unacked" if self.acked_by(conn, when) < x else "in flight"
        return None

    def history(self, conn, x, arrived, cuts, ends):
        """What befell a copy, relative to its arrival: its acknowledgement, the end of its
        connection and the cut, for a complaint."""
        times, seqs = self.acks.get(conn, ([], []))
        i = bisect.bisect_left(seqs, x)
        acked = f"acked at {times[i] - arrived:+.3f}s" if i < len(seqs) else "never acked"
        end = ends.get(conn)
        ended = f"connection ended at {end - arrived:+.3f}s" if end else "connection open"
        cut = next((f"cut at {w - arrived:+.3f}s" for w, c in cuts if conn in c), "no cut")
        return f"{acked}, {ended}, {cut}"

    def verdict(self, sent):
        """Per source: sent, arrived, lost, damaged, repeats by cause; and the complaints."""
        with self.s.lock:
            cuts = list(self.s.cuts)
            ends = dict(self.s.ends)
        rows, complaints = {}, []
        with self.lock:
            for src in SOURCES:
                got = self.latest[src]
                lost = [n for n in range(1, sent[src] + 1) if n not in got]
                extra = [n for n in got if n > sent[src]]
                causes = collections.Counter()
                for n, conn, x, (c0, x0, t0) in self.repeats[src]:
                    cause = self.why(c0, x0, cuts) if conn != c0 else None
                    causes[cause or "unexplained"] += 1
                    if cause is None and causes["unexplained"] <= 3:
                        complaints.append(f"{src}: record {n} repeated without a cut to explain"
                                          f" it (conn {c0} x {x0}, again on conn {conn} x {x}; "
                                          f"{self.history(c0, x0, t0, cuts, ends)})")
                rows[src] = {"sent": sent[src], "arrived": len(got), "lost": len(lost),
                             "damaged": self.damaged[src], "repeated": len(self.repeats[src]),
                             **{k: causes[k] for k in ("unacked", "in flight", "unexplained")}}
                if lost:
                    complaints.append(f"{src}: {len(lost)} lost, first {lost[:5]}")
                if extra:
                    complaints.append(f"{src}: {len(extra)} never sent, first {extra[:5]}")
                if self.damaged[src]:
                    complaints.append(f"{src}: {self.damaged[src]} damaged")
            complaints += [f"damaged sample: {d}" for d in self.damage_samples]
        return rows, complaints


# ---- the feeders -----------------------------------------------------------------------------

class Feeder:
    """Offers numbered records of one source at a steady rate on its own thread until stopped;
    `sent` counts those wholly handed over."""

    quiet = threading.Event()  # set: every feeder and the rotation hold still

    def __init__(self, name, seed):
        self.name = name
        self.seed = seed
        self.sent = 0
        self.error = None
        self.idle = threading.Event()  # set while it holds still for `quiet`
        self.stop_event = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()

    def _run(self):
        period = 1.0 / RATES[self.name]
        due = time.monotonic()
        try:
            while not self.stop_event.is_set():
                if Feeder.quiet.is_set():
                    self.idle.set()
                    self.stop_event.wait(0.05)
                    due = time.monotonic()
                    continue
                self.idle.clear()
                n = self.sent + 1
                self.offer(n, PREFIX[self.name] + body(self.seed, self.name, n))
                self.sent += 1
                due += period
                delay = due - time.monotonic()
                if delay > 0:
                    self.stop_event.wait(delay)
                else:
                    due = time.monotonic()  # a stall is not made up for in a burst
        except Exception as e:  # noqa: BLE001  (reported as the run's failure)
            self.error = f"{self.name} feeder: {e!r}"

    def stop(self):
        self.stop_event.set()
        self.thread.join(60)


class SyslogFeeder(Feeder):
    """Two TCP senders, one newline-framed and one octet-counted, share the numbering."""

    def __init__(self, seed, port):
        super().__init__("syslog", seed)
        self.socks = [socket.create_connection(("127.0.0.1", port), 10) for _ in range(2)]
        for sock in self.socks:
            sock.settimeout(None)  # a full window holds the sender back; that is no failure

    def offer(self, n, data):
        if n % 2:
            self.socks[0].sendall(data + b"\n")
        else:
            self.socks[1].sendall(b"%d %s" % (len(data), data))

    def close(self):
        for sock in self.socks:
            sock.close()


class FileFeeder(Feeder):
    """Appends lines to one followed file, as a logging program does, while it is rotated by
    rename (the writer goes on with its old handle a moment before reopening) or, when the
    collector has caught up, by copy and truncate. Five rotated files are kept."""

    KEEP = 5

    def __init__(self, seed, folder, judge):
        super().__init__("file", seed)
        self.path = os.path.join(folder, "app.log")
        self.judge = judge
        self.lock = threading.Lock()
        self.f = open(self.path, "ab", buffering=0)
        self.written = 0
        self.rotations = collections.Counter()

    def offer(self, n, data):
        with self.lock:
            self.f.write(data + b"\n")
            self.written = n

    def _shift(self):
        for i in range(self.KEEP - 1, 0, -1):
            older = f"{self.path}.{i}"
            if os.path.exists(older):
                os.replace(older, f"{self.path}.{i + 1}")

    def rotate(self, rng):
        if rng.random() < 0.3 and self._copytruncate():
            return "copytruncate"
        with self.lock:
            self._shift()
            os.replace(self.path, f"{self.path}.1")
        time.sleep(rng.uniform(0, 1.0))  # the program is told to reopen a little later
        with self.lock:
            self.f.close()
            self.f = open(self.path, "ab", buffering=0)
        self.rotations["rename"] += 1
        return "rename"

    def _copytruncate(self):
        """Only once every line written has arrived: what copytruncate loses between its copy
        and its truncation is the rotation's fault, not the collector's."""
        with self.lock:
            written = self.written
            end = time.monotonic() + 5
            while self.judge.arrived("file") < written:
                if time.monotonic() > end:
                    self.rotations["copytruncate skipped"] += 1
                    return False
                time.sleep(0.02)
            self._shift()
            shutil.copyfile(self.path, f"{self.path}.1")
            os.truncate(self.path, 0)
            time.sleep(0.3)
        self.rotations["copytruncate"] += 1
        return True

    def close(self):
        with self.lock:
            self.f.close()


class S3Feeder(Feeder):
    def __init__(self, seed, aws):
        super().__init__("s3", seed)
        self.aws = aws

    def offer(self, n, data):
        self.aws.put(BUCKET, f"soak/{n:08d}.log", data)


class SqsFeeder(Feeder):
    def __init__(self, seed, aws, queue):
        super().__init__("sqs", seed)
        self.aws, self.queue = aws, queue

    def offer(self, n, data):
        self.aws.send(self.queue, data.decode())


# ---- the faults ------------------------------------------------------------------------------

class Chaos:
    """Injects the platform's faults at random, from its own generator, on its own thread.
    `calm` holds it in a quiet state: acknowledgements on, a window of 1000."""

    def __init__(self, s, rng, start, verbose):
        self.s = s
        self.rng = rng
        self.start_time = start
        self.verbose = verbose
        self.done = collections.Counter()
        self.hold = threading.Event()
        self.idle = threading.Event()
        self.stop_event = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()

    def _note(self, text):
        self.done[text.split()[0]] += 1
        if self.verbose:
            say(self.start_time, text)

    def _sleep(self, seconds):
        return self.stop_event.wait(seconds)

    def _fault(self):
        r = self.rng.random()
        if r < 0.25:
            self._note("cut")
            self.s.cut()
        elif r < 0.55:
            hold = self.rng.uniform(0.5, 5)
            also_cut = self.rng.random() < 0.5
            self._note(f"withhold {hold:.1f}s{' then cut' if also_cut else ''}")
            self.s.set_withhold(True)
            self._sleep(hold)
            if also_cut:
                self.s.cut()
            self.s.set_withhold(False)
        elif r < 0.75:
            dur = self.rng.randint(1, 3)
            self._note(f"pause {dur}s")
            self.s.pause(dur)
        else:
            win = self.rng.choice(WINDOWS)
            self._note(f"window {win}")
            self.s.set_window(win)

    def _run(self):
        while not self.stop_event.is_set():
            if self.hold.is_set():
                self.idle.set()
                self._sleep(0.05)
                continue
            self.idle.clear()
            self._fault()
            self._sleep(self.rng.uniform(0.5, 6))

    def calm(self):
        self.idle.clear()  # set again only once a fault under way has ended
        self.hold.set()
        self.idle.wait(30)
        self.s.set_withhold(False)
        self.s.set_window(1000)

    def resume(self):
        self.hold.clear()

    def stop(self):
        self.calm()
        self.stop_event.set()
        self.thread.join(30)


def rotator(feeder, rng, stop_event, note):
    while not stop_event.wait(rng.uniform(4, 15)):
        if not Feeder.quiet.is_set():
            before = feeder.written
            kind = feeder.rotate(rng)
            note(f"rotate by {kind} after line {before}")


# ---- the processes ---------------------------------------------------------------------------

def usage(pid):
    """Resident memory in bytes, threads and open descriptors of a process."""
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) << 10
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads, len(os.listdir(f"/proc/{pid}/fd"))


def settled(runs, s, timeout=30):
    """Once every adapter is connected again, watches each process for SETTLE seconds and
    returns its floor: the fewest threads and descriptors seen (a request under way holds a
    connection for a moment) and its last resident memory. Also what kept it from settling."""
    end = time.monotonic() + timeout
    while len(s.live_connections()) < len(runs):
        if time.monotonic() > end:
            return None, f"only {len(s.live_connections())} adapters connected after {timeout}s"
        time.sleep(0.1)
    floor = {}
    until = time.monotonic() + SETTLE
    while time.monotonic() < until:
        for src, run in runs.items():
            rss, threads, fds = usage(run.proc.pid)
            low = floor.get(src, (0, threads, fds))
            floor[src] = (rss, min(low[1], threads), min(low[2], fds))
        time.sleep(0.1)
    return floor, None


def start_adapters(exe, s, aws, queue, folder):
    common = {"client_options.dest_url": s.dest_url}
    syslog_port = harness.free_port()
    conf = {
        "syslog": {"port": syslog_port, "iface": "127.0.0.1"},
        "file": {"file_path": os.path.join(folder, "app.log"), "backfill": "true"},
        "s3": {"bucket_name": BUCKET, "access_key": AKID, "secret_key": SECRET,
               "region": aws.region, "parallel_fetch": 2},
        "sqs": {"queue_url": queue, "region": aws.region, "access_key": AKID,
                "secret_key": SECRET},
    }
    env = harness.adapter_env(s)
    env["AWS_ENDPOINT_URL"] = aws.url
    runs = {}
    for src in SOURCES:
        params = harness.client_params(**common, **{
            "client_options.hostname": f"soak-{src}",
            "client_options.sensor_seed_key": f"soak-{src}"})
        params += [f"{k}={v}" for k, v in conf[src].items()]
        runs[src] = harness.Run([src, *params], env, exe=exe)
    return runs, syslog_port


def wait_listening(port, run, timeout=60):
    end = time.monotonic() + timeout
    while time.monotonic() < end and run.proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def sanitized(pid):
    """Whether a sanitizer's runtime is loaded: its shadow memory and quarantine grow on their
    own, so resident memory says nothing about the collector then."""
    with open(f"/proc/{pid}/maps") as f:
        return any(name in line for line in f for name in ("libtsan", "libasan"))


def grew(base, end, judge_rss):
    """What of the end figures exceeds the baseline, as texts."""
    out = []
    allowed = base[0] + max(int(base[0] * RSS_TOLERANCE[0]), RSS_TOLERANCE[1])
    if judge_rss and end[0] > allowed:
        out.append(f"RSS {end[0] >> 10} KiB > {allowed >> 10} KiB allowed")
    if end[1] > base[1]:
        out.append(f"threads {end[1]} > {base[1]}")
    if end[2] > base[2]:
        out.append(f"descriptors {end[2]} > {base[2]}")
    return out


def figures(u):
    return f"RSS {u[0] / (1 << 20):6.1f} MiB, {u[1]:3d} threads, {u[2]:3d} fds"


# ---- the run ---------------------------------------------------------------------------------

def soak(exe, seed, duration, verbose):
    start = time.monotonic()
    print(f"soak seed {seed} (replay with --seed {seed}), {duration:.0f}s, {exe}", flush=True)
    rng = random.Random(seed)
    folder = tempfile.mkdtemp(prefix="soak-")
    s = harness.standin.Standin(window=1000, keep_records=False)
    s.start()
    judge = Judge(seed, s)
    s.on_record, s.on_ack = judge.on_record, judge.on_ack
    aws = aws_standin.AwsStandin(os.path.join(s._tmp, "server.pem"),
                                 os.path.join(s._tmp, "server.key"),
                                 idle_timeout=AWS_IDLE_TIMEOUT)
    aws.start()
    aws.add_key(AKID, SECRET)
    aws.make_bucket(BUCKET)
    queue = aws.make_queue("soak")
    open(os.path.join(folder, "app.log"), "wb").close()
    runs, port = start_adapters(exe, s, aws, queue, folder)
    feeders, chaos, stop_rotating = {}, None, threading.Event()
    complaints = []
    try:
        if not wait_listening(port, runs["syslog"]):
            raise RuntimeError("the syslog adapter does not listen:\n"
                               + runs["syslog"].output()[-3000:])
        feeders = {"syslog": SyslogFeeder(seed, port),
                   "file": FileFeeder(seed, folder, judge),
                   "s3": S3Feeder(seed, aws), "sqs": SqsFeeder(seed, aws, queue)}
        for f in feeders.values():
            f.start()
        chaos = Chaos(s, random.Random(rng.random()), start, verbose)
        chaos.start()
        threading.Thread(target=rotator, daemon=True,
                         args=(feeders["file"], random.Random(rng.random()), stop_rotating,
                               lambda text: verbose and say(start, text))).start()

        def progress():
            say(start, "  ".join(f"{src} {judge.arrived(src)}/{feeders[src].sent}"
                                 for src in SOURCES) + f"  conns {s.connections()}")

        def exited():
            return [src for src, run in runs.items() if run.proc.poll() is not None]

        def quiesce(label):
            """Faults and sources stop, everything offered arrives and is acknowledged, and
            each process's figures are taken once they hold still: the same state after the
            first minute and at the end, so that the two compare."""
            chaos.calm()
            Feeder.quiet.set()
            for f in feeders.values():
                if not f.idle.wait(60):
                    complaints.append(f"{label}: the {f.name} feeder did not stop")
            sent = {src: f.sent for src, f in feeders.items()}

            def drained_now():
                live = s.live_connections()
                return (all(judge.arrived(x) >= sent[x] for x in SOURCES) and
                        not aws.objects(BUCKET) and not aws.queue(queue) and
                        len(live) == len(SOURCES) and judge.all_acked(live))
            drained = s.wait_for(drained_now, DRAIN_TIMEOUT)
            progress()
            if not drained:
                complaints.append(f"{label}: the drain did not finish within {DRAIN_TIMEOUT}s")
            figs, unsettled = settled(runs, s)
            if unsettled:
                raise RuntimeError(f"{label}: {unsettled}")
            for src in SOURCES:
                say(start, f"{label:8} {src:6} {figures(figs[src])}")
            return figs

        base_at = min(60.0, duration / 3)
        baseline = None
        next_report = start + 30
        while time.monotonic() - start < duration and not exited():
            time.sleep(0.2)
            if baseline is None and time.monotonic() - start >= base_at:
                baseline = quiesce("baseline")
                Feeder.quiet.clear()
                chaos.resume()
            if time.monotonic() >= next_report:
                progress()
                next_report += 30
            for f in feeders.values():
                if f.error:
                    raise RuntimeError(f.error)
        if exited():
            raise RuntimeError(f"adapter ended early: {exited()}\n"
                               + "\n".join(runs[x].output()[-3000:] for x in exited()))

        stop_rotating.set()
        end = quiesce("end")
        chaos.stop()
        for f in feeders.values():
            f.stop()
            if f.error:
                complaints.append(f.error)
        sent = {src: f.sent for src, f in feeders.items()}
        judge_rss = not sanitized(runs["syslog"].proc.pid)
        if not judge_rss:
            say(start, "a sanitizer is loaded: resident memory is shown, not judged")
        for src in SOURCES:
            complaints += [f"{src}: {g}" for g in grew(baseline[src], end[src], judge_rss)]
        feeders["syslog"].close()
        for run in runs.values():
            harness.interrupt(run.proc)
        for src, run in runs.items():
            code = run.wait(120)
            out = run.output()
            if code != 0:
                complaints.append(f"{src} exited with {code}:\n{out[-3000:]}")
            if "ThreadSanitizer" in out or "AddressSanitizer" in out:
                complaints.append(f"{src}: sanitizer report:\n{out[-6000:]}")
            if SECRET in out:
                complaints.append(f"{src}: the secret key appears in the output")

        rows, judged = judge.verdict(sent)
        complaints = judged + complaints
        print(f"{'source':8}{'sent':>9}{'arrived':>9}{'lost':>6}{'damaged':>9}{'repeated':>10}"
              f"{'unacked':>9}{'in flight':>11}{'unexplained':>13}")
        for src, r in rows.items():
            print(f"{src:8}{r['sent']:9}{r['arrived']:9}{r['lost']:6}{r['damaged']:9}"
                  f"{r['repeated']:10}{r['unacked']:9}{r['in flight']:11}{r['unexplained']:13}")
        print("faults: " + ", ".join(f"{k} {v}" for k, v in sorted(chaos.done.items()))
              + f"; cuts {len(s.cuts)}, connections {s.connections()}; rotations: "
              + ", ".join(f"{k} {v}" for k, v in sorted(feeders["file"].rotations.items())))
        complaints += [f"wire: {p}" for p in s.problems[:5]]
        complaints += [f"aws: {p}" for p in aws.problems[:5]]
    except Exception as e:  # noqa: BLE001  (a broken run is a failed run, with its cause)
        complaints.append(f"{type(e).__name__}: {e}")
    finally:
        stop_rotating.set()
        if chaos:
            chaos.stop_event.set()
        for f in feeders.values():
            f.stop_event.set()
        for run in runs.values():
            if run.proc.poll() is None:
                run.proc.kill()
                run.proc.wait()
        aws.stop()
        s.stop()
        if complaints:
            # The processes' output and the rotated files stay for whoever looks into it.
            for src, run in runs.items():
                with open(os.path.join(folder, f"{src}.out"), "w") as out:
                    out.write(run.output())
            print(f"the processes' output and the followed files are kept in {folder}")
        else:
            shutil.rmtree(folder, ignore_errors=True)
    for c in complaints:
        print("FAIL: " + c)
    print(f"soak seed {seed}: {'FAILED' if complaints else 'passed'}", flush=True)
    return 1 if complaints else 0


def main():
    faulthandler.register(signal.SIGUSR1)  # a stack of every thread, for a run that hangs
    # A terminated run still stops the processes it started.
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("adapter", help="the collector executable")
    p.add_argument("--seed", type=int, help="replays the faults of an earlier run")
    p.add_argument("--duration", type=float, default=600, help="seconds of faults (default 600)")
    p.add_argument("--verbose", action="store_true", help="print every fault as it happens")
    args = p.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)
    sys.exit(soak(os.path.abspath(args.adapter), seed, args.duration, args.verbose))


if __name__ == "__main__":
    main()
