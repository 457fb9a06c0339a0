#!/usr/bin/env python3
"""Resident memory and wake-ups of the real daemon on a simulated node.

  daemon_memory.py BINARY [memory|idle|all] [--accounts N,N,...] [--backlog N]
                   [--backlog-accounts N] [--report-seconds N] [--idle-seconds S]
                   [--keep] [--mappings]

Builds nothing: BINARY is a built varnholt-lve. Needs root (a private mount
namespace with a tmpfs over all of /run keeps the host's /run, and a live
agent's status file, untouched; the daemon runs as `unshare --mount` then
`run`). The node is tools/demo/node.py's look-alike of cgroup v2 and
procfs, the controller tools/devcontroller.py on a loopback port, systemd
the stand-in of tools/systemd first on PATH.

memory: the daemon with each number of active accounts in turn (default
500, 2,000 and 8,000; enabled, limits of zero so that nothing drifts,
sample_seconds = report_seconds = 1; --report-seconds N reports less often, so
that the steady figures show the memory between report cycles rather than
mostly during one):
  - steady memory with an empty backlog (the controller answers), beside
    node_exporter's after one scrape, measured in the same run: anonymous
    (private) memory, file-backed memory and PSS apart, from smaps_rollup.
    File-backed pages are clean, shared with every process mapping the
    same libraries and reclaimed on demand; the private memory is what a
    node pays per agent (goals: at most 6 MiB at 2,000 accounts, growing
    at most 1 KiB per account). A table of every count and the growth per
    account close the run;
  - at --backlog-accounts (default 2,000) only, the controller then fails
    (HTTP 503) until the backlog is full (120
    windows); resident and private memory between report cycles (goal:
    private at most 8 MiB, the windows wait on disk), and the peak of a full
    report cycle over that (the kernel's high-water mark, reset through
    clear_refs before the cycle) against the report's body size, as the
    controller received it (goals: peak - steady <= 1.3 x body, and
    peak - steady - body a small constant);
  - then the controller answers again: resident memory once the backlog went
    out (what held it should go back to the system).
  The limits are applied once beforehand by a run whose systemctl does
  nothing (the stand-in takes a good part of a second per call; 2,000 calls
  would dominate the run). The measured runs restore that state and find
  nothing to change, as a daemon restarted on a settled node does.

idle: the daemon with no accounts at its default intervals (5 s samples,
60 s reports): its resident memory after start-up, and over --idle-seconds
(default 30) the voluntary context switches of each thread against the
ticks due in that time, then the system calls of all threads (strace -f -c)
over the same span.

--backlog 0 stops after the steady figures; --mappings adds the resident
memory of each mapped file, the heap and anonymous memory.

Everything started is stopped, by its own process id, and the temporary
directory removed on any exit (--keep keeps it).
"""

import argparse
import contextlib
import json
import mmap
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tools", "demo"))
import node as demo_node  # noqa: E402  (the demo node's account names)

NODE_EXPORTER = "/usr/bin/prometheus-node-exporter"
MiB = 1 << 20


def goal(what, measured, met):
    """The line scripts/bench collects for each goal."""
    print(f"goal: {what} measured: {measured} {'met' if met else 'MISSED'}")


def die(msg):
    sys.exit("daemon_memory: " + msg)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, seconds, check, proc=None):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        if proc is not None and proc.poll() is not None:
            die(f"{what}: the process exited with status {proc.returncode}")
        time.sleep(0.1)
    die(f"{what}: not reached within {seconds} s")


def proc_status(pid, key, task=None):
    """A field of /proc/PID/status (or a thread's) in its own unit (kB for Vm*)."""
    path = f"/proc/{pid}/task/{task}/status" if task else f"/proc/{pid}/status"
    with open(path) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def rss(pid):
    return proc_status(pid, "VmRSS") * 1024


def hwm(pid):
    return proc_status(pid, "VmHWM") * 1024


def reset_hwm(pid):
    # "5" resets the peak resident set size to the current one (Linux 4.0+).
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def mib(n):
    return f"{n / MiB:.1f} MiB"


