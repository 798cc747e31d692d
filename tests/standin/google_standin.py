"""A scripted stand-in for Google Cloud's REST APIs, for tests; no part of the product.

One plain-HTTP server on loopback plays what the collector reaches through the emulator
variables (Cloud Storage's JSON API for now) and a token endpoint. The token endpoint checks
every service-account assertion it is given: its RS256 signature with the account's public
key, and its claims. Once `require_token` is set, every API request must carry a token that
the endpoint issued. Everything that arrives is recorded, and whatever breaks a rule is kept
in `problems`, which a test expects to be empty."""

import base64
import http.server
import json
import socketserver
import threading
import time
import urllib.parse

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

CLIENT_EMAIL = "collector@standin-project.iam.example"
KEY_ID = "standin-key-1"


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 128


class GoogleStandin:
    def __init__(self, page_size=3):
        self.page_size = page_size
        self.lock = threading.Lock()
        self.problems = []
        self.requests = []       # (method, path, query dict, headers dict)
        self.require_token = False
        self.scope = None        # the scope an assertion must ask for, when set
        self.tokens = set()
        self.mints = 0
        self.buckets = {}        # bucket -> {name: [data, generation]}
        self.generation = 1000
        self.deletes = []        # (bucket, name, ifGenerationMatch, status)
        self.after_download = {}  # (bucket, name) -> callable run once after its download
        self.hang_list = 0       # seconds a listing waits unanswered
        self.subscriptions = {}  # "projects/P/subscriptions/S" -> Subscription
        self.tables = {}         # (project, dataset, table) -> schema fields
        self.query = None        # the Query every job answers with
        self.jobs = []           # (project, job id, SQL)
        self.key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.routes = []         # (method, path prefix, handler(standin, req) -> (status, body))
        standin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                url = urllib.parse.urlsplit(self.path)
                req = {"method": self.command, "path": urllib.parse.unquote(url.path),
                       "raw_path": url.path, "query": urllib.parse.parse_qs(url.query),
                       "headers": {k.lower(): v for k, v in self.headers.items()},
                       "body": body}
                with standin.lock:
                    standin.requests.append(req)
                status, out, headers = standin._dispatch(req)
                data = out if isinstance(out, bytes) else \
                    (out.encode() if isinstance(out, str) else json.dumps(out).encode())
                self.send_response(status)
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                after = req.get("after")
                if after:
                    after()

            do_GET = do_POST = do_DELETE = _serve

        self.server = _Server(("127.0.0.1", 0), Handler)
        # A collector that shuts down cuts its connections; that is no failure to print.
        self.server.handle_error = lambda request, address: None
        self.host = f"127.0.0.1:{self.server.server_address[1]}"
        self.url = "http://" + self.host
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def problem(self, text):
        with self.lock:
            self.problems.append(text)

    # ---- credentials ------------------------------------------------------------------------

    def service_account(self):
        pem = self.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                     serialization.NoEncryption()).decode()
        return {"type": "service_account", "project_id": "standin-project",
                "private_key_id": KEY_ID, "private_key": pem, "client_email": CLIENT_EMAIL,
                "client_id": "1234", "token_uri": self.url + "/token"}

    def private_key_body(self):
        """The key's base64 body, which must appear in no output."""
        pem = self.service_account()["private_key"]
        return "".join(pem.splitlines()[1:-1])[:64]

    def _token(self, req):
        form = urllib.parse.parse_qs(req["body"].decode())
        if form.get("grant_type") != ["urn:ietf:params:oauth:grant-type:jwt-bearer"]:
            return self._refuse(f"grant {form.get('grant_type')}")
        parts = form.get("assertion", [""])[0].split(".")
        if len(parts) != 3:
            return self._refuse("assertion is not three parts")
        try:
            self.key.public_key().verify(b64url_decode(parts[2]),
                                         f"{parts[0]}.{parts[1]}".encode(),
                                         padding.PKCS1v15(), hashes.SHA256())
        except Exception as e:  # noqa: BLE001 - any failure is a bad signature
            return self._refuse(f"signature does not verify: {e!r}")
        header = json.loads(b64url_decode(parts[0]))
        claims = json.loads(b64url_decode(parts[1]))
        if header.get("alg") != "RS256" or header.get("kid") != KEY_ID:
            return self._refuse(f"header {header}")
        if claims.get("iss") != CLIENT_EMAIL or claims.get("aud") != self.url + "/token":
            return self._refuse(f"claims {claims}")
        if self.scope and claims.get("scope") != self.scope:
            return self._refuse(f"scope {claims.get('scope')}")
        if abs(claims.get("iat", 0) - time.time()) > 120:
            return self._refuse(f"times {claims}")
        with self.lock:
            self.mints += 1
            token = f"ya29.standin-{self.mints}"
            self.tokens.add(token)
        return 200, {"access_token": token, "expires_in": 3600, "token_type": "Bearer"}, []

    def _refuse(self, text):
        self.problem("token: " + text)
        return 400, {"error": "invalid_grant", "error_description": text}, []

    def _authorised(self, req):
        if not self.require_token:
            return True
        auth = req["headers"].get("authorization", "")
        with self.lock:
            return auth.startswith("Bearer ") and auth[len("Bearer "):] in self.tokens

    def _dispatch(self, req):
        if req["path"] == "/token" and req["method"] == "POST":
            return self._token(req)
        if not self._authorised(req):
            self.problem(f"unauthorised {req['method']} {req['path']}")
            return 401, {"error": {"code": 401, "status": "UNAUTHENTICATED"}}, []
        for method, prefix, handler in self.routes + self._builtin_routes():
            if req["method"] == method and req["path"].startswith(prefix):
                return handler(req)
        self.problem(f"unexpected {req['method']} {req['path']}")
        return 404, {"error": {"code": 404, "message": "not found"}}, []

    def _builtin_routes(self):
        return [("POST", "/v1/projects/", self._pubsub),
                ("POST", "/bigquery/v2/projects/", self._bq_insert),
                ("GET", "/bigquery/v2/projects/", self._bq_get),
                ("GET", "/storage/v1/b/", self._gcs_get),
                ("DELETE", "/storage/v1/b/", self._gcs_delete)]

    # ---- Cloud Storage ----------------------------------------------------------------------

    def put(self, bucket, name, data):
        with self.lock:
            self.generation += 1
            self.buckets.setdefault(bucket, {})[name] = [data, self.generation]
            return self.generation

    def objects(self, bucket):
        with self.lock:
            return {k: v[0] for k, v in self.buckets.get(bucket, {}).items()}

    def _gcs_split(self, req):
        # /storage/v1/b/{bucket}/o[/{object}], the object one escaped segment
        parts = req["raw_path"].split("/")
        bucket = urllib.parse.unquote(parts[4]) if len(parts) > 4 else ""
        name = urllib.parse.unquote(parts[6]) if len(parts) > 6 else None
        if len(parts) < 6 or parts[5] != "o" or len(parts) > 7:
            self.problem(f"bad storage path {req['raw_path']}")
        return bucket, name

    def _gcs_get(self, req):
        bucket, name = self._gcs_split(req)
        q = {k: v[0] for k, v in req["query"].items()}
        if name is None and self.hang_list:
            time.sleep(self.hang_list)  # a stalled service: the caller must give up first
        with self.lock:
            objs = self.buckets.get(bucket)
            if objs is None:
                return 404, {"error": {"code": 404, "message": "bucket not found"}}, []
            if name is None:
                names = sorted(n for n in objs if n.startswith(q.get("prefix", "")))
                start = int(q.get("pageToken", "0"))
                page = names[start:start + self.page_size]
                out = {"kind": "storage#objects",
                       "items": [{"name": n, "size": str(len(objs[n][0])),
                                  "generation": str(objs[n][1])} for n in page]}
                if start + self.page_size < len(names):
                    out["nextPageToken"] = str(start + self.page_size)
                return 200, out, [("Content-Type", "application/json")]
            if q.get("alt") != "media":
                self.problem(f"object metadata asked for {name}")
            if "gzip" not in req["headers"].get("accept-encoding", ""):
                self.problem(f"download of {name} without Accept-Encoding: gzip")
            held = objs.get(name)
            if held is None or q.get("generation") != str(held[1]):
                return 404, {"error": {"code": 404, "message": "No such object"}}, []
            after = self.after_download.pop((bucket, name), None)
            if after:
                req["after"] = after
            headers = [("Content-Type", "application/octet-stream")]
            if name.endswith(".gz"):
                headers.append(("Content-Encoding", "gzip"))
            return 200, held[0], headers

    def _gcs_delete(self, req):
        bucket, name = self._gcs_split(req)
        want = req["query"].get("ifGenerationMatch", [None])[0]
        with self.lock:
            objs = self.buckets.get(bucket, {})
            held = objs.get(name)
            if want is None:
                self.problem(f"unconditional delete of {name}")
                status = 400
            elif held is None:
                status = 404
            elif want != str(held[1]):
                status = 412
            else:
                del objs[name]
                status = 204
            self.deletes.append((bucket, name, want, status, time.monotonic()))
        if status == 204:
            return 204, b"", []
        return status, {"error": {"code": status, "message": "delete refused"}}, []


