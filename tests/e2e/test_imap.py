#!/usr/bin/python3
"""The imap adapter in the real executable, against Debian's Dovecot started on loopback with a
configuration of its own and against the stand-in platform: mail that was there is skipped, a
message with broken MIME and an 8-bit one arrive byte for byte, a PDF attachment is uploaded
decoded, the mail collected is left marked seen, and a server whose certificate is not trusted
is left before LOGIN is sent."""

import base64
import hashlib
import imaplib
import os
import pwd
import shutil
import signal
import ssl
import subprocess
import tempfile
import time
import unittest

import harness

DOVECOT = "/usr/sbin/dovecot"
USER, PASSWORD = "reader", 'pa"ss w\\rd'

OLD = b"Subject: old\r\n\r\nalready there\r\n"
BROKEN = (b"Subject: broken\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
          b"Content-Type: text/plain\r\n\r\ncut before the end")
EIGHT_BIT = b"Subject: caf\xe9\r\n\r\n\xff\xfe raw \xe9t\xe9 \x80\r\n"
PDF = b"%PDF-1.4\n\x00\x01\x02\xff" + bytes(range(256)) * 8
WITH_PDF = (b"Subject: report\r\nContent-Type: multipart/mixed; boundary=\"o\"\r\n\r\n--o\r\n"
            b"Content-Type: text/plain\r\n\r\nsee the report\r\n--o\r\n"
            b"Content-Type: application/pdf\r\n"
            b"Content-Disposition: attachment; filename=\"../Report.PDF\"\r\n"
            b"Content-Transfer-Encoding: base64\r\n\r\n"
            + base64.encodebytes(PDF).replace(b"\n", b"\r\n") + b"--o--\r\n")


def openssl(folder, *args):
    subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)


