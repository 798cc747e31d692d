#!/usr/bin/python3
"""The "sqs" and "sqs-files" adapters of the real executable against the scripted S3 and SQS
stand-in, whose every request is checked with an independent signer. The promise under test:
nothing is deleted from the queue before the platform has acknowledged every record made from
it, whatever fails and whenever the process dies."""

import gzip
import json
import os
import random
import sys
import time
import unittest
import urllib.parse

import harness
import standin

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standin"))
import aws_standin  # noqa: E402

AKID, SECRET = "AKIDSTANDIN0000002", "s3cr3t/Queue+Key00000000000000000000000000"
BUCKET = "notified"


def s3_event(bucket, *keys):
    """An S3 event notification; S3 writes keys query-escaped."""
    return json.dumps({"Records": [
        {"eventSource": "aws:s3", "s3": {"bucket": {"name": bucket},
                                         "object": {"key": urllib.parse.quote_plus(k, safe="/"),
                                                    "versionId": "v1"}}}
        for k in keys]})


class QueueTest(unittest.TestCase):
    def setUp(self):
        self.s = standin.Standin()
        self.s.start()
        self.aws = aws_standin.AwsStandin(os.path.join(self.s._tmp, "server.pem"),
                                          os.path.join(self.s._tmp, "server.key"))
        self.aws.start()
        self.aws.add_key(AKID, SECRET)
        self.aws.make_bucket(BUCKET)
        self.q = self.aws.make_queue("events")
        self.runs = harness.Runs(self.s, SECRET, AWS_ENDPOINT_URL=self.aws.url)

    def tearDown(self):
        self.runs.close()
        self.aws.stop()
        self.s.stop()
        self.assertEqual(self.aws.problems, [])

    def start(self, kind, **extra):
        return self.runs.start(kind, {"access_key": AKID, "secret_key": SECRET,
                                      "queue_url": self.q, "region": "us-west-2", **extra})

    def kill_runs(self, times, seed, kind, **extra):
        """Starts the adapter and kills it with SIGKILL a few seconds in, `times` times."""
        rng = random.Random(seed)
        for _ in range(times):
            run = self.start(kind, **extra)
            time.sleep(rng.uniform(2.2, 3.5))
            self.kill(run)

    def kill(self, run):
        """Kills the run with SIGKILL; what it held becomes visible again, as when its visibility
        lapses. A receive of the run's still open in the stand-in would take messages after
        that, so it is let end first."""
        run.proc.kill()
        run.proc.wait()
        self.assertTrue(self.aws.wait_closed(60), "the killed run's connections stay open")
        with self.aws.lock:
            for m in self.aws.queues[self.q]:
                m.visible_at = 0.0

    def wait_drained(self, run, timeout=60):
        ok = self.s.wait_for(lambda: not self.aws.queue(self.q) or run.proc.poll() is not None,
                             timeout)
        self.assertTrue(ok and not self.aws.queue(self.q),
                        f"left: {len(self.aws.queue(self.q))}\n{run.output()[-3000:]}")

    def texts(self):
        out = []
        for r in self.s.snapshot():
            t = r.get("t", b"")
            out.append(t.decode() if isinstance(t, bytes) else t)
        return out


class SQSTest(QueueTest):
    def test_every_body_arrives_and_is_deleted(self):
        bodies = ["plain", '{"k": "v"}', "blank and + plus", "n\u00e4me \u65e5\u672c", ""]
        for b in bodies:
            self.aws.send(self.q, b)
        run = self.start("sqs")
        self.wait_drained(run)
        code, out = self.runs.stop(run)
        self.assertEqual(code, 0, out[-3000:])
        self.assertEqual(sorted(self.texts()), sorted(bodies))

    def test_nothing_is_deleted_before_the_acknowledgement(self):
        for i in range(100):
            self.aws.send(self.q, f"m{i:03}")
        self.s.set_withhold(True)
        run = self.start("sqs")
        self.assertTrue(self.s.wait_for(lambda: self.s.count() >= 80, 30), run.output()[-2000:])
        # Past the first renewal: the leases renew and still nothing is deleted.
        time.sleep(18)
        self.assertEqual(self.aws.operations("DeleteMessageBatch"), [])
        self.assertGreaterEqual(len(self.aws.operations("ChangeMessageVisibilityBatch")), 8)
        # Eight batches of ten at most are open at once.
        self.assertEqual(len({t for t in self.texts()}), 80)
        self.s.set_withhold(False)
        self.wait_drained(run)
        code, out = self.runs.stop(run)
        self.assertEqual(code, 0, out[-3000:])
        self.assertEqual({t for t in self.texts()}, {f"m{i:03}" for i in range(100)},
                         out[-3000:])

    def test_every_message_arrives_across_kill_9(self):
        want = {f"k{i:04}" for i in range(300)}
        for w in sorted(want):
            self.aws.send(self.q, w)
        self.kill_runs(4, 11, "sqs")
        run = self.start("sqs")
        self.wait_drained(run, 120)
        code, out = self.runs.stop(run)
        self.assertEqual(code, 0, out[-3000:])
        self.assertEqual(set(self.texts()) & want, want)

    def test_a_failed_receive_stops_the_adapter_with_its_cause(self):
        run = self.start("sqs", queue_url=self.aws.url + "/123456789012/missing")
        code = run.wait(30)
        out = run.output()
        self.assertNotEqual(code, 0)
        self.assertIn("SQS receive stopped: ", out)
        self.assertIn("NonExistentQueue", out)
        self.assertNotIn(SECRET, out)


