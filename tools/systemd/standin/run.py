"""systemd-run: starts a command as a transient service, detached from the
caller, and returns at once. A small supervisor process stands in for the
service manager: it starts the command, waits for it and records its end."""

import os
import re
import secrets
import shlex
import shutil
import subprocess
import sys

from . import common, units
from .common import Failure

DEFAULT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin"
_OUTPUTS = ("inherit", "null", "journal", "journal+console", "kmsg", "kmsg+console", "tty")
_FILE_OUTPUT = re.compile(r"(append|file|truncate):(/.*)")
_TIMESPAN = re.compile(r"infinity|(\d+(\.\d+)?\s*(us|ms|s|sec|m|min|h|hr|d)?\s*)+")
_ENV_KEY = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def _value(args, i, a, name):
    """The value of an option given as "--opt=v", "-ov" or "--opt v"."""
    if a.startswith(name + "="):
        return a[len(name) + 1:], i
    if not name.startswith("--") and len(a) > 2:
        return a[2:], i
    if i + 1 >= len(args):
        raise Failure(f"systemd-run: option '{name}' requires an argument")
    return args[i + 1], i + 1


_WITH_VALUE = {"--unit": "unit", "-u": "unit", "--description": "description",
               "--property": "props", "-p": "props", "--setenv": "setenv", "-E": "setenv"}
_FLAGS = {"--collect": "collect", "-G": "collect", "--quiet": "quiet", "-q": "quiet",
          "--no-block": None, "--no-ask-password": None, "--system": None}


def parse(args):
    job = {"unit": None, "description": "", "props": [], "setenv": [], "collect": False,
            "quiet": False, "argv": []}
    i = 0
    while i < len(args):
        a = args[i]
        if a == "--" or not a.startswith("-") or a == "-":
            job["argv"] = args[i + 1:] if a == "--" else args[i:]
            break
        name = a.partition("=")[0] if a.startswith("--") else a[:2]
        if name in _WITH_VALUE:
            value, i = _value(args, i, a, name)
            key = _WITH_VALUE[name]
            if isinstance(job[key], list):
                job[key].append(value)
            else:
                job[key] = value
        elif a in _FLAGS:
            if _FLAGS[a]:
                job[_FLAGS[a]] = True
        else:
            raise Failure(f"systemd-run: unrecognized option '{a}'")
        i += 1
    if not job["argv"]:
        raise Failure("Command line to execute required.")
    name = job["unit"] or f"run-u{secrets.randbelow(10**6)}"
    job["unit"] = common.unit_name(name)
    if not job["unit"].endswith(".service"):
        raise Failure(f"Unit name {job['unit']} is not a service; the stand-in runs services only.")
    return job


def _output(name, value):
    if value in _OUTPUTS or _FILE_OUTPUT.fullmatch(value):
        return value
    raise Failure(f"Failed to parse {name}= value: {value}")


def service_settings(props):
    """The service properties the stand-in honours; anything else is refused
    as systemd refuses an unknown assignment."""
    s = {"env_files": [], "environment": [], "stdout": "journal", "stderr": "inherit",
         "workdir": "/"}
    for p in props:
        name, eq, value = p.partition("=")
        if not eq:
            raise Failure(f"Not an assignment: {p}")
        if name == "EnvironmentFile":
            optional = value.startswith("-")
            s["env_files"].append((value[1:] if optional else value, optional))
        elif name == "Environment":
            s["environment"] += shlex.split(value)
        elif name == "StandardOutput":
            s["stdout"] = _output(name, value)
        elif name == "StandardError":
            s["stderr"] = _output(name, value)
        elif name == "WorkingDirectory":
            s["workdir"] = value
        elif name in ("TimeoutStartSec", "TimeoutStopSec", "TimeoutSec"):
            if not _TIMESPAN.fullmatch(value):
                raise Failure(f"Failed to parse {name}= value: {value}")
        elif name == "Type":
            if value not in ("simple", "exec", "oneshot"):
                raise Failure(f"Failed to parse {name}= value: {value}")
        else:
            raise Failure(f"Unknown assignment: {p}")
    return s


def read_env_file(path):
    """KEY=VALUE lines as systemd reads them: comments and blank lines
    skipped, surrounding quotes removed, malformed lines ignored."""
    env = {}
    with open(path) as f:
        for line in f.read().splitlines():
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            key, eq, value = line.partition("=")
            key, value = key.strip(), value.strip()
            if not eq or not _ENV_KEY.fullmatch(key):
                continue
            if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
                value = value[1:-1]
            env[key] = value
    return env


