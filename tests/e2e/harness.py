"""Runs the built varnholt-lve as a real daemon for the end-to-end tests.

Each Node is one scratch hosting node: a cgroup tree (a plain directory
tree, or a test group on the real cgroup v2 hierarchy), a state directory,
the development controller over HTTPS with its own CA, and the systemd
stand-in first on PATH. The tests run under a private /run (see
tests/support/private_run.py), and each daemon inside a mount namespace of
its own with a fresh tmpfs over /run, so its status file never touches the
host's; the tests read that file through /proc/PID/root.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("LVE_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
import private_run  # noqa: E402
from facility import needs  # noqa: E402,F401
BINARY = os.environ.get("LVE_BINARY") or os.path.join(SOURCE, "build", "varnholt-lve")
STANDIN = os.path.join(SOURCE, "tools", "systemd")
DEVCONTROLLER = os.path.join(SOURCE, "tools", "devcontroller.py")
UNIFIED = "/sys/fs/cgroup/unified"
ZERO_TIME = "0001-01-01T00:00:00Z"
TOKEN = "e2e-node-token-0123456789"


def missing_basics():
    """Why the daemon cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root (private mount namespace, status file, cgroups)"
    if not shutil.which("unshare"):
        return "needs unshare(1) for a private mount namespace"
    if not os.access(BINARY, os.X_OK):
        return "no built program at %s (set LVE_BINARY)" % BINARY
    if not shutil.which("openssl"):
        return "needs openssl(1) for the controller's certificates"
    return None


def missing_unified():
    """Why the real cgroup v2 hierarchy cannot be used, or None."""
    if not os.path.exists(os.path.join(UNIFIED, "cgroup.controllers")):
        return "no cgroup v2 hierarchy at %s" % UNIFIED
    if not os.access(os.path.join(UNIFIED, "cgroup.procs"), os.W_OK):
        return "cgroup v2 at %s is not writable" % UNIFIED
    return None


def io_device():
    """A block device whose number the stand-in can put into io.max."""
    for dev in ("/dev/vda", "/dev/loop0"):
        try:
            if os.path.exists(dev) and os.stat(dev).st_mode & 0o170000 == 0o060000:
                return dev
        except OSError:
            pass
    return ""


