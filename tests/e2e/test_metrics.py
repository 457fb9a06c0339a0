"""The metrics file of the running daemon: what node_exporter's textfile
collector would serve passes promtool's lint, with every account's series by
default and only the node's with metrics_accounts "none"."""

import json
import os
import subprocess
import unittest

from harness import Node, limits, missing_basics, read, skip_unless, wait_until

PROMTOOL = "/usr/bin/promtool"


def desired():
    return {"enabled": True, "accounts": [
        {"username": "alice", "uid": 60101, "limits": limits(cpu=50, mem=256, tasks=100)},
        {"username": "bob", "uid": 60102, "limits": limits(cpu=20)}]}


def samples(text):
    """{name{labels}: value} of a text-format file."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            out[key] = float(value)
    return out


@skip_unless(missing_basics())
class MetricsFileTest(unittest.TestCase):

    def run_node(self, accounts_setting):
        n = Node(self)
        n.set_desired(desired())
        with open(n.config, encoding="utf-8") as f:
            cfg = json.load(f)
        cfg["metrics_file"] = os.path.join(n.tmp, "textfile", "varnholt-lve.prom")
        cfg["metrics_accounts"] = accounts_setting
        os.makedirs(os.path.dirname(cfg["metrics_file"]))
        with open(n.config, "w", encoding="utf-8") as f:
            json.dump(cfg, f)
        n.run()
        # A file written after the first answered report names the accounts.
        def ready():
            text = read(cfg["metrics_file"]) or ""
            got = samples(text) if text.endswith("\n") else {}
            return text if got.get("varnholt_lve_reports_sent_total", 0) >= 1 and \
                got.get("varnholt_lve_accounts") == 2 else None
        text = wait_until("metrics after a report", ready, 15, alive=n.alive)
        self.lint(cfg["metrics_file"])
        self.assertEqual(n.stop(), 0)
        return samples(text)

    def lint(self, path):
        if not os.access(PROMTOOL, os.X_OK):
            if os.environ.get("CI") == "true":
                self.fail("promtool is missing (scripts/setup installs it)")
            self.skipTest("promtool is missing (scripts/setup installs it)")
        with open(path, "rb") as f:
            r = subprocess.run([PROMTOOL, "check", "metrics"], stdin=f, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual((r.returncode, r.stdout.decode()), (0, ""))

    def test_every_account_by_default_clean_under_promtool(self):
        got = self.run_node("all")
        self.assertEqual(got["varnholt_lve_exported_accounts"], 2)
        for name, uid in (("alice", 60101), ("bob", 60102)):
            labels = '{account="%s",uid="%d"}' % (name, uid)
            self.assertIn("varnholt_lve_cpu_seconds_total" + labels, got)
            self.assertIn("varnholt_lve_cpu_throttled_seconds_total" + labels, got)
        self.assertEqual(got['varnholt_lve_limit_memory_bytes{account="alice",uid="60101"}'], 256 * 1048576)

    def test_none_keeps_the_node_series_only(self):
        got = self.run_node("none")
        self.assertEqual(got["varnholt_lve_exported_accounts"], 0)
        self.assertEqual([k for k in got if "account=" in k], [])
        self.assertIn('varnholt_lve_node_faults_total{kind="oom"}', got)
        self.assertIn("varnholt_lve_node_cpu_seconds_total", got)


if __name__ == "__main__":
    unittest.main()
