#!/usr/bin/python3
"""Every line piped into the real executable reaches the platform once per connection, in
order and unchanged, through cut connections, ordered reconnects, pauses, window changes and
withheld or bogus acknowledgements, directly and through an HTTP CONNECT proxy."""

import os
import threading
import time
import unittest

import harness

N = 100_000


def numbered_lines(n):
    return {i: b"%06d the quick brown fox jumps over the lazy dog %d" % (i, i * 7919 % 100003)
            for i in range(1, n + 1)}


class Faults:
    """Works through a list of faults as the records arrive, on its own thread so that the
    stand-in's commands never wait on the thread that serves them."""

    def __init__(self, s, steps):
        self.s = s
        self.steps = steps
        self.top = 0
        self.done = []
        s.on_record = self._seen
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.stop = threading.Event()
        self.thread.start()

    def _seen(self, rec):
        self.top = max(self.top, rec["x"])

    def _run(self):
        for at, name, action in self.steps:
            while self.top < at:
                if self.stop.wait(0.005):
                    return
            action()
            self.done.append(name)

    def close(self):
        self.stop.set()
        self.thread.join(30)


def withhold_then_cut(s):
    s.set_withhold(True)
    time.sleep(1.0)
    s.cut()  # the client must send everything unacknowledged again
    s.set_withhold(False)


def fault_plan(s):
    return [
        (10_000, "cut", s.cut),
        (20_000, "re", s.order_reconnect),
        (30_000, "bo", lambda: s.pause(1)),
        (40_000, "window 10", lambda: s.set_window(10)),
        (45_000, "window 3000", lambda: s.set_window(3000)),
        (55_000, "withheld acks", lambda: withhold_then_cut(s)),
        (65_000, "bogus ack", s.bad_ack),
        (75_000, "window 1", lambda: s.set_window(1)),
        (76_000, "window 500", lambda: s.set_window(500)),
        (85_000, "cut", s.cut),
    ]


@unittest.skipUnless(harness.ADAPTER, "ADAPTER names the collector executable")
class Delivery(unittest.TestCase):
    def run_stream(self, compressed=False, proxy_auth=None):
        expected = numbered_lines(N)
        data = b"".join(expected[i] + b"\n" for i in range(1, N + 1))
        with harness.standin.Standin(window=1000) as s:
            proxy = harness.Proxy(s.ws_port, proxy_auth) if proxy_auth is not None else None
            faults = Faults(s, fault_plan(s))
            try:
                run = harness.Run(["stdin", *harness.client_params(compressed, proxy)],
                                  harness.adapter_env(s), data)
                code = run.wait(600)
            finally:
                faults.close()
                if proxy:
                    proxy.close()
            log = run.output()[-3000:]
            self.assertEqual(code, 0, log)
            self.assertEqual([f[1] for f in fault_plan(s)], faults.done, log)
            self.assertEqual(harness.judge(s.snapshot(), expected), [], log)
            self.assertEqual(s.problems, [])
            self.assertGreaterEqual(s.connections(), 5)  # four faults each cost one
            for h in s.headers:
                self.assertEqual(h["is_compressed"], compressed)
                self.assertEqual(h["oid"], harness.OID)
                self.assertEqual(h["iid"], harness.INSTALLATION_KEY)
                self.assertEqual(h["host_name"], "e2e-host")
                self.assertEqual(h["architecture"], "vrx_adapter")
                self.assertEqual(h["data_format"], "msgpack")
            self.assertEqual(len({h["instance_id"] for h in s.headers}), 1)
            # Found the websocket through the site-URL route, not a configured dest_url.
            self.assertIn(("GET", f"/v1/orgs/{harness.OID}/url", {}),
                          [(m, p, f) for m, p, f in s.rest])

    def test_plain(self):
        self.run_stream()

    def test_compressed(self):
        self.run_stream(compressed=True)

    def test_through_proxy(self):
        self.run_stream(proxy_auth=False)

    def test_through_proxy_with_credentials(self):
        self.run_stream(compressed=True, proxy_auth=True)

    def test_wrong_proxy_credentials_fail_the_start(self):
        with harness.standin.Standin() as s:
            proxy = harness.Proxy(s.ws_port, True)
            try:
                args = harness.client_params(False, proxy)
                args = [a.replace(harness.PROXY_PASSWORD, "Wr0ng-e2e-pass") for a in args]
                run = harness.Run(["stdin", *args], harness.adapter_env(s), b"lost\n")
                code = run.wait(120)
            finally:
                proxy.close()
            out = run.output()
            self.assertEqual(code, 1, out)
            self.assertRegex(out, r"proxy returned status 40[17]")  # tinyproxy says 401
            self.assertNotIn("Wr0ng-e2e-pass", out)  # the password is never printed
            self.assertEqual(s.connections(), 0)


if __name__ == "__main__":
    unittest.main()