class SQSFilesTest(QueueTest):
    def test_every_kind_of_object_arrives_and_the_notification_is_deleted(self):
        gz = gzip.compress(b"line one\nline two\n")
        objects = {
            "plain.txt": b"hello\n",
            "with blank/and plus+sign.log": b"blank and plus\n",
            "n\u00e4me/\u65e5\u672c.json": b'{"k":"v"}\n',
            "a/../escape.txt": b"dot segments stay\n",
            "empty.txt": b"",
            "logs/x.json.gz": gz,
        }
        data = os.environ.get("ADAPTER_TEST_DATA")
        parquet = None
        if data:
            with open(os.path.join(data, "parquet", "data", "alltypes_plain.parquet"), "rb") as f:
                parquet = f.read()
            objects["rows.parquet"] = parquet
        for k, v in objects.items():
            self.aws.put(BUCKET, k, v)
        keys = list(objects)
        self.aws.send(self.q, s3_event(BUCKET, *keys[:3]))
        self.aws.send(self.q, s3_event(BUCKET, *keys[3:]))
        run = self.start("sqs-files", parallel_fetch=3, is_decode_object_key="true",
                         bucket_path="Records/s3/bucket/name", file_path="Records/s3/object/key")
        self.wait_drained(run)
        code, out = self.runs.stop(run)
        self.assertEqual(code, 0, out[-3000:])
        got = [harness.bundle(r) for r in self.s.snapshot()]
        for k, v in objects.items():
            if k == "rows.parquet":
                continue
            self.assertIn((v, k.endswith(".gz")), got, k)
        self.assertEqual(len(got), len(objects))
        if parquet is not None:
            rows = [p for p, _ in got if p.startswith(b"{") and b"\n{" in p]
            self.assertEqual(len(rows), 1)
            lines = rows[0].decode().splitlines()
            self.assertEqual(len(lines), 8)
            self.assertIsInstance(json.loads(lines[0]), dict)
        fetched = {e[3] for e in self.aws.operations("GetObject")}
        self.assertEqual(fetched, set(objects))

    def test_nothing_is_deleted_before_the_acknowledgement(self):
        for i in range(30):
            self.aws.put(BUCKET, f"o{i:02}", f"object {i}\n".encode())
            self.aws.send(self.q, json.dumps({"bucket": BUCKET, "files": [{"path": f"o{i:02}"}]}))
        self.s.set_withhold(True)
        run = self.start("sqs-files", parallel_fetch=4)
        self.assertTrue(self.s.wait_for(lambda: self.s.count() >= 30, 30), run.output()[-2000:])
        time.sleep(1.5)
        self.assertEqual(self.aws.operations("DeleteMessageBatch"), [])
        self.s.set_withhold(False)
        self.wait_drained(run)
        code, out = self.runs.stop(run)
        self.assertEqual(code, 0, out[-3000:])

    def test_absent_and_unprocessable_notifications(self):
        self.aws.put(BUCKET, "here", b"here\n")
        self.aws.put(BUCKET, "also here", b"also\n")
        self.aws.send(self.q, json.dumps({"bucket": BUCKET,
                                          "files": [{"path": "here"}, {"path": "gone"}]}))
        # A key that cannot be decoded keeps its notification, after the others were shipped.
        self.aws.send(self.q, json.dumps({"bucket": BUCKET,
                                          "files": [{"path": "also+here"}, {"path": "a%zz"}]}))
        self.aws.send(self.q, json.dumps({"bucket": "evil.test/x?", "files": [{"path": "k"}]}))
        self.aws.send(self.q, "not json")
        self.aws.send(self.q, json.dumps({"Service": "Amazon S3", "Event": "s3:TestEvent"}))
        run = self.start("sqs-files", is_decode_object_key="true")
        ok = self.s.wait_for(lambda: len(self.aws.queue(self.q)) == 4 and self.s.count() == 2, 30)
        time.sleep(1)
        code, out = self.runs.stop(run)
        self.assertTrue(ok, out[-3000:])
        self.assertEqual(code, 0, out[-3000:])
        self.assertEqual(sorted(harness.bundle(r) for r in self.s.snapshot()),
                         [(b"also\n", False), (b"here\n", False)])
        self.assertIn("S3 source absent; completing file without admission", out)
        self.assertIn("retaining unprocessable SQS notification for redrive/DLQ", out)
        self.assertIn("S3 TestEvent control notice retained for queue redrive/DLQ", out)
        # The bucket that is no bucket name reached no request at all.
        self.assertEqual([e for e in self.aws.log if e[2] not in ("", BUCKET)], [])

    def test_every_object_arrives_across_kill_9(self):
        want = set()
        for i in range(60):
            k = f"k{i:03}"
            self.aws.put(BUCKET, k, (k + "\n").encode())
            want.add((k + "\n").encode())
            self.aws.send(self.q, json.dumps({"bucket": BUCKET, "files": [{"path": k}]}))
        self.kill_runs(3, 5, "sqs-files", parallel_fetch=4)
        run = self.start("sqs-files", parallel_fetch=4)
        self.wait_drained(run, 120)
        code, out = self.runs.stop(run)
        self.assertEqual(code, 0, out[-3000:])
        got = {p for p, _ in (harness.bundle(r) for r in self.s.snapshot())}
        self.assertEqual(got & want, want)


if __name__ == "__main__":
    unittest.main()
