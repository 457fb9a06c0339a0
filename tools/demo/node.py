#!/usr/bin/env python3
"""A simulated hosting node for the demo and the tools tests.

  node.py --root DIR --accounts N [--move] [--seed S]

Writes DIR/cgroup, a look-alike of the cgroup v2 hierarchy (user.slice with
one slice per account holding the counters the agent reads and a session
scope with the account's processes), DIR/proc, a look-alike of procfs
(PID/stat, PID/status, PID/cgroup, PID/cmdline) and, when allowed, DIR/dev/vda,
a block device node 254:0 to use as the agent's io_device. Accounts are
alice (1001), bob (1002), carol (1003), then dave, erin, ...

With --move it keeps running until SIGTERM: every second the counters advance
within the limits found in the slices' cpu.max, memory.max, pids.max and
io.max (so limits set through the systemd stand-in take effect). An event
counter (memory.events, pids.events) moves only when demand reaches the
limit, and usage then stays at the limit for HOLD seconds, longer than the
demo agent's sample interval: the sample that sees the counter move sees the
usage at the limit too, as on a real node under pressure. Process
moves written into any cgroup.procs are reflected in proc/PID/cgroup as the
kernel would. It then also starts one real helper process that poses as a
php-fpm worker of bob (or the first account) left in system.slice, so that the
agent's placement has a live stray to move.
"""

import argparse
import os
import random
import signal
import stat
import subprocess
import sys
import threading

NAMES = ["alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi", "ivan", "judy"]
DEVICE = (254, 0)
CONTROLLERS = "cpuset cpu io memory hugetlb pids rdma misc\n"
MiB = 1 << 20
# Seconds usage stays at a limit once demand reached it: more than the demo
# agent's sample_seconds (2) plus a step's jitter.
HOLD = 4

# Processes outside user.slice: (pid, comm, ppid, uid, cgroup, threads).
SYSTEM = [
    (1, "systemd", 0, 0, "/init.scope", 1),
    (2, "kthreadd", 0, 0, "/", 1),
    (612, "nginx", 1, 0, "/system.slice/nginx.service", 1),
    (613, "nginx", 612, 993, "/system.slice/nginx.service", 1),
    (614, "nginx", 612, 993, "/system.slice/nginx.service", 1),
    (650, "php-fpm", 1, 0, "/system.slice/php-fpm.service", 1),
    (700, "sshd", 1, 0, "/system.slice/sshd.service", 1),
]

# Per account: demand ranges and the processes of its session scope as
# (comm, parent) with parent an index into the list or an absolute pid.
PROFILES = {
    "alice": {"cpu": (60, 135), "mem": (380, 40), "mem_spike": 600, "tasks": (40, 4), "task_spike": 120,
              "spike_every": 15, "io": (2_500_000, 1_200_000), "iops": (180, 90),
              "procs": [("sshd", 700), ("bash", 0), ("php-fpm", 1)] + [("php-fpm", 2)] * 4},
    "bob": {"cpu": (20, 75), "mem": (200, 30), "mem_spike": 270, "tasks": (12, 2), "task_spike": 0,
            "spike_every": 20, "io": (400_000, 250_000), "iops": (40, 25),
            "procs": [("sshd", 700), ("bash", 0), ("lsphp", 1), ("lsphp", 2), ("lsphp", 2), ("php-cgi", 2)]},
    "carol": {"cpu": (3, 15), "mem": (90, 10), "mem_spike": 0, "tasks": (5, 1), "task_spike": 0,
              "spike_every": 0, "io": (50_000, 20_000), "iops": (6, 3),
              "procs": [("sshd", 700), ("bash", 0), ("vim", 1), ("php-fpm", 650)]},
}


def account_names(n):
    return [NAMES[i] if i < len(NAMES) else f"user{i + 1:02d}" for i in range(n)]


def generic_profile(rng):
    workers = rng.randint(1, 3)
    return {"cpu": (1, rng.randint(10, 40)), "mem": (rng.randint(60, 200), 15), "mem_spike": 0,
            "tasks": (rng.randint(4, 12), 1), "task_spike": 0, "spike_every": 0,
            "io": (rng.randint(10_000, 300_000), rng.randint(5_000, 100_000)), "iops": (10, 5),
            "procs": [("sshd", 700), ("bash", 0), ("php-fpm", 1)] + [("php-fpm", 2)] * workers}


