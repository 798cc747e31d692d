#!/usr/bin/python3
"""A writer of numbered lines runs throughout while its file is renamed and re-created,
deleted and re-created, rotated by Debian's logrotate (with create and a signal that makes the
writer reopen, and with copytruncate), written in pieces, and rotated in the middle of a long
platform outage. Every line arrives exactly once and in order, with the polling watcher and
without, and no descriptor of a deleted file stays open."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import harness

NUMBER = re.compile(rb"^n=(\d+) ")
LOGROTATE = "/usr/sbin/logrotate"
OUTAGE = 60


class Writer:
    """Appends numbered lines to a path, as a logging program does: it keeps its handle until
    told to reopen. Every 97th line is written in two pieces, 300 ms apart."""

    def __init__(self, path, interval=0.004):
        self.path = path
        self.interval = interval
        self.lock = threading.Lock()
        self.n = 0
        self.f = open(path, "ab", buffering=0)
        self.stop_event = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop_event.is_set():
            with self.lock:
                self.n += 1
                line = b"n=%07d %s\n" % (self.n, b"y" * (self.n % 50))
                if self.n % 97 == 0:
                    self.f.write(line[:5])
                    time.sleep(0.3)
                    self.f.write(line[5:])
                else:
                    self.f.write(line)
            time.sleep(self.interval)

    def reopen(self):
        with self.lock:
            self.f.close()
            self.f = open(self.path, "ab", buffering=0)

    def hold(self):
        """The writer's lock: nothing is written while it is held."""
        return self.lock

    def stop(self):
        self.stop_event.set()
        self.thread.join()
        self.f.close()
        return self.n


def numbers(records):
    """Line numbers in sequence order, each record counted once (a record sent again after a
    reconnection keeps its sequence number)."""
    seen = {}
    for r in records:
        seen.setdefault(r["x"], r["t"])
    out = []
    for x in sorted(seen):
        m = NUMBER.match(seen[x])
        out.append(int(m.group(1)) if m else -1)
    return out


def deleted_descriptors(pid, folder):
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith(folder) and target.endswith("(deleted)"):
            n += 1
    return n


@unittest.skipUnless(harness.ADAPTER, "ADAPTER names the collector executable")
@unittest.skipUnless(os.path.exists(LOGROTATE), "needs Debian's logrotate")
class FollowedFile(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="e2e-file-")
        self.path = os.path.join(self.dir, "app.log")
        open(self.path, "wb").close()
        self.s = harness.standin.Standin(window=1000)
        self.s.start()
        self.writer = None
        signal.signal(signal.SIGHUP, lambda *_: self.writer and self.writer.reopen())

    def tearDown(self):
        signal.signal(signal.SIGHUP, signal.SIG_DFL)
        self.s.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, poll):
        args = ["file", *harness.client_params(), f"file_path={self.path}", "backfill=true",
                f"poll={'true' if poll else 'false'}"]
        self.run_ = harness.Run(args, harness.adapter_env(self.s))
        ok = self.s.wait_for(lambda: "Tail started" in self.run_.output(), 30)
        self.assertTrue(ok, self.run_.output()[-3000:])

    def stop(self):
        harness.interrupt(self.run_.proc, signal.SIGTERM)
        return self.run_.wait(120)

    def logrotate(self, directive):
        conf = os.path.join(self.dir, "logrotate.conf")
        with open(conf, "w") as f:
            f.write(f"{self.path} {{\n  rotate 5\n  {directive}\n  missingok\n")
            if directive == "create":
                f.write(f"  postrotate\n    kill -HUP {os.getpid()}\n  endscript\n")
            f.write("}\n")
        subprocess.run([LOGROTATE, "-f", "-s", os.path.join(self.dir, "state"), conf],
                       check=True, capture_output=True, timeout=60)

    def rename_and_create(self):
        os.rename(self.path, self.path + ".r")
        open(self.path, "ab").close()
        time.sleep(1)  # the writer goes on with the old file until it is told
        self.writer.reopen()

    def delete_and_create(self):
        with self.writer.hold():
            os.remove(self.path)
            self.writer.f.close()
            self.writer.f = open(self.path, "ab", buffering=0)

    def check_all(self, total):
        arrived = self.s.wait_for(lambda: len(numbers(self.s.snapshot())) >= total, 120)
        got = numbers(self.s.snapshot())
        log = self.run_.output()[-3000:]
        self.assertTrue(arrived, f"{len(got)} of {total} lines\n{log}")
        self.assertEqual(got, list(range(1, total + 1)), log)

    def rotations(self, poll):
        self.start(poll)
        self.writer = Writer(self.path)
        steps = [self.rename_and_create, self.delete_and_create,
                 lambda: self.logrotate("create")]
        for step in steps:
            time.sleep(2)
            step()
        time.sleep(2)
        # A platform outage, with a rotation in the middle of it.
        self.s.set_withhold(True)
        time.sleep(OUTAGE / 2)
        self.rename_and_create()
        time.sleep(OUTAGE / 2)
        self.s.set_withhold(False)
        time.sleep(2)
        total = self.writer.stop()
        self.check_all(total)
        # The rotated files go; the collector must not keep any of them open.
        for name in os.listdir(self.dir):
            if name.startswith("app.log."):
                os.remove(os.path.join(self.dir, name))
        time.sleep(6)
        self.assertEqual(deleted_descriptors(self.run_.proc.pid, self.dir), 0)
        self.assertEqual(self.stop(), 0, self.run_.output()[-3000:])
        self.assertEqual(self.s.problems, [])

    def test_rotations_notified(self):
        self.rotations(poll=False)

    def test_rotations_polled(self):
        self.rotations(poll=True)

    def test_copytruncate(self):
        for poll in (False, True):
            with self.subTest(poll=poll):
                self.start(poll)
                self.writer = Writer(self.path)
                time.sleep(2)
                self.logrotate("copytruncate")
                first_after = self.writer.n + 1
                time.sleep(3)
                total = self.writer.stop()
                ok = self.s.wait_for(
                    lambda: set(range(first_after, total + 1)) <= set(numbers(self.s.snapshot())),
                    60)
                got = numbers(self.s.snapshot())
                self.assertTrue(ok, self.run_.output()[-3000:])
                self.assertEqual(len(got), len(set(got)), "a line arrived twice")
                self.assertEqual(self.stop(), 0)
                self.s.stop()
                self.s = harness.standin.Standin(window=1000)
                self.s.start()
                for name in os.listdir(self.dir):
                    os.remove(os.path.join(self.dir, name))
                open(self.path, "wb").close()


if __name__ == "__main__":
    unittest.main()
