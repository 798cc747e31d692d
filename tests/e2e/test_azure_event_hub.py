#!/usr/bin/python3
"""The "azure_event_hub" adapter of the real executable against an AMQP 1.0 broker on Proton's
Python binding (tests/lib/eventhubs/broker.py), which checks every token it is given, and the
stand-in platform: only new events arrive, each partition in order; a detach forced by the
broker loses nothing; a partition whose history goes back below what the platform confirmed is
read again on a new connection; a refused token whose text echoes the key gives one redacted
error."""

import json
import os
import subprocess
import sys
import threading
import time
import unittest

import harness
import standin

BROKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib", "eventhubs",
                      "broker.py")
HUB, KEYNAME, KEY = "hub1", "reader", "ZTJlLWh1Yi1rZXktbm90LWZvci1sb2dz+/="


class Broker:
    """broker.py as a child process: commands on its input, its reports kept line by line."""

    def __init__(self, cert, key, partitions=2):
        self.port = harness.free_port()
        self.lines, self.lock, self.done = [], threading.Lock(), 0
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", BROKER, cert, key, str(self.port), HUB, KEYNAME, KEY,
             str(partitions)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        if not self.wait_for(lambda l: l["ev"] == "listening", 30):
            raise AssertionError("the broker did not start")

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(json.loads(line))

    def count(self, pred):
        with self.lock:
            return sum(1 for l in self.lines if pred(l))

    def wait_for(self, pred, timeout=30, n=1):
        end = time.time() + timeout
        while time.time() < end:
            if self.count(pred) >= n:
                return True
            time.sleep(0.05)
        return False

    def command(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        self.done += 1
        n = self.done
        assert self.wait_for(lambda l: l["ev"] == "done" and l["n"] == n)

    def connection_string(self):
        return (f"Endpoint=sb://localhost:{self.port}/;SharedAccessKeyName={KEYNAME};"
                f"SharedAccessKey={KEY};EntityPath={HUB}")

    def close(self):
        self.proc.stdin.close()  # the broker leaves when its input ends
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def attached(partition):
    return lambda l: l["ev"] == "attach" and l["partition"] == partition


class EventHubTest(unittest.TestCase):
    def setUp(self):
        self.s = standin.Standin()
        self.s.start()
        self.broker = Broker(os.path.join(self.s._tmp, "server.pem"),
                             os.path.join(self.s._tmp, "server.key"))
        self.runs = harness.Runs(self.s, KEY)

    def tearDown(self):
        self.runs.close()
        self.broker.close()
        self.s.stop()

    def start(self):
        run = self.runs.start("azure_event_hub",
                              {"connection_string": self.broker.connection_string()})
        for p in ("0", "1"):
            self.assertTrue(self.broker.wait_for(attached(p)), run.output()[-3000:])
        return run

    def texts(self):
        return [r["t"].decode() for r in self.s.snapshot()]

    def send(self, partition, first, last):
        bodies = [f"p{partition}-{i:05d}" for i in range(first, last + 1)]
        self.broker.command(op="send", partition=partition, bodies=bodies)
        return bodies

    def wait_texts(self, n, run, timeout=60):
        ok = self.s.wait_for(lambda: len(set(self.texts())) >= n, timeout)
        self.assertTrue(ok, f"{len(set(self.texts()))} of {n}\n{run.output()[-3000:]}")

    def test_new_events_in_order_and_a_forced_detach_loses_nothing(self):
        run = self.start()
        sent = {"0": [], "1": []}
        sent["0"] += self.send("0", 1, 300)
        sent["1"] += self.send("1", 1, 200)
        self.wait_texts(100, run)
        # Detached while events are in flight: the receiver attaches again after the last
        # offset it received.
        self.broker.command(op="detach", partition="0")
        sent["0"] += self.send("0", 301, 600)
        self.assertTrue(self.broker.wait_for(attached("0"), n=2))
        sent["1"] += self.send("1", 201, 400)
        self.wait_texts(1000, run)
        texts = self.texts()
        for p in ("0", "1"):
            got = [t for t in texts if t.startswith(f"p{p}-")]
            self.assertEqual(got, sent[p], f"partition {p}")
        self.assertFalse([t for t in texts if t.startswith("old-")])
        self.assertEqual(self.broker.count(lambda l: l["ev"] == "connection"), 1)
        code, out = self.runs.stop(run)
        self.assertEqual(code, 0, out[-3000:])
        self.assertNotIn("listener_stopped", out)

    def test_history_below_the_confirmed_sequence_resets_on_a_new_connection(self):
        run = self.start()
        self.send("1", 1, 5)  # sequences 3 to 7
        self.wait_texts(5, run)
        # Confirmed positions are read every 30 to 33 seconds, once the platform has
        # acknowledged them.
        time.sleep(36)
        # The partition starts again below what the platform confirmed.
        self.broker.command(op="rewind", partition="1", body="p1-again")
        self.assertTrue(self.broker.wait_for(lambda l: l["ev"] == "connection" and l["n"] == 2,
                                             30), run.output()[-3000:])
        self.assertTrue(self.broker.wait_for(attached("1"), n=2))
        self.send("1", 6, 6)
        self.wait_texts(7, run)
        self.assertIn("p1-00006", self.texts())
        self.assertEqual(self.broker.count(attached("0")), 1)
        code, out = self.runs.stop(run)
        self.assertEqual(code, 0, out[-3000:])
        self.assertIn("event hub collection: position_order_invalid", out)
        self.assertIn("event hub collection: partition_reset", out)

    def test_refused_token_echoing_the_key_is_reported_once_redacted(self):
        self.broker.command(op="refuse", text=f"InvalidSignature: key {KEY} is not valid")
        run = self.runs.start("azure_event_hub",
                              {"connection_string": self.broker.connection_string()})
        run.wait(60)
        out = run.output()
        self.assertNotIn(KEY, out)
        reports = [l for l in out.splitlines() if "GetRuntimeInformation(): " in l]
        self.assertEqual(len(reports), 1, out[-3000:])
        self.assertIn("token refused (status 401)", reports[0])


if __name__ == "__main__":
    unittest.main()
