"""Runs the real collector executable against the stand-in platform (and, when asked, through
a real HTTP CONNECT proxy), and judges what arrived by numbered records: loss, damage and
duplicates are told apart."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standin"))
import standin  # noqa: E402  (re-executes under Debian's interpreter when needed)

ADAPTER = os.environ.get("ADAPTER", "")
# What runs the executable when it is not native (Wine for the Windows build).
RUNNER = os.environ.get("ADAPTER_RUNNER", "").split()
OID = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10"
INSTALLATION_KEY = "e2e-installation-key"
PROXY_USER, PROXY_PASSWORD = "collector", "pr0xy-pass"


def client_params(compressed=False, proxy=None, **extra):
    params = {
        "client_options.identity.oid": OID,
        "client_options.identity.installation_key": INSTALLATION_KEY,
        "client_options.platform": "text",
        "client_options.sensor_seed_key": "e2e",
        "client_options.hostname": "e2e-host",
    }
    if compressed:
        params["client_options.is_compressed"] = "true"
    if proxy:
        params["client_options.proxy.url"] = proxy.url
        if proxy.auth:
            params["client_options.proxy.username"] = PROXY_USER
            params["client_options.proxy.password"] = PROXY_PASSWORD
    params.update(extra)
    return [f"{k}={v}" for k, v in params.items()]


def adapter_env(s):
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
    # Every run would otherwise leave a crash log in the user's cache folder, one for each
    # distinct command line; crash reporting has tests of its own.
    env.setdefault("VRX_NO_CRASH_REPORT", "1")
    env.setdefault("TSAN_OPTIONS", "suppressions=" + os.path.join(
        os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tsan.supp"))
    env.update(s.env(OID))
    return env


def catching_stop(pid, sig=signal.SIGINT, timeout=60):
    """Waits until the process catches stop requests, which it does once its adapters have
    started; before that a request ends it as it would any program being started."""
    if RUNNER:
        return False  # the pid is the runner's
    mask = 1 << (sig - 1)
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with open(f"/proc/{pid}/status") as f:
                caught = next((int(line.split()[1], 16) for line in f
                               if line.startswith("SigCgt:")), 0)
        except (FileNotFoundError, ProcessLookupError):
            return False
        if caught & mask:
            return True
        time.sleep(0.02)
    return False


def interrupt(proc, sig=signal.SIGINT, timeout=60):
    """Asks a running collector to stop, once it listens for that."""
    if proc.poll() is None:
        catching_stop(proc.pid, sig, timeout)
        proc.send_signal(sig)


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class Proxy:
    """Debian's tinyproxy on loopback, allowed to tunnel only to the stand-in's port."""

    def __init__(self, target_port, auth):
        self.auth = auth
        self.dir = tempfile.mkdtemp(prefix="e2e-proxy-")
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        conf = os.path.join(self.dir, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write(f"Port {self.port}\nListen 127.0.0.1\nTimeout 600\nAllow 127.0.0.1\n"
                    f"ConnectPort {target_port}\nMaxClients 50\nLogLevel Info\n")
            if auth:
                f.write(f"BasicAuth {PROXY_USER} {PROXY_PASSWORD}\n")
        self.log = open(os.path.join(self.dir, "tinyproxy.log"), "w")
        self.proc = subprocess.Popen(["/usr/bin/tinyproxy", "-d", "-c", conf],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        end = time.monotonic() + 10
        while time.monotonic() < end:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("tinyproxy did not start")

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Run:
    """One run of the executable; its output goes to a file that a failing test prints."""

    def __init__(self, args, env, stdin_data=None, exe=None):
        self.out = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([*RUNNER, exe or ADAPTER, *args], env=env, stdin=subprocess.PIPE,
                                     stdout=self.out, stderr=subprocess.STDOUT)
        self.feeder = None
        if stdin_data is not None:
            self.feeder = threading.Thread(target=self._feed, args=(stdin_data,), daemon=True)
            self.feeder.start()

    def _feed(self, data):
        try:
            for i in range(0, len(data), 65536):
                self.proc.stdin.write(data[i:i + 65536])
            self.proc.stdin.close()
        except BrokenPipeError:
            pass

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"the collector did not end within {timeout}s:\n"
                                 + self.output()[-4000:])
        finally:
            self._close_stdin()

    def _close_stdin(self):
        if self.feeder:
            self.feeder.join(10)  # it ends after the last byte, or at the pipe the collector broke
            if self.feeder.is_alive():
                return
        try:
            self.proc.stdin.close()
        except OSError:
            pass

    def output(self):
        self.out.seek(0)
        return self.out.read().decode("utf-8", "replace")

    def __del__(self):
        if hasattr(self, "feeder"):  # not when the executable could not be started
            self._close_stdin()
        self.out.close()


def bundle(rec):
    """The payload of a bundle record and whether it came compressed."""
    if "p" in rec:
        return bytes(rec["p"]), True
    return bytes(rec.get("o", b"")), False


class Runs:
    """The runs of one test against the stand-in `s`: each is given the ingestion parameters
    and the environment extra, is killed at the end if it is still going, and on a stop must
    not have written the secret."""

    def __init__(self, s, secret, **env_extra):
        self.s, self.secret, self.env_extra, self.runs = s, secret, env_extra, []

    def start(self, kind, conf):
        params = client_params(**{"client_options.dest_url": self.s.dest_url})
        params += [f"{k}={v}" for k, v in conf.items()]
        env = adapter_env(self.s)
        env.update(self.env_extra)
        run = Run([kind, *params], env)
        self.runs.append(run)
        return run

    def stop(self, run, timeout=90):
        """Asks the run to stop; its exit code and output."""
        interrupt(run.proc)
        code = run.wait(timeout)
        out = run.output()
        if self.secret in out:
            raise AssertionError("the secret was written:\n" + out[-3000:])
        return code, out

    def close(self):
        for r in self.runs:
            if r.proc.poll() is None:
                r.proc.kill()
                r.proc.wait()


def judge(records, expected):
    """Compares what arrived with the numbered records that were sent. Returns a list of
    complaints: a lost or damaged record, a first arrival out of order, or a duplicate that
    came on the connection where the record had already arrived (only a reconnection may send
    a record again)."""
    complaints = []
    first_conn = {}
    order = []
    for r in records:
        x = r["x"]
        want = expected.get(x)
        if want is None:
            complaints.append(f"record {x} was never sent")
        elif r["t"] != want:
            complaints.append(f"record {x} damaged: {r['t'][:60]!r} != {want[:60]!r}")
        if x in first_conn:
            if r["conn"] == first_conn[x]:
                complaints.append(f"record {x} sent twice on connection {r['conn']}")
        else:
            first_conn[x] = r["conn"]
            order.append(x)
        if len(complaints) > 20:
            break
    missing = sorted(set(expected) - set(first_conn))
    if missing:
        complaints.append(f"{len(missing)} records lost, first {missing[:5]}")
    if order != sorted(order):
        bad = next(i for i in range(1, len(order)) if order[i] < order[i - 1])
        complaints.append(f"first arrivals out of order at {order[bad - 1]}, {order[bad]}")
    return complaints


def wait_until(predicate, timeout):
    """True once `predicate` holds, polled every 0.1 s; its last answer after `timeout` seconds."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()
