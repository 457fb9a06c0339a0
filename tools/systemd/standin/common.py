"""Plumbing shared by the three tools: settings, call log, injected faults,
the record store under the state directory, unit names and cgroup paths."""

import contextlib
import datetime
import fcntl
import json
import os
import re
import sys
import time


class Failure(Exception):
    """A call that ends with a message on standard error and an exit status."""

    def __init__(self, message, code=1):
        super().__init__(message)
        self.message = message
        self.code = code


def cgroup_root():
    return os.environ.get("LVE_STANDIN_CGROUP_ROOT") or "/sys/fs/cgroup"


def state_dir():
    return os.environ.get("LVE_STANDIN_STATE") or "/run/lve-standin"


def run_tool(tool, handler, args):
    """Logs the call, runs handler(args) and turns a Failure into its exit status."""
    log_call(tool, args)
    try:
        return handler(args)
    except Failure as f:
        if f.message:
            print(f.message, file=sys.stderr)
        return f.code


def log_call(tool, args):
    path = os.environ.get("LVE_STANDIN_LOG")
    if not path:
        return
    now = datetime.datetime.now(datetime.timezone.utc)
    line = json.dumps({"tool": tool, "argv": list(args),
                       "time": now.isoformat(timespec="microseconds").replace("+00:00", "Z")})
    # One write per line with O_APPEND keeps lines whole when calls overlap.
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644)
    try:
        os.write(fd, (line + "\n").encode())
    finally:
        os.close(fd)


def _matches(pattern, tool, sub, unit):
    words = pattern.split()
    if not words or words[0] != tool:
        return False
    if len(words) > 1 and words[1] != sub:
        return False
    return len(words) < 3 or words[2] == unit


def inject_faults(tool, sub=None, unit=None):
    """Honours LVE_STANDIN_HANG and LVE_STANDIN_FAIL: comma-separated patterns
    "TOOL", "TOOL SUBCOMMAND" or "TOOL SUBCOMMAND UNIT"; and
    LVE_STANDIN_SLOW_FILE: a file holding the seconds every call waits
    first, read at each call (missing or empty: none), a systemd that turns
    slow and fast again while its caller runs."""
    slow = os.environ.get("LVE_STANDIN_SLOW_FILE")
    if slow:
        try:
            with open(slow) as f:
                seconds = float(f.read().strip() or 0)
        except (OSError, ValueError):
            seconds = 0
        if seconds > 0:
            time.sleep(seconds)
    for pattern in os.environ.get("LVE_STANDIN_HANG", "").split(","):
        if _matches(pattern, tool, sub, unit):
            while True:  # until killed, like a wedged D-Bus call
                time.sleep(3600)
    for pattern in os.environ.get("LVE_STANDIN_FAIL", "").split(","):
        if _matches(pattern, tool, sub, unit):
            what = " ".join(w for w in (tool, sub, unit) if w)
            raise Failure(f"Failed: injected failure of {what} (LVE_STANDIN_FAIL)")


# --- records -----------------------------------------------------------------

@contextlib.contextmanager
def locked():
    """Serialises changes to the records; the descriptor is close-on-exec so
    a started service never holds the lock."""
    os.makedirs(state_dir(), exist_ok=True)
    fd = os.open(os.path.join(state_dir(), ".lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def _unit_file(unit):
    return os.path.join(state_dir(), "units", unit + ".json")


def load_unit(unit):
    try:
        with open(_unit_file(unit)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def save_unit(record):
    write_atomic(_unit_file(record["unit"]), json.dumps(record, indent=1) + "\n")


def delete_unit(unit):
    with contextlib.suppress(FileNotFoundError):
        os.unlink(_unit_file(unit))


def all_units():
    try:
        names = sorted(os.listdir(os.path.join(state_dir(), "units")))
    except OSError:
        return []
    return [r for r in (load_unit(n[:-5]) for n in names if n.endswith(".json")) if r]


def write_atomic(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def dropin_dir(unit):
    return os.path.join(state_dir(), "system.control", unit + ".d")


# --- names and paths ---------------------------------------------------------

_UNIT_RE = re.compile(r"[A-Za-z0-9:_.\\@-]{1,250}\.(service|scope|slice|socket|target|timer|mount|path)")


def unit_name(name, default_suffix=".service"):
    """Validates a unit name (it becomes a file name under the state directory);
    a name without a type gets default_suffix, as systemctl does."""
    if "." not in name:
        name += default_suffix
    if not _UNIT_RE.fullmatch(name) or name.startswith("."):
        raise Failure(f"Invalid unit name \"{name}\".")
    return name


def slice_rel(unit):
    """The cgroup path of a slice below the root, by systemd's dash rule:
    "user-1001.slice" lives at user.slice/user-1001.slice."""
    if unit == "-.slice":
        return ""
    if not unit.endswith(".slice"):
        raise Failure(f"Invalid slice name \"{unit}\".")
    parts = unit[:-len(".slice")].split("-")
    if any(p == "" for p in parts):
        raise Failure(f"Invalid slice name \"{unit}\".")
    return os.path.join(*("-".join(parts[:i + 1]) + ".slice" for i in range(len(parts))))


def on_cgroup2(path):
    """True when path lies on a mounted cgroup v2 file system; there the kernel
    owns the interface files and writes mean moves and limits."""
    real = os.path.realpath(path)
    best, fstype = "", None
    try:
        with open("/proc/self/mountinfo") as f:
            lines = f.read().splitlines()
    except OSError:
        return False
    for line in lines:
        left, _, right = line.partition(" - ")
        fields = left.split()
        if len(fields) < 5 or not right:
            continue
        mnt = fields[4].replace("\\040", " ")
        inside = real == mnt or real.startswith(mnt.rstrip("/") + "/")
        if inside and len(mnt) >= len(best):
            best, fstype = mnt, right.split()[0]
    return fstype == "cgroup2"


# --- processes ---------------------------------------------------------------

def proc_stat(pid):
    """(state letter, start time in ticks) of a host process, or None."""
    try:
        with open(f"/proc/{int(pid)}/stat") as f:
            text = f.read()
    except (OSError, ValueError):
        return None
    fields = text[text.rfind(")") + 1:].split()
    if len(fields) < 20:
        return None
    return fields[0], int(fields[19])


def alive(pid, start=None):
    """A zombie counts as ended; a known start time guards against pid reuse."""
    st = proc_stat(pid)
    return st is not None and st[0] not in "ZX" and (start is None or st[1] == start)
