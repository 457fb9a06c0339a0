"""systemctl: set-property on slices, is-active and show from the stand-in's
records, stop for services it started; every other verb only succeeds."""

import os
import sys

from . import common, limits, units
from .common import Failure

_VALUE_OPTS = {"-p", "--property", "-t", "--type", "--state", "-H", "--host", "-M",
               "--machine", "--root", "-n", "--lines", "-o", "--output", "--signal", "-s"}
_DROPIN_HEADER = ("# This is a drop-in unit file extension, created via \"systemctl set-property\"\n"
                  "# or an equivalent operation. Do not edit.\n")


def parse(args):
    """(verb, positional arguments, options); options may stand anywhere."""
    positional, props, flags = [], [], set()
    i = 0
    while i < len(args):
        a = args[i]
        if a == "--":
            positional += args[i + 1:]
            break
        if a.startswith("-") and len(a) > 1:
            name, eq, val = a.partition("=")
            if name in ("-p", "--property"):
                if not eq:
                    i += 1
                    val = args[i] if i < len(args) else ""
                props += [p for p in val.split(",") if p]
            elif a.startswith("-p") and not a.startswith("--"):
                props += [p for p in a[2:].split(",") if p]
            elif name in _VALUE_OPTS and not eq:
                i += 1
            flags.add(name)
        else:
            positional.append(a)
        i += 1
    if not positional:
        raise Failure("Too few arguments.")
    return positional[0], positional[1:], {"props": props, "flags": flags}


def main(args):
    return common.run_tool("systemctl", _run, args)


def _run(args):
    verb, rest, opts = parse(args)
    unit = rest[0] if rest else None
    common.inject_faults("systemctl", verb, unit)
    if verb == "set-property":
        return set_property(rest)
    if verb == "is-active":
        return is_active(rest, "--quiet" in opts["flags"] or "-q" in opts["flags"])
    if verb == "show":
        return show(rest, opts["props"], "--value" in opts["flags"])
    if verb == "stop":
        return stop(rest)
    return 0  # start, restart, enable, daemon-reload, ... as an installer uses them


def set_property(rest):
    if len(rest) < 2:
        raise Failure("Too few arguments.")
    unit = common.unit_name(rest[0])
    if not unit.endswith(".slice"):
        raise Failure(f"Failed to set unit properties on {unit}: Unit {unit} not found.")
    rel = common.slice_rel(unit)
    files, io, pairs = limits.parse_assignments(unit, rest[1:])
    slice_dir = os.path.join(common.cgroup_root(), rel)
    with common.locked():
        os.makedirs(slice_dir, exist_ok=True)
        limits.write_limits(slice_dir, files, io)
        for name, value in pairs:
            _write_dropin(unit, name, value)
    return 0


def _write_dropin(unit, name, value):
    """One drop-in per property, like systemd's 50-NAME.conf; IO properties
    keep one line per device and an empty value clears them."""
    path = os.path.join(common.dropin_dir(unit), f"50-{name}.conf")
    lines = [f"{name}={value}"]
    if name in limits.IO_PROPS:
        old = []
        if value:
            try:
                with open(path) as f:
                    old = [ln for ln in f.read().splitlines() if ln.startswith(name + "=")]
            except OSError:
                pass
        device = value.partition(" ")[0]
        keep = [ln for ln in old if ln != f"{name}=" and ln.partition("=")[2].partition(" ")[0] != device]
        lines = [f"{name}="] + keep + ([f"{name}={value}"] if value else [])
    section = "[Slice]" if unit.endswith(".slice") else "[Service]"
    common.write_atomic(path, _DROPIN_HEADER + section + "\n" + "\n".join(lines) + "\n")


def active_state(unit):
    if unit.endswith(".slice"):
        return units.slice_state(unit)
    record = common.load_unit(unit)
    return units.state(record) if record else "inactive"


def is_active(rest, quiet):
    if not rest:
        raise Failure("Too few arguments.")
    states = []
    with common.locked():
        for name in rest:
            states.append(active_state(common.unit_name(name)))
    if not quiet:
        sys.stdout.write("".join(s + "\n" for s in states))
    return 0 if all(s == "active" for s in states) else 3


def _dropin_paths(unit):
    d = common.dropin_dir(unit)
    try:
        return [os.path.join(d, n) for n in sorted(os.listdir(d)) if n.endswith(".conf")]
    except OSError:
        return []


def show(rest, props, value_only):
    if not rest:
        raise Failure("Too few arguments.")
    blocks = []
    for name in rest:
        unit = common.unit_name(name)
        with common.locked():
            known = {"Id": unit, "ActiveState": active_state(unit),
                     "DropInPaths": " ".join(_dropin_paths(unit))}
        record = common.load_unit(unit) or {}
        if record.get("type") == "service":
            known["MainPID"] = str(record["pid"] if known["ActiveState"] == "active" else 0)
        wanted = props or list(known)
        lines = [(known[p] if value_only else f"{p}={known[p]}") for p in wanted if p in known]
        blocks.append("".join(ln + "\n" for ln in lines))
    sys.stdout.write("\n".join(blocks))
    return 0


def stop(rest):
    for name in rest:
        unit = common.unit_name(name)
        with common.locked():
            record = common.load_unit(unit)
            if not record or record["type"] != "service" or units.state(record) != "active":
                continue
            record["stopping"] = True  # the supervisor then records a clean stop
            common.save_unit(record)
        units.stop_service(record)
    return 0
