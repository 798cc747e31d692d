#!/usr/bin/python3
"""The "s3" adapter of the real executable against the scripted S3 stand-in, whose every
request is checked with an independent signer. The promise under test: every object arrives,
whole and unmixed, and none is deleted before the platform has acknowledged its record,
whatever fails and whenever the process dies."""

import gzip
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import harness
import standin

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standin"))
import aws_standin  # noqa: E402

AKID, SECRET = "AKIDSTANDIN0000001", "s3cr3t/Standin+Key0000000000000000000000"
BUCKET = "drain-me"
SANITIZED = os.environ.get("HV_SANITIZED") == "1"


class S3Test(unittest.TestCase):
    def setUp(self):
        self.s = standin.Standin()
        self.s.start()
        self.aws = aws_standin.AwsStandin(os.path.join(self.s._tmp, "server.pem"),
                                          os.path.join(self.s._tmp, "server.key"))
        self.aws.start()
        self.aws.add_key(AKID, SECRET)
        self.aws.make_bucket(BUCKET)
        self.runs = harness.Runs(self.s, SECRET, AWS_ENDPOINT_URL=self.aws.url)

    def tearDown(self):
        self.runs.close()
        self.aws.stop()
        self.s.stop()
        self.assertEqual(self.aws.problems, [])

    def start(self, bucket=BUCKET, **extra):
        return self.runs.start("s3", {"bucket_name": bucket, "access_key": AKID,
                                      "secret_key": SECRET, **extra})

    def wait_empty(self, run, timeout=60):
        ok = self.s.wait_for(lambda: not self.aws.objects(BUCKET) or run.proc.poll() is not None,
                             timeout)
        self.assertTrue(ok and not self.aws.objects(BUCKET),
                        f"left: {sorted(self.aws.objects(BUCKET))}\n{run.output()[-3000:]}")

    def payloads(self):
        return [harness.bundle(r) for r in self.s.snapshot()]

    def test_every_kind_of_object_arrives_and_is_deleted(self):
        gz = gzip.compress(b"line one\nline two\n")
        objects = {
            "plain.txt": b"hello\n",
            "with blank/and plus+sign.log": b"blank and plus\n",
            "n\u00e4me/\u65e5\u672c.json": b'{"k":"v"}\n',
            "a/../escape.txt": b"dot segments stay\n",
            "./dot.txt": b"single dot\n",
            "empty.txt": b"",
            "logs/x.json.gz": gz,
            "big.bin": os.urandom(12 << 20),  # three ranged parts
        }
        for k, v in objects.items():
            self.aws.put(BUCKET, k, v)
        run = self.start(parallel_fetch=3)
        self.wait_empty(run)
        code, out = self.runs.stop(run)
        self.assertEqual(code, 0, out[-3000:])
        got = self.payloads()
        for k, v in objects.items():
            want = (v, k.endswith(".gz"))
            self.assertIn(want, got, k)
        self.assertEqual(len(got), len(objects))
        self.assertIn('s3 region for "drain-me": us-west-2', out)
        # Each key was fetched and deleted by its own name: nothing was normalised away.
        deleted = {e[3] for e in self.aws.operations("DeleteObject")}
        self.assertEqual(deleted, set(objects))

    @unittest.skipUnless(os.environ.get("ADAPTER_TEST_DATA"), "no test data")
    def test_parquet_objects_arrive_as_json_lines(self):
        path = os.path.join(os.environ["ADAPTER_TEST_DATA"], "parquet", "data",
                            "alltypes_plain.parquet")
        with open(path, "rb") as f:
            raw = f.read()
        self.aws.put(BUCKET, "t/rows.parquet", raw)
        self.aws.put(BUCKET, "t/rows.parquet.gz", gzip.compress(raw))
        self.aws.put(BUCKET, "t/no-suffix", raw)  # known by its PAR1 frame
        run = self.start()
        self.wait_empty(run)
        code, out = self.runs.stop(run)
        self.assertEqual(code, 0, out[-3000:])
        got = self.payloads()
        self.assertEqual(len(got), 3)
        for payload, compressed in got:
            self.assertFalse(compressed)
            rows = [json.loads(line) for line in payload.decode().splitlines()]
            self.assertEqual(len(rows), 8)
            self.assertTrue(all(isinstance(r, dict) and "id" in r for r in rows))
        self.assertEqual(got[0], got[1])

    def test_nothing_is_deleted_before_the_acknowledgement(self):
        for i in range(40):
            self.aws.put(BUCKET, f"obj-{i:03}", f"record {i}\n".encode())
        self.s.set_withhold(True)
        run = self.start()
        self.assertTrue(self.s.wait_for(lambda: self.s.count() >= 32, 30), run.output()[-2000:])
        time.sleep(1.5)
        self.assertEqual(self.aws.operations("DeleteObject"), [])
        # At most 32 objects wait for their acknowledgement at once.
        self.assertEqual(self.s.count(), 32)
        self.s.set_withhold(False)
        self.wait_empty(run)
        code, out = self.runs.stop(run)
        self.assertEqual(code, 0, out[-3000:])

    def test_an_object_replaced_during_its_download_is_never_shipped_mixed(self):
        old, new = b"A" * (11 << 20), b"B" * (11 << 20)
        self.aws.put(BUCKET, "replaced", old)
        self.aws.replace_on_first_part[(BUCKET, "replaced")] = new
        run = self.start()
        self.wait_empty(run)
        code, out = self.runs.stop(run)
        self.assertIn("downloaded object identity missing or changed", out)
        got = self.payloads()
        self.assertEqual(got, [(new, False)])

    def test_an_object_replaced_after_its_download_stays(self):
        self.aws.put(BUCKET, "k", b"first\n")
        self.s.set_withhold(True)
        run = self.start()
        self.assertTrue(self.s.wait_for(lambda: self.s.count() == 1, 30), run.output()[-2000:])
        self.aws.put(BUCKET, "k", b"second\n")
        self.s.set_withhold(False)
        # The deletion of the first version is refused (412) and the second one is collected.
        self.wait_empty(run)
        code, out = self.runs.stop(run)
        self.assertEqual(code, 0, out[-3000:])
        self.assertEqual(self.payloads(), [(b"first\n", False), (b"second\n", False)])
        statuses = [e[4] for e in self.aws.operations("DeleteObject")]
        self.assertEqual(statuses, [412, 204])

    def test_deletion_answers(self):
        self.aws.put(BUCKET, "unsupported", b"u\n")
        self.aws.delete_answers[(BUCKET, "unsupported")] = [(501, "NotImplemented", "no If-Match")]
        run = self.start()
        self.wait_empty(run)
        self.aws.put(BUCKET, "denied", b"d\n")
        self.aws.delete_answers[(BUCKET, "denied")] = [(403, "AccessDenied", "Access Denied")]
        code = run.wait(60)  # a refused deletion stops the adapter, and the host with it
        out = run.output()
        self.assertNotIn(SECRET, out)
        self.assertNotEqual(code, 0)
        self.assertIn("unconditional key DELETE compatibility fallback count=1 total=1", out)
        self.assertIn("s3.DeleteObject(): DeleteObject: AccessDenied: Access Denied", out)
        self.assertIn("s3 stoppped with error", out)
        self.assertIn("denied", self.aws.objects(BUCKET))
        ifmatch = [e[6] for e in self.aws.operations("DeleteObject") if e[3] == "unsupported"]
        self.assertEqual(len(ifmatch), 2)
        self.assertIsNotNone(ifmatch[0])
        self.assertIsNone(ifmatch[1])

    def test_a_bucket_name_that_is_no_name_contacts_nothing(self):
        run = self.start(bucket="evil.test/x?")
        code = run.wait(30)
        self.assertEqual(code, 1)
        self.assertIn('invalid bucket name "evil.test/x?"', run.output())
        self.assertEqual(self.aws.log, [])

    def test_every_object_arrives_across_kill_9(self):
        n = 120
        want = {f"k{i:04}".encode() + b"\n" for i in range(n)}
        for i in range(n):
            self.aws.put(BUCKET, f"k{i:04}", f"k{i:04}\n".encode())
        rng = random.Random(7)
        for _ in range(4):
            run = self.start(parallel_fetch=4)
            time.sleep(rng.uniform(0.3, 1.5))
            run.proc.kill()
            run.proc.wait()
        run = self.start(parallel_fetch=4)
        self.wait_empty(run, 120)
        code, out = self.runs.stop(run)
        self.assertEqual(code, 0, out[-3000:])
        self.assertEqual({p for p, _ in self.payloads()} & want, want)

    @unittest.skipIf(SANITIZED, "a sanitizer's quarantine holds freed memory")
    def test_a_100_mib_object_stays_under_250_mib(self):
        data = os.urandom(100 << 20)
        self.aws.put(BUCKET, "huge.bin", data)
        del data
        run = self.start()
        self.wait_empty(run, 120)
        with open(f"/proc/{run.proc.pid}/status") as f:
            hwm = next(int(line.split()[1]) for line in f if line.startswith("VmHWM"))
        code, out = self.runs.stop(run)
        self.assertEqual(code, 0, out[-3000:])
        self.assertLess(hwm, 250 * 1024, f"peak resident memory {hwm} KiB")
        self.assertEqual(len(self.s.snapshot()), 1)


