#!/usr/bin/env python3
"""The soak: the real daemon for MINUTES on a generated node, with faults on
a schedule, then checks that nothing was lost.

    python3 tests/e2e/soak.py MINUTES [--accounts N] [--keep] [--seed S]
    (scripts/soak builds the program first and runs this)

The node is tools/demo/node.py (N accounts, counters moving every second,
a stray process to place); the daemon samples every second and reports
every 5 seconds to two development controllers, through the systemd
stand-in. On the schedule, scaled to the run's length:
  - outages: both controllers fail at once, each outage in one way (HTTP
    500, a hang past the exchange's time-out, a closed connection, a body
    that is not JSON); between them the first controller fails alone now and
    then, so that reports go to the second;
  - restarts: SIGTERM and SIGKILL in turn, some inside an outage;
  - the stand-in turns slow (every systemd call waits 3 s) for a while;
  - the state directory (a tmpfs of its own) fills up and empties again;
  - the controller's answer changes limits, so the daemon calls systemd.
A restart waits while the state directory is full: a window the daemon
could not write down is lost by any restart, and that is no fault.

At the end, with everything healthy again and the backlog sent:
  - every closed window reached a controller exactly once (counting only
    requests answered 200 with the desired state) and in order; a gap
    between two windows is allowed only where the daemon was down;
  - the history ("varnholt-lve history") holds the same samples as the
    windows the controllers got, window by window for four accounts (but
    those the daemon logged it could not write, the disk being full), no
    window no controller got; the history keeps the newest 360 windows
    whole, so over the whole run the 5-minute table holds what the
    controllers got, less at most the windows it could not write;
  - the daemon's private memory and open descriptors stayed flat: the
    medians of the first and the last third of the samples (every minute;
    every MINUTES*2 s in a run under half an hour) taken after the first
    quarter of the soak, while both controllers answered, the disk had room
    and the daemon's run was 10 s old.
Prints a summary and "soak: passed" or "soak: FAILED: ..." (exit 1).
Needs root (private mount namespace, tmpfs mounts).
"""

import argparse
import datetime
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402  (enters a private /run for this process and its children)
from harness import (BINARY, DEVCONTROLLER, SOURCE, STANDIN, TOKEN, limits, read, shquote, terminate,  # noqa: E402
                     wait_until, write)

NODE = os.path.join(SOURCE, "tools", "demo", "node.py")
SAMPLE_SECONDS = 1
REPORT_SECONDS = 5
KEPT_WINDOWS = 360  # the newest windows the history keeps whole
FAIL_MODES = ["500", "hang", "close", "garbage"]


def log(msg):
    print("soak [%s] %s" % (datetime.datetime.now().strftime("%H:%M:%S"), msg), flush=True)


