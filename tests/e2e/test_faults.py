"""A fault snapshot of a real busy process: an account whose entry-process
limit is 1 runs one PHP worker (a busy loop named php-fpm), so every sample
counts a fault; the daemon writes a snapshot naming that process, and the
faults command shows it."""

import json
import os
import subprocess
import sys
import unittest

from harness import BINARY, Node, kill, limits, missing_basics, read, needs, wait_until, write

UID = 64151
# Names itself php-fpm (the kernel's process name, which the entry-process
# count looks at) and spins; its command line keeps the marker.
BUSY = ("import ctypes, sys; ctypes.CDLL(None).prctl(15, b'php-fpm: pool e2e', 0, 0, 0); "
        "ctypes.CDLL(None).prctl(1, 9); sys.stdout.write('ready\\n'); sys.stdout.flush()\n"
        "while True: pass")


@needs(missing_basics())
class FaultSnapshotTest(unittest.TestCase):

    def test_snapshot_of_a_busy_process(self):
        n = Node(self)
        n.set_desired({"enabled": True, "accounts": [
            {"username": "busy", "uid": UID, "limits": limits(ep=1)}]})
        busy = subprocess.Popen([sys.executable, "-c", BUSY, "fault-e2e-marker"], stdout=subprocess.PIPE)
        self.addCleanup(kill, busy)
        self.assertEqual(busy.stdout.readline(), b"ready\n")
        busy.stdout.close()
        # Its slice on the plain cgroup tree holds the process.
        write(os.path.join(n.slice_dir(UID), "app.scope", "cgroup.procs"), "%d\n" % busy.pid)
        n.run()
        path = os.path.join(n.state, "lve-faults.jsonl")

        def snapshot():
            lines = (read(path) or "").splitlines()
            return json.loads(lines[0]) if lines else None
        snap = wait_until("a fault snapshot", snapshot, 20, interval=0.1, alive=n.alive)
        self.assertEqual(oct(os.stat(path).st_mode & 0o777), oct(0o600))
        self.assertEqual(snap["account"], "busy")
        self.assertEqual(snap["uid"], UID)
        self.assertEqual(snap["faults"]["ep"], 1)
        self.assertEqual(snap["usage"]["ep"], 1)
        self.assertEqual(snap["limits"]["entry_procs"], 1)
        self.assertEqual(len(snap["procs"]), 1)
        proc = snap["procs"][0]
        self.assertEqual(proc["pid"], busy.pid)
        self.assertIn("fault-e2e-marker", proc["cmd"])
        self.assertEqual(proc["state"], "R")
        self.assertGreater(proc["rss"], 1 << 20)
        # Watched from its first reading (at its limit): measured over the
        # interval, not since it started. A spinning process on a loaded
        # machine still gets more than 1 % of a CPU (at load 25 it once got
        # less than 10 %), and a fraction in place of a percentage would
        # stay at 1 or below.
        self.assertNotIn("since_start", proc)
        self.assertGreater(proc["cpu"], 1)

        out = subprocess.run([BINARY, "faults", "-config", n.config, "busy"], capture_output=True, text=True,
                             timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("busy (uid %d)  faults: ep" % UID, out.stdout)
        self.assertIn("%d" % busy.pid, out.stdout)
        self.assertIn("fault-e2e-marker", out.stdout)

        # The report cycles put the same faults in the on-node history:
        # "who hit limits" and the account's own history answer from it.
        def summary():
            out = subprocess.run([BINARY, "faults", "-config", n.config, "-summary", "-json"], capture_output=True,
                                 text=True, timeout=30)
            if out.returncode != 0:
                return None
            rows = [a for a in json.loads(out.stdout)["accounts"] if a["account"] == "busy"]
            return rows[0] if rows else None
        row = wait_until("busy in faults -summary", summary, 20, interval=0.5, alive=n.alive)
        self.assertGreaterEqual(row["classes"]["ep"]["count"], 1)
        self.assertEqual(row["faults"], sum(c["count"] for c in row["classes"].values()))

        out = subprocess.run([BINARY, "history", "busy", "-config", n.config, "-json"], capture_output=True,
                             text=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        doc = json.loads(out.stdout)
        self.assertEqual(doc["account"], "busy")
        faulted = [r for r in doc["rows"] if r["faults"].get("ep", 0) > 0]
        self.assertTrue(faulted, doc["rows"])
        self.assertEqual(faulted[0]["max"]["ep"], 1)
        self.assertEqual(faulted[0]["limits"]["entry_procs"], 1)
        table = subprocess.run([BINARY, "history", "-config", n.config, "busy"], capture_output=True, text=True,
                               timeout=30)
        self.assertEqual(table.returncode, 0, table.stderr)
        self.assertRegex(table.stdout, r"(?m)^START +CPU% +MEM +EP +NPROC +IO/s +IOPS +FAULTS$")
        self.assertRegex(table.stdout, r"(?m)\bep(\(\d+\))?\s*$")
        kill(busy)
        self.assertEqual(n.stop(), 0)


if __name__ == "__main__":
    unittest.main()
