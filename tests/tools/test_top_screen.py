"""`top -watch` on a real terminal (a tmux pane): keys, the table cut to the
pane, and the terminal's modes as they were after each way out. The status
file is the table fixture on a private tmpfs over /run."""

import os
import shlex
import shutil
import subprocess
import tempfile
import time
import sys
import unittest

REPO = os.environ.get("LVE_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY = os.environ.get("LVE_BINARY") or os.path.join(REPO, "build", "varnholt-lve")
FIXTURE = os.path.join(REPO, "tests", "fixtures", "status", "table.json")
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
from facility import needs  # noqa: E402


def missing():
    if os.geteuid() != 0:
        return "needs root (a private tmpfs over /run)"
    for tool in ("tmux", "unshare"):
        if not shutil.which(tool):
            return "needs " + tool
    if not os.access(BINARY, os.X_OK):
        return "no built program at %s (set LVE_BINARY)" % BINARY
    return None


@needs(missing())
class TopScreenTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.session = "lve-top-%d" % os.getpid()
        self.addCleanup(subprocess.run, ["tmux", "kill-session", "-t", self.session], capture_output=True)

    def start(self, rows, cols):
        """The command in a pane of rows x cols; the terminal's modes are
        written before and after it."""
        modes = "stty -g > %s/%%s" % self.dir
        script = "; ".join([
            "mount -t tmpfs tmpfs /run", "mkdir -p /run/varnholt",
            "cp %s /run/varnholt/lve-status.json" % shlex.quote(FIXTURE), modes % "before",
            "%s top -watch 30; echo exit=$?" % shlex.quote(BINARY), modes % "after", "sleep 60"])
        subprocess.run(["tmux", "new-session", "-d", "-s", self.session, "-x", str(cols), "-y", str(rows),
                        "unshare -m sh -c %s" % shlex.quote(script)], check=True)

    def screen(self, want, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            text = subprocess.run(["tmux", "capture-pane", "-p", "-t", self.session], capture_output=True,
                                  text=True).stdout
            if want in text or time.monotonic() > deadline:
                return text
            time.sleep(0.1)

    def keys(self, *keys):
        subprocess.run(["tmux", "send-keys", "-t", self.session] + list(keys), check=True)

    def modes(self, name):
        """The file's whole line: the shell makes the file before stty has
        written to it, so an existing file may still be empty."""
        path = os.path.join(self.dir, name)
        deadline = time.monotonic() + 10
        while True:
            try:
                with open(path) as f:
                    text = f.read()
            except FileNotFoundError:
                text = ""
            if text.endswith("\n") or time.monotonic() > deadline:
                return text
            time.sleep(0.1)

    def test_keys_size_and_the_terminal_restored(self):
        for quit_key in ("q", "C-c"):
            with self.subTest(quit=quit_key):
                subprocess.run(["tmux", "kill-session", "-t", self.session], capture_output=True)
                for name in ("before", "after"):
                    if os.path.exists(os.path.join(self.dir, name)):
                        os.remove(os.path.join(self.dir, name))
                self.start(8, 60)
                text = self.screen("more below")
                lines = text.rstrip("\n").split("\n")
                self.assertIn("every 30s · sorted by cpu", text)
                self.assertTrue(any(line.lstrip().startswith("USER") for line in lines), text)
                self.assertIn("  alice  1001", text)
                self.assertIn("(4 more below)", text)
                self.assertLessEqual(max(len(line) for line in lines), 60, text)
                self.keys("m")
                text = self.screen("sorted by mem")
                self.assertIn("sorted by mem", text)
                self.assertIn("   dave   990", text)
                self.keys(quit_key)
                self.assertIn("exit=0", self.screen("exit=0"))
                self.assertEqual(self.modes("after"), self.modes("before"))

    def test_the_sort_column_stays_in_an_80x20_terminal(self):
        """Sorted by IOPS, the table's right-most figure: columns go from the
        right until the table fits, never IOPS."""
        self.start(20, 80)
        text = self.screen("sorted by cpu")
        self.keys("o")
        text = self.screen("sorted by iops")
        lines = text.rstrip("\n").split("\n")
        header = [line for line in lines if line.lstrip().startswith("USER")]
        self.assertEqual(len(header), 1, text)
        self.assertTrue(header[0].rstrip().endswith("IOPS"), text)
        self.assertLessEqual(max(len(line) for line in lines), 80, text)
        carol = [line for line in lines if line.lstrip().startswith("carol")]
        self.assertTrue(carol and carol[0].rstrip().endswith(" 7"), text)
        self.keys("q")
        self.assertIn("exit=0", self.screen("exit=0"))


if __name__ == "__main__":
    unittest.main()