def parse_time(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


class Controller:
    """tools/devcontroller.py answering as its mode file says."""

    def __init__(self, tmp, name, desired):
        self.dir = os.path.join(tmp, name)
        os.makedirs(self.dir)
        self.records = os.path.join(self.dir, "records")
        self.mode_file = os.path.join(self.dir, "mode")
        self.set("ok")
        port_file = os.path.join(self.dir, "port")
        self.log = open(os.path.join(self.dir, "controller.log"), "ab")
        self.proc = subprocess.Popen([sys.executable, DEVCONTROLLER, "--listen", "127.0.0.1:0", "--port-file", port_file,
                                      "--cert-dir", os.path.join(tmp, "certs"), "--desired", desired, "--record-dir",
                                      self.records, "--mode-file", self.mode_file],
                                     stdout=self.log, stderr=self.log)
        port = wait_until(name + "'s port", lambda: (read(port_file) or "").strip(), 60,
                          alive=lambda: self.proc.poll() is None)
        self.url = "https://127.0.0.1:" + port

    def set(self, mode):
        write(self.mode_file + ".tmp", mode + "\n")
        os.rename(self.mode_file + ".tmp", self.mode_file)

    def records_list(self):
        out = []
        for name in sorted(os.listdir(self.records)) if os.path.isdir(self.records) else []:
            if name.endswith(".json"):
                path = os.path.join(self.records, name)
                try:
                    with open(path) as f:
                        rec = json.load(f)
                except (OSError, ValueError):
                    continue
                rec["received"] = os.stat(path).st_mtime
                out.append(rec)
        return out

    def stop(self):
        terminate(self.proc)
        self.log.close()


class Soak:
    def __init__(self, minutes, accounts, seed, keep):
        self.seconds = int(minutes * 60)
        self.rng = random.Random(seed)
        self.keep = keep
        self.tmp = tempfile.mkdtemp(prefix="lve-soak-")
        self.state = os.path.join(self.tmp, "state")
        self.node_root = os.path.join(self.tmp, "node")
        self.standin_state = os.path.join(self.tmp, "standin")
        self.slow_file = os.path.join(self.tmp, "standin-slow")
        self.desired_path = os.path.join(self.tmp, "desired.json")
        self.accounts = accounts
        self.runs = []  # per daemon run: {"start", "stop", "how", "log"}
        self.samples = []  # (time, run, uptime, private KiB, fds, quiet)
        self.events = []  # (time, what) for the summary
        self.proc = None
        self.node = None
        self.controllers = []
        self.full = False
        self.full_since = 0.0
        self.emptied = []  # when the state directory had room again
        self.outage_until = 0.0

    # --- set-up -----------------------------------------------------------------

    def start(self):
        os.makedirs(self.state)
        # A small file system of its own: the filler can make it full.
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=48m,mode=0700", "lve-soak-state", self.state], check=True)
        self.node_log = open(os.path.join(self.tmp, "node.log"), "ab")
        self.node = subprocess.Popen([sys.executable, NODE, "--root", self.node_root, "--accounts",
                                      str(self.accounts), "--move"], stdout=self.node_log, stderr=self.node_log)
        wait_until("the node", lambda: os.path.exists(os.path.join(self.node_root, "cgroup", "cgroup.controllers")),
                   120, alive=lambda: self.node.poll() is None)
        self.names = ["alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi", "ivan", "judy"]
        self.names = [self.names[i] if i < len(self.names) else "user%02d" % (i + 1) for i in range(self.accounts)]
        self.set_desired(0)
        self.controllers = [Controller(self.tmp, "controller-a", self.desired_path),
                            Controller(self.tmp, "controller-b", self.desired_path)]
        self.config = os.path.join(self.tmp, "agent.json")
        write(self.config, json.dumps({
            "controllers": [c.url for c in self.controllers], "node_token": TOKEN,
            "ca_file": os.path.join(self.tmp, "certs", "ca.pem"),
            "lve": {"sample_seconds": SAMPLE_SECONDS, "report_seconds": REPORT_SECONDS, "state_dir": self.state,
                    "cgroup_root": os.path.join(self.node_root, "cgroup"),
                    "proc_root": os.path.join(self.node_root, "proc")}}))

    def set_desired(self, generation):
        """Limits that change with each generation: the daemon applies them."""
        accounts = []
        for i, name in enumerate(self.names):
            cpu = 50 + 10 * ((i + generation) % 5)
            accounts.append({"username": name, "uid": 1001 + i,
                             "limits": limits(cpu=cpu, mem=512, tasks=100, ep=10)})
        write(self.desired_path + ".tmp", json.dumps({"enabled": True, "accounts": accounts,
                                                      "report_seconds": REPORT_SECONDS}))
        os.rename(self.desired_path + ".tmp", self.desired_path)

    def run_daemon(self):
        setup = "mount -t tmpfs -o mode=0755 lve-soak-run /run && mkdir -m 0700 /run/varnholt"
        argv = ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-ec", setup + ' && exec "$@"', "sh",
                BINARY, "run", "-config", self.config]
        env = dict(os.environ, PATH=STANDIN + ":" + os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
                   LVE_STANDIN_CGROUP_ROOT=os.path.join(self.node_root, "cgroup"),
                   LVE_STANDIN_STATE=self.standin_state, LVE_STANDIN_SLOW_FILE=self.slow_file)
        for k in ("LVE_STANDIN_FAIL", "LVE_STANDIN_HANG", "LVE_STANDIN_LOG"):
            env.pop(k, None)
        path = os.path.join(self.tmp, "agent-%02d.log" % (len(self.runs) + 1))
        with open(path, "wb") as f:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=f, stderr=f, env=env)
        self.runs.append({"start": time.time(), "stop": None, "how": None, "log": path, "pid": self.proc.pid})

    def stop_daemon(self, sig):
        run = self.runs[-1]
        run["how"] = "SIGTERM" if sig == signal.SIGTERM else "SIGKILL"
        run["stop"] = time.time()
        self.proc.send_signal(sig)
        try:
            self.proc.wait(60)
        except subprocess.TimeoutExpired:
            run["how"] += " (no exit in 60 s: SIGKILL)"
            self.proc.kill()
            self.proc.wait()
        run["rc"] = self.proc.returncode

    # --- faults -----------------------------------------------------------------

    def fill(self):
        filler = os.path.join(self.state, "soak-filler")
        with open(filler, "wb") as f:
            try:
                while True:
                    f.write(b"\0" * (1 << 20))
                    f.flush()
            except OSError:
                pass
        self.full, self.full_since = True, time.time()

    def empty(self):
        try:
            os.remove(os.path.join(self.state, "soak-filler"))
        except OSError:
            pass
        if self.full:
            self.emptied.append(time.time())
        self.full = False

    def schedule(self):
        """(second, action, argument) from the start, sorted."""
        d = self.seconds
        plan = []
        restart_every = max(30, d // 11)
        for k, t in enumerate(range(restart_every, d - 20, restart_every)):
            plan.append((t + self.rng.uniform(-3, 3), "restart", signal.SIGKILL if k % 2 else signal.SIGTERM))
        outage_every = max(45, d // 7)
        for k, t in enumerate(range(outage_every // 2, d - 40, outage_every)):
            length = min(90, max(20, outage_every // 2))
            mode = FAIL_MODES[k % len(FAIL_MODES)]
            plan.append((t, "outage", mode))
            plan.append((t + length, "recover", None))
            # Every other outage holds a restart.
            if k % 2 == 1:
                plan.append((t + length / 2, "restart", signal.SIGKILL if k % 4 == 1 else signal.SIGTERM))
            # The first controller alone, between outages.
            lone = t + length + (outage_every - length) / 2
            if lone + 15 < d - 30:
                plan.append((lone, "lone", FAIL_MODES[(k + 1) % len(FAIL_MODES)]))
                plan.append((lone + 12, "recover", None))
        slow_every = max(60, d // 5)
        for t in range(slow_every // 3, d - 30, slow_every):
            plan.append((t, "slow", 3))
            plan.append((t + min(40, slow_every // 3), "slow", 0))
        fill_every = max(70, d // 4)
        for t in range(fill_every // 2 + 7, d - 30, fill_every):
            plan.append((t, "fill", None))
            plan.append((t + min(30, fill_every // 3), "empty", None))
        for t in range(40, d - 20, 40):
            plan.append((t, "desired", t // 40))
        return sorted(plan, key=lambda p: p[0])

    def act(self, action, arg, now):
        a, b = self.controllers
        if action == "restart":
            if self.full:
                return False  # later: see the module's comment
            self.stop_daemon(arg)
            self.run_daemon()
            self.events.append((now, "restart %s" % ("SIGTERM" if arg == signal.SIGTERM else "SIGKILL")))
        elif action == "outage":
            a.set(arg)
            b.set(arg)
            self.events.append((now, "outage " + arg))
        elif action == "lone":
            a.set(arg)
            self.events.append((now, "first controller alone " + arg))
        elif action == "recover":
            a.set("ok")
            b.set("ok")
            self.events.append((now, "controllers recovered"))
        elif action == "slow":
            write(self.slow_file, str(arg))
            self.events.append((now, "stand-in slow %ss" % arg))
        elif action == "fill":
            self.fill()
            self.events.append((now, "state_dir full"))
        elif action == "empty":
            self.empty()
            self.events.append((now, "state_dir emptied"))
        elif action == "desired":
            self.set_desired(arg)
        return True

    # --- measuring --------------------------------------------------------------

    def sample(self, now):
        pid = self.proc.pid
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
            private = sum(int(fields[k].split()[0]) for k in ("Private_Clean", "Private_Dirty"))
            fds = len(os.listdir("/proc/%d/fd" % pid))
        except (OSError, KeyError, ValueError):
            return
        uptime = now - self.runs[-1]["start"]
        healthy = all(read(c.mode_file).strip() == "ok" for c in self.controllers)
        quiet = healthy and not self.full and uptime >= 10
        self.samples.append((now, len(self.runs), uptime, private, fds, quiet))

    # --- the run ----------------------------------------------------------------

    def run(self):
        self.start()
        self.run_daemon()
        t0 = time.time()
        plan = self.schedule()
        # Every minute in a long run; a short one (with restarts every half
        # minute) samples more often, for enough samples between restarts.
        every = 60 if self.seconds >= 1800 else max(5, self.seconds // 30)
        next_sample = t0 + every
        log("%d accounts, samples every %d s, reports every %d s, %d s; %d scheduled actions; tmp %s" %
            (self.accounts, SAMPLE_SECONDS, REPORT_SECONDS, self.seconds, len(plan), self.tmp))
        while time.time() - t0 < self.seconds:
            now = time.time()
            while plan and plan[0][0] <= now - t0:
                at, action, arg = plan.pop(0)
                if not self.act(action, arg, now):
                    plan.append((at + 5, action, arg))  # put off while the disk is full
                    plan.sort(key=lambda p: p[0])
                    break
            if now >= next_sample:
                self.sample(now)
                next_sample += every
            if self.proc.poll() is not None:
                self.events.append((now, "the daemon ended by itself (status %s)" % self.proc.returncode))
                self.runs[-1].update(stop=now, how="ended by itself", rc=self.proc.returncode)
                self.run_daemon()
            time.sleep(0.2)
        return self.finish()

    def finish(self):
        for c in self.controllers:
            c.set("ok")
        write(self.slow_file, "0")
        self.empty()
        # The backlog goes out: wait until a window that closed after now
        # has reached a controller.
        after = time.time()

        def caught_up():
            return any(w["end"] >= after for w in self.delivered())
        try:
            wait_until("the backlog to be sent", caught_up, 240, interval=1, alive=lambda: self.proc.poll() is None)
        except AssertionError as e:
            log(str(e))
        time.sleep(REPORT_SECONDS + 1)
        self.stop_daemon(signal.SIGTERM)
        self.stopped = time.time()
        for c in self.controllers:
            c.stop()
        self.node.terminate()
        self.node.wait()
        return self.check()

    # --- checks -----------------------------------------------------------------

    def delivered(self):
        """Windows in requests answered 200 with the desired state, in the
        order they were received: {"start", "end", "samples", "controller"}."""
        out = []
        for c in self.controllers:
            for rec in c.records_list():
                if rec.get("mode") != "ok" or not isinstance(rec.get("body"), dict):
                    continue
                for w in rec["body"].get("windows") or []:
                    samples = {name: s.get("samples", 0) for name, s in (w.get("accounts") or {}).items()}
                    out.append({"start": parse_time(w["start"]), "end": parse_time(w["end"]),
                                "key": w["start"] + " to " + w["end"], "samples": samples,
                                "received": rec["received"], "controller": c.url})
        out.sort(key=lambda w: w["received"])
        return out

    def down_between(self, a, b):
        """Whether the daemon was stopped at some time in [a, b]."""
        return any(r["stop"] is not None and a - 1 <= r["stop"] <= b + 1 for r in self.runs)

    def check(self):
        problems = []
        windows = self.delivered()
        seen = {}
        for w in windows:
            seen.setdefault(w["key"], []).append(w)
        dups = {k: v for k, v in seen.items() if len(v) > 1}
        for k, v in sorted(dups.items())[:5]:
            problems.append("window %s reached a controller %d times (%s)" %
                            (k, len(v), ", ".join("%.1f" % x["received"] for x in v)))
        if len(dups) > 5:
            problems.append("... %d windows duplicated in all" % len(dups))
        unique = [w for w in windows if seen[w["key"]][0] is w]
        order = [(a, b) for a, b in zip(unique, unique[1:]) if b["start"] < a["start"]]
        for a, b in order[:5]:
            problems.append("window %s reached a controller after %s" % (b["key"], a["key"]))
        ordered = sorted(unique, key=lambda w: w["start"])
        gaps = []
        for a, b in zip(ordered, ordered[1:]):
            if b["start"] - a["end"] > 0.5 and not self.down_between(a["end"], b["start"]):
                gaps.append((a, b))
        for a, b in gaps[:5]:
            problems.append("no window from %s to %s, and the daemon ran all along (lost)" %
                            (datetime.datetime.fromtimestamp(a["end"]).isoformat(),
                             datetime.datetime.fromtimestamp(b["start"]).isoformat()))
        overlaps = [(a, b) for a, b in zip(ordered, ordered[1:]) if b["start"] < a["end"] - 0.001]
        for a, b in overlaps[:5]:
            problems.append("windows %s and %s overlap" % (a["key"], b["key"]))
        problems += self.check_history(unique)
        problems += self.check_flat()
        self.summary(windows, unique, problems)
        if not self.keep and not problems:
            self.cleanup()
        else:
            # The state directory's tmpfs is this process's: a copy stays.
            subprocess.run(["cp", "-a", self.state, os.path.join(self.tmp, "state-kept")], check=False)
            log("kept " + self.tmp)
        return 0 if not problems else 1

    def unwritten_at(self):
        """When the daemon logged that it could not write a window's history
        (a full state directory)."""
        out = []
        for run in self.runs:
            for line in (read(run["log"]) or "").splitlines():
                if 'msg="history not written"' in line and line.startswith("time="):
                    out.append(parse_time(line.split(" ", 1)[0][len("time="):]))
        return out

    def excused(self, w, unwritten, ends):
        """A window closed from the first "history not written" of a streak
        (it is said once) until the state directory had room again. The
        streak starts with the window that closed last before the line: the
        line follows the failed write, which can take seconds on a full disk
        (a restarted daemon opens its history there first), and a window's
        end is whole seconds while the line's time is not."""
        for u in unwritten:
            room = min([e for e in self.emptied if e >= u] or [time.time()])
            first = min([e for e in ends if e <= u][-1:] + [u - 1])
            if first <= w["end"] <= room + REPORT_SECONDS:
                return True
        return False

    def check_history(self, windows):
        """The history's windows against those the controllers got, account
        by account: the same samples in each, but for a window whose history
        the daemon said it could not write; no window in the history that no
        controller got. The history keeps the newest KEPT_WINDOWS windows
        whole, so in a longer run the older ones are checked through the
        5-minute table: its total is what the controllers got, less at most
        the windows whose history could not be written."""
        if not windows:
            return ["no window reached a controller"]
        first = min(w["start"] for w in windows)
        unwritten = self.unwritten_at()
        ends = sorted(w["end"] for w in windows)
        # A margin below the history's count: windows written and never
        # delivered (a SIGKILL between the two) count in the history's.
        kept_from = sorted(w["start"] for w in windows)[-(KEPT_WINDOWS - 10):][0]
        self.unwritten = set()
        problems = []
        checked = 0
        fine_since = "%ds" % int(time.time() - first)
        coarse_since = "%ds" % (int(time.time() - first) + 420)
        for name in self.names[:3] + self.names[-1:]:
            docs = []
            for since, res in ((fine_since, "window"), (coarse_since, "5m")):
                r = subprocess.run([BINARY, "history", name, "-config", self.config, "-since", since, "-res", res,
                                    "-json"], capture_output=True, text=True, timeout=60)
                write(os.path.join(self.tmp, "history-%s-%s.json" % (name, res)), r.stdout)
                try:
                    docs.append(json.loads(r.stdout) if r.returncode == 0 else None)
                except ValueError:
                    docs.append(None)
                if docs[-1] is None:
                    problems.append("history %s -since %s -res %s: exit %d: %s" %
                                    (name, since, res, r.returncode, (r.stderr or r.stdout).strip()[:200]))
            if None in docs:
                continue
            fine, coarse = docs
            checked += 1
            lo, hi = parse_time(fine["since"]), parse_time(fine["until"])
            held = {parse_time(row["time"]): int(row.get("samples", 0)) for row in fine["rows"]}
            mine = [w for w in windows if name in w["samples"]]
            got = {float(int(w["start"])): w for w in mine if lo <= int(w["start"]) < hi and w["start"] >= kept_from}
            for t, w in sorted(got.items()):
                if held.get(t) == w["samples"][name]:
                    continue
                if t not in held and self.excused(w, unwritten, ends):
                    self.unwritten.add(w["key"])
                    continue
                problems.append("history of %s: window %s holds %s samples, the controller got %d (%s)" %
                                (name, w["key"], held.get(t, "no"), w["samples"][name], self.during(w)))
            for t in sorted(t for t in set(held) - set(got) if t >= kept_from):
                problems.append("history of %s holds the window from %s (%d samples) that no controller got" %
                                (name, datetime.datetime.fromtimestamp(t).isoformat(), held[t]))
            coarse_total = sum(int(row.get("samples", 0)) for row in coarse["rows"])
            delivered = sum(w["samples"][name] for w in mine)
            excusable = sum(w["samples"][name] for w in mine if self.excused(w, unwritten, ends))
            if not delivered - excusable <= coarse_total <= delivered:
                problems.append("history of %s: %d samples at %s resolution (-since %s); the controllers got %d, "
                                "%d of them in windows whose history could not be written" %
                                (name, coarse_total, coarse.get("resolution"), coarse_since, delivered, excusable))
        self.history_checked = checked
        return problems[:12]

    def during(self, w):
        """What went on while window w was open or just after it closed."""
        what = [text for t, text in self.events if w["start"] - 1 <= t <= w["end"] + REPORT_SECONDS]
        return "; ".join(what) or "nothing scheduled"

    def check_flat(self):
        # After the first quarter: the history's cache fills as its file
        # grows (a few MiB), in every run that opens it.
        warm = self.runs[0]["start"] + self.seconds / 4
        quiet = [s for s in self.samples if s[5] and s[0] >= warm]
        self.flat = None
        if len(quiet) < 3:
            return []  # said in the summary: too few quiet samples to judge
        # Medians of the first and the last third: a leak moves the whole of
        # the late samples, a report in flight only one of them.
        third = max(1, len(quiet) // 3)
        median = lambda v: sorted(v)[len(v) // 2]
        early, late = median([s[3] for s in quiet[:third]]), median([s[3] for s in quiet[-third:]])
        fds_early, fds_late = median([s[4] for s in quiet[:third]]), median([s[4] for s in quiet[-third:]])
        self.flat = (early, late, fds_early, fds_late, len(quiet))
        problems = []
        if late - early > max(4096, early // 5):
            problems.append("private memory grew from %d KiB to %d KiB (medians)" % (early, late))
        if fds_late - fds_early > 2:
            problems.append("open descriptors went from %d to %d (medians)" % (fds_early, fds_late))
        return problems

    def summary(self, windows, unique, problems):
        kinds = {}
        for _, what in self.events:
            key = " ".join(what.split(" ")[:2])
            kinds[key] = kinds.get(key, 0) + 1
        restarts = sum(v for k, v in kinds.items() if k.startswith("restart"))
        outages = sum(v for k, v in kinds.items() if k.startswith("outage"))
        print("soak: %d s, %d daemon runs (%d restarts), %d outages; events: %s" %
              (self.seconds, len(self.runs), restarts, outages,
               ", ".join("%s %d" % (k, v) for k, v in sorted(kinds.items()))))
        span = (max(w["end"] for w in unique) - min(w["start"] for w in unique)) if unique else 0
        print("soak: %d windows reached a controller (%d distinct, %.0f s covered), %d duplicated" %
              (len(windows), len(unique), span, len(windows) - len(unique)))
        print("soak: history checked for %d accounts; %d windows are not in it, the daemon having logged "
              "\"history not written\" as it closed them (the state directory was full)" %
              (getattr(self, "history_checked", 0), len(getattr(self, "unwritten", []))))
        if self.flat:
            early, late, fds_early, fds_late, n = self.flat
            print("soak: private memory %d KiB early, %d KiB late; open descriptors %d early, %d late "
                  "(medians of the first and last third of %d samples taken while all was healthy)" %
                  (early, late, fds_early, fds_late, n))
        else:
            print("soak: too few quiet samples (%d) to judge memory and descriptors" % len(self.samples))
        for t, run, up, priv, fds, quiet in self.samples:
            print("  sample run %d up %4.0f s: private %6d KiB, %3d fds%s" % (run, up, priv, fds,
                                                                             "" if quiet else " (not counted)"))
        if problems:
            print("soak: FAILED: " + "; ".join(problems))
        else:
            print("soak: passed")

    def cleanup(self):
        subprocess.run(["umount", self.state], check=False)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def abort(self):
        for c in self.controllers:
            c.stop()
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.node is not None and self.node.poll() is None:
            self.node.terminate()
            self.node.wait()


def main():
    ap = argparse.ArgumentParser(description="soak of the daemon with faults on a schedule")
    ap.add_argument("minutes", type=float)
    ap.add_argument("--accounts", type=int, default=200)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--keep", action="store_true", help="keep the scratch directory")
    args = ap.parse_args()
    reason = harness.missing_basics()
    if reason:
        sys.exit("soak: " + reason)
    if args.minutes < 2:
        sys.exit("soak: at least 2 minutes")
    soak = Soak(args.minutes, args.accounts, args.seed, args.keep)
    try:
        return soak.run()
    except BaseException:
        soak.abort()
        log("kept " + soak.tmp)
        raise


if __name__ == "__main__":
    sys.exit(main())
