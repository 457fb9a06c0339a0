"""busctl call of systemd's StartTransientUnit for scopes: the argument list
is checked against the D-Bus signature the way busctl reads it, then the
scope's cgroup is made inside its slice and the processes are moved in."""

import os
import sys

from . import common, units
from .common import Failure

DEST = "org.freedesktop.systemd1"
PATH = "/org/freedesktop/systemd1"
IFACE = "org.freedesktop.systemd1.Manager"
METHOD = "StartTransientUnit"
SIGNATURE = "ssa(sv)a(sa(sv))"
JOB_MODES = ("fail", "replace", "replace-irreversibly", "isolate", "flush",
             "ignore-dependencies", "ignore-requirements")
_FLAGS = ("-q", "--quiet", "--system", "--no-pager", "--no-legend", "--full", "-l")
_VALUED = ("--timeout", "--expect-reply", "--auto-start", "--allow-interactive-authorization")
_INT_RANGES = {"y": (0, 2**8 - 1), "n": (-2**15, 2**15 - 1), "q": (0, 2**16 - 1),
               "i": (-2**31, 2**31 - 1), "u": (0, 2**32 - 1), "x": (-2**63, 2**63 - 1),
               "t": (0, 2**64 - 1), "h": (0, 2**32 - 1)}
_BOOLS = {"1": True, "yes": True, "y": True, "true": True, "t": True, "on": True,
          "0": False, "no": False, "n": False, "false": False, "f": False, "off": False}


# --- signature and values ------------------------------------------------------

def _one_type(sig, i):
    """Parses one complete type at sig[i]: (type tree, next index)."""
    if i >= len(sig):
        raise ValueError("incomplete signature")
    c = sig[i]
    if c in "sogbdv" or c in _INT_RANGES:
        return c, i + 1
    if c == "a":
        elem, j = _one_type(sig, i + 1)
        return ("a", elem), j
    if c in "({":
        close = ")" if c == "(" else "}"
        members, j = [], i + 1
        while j < len(sig) and sig[j] != close:
            t, j = _one_type(sig, j)
            members.append(t)
        if j >= len(sig) or not members:
            raise ValueError("bad signature")
        return ("r", members), j + 1
    raise ValueError(f"unknown type {c!r}")


def parse_signature(sig):
    types, i = [], 0
    while i < len(sig):
        t, i = _one_type(sig, i)
        types.append(t)
    return types


class _Tokens:
    def __init__(self, tokens):
        self.tokens, self.pos = tokens, 0

    def take(self):
        if self.pos >= len(self.tokens):
            raise Failure("Too few parameters for signature.")
        self.pos += 1
        return self.tokens[self.pos - 1]


def _basic(t, text):
    if t in _INT_RANGES:
        lo, hi = _INT_RANGES[t]
        try:
            n = int(text, 10)
        except ValueError:
            n = None
        if n is None or not lo <= n <= hi:
            raise Failure(f"Failed to parse as integer of type '{t}': {text}")
        return n
    if t == "b":
        if text.lower() not in _BOOLS:
            raise Failure(f"Failed to parse as boolean: {text}")
        return _BOOLS[text.lower()]
    if t == "d":
        try:
            return float(text)
        except ValueError:
            raise Failure(f"Failed to parse as double precision floating point: {text}") from None
    if t == "o" and not text.startswith("/"):
        raise Failure(f"Failed to parse as object path: {text}")
    return text


def read_value(t, toks):
    """Reads one value of type t the way busctl takes it from the command line:
    an array as its length then its elements, a variant as its signature then
    its value. Variants come back as (signature, value)."""
    if isinstance(t, str) and t != "v":
        return _basic(t, toks.take())
    if t == "v":
        sig = toks.take()
        try:
            types = parse_signature(sig)
        except ValueError:
            raise Failure(f"Failed to parse signature: {sig}") from None
        if len(types) != 1:
            raise Failure(f"Failed to parse signature: {sig}")
        return sig, read_value(types[0], toks)
    kind, inner = t
    if kind == "a":
        count = _basic("u", toks.take())
        return [read_value(inner, toks) for _ in range(count)]
    return tuple(read_value(m, toks) for m in inner)


# --- the call ----------------------------------------------------------------

def parse(args):
    """Splits options off the leading arguments; everything after the
    signature is a value, whatever it looks like."""
    positional, quiet, i = [], False, 0
    while i < len(args) and len(positional) < 6:
        a = args[i]
        name = a.partition("=")[0]
        if a.startswith("-") and len(a) > 1:
            if name in ("-q", "--quiet"):
                quiet = True
            elif name not in _FLAGS and name not in _VALUED:
                raise Failure(f"busctl: unrecognized option '{a}'")
        else:
            positional.append(a)
        i += 1
    return positional, args[i:], quiet


