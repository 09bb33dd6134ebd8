"""What the table generators of base/ share: reading the Unicode Character
Database's files and writing the generated source.

Each generator is run as `gen_<name>.py [--data DIR] [--out FILE]`; without
--out the source goes to standard output, so that a test can compare it with
the committed file.
"""

import argparse
import re
import sys


def read_ranges(path, wanted=None):
    """(lo, hi, value) for every entry of a file in the PropList.txt format
    ("0041..005A ; value # comment"); only those of value `wanted` when given."""
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            cps, value = (x.strip() for x in line.split(";")[:2])
            if wanted is not None and value != wanted:
                continue
            lo, _, hi = cps.partition("..")
            out.append((int(lo, 16), int(hi or lo, 16), value))
    if not out:
        raise SystemExit(f"{path}: no entries" + (f" with {wanted}" if wanted else ""))
    return out


def read_version(path, name):
    """The Unicode version in a data file's first line, "# <name>-15.0.0.txt"."""
    with open(path, encoding="utf-8") as f:
        m = re.match(r"# " + re.escape(name) + r"-(\d+\.\d+\.\d+)\.txt", f.readline())
    if not m:
        raise SystemExit(f"{path}: no version in the first line")
    return m.group(1)


def rows(cells, per_row):
    """Table cells laid out `per_row` to a line, indented by four spaces."""
    return ["    " + " ".join(cells[i:i + per_row]) for i in range(0, len(cells), per_row)]


def main(description, generate):
    """Parses --data and --out and writes generate(data directory)."""
    ap = argparse.ArgumentParser(description=description)
    ap.add_argument("--data", default="/usr/share/unicode", help="the database directory")
    ap.add_argument("--out", help="the file to write (default: standard output)")
    args = ap.parse_args()
    text = generate(args.data)
    if args.out:
        with open(args.out, "w", encoding="utf-8") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
