#!/usr/bin/python3
"""The "gmail" adapter through the real executable against a scripted Gmail API, token endpoint
and user directory on loopback (HTTPS, trusted through SSL_CERT_FILE). The token endpoint checks
every service-account assertion: its RS256 signature with the account's public key, and its
claims. Each mailbox must arrive as a sensor of its own; paged messages, history records and a
changed filter arrive once; discovery adds and drops a user; a 503 from the token endpoint is
tried again while "invalid_grant" stops only its own mailbox; broken answers are reported and
the process stays up. A second run collects a thousand mailboxes on at most two threads each
and closes them all at once."""

import base64
import http.server
import json
import os
import shutil
import tempfile
import threading
import time
import unittest
import urllib.parse

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

import harness
import standin

CLIENT_EMAIL = "collector@e2e-project.iam.example"
KEY_ID = "e2e-key-1"
GMAIL_SCOPE = "https://www.googleapis.com/auth/gmail.readonly"
DIRECTORY_SCOPE = "https://www.googleapis.com/auth/admin.directory.user.readonly"
HTML_502 = "<html><body><h1>502 Bad Gateway</h1></body></html>"


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class Google:
    """The scripted vendor: `gmail(mailbox, path, query)` and `directory(query)` give
    (status, body, cut) and are called on the server's threads; the token endpoint is built in
    and names the mailbox in the token it gives."""

    def __init__(self, cert, key, public_key, gmail, directory, token_fault=None):
        self.public_key = public_key
        self.gmail = gmail
        self.directory = directory
        self.token_fault = token_fault or (lambda sub, n: None)
        self.lock = threading.Lock()
        self.complaints = []   # assertions that failed a check
        self.tokens = {}       # subject -> token requests
        self.scopes = {}       # subject -> the scope asked for
        google = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode() if length else ""
                url = urllib.parse.urlsplit(self.path)
                query = urllib.parse.parse_qs(url.query)
                if url.path == "/token":
                    status, text, cut = google._token(body)
                elif url.path == "/admin/directory/v1/users":
                    status, text, cut = google._authorized(self, "admin", lambda: directory(query))
                else:
                    status, text, cut = google._authorized(
                        self, None, lambda m: gmail(m, url.path, query))
                kind = "text/html" if text.startswith("<") else "application/json"
                standin.answer(self, status, text, [("Content-Type", kind)], cut)

            do_GET = _serve
            do_POST = _serve

        self.server = standin.serve_https(Handler, standin.tls_context(cert, key))
        # A collector that shuts down cuts its connections; that is no failure to print.
        self.server.handle_error = lambda request, address: None
        self.url = f"https://127.0.0.1:{self.server.server_address[1]}"

    def _complain(self, text):
        with self.lock:
            self.complaints.append(text)
        return 400, json.dumps({"error": "invalid_grant", "error_description": text}), False

    def _token(self, body):
        form = urllib.parse.parse_qs(body)
        if form.get("grant_type") != ["urn:ietf:params:oauth:grant-type:jwt-bearer"]:
            return self._complain(f"grant {form.get('grant_type')}")
        jwt = form.get("assertion", [""])[0]
        parts = jwt.split(".")
        if len(parts) != 3:
            return self._complain("assertion is not three parts")
        try:
            self.public_key.verify(b64url_decode(parts[2]), f"{parts[0]}.{parts[1]}".encode(),
                                   padding.PKCS1v15(), hashes.SHA256())
        except Exception as e:  # noqa: BLE001 - any failure is a bad signature
            return self._complain(f"signature does not verify: {e!r}")
        header = json.loads(b64url_decode(parts[0]))
        claims = json.loads(b64url_decode(parts[1]))
        if header != {"alg": "RS256", "typ": "JWT", "kid": KEY_ID}:
            return self._complain(f"header {header}")
        if claims.get("iss") != CLIENT_EMAIL or claims.get("aud") != self.url + "/token":
            return self._complain(f"claims {claims}")
        if claims.get("exp", 0) - claims.get("iat", 0) != 3600 or \
                abs(claims.get("iat", 0) - time.time()) > 120:
            return self._complain(f"times {claims}")
        sub = claims.get("sub", "")
        with self.lock:
            n = self.tokens.get(sub, 0) + 1
            self.tokens[sub] = n
            self.scopes[sub] = claims.get("scope")
        fault = self.token_fault(sub, n)
        if fault:
            return fault
        return 200, json.dumps({"access_token": f"tok-{sub}", "expires_in": 3600,
                                "token_type": "Bearer"}), False

    def _authorized(self, handler, admin, answer):
        auth = handler.headers.get("Authorization", "")
        if not auth.startswith("Bearer tok-"):
            return 401, '{"error":{"status":"UNAUTHENTICATED"}}', False
        who = auth[len("Bearer tok-"):]
        if admin:
            if who != "admin@example.com":
                return 403, '{"error":{"errors":[{"reason":"forbidden"}]}}', False
            return answer()
        return answer(who)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def new_account():
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption()).decode()
    sa = {"type": "service_account", "project_id": "e2e-project", "private_key_id": KEY_ID,
          "private_key": pem, "client_email": CLIENT_EMAIL, "client_id": "1234",
          "token_uri": "https://oauth2.invalid/token"}
    return key.public_key(), json.dumps(sa), pem


