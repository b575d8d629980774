#!/usr/bin/env python3
"""The README against the runner:

  readme_check.py KQSIM README SOURCE_DIR

- each command's table of options (under "### `kqsim COMMAND`") lists the
  options and texts `kqsim COMMAND --help` prints, no more and no fewer;
- every runner command the README shows in a code block (a line that starts
  with build/tools/kqsim/kqsim), and each command ./scripts/sim.sh runs
  without arguments, runs as written from the source folder and exits with
  0, or with the status its "# exit status N" comment says; a pipe into jq
  runs too;
- a command that succeeds, run at --trace-level warning, prints no WARNING,
  ERROR or CRITICAL line of the driver's trace and no verifier report, but
  for the few lines ALLOWED names with the cause that lets them stand.
"""
import os
import re
import shlex
import subprocess
import sys

kqsim, readme, source = sys.argv[1], sys.argv[2], sys.argv[3]

# Fault lines an ordinary run may still print, each with its cause.  Keep
# this list short: a line that is no fault is mended at its source.
ALLOWED = [
    (r"NdisWdiGetKqxOpModeValue: WDI operation mode 0x1 unknown",
     "the simulated host names the station mode with a value the driver does not map"),
    (r"ChangeOperationMode: operation mode 0x1 refused on port \d",
     "the same host value, in the operation-mode task of a second port"),
]
FAULT = re.compile(r"\[[A-Z|]+:(WARNING|ERROR|CRITICAL)\] |^verifier: ")
text = open(readme, encoding="utf-8").read()
problems = []


def help_options(command):
    out = subprocess.run([kqsim, command, "--help"], capture_output=True, timeout=30).stdout.decode()
    options, current = {}, None
    section = None
    for line in out.splitlines():
        if line in ("Options:", "Positionals:"):
            section = line
            continue
        if section is None or not line.startswith("  "):
            continue
        m = re.match(r"^  (\S+(?: \S+)?(?: REQUIRED| \.\.\.)?)(?:\s{2,}(.*))?$", line)
        if m and not line.startswith("   "):
            name = m.group(1)
            if name.startswith("-h,--help"):
                current = None
                continue
            current = name
            options[current] = (m.group(2) or "").strip()
        elif current is not None:
            options[current] = (options[current] + " " + line.strip()).strip()
    return options


tables = {}
for m in re.finditer(r"^### `kqsim (\w[\w-]*)`\n(.*?)(?=^#|\Z)", text, re.M | re.S):
    rows = {}
    for row in re.finditer(r"^\| `([^`]+)` \| (.*) \|$", m.group(2), re.M):
        rows[row.group(1)] = row.group(2).strip()
    tables[m.group(1)] = rows
top_help = subprocess.run([kqsim, "--help"], capture_output=True).stdout.decode()
commands = re.findall(r"^  (\w+)\s{2,}", top_help.split("Commands:")[1].split("\n\n")[0], re.M)
for command in commands:
    if command not in tables:
        problems.append("no table of options for kqsim %s" % command)
        continue
    want, have = help_options(command), tables[command]
    for name in want:
        if name not in have:
            problems.append("kqsim %s: %s missing from the README's table" % (command, name))
        elif have[name] != want[name]:
            problems.append("kqsim %s: %s is \"%s\" in the README, \"%s\" in --help" % (command, name, have[name], want[name]))
    for name in have:
        if name not in want:
            problems.append("kqsim %s: the README lists %s, --help does not" % (command, name))

# The commands: each line of a code block that calls the runner, and each
# runner command quoted in the text with arguments of its own and no
# placeholder (SSID, FILE, [...]).
lines = []
for block in re.findall(r"(?:^    .*\n?)+", text, re.M):
    lines += [l.strip() for l in block.splitlines() if l.strip().startswith("build/tools/kqsim/kqsim ")]
for m in re.finditer(r"`((?:build/tools/kqsim/)?kqsim [^`]+)`", text):
    words = m.group(1).split()
    if len(words) < 3 or re.search(r"\b[A-Z]+\b|\[", m.group(1)):
        continue
    if words[0] == "kqsim":
        words[0] = "build/tools/kqsim/kqsim"
    lines.append(" ".join(words))
# What ./scripts/sim.sh runs without arguments.
script = open(os.path.join(source, "scripts", "sim.sh"), encoding="utf-8").read()
m = re.search(r'if \[ "\$#" -eq 0 \]; then\n\s*(.*)\n', script)
if m is None:
    problems.append("scripts/sim.sh: no command for a run without arguments")
else:
    lines += [part.strip().replace('"$kqsim"', "build/tools/kqsim/kqsim") for part in m.group(1).split("&&")]


def faults(stderr):
    """The fault lines of a run's stderr that no cause allows."""
    out = []
    for l in stderr.splitlines():
        if FAULT.search(l) and not any(re.search(pattern, l) for pattern, _ in ALLOWED):
            out.append(l)
    return out


ran = 0
for line in dict.fromkeys(lines):
    rc = 0
    m = re.search(r"\s+# exit status (\d+)$", line)
    if m:
        rc = int(m.group(1))
        line = line[: m.start()]
    shell = line.replace("build/tools/kqsim/kqsim", shlex.quote(kqsim) + " --trace-level warning", 1)
    run = subprocess.run(["bash", "-o", "pipefail", "-c", shell], cwd=source, capture_output=True, timeout=120)
    ran += 1
    if run.returncode != rc:
        problems.append("%s: exit status %d, expected %d\n%s" % (line, run.returncode, rc,
                                                                  (run.stdout + run.stderr).decode()[-1500:]))
    elif rc == 0:
        bad = faults(run.stderr.decode(errors="replace"))
        if bad:
            problems.append("%s: %d fault line(s) on an ordinary run:\n    " % (line, len(bad)) + "\n    ".join(bad[:10]))
if ran == 0:
    problems.append("no runner command found in the README")
if problems:
    print("readme_check: %d problem(s):\n  " % len(problems) + "\n  ".join(problems))
    sys.exit(1)
print("readme_check: every table matches --help, %d command(s) ran as written, none with a fault line" % ran)