def main(args):
    return common.run_tool("busctl", _run, args)


def _run(args):
    positional, values, quiet = parse(args)
    if not positional:
        raise Failure("busctl: the stand-in only knows the verb call")
    verb = positional[0]
    method = positional[4] if len(positional) > 4 else None
    unit = values[0] if values else None
    common.inject_faults("busctl", verb, unit)
    common.inject_faults("busctl", method, unit)
    if verb != "call":
        raise Failure(f"Unknown command verb '{verb}'.")
    if len(positional) < 5:
        raise Failure("Expects at least four arguments.")
    _check_target(*positional[1:5])
    sig = positional[5] if len(positional) > 5 else ""
    if sig != SIGNATURE:
        raise Failure(f"Call failed: Invalid arguments '{sig}' to call {IFACE}.{METHOD}(), "
                      f"expecting '{SIGNATURE}'.")
    toks = _Tokens(values)
    call = [read_value(t, toks) for t in parse_signature(SIGNATURE)]
    if toks.pos != len(values):
        raise Failure("Too many parameters for signature.")
    job = start_transient_unit(*call)
    if not quiet:
        print(f'o "/org/freedesktop/systemd1/job/{job}"')
    return 0


def _check_target(dest, path, iface, method):
    if dest != DEST:
        raise Failure(f"Call failed: The name {dest} was not provided by any .service files")
    if path != PATH:
        raise Failure(f"Call failed: Unknown object '{path}'.")
    if iface != IFACE or method != METHOD:
        raise Failure(f"Call failed: Unknown method {method} or interface {iface}.")


def _properties(props):
    """The scope's settings from the a(sv) list, with systemd's checks."""
    want = {"Slice": "s", "Description": "s", "Delegate": "b", "PIDs": "au"}
    out = {"Slice": "system.slice", "Description": "", "Delegate": False, "PIDs": []}
    for name, (sig, value) in props:
        if name not in want:
            raise Failure(f"Call failed: Cannot set property {name}, or unknown property.")
        if sig != want[name]:
            raise Failure(f"Call failed: Invalid argument: {name} expects '{want[name]}', got '{sig}'")
        out[name] = value
    return out


def start_transient_unit(name, mode, props, aux):
    if not name.endswith(".scope"):
        raise Failure("Call failed: The stand-in only starts transient scope units.")
    try:
        unit = common.unit_name(name)
    except Failure:
        raise Failure(f"Call failed: Invalid unit name or type: {name}") from None
    if mode not in JOB_MODES:
        raise Failure(f"Call failed: Job mode {mode} invalid.")
    if aux:
        raise Failure("Call failed: Auxiliary units are not supported.")
    p = _properties(props)
    try:
        rel = os.path.join(common.slice_rel(common.unit_name(p["Slice"])), unit)
    except Failure:
        raise Failure(f"Call failed: Invalid slice: {p['Slice']}") from None
    if not p["PIDs"]:
        raise Failure("Call failed: No PIDs specified for scope.")
    for pid in p["PIDs"]:
        if pid <= 0 or not common.alive(pid):
            raise Failure(f"Call failed: Failed to add PID {pid} to scope unit: No such process")
    with common.locked():
        existing = common.load_unit(unit)
        if existing:
            units.state(existing)  # forgets it when its processes are gone
        scope = os.path.join(common.cgroup_root(), rel)
        if common.load_unit(unit) or os.path.exists(scope):
            raise Failure(f"Call failed: Unit {unit} already exists.")
        _make_scope(scope, p["PIDs"])
        common.save_unit({"unit": unit, "type": "scope", "slice": p["Slice"], "dir": rel,
                          "description": p["Description"], "delegate": p["Delegate"],
                          "pids": p["PIDs"]})
        return _next_job()


def _make_scope(scope, pids):
    """Creates the scope's cgroup and moves each pid with a write of its own,
    as the kernel interface takes them; a plain tree collects them as lines."""
    os.makedirs(os.path.dirname(scope), exist_ok=True)
    os.mkdir(scope)
    real = common.on_cgroup2(scope)
    procs = os.path.join(scope, "cgroup.procs")
    try:
        for pid in pids:
            with open(procs, "w" if real else "a") as f:
                f.write(str(pid) if real else f"{pid}\n")
    except OSError as e:
        units.remove_scope_dir(scope)
        raise Failure(f"Call failed: Failed to move PID into {scope}: {e.strerror}") from e


def _next_job():
    path = os.path.join(common.state_dir(), "job")
    try:
        with open(path) as f:
            job = int(f.read()) + 1
    except (OSError, ValueError):
        job = 1000
    common.write_atomic(path, f"{job}\n")
    return job
