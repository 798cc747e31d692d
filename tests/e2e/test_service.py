#!/usr/bin/python3
"""The Windows service under Wine: "-install:NAME" stores a command line whose arguments keep
their blanks and quotes and starts the service. A running service ships its records to the
platform, and a Stop drains them: the service waits until the platform has acknowledged every
one. A service sees neither the environment nor the trust of the console that installed it:
the stand-in's authority reaches it through the machine's ROOT certificate store, as an
administrator would install a private one, and the address through its configuration. A
service whose configuration is missing leaves the error in hv_adapter.log in its working
directory and stops with exit code 1; "-remove:NAME" stops and deletes it. Only for the
Windows build, run through ADAPTER_RUNNER."""

import hashlib
import os
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import unittest

import harness

NAME = "hv-e2e-service"
ROOT_STORE = "HKLM\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\"


def run(*args, timeout=60):
    p = subprocess.run([*harness.RUNNER, harness.ADAPTER, *args], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def wine_tool(*args):
    p = subprocess.run([*harness.RUNNER, *args], stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=60)
    return p.stdout.decode(errors="replace")


def windows_path(path):
    return wine_tool("winepath.exe", "-w", path).strip()


def trust(pem_file):
    """Adds the authority to the machine's ROOT certificate store and returns its registry key,
    named by the certificate's SHA-1 thumbprint."""
    with open(pem_file) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    thumbprint = hashlib.sha1(der).digest()
    key = ROOT_STORE + thumbprint.hex().upper()
    # The stored form: the thumbprint property (3), then the certificate itself (32).
    blob = struct.pack("<III", 3, 1, 20) + thumbprint + struct.pack("<III", 32, 1, len(der)) + der
    wine_tool("reg", "add", key, "/v", "Blob", "/t", "REG_BINARY", "/d", blob.hex(), "/f")
    return key


def service_state(name):
    return wine_tool("sc", "query", name)


def wait_for_state(name, state, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline and state not in service_state(name):
        time.sleep(0.2)
    return service_state(name)


def listening(port, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.2)
    return False


@unittest.skipUnless(harness.ADAPTER and harness.RUNNER, "the Windows executable under Wine")
class Service(unittest.TestCase):
    def setUp(self):
        prefix = os.environ.get("WINEPREFIX") or next(
            a.split("=", 1)[1] for a in harness.RUNNER if a.startswith("WINEPREFIX="))
        self.error_file = os.path.join(prefix, "drive_c", "windows", "hv_adapter.log")
        if os.path.exists(self.error_file):
            os.remove(self.error_file)
        # Wine ends the services with the last program of its session; this one keeps the
        # session open, as a logged-on user's programs would.
        self.session = subprocess.Popen([*harness.RUNNER, "cmd.exe"], stdin=subprocess.PIPE,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # A session that starts now also starts the service manager, which keeps the output
        # handles of the program that started it: let that be one whose output nobody reads.
        subprocess.run([*harness.RUNNER, "sc.exe", "query", "eventlog"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        run("-remove:" + NAME)  # left over from an interrupted run

    def tearDown(self):
        run("-remove:" + NAME)
        self.session.stdin.close()
        self.session.wait(60)

    def test_records_reach_the_platform_and_a_stop_drains_them(self):
        with harness.standin.Standin() as s, tempfile.TemporaryDirectory(
                suffix=" service \u017c\u00f3\u0142w") as d:
            self.addCleanup(wine_tool, "reg", "delete", trust(s.ca_file), "/f")
            port = harness.free_port()
            conf = os.path.join(d, "syslog.yaml")
            with open(conf, "w") as f:
                f.write("syslog:\n"
                        "  client_options:\n"
                        "    identity:\n"
                        f"      oid: {harness.OID}\n"
                        f"      installation_key: {harness.INSTALLATION_KEY}\n"
                        "    platform: text\n"
                        "    sensor_seed_key: e2e\n"
                        "    hostname: e2e-service\n"
                        f"    dest_url: {s.dest_url}\n"
                        f"  port: {port}\n"
                        "  iface: 127.0.0.1\n")
            code, out, err = run("-install:" + NAME, "syslog", windows_path(conf))
            self.assertEqual(code, 0, out + err)
            self.assertIn("RUNNING", wait_for_state(NAME, "RUNNING", 60))
            self.assertTrue(listening(port, 10))

            # Nothing is acknowledged until the service has been asked to stop.
            s.set_withhold(True)
            lines = [b"<13>1 2025-01-01T00:00:00Z e2e app - - - n=%05d %s" % (n, b"x" * (n % 50))
                     for n in range(1, 1001)]
            with socket.create_connection(("127.0.0.1", port), 10) as sender:
                sender.sendall(b"\n".join(lines) + b"\n")
            self.assertTrue(s.wait_for(lambda: s.count() >= len(lines), 60), s.count())
            self.assertEqual(s.acks, [])

            wine_tool("sc", "stop", NAME)
            time.sleep(2)
            self.assertIn("STOP_PENDING", service_state(NAME))  # draining, not gone
            s.set_withhold(False)
            status = wait_for_state(NAME, "STOPPED", 60)
            self.assertIn("STOPPED", status)
            self.assertIn("WIN32_EXIT_CODE    : 0", status)

            expected = {i + 1: line for i, line in enumerate(lines)}
            self.assertEqual(harness.judge(s.snapshot(), expected), [])
            self.assertEqual(max(seq for _, seq in s.acks), len(lines))
            self.assertEqual(s.headers[0].get("host_name"), "e2e-service")

    def test_install_run_and_remove(self):
        conf = 'C:\\no such dir\\a "quoted" name.yaml'
        code, out, err = run("-install:" + NAME, "stdin", conf)
        self.assertEqual(code, 0, out + err)
        self.assertIn(f"Service {NAME} installed.\n", out)

        key = "HKLM\\System\\CurrentControlSet\\Services\\" + NAME
        reg = wine_tool("reg", "query", key)
        self.assertIn("Halvora Adapter - " + NAME, reg)
        self.assertIn(f' -run:{NAME} stdin "C:\\no such dir\\a \\"quoted\\" name.yaml"', reg)

        code, out, err = run("-install:" + NAME, "stdin", conf)
        self.assertEqual(code, 1)
        self.assertIn(f"service: service {NAME} already exists\n", err)

        # The service found no configuration: its error is on disk and it has stopped.
        deadline = time.time() + 60
        while time.time() < deadline and not os.path.exists(self.error_file):
            time.sleep(0.5)
        with open(self.error_file, encoding="utf-8") as f:
            text = f.read()
        self.assertTrue(text.startswith("parseConfigs(): os.Open(): open C:\\no such dir\\a "
                                        "\"quoted\" name.yaml: "), text)
        deadline = time.time() + 30
        while time.time() < deadline and "STOPPED" not in wine_tool("sc", "query", NAME):
            time.sleep(0.5)
        status = wine_tool("sc", "query", NAME)
        self.assertIn("STOPPED", status)
        self.assertIn("SERVICE_EXIT_CODE  : 1", status)

        code, out, err = run("-remove:" + NAME)
        self.assertEqual(code, 0, out + err)
        self.assertIn("Control.Stop(): ", err)  # it had stopped already
        self.assertIn(f"Service {NAME} uninstalled.\n", out)
        code, out, err = run("-remove:" + NAME)
        self.assertEqual(code, 1)
        self.assertIn(f"service: service {NAME} is not installed\n", err)


if __name__ == "__main__":
    unittest.main()