def wait_until(what, predicate, timeout, interval=0.02, alive=None):
    """Polls predicate until it returns a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if alive is not None and not alive():
            raise AssertionError("the daemon ended while waiting for " + what)
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %gs waiting for %s" % (timeout, what))
        time.sleep(interval)


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def limits(cpu=0, mem=0, tasks=0, io=0, iops=0, ep=0):
    return {"cpu_percent": cpu, "memory_mb": mem, "tasks": tasks, "io_mbps": io, "iops": iops,
            "entry_procs": ep}


class Controller:
    """tools/devcontroller.py answering every report with desired.json."""

    def __init__(self, tmp, desired_path, delay=0):
        self.records = os.path.join(tmp, "reports")
        self.certs = os.path.join(tmp, "certs")
        port_file = os.path.join(tmp, "controller.port")
        self.log = open(os.path.join(tmp, "controller.log"), "ab")
        args = [sys.executable, DEVCONTROLLER, "--listen", "127.0.0.1:0", "--port-file", port_file,
                "--cert-dir", self.certs, "--desired", desired_path, "--record-dir", self.records]
        if delay:
            args += ["--delay", str(delay)]
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=self.log)
        port = wait_until("the controller's port", lambda: (read(port_file) or "").strip(), 60,
                          alive=lambda: self.proc.poll() is None)
        self.url = "https://127.0.0.1:" + port
        self.ca = os.path.join(self.certs, "ca.pem")

    def reports(self):
        """Every recorded request in order: {"headers": ..., "body": ...}."""
        out = []
        for name in sorted(os.listdir(self.records)) if os.path.isdir(self.records) else []:
            if name.endswith(".json"):
                with open(os.path.join(self.records, name)) as f:
                    out.append(json.load(f))
        return out

    def stop(self):
        terminate(self.proc)
        self.log.close()


class Node:
    """One scratch node with its controller; the daemon is started by run()."""

    def __init__(self, test, cgroup_root=None, delay=0, sample_seconds=1, report_seconds=2,
                 io_dev=""):
        self.test = test
        self.tmp = tempfile.mkdtemp(prefix="lve-e2e-")
        test.addCleanup(self._remove_tmp)
        self.real_cgroup = cgroup_root is not None
        self.cgroup = cgroup_root or os.path.join(self.tmp, "cgroup")
        if not self.real_cgroup:
            write(os.path.join(self.cgroup, "cgroup.controllers"), "cpu io memory pids\n")
        self.state = os.path.join(self.tmp, "state")
        os.makedirs(self.state)
        self.desired_path = os.path.join(self.tmp, "desired.json")
        self.set_desired({"enabled": False, "accounts": []})
        self.controller = Controller(self.tmp, self.desired_path, delay)
        test.addCleanup(self.controller.stop)
        self.io_dev = io_dev
        self.config = os.path.join(self.tmp, "agent.json")
        write(self.config, json.dumps({
            "controllers": [self.controller.url], "node_token": TOKEN, "ca_file": self.controller.ca,
            "io_device": io_dev,
            "lve": {"sample_seconds": sample_seconds, "report_seconds": report_seconds,
                    "state_dir": self.state, "cgroup_root": self.cgroup, "proc_root": "/proc"}}))
        self.standin_log = os.path.join(self.tmp, "standin.log")
        self.proc = None
        self.logs = []  # one log file per run

    def _remove_tmp(self):
        if os.environ.get("LVE_E2E_KEEP"):
            print("kept", self.tmp, file=sys.stderr)
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def set_desired(self, desired):
        write(self.desired_path + ".tmp", json.dumps(desired))
        os.rename(self.desired_path + ".tmp", self.desired_path)

    def slice_dir(self, uid):
        return os.path.join(self.cgroup, "user.slice", "user-%d.slice" % uid)

    def run(self, mounts=(), cgroup_ns=False, path_first=None, env=None):
        """Starts the daemon. mounts: (source, target) bind mounts made in its
        mount namespace; path_first: a directory ahead of the stand-in on its
        PATH; env: further variables. With cgroup_ns the daemon first joins the test
        cgroup and gets a cgroup namespace rooted there, so it sees that
        group's user.slice at the root as on a host."""
        setup = ["mount -t tmpfs -o mode=0755 lve-e2e-run /run", "mkdir -m 0700 /run/varnholt"]
        setup += ["mount --bind %s %s" % (shquote(s), shquote(t)) for s, t in mounts]
        inner = ["unshare", "--mount", "--propagation", "private"] + (["--cgroup"] if cgroup_ns else [])
        inner += ["/bin/sh", "-ec", " && ".join(setup) + ' && exec "$@"', "sh",
                  BINARY, "run", "-config", self.config]
        argv = inner
        if cgroup_ns:
            # The namespace's root is the group the unsharing process is in.
            join = "echo $$ > %s && exec \"$@\"" % shquote(os.path.join(self.cgroup, "cgroup.procs"))
            argv = ["/bin/sh", "-ec", join, "sh"] + inner
        env = dict(os.environ, **(env or {}))
        path = [path_first] if path_first else []
        path += [STANDIN, env.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")]
        env.update(PATH=":".join(path),
                   LVE_STANDIN_CGROUP_ROOT=self.cgroup,
                   LVE_STANDIN_STATE=os.path.join(self.tmp, "standin"),
                   LVE_STANDIN_LOG=self.standin_log)
        for k in ("LVE_STANDIN_FAIL", "LVE_STANDIN_HANG"):
            env.pop(k, None)
        log_path = os.path.join(self.tmp, "agent-%d.log" % (len(self.logs) + 1))
        self.logs.append(log_path)
        with open(log_path, "wb") as log:
            # Every exec above keeps the pid: it is the daemon's.
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env)
        self.test.addCleanup(self.stop)
        return self.proc

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def log(self):
        return read(self.logs[-1]) or ""

    def wait_log(self, text, timeout=15, count=1):
        """Waits until the current run's log holds text count times."""
        wait_until(repr(text), lambda: self.log().count(text) >= count, timeout, alive=self.alive)

    def wait_reports(self, n, timeout=15):
        """Waits for n recorded reports; returns all recorded so far."""
        def enough():
            reports = self.controller.reports()
            return reports if len(reports) >= n else None
        return wait_until("%d reports" % n, enough, timeout, alive=self.alive)

    def status(self):
        """The daemon's status file, read inside its mount namespace."""
        text = read("/proc/%d/root/run/varnholt/lve-status.json" % self.proc.pid)
        try:
            return json.loads(text) if text else None
        except ValueError:
            return None  # a torn read cannot happen (rename), but stay safe

    def standin_calls(self, tool, first):
        out = []
        for line in (read(self.standin_log) or "").splitlines():
            call = json.loads(line)
            if call["tool"] == tool and call["argv"] and first in call["argv"]:
                out.append(call["argv"])
        return out

    def stop(self, timeout=10):
        """SIGTERM; returns the exit status (SIGKILL after timeout)."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def terminate(proc, timeout=10):
    """SIGTERM for a child process of the test, SIGKILL after `timeout` seconds, and its exit."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def kill(proc):
    """SIGKILL for a child process of the test, if it still runs, and its exit."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGKILL)
        proc.wait()


def shquote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def log_line(msg, level="INFO", **attrs):
    """The daemon's log text after the time: level, msg, then attributes."""
    parts = ["level=" + level, "msg=" + quote_value(msg)]
    parts += ["%s=%s" % (k, quote_value(str(v))) for k, v in attrs.items()]
    return " ".join(parts)


def quote_value(v):
    if v == "" or any(c in ' "=' or ord(c) < 0x20 or ord(c) == 0x7F for c in v):
        return json.dumps(v, ensure_ascii=False)
    return v


def skip_unless(reason):
    """A skip for what the host may lack (a cgroup v2 hierarchy); what
    scripts/setup installs and root take needs(), which fails in CI."""
    return unittest.skipIf(reason is not None, reason or "")


# Whatever runs the daemon does so under a private /run; where the daemon can
# run at all (root) and that is impossible, the suite fails here.
if missing_basics() is None:
    private_run.enter()
