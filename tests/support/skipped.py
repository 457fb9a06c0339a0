"""Lists the tests a run skipped, with their reasons, from the records that
the gtest programs (tests/support/main.cc) and the Python suites
(unittest_run.py) leave in the directories given: one "NAME<TAB>REASON"
line per skip in *.skips files.

    python3 tests/support/skipped.py DIR...
"""

import glob
import os
import sys


def skips(directory):
    for path in sorted(glob.glob(os.path.join(directory, "*.skips"))):
        with open(path, errors="replace") as f:
            for line in f:
                name, _, reason = line.rstrip("\n").partition("\t")
                yield name, reason


def main(dirs):
    found = [(d, name, reason) for d in dirs for name, reason in skips(d)]
    print("skipped tests: %d" % len(found))
    for d, name, reason in found:
        print("  %s: %s: %s" % (os.path.basename(os.path.dirname(os.path.abspath(d))), name, reason or "(no reason)"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
