#!/usr/bin/python3
"""A cloud-managed collector: given only its organization and the GUID of its configuration
record, the real executable fetches the record from the stand-in, looks up its site and ships;
a changed record replaces the adapter, a record that does not decode or does not start leaves
the previous configuration running, and an interrupt during a reload ends cleanly.

The adapter under test replays a file paced by the event times of its lines, so that it runs
until it is replaced, and every replacement replays the file from its start: each connection
must carry an unbroken, undamaged prefix of the file. Most tests use a build of the collector
that polls five times a second; one waits for the product's own poll of once a minute."""

import json
import os
import shutil
import signal
import tempfile
import time
import unittest

import harness
import standin

GUID = "5b0f3c9e-8a47-4d2b-b1e6-0c9d7a3f2e41"
QUICK = os.environ.get("QUICK_POLL_ADAPTER", "")
LINES = 20_000
SPACING_MS = 5


def make_replay(folder):
    path = os.path.join(folder, "replay.jsonl")
    with open(path, "w") as f:
        for i in range(LINES):
            f.write(json.dumps({"routing": {"event_time": 1_700_000_000_000 + i * SPACING_MS},
                                "n": i, "pad": "x" * (i % 37)}, separators=(",", ":")) + "\n")
    with open(path, "rb") as f:
        return path, f.read().split(b"\n")[:LINES]


def record(replay, hostname, **member):
    sim = {"client_options": {"identity": {"oid": harness.OID,
                                           "installation_key": harness.INSTALLATION_KEY},
                              "platform": "text", "sensor_seed_key": "e2e-cloud",
                              "hostname": hostname},
           "file_path": replay, "is_replay_timing": True}
    sim.update(member)
    return {"sensor_type": "simulator", "simulator": sim}


def proc_status(pid):
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return {"threads": int(fields["Threads"]), "rss_kib": int(fields["VmRSS"].split()[0]),
            "fds": len(os.listdir(f"/proc/{pid}/fd"))}


class CloudTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="e2e-cloud-")
        self.replay, self.lines = make_replay(self.dir)
        self.s = standin.Standin()
        self.s.start()
        self.conf = os.path.join(self.dir, "cloud.yaml")
        with open(self.conf, "w") as f:
            f.write(f"cloud:\n  oid: {harness.OID}\n  conf_guid: {GUID}\n")
        self.run_ = None

    def tearDown(self):
        if self.run_ and self.run_.proc.poll() is None:
            self.run_.proc.kill()
            self.run_.proc.wait()
        self.s.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def put(self, data):
        self.s.set_record(harness.OID, GUID, data)

    def launch(self, exe):
        return harness.Run(["simulator", self.conf], harness.adapter_env(self.s), exe=exe)

    def wait(self, what, predicate, timeout=30):
        if not self.s.wait_for(predicate, timeout):
            self.fail(f"{what} within {timeout}s:\n" + self.run_.output()[-4000:])

    def hostnames(self):
        with self.s.lock:
            return [h.get("host_name") for h in self.s.headers]

    def on_conn(self, conn):
        return sum(1 for r in self.s.snapshot() if r["conn"] == conn)

    def wait_output(self, text, timeout=30):
        self.wait(f"no {text!r}", lambda: text in self.run_.output(), timeout)

    def check_prefixes(self):
        """Every connection carried lines 0..k-1 of the file, each once, in order, unchanged."""
        by_conn = {}
        for r in self.s.snapshot():
            by_conn.setdefault(r["conn"], {}).setdefault(r["x"], r["t"])
        for conn, recs in by_conn.items():
            texts = [recs[x] for x in sorted(recs)]
            self.assertEqual(sorted(recs), list(range(1, len(recs) + 1)),
                             f"connection {conn} has gaps in its sequence numbers")
            self.assertEqual(texts, self.lines[:len(texts)], f"connection {conn} damaged")
        self.assertEqual(self.s.problems, [])

    def interrupt(self, code=0):
        harness.interrupt(self.run_.proc)
        self.assertEqual(self.run_.wait(90), code, self.run_.output()[-4000:])
        out = self.run_.output()
        self.assertIn("\nexited\n", out)
        self.assertNotIn("error closing client", out)
        return out

    @unittest.skipUnless(QUICK, "needs the quick-polling build")
    def test_fifty_reloads_lose_nothing_and_leave_nothing_behind(self):
        self.put(record(self.replay, "h0"))
        self.run_ = self.launch(QUICK)
        self.wait("no first connection", lambda: self.on_conn(1) >= 50)
        self.assertEqual(self.hostnames(), ["h0"])
        fetches = self.s.hive_fetches()
        self.assertEqual(fetches[0], {"guid": [GUID]})
        self.assertEqual(fetches[1], {"guid": [GUID], "etag": ["etag-1"]})

        samples = {}
        for i in range(1, 51):
            self.put(record(self.replay, f"h{i}"))
            self.wait(f"reload {i} not applied",
                      lambda: len(self.hostnames()) > i and self.on_conn(i + 1) >= 50)
            self.assertEqual(self.hostnames()[i], f"h{i}")
            if i in (10, 50):
                time.sleep(1.0)  # let the replaced adapter's last threads end
                samples[i] = proc_status(self.run_.proc.pid)
        out = self.interrupt()
        self.assertEqual(out.count("cloud config update applied"), 50)
        self.check_prefixes()
        # Ten reloads in, everything a reload makes has been made once; forty more add no thread
        # and no socket, and memory only the statistics line that each start keeps.
        self.assertEqual(samples[50]["threads"], samples[10]["threads"], samples)
        self.assertEqual(samples[50]["fds"], samples[10]["fds"], samples)
        if os.environ.get("HV_SANITIZED") != "1":  # a sanitizer's quarantine keeps freed memory
            self.assertLess(samples[50]["rss_kib"] - samples[10]["rss_kib"], 2048, samples)

    @unittest.skipUnless(QUICK, "needs the quick-polling build")
    def test_refused_updates_leave_the_previous_configuration_running(self):
        self.put(record(self.replay, "h0"))
        self.run_ = self.launch(QUICK)
        self.wait("no first connection", lambda: self.on_conn(1) >= 20)

        # A record that does not decode: the adapter is not touched.
        self.put(record(self.replay, "h1", is_replay_timing="soon"))
        self.wait_output("cloud config update refused, the adapter keeps its current config: "
                         "error decoding config: ")
        polls = len(self.s.hive_fetches())
        self.wait("no further polls", lambda: len(self.s.hive_fetches()) >= polls + 3)
        self.assertEqual(self.hostnames(), ["h0"])

        # A record whose adapter cannot start: the previous configuration starts again.
        self.put(record(self.replay, "h2", file_path=os.path.join(self.dir, "missing")))
        self.wait_output("adapter restarted with the previous config")
        self.wait("no restarted adapter", lambda: self.on_conn(2) >= 20)
        self.assertEqual(self.hostnames(), ["h0", "h0"])
        out = self.run_.output()
        self.assertIn("cloud config update refused, error starting adapter simulator: ", out)
        self.assertIn("restarting adapter with the previous config: simulator", out)

        # An unknown type fails the same way.
        self.put({"sensor_type": "nosuch"})
        self.wait("no second rollback",
                  lambda: self.run_.output().count("adapter restarted with the previous") == 2)
        self.assertIn("unknown adapter_type: nosuch", self.run_.output())
        self.interrupt()
        self.check_prefixes()

    @unittest.skipUnless(QUICK, "needs the quick-polling build")
    def test_a_rollback_that_fails_ends_the_process_with_code_1(self):
        gone = os.path.join(self.dir, "gone.jsonl")
        shutil.copy(self.replay, gone)
        self.put(record(gone, "h0"))
        self.run_ = self.launch(QUICK)
        self.wait("no first connection", lambda: self.on_conn(1) >= 20)
        os.remove(gone)  # the previous configuration can no longer start
        self.put({"sensor_type": "nosuch"})
        self.assertEqual(self.run_.wait(60), 1, self.run_.output()[-4000:])
        out = self.run_.output()
        self.assertIn("error restarting adapter with the previous config, exiting: ", out)
        self.assertIn("client stopped", out)
        self.assertIn("\nexited\n", out)

    @unittest.skipUnless(QUICK, "needs the quick-polling build")
    def test_an_interrupt_during_a_reload_ends_cleanly(self):
        self.put(record(self.replay, "h0"))
        self.run_ = self.launch(QUICK)
        self.wait("no first connection", lambda: self.on_conn(1) >= 20)
        # Withheld acknowledgements keep the old adapter draining, so the reload is held there.
        self.s.set_withhold(True)
        self.put(record(self.replay, "h1"))
        self.wait_output("stopping previous adapter")
        harness.interrupt(self.run_.proc)
        self.wait_output("received signal to exit")
        time.sleep(0.5)
        self.assertNotIn("\nexited\n", self.run_.output())  # the shutdown waits for the reload
        self.s.set_withhold(False)
        self.assertEqual(self.run_.wait(90), 0, self.run_.output()[-4000:])
        out = self.run_.output()
        applied = out.index("cloud config update applied")
        self.assertGreater(out.index("\nexited\n"), applied)
        self.assertNotIn("error closing client", out)
        self.check_prefixes()

    @unittest.skipUnless(harness.ADAPTER, "needs the collector executable")
    def test_the_product_polls_once_a_minute(self):
        self.put(record(self.replay, "h0"))
        self.run_ = self.launch(harness.ADAPTER)
        self.wait("no first connection", lambda: self.on_conn(1) >= 20)
        self.assertEqual(self.hostnames(), ["h0"])
        out = self.run_.output()
        self.assertIn("starting adapter: simulator", out)
        self.assertIn("watching for conf updates", out)
        self.assertNotIn("Configs in use", out)  # the record did not ask for it
        started = time.monotonic()
        self.put(record(self.replay, "h1"))
        self.wait("no reload", lambda: len(self.hostnames()) == 2, timeout=90)
        waited = time.monotonic() - started
        self.assertEqual(self.hostnames(), ["h0", "h1"])
        self.assertEqual(self.s.hive_fetches(),
                         [{"guid": [GUID]}, {"guid": [GUID], "etag": ["etag-1"]}])
        self.assertLess(waited, 70)
        self.wait("nothing on the new connection", lambda: self.on_conn(2) >= 20)
        self.interrupt()
        self.check_prefixes()


if __name__ == "__main__":
    unittest.main()
