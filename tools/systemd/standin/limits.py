"""What `systemctl set-property` does to a slice: parse each assignment the
way systemd does and write the matching cgroup v2 interface files."""

import decimal
import os
import re
import stat

from .common import Failure, on_cgroup2

PERIOD_USEC = 100000
IO_KEYS = ("rbps", "wbps", "riops", "wiops")
IO_PROPS = {"IOReadBandwidthMax": "rbps", "IOWriteBandwidthMax": "wbps",
            "IOReadIOPSMax": "riops", "IOWriteIOPSMax": "wiops"}
ACCOUNTING = ("CPUAccounting", "MemoryAccounting", "TasksAccounting", "IOAccounting")
_SUFFIX = {"": 0, "B": 0, "K": 1, "M": 2, "G": 3, "T": 4, "P": 5, "E": 6}
_SIZE_RE = re.compile(r"(\d+(?:\.\d+)?)\s*([KMGTPEB]?)")
_PERCENT_RE = re.compile(r"(\d+(?:\.\d+)?)%")


def parse_size(text, base):
    """systemd's size syntax: a decimal number with an optional K/M/G/T/P/E
    suffix, powers of base (1024 for memory, 1000 for IO)."""
    m = _SIZE_RE.fullmatch(text.strip())
    if not m:
        raise ValueError(text)
    return int(decimal.Decimal(m.group(1)) * base ** _SUFFIX[m.group(2)])


def _percent(text):
    m = _PERCENT_RE.fullmatch(text)
    return decimal.Decimal(m.group(1)) if m else None


def _meminfo_total():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) * 1024
    raise ValueError("MemTotal")


def _bool(value):
    if value.lower() not in ("yes", "no", "true", "false", "1", "0", "on", "off", "y", "n"):
        raise ValueError(value)


def _cpu_quota(value):
    if value == "":
        return f"max {PERIOD_USEC}\n"
    pct = _percent(value)
    if pct is None or pct <= 0:
        raise ValueError(value)
    # systemd keeps the quota per second and scales it to the 100 ms period;
    # the kernel refuses quotas under 1 ms.
    return f"{max(1000, int(pct * 1000))} {PERIOD_USEC}\n"


def _memory_max(value):
    if value in ("", "infinity"):
        return "max\n"
    pct = _percent(value)
    n = int(_meminfo_total() * pct / 100) if pct is not None else parse_size(value, 1024)
    if n <= 0:
        raise ValueError(value)
    return f"{n - n % 4096}\n"  # the kernel keeps whole pages


def _tasks_max(value):
    if value in ("", "infinity"):
        return "max\n"
    pct = _percent(value)
    if pct is not None:
        with open("/proc/sys/kernel/pid_max") as f:
            n = int(int(f.read()) * pct / 100)
    else:
        n = int(value) if value.isdigit() else 0
    if n <= 0:
        raise ValueError(value)
    return f"{n}\n"


def device_number(path):
    """The block device a path names, as systemd resolves it: a block node is
    that device, any other file the device of the file system holding it."""
    try:
        st = os.stat(path)
    except OSError as e:
        raise Failure(f"Failed to resolve device {path}: {e.strerror}") from e
    if stat.S_ISBLK(st.st_mode):
        rdev = st.st_rdev
    elif stat.S_ISCHR(st.st_mode) or os.major(st.st_dev) == 0:
        raise Failure(f"Failed to resolve device {path}: Not a block device")
    else:
        rdev = st.st_dev
    return f"{os.major(rdev)}:{os.minor(rdev)}"


def _io_limit(prop, value):
    """(key, device or None for all, value text) for one IO assignment."""
    key = IO_PROPS[prop]
    if value == "":
        return key, None, "max"
    path, _, amount = value.partition(" ")
    if not path.startswith("/") or not amount.strip():
        raise ValueError(value)
    amount = amount.strip()
    n = "max" if amount == "infinity" else parse_size(amount, 1000)
    if n != "max" and n <= 0:
        raise ValueError(value)
    return key, device_number(path), str(n)


_FILES = {"CPUQuota": ("cpu.max", _cpu_quota), "MemoryMax": ("memory.max", _memory_max),
          "TasksMax": ("pids.max", _tasks_max)}


def parse_assignments(unit, assignments):
    """Checks every assignment before anything is written, as systemd sends
    them in one call: returns (file writes, io changes, accepted pairs)."""
    files, io, pairs = {}, [], []
    for a in assignments:
        name, eq, value = a.partition("=")
        if not eq:
            raise Failure(f"Not an assignment: {a}")
        try:
            if name in ACCOUNTING:
                _bool(value)
            elif name in _FILES:
                fname, parse = _FILES[name]
                files[fname] = parse(value)
            elif name in IO_PROPS:
                io.append(_io_limit(name, value))
            else:
                raise Failure(f"Unknown assignment: {a}")
        except (ValueError, ArithmeticError, OSError):
            raise Failure(f"Failed to parse {name}= value: {value}") from None
        pairs.append((name, value))
    return files, io, pairs


def parse_io_max(text):
    limits = {}
    for line in text.splitlines():
        fields = line.split()
        if not fields:
            continue
        vals = dict(f.split("=", 1) for f in fields[1:] if "=" in f)
        limits[fields[0]] = {k: vals.get(k, "max") for k in IO_KEYS}
    return limits


def _dev_key(dev):
    major, _, minor = dev.partition(":")
    return (int(major), int(minor)) if major.isdigit() and minor.isdigit() else (1 << 32, 0)


def io_line(dev, limits):
    return dev + "".join(f" {k}={limits[k]}" for k in IO_KEYS)


def merge_io(text, changes):
    """New io.max content and the devices whose lines changed; a line whose
    limits are all max disappears, as in the kernel."""
    limits = parse_io_max(text)
    touched = set()
    for key, dev, value in changes:
        for d in ([dev] if dev else list(limits)):
            limits.setdefault(d, dict.fromkeys(IO_KEYS, "max"))[key] = value
            touched.add(d)
    lines = [io_line(d, limits[d]) for d in sorted(limits, key=_dev_key)
             if any(v != "max" for v in limits[d].values())]
    return "".join(line + "\n" for line in lines), {d: limits[d] for d in touched}


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def write_limits(slice_dir, files, io_changes):
    """On a real cgroup v2 tree each file is written the kernel's way and a
    missing file (controller not enabled) is skipped; on a plain tree the
    files are simply (re)written."""
    real = on_cgroup2(slice_dir)
    writes = list(files.items())
    if io_changes:
        content, touched = merge_io(_read(os.path.join(slice_dir, "io.max")), io_changes)
        if real:
            writes += [("io.max", io_line(d, lim) + "\n") for d, lim in touched.items()]
        else:
            writes.append(("io.max", content))
    for name, content in writes:
        path = os.path.join(slice_dir, name)
        if real and not os.path.exists(path):
            continue
        try:
            with open(path, "w") as f:
                f.write(content)
        except OSError as e:
            raise Failure(f"Failed to write {path}: {e.strerror}") from e