def write(path, text):
    """Whole-file replacement, so that a reader never sees half a file."""
    tmp = os.path.join(os.path.dirname(path), "." + os.path.basename(path) + ".tmp")
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def stat_line(pid, comm, ppid, threads, start):
    """A /proc/PID/stat line with all 52 fields, values of a sleeping process."""
    rest = ["S", ppid, pid, pid, 0, -1, 4194560, 1520 + pid % 97, 0, 3, 0, 40 + pid % 13, 12, 0, 0,
            20, 0, threads, 0, start, 312_000_000 + pid * 4096, 6000 + pid % 500, 18446744073709551615,
            1, 1, 0, 0, 0, 0, 0, 4096, 134234626, 0, 0, 0, 17, pid % 2, 0, 0, 0, 0, 0,
            0, 0, 0, 0, 0, 0, 0, 0]
    return f"{pid} ({comm}) " + " ".join(str(v) for v in rest) + "\n"


def status_text(pid, comm, ppid, uid, threads):
    return (f"Name:\t{comm}\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t{pid}\nNgid:\t0\nPid:\t{pid}\n"
            f"PPid:\t{ppid}\nTracerPid:\t0\nUid:\t{uid}\t{uid}\t{uid}\t{uid}\n"
            f"Gid:\t{uid}\t{uid}\t{uid}\t{uid}\nFDSize:\t64\nGroups:\t{uid} \nVmRSS:\t  24576 kB\n"
            f"Threads:\t{threads}\n")


