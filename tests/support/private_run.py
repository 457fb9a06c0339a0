"""A private /run for the tests that run the agent or the demo.

The agent's status file has a fixed path under /run; a live agent may run on
the machine that runs the tests, and no test may read or change its files.
enter() moves the calling process into a mount namespace of its own with a
fresh tmpfs over all of /run, so that it and everything it starts see only
that. The tmpfs covers /run itself, not /run/varnholt: a directory the host
can remove, and the kernel drops every mount on a removed directory, in
every namespace, which would put the host's /run back under the tests.

Where this cannot be done, enter() raises PrivateRunError: the test fails
with the reason instead of touching the host.
"""

import ctypes
import os

CLONE_NEWNS = 0x00020000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
SOURCE = "lve-test-run"  # the tmpfs's name in /proc/self/mountinfo


class PrivateRunError(RuntimeError):
    pass


def run_source(mountinfo="/proc/self/mountinfo"):
    """The source of the mount this process sees at /run, or None."""
    source = None
    with open(mountinfo) as f:
        for line in f:
            fields = line.split()
            sep = fields.index("-")
            if fields[4] == "/run":
                source = fields[sep + 2]  # the last mount on /run hides the others
    return source


def enter():
    """Puts this process under a fresh private tmpfs on /run."""
    libc = ctypes.CDLL(None, use_errno=True)

    def check(rc, what):
        if rc != 0:
            err = ctypes.get_errno()
            raise PrivateRunError("cannot %s (%s): the tests that run the agent need a private /run, "
                                  "and do not run against the host's" % (what, os.strerror(err)))

    check(libc.unshare(CLONE_NEWNS), "make a mount namespace")
    check(libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None), "make the mounts private")
    check(libc.mount(SOURCE.encode(), b"/run", b"tmpfs", 0, b"mode=0755,size=64m"), "mount a tmpfs on /run")
