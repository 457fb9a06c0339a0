"""explain on a running node: an account whose slice is throttled at its CPU
limit in every sample (its cpu.stat counters move as the kernel's do for a
throttled group) is judged "limits" with cpu, and a calm account beside it
is not; the node's figures come from the real procfs."""

import json
import os
import re
import subprocess
import threading
import time
import unittest

from harness import BINARY, Node, limits, missing_basics, skip_unless, wait_until, write

THROTTLED, CALM = 64161, 64162


@skip_unless(missing_basics())
class ExplainTest(unittest.TestCase):

    def test_throttled_account_is_judged_by_its_limits(self):
        n = Node(self)
        n.set_desired({"enabled": True, "accounts": [
            {"username": "hot", "uid": THROTTLED, "limits": limits(cpu=50)},
            {"username": "calm", "uid": CALM, "limits": limits(cpu=50)}]})
        stop = threading.Event()

        def counters():
            # 10 periods of 100 ms a second, half of them throttled; the
            # group runs at its quota (0.5 s of CPU a second).
            start = time.monotonic()
            while not stop.is_set():
                s = time.monotonic() - start
                periods = int(s * 10)
                write(os.path.join(n.slice_dir(THROTTLED), "cpu.stat"),
                      "usage_usec %d\nnr_periods %d\nnr_throttled %d\nthrottled_usec %d\n"
                      % (s * 500000, periods, periods // 2, s * 250000))
                write(os.path.join(n.slice_dir(CALM), "cpu.stat"),
                      "usage_usec %d\nnr_periods %d\nnr_throttled 0\nthrottled_usec 0\n" % (s * 10000, periods))
                write(os.path.join(n.slice_dir(CALM), "memory.current"), "%d\n" % (50 << 20))
                stop.wait(0.2)
        t = threading.Thread(target=counters)
        t.start()
        self.addCleanup(t.join)
        self.addCleanup(stop.set)
        n.run()

        def explained(account):
            def ask():
                out = subprocess.run([BINARY, "explain", "-config", n.config, account, "-json"],
                                     capture_output=True, text=True, timeout=30)
                if out.returncode != 0:
                    return None
                doc = json.loads(out.stdout)
                return doc if doc["window"] is not None and doc["verdict"] != "unknown" else None
            return wait_until("explain " + account, ask, 30, interval=0.5, alive=n.alive)

        hot = explained("hot")
        self.assertEqual(hot["verdict"], "limits", hot)
        self.assertEqual(hot["limits"][0], "cpu", hot)
        texts = [e["text"] for e in hot["evidence"]]
        # Half the periods, give or take the partial period at each end.
        self.assertTrue(any(re.match(r"cpu: throttled in (4[0-9]|5[0-9])\.\d% of scheduler periods", t)
                            for t in texts), texts)
        self.assertTrue(any(t.startswith("node cpu: busy ") for t in texts), texts)

        calm = explained("calm")
        self.assertIn(calm["verdict"], ("neither", "node"), calm)
        self.assertEqual(calm["limits"], [])

        text = subprocess.run([BINARY, "explain", "hot", "-config", n.config], capture_output=True, text=True,
                              timeout=30)
        self.assertEqual(text.returncode, 0, text.stderr)
        self.assertRegex(text.stdout.splitlines()[0], r"^hot at \S+: limits \(cpu")
        unknown = subprocess.run([BINARY, "explain", "nobody", "-config", n.config], capture_output=True,
                                 text=True, timeout=30)
        self.assertEqual(unknown.returncode, 1)
        self.assertIn("account nobody has no history on this node", unknown.stderr)
        stop.set()
        self.assertEqual(n.stop(), 0)


if __name__ == "__main__":
    unittest.main()