def config(s, google, sa_json, **keys):
    conf = {"client_options": {
        "identity": {"oid": harness.OID, "installation_key": harness.INSTALLATION_KEY},
        "platform": "json", "sensor_seed_key": "e2e-gmail", "hostname": "e2e-gmail",
        "dest_url": s.dest_url},
        "service_account_credentials": sa_json,
        "base_url": google.url, "token_url": google.url + "/token",
        "directory_base_url": google.url,
        "retry_base_delay": 200_000_000, "max_retry_delay": 1_000_000_000}
    conf.update(keys)
    return {"gmail": conf}


def sensors(s):
    """The records that arrived, by the mailbox whose sensor sent them."""
    by_conn = {i + 1: h for i, h in enumerate(s.headers)}
    out = {}
    for r in s.snapshot():
        header = by_conn.get(r["conn"], {})
        seed = header.get("sensor_seed_key", "")
        j = r.get("j")
        if isinstance(j, (bytes, str)):
            j = json.loads(j)
        e = r.get("e", b"")
        out.setdefault(seed, []).append((e.decode() if isinstance(e, bytes) else e, j))
    return out


def write_config(folder, conf):
    path = os.path.join(folder, "gmail.json")
    with open(path, "w") as f:
        json.dump(conf, f)
    return path