def rollup(pid):
    """Anonymous (private) and file-backed parts of the resident set, and
    the proportional set size (shared pages divided among their users), in
    bytes, from smaps_rollup."""
    kb = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            head = line.split()
            if len(head) == 3 and head[2] == "kB":
                kb[head[0].rstrip(":")] = int(head[1])
    anon = kb["Anonymous"] * 1024
    # smaps counts a page as private while no other process maps it, file
    # pages included: the program's own text and the pages of libraries
    # that nothing else maps at that moment are Private_Clean, and turn
    # Shared_Clean whenever another process maps the same file (an operator
    # command of the same binary, a controller's TLS library) and back when
    # it ends. That is what makes a Private_Clean + Private_Dirty sum swing
    # while the resident set and the anonymous memory stay flat. Dirty
    # private pages of a file mapping are copies made on write (relocations)
    # and count as anonymous. The anonymous part is what the daemon holds.
    return {"anon": anon, "file": kb["Rss"] * 1024 - anon, "pss": kb["Pss"] * 1024,
            "file_private": kb.get("Private_Clean", 0) * 1024}


def shown(parts):
    return (f"anon {mib(parts['anon'])}, file-backed {mib(parts['file'])} (of which mapped by no other "
            f"process {mib(parts['file_private'])}), PSS {mib(parts['pss'])}")


def smaps_sizes(pid, pick):
    """kB summed by the key pick(mapped path or None, field) gives for each
    field line of smaps (None: not counted)."""
    sizes = {}
    path = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                path = head[5] if len(head) > 5 else None
            elif (key := pick(path, head[0])) is not None:
                sizes[key] = sizes.get(key, 0) + int(head[1])
    return sizes


def ranked(sizes, top):
    order = sorted(sizes.items(), key=lambda kv: -kv[1])
    return ", ".join(f"{n} {kb}" for n, kb in order[:top] if kb)


def private_files(pid, top=8):
    """The clean file-backed pages no other process maps now, by file, in
    kB, largest first: the part of a Private_* sum that is not the daemon's
    own memory (see rollup)."""
    def pick(path, field):
        return os.path.basename(path) if path and not path.startswith("[") and field == "Private_Clean:" else None
    return ranked(smaps_sizes(pid, pick), top) or "none"


def private_clean_when_shared(pid):
    """The daemon's Private_Clean (kB) now, and while this process maps and
    touches every file the daemon maps: the same pages, counted as shared
    once another process maps them."""
    def private_clean():
        with open(f"/proc/{pid}/smaps_rollup") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("Private_Clean:"))
    before = private_clean()
    with open(f"/proc/{pid}/maps") as f:
        files = {h[5] for h in (line.split() for line in f) if len(h) > 5 and h[5].startswith("/")}
    held = []
    for path in sorted(files):
        with contextlib.suppress(OSError, ValueError):
            with open(path, "rb") as f:
                m = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)
            sum(m[off] for off in range(0, len(m), 4096))
            held.append(m)
    during = private_clean()
    for m in held:
        m.close()
    return before, during


def breakdown(pid):
    return shown(rollup(pid))


def mappings(pid, top=25):
    """Resident kB of each mapped file (all its mappings together) and of
    the heap and anonymous memory, largest first."""
    def pick(path, field):
        return (os.path.basename(path) if path else "[anon]") if field == "Rss:" else None
    return ranked(smaps_sizes(pid, pick), top)


class Run:
    """The temporary directory and every process started in it."""

    def __init__(self, args):
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="lve-memory-")
        self.procs = []  # (name, Popen), stopped in reverse order

    def start(self, name, argv, env=None, stdout=None):
        log = open(os.path.join(self.tmp, name + ".log"), "ab")
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stdout or log, stderr=log, env=env)
        self.procs.append((name, p))
        return p

    def stop(self, p, grace=10):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(grace)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs = [(n, q) for n, q in self.procs if q is not p]

    def close(self):
        for _, p in reversed(self.procs):
            self.stop(p)
        if self.args.keep:
            print(f"kept {self.tmp}")
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)


