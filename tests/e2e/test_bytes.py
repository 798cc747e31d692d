#!/usr/bin/python3
"""Lines reach the platform byte for byte: text that is no UTF-8, NULs, a carriage return and a
300 KB line; empty lines are skipped and a last line without a line feed is still shipped. The
same stream is replayed by the simulator from a file given in a YAML configuration, both in a
folder with a non-ASCII name."""

import os
import tempfile
import unittest

import harness

LINES = [
    b"plain text",
    b"\xff\xfe\xc3\x28 caf\xe9 \xed\xa0\x80",
    b"nul\x00inside\x00",
    b"x" * 300_000,
    b"ends with a carriage return\r",
    b"{\"routing\": {\"event_time\": 1}, \"n\": 12345678901234567890}",
]
STREAM = LINES[0] + b"\n\n" + b"\n".join(LINES[1:])  # an empty line, and no final line feed


@unittest.skipUnless(harness.ADAPTER, "ADAPTER names the collector executable")
class Bytes(unittest.TestCase):
    def check(self, s, run):
        code = run.wait(120)
        out = run.output()[-3000:]
        self.assertEqual(code, 0, out)
        got = [r["t"] for r in s.snapshot()]
        self.assertEqual(len(got), len(LINES), out)
        for i, (g, want) in enumerate(zip(got, LINES)):
            self.assertEqual(g, want, f"line {i}")
        self.assertEqual([r["x"] for r in s.snapshot()], list(range(1, len(LINES) + 1)))
        self.assertTrue(all(r["s"] > 1_600_000_000_000 for r in s.snapshot()))
        self.assertEqual(s.problems, [])

    def test_stdin(self):
        with harness.standin.Standin() as s:
            run = harness.Run(["stdin", *harness.client_params()], harness.adapter_env(s),
                              STREAM)
            self.check(s, run)

    def test_simulator_from_a_yaml_file(self):
        # A folder whose name no single-byte code page holds: paths stay UTF-8 end to end.
        with harness.standin.Standin() as s, tempfile.TemporaryDirectory(
                suffix="-\u017c\u00f3\u0142w-\u65e5\u672c") as d:
            replay = os.path.join(d, "replay.log")
            with open(replay, "wb") as f:
                f.write(STREAM)
            conf = os.path.join(d, "simulator.yaml")
            with open(conf, "w") as f:
                f.write("simulator:\n"
                        "  client_options:\n"
                        "    identity:\n"
                        f"      oid: {harness.OID}\n"
                        f"      installation_key: {harness.INSTALLATION_KEY}\n"
                        "    platform: text\n"
                        "    sensor_seed_key: e2e\n"
                        "    hostname: e2e-host\n"
                        f"  file_path: {replay}\n")
            run = harness.Run(["simulator", conf], harness.adapter_env(s), b"")
            self.check(s, run)


if __name__ == "__main__":
    unittest.main()
