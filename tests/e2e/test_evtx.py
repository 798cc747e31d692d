#!/usr/bin/python3
"""The real executable reads a real event log to its end: every record reaches the platform
once as a JSON record, and the collector then exits with 0 by itself."""

import os
import unittest

import harness

DATA = os.environ.get("ADAPTER_TEST_DATA", "")
LOG = os.path.join(DATA, "evtx", "System.evtx")


@unittest.skipUnless(harness.ADAPTER, "ADAPTER names the collector executable")
@unittest.skipUnless(DATA and os.path.exists(LOG), "ADAPTER_TEST_DATA holds no evtx/System.evtx")
class Evtx(unittest.TestCase):
    def test_ships_every_record_and_exits(self):
        with harness.standin.Standin() as s:
            run = harness.Run(["evtx", *harness.client_params(**{"client_options.platform": "json"}),
                               f"file_path={LOG}"], harness.adapter_env(s), b"")
            code = run.wait(300)
            out = run.output()[-3000:]
            self.assertEqual(code, 0, out)
            self.assertNotIn("evtx.Parse()", out)
            records = s.snapshot()
            ids = [r["j"]["Event"]["System"]["EventRecordID"] for r in records]
            self.assertEqual(len(records), 5009, out)
            self.assertEqual(sorted(ids), list(range(1, 5010)))
            self.assertEqual([r["x"] for r in records], list(range(1, 5010)))
            first = records[0]["j"]["Event"]["System"]
            self.assertEqual(first["Provider"]["Name"], "Service Control Manager")
            self.assertEqual(first["EventID"], {"Qualifiers": 16384, "Value": 7036})
            # A 64-bit keyword mask arrives exact, not rounded to a double.
            self.assertEqual(first["Keywords"], 0x8080000000000000)
            self.assertEqual(s.problems, [])


if __name__ == "__main__":
    unittest.main()