class Log:
    """New lines of a log file, as they are appended."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = ""

    def lines(self):
        try:
            with open(self.path) as f:
                f.seek(self.offset)
                data = f.read()
                self.offset = f.tell()
        except FileNotFoundError:
            return []
        data = self.partial + data
        *done, self.partial = data.split("\n")
        return done

    def wait_for(self, what, seconds, match, proc):
        found = []

        def check():
            found.extend(line for line in self.lines() if match(line))
            return found[0] if found else None

        return wait_until(what, seconds, check, proc)


class Setup:
    """The node, the controller and the daemon's configuration."""

    def __init__(self, run, accounts, enabled, sample_seconds, report_seconds):
        self.run = run
        self.node = run.path("node")
        self.port = free_port()
        t0 = time.monotonic()
        subprocess.run([sys.executable, os.path.join(REPO, "tools/demo/node.py"), "--root", self.node,
                        "--accounts", str(max(accounts, 1))], check=True, stdout=subprocess.DEVNULL)
        self.node_seconds = time.monotonic() - t0
        names = demo_node.account_names(accounts)
        limits = {"cpu_percent": 0, "memory_mb": 0, "tasks": 0, "io_mbps": 0, "iops": 0, "entry_procs": 5}
        desired = {"enabled": enabled,
                   "accounts": [{"username": n, "uid": 1001 + i, "limits": limits} for i, n in enumerate(names)]}
        with open(run.path("desired.json"), "w") as f:
            json.dump(desired, f)
        os.makedirs(run.path("state"))
        device = os.path.join(self.node, "dev", "vda")
        config = {"controllers": [f"https://127.0.0.1:{self.port}"], "node_token": "memory-bench-token",
                  "ca_file": run.path("certs", "ca.pem"),
                  "lve": {"sample_seconds": sample_seconds, "report_seconds": report_seconds,
                          "state_dir": run.path("state"), "cgroup_root": os.path.join(self.node, "cgroup"),
                          "proc_root": os.path.join(self.node, "proc")}}
        if os.path.exists(device):
            config["io_device"] = device
        with open(run.path("agent.json"), "w") as f:
            json.dump(config, f)
        os.chmod(run.path("agent.json"), 0o600)
        self.controller = None

    def start_controller(self, *extra):
        if self.controller is not None:
            self.run.stop(self.controller)
        port_file = self.run.path("port")
        with contextlib.suppress(FileNotFoundError):
            os.remove(port_file)
        self.controller = self.run.start(
            "controller", [sys.executable, os.path.join(REPO, "tools/devcontroller.py"),
                           "--listen", f"127.0.0.1:{self.port}", "--port-file", port_file,
                           "--cert-dir", self.run.path("certs"), "--desired", self.run.path("desired.json"),
                           *extra])
        wait_until("the controller", 60, lambda: os.path.exists(port_file), self.controller)

    def start_daemon(self, systemctl_noop=False):
        path = os.path.join(REPO, "tools", "systemd") + ":" + os.environ.get("PATH", "/usr/bin:/bin")
        if systemctl_noop:
            shim = self.run.path("noop-bin")
            os.makedirs(shim, exist_ok=True)
            with contextlib.suppress(FileExistsError):
                os.symlink(shutil.which("true") or "/bin/true", os.path.join(shim, "systemctl"))
            path = shim + ":" + path
        env = {"PATH": path, "LVE_STANDIN_CGROUP_ROOT": os.path.join(self.node, "cgroup"),
               "LVE_STANDIN_STATE": self.run.path("standin")}
        # The C library's tunables pass through, for trying malloc settings.
        if "GLIBC_TUNABLES" in os.environ:
            env["GLIBC_TUNABLES"] = os.environ["GLIBC_TUNABLES"]
        argv = ["/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                "mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -m 0700 /run/varnholt && exec \"$@\"",
                "sh", os.path.abspath(self.run.args.binary), "run", "-config", self.run.path("agent.json")]
        with contextlib.suppress(FileNotFoundError):
            os.remove(self.run.path("agent.log"))
        # unshare and sh exec in turn: the pid is the daemon's own.
        daemon = self.run.start("agent", argv, env=env)
        log = Log(self.run.path("agent.log"))
        log.wait_for("daemon start-up", 60, lambda line: "varnholt-lve started" in line, daemon)
        return daemon, log

    def status_file(self, daemon):
        # The daemon's private /run, seen through its own root.
        with open(f"/proc/{daemon.pid}/root/run/varnholt/lve-status.json") as f:
            return json.load(f)


def applied_count(run):
    try:
        with open(run.path("state", "lve-state.json")) as f:
            return len(json.load(f).get("applied") or {})
    except (OSError, ValueError):
        return 0


def pending_of(line):
    if "report failed" not in line:
        return None
    m = re.search(r"\bpending_windows=(\d+)", line)
    return int(m.group(1)) if m else None


def node_exporter_memory(run):
    """RSS and its parts after one scrape; None without node_exporter."""
    if not os.access(NODE_EXPORTER, os.X_OK):
        return None
    port = free_port()
    p = run.start("node_exporter", [NODE_EXPORTER, f"--web.listen-address=127.0.0.1:{port}"])
    url = f"http://127.0.0.1:{port}/metrics"
    scrape = [shutil.which("curl") or "curl", "-sf", "-o", "/dev/null", url]
    wait_until("node_exporter", 30, lambda: subprocess.run(scrape).returncode == 0, p)
    time.sleep(1)
    value = rss(p.pid), rollup(p.pid)
    run.stop(p)
    return value


