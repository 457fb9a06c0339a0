#!/usr/bin/env python3
"""Checks the monitoring files that ship with the package, with promtool:
the rules file (promtool check rules), its unit tests (promtool test rules),
and every query of the dashboard, written as recording rules into a
temporary file and parsed by promtool check rules. Grafana's own variables
($__rate_interval, $instance, ...) are replaced by values PromQL takes.

Also: every varnholt_lve_ metric the rules and the dashboard name is one the
daemon writes (a misspelt name parses and never matches anything).

promtool comes with Debian's prometheus package (scripts/setup). Without it
the check fails under CI=true and is skipped, with a message, elsewhere.

Usage: packaging/monitoring/check.py"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
RULES = "varnholt-lve.rules.yml"
TESTS = "varnholt-lve.rules_test.yml"
DASHBOARD = "varnholt-lve.dashboard.json"
# The files that name the families the daemon writes.
WRITERS = ["src/agent/metrics.cc", "src/agent/metrics_counters.cc"]

GRAFANA_VARS = [
    (re.compile(r"\$__(rate_)?interval|\$__range"), "5m"),
    (re.compile(r"\$\{?[A-Za-z_][A-Za-z0-9_]*\}?"), "x"),
]


def promql(expr):
    for pattern, value in GRAFANA_VARS:
        expr = pattern.sub(value, expr)
    return expr


def queries(dashboard):
    """Every query of the dashboard: (where, PromQL)."""
    out = []

    def walk(panels):
        for p in panels:
            for t in p.get("targets", []):
                if t.get("expr"):
                    out.append(("panel %r %s" % (p.get("title"), t.get("refId")), t["expr"]))
            walk(p.get("panels", []))

    walk(dashboard.get("panels", []))
    for v in dashboard.get("templating", {}).get("list", []):
        if v.get("type") != "query":
            continue
        q = v["query"]["query"] if isinstance(v.get("query"), dict) else v.get("query", "")
        # label_values(SELECTOR, LABEL) is Grafana's: its selector is PromQL.
        m = re.fullmatch(r"\s*label_values\((.*),\s*[A-Za-z_][A-Za-z0-9_]*\s*\)\s*", q)
        out.append(("variable %r" % v["name"], m.group(1) if m else q))
    return out


def written_families():
    names = set()
    for f in WRITERS:
        with open(os.path.join(ROOT, f), encoding="utf-8") as src:
            names.update(re.findall(r'"(varnholt_lve_[a-z_]+)"', src.read()))
    return names


def named_metrics(text):
    # Recorded names hold a colon (varnholt_lve:...), written ones do not.
    return set(re.findall(r"\bvarnholt_lve_[a-z_]+", text))


def run(args, cwd=HERE):
    r = subprocess.run(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    sys.stdout.write(r.stdout)
    return r.returncode == 0


def main():
    promtool = shutil.which("promtool")
    if promtool is None:
        if os.environ.get("CI") == "true":
            sys.exit("promtool is missing: scripts/setup installs it (Debian package prometheus)")
        print("skipped: promtool is missing (scripts/setup installs it)")
        return
    ok = True
    with open(os.path.join(HERE, DASHBOARD), encoding="utf-8") as f:
        dashboard = json.load(f)
    found = queries(dashboard)
    if not found:
        print("%s: no queries found" % DASHBOARD)
        ok = False

    known = written_families()
    with open(os.path.join(HERE, RULES), encoding="utf-8") as f:
        rules_text = f.read()
    for where, text in [(RULES, rules_text)] + [("%s %s" % (DASHBOARD, w), q) for w, q in found]:
        for name in sorted(named_metrics(text) - known):
            print("%s: %s is not a metric the daemon writes" % (where, name))
            ok = False

    ok = run([promtool, "check", "rules", RULES]) and ok
    ok = run([promtool, "test", "rules", TESTS]) and ok
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "dashboard-queries.rules.yml")
        with open(path, "w", encoding="utf-8") as f:
            f.write("# The queries of %s, one recording rule each.\ngroups:\n  - name: dashboard\n    rules:\n"
                    % DASHBOARD)
            for i, (where, q) in enumerate(found):
                f.write("      # %s\n      - record: dashboard:query_%d\n        expr: %s\n"
                        % (where, i, json.dumps(promql(q))))
        if not run([promtool, "check", "rules", path]):
            print("a dashboard query does not parse (the rules above are numbered in the dashboard's order)")
            ok = False
    print("%d dashboard queries parsed" % len(found) if ok else "")
    if not ok:
        sys.exit("monitoring files: check failed")


if __name__ == "__main__":
    main()
