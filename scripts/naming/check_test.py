#!/usr/bin/env python3
"""The naming check run over fixtures/, a small tree laid out like this one.

Every name on a fixture line marked `// want: <kind> <name>` (several joined by
`;`) must be reported with that kind and no other line, and every other name
must pass: the good names beside the bad ones, and the names that come from
libraries, are what keep the check from reporting too much; the marked ones
keep it from passing everything. Exits 77 (skipped) without ctags.
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check.py")
FIXTURES = os.path.join(HERE, "fixtures")


def run(*args, env=None):
    return subprocess.run([sys.executable, CHECK, "--root", FIXTURES, *args], capture_output=True,
                          text=True, env=env)


def wanted():
    want = set()
    for d, _, names in os.walk(FIXTURES):
        for n in names:
            path = os.path.join(d, n)
            rel = os.path.relpath(path, FIXTURES)
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = re.search(r"// want: (.*)$", line)
                    if not m:
                        continue
                    for item in m.group(1).split(";"):
                        kind, name = item.strip().rsplit(" ", 1)
                        want.add((rel, number, kind, name))
    return want


def reported(stdout):
    got = set()
    for line in stdout.splitlines():
        m = re.fullmatch(r"([^:]+):(\d+): ([a-z ]+): ([^:]+): .+", line)
        if not m:
            raise AssertionError(f"not a report line: {line!r}")
        got.add((m.group(1), int(m.group(2)), m.group(3), m.group(4)))
    return got


class CheckTest(unittest.TestCase):
    def test_reports_exactly_the_marked_names(self):
        r = run()
        self.assertEqual(r.returncode, 1, r.stderr)
        want, got = wanted(), reported(r.stdout)
        self.assertGreater(len(want), 30)
        self.assertEqual(sorted(got - want), [], "reported, but not marked")
        self.assertEqual(sorted(want - got), [], "marked, but not reported")
        self.assertRegex(r.stderr, rf"check.py: {len(want)} names break the naming rule: ")

    def test_a_clean_folder_passes_quietly(self):
        r = run("tools")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))

    def test_only_the_named_folders_are_read(self):
        r = run("testing", "bench")
        self.assertEqual(r.returncode, 1)
        self.assertEqual({p.split("/")[0] for p, *_ in reported(r.stdout)}, {"testing", "bench"})

    def test_without_ctags_it_cannot_run(self):
        r = run(env={"PATH": "/nonexistent"})
        self.assertEqual(r.returncode, 2)
        self.assertIn("universal-ctags", r.stderr)


if __name__ == "__main__":
    if shutil.which("ctags") is None:
        print("check_test.py: skipped: no ctags (Debian's universal-ctags)", file=sys.stderr)
        sys.exit(77)
    unittest.main()