def steady_rss(pid, seconds):
    samples = []
    for _ in range(int(seconds * 4)):
        samples.append(rss(pid))
        time.sleep(0.25)
    return statistics.median(samples), max(samples)


def steady_parts(pid, seconds):
    """The median of each part over the span (read ten times a second), and
    the floor and the top of the private memory: the floor is what the
    daemon keeps between its passes."""
    samples = []
    for _ in range(int(seconds * 10)):
        samples.append(rollup(pid))
        time.sleep(0.1)
    parts = {k: statistics.median(x[k] for x in samples) for k in samples[0]}
    parts["anon_floor"] = min(x["anon"] for x in samples)
    parts["anon_top"] = max(x["anon"] for x in samples)
    return parts


def memory(run, accounts, backlog):
    print(f"== memory: {accounts} active accounts")
    s = Setup(run, accounts, True, 1, run.args.report_seconds)
    print(f"node of {accounts} accounts built in {s.node_seconds:.1f} s")
    s.start_controller()

    # The limits, applied once by a systemctl that does nothing.
    daemon, log = s.start_daemon(systemctl_noop=True)
    wait_until("limits applied once", 1200, lambda: applied_count(run) >= accounts, daemon)
    run.stop(daemon)

    s.start_controller("--record-dir", run.path("reports-ok"))
    daemon, log = s.start_daemon()
    figures = steady_phase(run, s, daemon, log, accounts)
    if backlog > 0:
        backlog_phase(run, s, daemon, log, backlog, figures["exporter_rss"])
        recovery_phase(s, daemon)
    run.stop(daemon)
    return figures


def steady_phase(run, s, daemon, log, accounts):
    """Resident memory with every report taken; node_exporter's beside it."""
    def reported():
        with contextlib.suppress(OSError, ValueError, KeyError):
            return not s.status_file(daemon)["last_report_ok"].startswith("0001-")

    wait_until("a successful report", 120, reported, daemon)
    time.sleep(10)  # a few more cycles to settle
    st = s.status_file(daemon)
    if len(st.get("accounts") or {}) != accounts or st.get("last_error"):
        die(f"daemon not in the steady state: {len(st.get('accounts') or {})} accounts, "
            f"last_error {st.get('last_error')!r}")
    reapplied = sum(1 for line in log.lines() if "limits applied" in line)
    median, top = steady_rss(daemon.pid, 10)
    parts = steady_parts(daemon.pid, 10)
    peak_since_start = hwm(daemon.pid)
    mapped = mappings(daemon.pid)
    exporter, exporter_parts = node_exporter_memory(run) or (None, None)
    bodies = sorted(os.listdir(run.path("reports-ok")))
    body = body_size(run.path("reports-ok", bodies[-1])) if bodies else 0
    print(f"steady, empty backlog: RSS median {mib(median)}, max {mib(top)} over 10 s; "
          f"peak since start {mib(peak_since_start)}; report body {body / 1000:.0f} kB; "
          f"limits re-applied: {reapplied}")
    print(f"  daemon: {shown(parts)} (medians over 10 s); private from {mib(parts['anon_floor'])} "
          f"between passes to {mib(parts['anon_top'])} during them")
    print(f"  clean file pages no other process maps now, kB: {private_files(daemon.pid)}")
    alone, shared = private_clean_when_shared(daemon.pid)
    print(f"  Private_Clean {alone} kB, {shared} kB while another process maps the same files (no page of the "
          f"daemon's moved: a Private_* sum swings with what else runs; the anonymous memory does not)")
    if s.run.args.mappings:
        print(f"  resident kB by mapping: {mapped}")
    if exporter:
        print(f"node_exporter after one scrape: RSS {mib(exporter)} ({shown(exporter_parts)})")
        print(f"steady daemon / node_exporter: private {parts['anon'] / exporter_parts['anon']:.2f}, "
              f"PSS {parts['pss'] / exporter_parts['pss']:.2f}")
    else:
        print(f"node_exporter: {NODE_EXPORTER} not found")
    return {"accounts": accounts, "daemon": parts, "exporter": exporter_parts, "exporter_rss": exporter}


