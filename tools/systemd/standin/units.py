"""The life of recorded units: whether a transient service or scope still
runs, and forgetting it once it has ended, as systemd does with --collect
services and with scopes whose processes are gone."""

import contextlib
import os
import signal
import time

from . import common


def scope_dir(record):
    return os.path.join(common.cgroup_root(), record["dir"])


def _scope_pids(record):
    pids = set(record.get("pids", []))
    with contextlib.suppress(OSError, ValueError):
        with open(os.path.join(scope_dir(record), "cgroup.procs")) as f:
            pids.update(int(t) for t in f.read().split() if t.isdigit())
    return pids


def remove_scope_dir(path):
    """systemd removes the cgroup of an ended scope; on a plain tree the
    interface files have to go first."""
    if not common.on_cgroup2(path):
        with contextlib.suppress(OSError):
            for name in os.listdir(path):
                if name.startswith("cgroup."):
                    os.unlink(os.path.join(path, name))
    with contextlib.suppress(OSError):
        os.rmdir(path)


def state(record):
    """The unit's ActiveState, forgetting it when it has ended. Call with
    the records locked."""
    if record["type"] == "scope":
        if any(common.alive(p) for p in _scope_pids(record)):
            return "active"
        common.delete_unit(record["unit"])
        remove_scope_dir(scope_dir(record))
        return "inactive"
    if record["state"] == "active":
        if common.alive(record["pid"], record.get("start")):
            return "active"
        # Ended without its supervisor noting it (the supervisor was killed).
        record["state"] = "failed"
        finish_service(record)
    return record["state"] if common.load_unit(record["unit"]) else "inactive"


def finish_service(record):
    """An ended service is unloaded with --collect and kept as inactive or
    failed otherwise. Call with the records locked."""
    if record.get("collect"):
        common.delete_unit(record["unit"])
    else:
        common.save_unit(record)


def slice_state(unit):
    """A slice is active while a recorded unit inside it runs."""
    live = [r for r in common.all_units() if r.get("slice") == unit and state(r) == "active"]
    return "active" if live else "inactive"


def stop_service(record, timeout=10.0):
    """SIGTERM to the service's process group, SIGKILL after timeout; the
    supervisor records the end. Call without the lock: the supervisor needs it."""
    pid, start = record["pid"], record.get("start")
    for sig, wait in ((signal.SIGTERM, timeout), (signal.SIGKILL, 2.0)):
        if not common.alive(pid, start):
            return
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(pid, sig)
        deadline = time.monotonic() + wait
        while common.alive(pid, start) and time.monotonic() < deadline:
            time.sleep(0.05)
