"""What is in force and who runs: limits that systemd refuses show as
failed until it takes them, a second daemon on the node is refused, and
SIGHUP leaves the daemon running."""

import json
import os
import shutil
import signal
import subprocess
import unittest

from harness import (BINARY, STANDIN, Node, limits, log_line, missing_basics, needs, wait_until,
                     write)

ALICE = 60101


def missing():
    return missing_basics() or (None if shutil.which("nsenter") else "needs nsenter(1)")


@needs(missing())
class OneAgentTest(unittest.TestCase):

    def node(self):
        n = Node(self)
        n.set_desired({"enabled": True, "accounts": [
            {"username": "alice", "uid": ALICE, "limits": limits(cpu=40, tasks=50)}]})
        return n

    def inside(self, n, *args):
        """The program run in the daemon's mount namespace (its /run/varnholt).
        Only once the daemon has started: before its exec the pid is the shell
        that mounts the private /run/varnholt, and the host's would be used."""
        n.wait_log("varnholt-lve started")
        return subprocess.run(["nsenter", "--target", str(n.proc.pid), "--mount", BINARY] + list(args),
                              capture_output=True, text=True, timeout=30)

    def test_refused_property_is_failed_until_systemd_takes_it(self):
        n = self.node()
        # A systemctl that refuses set-property while the marker exists.
        wrap = os.path.join(n.tmp, "wrap")
        marker = os.path.join(n.tmp, "refuse")
        write(marker, "")
        write(os.path.join(wrap, "systemctl"),
              '#!/bin/sh\nif [ "$1" = set-property ] && [ -e %s ]; then\n'
              '  echo "Failed to set unit properties on $2: Access denied" >&2; exit 1\nfi\n'
              'exec %s "$@"\n' % (marker, os.path.join(STANDIN, "systemctl")), 0o755)
        n.run(path_first=wrap)
        n.wait_log(log_line("apply limits failed", level="WARN", user="alice", err="").split(" err=")[0])

        def limits_state():
            r = self.inside(n, "limits", "-config", n.config, "-json", "alice")
            self.assertEqual(r.returncode, 0, r.stderr)
            return json.loads(r.stdout)["accounts"]["alice"]

        alice = wait_until("alice failed", lambda: (lambda a: a if a["state"] == "failed" else None)(limits_state()),
                           15, alive=n.alive)
        self.assertIn("Access denied", alice["error"])
        self.assertEqual(alice["desired"]["cpu_percent"], 40)
        # status warns about the accounts it shows: once a tick has listed alice.
        wait_until("alice in the status file", lambda: "alice" in (n.status() or {}).get("accounts", {}), 15,
                   alive=n.alive)
        status = self.inside(n, "status", "-config", n.config)
        self.assertEqual(status.returncode, 0, status.stderr)
        self.assertIn("limits of 1 account(s) not in force: alice", status.stderr)

        os.unlink(marker)  # systemd takes it at the next pass
        n.wait_log(log_line("limits applied", user="alice", reason="limits changed"))
        alice = wait_until("alice applied", lambda: (lambda a: a if a["state"] == "applied" else None)(limits_state()),
                           15, alive=n.alive)
        self.assertNotIn("error", alice)
        self.assertEqual(alice["live"]["cpu_percent"], 40)
        status = self.inside(n, "status", "-config", n.config)
        self.assertNotIn("not in force", status.stderr)
        self.assertEqual(n.stop(), 0)

    def test_second_run_is_refused_and_the_first_goes_on(self):
        n = self.node()
        n.run()
        n.wait_log("varnholt-lve started")
        first = wait_until("the status file", lambda: (n.status() or {}).get("updated") and n.status(), 15,
                           alive=n.alive)
        r = self.inside(n, "run", "-config", n.config)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr, "varnholt-lve: another varnholt-lve run is active (pid %d): stop it first "
                                   "(systemctl stop varnholt-lve)\n" % n.proc.pid)
        self.assertEqual(r.stdout, "")
        wait_until("a later status", lambda: (n.status() or first)["updated"] != first["updated"], 15,
                   alive=n.alive)
        self.assertEqual(n.stop(), 0)

    def test_sighup_is_logged_and_the_daemon_goes_on(self):
        n = self.node()
        n.run()
        n.wait_reports(1)
        n.proc.send_signal(signal.SIGHUP)
        n.wait_log("hangup signal ignored")
        before = len(n.controller.reports())
        n.wait_reports(before + 1)
        self.assertTrue(n.alive())
        self.assertEqual(n.stop(), 0)
        self.assertIn(log_line("varnholt-lve stopped"), n.log())


if __name__ == "__main__":
    unittest.main()