class Dovecot:
    """Dovecot with its own run directory, one passwd-file user, a maildir and TLS; ended by
    its pid."""

    def __init__(self, folder):
        self.dir = folder
        self.maildir = os.path.join(folder, "mail", USER)
        for sub in ("new", "cur", "tmp"):
            os.makedirs(os.path.join(self.maildir, sub))
        os.makedirs(os.path.join(folder, "run"))
        openssl(folder, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
                "-days", "2", "-subj", "/CN=mail test authority", "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext",
                "keyUsage=critical,keyCertSign,cRLSign")
        openssl(folder, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
        with open(os.path.join(folder, "server.cnf"), "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
        openssl(folder, "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.cnf")
        self.ca_file = os.path.join(folder, "ca.pem")
        # As root the mail belongs to nobody, since Dovecot serves no mail as root.
        if os.geteuid() == 0:
            self.uid = self.gid = 65534
            extra = ""
        else:
            self.uid, self.gid = os.getuid(), os.getgid()
            name = pwd.getpwuid(self.uid).pw_name
            extra = f"default_login_user = {name}\ndefault_internal_user = {name}\n"
        with open(os.path.join(folder, "passwd"), "w") as f:
            f.write(f"{USER}:{{PLAIN}}{PASSWORD}::::::\n")
        self.port = harness.free_port()
        d = folder
        with open(os.path.join(folder, "dovecot.conf"), "w") as f:
            f.write(f"base_dir = {d}/run\nstate_dir = {d}/run\n"
                    f"instance_name = hv-e2e-{os.getpid()}\nlog_path = {d}/log\n"
                    "protocols = imap\nlisten = 127.0.0.1\nssl = yes\n"
                    f"ssl_cert = <{d}/server.pem\nssl_key = <{d}/server.key\n"
                    "disable_plaintext_auth = no\nfirst_valid_uid = 1\n"
                    f"mail_location = maildir:{d}/mail/%u\n{extra}"
                    f"passdb {{\n  driver = passwd-file\n  args = scheme=PLAIN {d}/passwd\n}}\n"
                    f"userdb {{\n  driver = static\n  args = uid={self.uid} gid={self.gid} "
                    f"home={d}/mail/%u\n}}\n"
                    "service imap-login {\n  inet_listener imap {\n    port = 0\n  }\n"
                    f"  inet_listener imaps {{\n    address = 127.0.0.1\n    port = {self.port}\n"
                    "    ssl = yes\n  }\n}\n")
        self.chown(os.path.join(folder, "mail"))
        self.proc = subprocess.Popen([DOVECOT, "-F", "-c", os.path.join(folder, "dovecot.conf")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.count = 0
        end = time.monotonic() + 10
        while time.monotonic() < end:
            try:
                with harness.socket.create_connection(("127.0.0.1", self.port), 0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("dovecot did not come up: " + self.log())

    def chown(self, top):
        for root, dirs, files in os.walk(top):
            for name in [root, *(os.path.join(root, n) for n in dirs + files)]:
                os.chown(name, self.uid, self.gid)

    def deliver(self, raw, age_seconds=0):
        self.count += 1
        name = f"{self.count}.e2e"
        tmp = os.path.join(self.maildir, "tmp", name)
        with open(tmp, "wb") as f:
            f.write(raw)
        when = time.time() - age_seconds  # a maildir message's internal date is its file's
        os.utime(tmp, (when, when))
        os.chown(tmp, self.uid, self.gid)
        os.rename(tmp, os.path.join(self.maildir, "new", name))

    def seen(self):
        """Whether the server holds each message, by subject, as seen; read without changing a
        flag."""
        tls = ssl.create_default_context(cafile=self.ca_file)
        with imaplib.IMAP4_SSL("localhost", self.port, ssl_context=tls) as m:
            m.login(USER, PASSWORD)
            m.select("INBOX", readonly=True)
            typ, data = m.fetch("1:*", "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
            assert typ == "OK", data
        out = {}
        for item in data:
            if isinstance(item, tuple):
                flags = item[0][item[0].index(b"FLAGS ("):].split(b")")[0]
                out[item[1].strip().removeprefix(b"Subject: ")] = b"\\Seen" in flags
        return out

    def log(self):
        try:
            with open(os.path.join(self.dir, "log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(20)


@unittest.skipUnless(harness.ADAPTER, "ADAPTER names the collector executable")
@unittest.skipUnless(os.access(DOVECOT, os.X_OK), "dovecot is not installed (scripts/setup)")
class Imap(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="hv-e2e-imap-")
        os.chmod(self.tmp, 0o755)
        self.dovecot = Dovecot(self.tmp)

    def tearDown(self):
        self.dovecot.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def params(self):
        return harness.client_params(**{
            "server": f"localhost:{self.dovecot.port}", "username": USER, "password": PASSWORD,
            "include_attachments": "true", "attachment_ingest_key": "e2e-ingest-key",
            "attachment_retention_days": "3"})

    def env(self, s, trust_mail):
        env = harness.adapter_env(s)
        if trust_mail:
            bundle = os.path.join(self.tmp, "trust.pem")
            with open(bundle, "wb") as out:
                for f in (s.ca_file, self.dovecot.ca_file):
                    with open(f, "rb") as part:
                        out.write(part.read())
            env["SSL_CERT_FILE"] = bundle
        return env

    def test_new_mail_arrives_whole_and_attachments_decoded(self):
        self.dovecot.deliver(OLD, age_seconds=3 * 86400)
        with harness.standin.Standin() as s:
            run = harness.Run(["imap", *self.params()], self.env(s, True))
            try:
                started = lambda: "fetching messages: 2:*" in run.output()
                self.assertTrue(s.wait_for(started, 60), run.output()[-3000:])
                for raw in (BROKEN, EIGHT_BIT, WITH_PDF):
                    self.dovecot.deliver(raw)
                self.assertTrue(s.wait_for(lambda: s.count() >= 3 and s.artifacts(), 60),
                                run.output()[-3000:])
                time.sleep(1)
            finally:
                harness.interrupt(run.proc)
                code = run.wait(120)
            out = run.output()
            self.assertEqual(code, 0, out[-3000:])
            self.assertEqual([r["t"] for r in s.snapshot()], [BROKEN, EIGHT_BIT, WITH_PDF])
            self.assertIn("messageToJSON(): message 2: NextPart(): ", out)
            arts = s.artifacts()
            self.assertEqual(len(arts), 1, arts)
            art = arts[0]
            self.assertEqual(art["data"], PDF)
            self.assertEqual(art["payload_id"], hashlib.sha256(PDF).hexdigest())
            self.assertEqual(os.path.basename(art["path"]), "report.pdf")
            self.assertEqual((art["hint"], art["source"], art["retention_days"]),
                             ("attachment", "e2e-host", "3"))
            self.assertEqual(art["authorization"], "Basic " + base64.b64encode(
                f"{harness.OID}:e2e-ingest-key".encode()).decode())
            self.assertNotIn(PASSWORD, out)
            self.assertEqual(s.problems, [])
        # The fetch reads each message whole without a peek, so the server marks it seen.
        seen = self.dovecot.seen()
        for subject in (b"broken", b"caf\xe9", b"report"):
            self.assertTrue(seen.get(subject), seen)

    def test_an_untrusted_server_is_left_before_login(self):
        with harness.standin.Standin() as s:
            run = harness.Run(["imap", *self.params()], self.env(s, False))
            code = run.wait(60)
            out = run.output()
            self.assertEqual(code, 1, out[-3000:])
            self.assertIn("certificate", out)
            self.assertEqual(s.connections(), 0)
        # The collector's handshake ends in its alert. Dovecot adds "no auth attempts" only once
        # its own login process is ready, which a loaded machine may not have reached yet.
        end = time.monotonic() + 10
        while "alert unknown ca" not in self.dovecot.log() and time.monotonic() < end:
            time.sleep(0.05)
        self.assertIn("alert unknown ca", self.dovecot.log())
        self.assertNotIn("Login:", self.dovecot.log())


if __name__ == "__main__":
    unittest.main()
