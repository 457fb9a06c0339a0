"""Runs the Python tests of one directory, as `python3 -m unittest discover
-s DIR` does, and records every skip with its reason in $LVE_TEST_RESULTS
(when set), where scripts/test lists the skips of the whole run at its end.

    python3 tests/support/unittest_run.py DIR [-v]
"""

import os
import sys
import unittest


def main(argv):
    start = argv[1]
    verbosity = 2 if "-v" in argv[2:] else 1
    suite = unittest.defaultTestLoader.discover(start)
    result = unittest.TextTestRunner(verbosity=verbosity).run(suite)
    results = os.environ.get("LVE_TEST_RESULTS")
    if results and result.skipped:
        os.makedirs(results, exist_ok=True)
        name = "python-%s-%d.skips" % (os.path.basename(os.path.abspath(start)), os.getpid())
        with open(os.path.join(results, name), "w") as f:
            for test, reason in result.skipped:
                f.write("%s\t%s\n" % (test.id(), " ".join(str(reason).split())))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
