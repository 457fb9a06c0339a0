"""The demo node generator (tools/demo/node.py): its files read the way the
agent reads cgroup v2 and procfs, its counters obey the limits written into
the slices, and process moves show up in procfs."""

import importlib.util
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NODE_PY = os.path.join(REPO, "tools", "demo", "node.py")
BUSCTL = os.path.join(REPO, "tools", "systemd", "busctl")
_spec = importlib.util.spec_from_file_location("demo_node", NODE_PY)
node = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(node)

PHP = ("php-fpm", "lsphp", "php-cgi")


def read(path):
    with open(path) as f:
        return f.read()


def read_kv(path):
    out = {}
    for line in read(path).splitlines():
        key, sep, value = line.partition(" ")
        if sep and value.strip().isdigit():
            out[key] = int(value.strip())
    return out


def io_sums(path):
    sums = dict.fromkeys(("rbytes", "wbytes", "rios", "wios"), 0)
    for line in read(path).splitlines():
        for field in line.split()[1:]:
            key, _, value = field.partition("=")
            if key in sums and value.isdigit():
                sums[key] += int(value)
    return sums


def stat_of(proc, pid):
    """(name, ppid, field count) split the way the sampler splits stat lines."""
    text = read(os.path.join(proc, str(pid), "stat"))
    rest = text[text.rfind(")") + 1:].split()
    return text[text.find("(") + 1:text.rfind(")")], int(rest[1]), len(rest) + 2


def uid_of(proc, pid):
    for line in read(os.path.join(proc, str(pid), "status")).splitlines():
        if line.startswith("Uid:"):
            return int(line.split()[1])
    return None


def cgroup_of(proc, pid):
    return next(line[3:] for line in read(os.path.join(proc, str(pid), "cgroup")).splitlines()
                if line.startswith("0::"))


def is_php(name):
    return name in PHP or name.startswith(("php-fpm", "lsphp"))


def slice_pids(cgroup, uid):
    pids = []
    for dirpath, dirnames, files in os.walk(os.path.join(cgroup, f"user.slice/user-{uid}.slice")):
        dirnames.sort()
        if "cgroup.procs" in files:
            pids += [int(t) for t in read(os.path.join(dirpath, "cgroup.procs")).split()]
    return pids


def entry_procs(root, uid):
    """The agent's entry-process count: PHP processes that are not the parent
    of another PHP process of the same account."""
    procs = {p: stat_of(os.path.join(root, "proc"), p)[:2] for p in slice_pids(os.path.join(root, "cgroup"), uid)}
    php = [p for p, (name, _) in procs.items() if is_php(name)]
    parents = {procs[p][1] for p in php if procs[p][1] in procs and is_php(procs[procs[p][1]][0])}
    return len(php) - len(parents)


class NodeCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="demo-node-")
        self.root = self.tmp.name
        self.cgroup = os.path.join(self.root, "cgroup")
        self.proc = os.path.join(self.root, "proc")
        self.addCleanup(self.tmp.cleanup)

    def slice_file(self, uid, name):
        return os.path.join(self.cgroup, f"user.slice/user-{uid}.slice", name)


