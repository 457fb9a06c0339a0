#!/usr/bin/env python3
"""Small steps of scripts/demo that are easier in Python.

  helpers.py config TEMPLATE OUT KEY=VALUE...   fill @KEY@ placeholders (JSON-escaped)
  helpers.py report RECORD_DIR                  summarise the newest recorded report
"""

import glob
import json
import os
import re
import sys
import time


def fill_config(template, out, pairs):
    with open(template) as f:
        text = f.read()
    values = dict(p.split("=", 1) for p in pairs)
    text = re.sub(r"@([A-Z_]+)@", lambda m: json.dumps(values.get(m.group(1), ""))[1:-1], text)
    doc = json.loads(text)  # the result must still be JSON
    if not doc.get("io_device"):
        doc.pop("io_device", None)  # the writer of the file leaves an empty device out
    with open(out, "w") as f:
        json.dump(doc, f, indent=2)
        f.write("\n")
    os.chmod(out, 0o600)  # it holds the node token


def human(v):
    units = "BKMGT"
    i = 0
    while v >= 1024 and i < len(units) - 1:
        v /= 1024
        i += 1
    text = f"{v:.1f}".removesuffix("0").removesuffix(".")
    return text + units[i]


def fault_text(faults):
    parts = [f"{k}={v}" for k, v in faults.items() if v]
    return " ".join(parts) or "-"


def report(record_dir):
    files = sorted(glob.glob(os.path.join(record_dir, "[0-9]*.json")))
    if not files:
        print("no report was recorded")
        return 1
    path = files[-1]
    with open(path) as f:
        body = json.load(f).get("body")
    when = time.strftime("%H:%M:%S", time.localtime(os.path.getmtime(path)))
    print(f"reports received: {len(files)}; the last one ({os.path.basename(path)}, {when}):")
    if not isinstance(body, dict):
        print("  (not a JSON object)", str(body)[:300])
        return 1
    print(f"  version {body.get('version')}, placement {body.get('placement')}, moved {body.get('moved')}, "
          f"io_device {body.get('io_device', '(none)')}")
    windows = body.get("windows") or []
    if windows:
        print(f"  windows: {len(windows)}, {windows[0].get('start')} .. {windows[-1].get('end')}")
    stats = (windows[-1].get("accounts") or {}) if windows else {}
    print(f"  {'account':<8} {'cpu%':>6} {'mem':>7} {'ep':>3} {'nproc':>5} {'io/s':>7} {'iops':>6}  "
          "faults in the last window")
    for name, u in sorted((body.get("current") or {}).items()):
        faults = fault_text((stats.get(name) or {}).get("faults") or {})
        print(f"  {name:<8} {u.get('cpu', 0):>6.1f} {human(u.get('mem', 0)):>7} {u.get('ep', 0):>3} "
              f"{u.get('nproc', 0):>5} {human(u.get('io', 0)):>7} {u.get('iops', 0):>6.0f}  {faults}")
    servers = (body.get("inventory") or {}).get("servers") or {}
    installed = [n for n, s in sorted(servers.items()) if s.get("installed")]
    print(f"  web servers installed: {', '.join(installed) or 'none'}")
    return 0


def main(argv):
    if len(argv) >= 3 and argv[0] == "config":
        fill_config(argv[1], argv[2], argv[3:])
        return 0
    if len(argv) == 2 and argv[0] == "report":
        return report(argv[1])
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
