#!/usr/bin/env python3
"""The functions the daemon runs once start-up is over, for the link order.

  hot_text.py BINARY [--out cmake/hot-text.txt] [--seconds S] [--accounts N]

Runs BINARY (a built varnholt-lve, with its symbol table) under valgrind's
callgrind on the simulated node of daemon_memory.py: 2,000 active accounts,
sampling and reporting every second, the dev controller answering. Once the
first report went out, the profile is zeroed; after S seconds (default 90)
of work it is read, and every function of the program that ran in that span
is written to --out, one symbol name a line, sorted. The daemon's link
places them together (cmake/lean_link.cmake). Run it again after a change
that moves work onto new functions: a name that no longer exists is skipped
by the link, a function missing from the list only costs memory.

Needs root (as daemon_memory.py) and valgrind.
"""

import argparse
import collections
import os
import re
import shlex
import shutil
import subprocess
import sys
import time
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import daemon_memory as dm  # noqa: E402  (the node, controller and daemon set-up)

ENTRY = re.compile(r"^(c?)(fn|ob|fl|fi|fe)=\((\d+)\)(?: (.*))?$")


def ran(profile, program):
    """Names of the functions of `program` with a cost of their own."""
    names, objects = {}, {}
    fn = ob = None
    fn_object = {}
    cost = collections.Counter()
    after_calls = False
    with open(profile) as f:
        for line in f:
            line = line.rstrip("\n")
            m = ENTRY.match(line)
            if m:
                callee, kind, ident, name = m.groups()
                table = objects if kind == "ob" else names
                if name:
                    table[ident] = name
                if not callee and kind == "fn":
                    fn = ident
                    fn_object[fn] = ob
                elif not callee and kind == "ob":
                    ob = ident
                continue
            if line.startswith("calls="):
                after_calls = True  # the next cost line is the call's, not fn's own
                continue
            if line[:1].isdigit() or line[:1] in "+-*":
                if after_calls:
                    after_calls = False
                elif fn is not None:
                    parts = line.split()
                    if len(parts) >= 2:
                        cost[fn] += int(parts[1])
    out = set()
    for ident, c in cost.items():
        name = names.get(ident, "")
        if c > 0 and objects.get(fn_object.get(ident)) == program and name and not name.startswith("0x"):
            out.add(re.sub(r"'\d+$", "", name))  # callgrind marks recursion levels
    return sorted(out)


def profile(args):
    program = os.path.realpath(args.binary)
    run = dm.Run(types.SimpleNamespace(binary=program, keep=False))
    try:
        s = dm.Setup(run, args.accounts, True, 1, 1)
        s.start_controller()
        daemon, _ = s.start_daemon(systemctl_noop=True)
        dm.wait_until("limits applied once", 1200, lambda: dm.applied_count(run) >= args.accounts, daemon)
        run.stop(daemon)

        out = run.path("callgrind.out")
        wrapper = run.path("callgrind-lve")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec valgrind --tool=callgrind --demangle=no "
                    f"--callgrind-out-file={shlex.quote(out)} {shlex.quote(program)} \"$@\"\n")
        os.chmod(wrapper, 0o755)
        run.args.binary = wrapper
        s.start_controller()
        daemon, _ = s.start_daemon()

        def reported():
            try:
                return not s.status_file(daemon)["last_report_ok"].startswith("0001-")
            except (OSError, ValueError, KeyError):
                return False

        dm.wait_until("a successful report", 600, reported, daemon)
        time.sleep(5)  # start-up's last steps, and the program pages handed back
        subprocess.run(["callgrind_control", "-z", str(daemon.pid)], check=True, stdout=subprocess.DEVNULL)
        time.sleep(args.seconds)
        subprocess.run(["callgrind_control", "-d", str(daemon.pid)], check=True, stdout=subprocess.DEVNULL)
        names = ran(out + ".1", program)
    finally:
        run.close()
    if len(names) < 50:
        dm.die(f"only {len(names)} functions ran: is {program} built with its symbol table?")
    with open(args.out, "w") as f:
        f.write("".join(n + "\n" for n in names))
    print(f"{len(names)} functions written to {args.out}")


def main():
    ap = argparse.ArgumentParser(description="the daemon's functions at work, for the link order")
    ap.add_argument("binary")
    ap.add_argument("--out", default=os.path.join(dm.REPO, "cmake", "hot-text.txt"))
    ap.add_argument("--seconds", type=float, default=90)
    ap.add_argument("--accounts", type=int, default=2000)
    args = ap.parse_args()
    if os.geteuid() != 0:
        dm.die("needs root: the daemon runs in a private mount namespace")
    for tool in ("valgrind", "callgrind_control"):
        if not shutil.which(tool):
            dm.die(f"{tool} not found (scripts/setup installs valgrind)")
    profile(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