@unittest.skipUnless(harness.ADAPTER, "ADAPTER names the collector executable")
class GmailTest(unittest.TestCase):
    def test_mailboxes_are_sensors_and_each_record_arrives_once(self):
        public_key, sa_json, pem = new_account()
        state = {"drop_dave": False, "filter_changed": False}
        lock = threading.Lock()
        calls = {}

        def count(key):
            with lock:
                calls[key] = calls.get(key, 0) + 1
                return calls[key]

        def gmail(mailbox, path, query):
            base = "/gmail/v1/users/me"
            user = mailbox.split("@")[0]
            if path == base + "/messages":
                n = count((mailbox, "list"))
                if user == "dave" and n == 1:
                    return 502, HTML_502, False
                if user == "dave" and n == 2:
                    return 200, '{"messages":[{"id":"d', True
                if user == "erin" and n == 1:
                    return 200, '{"messages":"none"}', False
                if user == "alice":
                    if "pageToken" not in query:
                        return 200, json.dumps({"messages": [{"id": "a1"}, {"id": "a2"}],
                                                "nextPageToken": "p2"}), False
                    return 200, json.dumps({"messages": [{"id": "a3"}]}), False
                return 200, json.dumps({"messages": [{"id": user[0] + "1"}]}), False
            if path.startswith(base + "/messages/"):
                mid = path.rsplit("/", 1)[1]
                if mid == "a2" and count((mailbox, "get a2")) == 1:
                    return 200, "[1,2]", False
                return 200, json.dumps({"id": mid, "internalDate": "1773136500000",
                                        "snippet": f"message {mid}"}), False
            if path == base + "/profile":
                return 200, json.dumps({"emailAddress": mailbox, "historyId": "10"}), False
            if path == base + "/history":
                if user != "alice" or query.get("startHistoryId") != ["10"]:
                    return 200, '{"historyId":"12"}', False
                if "pageToken" not in query:
                    return 200, json.dumps({"history": [{"id": "h1"}, {"id": "h2"}],
                                            "historyId": "12", "nextPageToken": "hp2"}), False
                return 200, json.dumps({"history": [{"id": "h2"}, {"id": "h3"}]}), False
            if path == base + "/settings/filters":
                if user != "alice":
                    return 200, "{}", False
                f2 = {"id": "f2", "criteria": {"from": "boss@example.com" if
                                               state["filter_changed"] else "x@example.com"}}
                return 200, json.dumps({"filter": [{"id": "f1", "action": {"addLabelIds": ["A"]}},
                                                   f2]}), False
            return 404, '{"error":{"status":"NOT_FOUND"}}', False

        def directory(query):
            if query.get("domain") != ["example.com"] or "customer" in query:
                return 400, '{"error":{"status":"INVALID_ARGUMENT"}}', False
            later = "erin@example.com" if state["drop_dave"] else "Dave@Example.com"
            if "pageToken" not in query:
                return 200, json.dumps({"users": [{"primaryEmail": "alice@example.com"},
                                                  {"primaryEmail": "zed@example.com",
                                                   "suspended": True}],
                                        "nextPageToken": "u2"}), False
            return 200, json.dumps({"users": [{"primaryEmail": later}]}), False

        def token_fault(sub, n):
            if sub == "alice@example.com" and n == 1:
                return 503, "<html>Service Unavailable</html>", False
            if sub == "bob@example.com":
                return 400, '{"error":"invalid_grant","error_description":"Invalid grant"}', False
            return None

        with harness.standin.Standin() as s:
            google = Google(os.path.join(s._tmp, "server.pem"), os.path.join(s._tmp, "server.key"),
                            public_key, gmail, directory, token_fault)
            folder = tempfile.mkdtemp(prefix="e2e-gmail-")
            run = None
            try:
                conf = config(s, google, sa_json, subjects=["Alice@example.com", "bob@example.com"],
                              discover_mailboxes=True, admin_subject="admin@example.com",
                              domain="example.com", collect_messages=True, collect_history=True,
                              collect_filters=True, poll_interval=2_000_000_000,
                              settings_poll_interval=1_000_000_000,
                              discovery_interval=3_000_000_000)
                run = harness.Run(["gmail", write_config(folder, conf)], harness.adapter_env(s))

                def payloads(mailbox, kind):
                    return [j for e, j in sensors(s).get(f"e2e-gmail/{mailbox}", []) if e == kind]

                def ids(mailbox, kind):
                    return sorted(j.get("id") for j in payloads(mailbox, kind))

                # The first filters arrive in the first cycle; then one is edited.
                self.assertTrue(s.wait_for(lambda: len(payloads("alice@example.com",
                                                                "gmail_filter")) >= 2, 60),
                                run.output()[-4000:])
                state["filter_changed"] = True
                self.assertTrue(s.wait_for(lambda: ids("dave@example.com", "gmail_message")
                                           == ["d1"], 60), run.output()[-4000:])
                state["drop_dave"] = True
                self.assertTrue(s.wait_for(
                    lambda: ids("erin@example.com", "gmail_message") == ["e1"] and
                    len(payloads("alice@example.com", "gmail_filter")) >= 3 and
                    ids("alice@example.com", "gmail_history") == ["h1", "h2", "h3"], 60),
                    run.output()[-4000:])
                self.assertTrue(s.wait_for(
                    lambda: "deprovisioned mailbox dave@example.com" in run.output(), 30))
                # A few more cycles: nothing is shipped twice.
                time.sleep(5)
                self.assertIsNone(run.proc.poll(), "the collector ended:\n" + run.output()[-4000:])
                harness.interrupt(run.proc)
                code = run.wait(90)
                out = run.output()
            finally:
                if run and run.proc.poll() is None:
                    run.proc.kill()
                    run.proc.wait()
                if run:
                    run.proc.stdin.close()
                google.close()
                shutil.rmtree(folder, ignore_errors=True)

            self.assertEqual(code, 0, out[-4000:])
            self.assertEqual(google.complaints, [])
            self.assertEqual(s.problems, [])
            self.assertEqual(google.scopes.get("admin@example.com"), DIRECTORY_SCOPE)
            self.assertEqual(google.scopes.get("alice@example.com"), GMAIL_SCOPE)
            self.assertEqual(ids("alice@example.com", "gmail_message"), ["a1", "a2", "a3"])
            self.assertEqual(ids("alice@example.com", "gmail_history"), ["h1", "h2", "h3"])
            filters = [json.dumps(f, sort_keys=True)
                       for f in payloads("alice@example.com", "gmail_filter")]
            self.assertEqual(sorted(filters), sorted([
                '{"action": {"addLabelIds": ["A"]}, "id": "f1"}',
                '{"criteria": {"from": "x@example.com"}, "id": "f2"}',
                '{"criteria": {"from": "boss@example.com"}, "id": "f2"}']))
            self.assertEqual(ids("dave@example.com", "gmail_message"), ["d1"])
            self.assertEqual(ids("erin@example.com", "gmail_message"), ["e1"])
            self.assertEqual(sensors(s).get("e2e-gmail/bob@example.com", []), [])
            self.assertNotIn("e2e-gmail/zed@example.com", sensors(s))
            hosts = {h.get("sensor_seed_key"): h.get("host_name") for h in s.headers}
            for m in ("alice", "bob", "dave", "erin"):
                self.assertEqual(hosts.get(f"e2e-gmail/{m}@example.com"), f"{m}@example.com")
            self.assertNotIn("e2e-gmail", hosts, "a mailbox used the configured sensor")
            # What went wrong was reported, and only bob's mailbox stopped for it.
            self.assertIn("gmail[alice@example.com]: messages.list transient error (attempt 1/3), "
                          "retrying in 200ms: token request failed: unexpected status code 503",
                          out)
            self.assertIn("gmail[bob@example.com]: credentials rejected for this mailbox", out)
            self.assertIn("gmail[bob@example.com]: collection stopped", out)
            self.assertEqual(out.count("credentials rejected for this mailbox"), 1)
            self.assertIn("gmail[dave@example.com]: messages.list transient error (attempt 1/3), "
                          "retrying in 200ms: unexpected status code 502 for", out)
            self.assertIn("gmail[dave@example.com]: messages.list failed: failed to read "
                          "response", out)
            self.assertIn("gmail[erin@example.com]: list parse error: invalid list JSON: ", out)
            self.assertIn("gmail[alice@example.com]: failed to parse message a2: ", out)
            self.assertNotIn(harness.INSTALLATION_KEY, out)
            self.assertNotIn(pem.splitlines()[5], out)

    def test_a_thousand_mailboxes_on_two_threads_each_close_together(self):
        mailboxes = [f"user{i:04d}@example.com" for i in range(1000)]
        public_key, sa_json, _ = new_account()
        lock = threading.Lock()
        lists = {}

        def gmail(mailbox, path, query):
            base = "/gmail/v1/users/me"
            if path == base + "/messages":
                with lock:
                    n = lists[mailbox] = lists.get(mailbox, 0) + 1
                return 200, json.dumps({"messages": [{"id": f"{mailbox}-{n}"}]}), False
            if path.startswith(base + "/messages/"):
                return 200, json.dumps({"id": path.rsplit("/", 1)[1]}), False
            return 404, "{}", False

        def directory(query):
            half = 1 if "pageToken" in query else 0
            users = [{"primaryEmail": m} for m in mailboxes[half * 500:(half + 1) * 500]]
            page = {"users": users}
            if not half:
                page["nextPageToken"] = "second"
            return 200, json.dumps(page), False

        with harness.standin.Standin() as s:
            google = Google(os.path.join(s._tmp, "server.pem"), os.path.join(s._tmp, "server.key"),
                            public_key, gmail, directory)
            folder = tempfile.mkdtemp(prefix="e2e-gmail-")
            run = None
            try:
                conf = config(s, google, sa_json, discover_mailboxes=True,
                              admin_subject="admin@example.com", poll_interval=20_000_000_000,
                              discovery_interval=3_600_000_000_000, max_concurrent_polls=16)
                run = harness.Run(["gmail", write_config(folder, conf)], harness.adapter_env(s))
                pid = run.proc.pid

                def senders():
                    return {r["conn"] for r in s.snapshot()}
                self.assertTrue(s.wait_for(lambda: len(senders()) >= 1000, 240),
                                f"{len(senders())} mailboxes shipped:\n" + run.output()[-3000:])
                threads = len(os.listdir(f"/proc/{pid}/task"))
                with open(f"/proc/{pid}/status") as f:
                    rss_kib = next(int(line.split()[1]) for line in f if line.startswith("VmRSS"))
                print(f"1000 mailboxes: {threads} threads, {rss_kib // 1024} MiB resident")
                self.assertLessEqual(threads, 2 * 1000 + 32)
                if os.environ.get("HV_SANITIZED") != "1":
                    # A mailbox takes about one MiB (its two threads' stacks and heaps, its
                    # connection's buffers); a TLS context of its own per connection, holding
                    # the system's roots, would add some 0.9 MiB more to each.
                    self.assertLess(rss_kib, 1400 * 1024)
                self.assertEqual(len(s.headers), 1000)
                self.assertEqual(len({h["sensor_seed_key"] for h in s.headers}), 1000)

                # Every mailbox ships once more while nothing is acknowledged; the drains then
                # all run out their 60 seconds together rather than one after the other.
                s.set_withhold(True)
                shipped = s.count()
                self.assertTrue(s.wait_for(lambda: s.count() >= shipped + 1000, 120),
                                run.output()[-3000:])
                self.assertIsNone(run.proc.poll(), run.output()[-3000:])
                started = time.monotonic()
                harness.interrupt(run.proc)
                code = run.wait(150)
                took = time.monotonic() - started
                out = run.output()
            finally:
                if run and run.proc.poll() is None:
                    run.proc.kill()
                    run.proc.wait()
                if run:
                    run.proc.stdin.close()
                google.close()
                shutil.rmtree(folder, ignore_errors=True)
            print(f"1000 mailboxes closed in {took:.1f}s")
            self.assertEqual(code, 1, out[-3000:])
            self.assertIn("unacknowledged messages", out)
            # Each drain waits its 60 seconds for acknowledgements that never come; one after
            # the other they would take a thousand minutes.
            self.assertGreater(took, 55)
            self.assertLess(took, 90)
            self.assertEqual(google.complaints, [])
            self.assertEqual(s.problems, [])


if __name__ == "__main__":
    unittest.main()
