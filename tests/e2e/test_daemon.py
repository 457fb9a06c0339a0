"""The daemon end to end on a plain cgroup tree through the systemd stand-in:
start-up and the first report, limits and their drift, stopping during a
report, and a restart from the persisted state."""

import json
import os
import signal
import time
import unittest

from harness import (Node, TOKEN, ZERO_TIME, io_device, limits, log_line, missing_basics, read,
                     needs, wait_until, write)

ALICE, SYS = 60101, 500  # a hosting uid (not in systemd's dynamic range)
SERVERS = {"nginx", "apache", "nginx-apache", "openlitespeed", "litespeed"}


def desired(**extra):
    d = {"enabled": True, "accounts": [
        {"username": "alice", "uid": ALICE, "limits": limits(cpu=50, mem=256, tasks=100, io=20, iops=400, ep=8)},
        {"username": "sys", "uid": SYS, "limits": limits(cpu=10)}]}
    d.update(extra)
    return d


@needs(missing_basics())
class DaemonTest(unittest.TestCase):

    def node(self, **kw):
        n = Node(self, **kw)
        n.set_desired(desired())
        return n

    def test_start_and_first_report(self):
        dev = io_device()
        n = self.node(io_dev=dev)
        n.run()
        first = n.wait_reports(1)[0]
        n.wait_log(log_line("varnholt-lve started", version="1.0.3", sample_s=1, report_s=2, io_device=dev))
        self.assertEqual(first["headers"]["Authorization"], "Bearer " + TOKEN)
        self.assertEqual(first["headers"]["User-Agent"], "varnholt-lve/1.0.3")
        body = first["body"]
        self.assertEqual(body["version"], "1.0.3")
        # Nothing was desired before the first answer: one window, empty.
        self.assertEqual(len(body["windows"]), 1)
        self.assertEqual(body["windows"][0]["accounts"], {})
        self.assertEqual(body["current"], {})
        self.assertEqual(body["moved"], 0)
        self.assertEqual(body["placement"], "off")
        self.assertEqual(body.get("io_device"), dev or None)
        self.assertNotIn("tasks", body)
        self.assertEqual(set(body["inventory"]["servers"]), SERVERS)
        # The answer takes effect: the next report carries alice's usage
        # and placement is on.
        second = n.wait_reports(2)[1]["body"]
        self.assertIn("alice", second["current"])
        self.assertIn(second["placement"], ("events", "sweep"))
        self.assertEqual(n.stop(), 0)

    def test_limits_applied_then_drift_repaired(self):
        dev = io_device()
        n = self.node(io_dev=dev)
        n.run()
        applied = log_line("limits applied", user="alice", reason="limits changed")
        n.wait_log(applied)
        d = n.slice_dir(ALICE)
        want = {"cpu.max": "50000 100000", "memory.max": str(256 << 20), "pids.max": "100"}
        if dev:
            st = os.stat(dev)
            want["io.max"] = "%d:%d rbps=20000000 wbps=20000000 riops=400 wiops=400" % (
                os.major(st.st_rdev), os.minor(st.st_rdev))
        self.assertEqual({k: (read(os.path.join(d, k)) or "").strip() for k in want}, want)
        self.assertFalse(os.path.exists(n.slice_dir(SYS)), "a uid below 1000 is never limited")

        # Matching live values: later passes apply nothing.
        n.wait_reports(len(n.controller.reports()) + 2)
        self.assertEqual(n.log().count('msg="limits applied"'), 1, n.log())

        # A hand change in a populated slice is drift, repaired at the next pass.
        write(os.path.join(d, "cgroup.events"), "populated 1\nfrozen 0\n")
        write(os.path.join(d, "cgroup.procs"), "%d\n" % os.getpid())
        write(os.path.join(d, "memory.max"), "1073741824\n")
        n.wait_log(log_line("limits applied", user="alice",
                            reason="memory.max 1073741824 != %d" % (256 << 20)))
        self.assertEqual(read(os.path.join(d, "memory.max")).strip(), str(256 << 20))
        self.assertEqual(n.stop(), 0)

    def test_sigterm_during_report(self):
        n = self.node(delay=30)
        n.run()
        n.wait_reports(1)  # recorded once sent; the controller then holds it for 30 seconds
        start = time.monotonic()
        n.proc.send_signal(signal.SIGTERM)
        code = n.proc.wait(10)
        took = time.monotonic() - start
        self.assertEqual(code, 0)
        self.assertLess(took, 5, "stopping took %.1fs" % took)
        log = n.log()
        err = 'all controllers failed: Post "%s/api/agent/v1/lve/report": context canceled' % n.controller.url
        failed = log_line("report failed", level="WARN", err=err, pending_windows=1)
        self.assertIn(failed, log)
        self.assertIn(log_line("varnholt-lve stopped"), log)
        self.assertLess(log.index(failed), log.index("varnholt-lve stopped"))

    def test_restart_restores_state_without_reapplying(self):
        n = self.node(io_dev=io_device())
        n.run()
        n.wait_log(log_line("limits applied", user="alice", reason="limits changed"))
        n.wait_reports(2)
        self.assertEqual(n.stop(), 0)
        state = json.loads(read(os.path.join(n.state, "lve-state.json")))
        self.assertEqual(list(state["applied"]), [str(ALICE)])
        set_property = len(n.standin_calls("systemctl", "set-property"))

        before = len(n.controller.reports())
        n.run()
        # The first tick, before any report, lists the restored accounts.
        status = wait_until("the status file", n.status, 10, alive=n.alive)
        self.assertEqual(status["last_report_ok"], ZERO_TIME)
        self.assertTrue(status["enabled"])
        self.assertEqual(sorted(status["accounts"]), ["alice", "sys"])
        self.assertEqual(status["accounts"]["alice"]["limits"], desired()["accounts"][0]["limits"])
        n.wait_reports(before + 2)
        self.assertNotIn('msg="limits applied"', n.log())
        self.assertEqual(len(n.standin_calls("systemctl", "set-property")), set_property)
        self.assertEqual(n.stop(), 0)

    def test_restart_during_an_outage_loses_no_window(self):
        n = self.node(report_seconds=1)
        n.set_desired([])  # not a desired state: every report fails
        n.run()
        n.wait_log('msg="report failed"', count=3)
        self.assertEqual(n.stop(), 0)
        n.run()
        n.wait_log('msg="report windows restored" windows=')
        n.wait_log('msg="report failed"', count=2)
        n.set_desired(desired())
        n.wait_log('msg="report succeeded again"')
        n.wait_reports(len(n.controller.reports()) + 2)
        self.assertEqual(n.stop(), 0)
        bodies = [r["body"] for r in n.controller.reports()]
        # The report that went through holds every window since the first
        # start (each failed report's newest among them), once and oldest
        # first; the later ones only new windows.
        ok = max(range(len(bodies)), key=lambda i: len(bodies[i]["windows"]))
        sent = bodies[ok]["windows"]
        self.assertEqual(sent[0], bodies[0]["windows"][0])
        for i in range(ok + 1):
            self.assertIn(bodies[i]["windows"][-1], sent, i)
        # Times are whole seconds: the window a restart closes at once may
        # end in the second of the last one before it.
        ends = [w["end"] for w in sent]
        self.assertEqual(ends, sorted(ends))
        self.assertEqual(len({json.dumps(w, sort_keys=True) for w in sent}), len(sent))
        for b in bodies[ok + 1:]:
            self.assertEqual(len(b["windows"]), 1)
        self.assertEqual(os.listdir(os.path.join(n.state, "lve-backlog")), [])


if __name__ == "__main__":
    unittest.main()
