#!/usr/bin/python3
"""Syslog senders deliver every numbered message through the real executable: util-linux
logger over TCP (both framings) and UDP, a forwarding syslog daemon over TLS and mutual TLS,
thousands of connections at once with every message cut at a random byte, and senders held
back by a full window without the collector's memory growing."""

import asyncio
import os
import random
import re
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import harness

NUMBER = re.compile(rb"n=(\d+) ")
# A Debian rsyslog unpacked with dpkg -x (with rsyslog-openssl, libestr0, libfastjson4 and
# liblognorm5); the daemon runs from there on loopback only.
RSYSLOG_ROOT = os.environ.get("HV_RSYSLOG_ROOT") or os.path.join(
    os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "halvora-adapter", "rsyslog")


def message(n, pad=40):
    return b"<13>1 2025-01-01T00:00:00Z e2e app - - - n=%07d %s" % (n, b"x" * (n % pad))


def listening(port, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"nothing listens on port {port}")


def numbers_of(records):
    """Message numbers in arrival order, and the records that carry none."""
    out, bad = [], []
    for r in records:
        m = NUMBER.search(r["t"])
        if m:
            out.append(int(m.group(1)))
        else:
            bad.append(r["t"][:80])
    return out, bad


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def make_pki(folder):
    """Two authorities; a server certificate and a client certificate from the first, and a
    client certificate from the second (a foreign one)."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)

    def authority(name):
        run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "2",
            "-subj", f"/CN={name}", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    def issue(ca, name, usage):
        run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", "/CN=localhost")
        with open(os.path.join(folder, f"{name}.cnf"), "w") as f:
            f.write(f"subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage={usage}\n"
                    "basicConstraints=CA:FALSE\n")
        run("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
            "-CAcreateserial", "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.cnf")

    authority("ca")
    authority("foreign")
    issue("ca", "server", "serverAuth")
    issue("ca", "client", "clientAuth")
    issue("foreign", "stranger", "clientAuth")
    return {k: os.path.join(folder, k) for k in ("ca", "foreign", "server", "client", "stranger")}


class Collector:
    """The executable running the syslog adapter against a stand-in."""

    def __init__(self, s, port, *params, limits=None):
        args = ["syslog", *harness.client_params(), f"port={port}", "iface=127.0.0.1", *params]
        env = harness.adapter_env(s)
        self.out = tempfile.TemporaryFile()
        pre = None
        if limits is not None:
            def pre():
                resource.setrlimit(resource.RLIMIT_NOFILE, limits)
        self.proc = subprocess.Popen([harness.ADAPTER, *args], env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=subprocess.STDOUT, preexec_fn=pre)

    def output(self):
        self.out.seek(0)
        return self.out.read().decode("utf-8", "replace")

    def wait_output(self, text, timeout=20):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if text in self.output():
                return True
            time.sleep(0.05)
        return False

    def interrupt(self, timeout):
        harness.interrupt(self.proc)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"no end within {timeout}s after the interrupt:\n"
                                 + self.output()[-4000:])

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def __del__(self):
        self.out.close()


@unittest.skipUnless(harness.ADAPTER, "ADAPTER names the collector executable")
class Syslog(unittest.TestCase):
    def deliver(self, s, want, timeout=60):
        ok = s.wait_for(lambda: len(s.snapshot()) >= len(want), timeout)
        got, bad = numbers_of(s.snapshot())
        self.assertEqual(bad, [])
        missing = sorted(set(want) - set(got))
        self.assertEqual(missing[:10], [], f"{len(missing)} lost")
        self.assertEqual(len(got), len(set(got)), "duplicates")
        self.assertTrue(ok)
        return got

    def run_logger(self, mode, n, batch):
        if not shutil.which("logger"):
            self.skipTest("util-linux logger is not installed")
        port = harness.free_port()
        with harness.standin.Standin(window=1000) as s:
            params = ["is_udp=true"] if mode == "udp" else []
            c = Collector(s, port, *params)
            try:
                if mode == "udp":
                    self.assertTrue(c.wait_output("listening for datagrams"), c.output())
                else:
                    listening(port)
                flags = {"tcp": ["-T"], "octet": ["-T", "--octet-count"], "udp": ["-d"]}[mode]
                tmp = tempfile.NamedTemporaryFile(delete=False)
                for start in range(1, n + 1, batch):
                    with open(tmp.name, "wb") as f:
                        for i in range(start, min(start + batch, n + 1)):
                            f.write(b"n=%07d %s\n" % (i, b"m" * (i % 50)))
                    subprocess.run(["logger", *flags, "-n", "127.0.0.1", "-P", str(port),
                                    "-t", "e2e", "-f", tmp.name], check=True)
                os.unlink(tmp.name)
                got = self.deliver(s, range(1, n + 1))
                if mode != "udp":
                    self.assertEqual(got, sorted(got), "one connection's order is kept")
                for r in s.snapshot():
                    self.assertTrue(r["t"].startswith(b"<13>1 "), r["t"][:60])
                    self.assertFalse(r["t"].endswith(b"\n"))
                self.assertEqual(c.interrupt(90), 0, c.output()[-3000:])
            finally:
                c.kill()
            if mode == "octet":
                self.assertIn("uses octet-counted framing (RFC 6587)", c.output())

    def test_logger_tcp(self):
        self.run_logger("tcp", 5000, 5000)

    def test_logger_tcp_octet_counted(self):
        self.run_logger("octet", 5000, 5000)

    def test_logger_udp(self):
        # Loopback UDP still drops what overflows the 64 KiB receive buffer: small batches.
        self.run_logger("udp", 400, 20)

    def run_rsyslog(self, mutual, framing):
        daemon = os.path.join(RSYSLOG_ROOT, "usr/sbin/rsyslogd")
        if not os.path.exists(daemon):
            self.skipTest("HV_RSYSLOG_ROOT names no unpacked rsyslog (apt-get download rsyslog "
                          "rsyslog-openssl libestr0 libfastjson4 liblognorm5; dpkg -x each)")
        n = 3000
        work = tempfile.mkdtemp(prefix="e2e-rsyslog-")
        try:
            pki = make_pki(work)
            port = harness.free_port()
            with harness.standin.Standin(window=1000) as s:
                params = [f"ssl_cert={pki['server']}.pem", f"ssl_key={pki['server']}.key"]
                if mutual:
                    params.append(f"mutual_tls_cert={pki['ca']}.pem")
                c = Collector(s, port, *params)
                try:
                    listening(port)
                    with open(os.path.join(work, "in.log"), "wb") as f:
                        for i in range(1, n + 1):
                            f.write(b"n=%07d %s\n" % (i, b"r" * (i % 50)))
                    client = (f'DefaultNetstreamDriverCertFile="{pki["client"]}.pem" '
                              f'DefaultNetstreamDriverKeyFile="{pki["client"]}.key" '
                              if mutual else "")
                    conf = os.path.join(work, "rsyslog.conf")
                    with open(conf, "w") as f:
                        f.write(
                            f'global(workDirectory="{work}" DefaultNetstreamDriver="ossl" '
                            f'DefaultNetstreamDriverCAFile="{pki["ca"]}.pem" {client})\n'
                            'module(load="imfile")\n'
                            f'input(type="imfile" File="{work}/in.log" Tag="e2e:")\n'
                            'action(type="omfwd" target="127.0.0.1" '
                            f'port="{port}" protocol="tcp" StreamDriver="ossl" '
                            'StreamDriverMode="1" StreamDriverAuthMode="x509/name" '
                            'StreamDriverPermittedPeers="localhost" '
                            f'TCP_Framing="{framing}" Template="RSYSLOG_SyslogProtocol23Format")\n')
                    env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(
                        RSYSLOG_ROOT, "usr/lib/x86_64-linux-gnu"))
                    log = open(os.path.join(work, "rsyslogd.out"), "w")
                    d = subprocess.Popen(
                        [daemon, "-n", "-f", conf, "-i", os.path.join(work, "rsyslogd.pid"),
                         "-M", os.path.join(RSYSLOG_ROOT, "usr/lib/x86_64-linux-gnu/rsyslog")],
                        env=env, stdout=log, stderr=subprocess.STDOUT)
                    try:
                        self.deliver(s, range(1, n + 1), timeout=90)
                    finally:
                        d.terminate()
                        d.wait(30)
                        log.close()
                    self.assertEqual(c.interrupt(90), 0, c.output()[-3000:])
                finally:
                    c.kill()
                self.assertNotIn("tls handshake with", c.output())
                self.assertEqual("uses octet-counted framing" in c.output(),
                                 framing == "octet-counted")
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def test_rsyslog_tls(self):
        self.run_rsyslog(mutual=False, framing="traditional")

    def test_rsyslog_mutual_tls(self):
        self.run_rsyslog(mutual=True, framing="octet-counted")

    def test_mutual_tls_refuses_strangers(self):
        work = tempfile.mkdtemp(prefix="e2e-mtls-")
        try:
            pki = make_pki(work)
            port = harness.free_port()
            with harness.standin.Standin(window=1000) as s:
                c = Collector(s, port, f"ssl_cert={pki['server']}.pem",
                              f"ssl_key={pki['server']}.key", f"mutual_tls_cert={pki['ca']}.pem")
                try:
                    listening(port)
                    for who in ("", "stranger", "client"):
                        cmd = ["openssl", "s_client", "-quiet", "-no_ign_eof", "-connect", f"127.0.0.1:{port}",
                               "-CAfile", f"{pki['ca']}.pem"]
                        if who:
                            cmd += ["-cert", f"{pki[who]}.pem", "-key", f"{pki[who]}.key"]
                        subprocess.run(cmd, input=message({"": 1, "stranger": 2, "client": 3}[who])
                                       + b"\n", capture_output=True, timeout=30)
                    self.deliver(s, [3])
                    self.assertEqual(c.interrupt(90), 0, c.output()[-3000:])
                finally:
                    c.kill()
            out = c.output()
            self.assertEqual(out.count("tls handshake with 127.0.0.1:"), 2, out[-3000:])
            self.assertEqual(len(s.snapshot()), 1)
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def test_thousands_of_connections(self):
        conns, per = 3000, 10
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < conns + 200:
            self.skipTest(f"the hard limit of open files ({hard}) is below {conns + 200}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        port = harness.free_port()
        rng = random.Random(5)
        with harness.standin.Standin(window=5000) as s:
            c = Collector(s, port)
            try:
                listening(port)
                threads = [0]

                async def sender(k, opened):
                    r, w = await asyncio.open_connection("127.0.0.1", port)
                    opened.append(1)
                    while len(opened) < conns:
                        await asyncio.sleep(0.05)
                    for j in range(per):
                        n = k * per + j + 1
                        body = message(n)
                        framed = (b"%d %s" % (len(body), body)) if rng.random() < 0.5 \
                            else body + b"\n"
                        cut = rng.randrange(1, len(framed))
                        w.write(framed[:cut])
                        await w.drain()
                        await asyncio.sleep(rng.random() * 0.01)
                        w.write(framed[cut:])
                        await w.drain()
                    threads[0] = max(threads[0], proc_status(c.proc.pid, "Threads"))
                    w.close()
                    await w.wait_closed()

                async def main():
                    opened = []
                    await asyncio.gather(*(sender(k, opened) for k in range(conns)))

                asyncio.run(main())
                got = self.deliver(s, range(1, conns * per + 1), timeout=120)
                by_conn = {}
                for n in got:
                    by_conn.setdefault((n - 1) // per, []).append(n)
                for k, ns in by_conn.items():
                    self.assertEqual(ns, sorted(ns), f"connection {k} out of order")
                self.assertLess(threads[0], 32)
                self.assertGreater(threads[0], 0)
                self.assertEqual(c.interrupt(90), 0, c.output()[-3000:])
            finally:
                c.kill()
            self.assertNotIn("conn.Read()", c.output())

    def test_full_window_holds_senders_back(self):
        port = harness.free_port()
        with harness.standin.Standin(window=1000) as s:
            c = Collector(s, port)
            try:
                listening(port)
                s.set_withhold(True)
                stop = threading.Event()
                sent = {}

                # Non-blocking, so that stopping never cuts a line in two.
                def writer(k):
                    sock = socket.create_connection(("127.0.0.1", port))
                    sock.setblocking(False)
                    base_n = k * 10_000_000
                    n, pending = base_n, b""
                    while True:
                        if not pending:
                            if stop.is_set():
                                break
                            pending = b"".join(message(n + i) + b"\n" for i in range(1, 101))
                            n += 100
                        try:
                            pending = pending[sock.send(pending):]
                        except BlockingIOError:
                            time.sleep(0.005)
                        except OSError:  # the collector has ended
                            return
                    sock.setblocking(True)
                    sock.close()
                    sent[k] = list(range(base_n + 1, n + 1))

                writers = [threading.Thread(target=writer, args=(k,)) for k in range(1, 5)]
                for t in writers:
                    t.start()
                time.sleep(3)
                rss_early = proc_status(c.proc.pid, "VmRSS")
                time.sleep(6)
                rss_late = proc_status(c.proc.pid, "VmRSS")
                held = len(s.snapshot())
                stop.set()
                # Senders wait on a full window: their last batches can only go out once the
                # platform acknowledges again.
                s.set_withhold(False)
                for t in writers:
                    t.join(120)
                self.assertLessEqual(held, 1000 + 100)
                self.assertLess(rss_late - rss_early, 16 * 1024, f"{rss_early} kB -> {rss_late} kB")
                want = [n for k in sent for n in sent[k]]
                self.deliver(s, want, timeout=120)

                # Full again, then an interrupt: the watchdog and the drain bound the end.
                s.set_withhold(True)
                stop.clear()
                writers = [threading.Thread(target=writer, args=(k,)) for k in range(5, 7)]
                for t in writers:
                    t.start()
                time.sleep(3)
                t0 = time.monotonic()
                code = c.interrupt(100)
                took = time.monotonic() - t0
                stop.set()
                for t in writers:
                    t.join(30)
                self.assertLess(took, 80, c.output()[-3000:])
                # Records the platform never acknowledged make the shutdown a failure.
                self.assertEqual(code, 1, c.output()[-3000:])
            finally:
                c.kill()

    def test_passing_accept_failures_cost_only_those_connections(self):
        if os.environ.get("HV_SANITIZED") == "1":
            # UBSan checks a dynamic type it has not seen before by testing memory through a
            # pipe of its own: with every descriptor taken that fails, and it reports a wrong
            # type where there is none.
            self.skipTest("a sanitizer's own checks need free descriptors")
        port = harness.free_port()
        with harness.standin.Standin(window=1000) as s:
            # Few descriptors: the burst below runs out of them.
            c = Collector(s, port, limits=(64, 64))
            try:
                listening(port)
                # The burst comes once the platform connection is up, so that it takes the
                # descriptors from accepting only and not from the collector's first dial.
                self.assertTrue(s.wait_for(lambda: s.live_connections(), 60), c.output()[-3000:])
                burst = []
                for _ in range(100):
                    try:
                        burst.append(socket.create_connection(("127.0.0.1", port), 2))
                    except OSError:
                        break
                self.assertTrue(c.wait_output("accepting again in"), c.output()[-3000:])
                for b in burst:
                    b.close()
                # Accepting resumes after the listener's pause has run out, which a loaded
                # machine can stretch; the listener never closes meanwhile, so a refusal that
                # lasts means it is gone, and the collector's output says why.
                late = None
                end = time.monotonic() + 15
                while late is None:
                    try:
                        late = socket.create_connection(("127.0.0.1", port), 5)
                    except ConnectionRefusedError:
                        self.assertLess(time.monotonic(), end, c.output()[-3000:])
                        self.assertIsNone(c.proc.poll(), c.output()[-3000:])
                        time.sleep(0.2)
                with late:
                    late.sendall(message(1) + b"\n")
                self.deliver(s, [1])
                self.assertIsNone(c.proc.poll())
                self.assertEqual(c.interrupt(90), 0, c.output()[-3000:])
            finally:
                c.kill()


if __name__ == "__main__":
    unittest.main()
