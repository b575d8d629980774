#!/usr/bin/env python3
"""The README against the runner:

  readme_check.py KQSIM README SOURCE_DIR [--update]

- the common options (the table under "## Common options") and each
  command's own (the table under "### `kqsim COMMAND`", with its line
  "Common options: `...`, ...") are what `kqsim COMMAND --help` prints, no
  more and no fewer, with the same texts;
- every example (a code block line "$ build/tools/kqsim/kqsim ..." and the
  lines under it up to the next "$ " line or the block's end) runs as written
  from the source folder and exits with 0, or with the status its
  "# exit status N" comment says; a pipe into jq runs too.  Its shown lines
  are what the command prints on stdout, in that order, numbers aside (a
  number stands for any number, runs of spaces for any spacing); a line
  "..." stands for any lines, and "..." in a line for any text;
- every other runner command the README shows (a code block line or a quoted
  `kqsim ...` with arguments of its own), and each command ./scripts/sim.sh
  runs without arguments, runs as written with the status expected;
- a command that succeeds, run at --trace-level warning, prints no WARNING,
  ERROR or CRITICAL line of the driver's trace and no verifier report, but
  for the few lines ALLOWED names with the cause that lets them stand.

--update writes each example's shown lines anew from a run (the first
lines and the last ones of a long output, "..." between them).
"""
import os
import re
import shlex
import subprocess
import sys

kqsim, readme, source = sys.argv[1], sys.argv[2], sys.argv[3]
update = "--update" in sys.argv[4:]
text = open(readme, encoding="utf-8").read()
problems = []
RUNNER = "build/tools/kqsim/kqsim"

# Fault lines an ordinary run may still print, each with its cause.  Keep
# this list short: a line that is no fault is mended at its source.
ALLOWED = [
]
FAULT = re.compile(r"\[[A-Z|]+:(WARNING|ERROR|CRITICAL)\] |^verifier: ")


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


def table_rows(body):
    return {row.group(1): row.group(2).strip() for row in re.finditer(r"^\| `([^`]+)` \| (.*) \|$", body, re.M)}


common_section = re.search(r"^## Common options\n(.*?)(?=^## |\Z)", text, re.M | re.S)
common = table_rows(common_section.group(1)) if common_section else {}
if not common:
    problems.append("no table under \"## Common options\"")
tables = {}
for m in re.finditer(r"^### `kqsim (\w[\w-]*)`\n(.*?)(?=^#|\Z)", text, re.M | re.S):
    body = m.group(2)
    takes = re.search(r"^Common options: (.*)$", body, re.M)
    tables[m.group(1)] = (table_rows(body), re.findall(r"`([^`]+)`", takes.group(1)) if takes else [])
top_help = subprocess.run([kqsim, "--help"], capture_output=True).stdout.decode()
commands = re.findall(r"^  (\w[\w-]*)\s{2,}", top_help.split("Commands:")[1].split("\n\n")[0], re.M)
for command in commands:
    if command not in tables:
        problems.append("no section ### `kqsim %s` with its options" % command)
        continue
    want = help_options(command)
    own, shared = tables[command]
    have = dict(own)
    for name in shared:
        if name not in common:
            problems.append("kqsim %s: common option %s is not in the common table" % (command, name))
        have[name] = common.get(name, "")
    for name in want:
        if name not in have:
            problems.append("kqsim %s: %s missing from the README" % (command, name))
        elif have[name] != want[name]:
            problems.append("kqsim %s: %s is \"%s\" in the README, \"%s\" in --help" % (command, name, have[name], want[name]))
    for name in have:
        if name not in want:
            problems.append("kqsim %s: the README lists %s, --help does not" % (command, name))


def run(line):
    rc = 0
    m = re.search(r"\s+# exit status (\d+)$", line)
    if m:
        rc = int(m.group(1))
        line = line[: m.start()]
    # wdi-decode opens no adapter and takes no trace options.
    trace = "" if line.startswith(RUNNER + " wdi-decode") else " --trace-level warning"
    shell = line.replace(RUNNER, shlex.quote(kqsim) + trace, 1)
    return rc, subprocess.run(["bash", "-o", "pipefail", "-c", shell], cwd=source, capture_output=True, timeout=300)


def faults(stderr):
    return [l for l in stderr.splitlines()
            if FAULT.search(l) and not any(re.search(pattern, l) for pattern, _ in ALLOWED)]


def norm(s):
    s = re.sub(r"\d+(\.\d+)?", "N", s.strip())
    return re.sub(r"\s+", " ", s)


