#!/usr/bin/python3
"""The real executable, run as a user would: every failure of the command line, the
configuration or the platform's certificate ends with a message that names the problem and
exit code 1; an orderly end, also after Ctrl+C, is code 0; a crash report left by an earlier
run, or made by a real crash, is delivered once in the connection header and then removed."""

import hashlib
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import signal
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "standin"))
import standin  # noqa: E402  (re-executes under Debian's interpreter when needed)

ADAPTER = os.environ.get("ADAPTER", "")
# What runs the executable when it is not native (Wine for the Windows build).
RUNNER = os.environ.get("ADAPTER_RUNNER", "").split()
# Under Wine, the Windows program that presses Ctrl+C in the collector's console or crashes it.
LAUNCHER = os.environ.get("CONSOLE_LAUNCHER", "")
OID = "7e0b2e8c-3f1a-4c55-9a51-2d4f8b1e6a10"


def params(dest_url, **extra):
    p = {
        "client_options.identity.oid": OID,
        "client_options.identity.installation_key": "exit-test-key",
        "client_options.platform": "text",
        "client_options.sensor_seed_key": "exits",
        "client_options.dest_url": dest_url,
    }
    p.update(extra)
    return [f"{k}={v}" for k, v in p.items()]


def environment(env):
    base = {k: v for k, v in os.environ.items()
            if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
    base.setdefault("VRX_NO_CRASH_REPORT", "1")
    base.update(env or {})
    return base


def run(args, env=None, stdin=b"", timeout=60):
    p = subprocess.run([*RUNNER, ADAPTER, *args], input=stdin, env=environment(env),
                       capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def program_path(path):
    """A path as the program sees it: under Wine, the Windows form of the path."""
    if not RUNNER:
        return path
    p = subprocess.run([*RUNNER, "winepath.exe", "-w", path], capture_output=True, check=True,
                       timeout=60)
    return p.stdout.decode().strip()


class Console:
    """The collector running in a console of its own, with standard input held open, where the
    test presses Ctrl+C or makes it crash. On POSIX these are the signals SIGINT and SIGSEGV;
    under Wine a Linux signal never becomes a console event, so a Windows program of ours
    starts the collector in a new console and acts on it there."""

    def __init__(self, args, env):
        self.dir = tempfile.mkdtemp(prefix="exits-console-")
        self.control = os.path.join(self.dir, "control")
        open(self.control, "w").close()
        cmd = [*RUNNER, LAUNCHER, program_path(self.control), program_path(ADAPTER)] \
            if RUNNER else [ADAPTER]
        self.out = open(os.path.join(self.dir, "out"), "w+b")
        self.err = open(os.path.join(self.dir, "err"), "w+b")
        self.proc = subprocess.Popen([*cmd, *args], env=environment(env), stdin=subprocess.PIPE,
                                     stdout=self.out, stderr=self.err)

    def write(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def _request(self, what, sig):
        if not RUNNER:
            self.proc.send_signal(sig)
            return
        with open(self.control, "a") as f:
            f.write(what + "\n")

    def interrupt(self):
        self._request("ctrl-c", signal.SIGINT)

    def crash(self):
        self._request("crash", signal.SIGSEGV)

    def wait(self, timeout):
        """Exit code, standard output and standard error; standard input stays open until the
        program has ended, so only the interrupt or the crash can have ended it."""
        try:
            self.proc.wait(timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.proc.stdin.close()
            self.out.seek(0)
            self.err.seek(0)
            out, err = self.out.read(), self.err.read()
            self.out.close()
            self.err.close()
            shutil.rmtree(self.dir, ignore_errors=True)
        return self.proc.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


class WrongNameServer:
    """A TLS server whose certificate is valid but names another host."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="exits-tls-")

        def ossl(*a):
            subprocess.run(["openssl", *a], cwd=self.dir, check=True, capture_output=True)
        ossl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        ossl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=other.example")
        with open(os.path.join(self.dir, "ext.cnf"), "w") as f:
            f.write("subjectAltName=DNS:other.example\nextendedKeyUsage=serverAuth\n")
        ossl("x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "srv.pem", "-days", "2", "-extfile", "ext.cnf")
        self.ca = os.path.join(self.dir, "ca.pem")
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(os.path.join(self.dir, "srv.pem"), os.path.join(self.dir, "srv.key"))
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.ctx = ctx
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            try:
                with self.ctx.wrap_socket(conn, server_side=True) as tls:
                    tls.recv(1)
            except (OSError, ssl.SSLError):
                pass

    def close(self):
        self.sock.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@unittest.skipUnless(ADAPTER, "ADAPTER names the collector executable")
class CommandLine(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="exits-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def file(self, name, content):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def test_version(self):
        for flag in ("-V", "-version", "--version"):
            code, out, err = run([flag])
            self.assertEqual((code, err), (0, ""))
            self.assertRegex(out, r"^\S+\n$")

    def test_failures_name_the_problem(self):
        bomb = b"a: &a [x, x, x, x, x, x, x, x, x, x]\n" + b"".join(
            b"%c: &%c [%s]\n" % (c, c, b", ".join([b"*" + bytes([c - 1])] * 10))
            for c in b"bcdefgh")
        cases = [
            ([], "error: not enough arguments"),
            (["stdin"], "error: not enough arguments"),
            (["stdin", os.path.join(self.dir, "missing.yaml")], "os.Open(): "),
            # Only a regular file is read, and at most 4 MiB of it.
            (["stdin", self.dir], "os.Open(): "),
            (["stdin", self.file("big.yaml", b" " * (4 * 1024 * 1024 + 1))],
             "larger than 4 MiB, the limit for a configuration file"),
            (["stdin", self.file("bad.yaml", b"stdin: [\n")], "decoding error: json="),
            (["stdin", self.file("deep.json", b"[" * 500000 + b"]" * 500000)],
             "decoding error: json="),
            (["stdin", self.file("bomb.yaml", bomb)], "decoding error: json="),
            (["stdin", self.file("type.json", b'{"stdin": {"write_timeout_sec": "soon"}}')],
             "stdin.write_timeout_sec"),
            (["stdin", "client_options.platform=text", "client_options.is_compressed=maybe"],
             "ParseCLI(): "),
            (["stdin", self.file("empty.yaml", b"")], "no configs to run"),
            (["Stdin", self.file("ok.yaml", b"Stdin:\n  client_options: {}\n")],
             "unknown adapter_type: Stdin"),
            # Fails on every system: unsupported on Linux, no such service on Windows.
            (["-remove:hv-test-no-such-service"], "service: "),
        ]
        if not RUNNER:
            cases.append((["stdin", "/dev/zero"], "os.Open(): /dev/zero: not a regular file"))
        for args, want in cases:
            with self.subTest(args=[a[:40] for a in args]):
                code, out, err = run(args)
                self.assertEqual(code, 1, out + err)
                self.assertIn(want, err)

    def test_a_proxy_variable_that_does_not_parse_stops_the_start(self):
        code, out, err = run(["stdin", "client_options.platform=text", "x=y"],
                             env={"HTTPS_PROXY": "http://admin:s3cret@proxy.internal:99999"})
        self.assertEqual(code, 1, out + err)
        self.assertIn('error: invalid proxy URL in HTTPS_PROXY: parse '
                      '"http://xxxxx@proxy.internal:99999": invalid port "99999"', err)
        self.assertNotIn("s3cret", out + err)

    def test_certificate_problems(self):
        with standin.Standin() as s:
            # A chain the collector does not trust.
            code, out, err = run(["stdin", *params(s.dest_url)], stdin=b"x\n")
            self.assertEqual(code, 1, out + err)
            self.assertIn("error instantiating client: ", err)
            self.assertIn("certificate", err.lower())
            self.assertEqual(s.headers, [])
        wrong = WrongNameServer()
        try:
            # A trusted chain for another host name.
            code, out, err = run(["stdin", *params(f"wss://localhost:{wrong.port}/vrx")],
                                 env={"SSL_CERT_FILE": wrong.ca}, stdin=b"x\n")
            self.assertEqual(code, 1, out + err)
            self.assertIn("error instantiating client: ", err)
            self.assertIn("not valid for localhost", err)
        finally:
            wrong.close()


@unittest.skipUnless(ADAPTER, "ADAPTER names the collector executable")
class Lifecycle(unittest.TestCase):
    def test_end_of_input_is_an_orderly_shutdown_that_prints_the_masked_config(self):
        with standin.Standin() as s:
            code, out, err = run(["stdin", *params(s.dest_url)], env=s.env(OID),
                                 stdin=b"one\ntwo\n")
            self.assertEqual(code, 0, out + err)
            for line in ("starting adapter: stdin", "Configs in use (stdin):", "client stopped",
                         "exited"):
                self.assertIn(line + "\n", out)
            self.assertIn("vrx_adapter", out)
            self.assertNotIn("exit-test-key", out + err)
            self.assertEqual([r["t"] for r in s.snapshot()], [b"one", b"two"])

    @unittest.skipIf(RUNNER and not LAUNCHER, "CONSOLE_LAUNCHER names the Windows launcher")
    def test_interrupt_is_an_orderly_shutdown(self):
        with standin.Standin() as s:
            c = Console(["stdin", *params(s.dest_url)], s.env(OID))
            try:
                c.write(b"before the interrupt\n")
                self.assertTrue(s.wait_for(lambda: s.count() >= 1, 60))
                time.sleep(0.5)  # the stop requests are caught right after start-up
                c.interrupt()
            finally:
                code, out, err = c.wait(60)
            self.assertEqual(code, 0, out + err)
            self.assertIn("received signal to exit\n", out)
            self.assertTrue(out.endswith("exited\n"), out[-300:])
            self.assertEqual([r["t"] for r in s.snapshot()], [b"before the interrupt"])

    def crash_files(self, crash_dir):
        return sorted(n for n in os.listdir(crash_dir) if n.startswith("crash-"))

    def test_crash_report_is_delivered_once_and_removed(self):
        crash_dir = tempfile.mkdtemp(prefix="exits-crash-")
        try:
            with standin.Standin() as s:
                args = ["stdin", *params(s.dest_url)]
                # The identity of one installation: host, executable and arguments.
                ident = socket.gethostname().encode() + b"\0" + \
                    program_path(os.path.realpath(ADAPTER)).encode()
                for a in args:
                    ident += b"\0" + a.encode()
                name = "crash-" + hashlib.sha256(ident).hexdigest()[:16]
                with open(os.path.join(crash_dir, name + ".log"), "w") as f:
                    f.write("vrx-adapter crash report\nversion: old\n--- crash output ---\n"
                            "fatal error: boom\n#0 frame\n")
                env = dict(s.env(OID), VRX_CRASH_DIR=crash_dir, VRX_NO_CRASH_REPORT="")
                code, out, err = run(args, env=env, stdin=b"line\n")
                self.assertEqual(code, 0, out + err)
                self.assertIn("found the report of a previous crash", out)
                report = s.headers[0].get("crash_report", "")
                self.assertRegex(report, r"^vrx-adapter crash report\nversion: old\ncrashed: "
                                         r"\S+Z\n\nfatal error: boom\n#0 frame\n$")
                self.assertEqual(self.crash_files(crash_dir), [name + ".log"])
                with open(os.path.join(crash_dir, name + ".log")) as f:
                    self.assertTrue(f.read().endswith("--- crash output ---\n"))

                code, out, err = run(args, env=env, stdin=b"again\n")
                self.assertEqual(code, 0, out + err)
                self.assertNotIn("found the report", out)
                self.assertEqual(s.headers[1].get("crash_report", ""), "")
        finally:
            shutil.rmtree(crash_dir, ignore_errors=True)

    @unittest.skipIf(RUNNER and not LAUNCHER, "CONSOLE_LAUNCHER names the Windows launcher")
    def test_a_real_crash_is_reported_at_the_next_start(self):
        crash_dir = tempfile.mkdtemp(prefix="exits-crash-")
        try:
            with standin.Standin() as s:
                args = ["stdin", *params(s.dest_url)]
                env = dict(s.env(OID), VRX_CRASH_DIR=crash_dir, VRX_NO_CRASH_REPORT="")
                c = Console(args, env)
                try:
                    c.write(b"before the crash\n")
                    self.assertTrue(s.wait_for(lambda: s.count() >= 1, 60))
                    c.crash()
                finally:
                    code, out, err = c.wait(60)
                self.assertNotEqual(code, 0, out + err)
                self.assertNotIn("exited\n", out)
                self.assertEqual(len(self.crash_files(crash_dir)), 1)

                code, out, err = run(args, env=env, stdin=b"after the crash\n")
                self.assertEqual(code, 0, out + err)
                self.assertIn("found the report of a previous crash", out)
                report = s.headers[1].get("crash_report", "")
                # Under Wine a thread of the launcher's started at an unmapped address; on
                # POSIX the fault is the signal itself.
                fault = (r"exception 0xc0000005 \(EXCEPTION_ACCESS_VIOLATION: access violation\) "
                         r"at address 0x10, \w+ address 0x10\n" if RUNNER else
                         r"signal 11 \(SIGSEGV: segmentation violation\) at address 0x[0-9a-f]+, "
                         r"code 0\n")
                self.assertRegex(report, r"^vrx-adapter crash report\nversion: \S+\n(.+\n)*"
                                         r"adapter: stdin\nstarted: \S+Z\ncrashed: \S+Z\n\n"
                                         r"fatal error: " + fault)
                self.assertIn(b"after the crash", [r["t"] for r in s.snapshot()])
                # Delivered: nothing is pending for a third start.
                self.assertEqual(len(self.crash_files(crash_dir)), 1)
        finally:
            shutil.rmtree(crash_dir, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
