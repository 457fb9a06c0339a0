"""The systemd stand-in (tools/systemd), driven as the agent drives it:
through its command line, on a temporary tree."""

import json
import os
import signal
import stat
import subprocess
import tempfile
import time
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(REPO, "tools", "systemd")
UNIFIED = "/sys/fs/cgroup/unified"
SCOPE_CALL = ["call", "--quiet", "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
              "org.freedesktop.systemd1.Manager", "StartTransientUnit", "ssa(sv)a(sa(sv))"]


def scope_args(name, uid, pids, desc="Varnholt LVE: test"):
    return SCOPE_CALL + [name, "fail", "4", "Slice", "s", f"user-{uid}.slice",
                         "Description", "s", desc, "Delegate", "b", "true",
                         "PIDs", "au", str(len(pids))] + [str(p) for p in pids] + ["0"]


def wait_for(cond, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


class StandinCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="standin-")
        self.dir = self.tmp.name
        self.root = os.path.join(self.dir, "cgroup")
        self.state = os.path.join(self.dir, "state")
        self.log = os.path.join(self.dir, "calls.log")
        self.env = dict(os.environ, LVE_STANDIN_CGROUP_ROOT=self.root, LVE_STANDIN_STATE=self.state,
                        LVE_STANDIN_LOG=self.log)
        for k in ("LVE_STANDIN_FAIL", "LVE_STANDIN_HANG"):
            self.env.pop(k, None)
        self.children = []

    def tearDown(self):
        for p in self.children:
            p.kill()
            p.wait()
        units = os.path.join(self.state, "units")
        for name in os.listdir(units) if os.path.isdir(units) else []:
            with open(os.path.join(units, name)) as f:
                rec = json.load(f)
            if rec.get("type") == "service" and rec.get("state") == "active":
                try:
                    os.killpg(rec["pid"], signal.SIGKILL)
                except OSError:
                    pass
        self.tmp.cleanup()

    def run_tool(self, tool, *args, timeout=20, **env):
        return subprocess.run([os.path.join(TOOLS, tool), *args], capture_output=True, text=True,
                              env=dict(self.env, **env), timeout=timeout)

    def ok(self, tool, *args):
        r = self.run_tool(tool, *args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def child(self):
        p = subprocess.Popen(["sleep", "300"])
        self.children.append(p)
        return p

    def read(self, *rel):
        with open(os.path.join(self.root, *rel)) as f:
            return f.read()

    def blockdev(self):
        path = os.path.join(self.dir, "vda")
        try:
            os.mknod(path, stat.S_IFBLK | 0o600, os.makedev(254, 0))
        except PermissionError:
            self.skipTest("creating a block device node needs CAP_MKNOD")
        return path


class SetPropertyTest(StandinCase):
    SLICE = ("user.slice", "user-1001.slice")

    def test_limits_reach_the_cgroup_files(self):
        dev = self.blockdev()
        self.ok("systemctl", "set-property", "user-1001.slice", "CPUAccounting=yes", "MemoryAccounting=yes",
                "TasksAccounting=yes", "IOAccounting=yes", "CPUQuota=250%", "MemoryMax=512M", "TasksMax=100",
                f"IOReadBandwidthMax={dev} 10M", f"IOWriteBandwidthMax={dev} 10M",
                f"IOReadIOPSMax={dev} 200", f"IOWriteIOPSMax={dev} 300")
        self.assertEqual(self.read(*self.SLICE, "cpu.max"), "250000 100000\n")
        self.assertEqual(self.read(*self.SLICE, "memory.max"), "536870912\n")
        self.assertEqual(self.read(*self.SLICE, "pids.max"), "100\n")
        self.assertEqual(self.read(*self.SLICE, "io.max"),
                         "254:0 rbps=10000000 wbps=10000000 riops=200 wiops=300\n")

    def test_empty_and_infinity_forms_reset(self):
        dev = self.blockdev()
        self.ok("systemctl", "set-property", "user-1001.slice", "CPUQuota=50%", "MemoryMax=1G", "TasksMax=10",
                f"IOReadBandwidthMax={dev} 1M", f"IOWriteIOPSMax={dev} 5")
        self.ok("systemctl", "set-property", "user-1001.slice", "CPUQuota=", "MemoryMax=infinity",
                "TasksMax=infinity", "IOReadBandwidthMax=")
        self.assertEqual(self.read(*self.SLICE, "cpu.max"), "max 100000\n")
        self.assertEqual(self.read(*self.SLICE, "memory.max"), "max\n")
        self.assertEqual(self.read(*self.SLICE, "pids.max"), "max\n")
        # Only the read bandwidth went; the line stays for the write IOPS.
        self.assertEqual(self.read(*self.SLICE, "io.max"), "254:0 rbps=max wbps=max riops=max wiops=5\n")
        self.ok("systemctl", "set-property", "user-1001.slice", "IOWriteIOPSMax=")
        self.assertEqual(self.read(*self.SLICE, "io.max"), "")

    def test_refused_assignments_write_nothing(self):
        cases = [
            (["CPUQuota=50%", "Foo=1"], "Unknown assignment: Foo=1"),
            (["CPUQuota=fifty"], "Failed to parse CPUQuota= value: fifty"),
            (["MemoryMax=lots"], "Failed to parse MemoryMax= value: lots"),
            (["TasksMax=0"], "Failed to parse TasksMax= value: 0"),
            (["IOReadBandwidthMax=/nonexistent/dev 1M"],
             "Failed to resolve device /nonexistent/dev: No such file or directory"),
            (["IOReadBandwidthMax=/dev/null 1M"], "Failed to resolve device /dev/null: Not a block device"),
            (["CPUQuota"], "Not an assignment: CPUQuota"),
        ]
        for props, message in cases:
            with self.subTest(props=props):
                r = self.run_tool("systemctl", "set-property", "user-1001.slice", *props)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr.strip(), message)
                self.assertFalse(os.path.exists(os.path.join(self.root, *self.SLICE, "cpu.max")))
        r = self.run_tool("systemctl", "set-property", "nginx.service", "CPUQuota=5%")
        self.assertEqual((r.returncode, r.stderr.strip()),
                         (1, "Failed to set unit properties on nginx.service: Unit nginx.service not found."))

    def test_dropins_are_recorded_and_shown(self):
        self.ok("systemctl", "set-property", "user-1001.slice", "CPUQuota=50%", "TasksMax=7")
        d = os.path.join(self.state, "system.control", "user-1001.slice.d")
        r = self.ok("systemctl", "show", "-p", "DropInPaths", "user-1001.slice")
        self.assertEqual(r.stdout, f"DropInPaths={d}/50-CPUQuota.conf {d}/50-TasksMax.conf\n")
        with open(os.path.join(d, "50-TasksMax.conf")) as f:
            self.assertTrue(f.read().endswith("[Slice]\nTasksMax=7\n"))
        r = self.ok("systemctl", "show", "-p", "DropInPaths", "user-1002.slice")
        self.assertEqual(r.stdout, "DropInPaths=\n")