# ---- Pub/Sub --------------------------------------------------------------------------------

class Subscription:
    """Messages with leases: a pulled message is out of sight until its deadline passes, when
    it is delivered again (and counted as redelivered)."""

    def __init__(self, ack_deadline=10):
        self.ack_deadline = ack_deadline
        self.queue = []          # [id, data]
        self.out = {}            # ackId -> [id, data, deadline]
        self.acked = []          # message ids, in order
        self.nacked = []
        self.extended = 0        # modifyAckDeadline calls with a deadline above 0
        self.redelivered = []
        self.most_out_bytes = 0
        self.n = 0
        self.fail_pull = None    # (status, body) answered to every pull while set
        self.hang_settle = 0     # seconds an acknowledge or modifyAckDeadline waits unanswered

    def publish(self, data):
        self.n += 1
        self.queue.append([f"m{self.n}", data])
        return f"m{self.n}"


def _pubsub(self, req):
    path = req["path"]
    name, _, verb = path[len("/v1/"):].rpartition(":")
    body = json.loads(req["body"] or b"{}")
    with self.lock:
        sub = self.subscriptions.get(name)
        if sub is None:
            return 404, {"error": {"code": 404, "status": "NOT_FOUND",
                                   "message": f"Resource not found ({name})"}}, []
        now = time.monotonic()
        for ack_id, held in list(sub.out.items()):
            if held[2] <= now:
                del sub.out[ack_id]
                sub.redelivered.append(held[0])
                sub.queue.insert(0, held[:2])
        if verb == "pull":
            if sub.fail_pull:
                return sub.fail_pull[0], sub.fail_pull[1], []
            n = int(body.get("maxMessages", 0))
            if n <= 0:
                self.problems.append(f"pull of {n} messages")
            got = []
            while sub.queue and len(got) < n:
                mid, data = sub.queue.pop(0)
                ack_id = f"ack-{mid}-{time.monotonic_ns()}"
                sub.out[ack_id] = [mid, data, now + sub.ack_deadline]
                got.append({"ackId": ack_id, "message": {
                    "messageId": mid, "data": base64.b64encode(data).decode()}})
            if not got:
                self.lock.release()
                time.sleep(0.2)  # an empty pull waits a moment, as the service's does
                self.lock.acquire()
            return 200, {"receivedMessages": got} if got else {}, []
        if sub.hang_settle:
            self.lock.release()
            time.sleep(sub.hang_settle)  # a stalled service: the caller must give up first
            self.lock.acquire()
            return 503, {}, []
        ids = body.get("ackIds", [])
        if not ids or len(ids) > 2500:
            self.problems.append(f"{verb} of {len(ids)} ids")
        for ack_id in ids:
            held = sub.out.get(ack_id)
            if held is None:
                self.problems.append(f"{verb} of an expired or unknown ackId {ack_id}")
                continue
            if verb == "acknowledge":
                del sub.out[ack_id]
                sub.acked.append(held[0])
            elif verb == "modifyAckDeadline":
                seconds = int(body.get("ackDeadlineSeconds", -1))
                if seconds == 0:
                    del sub.out[ack_id]
                    sub.nacked.append(held[0])
                    sub.queue.append(held[:2])
                elif 10 <= seconds <= 600:
                    held[2] = now + seconds
                    sub.extended += 1
                else:
                    self.problems.append(f"deadline of {seconds}s")
            else:
                self.problems.append(f"verb {verb}")
        return 200, {}, []


