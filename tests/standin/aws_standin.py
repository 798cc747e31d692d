#!/usr/bin/python3
"""A scripted stand-in for S3 and SQS, for tests; no part of the product.

One HTTPS server on loopback answers S3's REST calls in path style (HEAD of a bucket with its
region, ListObjectsV2, GET with ranges and If-Match, DELETE with If-Match) and SQS's JSON
protocol (ReceiveMessage, ChangeMessageVisibilityBatch, DeleteMessageBatch). Every request's
Signature Version 4 is checked with botocore, an independent signer: a request that does not
verify is answered 403 and noted in `problems`, so a test only has to look there.

Tests script it: replace an object while it is being downloaded, answer deletions with a
chosen status, fail a number of calls, corrupt a body's digest, refuse visibility changes.
"""

import base64
import hashlib
import http.server
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse
import uuid
from xml.sax.saxutils import escape

try:
    from botocore.auth import S3SigV4Auth, SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
except ImportError:  # another interpreter first on PATH: Debian's has botocore
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

import standin  # noqa: E402  (in this folder)


class Obj:
    def __init__(self, data):
        self.data = data
        self.etag = '"' + hashlib.md5(data).hexdigest() + '"'
        self.version = uuid.uuid4().hex


class Message:
    def __init__(self, body):
        self.id = str(uuid.uuid4())
        self.body = body
        self.receipt = None
        self.visible_at = 0.0
        self.receives = 0


