"""Skips that CI must not take (the Python side of facility.h).

needs(reason) skips the test or class when reason is not None, as
unittest.skipIf does; in CI (CI=true) the test fails with the reason
instead. For what scripts/setup installs or CI's machine always gives
(root, unshare, tmux, groff, a mount namespace): a test that never runs
there must not be counted as passed.
"""

import functools
import os
import unittest


def in_ci():
    return os.environ.get("CI") == "true"


def needs(reason):
    if reason is None:
        return lambda obj: obj
    if not in_ci():
        return unittest.skip(reason)
    message = "missing in CI (scripts/setup or the machine): " + reason

    def fail(obj):
        if isinstance(obj, type):
            def setUpClass(cls):
                raise AssertionError(message)
            obj.setUpClass = classmethod(setUpClass)
            return obj

        @functools.wraps(obj)
        def test(*args, **kwargs):
            raise AssertionError(message)
        return test
    return fail


def require(case, reason):
    """Inside a test: skip (or, in CI, fail) when reason is not None."""
    if reason is None:
        return
    if in_ci():
        case.fail("missing in CI (scripts/setup or the machine): " + reason)
    case.skipTest(reason)
