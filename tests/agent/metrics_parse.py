"""Parses a Prometheus text-format file with the Prometheus client's own
parser and prints its samples as JSON lines: family, type, sample name,
labels, value. Exits non-zero (with the parser's complaint) when the file
does not parse, a family has no HELP, or a sample repeats."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families


def main(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    seen = set()
    for fam in text_string_to_metric_families(text):
        if not fam.documentation:
            sys.exit("family %s has no HELP" % fam.name)
        for s in fam.samples:
            key = (s.name, tuple(sorted(s.labels.items())))
            if key in seen:
                sys.exit("sample repeated: %r" % (key,))
            seen.add(key)
            print(json.dumps([fam.name, fam.type, s.name, s.labels, s.value]))


if __name__ == "__main__":
    main(sys.argv[1])