class SQSClientTest(unittest.TestCase):
    """The SQS client's calls, each signature checked by the stand-in."""

    @unittest.skipUnless(os.environ.get("AWS_STANDIN_TEST"), "the client test is not built")
    def test_receive_renew_and_delete(self):
        tmp = tempfile.mkdtemp(prefix="e2e-sqs-")
        try:
            ca = standin.make_certificates(tmp)
            aws = aws_standin.AwsStandin(os.path.join(tmp, "server.pem"),
                                         os.path.join(tmp, "server.key"))
            aws.start()
            aws.add_key(AKID, SECRET)
            queue = aws.make_queue("events")
            aws.send(queue, "one")
            aws.send(queue, "two")
            env = dict(os.environ, SSL_CERT_FILE=ca, AWS_STANDIN_URL=aws.url,
                       AWS_STANDIN_QUEUE=queue, AWS_STANDIN_KEY=AKID, AWS_STANDIN_SECRET=SECRET)
            done = subprocess.run([*harness.RUNNER, os.environ["AWS_STANDIN_TEST"]], env=env,
                                  capture_output=True, timeout=120)
            out = done.stdout.decode(errors="replace")
            self.assertEqual(done.returncode, 0, out[-3000:])
            self.assertIn("[  PASSED  ] 2 tests", out)
            self.assertEqual(aws.queue(queue), [])
            self.assertEqual(aws.problems, [])
            ops = [e[1] for e in aws.log]
            self.assertEqual(ops.count("ChangeMessageVisibilityBatch"), 1)
            aws.stop()
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