class Node:
    """The simulated node. Fixed after construction: root, accounts and the
    process table; step() changes counters and cgroup membership."""

    def __init__(self, root, accounts, seed=1, stray_pid=None):
        self.root = root
        self.cgroup = os.path.join(root, "cgroup")
        self.proc = os.path.join(root, "proc")
        self.rng = random.Random(seed)
        self.tick = 0
        self.accounts = []
        self.procs = {}       # pid -> (comm, ppid, uid, threads)
        self.member = {}      # pid -> cgroup path, "/..." as in proc/PID/cgroup
        for pid, comm, ppid, uid, cg, threads in SYSTEM:
            self._add_proc(pid, comm, ppid, uid, cg, threads)
        for i, name in enumerate(account_names(accounts)):
            self._add_account(i, name)
        if stray_pid and self.accounts:
            acct = next((a for a in self.accounts if a["name"] == "bob"), self.accounts[0])
            self._add_proc(stray_pid, "php-fpm", 650, acct["uid"], "/system.slice/php-fpm.service", 1)

    def _add_proc(self, pid, comm, ppid, uid, cgroup, threads=1):
        self.procs[pid] = (comm, ppid, uid, threads)
        self.member[pid] = cgroup

    def _add_account(self, i, name):
        uid = 1001 + i
        profile = PROFILES.get(name) or generic_profile(self.rng)
        acct = {"name": name, "uid": uid, "profile": profile,
                "slice": f"/user.slice/user-{uid}.slice", "held": {"mem": 0, "tasks": 0},
                "c": {"usage_usec": 3_600_000_000 * (3 - i % 3), "nr_periods": 0, "nr_throttled": 0,
                      "throttled_usec": 0, "mem": profile["mem"][0] * MiB, "mem_max": 0, "oom": 0,
                      "oom_kill": 0, "tasks": profile["tasks"][0], "pids_max": 0,
                      "rbytes": 7_000_000_000 + i, "wbytes": 2_000_000_000 + i, "rios": 900_000, "wios": 300_000}}
        scope = f"{acct['slice']}/session-{i + 1}.scope"
        base = 3000 + 100 * i
        for k, (comm, parent) in enumerate(profile["procs"]):
            ppid = base + parent if parent < len(profile["procs"]) else parent
            self._add_proc(base + k, comm, ppid, uid, scope)
        self.accounts.append(acct)

    # --- building -----------------------------------------------------------

    def build(self):
        os.makedirs(self.proc, exist_ok=True)
        for pid in self.procs:
            self._write_proc(pid)
        for acct in self.accounts:
            self._build_slice(acct)
        for d in set(self.member.values()):
            os.makedirs(self.cgroup + d, exist_ok=True)
            if d.endswith((".scope", ".service")):
                write(self.cgroup + d + "/cgroup.events", "populated 1\nfrozen 0\n")
        for d in ("", "/user.slice", "/system.slice"):
            write(self.cgroup + d + "/cgroup.subtree_control", "cpu io memory pids\n")
            if d:
                write(self.cgroup + d + "/cgroup.controllers", "cpu io memory pids\n")
        self._write_procs_files()
        self._make_device()
        # Last: the agent takes cgroup.controllers as the sign of a cgroup v2 mount.
        write(os.path.join(self.cgroup, "cgroup.controllers"), CONTROLLERS)

    def _build_slice(self, acct):
        d = self.cgroup + acct["slice"]
        os.makedirs(d, exist_ok=True)
        for name, text in (("cgroup.controllers", "cpu io memory pids\n"), ("cgroup.subtree_control", ""),
                           ("cgroup.events", "populated 1\nfrozen 0\n"), ("cpu.max", "max 100000\n"),
                           ("cpu.weight", "100\n"), ("memory.max", "max\n"), ("memory.high", "max\n"),
                           ("pids.max", "max\n"), ("io.max", "")):
            write(os.path.join(d, name), text)
        self._write_counters(acct)

    def _write_proc(self, pid):
        comm, ppid, uid, threads = self.procs[pid]
        d = os.path.join(self.proc, str(pid))
        os.makedirs(d, exist_ok=True)
        write(os.path.join(d, "stat"), stat_line(pid, comm, ppid, threads, 1200 + pid))
        write(os.path.join(d, "status"), status_text(pid, comm, ppid, uid, threads))
        write(os.path.join(d, "cgroup"), f"0::{self.member[pid]}\n")
        cmd = f"php-fpm: pool {uid}" if comm == "php-fpm" else comm
        write(os.path.join(d, "cmdline"), cmd + "\0")

    def _make_device(self):
        dev = os.path.join(self.root, "dev", "vda")
        os.makedirs(os.path.dirname(dev), exist_ok=True)
        try:
            if not os.path.exists(dev):
                os.mknod(dev, stat.S_IFBLK | 0o600, os.makedev(*DEVICE))
        except OSError as e:
            print(f"node: no block device node ({e.strerror}); IO limits unavailable", file=sys.stderr)

    # --- cgroup membership ------------------------------------------------------

    def _cgroup_dirs(self):
        for dirpath, dirnames, _ in os.walk(self.cgroup):
            dirnames.sort()
            yield "/" + os.path.relpath(dirpath, self.cgroup) if dirpath != self.cgroup else "/"

    def _listed(self, rel):
        text = read(os.path.join(self.cgroup + rel.rstrip("/"), "cgroup.procs"))
        return [int(t) for t in text.split() if t.isdigit()]

    def reconcile(self):
        """Takes a pid written into another group's cgroup.procs (by the
        agent or the stand-in) as moved there, then rewrites every
        cgroup.procs from the membership, as the kernel shows it."""
        moved = []
        for rel in self._cgroup_dirs():
            for pid in self._listed(rel):
                if pid in self.member and self.member[pid] != rel and pid not in moved:
                    self.member[pid] = rel
                    moved.append(pid)
        for pid in moved:
            self._write_proc(pid)
        self._write_procs_files()
        return moved

    def _write_procs_files(self):
        for rel in self._cgroup_dirs():
            pids = sorted(p for p, cg in self.member.items() if cg == rel)
            text = "".join(f"{p}\n" for p in pids)
            path = os.path.join(self.cgroup + rel.rstrip("/"), "cgroup.procs")
            if read(path) != text or not os.path.exists(path):
                write(path, text)

    # --- counters ---------------------------------------------------------------

    def _limit(self, acct, name):
        """A limit in force, or None for max (or an unreadable file)."""
        text = read(os.path.join(self.cgroup + acct["slice"], name)).split()
        if name == "cpu.max":
            return int(text[0]) / int(text[1]) * 100 if len(text) == 2 and text[0] != "max" else None
        return int(text[0]) if text and text[0].isdigit() else None

    def _io_limits(self, acct):
        dev = "%d:%d" % DEVICE
        for line in read(os.path.join(self.cgroup + acct["slice"], "io.max")).splitlines():
            f = line.split()
            if f and f[0] == dev:
                return {k: int(v) for k, v in (x.split("=", 1) for x in f[1:] if "=" in x) if v.isdigit()}
        return {}

    def step(self, dt=1.0):
        self.tick += 1
        for acct in self.accounts:
            self._advance(acct, dt)
            self._write_counters(acct)
        return self.reconcile()

    def _spiking(self, p):
        return p["spike_every"] and self.tick % p["spike_every"] == 0

    def _advance(self, acct, dt):
        p, c, rng = acct["profile"], acct["c"], self.rng
        demand = rng.uniform(*p["cpu"])
        quota = self._limit(acct, "cpu.max")
        used = min(demand, quota) if quota else demand
        c["usage_usec"] += int(used * 10_000 * dt)
        c["nr_periods"] += int(10 * dt)
        if quota and demand > quota:
            c["nr_throttled"] += max(1, round(10 * dt * (demand - quota) / demand))
            c["throttled_usec"] += int((demand - quota) * 10_000 * dt)

        want = (p["mem_spike"] if self._spiking(p) else p["mem"][0] + rng.uniform(-1, 1) * p["mem"][1]) * MiB
        limit, held = self._limit(acct, "memory.max"), acct["held"]
        if limit and want > limit:
            c["mem_max"] += 1
            if want > limit * 1.1:
                c["oom"] += 1
                c["oom_kill"] += 1
            held["mem"] = HOLD
        if limit and held["mem"] > 0:
            held["mem"] -= 1
            want = limit - rng.randint(1, 64) * 4096
        c["mem"] = int(want) - int(want) % 4096

        tasks = p["task_spike"] if p["task_spike"] and self._spiking(p) else \
            p["tasks"][0] + rng.randint(-p["tasks"][1], p["tasks"][1])
        tlimit = self._limit(acct, "pids.max")
        if tlimit and tasks > tlimit:
            c["pids_max"] += tasks - tlimit
            held["tasks"] = HOLD
        if tlimit and held["tasks"] > 0:
            held["tasks"] -= 1
            tasks = tlimit
        c["tasks"] = max(1, tasks)

        io = self._io_limits(acct)
        rates = {"rbytes": p["io"][0], "wbytes": p["io"][1], "rios": p["iops"][0], "wios": p["iops"][1]}
        for key, lim in (("rbytes", "rbps"), ("wbytes", "wbps"), ("rios", "riops"), ("wios", "wiops")):
            rate = rates[key] * rng.uniform(0.5, 1.5)
            c[key] += int(min(rate, io[lim]) * dt if lim in io else rate * dt)

    def _write_counters(self, acct):
        d, c = self.cgroup + acct["slice"], acct["c"]
        user = c["usage_usec"] * 7 // 10
        write(os.path.join(d, "cpu.stat"),
              f"usage_usec {c['usage_usec']}\nuser_usec {user}\nsystem_usec {c['usage_usec'] - user}\n"
              f"nr_periods {c['nr_periods']}\nnr_throttled {c['nr_throttled']}\n"
              f"throttled_usec {c['throttled_usec']}\nnr_bursts 0\nburst_usec 0\n")
        write(os.path.join(d, "memory.current"), f"{c['mem']}\n")
        write(os.path.join(d, "memory.events"),
              f"low 0\nhigh 0\nmax {c['mem_max']}\noom {c['oom']}\noom_kill {c['oom_kill']}\n"
              "oom_group_kill 0\n")
        write(os.path.join(d, "pids.current"), f"{c['tasks']}\n")
        write(os.path.join(d, "pids.events"), f"max {c['pids_max']}\n")
        write(os.path.join(d, "io.stat"),
              "%d:%d rbytes=%d wbytes=%d rios=%d wios=%d dbytes=0 dios=0\n"
              % (*DEVICE, c["rbytes"], c["wbytes"], c["rios"], c["wios"]))