def service_env(job, settings):
    """A service's environment: a minimal base, Environment= and --setenv,
    then the environment files, which systemd lets override those. The
    stand-in's own settings pass through so that calls from inside the
    service reach the same stand-in."""
    env = {"PATH": DEFAULT_PATH, "INVOCATION_ID": secrets.token_hex(16)}
    env.update({k: v for k, v in os.environ.items() if k.startswith("LVE_STANDIN_")})
    for a in settings["environment"] + job["setenv"]:
        key, eq, value = a.partition("=")
        if eq:
            env[key] = value
        elif key in os.environ:
            env[key] = os.environ[key]
    for path, optional in settings["env_files"]:
        try:
            env.update(read_env_file(path))
        except OSError:
            if not optional:
                raise
    return env


def _open_output(value, default_fd):
    m = _FILE_OUTPUT.fullmatch(value)
    if not m:
        return default_fd
    flags = {"append": os.O_APPEND, "file": 0, "truncate": os.O_TRUNC}[m.group(1)]
    return os.open(m.group(2), os.O_WRONLY | os.O_CREAT | flags, 0o644)


def main(args):
    return common.run_tool("systemd-run", _run, args)


def _run(args):
    job = parse(args)
    unit = job["unit"]
    common.inject_faults("systemd-run", unit)
    settings = service_settings(job["props"])
    exe = shutil.which(job["argv"][0])
    if not exe:
        raise Failure(f"Failed to find executable {job['argv'][0]}: No such file or directory")
    with common.locked():
        existing = common.load_unit(unit)
        if existing:
            units.state(existing)  # forgets a collected service that has ended
        if common.load_unit(unit):
            raise Failure("Failed to start transient service unit: "
                          f"Unit {unit} was already loaded or has a fragment file.")
        record = {"unit": unit, "type": "service", "description": job["description"],
                  "collect": job["collect"], "argv": job["argv"], "state": "failed"}
        try:
            env = service_env(job, settings)
            out = _open_output(settings["stdout"], None)
            err = out if settings["stderr"] == "inherit" else _open_output(settings["stderr"], None)
        except OSError:
            units.finish_service(record)
            raise Failure(f"Job for {unit} failed because of unavailable resources or another "
                          f"system error.\nSee \"systemctl status {unit}\" and "
                          f"\"journalctl -xeu {unit}\" for details.") from None
        started = _spawn(unit, exe, job["argv"], env, settings["workdir"], out, err)
        if started:
            record.update(state="active", pid=started[0], start=started[1])
            common.save_unit(record)
        else:
            units.finish_service(record)  # a simple service that failed to exec
    if not job["quiet"]:
        print(f"Running as unit: {unit}", file=sys.stderr)
    return 0


def _spawn(unit, exe, argv, env, workdir, out, err):
    """Forks the supervisor and returns (pid, start time) of the command, or
    None when it could not be executed. The lock is held by the caller, so
    the supervisor's final record update comes after the record is made."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            _supervise(unit, exe, argv, env, workdir, out, err, w)
        finally:
            os._exit(0)
    os.close(w)
    with os.fdopen(r) as f:
        reply = f.read().split()
    for fd in {out, err} - {None}:
        os.close(fd)
    return (int(reply[0]), int(reply[1])) if len(reply) == 2 else None


def _detach(keep):
    """A new session, standard descriptors on /dev/null and nothing else
    open: the caller's output pipe must see its end when systemd-run exits."""
    os.setsid()
    null = os.open("/dev/null", os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    for name in os.listdir("/proc/self/fd"):
        fd = int(name)
        if fd > 2 and fd not in keep:
            try:
                os.close(fd)
            except OSError:
                pass


def _supervise(unit, exe, argv, env, workdir, out, err, w):
    _detach({w, out, err})
    try:
        child = subprocess.Popen(argv, executable=exe, env=env, cwd=workdir,
                                 stdin=subprocess.DEVNULL,
                                 stdout=out if out is not None else subprocess.DEVNULL,
                                 stderr=err if err is not None else subprocess.DEVNULL,
                                 close_fds=True, process_group=0)
    except OSError as e:
        if err is not None:
            os.write(err, f"{unit}: failed to execute {argv[0]}: {e.strerror}\n".encode())
        os.close(w)
        return
    st = common.proc_stat(child.pid)
    os.write(w, f"{child.pid} {st[1] if st else 0}\n".encode())
    os.close(w)
    for fd in {out, err} - {None}:
        os.close(fd)
    code = child.wait()
    with common.locked():
        record = common.load_unit(unit)
        if record and record.get("pid") == child.pid:
            record["state"] = "inactive" if code == 0 or record.get("stopping") else "failed"
            record["result"] = code
            units.finish_service(record)
