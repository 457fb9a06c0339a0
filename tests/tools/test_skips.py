"""tests/support/facility.py, unittest_run.py and skipped.py: a test that
lacks what scripts/setup installs skips on a developer's machine and fails
in CI, and every skip of a run is listed with its reason."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SUPPORT = os.path.join(REPO, "tests", "support")

SUITE = textwrap.dedent('''
    import sys, unittest
    sys.path.insert(0, %r)
    from facility import needs, require

    @needs("needs a tool nobody has")
    class Missing(unittest.TestCase):
        def test_a(self):
            pass

    class Inside(unittest.TestCase):
        def test_required(self):
            require(self, "needs a browser")

        def test_present(self):
            require(self, None)

    @needs(None)
    class Present(unittest.TestCase):
        def test_b(self):
            pass
    ''') % SUPPORT


class SkipsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.results = os.path.join(self.dir, "build", "test-results")
        os.makedirs(os.path.join(self.dir, "suite"))
        with open(os.path.join(self.dir, "suite", "test_some.py"), "w") as f:
            f.write(SUITE)

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.dir], check=True)

    def run_suite(self, ci):
        env = dict(os.environ, LVE_TEST_RESULTS=self.results)
        env.pop("CI", None)
        if ci:
            env["CI"] = "true"
        return subprocess.run([sys.executable, os.path.join(SUPPORT, "unittest_run.py"),
                               os.path.join(self.dir, "suite")], capture_output=True, text=True, env=env, timeout=60)

    def listed(self):
        r = subprocess.run([sys.executable, os.path.join(SUPPORT, "skipped.py"), self.results],
                           capture_output=True, text=True, check=True)
        return r.stdout

    def test_outside_ci_the_missing_skip_and_are_listed_with_their_reasons(self):
        r = self.run_suite(ci=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("OK (skipped=2)", r.stderr)
        self.assertEqual(self.listed(), "skipped tests: 2\n"
                         "  build: test_some.Inside.test_required: needs a browser\n"
                         "  build: test_some.Missing.test_a: needs a tool nobody has\n")

    def test_in_ci_the_missing_fail_with_their_reasons(self):
        r = self.run_suite(ci=True)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("FAILED (failures=1, errors=1)", r.stderr)
        self.assertIn("missing in CI (scripts/setup or the machine): needs a browser", r.stderr)
        self.assertIn("missing in CI (scripts/setup or the machine): needs a tool nobody has", r.stderr)
        self.assertEqual(self.listed(), "skipped tests: 0\n")


if __name__ == "__main__":
    unittest.main()
