#!/usr/bin/python3
"""The "pubsub" adapter of the real executable against a scripted Pub/Sub (reached through
PUBSUB_EMULATOR_HOST) whose messages come back when their lease lapses. The promise under test:
a message is acknowledged to Pub/Sub only once the platform has acknowledged its record, its
lease is extended meanwhile so nothing is delivered twice, flow control holds, and on shutdown
what the platform has is acknowledged and the rest handed back."""

import os
import signal
import sys
import time
import unittest

import harness
import standin

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standin"))
import google_standin  # noqa: E402

SUB = "projects/e2e-project/subscriptions/events"


@unittest.skipUnless(harness.ADAPTER, "ADAPTER names the collector executable")
class PubSubTest(unittest.TestCase):
    def setUp(self):
        self.s = standin.Standin()
        self.s.start()
        self.g = google_standin.GoogleStandin()
        self.sub = google_standin.Subscription(ack_deadline=10)
        self.g.subscriptions[SUB] = self.sub
        self.runs = harness.Runs(self.s, self.g.private_key_body(),
                                 PUBSUB_EMULATOR_HOST=self.g.host)

    def tearDown(self):
        self.runs.close()
        self.g.close()
        self.s.stop()
        self.assertEqual(self.g.problems, [])

    def start(self, **extra):
        return self.runs.start("pubsub", {"project_name": "e2e-project", "sub_name": "events",
                                          "service_account_creds": "-", **extra})

    def texts(self):
        return [bytes(r["t"]) if isinstance(r["t"], (bytes, bytearray)) else r["t"].encode()
                for r in self.s.snapshot()]

    def test_leases_outlast_a_withheld_acknowledgement_within_the_byte_limit(self):
        payloads = {}
        for i in range(30):
            data = f"msg-{i:03}-".encode() * 12_500  # 100,000 bytes
            payloads[self.sub.publish(data)] = data
        self.s.set_withhold(True)
        run = self.start(max_ps_buffer=1_048_576)
        self.assertTrue(self.s.wait_for(lambda: self.s.count() >= 10, 30), run.output()[-3000:])
        time.sleep(15)  # past the subscription's 10-second deadline
        with self.g.lock:
            self.assertEqual(self.sub.redelivered, [])
            self.assertEqual(self.sub.acked, [])
            self.assertGreater(self.sub.extended, 0)
        # About 1 MiB of 100 kB messages waits for the platform, and no more.
        self.assertEqual(self.s.count(), 10)
        self.s.set_withhold(False)
        ok = self.s.wait_for(lambda: len(self.sub.acked) == 30, 60)
        self.assertTrue(ok, f"acked {len(self.sub.acked)}\n{run.output()[-3000:]}")
        code, out = self.runs.stop(run)
        self.assertEqual(code, 0, out[-3000:])
        self.assertEqual(sorted(self.sub.acked), sorted(payloads))
        self.assertEqual(self.sub.redelivered, [])
        self.assertEqual(self.sub.nacked, [])
        self.assertEqual(sorted(self.texts()), sorted(payloads.values()))

    def test_a_stop_acknowledges_what_the_platform_has_and_hands_back_the_rest(self):
        first = [self.sub.publish(f"first-{i}".encode()) for i in range(5)]
        run = self.start()
        self.assertTrue(self.s.wait_for(lambda: len(self.sub.acked) == 5, 30),
                        run.output()[-3000:])
        self.s.set_withhold(True)
        second = [self.sub.publish(f"second-{i}".encode()) for i in range(5)]
        self.assertTrue(self.s.wait_for(lambda: self.s.count() == 10, 30), run.output()[-3000:])
        harness.interrupt(run.proc, signal.SIGTERM)
        run.wait(120)
        with self.g.lock:
            self.assertEqual(self.sub.acked, first)
            self.assertEqual(sorted(self.sub.nacked), sorted(second))
            self.assertEqual(self.sub.out, {})

    def test_a_stop_is_prompt_while_acknowledgements_hang(self):
        self.sub.hang_settle = 90
        for i in range(5):
            self.sub.publish(f"stalled-{i}".encode())
        run = self.start()
        self.assertTrue(self.s.wait_for(lambda: self.s.count() == 5, 30), run.output()[-3000:])
        time.sleep(1)  # the first acknowledgement or extension is now stuck
        started = time.monotonic()
        harness.interrupt(run.proc, signal.SIGTERM)
        code = run.wait(60)
        took = time.monotonic() - started
        out = run.output()
        self.assertIsNotNone(code, out[-3000:])
        self.assertLess(took, 40, out[-3000:])
        self.assertIn("timed out flushing Pub/Sub acknowledgements; source delivery may repeat",
                      out)

    def test_a_small_window_acknowledged_only_after_quiet_delivers_everything(self):
        # The adapter never asks for an acknowledgement: with a window of 4 it waits on the
        # ones the platform sends after a quiet moment.
        self.s.stop()
        self.s = standin.Standin(window=4)
        self.s.start()
        self.runs.s = self.s
        ids = [self.sub.publish(f"small-{i}".encode()) for i in range(40)]
        run = self.start()
        ok = self.s.wait_for(lambda: len(self.sub.acked) == 40, 60)
        self.assertTrue(ok, f"acked {len(self.sub.acked)}\n{run.output()[-3000:]}")
        code, out = self.runs.stop(run)
        self.assertEqual(code, 0, out[-3000:])
        self.assertEqual(sorted(self.sub.acked), sorted(ids))
        self.assertEqual(self.sub.redelivered, [])

    def test_a_missing_subscription_fails_the_start(self):
        del self.g.subscriptions[SUB]
        run = self.start()
        code = run.wait(60)
        out = run.output()
        self.assertNotEqual(code, 0, out[-3000:])
        self.assertIn("buildSub.Receive: unexpected status code 404", out)


if __name__ == "__main__":
    unittest.main()