class BuildTest(NodeCase):
    def test_tree_reads_like_cgroup_v2_and_procfs(self):
        n = node.Node(self.root, 4)
        n.build()
        self.assertEqual([(a["name"], a["uid"]) for a in n.accounts],
                         [("alice", 1001), ("bob", 1002), ("carol", 1003), ("dave", 1004)])
        self.assertEqual(read(os.path.join(self.cgroup, "cgroup.controllers")), node.CONTROLLERS)
        for uid in (1001, 1002, 1003, 1004):
            with self.subTest(uid=uid):
                self.assertEqual(read(self.slice_file(uid, "cgroup.events")), "populated 1\nfrozen 0\n")
                self.assertGreater(read_kv(self.slice_file(uid, "cpu.stat"))["usage_usec"], 0)
                self.assertIn("nr_throttled", read_kv(self.slice_file(uid, "cpu.stat")))
                self.assertEqual(read_kv(self.slice_file(uid, "memory.events"))["max"], 0)
                self.assertTrue(read(self.slice_file(uid, "memory.current")).strip().isdigit())
                self.assertGreater(io_sums(self.slice_file(uid, "io.stat"))["rbytes"], 0)
                for name in ("cpu.max", "memory.max", "pids.max"):
                    self.assertTrue(read(self.slice_file(uid, name)).startswith("max"))
                pids = slice_pids(self.cgroup, uid)
                self.assertTrue(pids)
                for pid in pids:
                    self.assertEqual(uid_of(self.proc, pid), uid)
                    self.assertTrue(cgroup_of(self.proc, pid).startswith(f"/user.slice/user-{uid}.slice/"))
                    self.assertEqual(stat_of(self.proc, pid)[2], 52)
        self.assertEqual(cgroup_of(self.proc, 1), "/init.scope")
        # A pool master with four workers, an lsphp master with two lsphp
        # children and a php-cgi one, and a lone worker whose master lives in
        # system.slice.
        self.assertEqual([entry_procs(self.root, u) for u in (1001, 1002, 1003)], [4, 3, 1])

    def test_device_node_for_io_limits(self):
        node.Node(self.root, 1).build()
        dev = os.path.join(self.root, "dev", "vda")
        if not os.path.exists(dev):
            self.skipTest("no permission to create device nodes")
        st = os.stat(dev)
        self.assertEqual((os.major(st.st_rdev), os.minor(st.st_rdev)), node.DEVICE)


