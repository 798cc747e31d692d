#!/usr/bin/python3
"""Starts the stand-in platform on loopback, pipes sample lines through the real collector
and shows them arriving at the platform and being acknowledged."""

import argparse
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import standin  # noqa: E402  (re-executes under Debian's interpreter when needed)

OID = "3b9c6a5e-1d2f-4e8a-9b7c-0a1b2c3d4e5f"
SAMPLE = [
    b'{"event": "login", "user": "alice", "ok": true}',
    b"<34>1 2026-01-01T12:00:00Z web01 sshd 4242 - - Accepted publickey for bob",
    b"GET /index.html 200 512 0.003",
    b'{"event": "logout", "user": "alice"}',
    b"kernel: eth0: link up, 1000 Mbps, full duplex",
    b"caf\xe9 \xff bytes that are no UTF-8 arrive unchanged",
    b"WARN disk /var at 91%",
    b'{"event": "login", "user": "mallory", "ok": false, "reason": "bad password"}',
]


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--adapter", required=True, help="the collector executable")
    p.add_argument("--delay", type=float, default=0.3, help="seconds between sample lines")
    args = p.parse_args()

    lock = threading.Lock()

    def say(text):
        with lock:
            print(text, flush=True)

    with standin.Standin(window=100, quiet=0.2) as s:
        s.on_record = lambda r: say(f"  platform <- #{r['x']:<3} {r['t'][:70]!r}")
        s.on_ack = lambda conn, seq: say(f"  platform -> ack up to #{seq}")
        say(f"stand-in platform on https://localhost:{s.rest_port} and {s.dest_url}")
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
        env.update(s.env(OID))
        cmd = [args.adapter, "stdin",
               f"client_options.identity.oid={OID}",
               "client_options.identity.installation_key=demo-installation-key",
               "client_options.platform=text",
               "client_options.sensor_seed_key=demo",
               "client_options.hostname=demo-host"]
        say("$ " + " ".join(cmd[:2]) + " client_options...=...  < sample lines")
        proc = subprocess.Popen(cmd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)

        def relay():
            for line in proc.stdout:
                say("  collector: " + line.decode("utf-8", "replace").rstrip())
        relayer = threading.Thread(target=relay, daemon=True)
        relayer.start()

        for line in SAMPLE:
            say(f"stdin   -> {line[:70]!r}")
            proc.stdin.write(line + b"\n")
            proc.stdin.flush()
            time.sleep(args.delay)
        proc.stdin.close()
        code = proc.wait(120)
        relayer.join(5)
        records = s.snapshot()
        with s.lock:
            acked = max((seq for _, seq in s.acks), default=0)
        ok = code == 0 and [r["t"] for r in records] == SAMPLE and acked == len(SAMPLE)
        say(f"collector exited with {code}; {len(records)} of {len(SAMPLE)} records arrived"
            f" and were acknowledged: {'OK' if ok else 'FAILED'}")
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
