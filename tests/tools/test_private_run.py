"""tests/support/private_run.py: the private /run of the tests that run the
agent or the demo."""

import os
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SUPPORT = os.path.join(REPO, "tests", "support")
sys.path.insert(0, SUPPORT)
import private_run  # noqa: E402
from facility import needs  # noqa: E402


@needs(None if os.geteuid() == 0 else "mount namespaces need root")
class EnterTest(unittest.TestCase):
    def test_what_is_written_under_run_stays_out_of_the_parents_run(self):
        probe = "/run/lve-private-run-probe-%d" % os.getpid()
        child = ("import sys; sys.path.insert(0, %r); import private_run\n"
                 "private_run.enter()\n"
                 "open(%r, 'w').write('x')\n"
                 "print(private_run.run_source(), sorted(__import__('os').listdir('/run')))") % (SUPPORT, probe)
        r = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "lve-test-run ['%s']\n" % os.path.basename(probe))
        self.assertFalse(os.path.exists(probe))


if __name__ == "__main__":
    unittest.main()