class AwsStandin:
    def __init__(self, cert, key, region="us-west-2", idle_timeout=None):
        self.cert, self.key = cert, key
        self.region = region
        # Seconds a kept-alive connection may stay idle before it is closed, as real endpoints do.
        self.idle_timeout = idle_timeout
        self.lock = threading.Lock()
        self._closed = threading.Condition(self.lock)
        self._open = 0  # connections being accepted or served
        self.keys = {}            # access key id -> secret
        self.buckets = {}         # name -> {key: Obj}
        self.bucket_regions = {}  # name -> region
        self.queues = {}          # url -> [Message]
        self.problems = []        # requests that failed a check of ours (signatures first)
        self.log = []             # (method, operation, bucket, key, status)
        self.page_size = 1000
        # Scripts.
        self.replace_on_first_part = {}  # (bucket, key) -> bytes put after the first part
        self.delete_answers = {}         # (bucket, key) -> [(status, code, message), ...]
        self.fail = {}                   # operation -> number of 500s still to give
        self.visibility_error = None     # (status, code, message) for every visibility change
        self.corrupt_md5 = False
        self._server = None

    # ---- lifecycle -----------------------------------------------------------------------

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        aws = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            timeout = self.idle_timeout

            def log_message(self, *args):
                pass

            def _serve(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n) if n else b""
                status, headers, payload = aws._handle(self.command, self.path,
                                                      self.headers, body)
                # A client may be gone by the time its answer is ready (a long poll cancelled
                # at shutdown); that answer is dropped.
                try:
                    self.send_response(status)
                    for k, v in headers:
                        self.send_header(k, v)
                    self.send_header("Content-Length", str(len(payload)))
                    self.end_headers()
                    if self.command != "HEAD":
                        self.wfile.write(payload)
                except (BrokenPipeError, ConnectionResetError, ssl.SSLEOFError):
                    self.close_connection = True

            do_GET = do_HEAD = do_PUT = do_POST = do_DELETE = _serve

        # Connections count from their accept (the TLS handshake is part of it) until their
        # thread has served them, so wait_closed also sees one that a client made just before
        # it died.
        self._server = standin.serve_https(Handler, standin.tls_context(self.cert, self.key),
                                           on_open=self._opened, on_end=self._ended)
        self.port = self._server.server_address[1]

    def stop(self):
        if self._server:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def _opened(self):
        with self.lock:
            self._open += 1

    def _ended(self):
        with self.lock:
            self._open -= 1
            self._closed.notify_all()

    def wait_closed(self, timeout):
        """Waits until every connection made so far has closed. A killed client's long poll
        goes on here until its wait ends, and still takes messages, which it then hides for
        their visibility timeout; true when none is left."""
        with self._closed:
            return self._closed.wait_for(lambda: self._open == 0, timeout)

    @property
    def url(self):
        return f"https://localhost:{self.port}"

    # ---- set-up ----------------------------------------------------------------------------

    def add_key(self, akid, secret):
        self.keys[akid] = secret

    def make_bucket(self, name, region=None):
        with self.lock:
            self.buckets.setdefault(name, {})
            self.bucket_regions[name] = region or self.region

    def put(self, bucket, key, data):
        with self.lock:
            self.buckets[bucket][key] = Obj(data)
            return self.buckets[bucket][key]

    def objects(self, bucket):
        with self.lock:
            return dict(self.buckets[bucket])

    def make_queue(self, name):
        url = f"{self.url}/123456789012/{name}"
        with self.lock:
            self.queues[url] = []
        return url

    def send(self, url, body):
        with self.lock:
            m = Message(body)
            self.queues[url].append(m)
            return m.id

    def queue(self, url):
        with self.lock:
            return list(self.queues[url])

    def operations(self, name):
        with self.lock:
            return [e for e in self.log if e[1] == name]

    # ---- checks ----------------------------------------------------------------------------

    def _problem(self, text):
        with self.lock:
            self.problems.append(text)

    def _verify(self, method, path, headers, body):
        """Recomputes the signature with botocore from what arrived. None when it holds."""
        auth = headers.get("Authorization", "")
        if not auth.startswith("AWS4-HMAC-SHA256 "):
            return "no SigV4 authorization"
        fields = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(","))
        akid, date, region, service, _ = fields["Credential"].split("/")
        secret = self.keys.get(akid)
        if secret is None:
            return f"unknown access key {akid!r}"
        stamp = headers.get("X-Amz-Date", "")
        if not stamp.startswith(date):
            return "X-Amz-Date disagrees with the credential scope"
        signed = fields["SignedHeaders"].split(";")
        if "host" not in signed:
            return "host is not signed"
        hdrs = {}
        for name in signed:
            values = headers.get_all(name) or []
            if not values:
                return f"signed header {name} is missing"
            hdrs[name] = ",".join(values)
        sha = headers.get("X-Amz-Content-Sha256")
        if sha is None or sha != hashlib.sha256(body).hexdigest():
            return "X-Amz-Content-Sha256 does not match the body"
        req = AWSRequest(method=method, url=f"https://{headers['Host']}{path}", headers=hdrs,
                         data=body)
        req.context["timestamp"] = stamp
        signer = (S3SigV4Auth if service == "s3" else SigV4Auth)(
            Credentials(akid, secret), service, region)
        canonical = signer.canonical_request(req)
        want = signer.signature(signer.string_to_sign(req, canonical), req)
        if want != fields["Signature"]:
            return f"signature mismatch for {method} {path}; canonical request:\n{canonical}"
        return None

    # ---- dispatch --------------------------------------------------------------------------

    def _handle(self, method, path, headers, body):
        problem = self._verify(method, path, headers, body)
        if problem:
            self._problem(problem)
            if headers.get("X-Amz-Target"):
                return self._sqs_error(403, "SignatureDoesNotMatch", "signature does not verify")
            return self._s3_error(403, "SignatureDoesNotMatch", "signature does not verify")
        target = headers.get("X-Amz-Target", "")
        if target.startswith("AmazonSQS."):
            return self._sqs(target[len("AmazonSQS."):], body)
        return self._s3(method, path, headers)

    def _failing(self, op):
        with self.lock:
            if self.fail.get(op, 0) > 0:
                self.fail[op] -= 1
                return True
        return False

    # ---- S3 --------------------------------------------------------------------------------

    def _s3_error(self, status, code, message, extra=()):
        xml = (f"<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>{code}</Code>"
               f"<Message>{escape(message)}</Message><RequestId>standin</RequestId></Error>")
        return status, [("Content-Type", "application/xml"), *extra], xml.encode()

    def _s3(self, method, path, headers):
        raw_path, _, raw_query = path.partition("?")
        query = dict(urllib.parse.parse_qsl(raw_query, keep_blank_values=True))
        parts = raw_path.lstrip("/").split("/", 1)
        bucket = urllib.parse.unquote(parts[0])
        key = urllib.parse.unquote(parts[1]) if len(parts) > 1 else ""
        op = {"HEAD": "HeadBucket" if not key else "HeadObject", "GET":
              ("ListObjectsV2" if not key else "GetObject"), "DELETE": "DeleteObject"}.get(
                  method, method)
        status, hdrs, payload = self._s3_op(op, method, bucket, key, query, headers)
        with self.lock:
            self.log.append((method, op, bucket, key, status, headers.get("Range"),
                             headers.get("If-Match")))
        return status, hdrs, payload

    def _s3_op(self, op, method, bucket, key, query, headers):
        if self._failing(op):
            return self._s3_error(500, "InternalError", "scripted failure")
        with self.lock:
            objects = self.buckets.get(bucket)
            region = self.bucket_regions.get(bucket)
        if objects is None:
            return self._s3_error(404, "NoSuchBucket", "The specified bucket does not exist")
        if op == "HeadBucket":
            return 200, [("x-amz-bucket-region", region)], b""
        if op == "ListObjectsV2":
            return self._list(objects, query)
        if op == "GetObject":
            return self._get(bucket, key, headers)
        if op == "DeleteObject":
            return self._delete(bucket, key, headers)
        return self._s3_error(501, "NotImplemented", f"{method} is not served here")

    def _list(self, objects, query):
        if query.get("list-type") != "2":
            return self._s3_error(400, "InvalidArgument", "only ListObjectsV2 is served")
        url = query.get("encoding-type") == "url"
        prefix = query.get("prefix", "")
        after = ""
        if query.get("continuation-token"):
            after = base64.urlsafe_b64decode(query["continuation-token"]).decode()
        keys = sorted((k for k in objects if k.startswith(prefix) and k > after),
                      key=lambda k: k.encode())
        limit = min(int(query.get("max-keys", 1000)), self.page_size)
        page, more = keys[:limit], len(keys) > limit
        enc = (lambda k: urllib.parse.quote_plus(k, safe="/")) if url else (lambda k: k)
        out = ["<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
               "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">",
               f"<KeyCount>{len(page)}</KeyCount><IsTruncated>{str(more).lower()}</IsTruncated>"]
        if url:
            out.append("<EncodingType>url</EncodingType>")
        if more:
            token = base64.urlsafe_b64encode(page[-1].encode()).decode()
            out.append(f"<NextContinuationToken>{token}</NextContinuationToken>")
        for k in page:
            o = objects[k]
            out.append(f"<Contents><Key>{escape(enc(k))}</Key><Size>{len(o.data)}</Size>"
                       f"<ETag>{escape(o.etag)}</ETag></Contents>")
        out.append("</ListBucketResult>")
        return 200, [("Content-Type", "application/xml")], "".join(out).encode()

    def _get(self, bucket, key, headers):
        with self.lock:
            o = self.buckets[bucket].get(key)
        if o is None:
            return self._s3_error(404, "NoSuchKey", "The specified key does not exist")
        if headers.get("If-Match") not in (None, o.etag):
            return self._s3_error(412, "PreconditionFailed", "If-Match does not hold")
        data, status, hdrs = o.data, 200, [("ETag", o.etag), ("x-amz-version-id", o.version)]
        rng = headers.get("Range")
        if rng:
            start, _, end = rng[len("bytes="):].partition("-")
            start, end = int(start), min(int(end), len(o.data) - 1)
            if start >= len(o.data):
                return self._s3_error(416, "InvalidRange", "The requested range is not "
                                      "satisfiable", [("Content-Range", f"bytes */{len(o.data)}")])
            data, status = o.data[start:end + 1], 206
            hdrs.append(("Content-Range", f"bytes {start}-{end}/{len(o.data)}"))
            if start == 0:
                with self.lock:
                    new = self.replace_on_first_part.pop((bucket, key), None)
                    if new is not None:
                        self.buckets[bucket][key] = Obj(new)
        return status, hdrs, data

    def _delete(self, bucket, key, headers):
        with self.lock:
            answers = self.delete_answers.get((bucket, key))
            scripted = answers.pop(0) if answers else None
            o = self.buckets[bucket].get(key)
        if scripted:
            return self._s3_error(*scripted)
        if o is None:
            return 204, [], b""
        if headers.get("If-Match") not in (None, o.etag):
            return self._s3_error(412, "PreconditionFailed", "If-Match does not hold")
        with self.lock:
            self.buckets[bucket].pop(key, None)
        return 204, [], b""

    # ---- SQS -------------------------------------------------------------------------------

    def _sqs_error(self, status, code, message):
        body = json.dumps({"__type": f"com.amazonaws.sqs#{code}", "message": message}).encode()
        return status, [("Content-Type", "application/x-amz-json-1.0"),
                        ("x-amzn-query-error", f"{code};Sender")], body

    def _sqs(self, op, body):
        with self.lock:
            self.log.append(("POST", op, "", "", 200, None, None))
        if self._failing(op):
            return self._sqs_error(500, "InternalError", "scripted failure")
        try:
            req = json.loads(body)
        except ValueError:
            return self._sqs_error(400, "SerializationException", "body is no JSON")
        with self.lock:
            queue = self.queues.get(req.get("QueueUrl"))
        if queue is None:
            return self._sqs_error(400, "AWS.SimpleQueueService.NonExistentQueue",
                                   "The specified queue does not exist.")
        handler = {"ReceiveMessage": self._receive,
                   "ChangeMessageVisibilityBatch": self._visibility,
                   "DeleteMessageBatch": self._delete_batch}.get(op)
        if handler is None:
            return self._sqs_error(400, "InvalidAction", f"{op} is not served here")
        return handler(queue, req)

    def _reply(self, obj):
        return 200, [("Content-Type", "application/x-amz-json-1.0")], json.dumps(obj).encode()

    def _receive(self, queue, req):
        end = time.monotonic() + int(req.get("WaitTimeSeconds", 0))
        want = int(req.get("MaxNumberOfMessages", 1))
        vis = int(req.get("VisibilityTimeout", 30))
        while True:
            now = time.monotonic()
            with self.lock:
                ready = [m for m in queue if m.visible_at <= now][:want]
                for m in ready:
                    m.receipt = uuid.uuid4().hex
                    m.visible_at = now + vis
                    m.receives += 1
            if ready or now >= end:
                break
            time.sleep(0.05)
        out = []
        for m in ready:
            md5 = hashlib.md5(m.body.encode()).hexdigest()
            if self.corrupt_md5:
                md5 = "0" * 32
            out.append({"MessageId": m.id, "ReceiptHandle": m.receipt, "Body": m.body,
                        "MD5OfBody": md5})
        return self._reply({"Messages": out} if out else {})

    def _batch(self, queue, req, act):
        ok, failed = [], []
        for e in req.get("Entries", []):
            with self.lock:
                m = next((m for m in queue if m.receipt == e.get("ReceiptHandle")), None)
                if m is not None:
                    act(m, e)
            if m is None:
                failed.append({"Id": e.get("Id"), "Code": "ReceiptHandleIsInvalid",
                               "Message": "The receipt handle is not valid", "SenderFault": True})
            else:
                ok.append({"Id": e.get("Id")})
        return self._reply({"Successful": ok, "Failed": failed})

    def _visibility(self, queue, req):
        if self.visibility_error:
            return self._sqs_error(*self.visibility_error)

        def act(m, e):
            m.visible_at = time.monotonic() + int(e.get("VisibilityTimeout", 0))
        return self._batch(queue, req, act)

    def _delete_batch(self, queue, req):
        def act(m, e):
            queue.remove(m)
        return self._batch(queue, req, act)
