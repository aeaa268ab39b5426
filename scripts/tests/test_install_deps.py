"""scripts/install-deps.sh against stand-ins for dpkg, apt-get and sudo on PATH: which dpkg
states count as installed, and that nothing is asked of a mirror when every package is there."""

import json
import os
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[1] / "install-deps.sh"

# `dpkg -s PACKAGE...`: a stanza for each package the table knows, with the Status it gives
# (every other one is installed); a package it maps to null is unknown, as dpkg reports one.
FAKE_DPKG = r"""#!/usr/bin/env python3
import json, os, sys
table = json.load(open(os.environ["FAKE_DPKG_TABLE"]))
unknown = False
for name in sys.argv[2:]:
    status = table.get(name, "install ok installed")
    if status is None:
        print(f"dpkg-query: package '{name}' is not installed", file=sys.stderr)
        unknown = True
        continue
    print(f"Package: {name}\nStatus: {status}\nPriority: optional\n")
sys.exit(1 if unknown else 0)
"""

# apt-get and sudo: each call is logged, and apt-get changes nothing.
FAKE_APT = """#!/bin/sh
echo "apt-get $*" >> "$FAKE_CALLS"
"""
FAKE_SUDO = """#!/bin/sh
echo "sudo $*" >> "$FAKE_CALLS"
exec "$@"
"""


def packages_of_script() -> list[str]:
    text = SCRIPT.read_text()
    block = re.search(r"^packages=\((.*?)^\)", text, re.S | re.M)
    assert block, "the script's package list was not found"
    return block.group(1).split()


class InstallDepsTest(unittest.TestCase):
    def run_script(self, table: dict) -> tuple[subprocess.CompletedProcess, list[str]]:
        with tempfile.TemporaryDirectory() as temp:
            bin_dir = Path(temp) / "bin"
            bin_dir.mkdir()
            for name, text in (("dpkg", FAKE_DPKG), ("apt-get", FAKE_APT), ("sudo", FAKE_SUDO)):
                (bin_dir / name).write_text(text)
                (bin_dir / name).chmod(0o755)
            table_path = Path(temp) / "table.json"
            table_path.write_text(json.dumps(table))
            calls = Path(temp) / "calls"
            env = dict(os.environ, PATH=f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}",
                       FAKE_DPKG_TABLE=str(table_path), FAKE_CALLS=str(calls))
            done = subprocess.run(["bash", str(SCRIPT)], env=env, capture_output=True,
                                  text=True, timeout=60, check=False)
            logged = calls.read_text().splitlines() if calls.exists() else []
        return done, logged

    def test_installed_states_need_no_mirror(self) -> None:
        first, second = packages_of_script()[:2]
        cases = [
            ("all installed", {}),
            ("triggers pending, as right after another apt run",
             {first: "install ok triggers-pending"}),
            ("triggers awaited", {first: "install ok triggers-awaited"}),
            ("held at its version", {second: "hold ok installed"}),
        ]
        for name, table in cases:
            with self.subTest(name):
                done, calls = self.run_script(table)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertEqual(calls, [])
                self.assertIn("packages are installed", done.stdout)

    def test_a_package_that_is_not_installed_is_fetched(self) -> None:
        first = packages_of_script()[0]
        cases = [
            ("unknown to dpkg", None),
            ("removed, its configuration files kept", "deinstall ok config-files"),
            ("unpacked, never configured", "install ok unpacked"),
            ("broken half-way", "install reinstreq half-installed"),
        ]
        for name, status in cases:
            with self.subTest(name):
                done, calls = self.run_script({first: status})
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                apt = [call for call in calls if call.startswith("apt-get ")]
                self.assertEqual(apt, ["apt-get update -q",
                                       f"apt-get install -y -q --no-install-recommends {first}"])


if __name__ == "__main__":
    unittest.main()
