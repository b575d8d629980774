#!/usr/bin/env python3
"""The soak runs' figures as a short table, from a CTest log (or any text
holding the lines the soak tests print, "soak: <what> in <s> s wall (<rate>
<unit>/s), memory <k> KiB after a tenth, <k> KiB at the end, first tenth <s>
s, last tenth <s> s").

  soak_table.py LOG...

Prints nothing but a note when no soak line is found; exits 0 either way.
"""
import re
import sys

LINE = re.compile(r"^soak: (?P<what>.+?) in (?P<wall>[0-9.]+) s wall \((?P<rate>[0-9.]+) (?P<unit>[a-z]+)/s\), "
                  r"memory (?P<mid>[0-9]+) KiB after a tenth, (?P<end>[0-9]+) KiB at the end, "
                  r"first tenth (?P<first>[0-9.]+) s, last tenth (?P<last>[0-9.]+) s")

rows = []
for path in sys.argv[1:]:
    try:
        with open(path, errors="replace") as f:
            for line in f:
                m = LINE.match(line.strip())
                if m:
                    rows.append(m.groupdict())
    except OSError as e:
        print("soak figures: cannot read %s: %s" % (path, e))
if not rows:
    print("soak figures: no soak run in the log")
    sys.exit(0)
width = max(len(r["what"]) for r in rows)
print("soak figures (wall time on this machine, beside the other stages):")
print("  %-*s  %8s  %14s  %11s  %11s  %9s" % (width, "RUN", "WALL s", "RATE", "MEM KiB", "END KiB", "LAST/1ST"))
for r in rows:
    first, last = float(r["first"]), float(r["last"])
    ratio = "%.2f" % (last / first) if first > 0 else "-"
    print("  %-*s  %8s  %14s  %11s  %11s  %9s" % (width, r["what"], r["wall"], "%s %s/s" % (r["rate"], r["unit"]),
                                                   r["mid"], r["end"], ratio))
