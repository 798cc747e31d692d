#!/usr/bin/python3
"""The "gcs" adapter of the real executable against a scripted Cloud Storage (reached through
STORAGE_EMULATOR_HOST) whose token endpoint verifies every RS256 assertion with the key's
public half. The promise under test: every object arrives byte for byte, none is deleted before
the platform has acknowledged its record, every deletion is conditional on the generation that
was collected, and a newer generation written meanwhile stays and is collected in turn."""

import gzip
import json
import os
import signal
import sys
import time
import unittest

import harness
import standin

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standin"))
import google_standin  # noqa: E402

BUCKET = "drain-me"
SCOPE = "https://www.googleapis.com/auth/devstorage.full_control"


@unittest.skipUnless(harness.ADAPTER, "ADAPTER names the collector executable")
class GCSTest(unittest.TestCase):
    def setUp(self):
        self.s = standin.Standin()
        self.s.start()
        self.g = google_standin.GoogleStandin(page_size=3)
        self.g.require_token = True
        self.g.scope = SCOPE
        self.g.buckets[BUCKET] = {}
        self.runs = harness.Runs(self.s, self.g.private_key_body(),
                                 STORAGE_EMULATOR_HOST=self.g.host)

    def tearDown(self):
        self.runs.close()
        self.g.close()
        self.s.stop()
        self.assertEqual(self.g.problems, [])

    def start(self, **extra):
        # A leading line break, as a YAML block or a pasted key gives it.
        creds = "\n" + json.dumps(self.g.service_account(), indent=1)
        return self.runs.start("gcs", {"bucket_name": BUCKET, "service_account_creds": creds,
                                       **extra})

    def wait_empty(self, run, timeout=60):
        ok = self.s.wait_for(lambda: not self.g.objects(BUCKET) or run.proc.poll() is not None,
                             timeout)
        self.assertTrue(ok and not self.g.objects(BUCKET),
                        f"left: {sorted(self.g.objects(BUCKET))}\n{run.output()[-3000:]}")

    def payloads(self):
        return [harness.bundle(r) for r in self.s.snapshot()]

    def test_objects_arrive_whole_and_go_only_after_the_acknowledgement(self):
        gz = gzip.compress(b"line one\nline two\n")
        objects = {"a.txt": b"hello\n", "dir/b c+d.log": b"blank and plus\n",
                   "logs/x.json.gz": gz, "empty.txt": b"", "z.bin": os.urandom(70000)}
        gens = {k: self.g.put(BUCKET, k, v) for k, v in objects.items()}
        self.s.set_withhold(True)
        run = self.start(parallel_fetch=2)
        # A page's deletions are made before the next page is listed: the first page of three
        # arrives, and then nothing moves until the platform acknowledges.
        self.assertTrue(self.s.wait_for(lambda: self.s.count() == 3, 30), run.output()[-3000:])
        time.sleep(1.5)
        self.assertEqual(self.g.deletes, [])
        self.assertEqual(self.s.count(), 3)
        self.s.set_withhold(False)
        self.wait_empty(run)
        code, out = self.runs.stop(run)
        self.assertEqual(code, 0, out[-3000:])
        got = self.payloads()
        self.assertEqual(sorted(got), sorted((v, k.endswith(".gz")) for k, v in objects.items()))
        # The gzip-named object went as stored, still compressed.
        self.assertIn((gz, True), got)
        self.assertEqual({(d[1], d[2], d[3]) for d in self.g.deletes},
                         {(k, str(g), 204) for k, g in gens.items()})
        listings = [r for r in self.g.requests
                    if r["method"] == "GET" and r["path"].endswith("/o")]
        self.assertIn("0", [r["query"].get("pageToken", ["0"])[0] for r in listings])
        self.assertIn("3", [r["query"].get("pageToken", [""])[0] for r in listings])
        self.assertGreaterEqual(self.g.mints, 1)

    def test_an_object_overwritten_after_its_download_is_collected_again(self):
        self.g.put(BUCKET, "k.log", b"first\n")
        self.g.after_download[(BUCKET, "k.log")] = lambda: self.g.put(BUCKET, "k.log", b"second\n")
        run = self.start()
        self.wait_empty(run)
        code, out = self.runs.stop(run)
        self.assertEqual(code, 0, out[-3000:])
        self.assertEqual(self.payloads(), [(b"first\n", False), (b"second\n", False)])
        self.assertEqual([d[3] for d in self.g.deletes], [412, 204])

    def test_a_listing_failure_stops_the_adapter(self):
        self.g.require_token = False
        run = self.runs.start("gcs", {"bucket_name": "no-such-bucket",
                                      "service_account_creds": "-"})
        code = run.wait(60)
        out = run.output()
        self.assertIn("gcs stoppped with error: gcs.Objects(): unexpected status code 404", out)
        self.assertNotEqual(code, None)


    def test_a_stop_during_a_hung_listing_is_prompt(self):
        self.g.hang_list = 90
        run = self.start()
        time.sleep(2)  # the first listing is under way and unanswered
        started = time.monotonic()
        harness.interrupt(run.proc, signal.SIGTERM)
        code = run.wait(60)
        self.assertIsNotNone(code)
        self.assertLess(time.monotonic() - started, 40, run.output()[-3000:])

if __name__ == "__main__":
    unittest.main()