def pattern(shown):
    if shown.strip() == "...":
        return None
    return re.compile("^" + ".*".join(re.escape(part) for part in norm(shown).split("...")) + "$")


def compare(command, shown, out):
    """The shown lines in order among the printed ones, "..." lines skipping any."""
    got = [norm(l) for l in out.splitlines()]
    at = 0
    free = False   # a "..." line came before: lines may be skipped
    for s in shown:
        p = pattern(s)
        if p is None:
            free = True
            continue
        while at < len(got) and not p.match(got[at]):
            if not free:
                return "%s: shown \"%s\", printed \"%s\"" % (command, s.strip(), got[at])
            at += 1
        if at == len(got):
            return "%s: shown line \"%s\" not printed (in that order)" % (command, s.strip())
        at += 1
        free = False
    return None


# The examples: "$ " lines in code blocks and what follows them.
examples = []   # (command, shown lines, span of the shown lines in text)
for block in re.finditer(r"(?:^    .*\n?)+", text, re.M):
    lines = block.group(0).splitlines(keepends=True)
    offset = block.start()
    i = 0
    while i < len(lines):
        if lines[i].startswith("    $ "):
            command = lines[i][6:].strip()
            start = offset + sum(len(l) for l in lines[: i + 1])
            j = i + 1
            while j < len(lines) and not lines[j].startswith("    $ "):
                j += 1
            end = offset + sum(len(l) for l in lines[:j])
            examples.append((command, [l[4:].rstrip("\n") for l in lines[i + 1:j]], (start, end)))
            i = j
        else:
            i += 1

others = []
for block in re.findall(r"(?:^    .*\n?)+", text, re.M):
    others += [l.strip() for l in block.splitlines() if l.strip().startswith(RUNNER + " ")]
for m in re.finditer(r"`((?:build/tools/kqsim/)?kqsim [^`]+)`", text):
    words = m.group(1).split()
    if len(words) < 3 or re.search(r"\b[A-Z]+\b|\[", m.group(1)):
        continue
    if words[0] == "kqsim":
        words[0] = RUNNER
    others.append(" ".join(words))
script = open(os.path.join(source, "scripts", "sim.sh"), encoding="utf-8").read()
m = re.search(r'if \[ "\$#" -eq 0 \]; then\n\s*(.*)\n', script)
if m is None:
    problems.append("scripts/sim.sh: no command for a run without arguments")
else:
    others += [part.strip().replace('"$kqsim"', RUNNER) for part in m.group(1).split("&&")]

ran = 0
replacements = []
for command, shown, span in examples:
    if not command.startswith(RUNNER + " "):
        continue
    rc, result = run(command)
    ran += 1
    out = result.stdout.decode(errors="replace")
    if result.returncode != rc:
        problems.append("%s: exit status %d, expected %d\n%s" % (command, result.returncode, rc,
                                                                  (result.stdout + result.stderr).decode()[-1500:]))
        continue
    if rc == 0:
        bad = faults(result.stderr.decode(errors="replace"))
        if bad:
            problems.append("%s: %d fault line(s) on an ordinary run:\n    " % (command, len(bad)) + "\n    ".join(bad[:10]))
    if update:
        printed = out.rstrip("\n").splitlines()
        if len(printed) > 40:
            printed = printed[:30] + ["..."] + printed[-4:]
        replacements.append((span, "".join("    " + l + "\n" for l in printed)))
    elif not shown:
        problems.append("%s: the example shows no output" % command)
    else:
        why = compare(command, shown, out)
        if why:
            problems.append(why)
shown_commands = {c for c, _, _ in examples}
for line in dict.fromkeys(others):
    if line in shown_commands:
        continue
    rc, result = run(line)
    ran += 1
    if result.returncode != rc:
        problems.append("%s: exit status %d, expected %d\n%s" % (line, result.returncode, rc,
                                                                  (result.stdout + result.stderr).decode()[-1500:]))
    elif rc == 0:
        bad = faults(result.stderr.decode(errors="replace"))
        if bad:
            problems.append("%s: %d fault line(s) on an ordinary run:\n    " % (line, len(bad)) + "\n    ".join(bad[:10]))
if update:
    for (start, end), new in sorted(replacements, reverse=True):
        text = text[:start] + new + text[end:]
    open(readme, "w", encoding="utf-8").write(text)
if ran == 0:
    problems.append("no runner command found in the README")
if problems:
    print("readme_check: %d problem(s):\n  " % len(problems) + "\n  ".join(problems))
    sys.exit(1)
print("readme_check: the option tables match --help, %d example(s) print what they show, %d command(s) ran, "
      "none with a fault line" % (len(examples), ran))