GoogleStandin._pubsub = _pubsub


# ---- BigQuery -------------------------------------------------------------------------------

class Query:
    """What every query job gives: `polls` answers of a running job, then `rows` (each a list of
    cells in the REST form) under `fields`, `page_size` to a page; the page numbered
    `fail_page` fails with a server error."""

    def __init__(self, fields, rows, page_size=2, polls=1, fail_page=None):
        self.fields, self.rows, self.page_size = fields, rows, page_size
        self.polls, self.fail_page = polls, fail_page
        self.seen_polls = {}


def _bq_insert(self, req):
    parts = req["path"].split("/")  # /bigquery/v2/projects/P/jobs
    body = json.loads(req["body"] or b"{}")
    ref = body.get("jobReference", {})
    q = body.get("configuration", {}).get("query", {})
    if len(parts) != 6 or parts[5] != "jobs" or ref.get("projectId") != parts[4]:
        self.problem(f"bad job insert {req['path']} {body}")
    if q.get("useLegacySql") is not False or not ref.get("jobId"):
        self.problem(f"job not standard SQL or without id: {body}")
    with self.lock:
        if any(j[1] == ref.get("jobId") for j in self.jobs):
            return 409, {"error": {"code": 409, "status": "ALREADY_EXISTS"}}, []
        self.jobs.append((parts[4], ref.get("jobId"), q.get("query")))
    return 200, {"jobReference": {**ref, "location": "EU"}, "status": {"state": "RUNNING"}}, []