class CallsTest(StandinCase):
    def test_every_call_is_logged_with_its_arguments(self):
        self.ok("systemctl", "daemon-reload")
        self.ok("systemctl", "enable", "--now", "nginx")
        with open(self.log) as f:
            lines = [json.loads(line) for line in f]
        self.assertEqual([(e["tool"], e["argv"]) for e in lines],
                         [("systemctl", ["daemon-reload"]), ("systemctl", ["enable", "--now", "nginx"])])
        self.assertRegex(lines[0]["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")

    def test_injected_failure_matches_tool_verb_and_unit(self):
        fail = "systemctl set-property user-1002.slice,busctl StartTransientUnit"
        r = self.run_tool("systemctl", "set-property", "user-1002.slice", "CPUQuota=5%", LVE_STANDIN_FAIL=fail)
        self.assertEqual((r.returncode, r.stderr.strip()),
                         (1, "Failed: injected failure of systemctl set-property user-1002.slice "
                             "(LVE_STANDIN_FAIL)"))
        r = self.run_tool("systemctl", "set-property", "user-1001.slice", "CPUQuota=5%", LVE_STANDIN_FAIL=fail)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.run_tool("busctl", *scope_args("varnholt-lve-1001.scope", 1001, [self.child().pid]),
                          LVE_STANDIN_FAIL=fail)
        self.assertEqual(r.returncode, 1)
        self.assertIn("injected failure of busctl StartTransientUnit", r.stderr)

    def test_slow_file_delays_each_call_while_it_says_so(self):
        slow = os.path.join(self.dir, "slow")
        times = []
        for seconds in ("1.5", ""):
            with open(slow, "w") as f:
                f.write(seconds)
            start = time.monotonic()
            r = self.run_tool("systemctl", "set-property", "user-1001.slice", "TasksMax=10", LVE_STANDIN_SLOW_FILE=slow)
            self.assertEqual(r.returncode, 0, r.stderr)
            times.append(time.monotonic() - start)
        self.assertGreaterEqual(times[0], 1.5)
        self.assertLess(times[1], 1.5)

    def test_hang_blocks_until_killed(self):
        # Long enough for a loaded machine to start the tool and log the
        # call before the hang: at 1 s that log line was missing once.
        with self.assertRaises(subprocess.TimeoutExpired):
            self.run_tool("busctl", *scope_args("x.scope", 1001, [1]), timeout=5,
                          LVE_STANDIN_HANG="busctl call")
        with open(self.log) as f:
            self.assertEqual(json.loads(f.readline())["tool"], "busctl")


class ScopeTest(StandinCase):
    SCOPE = ("user.slice", "user-1001.slice", "varnholt-lve-1001.scope")

    def test_scope_takes_the_pids_and_exists_while_they_live(self):
        a, b = self.child(), self.child()
        self.ok("busctl", *scope_args("varnholt-lve-1001.scope", 1001, [a.pid, b.pid]))
        self.assertEqual(self.read(*self.SCOPE, "cgroup.procs"), f"{a.pid}\n{b.pid}\n")
        r = self.ok("systemctl", "is-active", "varnholt-lve-1001.scope", "user-1001.slice")
        self.assertEqual(r.stdout, "active\nactive\n")

        r = self.run_tool("busctl", *scope_args("varnholt-lve-1001.scope", 1001, [a.pid]))
        self.assertEqual((r.returncode, r.stderr.strip()),
                         (1, "Call failed: Unit varnholt-lve-1001.scope already exists."))

        for p in (a, b):
            p.kill()
            p.wait()
        r = self.run_tool("systemctl", "is-active", "varnholt-lve-1001.scope")
        self.assertEqual((r.returncode, r.stdout), (3, "inactive\n"))
        # Gone with its processes, so the name can be used again.
        self.assertFalse(os.path.exists(os.path.join(self.root, *self.SCOPE)))
        c = self.child()
        self.ok("busctl", *scope_args("varnholt-lve-1001.scope", 1001, [c.pid]))

    def test_existing_directory_counts_as_existing_unit(self):
        os.makedirs(os.path.join(self.root, *self.SCOPE))
        r = self.run_tool("busctl", *scope_args("varnholt-lve-1001.scope", 1001, [self.child().pid]))
        self.assertEqual((r.returncode, r.stderr.strip()),
                         (1, "Call failed: Unit varnholt-lve-1001.scope already exists."))

    def test_malformed_calls_are_refused(self):
        pid = str(self.child().pid)
        good = scope_args("varnholt-lve-1001.scope", 1001, [int(pid)])
        cases = [
            (good[:-1], "Too few parameters for signature."),
            (good + ["7"], "Too many parameters for signature."),
            (good[:6] + ["ssa(sv)"] + good[7:], "Call failed: Invalid arguments 'ssa(sv)' to call "
             "org.freedesktop.systemd1.Manager.StartTransientUnit(), expecting 'ssa(sv)a(sa(sv))'."),
            (good[:2] + ["org.example"] + good[3:],
             "Call failed: The name org.example was not provided by any .service files"),
            (good[:5] + ["StopUnit"] + good[6:],
             "Call failed: Unknown method StopUnit or interface org.freedesktop.systemd1.Manager."),
            (good[:18] + ["maybe"] + good[19:], "Failed to parse as boolean: maybe"),
            (good[:16] + ["Delegated"] + good[17:], "Call failed: Cannot set property Delegated, or unknown property."),
            (good[:16] + ["Delegate", "s"] + good[18:], "Call failed: Invalid argument: Delegate expects 'b', got 's'"),
            (good[:7] + ["x.service"] + good[8:], "Call failed: The stand-in only starts transient scope units."),
            (good[:8] + ["sometimes"] + good[9:], "Call failed: Job mode sometimes invalid."),
            (good[:-2] + ["999999999", "0"],
             "Call failed: Failed to add PID 999999999 to scope unit: No such process"),
            (good[:-1] + ["1", "x", "0"], "Call failed: Auxiliary units are not supported."),
            (good[:-2] + ["-5", "0"], "Failed to parse as integer of type 'u': -5"),
        ]
        for args, message in cases:
            with self.subTest(message=message):
                r = self.run_tool("busctl", *args)
                self.assertEqual((r.returncode, r.stderr.strip()), (1, message))
        self.assertFalse(os.path.exists(os.path.join(self.root, *self.SCOPE)))

    @unittest.skipUnless(os.path.exists(os.path.join(UNIFIED, "cgroup.procs")) and os.geteuid() == 0,
                         "needs root and a cgroup v2 mount at " + UNIFIED)
    def test_real_cgroup_tree_moves_the_process(self):
        root = tempfile.mkdtemp(prefix="standin-test-", dir=UNIFIED)
        self.env["LVE_STANDIN_CGROUP_ROOT"] = root
        p = self.child()
        try:
            self.ok("busctl", *scope_args("varnholt-lve-1001.scope", 1001, [p.pid]))
            with open(f"/proc/{p.pid}/cgroup") as f:
                lines = f.read().splitlines()
            rel = root[len(UNIFIED):]
            self.assertIn(f"0::{rel}/user.slice/user-1001.slice/varnholt-lve-1001.scope", lines)
        finally:
            p.kill()
            p.wait()
            wait_for(lambda: self.run_tool("systemctl", "is-active", "varnholt-lve-1001.scope").returncode == 3)
            for d in ("user.slice/user-1001.slice", "user.slice", ""):
                os.rmdir(os.path.join(root, d))


class ServiceTest(StandinCase):
    def run_args(self, unit, script, *extra):
        d = self.dir
        return ["--unit", unit, "--collect", "--quiet", "--description", "Varnholt: install nginx",
                "--property", f"EnvironmentFile={d}/env", "--property", f"StandardOutput=append:{d}/output.log",
                "--property", f"StandardError=append:{d}/output.log", "--property", "TimeoutStartSec=infinity",
                "--setenv", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "--setenv", "HOME=/root", *extra,
                "/bin/bash", "-c", script]

    def output(self):
        with open(os.path.join(self.dir, "output.log")) as f:
            return f.read()

    def setUp(self):
        super().setUp()
        with open(os.path.join(self.dir, "env"), "w") as f:
            f.write("LSWS_SERIAL=abc-123\nHOME=/from-env-file\n")
        with open(os.path.join(self.dir, "output.log"), "w") as f:
            f.write("earlier\n")

    def test_service_runs_detached_with_its_environment_and_output(self):
        go = os.path.join(self.dir, "go")
        script = (f"echo out $LSWS_SERIAL $HOME $PATH $$; echo err >&2; "
                  f"while [ ! -e {go} ]; do sleep 0.05; done; echo done")
        # Returns while the command still runs, and does not hold our pipes.
        self.ok("systemd-run", *self.run_args("varnholt-task-0123abcd", script))
        r = self.run_tool("systemctl", "is-active", "varnholt-task-0123abcd.service")
        self.assertEqual((r.returncode, r.stdout), (0, "active\n"))
        self.assertTrue(wait_for(lambda: "err" in self.output()))
        main_pid = self.ok("systemctl", "show", "-p", "MainPID", "--value", "varnholt-task-0123abcd").stdout
        # The environment file overrides --setenv, as in systemd.
        self.assertEqual(self.output(), f"earlier\nout abc-123 /from-env-file /usr/sbin:/usr/bin:/sbin:/bin "
                                        f"{main_pid.strip()}\nerr\n")

        r = self.run_tool("systemd-run", *self.run_args("varnholt-task-0123abcd", "true"))
        self.assertEqual((r.returncode, r.stderr.strip()),
                         (1, "Failed to start transient service unit: Unit varnholt-task-0123abcd.service "
                             "was already loaded or has a fragment file."))

        open(go, "w").close()
        self.assertTrue(wait_for(lambda: self.run_tool(
            "systemctl", "is-active", "varnholt-task-0123abcd.service").stdout == "inactive\n"))
        self.assertTrue(self.output().endswith("done\n"))
        self.assertFalse(os.path.exists(os.path.join(self.state, "units", "varnholt-task-0123abcd.service.json")))
        self.ok("systemd-run", *self.run_args("varnholt-task-0123abcd", "true"))

    def test_service_environment_is_minimal(self):
        self.ok("systemd-run", *self.run_args("t-env", "env | sort"))
        self.assertTrue(wait_for(lambda: "PATH=" in self.output()))
        self.assertTrue(wait_for(lambda: self.run_tool("systemctl", "is-active", "t-env").returncode == 3))
        names = sorted(line.split("=", 1)[0] for line in self.output().splitlines()[1:])
        self.assertEqual([n for n in names if not n.startswith("LVE_STANDIN_")],
                         ["HOME", "INVOCATION_ID", "LSWS_SERIAL", "PATH", "PWD", "SHLVL", "_"])

    def test_failed_service_without_collect_stays_loaded(self):
        self.ok("systemd-run", "--unit", "t-fail", "--quiet", "/bin/sh", "-c", "exit 3")
        self.assertTrue(wait_for(lambda: self.run_tool("systemctl", "is-active", "t-fail").stdout == "failed\n"))
        r = self.run_tool("systemd-run", "--unit", "t-fail", "--quiet", "/bin/true")
        self.assertEqual(r.returncode, 1)

    def test_stop_kills_the_service(self):
        self.ok("systemd-run", "--unit", "t-stop", "--collect", "--quiet", "sleep", "300")
        self.ok("systemctl", "stop", "t-stop")
        r = self.run_tool("systemctl", "is-active", "t-stop.service")
        self.assertEqual((r.returncode, r.stdout), (3, "inactive\n"))

    def test_refused_starts(self):
        cases = [
            (["--unit", "t1", "--property", f"EnvironmentFile={self.dir}/missing", "/bin/true"],
             "Job for t1.service failed because of unavailable resources or another system error.\n"
             "See \"systemctl status t1.service\" and \"journalctl -xeu t1.service\" for details."),
            (["--unit", "t2", "--property", "Bogus=1", "/bin/true"], "Unknown assignment: Bogus=1"),
            (["--unit", "t3", "--wait", "/bin/true"], "systemd-run: unrecognized option '--wait'"),
            (["--unit", "t4", "no-such-program-here"],
             "Failed to find executable no-such-program-here: No such file or directory"),
            (["--unit", "t5"], "Command line to execute required."),
            (["--unit", "../x", "/bin/true"], "Invalid unit name \"../x\"."),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.run_tool("systemd-run", *args)
                self.assertEqual((r.returncode, r.stderr.strip()), (1, message))

    def test_unknown_unit_is_inactive(self):
        r = self.run_tool("systemctl", "is-active", "nothing-here.service")
        self.assertEqual((r.returncode, r.stdout), (3, "inactive\n"))


if __name__ == "__main__":
    unittest.main()