def summary(results):
    """Every count's figures side by side, and the daemon's private memory
    against its goals."""
    print("== memory summary (smaps_rollup, MiB)")
    for r in results:
        line = f"  at {r['accounts']} accounts: daemon {shown(r['daemon'])}"
        if r["exporter"]:
            line += f"; node_exporter {shown(r['exporter'])}"
        print(line)
    by_count = {r["accounts"]: r["daemon"]["anon"] for r in results}
    if 2000 in by_count:
        goal("private (anonymous) memory at 2000 accounts <= 6 MiB", mib(by_count[2000]),
             by_count[2000] <= 6 * MiB)
    counts = sorted(by_count)
    if len(counts) > 1:
        # What the daemon keeps per account is the floor between passes; the
        # median also holds a pass's working set as often as a pass runs,
        # which at 1 s samples and thousands of accounts is much of the time.
        floors = {r["accounts"]: r["daemon"]["anon_floor"] for r in results}
        lo, hi = counts[0], counts[-1]
        growth = (floors[hi] - floors[lo]) / (hi - lo)
        median_growth = (by_count[hi] - by_count[lo]) / (hi - lo)
        goal(f"private (anonymous) memory kept between passes, growth from {lo} to {hi} accounts "
             f"<= 1 KiB per account", f"{growth / 1024:.2f} KiB", growth <= 1024)
        print(f"private memory growth of the medians (passes included): {median_growth / 1024:.2f} KiB per account")


def backlog_phase(run, s, daemon, log, backlog, exporter):
    """The controller fails until the backlog is full; then the resident
    memory between report cycles and the peak of a cycle over it."""
    pid = daemon.pid
    s.start_controller("--status", "503")
    t0 = time.monotonic()
    shown = 0

    def full():
        nonlocal shown
        for line in log.lines():
            n = pending_of(line)
            if n is None:
                continue
            if n >= shown + 20:
                shown = n - n % 20
                print(f"  backlog {n} windows after {time.monotonic() - t0:.0f} s", flush=True)
            if n >= backlog:
                return True
        return False

    wait_until(f"a backlog of {backlog} windows", 1800, full, daemon)
    print(f"backlog full after {time.monotonic() - t0:.0f} s")
    s.start_controller("--status", "503", "--record-dir", run.path("reports-full"))
    cycle_end = lambda line: pending_of(line) is not None  # noqa: E731
    log.wait_for("a report cycle", 300, cycle_end, daemon)
    # Read at once when a cycle ends: the next one starts a second later.
    before, private = rss(pid), rollup(pid)["anon"]
    reset_hwm(pid)
    between, privates, extras, over = [], [], [], []
    for _ in range(3):
        log.wait_for("a report cycle", 300, cycle_end, daemon)
        peak, after, after_private = hwm(pid), rss(pid), rollup(pid)["anon"]
        reset_hwm(pid)
        records = sorted(os.listdir(run.path("reports-full")))
        body = body_size(run.path("reports-full", records[-1]))
        between.append(before)
        privates.append(private)
        extras.append((peak - before) / body)
        over.append(peak - before - body)
        print(f"  full report cycle: RSS before {mib(before)} (private {mib(private)}), peak {mib(peak)}, "
              f"after {mib(after)}; body {body / 1e6:.1f} MB; (peak - before) / body = {(peak - before) / body:.2f}, "
              f"peak - before - body = {mib(peak - before - body)}", flush=True)
        before, private = after, after_private
    print(f"full backlog: RSS between cycles {mib(statistics.median(between))}"
          + (f" = {statistics.median(between) / exporter:.2f} x node_exporter" if exporter else "")
          + f"; {breakdown(pid)}")
    goal("full backlog: private (anonymous) memory between cycles <= 8 MiB", mib(statistics.median(privates)),
         statistics.median(privates) <= 8 * MiB)
    goal("full report cycle: (peak - steady) / body <= 1.3, worst of 3", f"{max(extras):.2f}", max(extras) <= 1.3)
    print(f"full report cycle: peak - steady - body = {mib(max(over))} worst of 3 (a small constant)")


def recovery_phase(s, daemon):
    """The controller is back: the backlog goes out in one report, and the
    memory that held it should go back to the system."""
    s.start_controller()
    wait_until("the backlog sent", 300, lambda: not s.status_file(daemon).get("last_error"), daemon)
    time.sleep(5)
    median, _ = steady_rss(daemon.pid, 10)
    print(f"after the backlog was sent: RSS median {mib(median)} over 10 s; {breakdown(daemon.pid)}")


def body_size(record):
    """The body's length as sent, from the recorded headers (which come
    first in the record: no need to load tens of megabytes)."""
    with open(record) as f:
        head = f.read(8192)
    m = re.search(r'"content-length": "(\d+)"', head, re.IGNORECASE)
    if not m:
        die(f"{record}: no Content-Length recorded")
    return int(m.group(1))