def _bq_get(self, req):
    parts = req["path"].split("/")
    q = {k: v[0] for k, v in req["query"].items()}
    if len(parts) == 9 and parts[5] == "datasets" and parts[7] == "tables":
        fields = self.tables.get((parts[4], parts[6], parts[8]))
        if fields is None:
            return 404, {"error": {"code": 404, "message": "Not found: Table"}}, []
        return 200, {"schema": {"fields": fields}}, []
    if len(parts) != 7 or parts[5] != "queries":
        self.problem(f"unexpected {req['path']}")
        return 404, {}, []
    job, query = parts[6], self.query
    if q.get("location") != "EU":
        self.problem(f"results of {job} asked without the job's location")
    with self.lock:
        polls = query.seen_polls.get(job, 0)
        query.seen_polls[job] = polls + 1
    if polls < query.polls:
        return 200, {"jobReference": {"jobId": job}, "jobComplete": False}, []
    start = int(q.get("pageToken", "0"))
    page = start // query.page_size
    if query.fail_page is not None and page == query.fail_page:
        return 500, {"error": {"code": 500, "message": "backend error on page"}}, []
    rows = query.rows[start:start + query.page_size]
    out = {"jobComplete": True, "schema": {"fields": query.fields},
           "totalRows": str(len(query.rows)), "rows": [{"f": r} for r in rows]}
    if start + query.page_size < len(query.rows):
        out["pageToken"] = str(start + query.page_size)
    return 200, out, []


GoogleStandin._bq_insert = _bq_insert
GoogleStandin._bq_get = _bq_get
