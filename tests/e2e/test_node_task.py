"""A node task end to end: the controller orders an update of OpenLiteSpeed,
the daemon starts the carried installer script through the stand-in's
systemd-run, and later reports follow it from "running" to "succeeded".

The service gets a fixed PATH, so the node's package tools are stubbed by a
scratch /usr/local (its sbin comes first on that PATH, and it holds an
installed OpenLiteSpeed) and an EL9 /etc/os-release, both bind-mounted in the
daemon's private mount namespace only.

The task's end is tied to the daemon's state queries rather than to a clock:
a systemctl wrapper ahead of the stand-in counts the daemon's "is-active"
calls in a gate directory, and the stub dnf returns only once the wanted
call has been made."""

import os
import unittest

from harness import STANDIN, Node, log_line, missing_basics, read, shquote, needs, write

TASK = "0a1b2c3d4e5f60718293"
UNIT = "varnholt-task-0a1b2c3d4e5f"

# The daemon's systemctl. "asked" counts is-active calls as they start,
# "answered" as they end. From call HOLD_AT on, the answer is given only
# once the task's service has ended (bounded to 5 seconds).
WRAPPER = """#!/bin/sh
gate=$E2E_GATE
[ "$1" = is-active ] || exec "{standin}/systemctl" "$@"
n=$(( $(cat "$gate/asked" 2>/dev/null || echo 0) + 1 ))
echo $n > "$gate/asked"
if [ -n "$E2E_HOLD_AT" ] && [ $n -ge "$E2E_HOLD_AT" ]; then
  i=0
  while [ $i -lt 100 ] && [ "$("{standin}/systemctl" is-active "$2")" = active ]; do
    /bin/sleep 0.05; i=$((i + 1))
  done
fi
"{standin}/systemctl" "$@"
rc=$?
echo $n > "$gate/answered"
exit $rc
"""

STUBS = {
    # Installed: every package asked about; no PHP builds to list.
    "rpm": "#!/bin/sh\ncase \"$1\" in -q) exit 0 ;; esac\nexit 0\n",
    "systemctl": "#!/bin/sh\nexit 0\n",
    # No lshttpd runs on this node, so nothing to wait for.
    "pgrep": "#!/bin/sh\nexit 1\n",
    "pkill": "#!/bin/sh\nexit 1\n",
    "sleep": "#!/bin/sh\nexit 0\n",
}

# Upgrades once the gate file has reached the count (5 seconds at most).
DNF = """#!/bin/sh
i=0
while [ $i -lt 100 ] && [ "$(cat {file} 2>/dev/null || echo 0)" -lt {count} ]; do
  /bin/sleep 0.05; i=$((i + 1))
done
echo "stub dnf $*"
"""


@needs(missing_basics())
class NodeTaskTest(unittest.TestCase):

    def run_update(self, dnf_waits_for, hold_at=""):
        """Runs the daemon with the update task until a report shows it
        ended; returns the node and the task states of every report."""
        n = Node(self)
        gate = os.path.join(n.tmp, "gate")
        os.makedirs(gate)
        local = os.path.join(n.tmp, "usr-local")
        for name, text in STUBS.items():
            write(os.path.join(local, "sbin", name), text, 0o755)
        file, count = dnf_waits_for
        write(os.path.join(local, "sbin", "dnf"), DNF.format(file=shquote(os.path.join(gate, file)), count=count),
              0o755)
        write(os.path.join(local, "lsws", "bin", "lshttpd"), "#!/bin/sh\nexit 0\n", 0o755)
        write(os.path.join(local, "lsws", "conf", "httpd_config.conf"), "serverName node\n")
        write(os.path.join(local, "lsws", "VERSION"), "1.7.19\n")
        os_release = os.path.join(n.tmp, "os-release")
        write(os_release, 'NAME="AlmaLinux"\nVERSION_ID="9.4"\nPRETTY_NAME="AlmaLinux 9.4"\n')
        bin_dir = os.path.join(n.tmp, "bin")
        write(os.path.join(bin_dir, "systemctl"), WRAPPER.format(standin=STANDIN), 0o755)

        n.set_desired({"enabled": False, "accounts": [], "tasks": [
            {"id": TASK, "type": "webserver.update",
             "payload": {"server": "openlitespeed", "php": [], "current": "nginx"}}]})
        n.run(mounts=[(local, "/usr/local"), (os_release, "/etc/os-release")], path_first=bin_dir,
              env={"E2E_GATE": gate, "E2E_HOLD_AT": str(hold_at)})
        n.wait_log(log_line("starting node task", id=TASK, type="webserver.update", server="openlitespeed"))

        def state_of(report):
            tasks = report["body"].get("tasks") or []
            return tasks[0] if tasks else None

        reports = n.wait_reports(1)
        for _ in range(10):
            reports = n.wait_reports(len(reports) + 1)
            if (state_of(reports[-1]) or {}).get("status") == "succeeded":
                break
        states = [state_of(r) for r in reports]
        self.assertIsNone(states[0], "no task is known before the first answer")
        self.assertEqual({s["id"] for s in states[1:]}, {TASK})
        return n, reports, [s["status"] for s in states[1:]]

    def test_update_runs_then_succeeds(self):
        # The script ends right after the first state query saw it running,
        # a report period away from the next query.
        n, reports, states = self.run_update(("answered", 1))
        self.assertEqual(states, ["running", "succeeded"])
        done = reports[-1]["body"]["tasks"][0]
        self.assertNotIn("error", done)
        self.assertIn("stub dnf -y upgrade openlitespeed\n", done["log"])
        self.assertIn("==> openlitespeed is up to date (1.7.19)\n", done["log"])
        self.assertTrue(done["log"].endswith("==> Done.\n"), done["log"])
        # The inventory is read on the node the daemon sees.
        self.assertEqual(reports[0]["body"]["inventory"]["servers"]["openlitespeed"],
                         {"installed": True, "version": "1.7.19"})

        task_dir = os.path.join(n.state, "tasks", TASK)
        self.assertEqual(read(os.path.join(task_dir, "exit")), "0\n")
        self.assertFalse(os.path.exists(os.path.join(task_dir, "env")), "env goes once the end is read")
        runs = n.standin_calls("systemd-run", "--unit")
        self.assertEqual(len(runs), 1, "a task listed in every answer starts once")
        self.assertEqual(runs[0][:2], ["--unit", UNIT])
        self.assertEqual(n.stop(), 0)

    # Known fault of the task runner: Status reads "exit", finds none, then
    # asks is-active; a task that ends in between is reported "failed" with
    # the stopped-unexpectedly message for one report. Remove the decorator
    # once Status reads "exit" again after a non-active answer.
    def test_task_ending_during_state_query_is_not_reported_failed(self):
        # The script ends while the second query waits for is-active.
        n, _, states = self.run_update(("asked", 2), hold_at=2)
        self.assertEqual(states, ["running", "succeeded"])
        self.assertEqual(n.stop(), 0)


if __name__ == "__main__":
    unittest.main()
