"""A stray process of a managed user, placed through kernel process events,
on the real cgroup v2 hierarchy.

The daemon runs in a cgroup namespace rooted at a test group under
/sys/fs/cgroup/unified, so that group's user.slice reads as "/user.slice" in
/proc/PID/cgroup, as on a host; cgroup_root and the stand-in point at the
group. The sample period is long on purpose: no tick sweeps while the test
watches, so only a process event can move the stray."""

import os
import pwd
import shutil
import signal
import subprocess
import time
import unittest

from harness import (UNIFIED, Node, limits, log_line, missing_basics, missing_unified, read,
                     needs, skip_unless, wait_until)


def unused_uid():
    for uid in range(60731, 61000):
        try:
            pwd.getpwuid(uid)
        except KeyError:
            return uid
    return None


def missing():
    reason = missing_basics()
    if reason is None and not shutil.which("setpriv"):
        reason = "needs setpriv(1) to start a process as the test user"
    return reason


class Group:
    """A test cgroup and its subgroups, removed deepest first."""

    def __init__(self, test):
        self.root = os.path.join(UNIFIED, "lve-e2e-%d" % os.getpid())
        os.mkdir(self.root)
        test.addCleanup(self.remove)

    def remove(self):
        deadline = time.monotonic() + 10
        while os.path.isdir(self.root):
            dirs = [d for d, _, _ in os.walk(self.root, topdown=False)]
            for d in dirs:
                try:
                    os.rmdir(d)
                except OSError:
                    pass
            if time.monotonic() > deadline:
                raise AssertionError("could not remove " + self.root)
            time.sleep(0.05)


@needs(missing())
@skip_unless(missing_unified())
class PlacementTest(unittest.TestCase):

    def test_stray_process_placed_by_events(self):
        uid = unused_uid()
        self.assertIsNotNone(uid, "no unused uid in 60731-60999")
        group = Group(self)
        stray_group = os.path.join(group.root, "stray")
        os.mkdir(stray_group)
        n = Node(self, cgroup_root=group.root, sample_seconds=30, report_seconds=30)
        n.set_desired({"enabled": True, "accounts": [{"username": "stray", "uid": uid, "limits": limits()}]})
        n.run(cgroup_ns=True)
        # Applying comes after the placer got the managed uids.
        n.wait_log(log_line("limits applied", user="stray", reason="limits changed"))
        self.assertEqual(n.controller.reports()[0]["body"]["placement"], "off")

        start = time.monotonic()
        stray = subprocess.Popen(["/bin/sh", "-ec", 'echo $$ > "$1"; exec setpriv --reuid=%d --regid=%d '
                                  '--clear-groups sleep 60' % (uid, uid), "sh",
                                  os.path.join(stray_group, "cgroup.procs")])
        self.addCleanup(self.kill, stray)
        scope = "user.slice/user-%d.slice/varnholt-lve-%d.scope" % (uid, uid)
        procs = os.path.join(group.root, scope, "cgroup.procs")
        wait_until("the stray in its scope", lambda: str(stray.pid) in (read(procs) or "").split(), 5,
                   interval=0.005, alive=n.alive)
        took = time.monotonic() - start
        print("\nstray process placed in %.3fs" % took)
        unified = [l for l in read("/proc/%d/cgroup" % stray.pid).splitlines() if l.startswith("0::")]
        self.assertEqual(unified, ["0::/%s/%s" % (os.path.basename(group.root), scope)])
        self.assertEqual(read("/proc/%d/status" % stray.pid).split("Uid:")[1].split()[:2], [str(uid)] * 2)
        self.assertNotIn("process events unavailable", n.log())
        calls = n.standin_calls("busctl", "StartTransientUnit")
        self.assertEqual([c[-2:] for c in calls], [[str(stray.pid), "0"]], "one scope start, for the stray alone")
        self.kill(stray)
        self.assertEqual(n.stop(), 0)

    @staticmethod
    def kill(proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGKILL)
            proc.wait()


if __name__ == "__main__":
    unittest.main()