def start_helper():
    """A real process that stays as long as the generator (and no longer:
    it gets SIGTERM when its parent dies)."""
    def die_with_parent():
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG

    return subprocess.Popen(["sleep", "86400"], preexec_fn=die_with_parent)


def main(argv=None):
    ap = argparse.ArgumentParser(description="simulated hosting node for the demo")
    ap.add_argument("--root", required=True)
    ap.add_argument("--accounts", type=int, default=3)
    ap.add_argument("--move", action="store_true", help="keep running and advance the counters every second")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args(argv)
    if args.accounts < 1:
        ap.error("--accounts must be at least 1")
    helper = start_helper() if args.move else None
    try:
        node = Node(args.root, args.accounts, args.seed, helper.pid if helper else None)
        node.build()
        names = ", ".join(f"{a['name']} ({a['uid']})" for a in node.accounts)
        print(f"node: {names} under {args.root}", flush=True)
        if args.move:
            stop = threading.Event()
            for sig in (signal.SIGTERM, signal.SIGINT):
                signal.signal(sig, lambda *_: stop.set())
            while not stop.wait(1.0):
                for pid in node.step():
                    print(f"node: pid {pid} moved to {node.member[pid]}", flush=True)
    finally:
        if helper:
            helper.kill()
            helper.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
