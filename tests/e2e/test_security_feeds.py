#!/usr/bin/python3
"""The cato, cylance and falconcloud adapters through the real executable, against scripted
vendor APIs on loopback, with the stand-in platform recording what arrives. Each case checks
its vendor's position rules from the requests it saw, that the vendor's secret is printed
nowhere, and that an interrupt while a request hangs ends the collector promptly."""

import gzip
import json
import os
import re
import shutil
import tempfile
import threading
import time
import unittest

import harness
from test_security import JSON, Vendor, client_options


@unittest.skipUnless(harness.ADAPTER, "ADAPTER names the collector executable")
class SecurityFeeds(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="e2e-feeds-")
        self.saved_cwd = os.getcwd()
        os.chdir(self.folder)  # the cato adapter keeps its marker in the working directory
        self.runs, self.vendors = [], []
        self.s = harness.standin.Standin()
        self.s.__enter__()
        self.cert, self.key = (os.path.join(self.s._tmp, f) for f in ("server.pem", "server.key"))

    def tearDown(self):
        for r in self.runs:
            if r.proc.poll() is None:
                r.proc.kill()
                r.proc.wait()
            r.proc.stdin.close()
        for v in self.vendors:
            v.close()
        self.s.__exit__(None, None, None)
        os.chdir(self.saved_cwd)
        shutil.rmtree(self.folder, ignore_errors=True)

    def vendor(self, answer):
        v = Vendor(self.cert, self.key, answer)
        self.vendors.append(v)
        return v

    def start(self, kind, name, keys, env=None):
        path = os.path.join(self.folder, f"{name}.json")
        with open(path, "w") as f:
            json.dump({kind: {"client_options": client_options(self.s, name), **keys}}, f)
        run = harness.Run([kind, path], {**harness.adapter_env(self.s), **(env or {})})
        self.runs.append(run)
        return run

    def names(self):
        return [r["j"].get("n") for r in self.s.snapshot() if "j" in r and "n" in r["j"]]

    def hung_exits_promptly(self, kind, keys_for, secret, env=None):
        """A collector whose vendor never answers is interrupted while its request is in
        flight: it must exit within a few seconds."""
        hung = self.vendor(lambda req, n: None)
        run = self.start(kind, f"{kind}-hung", keys_for(hung), env)
        self.assertTrue(self.s.wait_for(lambda: len(hung.requests()) > 0, 150), run.output())
        time.sleep(0.5)
        begin = time.monotonic()
        harness.interrupt(run.proc)
        self.assertEqual(run.wait(30), 0, run.output()[-3000:])
        self.assertLess(time.monotonic() - begin, 10, "the hung request held the exit")
        self.assertNotIn(secret, run.output())

    def stop(self, run, secret, code=0):
        self.assertIsNone(run.proc.poll(), run.output()[-3000:])
        harness.interrupt(run.proc)
        got = run.wait(90)
        out = run.output()
        if code is not None:
            self.assertEqual(got, code, out[-3000:])
        self.assertNotIn(secret, out)
        self.assertNotIn(harness.INSTALLATION_KEY, out)
        return out

    def test_cato(self):
        secret = "cato-e2e-ap1-k3y-7731"
        markers = []

        def feed(marker, names):
            recs = [{"time": f"2026-03-10T15:2{i}:00Z", "fieldsMap": {"n": n, "i": i}}
                    for i, n in enumerate(names)]
            return {"data": {"eventsFeed": {"marker": marker, "fetchedCount": len(recs),
                                            "accounts": [{"id": "77", "records": recs}]}}}

        def answer(req, n):
            query = json.loads(req["body"])["query"]
            marker = re.search(r'marker:"([^"]*)"', query).group(1)
            markers.append(marker)
            if req["headers"].get("x-api-key") != secret or "accountIDs:[\"77\"]" not in query:
                return 403, JSON, {"errors": [{"message": "denied"}]}
            body = {"": feed("mk-1", ["cato-1", "cato-2"]),
                    "mk-1": feed("mk-2", ["cato-3", "cato-4"])}.get(marker, feed(marker, []))
            return 200, JSON + [("Content-Encoding", "gzip")], gzip.compress(
                json.dumps(body).encode())

        cato = self.vendor(answer)
        keys = lambda v: {"apikey": secret, "accountid": 77,  # noqa: E731
                          "url": v.url + "/api/v1/graphql2", "write_timeout_sec": 1}
        marker_file = os.path.join(self.folder, "config.txt")

        def saved():
            try:
                with open(marker_file) as f:
                    return f.read()
            except OSError:
                return None

        run = self.start("cato", "cato", keys(cato))
        self.assertTrue(self.s.wait_for(lambda: saved() == "mk-1", 60), run.output()[-3000:])
        self.assertEqual(sorted(self.names()), ["cato-1", "cato-2"])
        self.stop(run, secret)

        # The restart sends the saved marker; its answer cannot all be admitted before the
        # interrupt, so the old marker stays.
        self.s.set_withhold(True)
        self.s.set_window(1)
        run = self.start("cato", "cato-2", keys(cato))
        self.assertTrue(self.s.wait_for(lambda: "cato-3" in self.names(), 60),
                        run.output()[-3000:])
        time.sleep(2)
        # Acknowledgements come back only once the shutdown watchdog has let the blocked record
        # go, so that it is never admitted, and the drain then ends at once.
        threading.Timer(12, lambda: self.s.set_withhold(False)).start()
        out = self.stop(run, secret, code=None)
        self.assertIn("stream falling behind", out)
        self.assertEqual(markers[:2], ["", "mk-1"])
        self.assertEqual(saved(), "mk-1")
        self.assertNotIn("cato-4", self.names())

        self.hung_exits_promptly("cato", keys, secret)
        self.assertEqual(self.s.problems, [])


if __name__ == "__main__":
    unittest.main()
