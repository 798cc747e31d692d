#!/usr/bin/python3
"""The "sqs" and "sqs-files" adapters of the real executable against fauxqs, an SQS and S3
emulator that we did not write (it checks no signature). Not part of every CI run:
scripts/aws-peers installs fauxqs and runs it, with FAUXQS_DIR naming the folder that holds
node_modules/fauxqs."""

import json
import os
import subprocess
import time
import unittest
import urllib.request

import harness
import standin

FAUXQS_DIR = os.environ.get("FAUXQS_DIR")
HERE = os.path.dirname(os.path.abspath(__file__))


def call(url, target, body):
    req = urllib.request.Request(url + "/", data=json.dumps(body).encode(), method="POST",
                                 headers={"X-Amz-Target": f"AmazonSQS.{target}",
                                          "Content-Type": "application/x-amz-json-1.0"})
    with urllib.request.urlopen(req, timeout=10) as resp:
        return json.loads(resp.read() or b"{}")


@unittest.skipUnless(FAUXQS_DIR, "FAUXQS_DIR is not set (see scripts/aws-peers)")
class FauxqsTest(unittest.TestCase):
    def setUp(self):
        self.s = standin.Standin()
        self.s.start()
        self.emu = subprocess.Popen(["node", os.path.join(HERE, "fauxqs_loopback.js")],
                                    env=dict(os.environ, FAUXQS_DIR=FAUXQS_DIR),
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.url = json.loads(self.emu.stdout.readline())["url"]
        self.q = call(self.url, "CreateQueue", {"QueueName": "events"})["QueueUrl"]
        self.runs = harness.Runs(self.s, "fauxqs-secret-key", AWS_ENDPOINT_URL=self.url)

    def tearDown(self):
        self.runs.close()
        self.emu.terminate()
        self.emu.wait()
        self.emu.stdin.close()
        self.emu.stdout.close()
        self.s.stop()

    def send(self, body):
        call(self.url, "SendMessage", {"QueueUrl": self.q, "MessageBody": body})

    def counts(self):
        attrs = call(self.url, "GetQueueAttributes",
                     {"QueueUrl": self.q, "AttributeNames": ["All"]})["Attributes"]
        return (int(attrs["ApproximateNumberOfMessages"]),
                int(attrs["ApproximateNumberOfMessagesNotVisible"]))

    def start(self, kind, **extra):
        return self.runs.start(kind, {"access_key": "AKIDFAUXQS",
                                      "secret_key": "fauxqs-secret-key", "queue_url": self.q,
                                      "region": "us-east-1", **extra})

    def wait_drained(self, run, timeout=60):
        ok = self.s.wait_for(lambda: self.counts() == (0, 0) or run.proc.poll() is not None,
                             timeout)
        self.assertTrue(ok and self.counts() == (0, 0), run.output()[-3000:])

    def test_bodies_arrive_and_leases_outlive_the_visibility_timeout(self):
        bodies = {f"m{i:02}" for i in range(25)}
        for b in sorted(bodies):
            self.send(b)
        self.s.set_withhold(True)
        run = self.start("sqs")
        self.assertTrue(self.s.wait_for(lambda: self.s.count() == 25, 30), run.output()[-2000:])
        # Past the 60 s visibility timeout: renewals keep every message ours, none is received
        # twice and none is deleted.
        time.sleep(65)
        self.assertEqual(self.counts(), (0, 25))
        self.assertEqual(self.s.count(), 25)
        self.s.set_withhold(False)
        self.wait_drained(run)
        code, out = self.runs.stop(run)
        self.assertEqual(code, 0, out[-3000:])
        self.assertEqual({r["t"].decode() for r in self.s.snapshot()}, bodies)

    def test_notified_objects_arrive(self):
        def s3(method, path, data=b""):
            req = urllib.request.Request(self.url + path, data=data, method=method,
                                         headers={"Content-Type": "application/octet-stream"})
            with urllib.request.urlopen(req, timeout=10) as resp:
                return resp.read()
        s3("PUT", "/notified")
        objects = {"plain.txt": b"hello\n", "with blank.log": b"blank\n", "empty.txt": b""}
        for k, v in objects.items():
            s3("PUT", "/notified/" + urllib.request.quote(k), v)
        self.send(json.dumps({"bucket": "notified", "files": [{"path": k} for k in objects]}))
        run = self.start("sqs-files", parallel_fetch=2)
        self.wait_drained(run)
        code, out = self.runs.stop(run)
        self.assertEqual(code, 0, out[-3000:])
        got = sorted(bytes(r.get("o", b"")) for r in self.s.snapshot())
        self.assertEqual(got, sorted(objects.values()))


if __name__ == "__main__":
    unittest.main()
