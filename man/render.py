#!/usr/bin/env python3
"""Fills a manual page's @HELP@ line with a program's own help, so that the
page lists exactly the commands and options the program does.

    render.py TEMPLATE OUTPUT VERSION PROGRAM [HELP-ARGUMENT]

Rows of the help are an indented first column and a description, two or more
spaces apart; each becomes a tagged paragraph. An unindented line ending in
":" heads a group of rows. Other lines are left out (the page says them in
its own words).
"""
import re
import subprocess
import sys


def escape(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text.startswith((".", "'")) else text


def render(help_text):
    out = []
    for line in help_text.splitlines():
        row = re.match(r"^ {2}(\S.*?)(?: {2,}(\S.*))?$", line)
        if row:
            out += [".TP", ".B " + escape(row.group(1)), escape(row.group(2) or "")]
        elif line.endswith(":") and not line.startswith(" ") and out:
            out += [".PP", escape(line)]
    return "\n".join(out)


def main():
    template, output, version, program = sys.argv[1:5]
    arg = sys.argv[5] if len(sys.argv) > 5 else "--help"
    ran = subprocess.run([program, arg], capture_output=True, text=True, check=True)
    page = open(template).read().replace("@VERSION@", version)
    page = page.replace("@HELP@", render(ran.stdout))
    with open(output, "w") as f:
        f.write(page)


if __name__ == "__main__":
    main()