def thread_switches(pid):
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        with contextlib.suppress(OSError, KeyError):
            out[int(tid)] = proc_status(pid, "voluntary_ctxt_switches", tid)
    return out


# Where each thread of the daemon waits, from the system call it sleeps in
# (x86_64 numbers): the main loop on its timer's condition variable, the
# signal thread in sigwait, the listener on the netlink socket.
WAITS = {202: "main loop (futex)", 128: "signal waiter (rt_sigtimedwait)", 7: "event listener (poll)",
         45: "event listener (recvfrom)", 47: "event listener (recvmsg)"}


def thread_role(pid, tid):
    try:
        with open(f"/proc/{pid}/task/{tid}/syscall") as f:
            nr = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return "running"
    role = WAITS.get(nr, f"waiting in system call {nr}")
    return role if tid != pid or nr == 202 else f"main loop ({role})"


def forks():
    """Processes created on the whole machine since boot."""
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("processes "):
                return int(line.split()[1])
    return 0


def idle(run, seconds):
    print("== idle: no accounts, default intervals (5 s samples, 60 s reports)")
    s = Setup(run, 0, False, 0, 0)
    s.start_controller()
    daemon, log = s.start_daemon()
    pid = daemon.pid
    time.sleep(3)
    print(f"resident memory after start-up: {mib(rss(pid))} (peak {mib(hwm(pid))}; {breakdown(pid)})")
    sample_s, report_s = 5, 60
    before, forks0 = thread_switches(pid), forks()
    t0 = time.monotonic()
    time.sleep(seconds)
    after, forks1 = thread_switches(pid), forks()
    span = time.monotonic() - t0
    print(f"over {span:.0f} s: {span / sample_s:.0f} sample ticks and {span / report_s:.1f} report cycles due; "
          f"{forks1 - forks0} processes created on the machine (each a fork, exec and exit event)")
    for tid in sorted(after):
        print(f"  thread {tid}, {thread_role(pid, tid)}: {after[tid] - before.get(tid, 0)} voluntary context switches")
    listener = [line for line in log.lines() if "process events unavailable" in line]
    if listener:
        print("  process events unavailable here: the listener thread waits out its 60 s back-off")
    strace = shutil.which("strace")
    if not strace:
        print("strace not found; no system call counts")
        run.stop(daemon)
        return
    out = run.path("strace.txt")
    forks0 = forks()
    p = subprocess.Popen([strace, "-f", "-c", "-p", str(pid), "-o", out], stderr=subprocess.DEVNULL)
    time.sleep(seconds)
    p.send_signal(signal.SIGINT)
    p.wait(30)
    print(f"system calls of all threads over {seconds} s (strace -f -c; "
          f"{forks() - forks0} processes created on the machine meanwhile):")
    with open(out) as f:
        for line in f:
            if line.strip():
                print("  " + line.rstrip())
    run.stop(daemon)


def main():
    ap = argparse.ArgumentParser(description="resident memory and wake-ups of the daemon")
    ap.add_argument("binary")
    ap.add_argument("what", nargs="?", default="all", choices=["memory", "idle", "all"])
    ap.add_argument("--accounts", default="500,2000,8000", help="numbers of active accounts, comma-separated")
    ap.add_argument("--backlog", type=int, default=120)
    ap.add_argument("--report-seconds", type=int, default=1, help="report interval of the memory runs")
    ap.add_argument("--backlog-accounts", type=int, default=2000,
                    help="the number of accounts at which the backlog is measured")
    ap.add_argument("--idle-seconds", type=int, default=30)
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--mappings", action="store_true", help="print the resident memory of each mapping")
    args = ap.parse_args()
    try:
        counts = [int(n) for n in args.accounts.split(",")]
    except ValueError:
        die(f"--accounts {args.accounts}: not a list of numbers")
    if os.geteuid() != 0:
        die("needs root: the daemon runs in a private mount namespace")
    if not os.access(args.binary, os.X_OK):
        die(f"{args.binary}: not an executable")
    if args.what in ("idle", "all"):
        run = Run(args)
        try:
            idle(run, args.idle_seconds)
        finally:
            run.close()
    if args.what in ("memory", "all"):
        results = []
        for n in counts:
            run = Run(args)
            try:
                results.append(memory(run, n, args.backlog if n == args.backlog_accounts else 0))
            finally:
                run.close()
        summary(results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