class StepTest(NodeCase):
    def test_counters_stay_within_the_slice_limits(self):
        n = node.Node(self.root, 2)
        n.build()
        with open(self.slice_file(1001, "cpu.max"), "w") as f:
            f.write("50000 100000\n")
        with open(self.slice_file(1001, "memory.max"), "w") as f:
            f.write(f"{256 << 20}\n")
        with open(self.slice_file(1001, "pids.max"), "w") as f:
            f.write("10\n")
        with open(self.slice_file(1001, "io.max"), "w") as f:
            f.write("254:0 rbps=1000000 wbps=max riops=max wiops=max\n")
        before = read_kv(self.slice_file(1001, "cpu.stat"))
        for _ in range(20):
            cpu = read_kv(self.slice_file(1001, "cpu.stat"))["usage_usec"]
            rbytes = io_sums(self.slice_file(1001, "io.stat"))["rbytes"]
            n.step()
            self.assertLessEqual(read_kv(self.slice_file(1001, "cpu.stat"))["usage_usec"] - cpu, 500_000)
            self.assertLessEqual(io_sums(self.slice_file(1001, "io.stat"))["rbytes"] - rbytes, 1_000_000)
            self.assertLessEqual(int(read(self.slice_file(1001, "memory.current"))), 256 << 20)
            self.assertLessEqual(int(read(self.slice_file(1001, "pids.current"))), 10)
        after = read_kv(self.slice_file(1001, "cpu.stat"))
        self.assertGreater(after["nr_throttled"], before["nr_throttled"])
        self.assertGreater(read_kv(self.slice_file(1001, "memory.events"))["max"], 0)
        self.assertGreater(read_kv(self.slice_file(1001, "pids.events"))["max"], 0)
        # bob has no limits: never throttled, never at a maximum.
        self.assertEqual(read_kv(self.slice_file(1002, "cpu.stat"))["nr_throttled"], 0)
        self.assertEqual(read_kv(self.slice_file(1002, "memory.events"))["max"], 0)
        self.assertGreater(read_kv(self.slice_file(1002, "cpu.stat"))["usage_usec"],
                           3_600_000_000 * 2)

    def test_event_counters_move_only_with_usage_at_the_limit_and_it_stays_there(self):
        # alice's spikes (every 15 s) go past 512 MB and 100 tasks; her usage
        # is far below both otherwise. A sample that sees a counter move must
        # see the usage at the limit: it stays there for node.HOLD steps.
        n = node.Node(self.root, 1)
        n.build()
        mem_limit, task_limit = 512 << 20, 100
        with open(self.slice_file(1001, "memory.max"), "w") as f:
            f.write(f"{mem_limit}\n")
        with open(self.slice_file(1001, "pids.max"), "w") as f:
            f.write(f"{task_limit}\n")
        at_mem, at_tasks, moves = [], [], {"mem": [], "tasks": []}
        for step in range(1, 46):
            mem_events = read_kv(self.slice_file(1001, "memory.events"))["max"]
            task_events = read_kv(self.slice_file(1001, "pids.events"))["max"]
            n.step()
            mem = int(read(self.slice_file(1001, "memory.current")))
            tasks = int(read(self.slice_file(1001, "pids.current")))
            if read_kv(self.slice_file(1001, "memory.events"))["max"] != mem_events:
                moves["mem"].append(step)
            if read_kv(self.slice_file(1001, "pids.events"))["max"] != task_events:
                moves["tasks"].append(step)
            if mem > mem_limit - (1 << 20):
                at_mem.append(step)
            if tasks == task_limit:
                at_tasks.append(step)
        self.assertEqual(moves, {"mem": [15, 30, 45], "tasks": [15, 30, 45]})
        held = [s + k for s in (15, 30, 45) for k in range(node.HOLD) if s + k <= 45]
        self.assertEqual(at_mem, held)
        self.assertEqual(at_tasks, held)

    def test_moves_written_into_cgroup_procs_reach_procfs(self):
        helper = subprocess.Popen(["sleep", "300"])
        self.addCleanup(helper.wait)
        self.addCleanup(helper.kill)
        n = node.Node(self.root, 3, stray_pid=helper.pid)
        n.build()
        self.assertEqual(cgroup_of(self.proc, helper.pid), "/system.slice/php-fpm.service")
        self.assertEqual(uid_of(self.proc, helper.pid), 1002)

        env = dict(os.environ, LVE_STANDIN_CGROUP_ROOT=self.cgroup,
                   LVE_STANDIN_STATE=os.path.join(self.root, "standin"))
        env.pop("LVE_STANDIN_FAIL", None)
        scope = "/user.slice/user-1002.slice/varnholt-lve-1002.scope"
        subprocess.run([BUSCTL, "call", "--quiet", "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                        "org.freedesktop.systemd1.Manager", "StartTransientUnit", "ssa(sv)a(sa(sv))",
                        "varnholt-lve-1002.scope", "fail", "4", "Slice", "s", "user-1002.slice",
                        "Description", "s", "test", "Delegate", "b", "true", "PIDs", "au", "1",
                        str(helper.pid), "0"], env=env, check=True)
        self.assertEqual(n.step(), [helper.pid])
        self.assertEqual(cgroup_of(self.proc, helper.pid), scope)
        self.assertEqual(read(self.cgroup + scope + "/cgroup.procs"), f"{helper.pid}\n")
        self.assertNotIn(str(helper.pid), read(self.cgroup + "/system.slice/php-fpm.service/cgroup.procs"))
        self.assertEqual(entry_procs(self.root, 1002), 4)

        # The agent's own write truncates the file; the others stay members.
        with open(self.cgroup + scope + "/cgroup.procs", "w") as f:
            f.write("3105")
        self.assertEqual(n.step(), [3105])
        self.assertEqual(read(self.cgroup + scope + "/cgroup.procs"), "".join(
            f"{p}\n" for p in sorted([3105, helper.pid])))
        self.assertEqual(n.step(), [])


class MainTest(NodeCase):
    def test_move_mode_runs_until_sigterm(self):
        p = subprocess.Popen([sys.executable, NODE_PY, "--root", self.root, "--accounts", "3", "--move"],
                             stdout=subprocess.PIPE, text=True)
        self.addCleanup(p.kill)
        self.assertEqual(p.stdout.readline(),
                         f"node: alice (1001), bob (1002), carol (1003) under {self.root}\n")
        stray = next(int(d) for d in os.listdir(self.proc)
                     if cgroup_of(self.proc, d) == "/system.slice/php-fpm.service" and uid_of(self.proc, d) == 1002)
        self.assertTrue(os.path.exists(f"/proc/{stray}"), "the stray is a live process")
        start = read_kv(self.slice_file(1001, "cpu.stat"))["usage_usec"]
        deadline = time.monotonic() + 10
        while read_kv(self.slice_file(1001, "cpu.stat"))["usage_usec"] == start:
            self.assertLess(time.monotonic(), deadline, "counters did not advance")
            time.sleep(0.1)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=10), 0)
        p.stdout.close()
        self.assertFalse(os.path.exists(f"/proc/{stray}"), "the stray ends with the generator")


if __name__ == "__main__":
    unittest.main()
