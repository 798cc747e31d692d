#!/usr/bin/python3
"""The Windows service under Wine: "-install:NAME" stores a command line whose arguments keep
their blanks and quotes and starts the service, which, with its configuration missing, leaves
the error in hv_adapter.log in its working directory and stops with exit code 1; "-remove:NAME"
stops and deletes it. Only for the Windows build, run through ADAPTER_RUNNER."""

import os
import subprocess
import time
import unittest

import harness

NAME = "hv-e2e-service"


def run(*args, timeout=60):
    p = subprocess.run([*harness.RUNNER, harness.ADAPTER, *args], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def wine_tool(*args):
    p = subprocess.run([*harness.RUNNER, *args], stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=60)
    return p.stdout.decode(errors="replace")


@unittest.skipUnless(harness.ADAPTER and harness.RUNNER, "the Windows executable under Wine")
class Service(unittest.TestCase):
    def setUp(self):
        prefix = os.environ.get("WINEPREFIX") or next(
            a.split("=", 1)[1] for a in harness.RUNNER if a.startswith("WINEPREFIX="))
        self.error_file = os.path.join(prefix, "drive_c", "windows", "hv_adapter.log")
        if os.path.exists(self.error_file):
            os.remove(self.error_file)
        run("-remove:" + NAME)  # left over from an interrupted run

    def tearDown(self):
        run("-remove:" + NAME)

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
