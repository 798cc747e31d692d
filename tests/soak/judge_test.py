#!/usr/bin/python3
"""The soak run's judge on scripted arrivals: it must tell a lost, a damaged and a misrouted
record, a repeat on the same connection and a repeat of what was acknowledged long before a cut
from the repeats that a cut explains."""

import threading
import unittest

import soak


class FakeStandin:
    def __init__(self, sources):
        self.lock = threading.Lock()
        self.headers = [{"host_name": f"soak-{src}"} for src in sources]
        self.cuts = []
        self.ends = {}


def rec(conn, x, src, n, seed=7, text=None):
    data = text if text is not None else soak.PREFIX[src] + soak.body(seed, src, n)
    return {"conn": conn, "x": x, "o": data} if src == "s3" else {"conn": conn, "x": x, "t": data}


class JudgeTest(unittest.TestCase):
    def setUp(self):
        # Connections 1-4 carry syslog, file, s3 and sqs; 5 is syslog's after a cut.
        self.s = FakeStandin(["syslog", "file", "s3", "sqs", "syslog"])
        self.j = soak.Judge(7, self.s)

    def feed(self, records, t=0.0):
        for r in records:
            self.j.on_record(r, now=t)

    def test_clean_run_passes(self):
        self.feed([rec(1, i, "syslog", i) for i in (1, 2, 3)])
        self.feed([rec(3, 1, "s3", 1), rec(4, 1, "sqs", 1)])
        rows, complaints = self.j.verdict({"syslog": 3, "file": 0, "s3": 1, "sqs": 1})
        self.assertEqual(complaints, [])
        self.assertEqual(rows["syslog"]["arrived"], 3)

    def test_loss_damage_and_misrouting_are_told_apart(self):
        good = soak.body(7, "file", 2)
        self.feed([rec(2, 1, "file", 1),
                   rec(2, 2, "file", 2, text=good[:-1] + b"#"),   # one byte changed
                   rec(1, 9, "file", 3)])                       # a file record on syslog's
        rows, complaints = self.j.verdict({"syslog": 0, "file": 4, "s3": 0, "sqs": 0})
        self.assertEqual((rows["file"]["lost"], rows["file"]["damaged"]), (3, 1))
        self.assertEqual(rows["syslog"]["damaged"], 1)
        self.assertTrue(any("file: 3 lost, first [2, 3, 4]" in c for c in complaints))

    def test_repeats_are_explained_only_by_a_cut_before_the_acknowledgement(self):
        self.feed([rec(1, x, "syslog", x) for x in (1, 2, 3, 4)], t=1.0)
        self.j.on_ack(1, 1, now=1.1)   # long before the cut
        self.j.on_ack(1, 2, now=4.8)   # within the grace: may have died with the connection
        self.s.cuts.append((5.0, [1, 2, 3, 4]))
        self.feed([rec(1, 5, "syslog", 5)], t=5.01)  # read from the cut connection's buffer
        self.feed([rec(5, x, "syslog", x) for x in (1, 2, 3, 4, 5)], t=6.0)  # all again
        self.feed([rec(5, 6, "syslog", 4)], t=6.1)                           # and 4 once more
        rows, complaints = self.j.verdict({"syslog": 5, "file": 0, "s3": 0, "sqs": 0})
        r = rows["syslog"]
        self.assertEqual((r["repeated"], r["unacked"], r["in flight"], r["unexplained"]),
                         (6, 3, 1, 2))
        self.assertEqual(len(complaints), 2, complaints)  # record 1, and 4 on its own connection

    def test_a_repeat_without_any_cut_is_unexplained(self):
        self.feed([rec(4, 1, "sqs", 1), rec(4, 2, "sqs", 1)])
        rows, _ = self.j.verdict({"syslog": 0, "file": 0, "s3": 0, "sqs": 1})
        self.assertEqual(rows["sqs"]["unexplained"], 1)


if __name__ == "__main__":
    unittest.main()
