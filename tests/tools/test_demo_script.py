"""scripts/demo end to end with a stand-in for the agent binary: the node,
the controller, the configuration and the systemd stand-in are wired so that
an agent can reach them, and everything is stopped and removed afterwards,
also when the agent fails early."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
import private_run  # noqa: E402
from facility import needs  # noqa: E402

STATUS_FILE = "/run/varnholt/lve-status.json"

# Plays the agent: checks its configuration, sets one limit through the
# systemctl found on PATH, posts one report to the controller and writes the
# status file; then waits for SIGTERM. FAKE_EXIT makes it end at once.
FAKE_AGENT = r'''#!/usr/bin/env python3
import json, os, signal, ssl, subprocess, sys, time, urllib.request
cmd = sys.argv[1]
if cmd == "status":
    print("fake status", " ".join(sys.argv[2:]))
    sys.exit(0)
cfg = json.load(open(sys.argv[3]))
if os.environ.get("FAKE_EXIT"):
    print("fake agent giving up", file=sys.stderr)
    sys.exit(int(os.environ["FAKE_EXIT"]))
subprocess.run(["systemctl", "set-property", "user-1001.slice", "CPUQuota=100%"], check=True)
ctx = ssl.create_default_context(cafile=cfg["ca_file"])
body = {"version": "1.0.3", "windows": [], "placement": "sweep", "moved": 0,
        "io_device": cfg.get("io_device", ""), "inventory": {"servers": {}},
        "current": {"alice": {"cpu": 12.5, "mem": 1048576, "ep": 4, "nproc": 40, "io": 2048, "iops": 7}}}
req = urllib.request.Request(cfg["controllers"][0] + "/api/agent/v1/lve/report", data=json.dumps(body).encode(),
                             headers={"Authorization": "Bearer " + cfg["node_token"],
                                      "Content-Type": "application/json"})
desired = json.load(urllib.request.urlopen(req, context=ctx, timeout=10))
os.makedirs("/run/varnholt", exist_ok=True)
open("/run/varnholt/lve-status.json", "w").write("{}")
run = [l.split() for l in open("/proc/self/mountinfo") if l.split()[4] == "/run"]
print("fake agent /run is", run[-1][run[-1].index("-") + 2] if run else None, file=sys.stderr, flush=True)
print("fake agent started, accounts", [a["username"] for a in desired["accounts"]],
      "sample", cfg["lve"]["sample_seconds"], "report", cfg["lve"]["report_seconds"], file=sys.stderr, flush=True)
signal.signal(signal.SIGTERM, lambda *a: (print("varnholt-lve stopped", file=sys.stderr), sys.exit(0)))
while True:
    time.sleep(1)
'''


def need(condition, why):
    return needs(None if condition else why)


@need(os.geteuid() == 0, "the demo runs as root")
@need(shutil.which("ninja") and shutil.which("openssl"), "needs ninja and openssl")
@need(os.path.exists(os.path.join(REPO, "tools", "devcontroller.py")), "needs tools/devcontroller.py")
class DemoScriptTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The test's own private /run, with a status file the demo must leave
        # alone: the demo's agent gets a /run of its own again.
        private_run.enter()
        os.makedirs(os.path.dirname(STATUS_FILE), exist_ok=True)
        with open(STATUS_FILE, "w") as f:
            f.write('{"written by": "the test"}')

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="demo-test-")
        self.addCleanup(self.tmp.cleanup)
        build = self.tmp.name
        with open(os.path.join(build, "build.ninja"), "w") as f:
            f.write("build varnholt-lve: phony\n")
        agent = os.path.join(build, "varnholt-lve")
        with open(agent, "w") as f:
            f.write(FAKE_AGENT)
        os.chmod(agent, 0o755)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("LVE_STANDIN_", "DEMO_"))}
        self.env.update(BUILD_DIR=build, DEMO_SECONDS="3")
        try:
            with open(STATUS_FILE) as f:
                self.status_before = f.read()
        except FileNotFoundError:
            self.status_before = None

    def run_demo(self, **env):
        r = subprocess.run([os.path.join(REPO, "scripts", "demo")], cwd="/", capture_output=True, text=True,
                           env=dict(self.env, **env), timeout=120)
        self.assert_cleaned_up(r.stdout + r.stderr)
        return r

    def assert_cleaned_up(self, output):
        m = re.search(r"simulated node and controller in (/tmp/varnholt-demo\.\w+)", output)
        self.assertIsNotNone(m, output)
        tmp = m.group(1)
        self.assertFalse(os.path.exists(tmp), "temporary directory removed")
        left = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if tmp.encode() in f.read():
                        left.append(pid)
            except OSError:
                pass
        self.assertEqual(left, [], "nothing started by the demo is left running")
        try:
            with open(STATUS_FILE) as f:
                after = f.read()
        except FileNotFoundError:
            after = None
        self.assertEqual(after, self.status_before, "the status file is put back as it was")

    def test_demo_wires_agent_to_node_controller_and_standin(self):
        r = self.run_demo()
        out = r.stdout
        self.assertEqual(r.returncode, 0, out + r.stderr)
        self.assertIn("  agent| fake agent started, accounts ['alice', 'bob', 'carol'] sample 2 report 6\n", out)
        self.assertIn("  agent| varnholt-lve stopped\n", out)
        # The agent's /run is the demo's private tmpfs, not its caller's.
        self.assertIn("  agent| fake agent /run is varnholt-demo\n", out)
        self.assertIn("== varnholt-lve status\nfake status \n", out)
        self.assertIn("== varnholt-lve status -json alice\nfake status -json alice\n", out)
        self.assertRegex(out, r"user-1001\.slice +cpu\.max 100000 100000 +memory\.max max +pids\.max max "
                              r"+io\.max \(none\)")
        self.assertIn("stand-in calls: 1 set-property, 0 StartTransientUnit", out)
        self.assertIn("reports received: 1;", out)
        self.assertRegex(out, r"alice +12\.5 +1M +4 +40 +2K +7  -")

    def test_early_agent_exit_fails_the_demo_and_still_cleans_up(self):
        r = self.run_demo(FAKE_EXIT="3")
        self.assertEqual(r.returncode, 1)
        self.assertIn("demo: the agent exited early with status 3", r.stderr)
        self.assertIn("  agent| fake agent giving up\n", r.stdout)

    def test_sigterm_stops_everything(self):
        p = subprocess.Popen([os.path.join(REPO, "scripts", "demo")], cwd="/", stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, env=dict(self.env, DEMO_SECONDS="60"))
        self.addCleanup(p.kill)
        lines = []
        for line in p.stdout:
            lines.append(line)
            if "agent| fake agent started" in line:
                p.terminate()
                break
        lines += p.stdout.readlines()
        p.stdout.close()
        self.assertEqual(p.wait(timeout=30), 143)
        self.assert_cleaned_up("".join(lines))


if __name__ == "__main__":
    unittest.main()
