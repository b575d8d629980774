#!/usr/bin/env python3
"""The WDI conformance table: one row per WDI message the driver handles or
raises (wdi_conformance.tsv), the kqsim run or the test of the test program
(a "test NAME" row, run alone with KQ_WDI_DUMP) that carries it end to end,
whether every record of it decoded against the public WDI tables, and its
slowest time against the host's budget.  Every record of every dump is also
read by a second reader written from the tables alone (wdi_reader.py), which
must agree with wdi-decode on each.  Runs each scenario with --wdi-dump,
reads each dump with `kqsim wdi-decode --summary --json`, prints the table and
fails when a row loses its scenario (the message no longer runs in it), a
record of it does not decode, or it runs past its budget."""
import argparse
import json
import os
import shlex
import subprocess
import sys

import wdi_reader


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kqsim", required=True)
    ap.add_argument("--kq-tests", required=True, help="the test program, for the rows whose scenario is a test")
    ap.add_argument("--table", required=True)
    ap.add_argument("--p2p-world", required=True)
    ap.add_argument("--tables", required=True, help="the WDI reference tables, for the second reader")
    ap.add_argument("--dir", required=True)
    ap.add_argument("--out", help="also write the table to this file")
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)

    rows = []
    with open(a.table, encoding="utf-8") as f:
        header = None
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            cells = line.split("\t")
            if header is None:
                header = cells
                continue
            rows.append(dict(zip(header, cells)))

    failures = []
    summaries = {}
    tables = wdi_reader.Tables(a.tables)
    compared = 0
    for i, scenario in enumerate(dict.fromkeys(r["scenario"] for r in rows if r["scenario"] != "-")):
        dump = os.path.join(a.dir, "scenario-%d.jsonl" % i)
        if scenario.startswith("test "):
            # A test of the test program, run alone with its hosts' messages dumped.
            name = scenario[len("test "):]
            env = dict(os.environ, KQ_WDI_DUMP=dump)
            run = subprocess.run([a.kq_tests, "--gtest_filter=" + name, "--gtest_color=no"], capture_output=True,
                                 text=True, timeout=240, env=env)
            ran = run.stdout.count("[       OK ] ")
            if run.returncode != 0 or ran != 1:
                failures.append("test %s: exit status %d, %d test(s) passed (one expected)\n%s%s" %
                                (name, run.returncode, ran, run.stdout[-4000:], run.stderr[-2000:]))
                summaries[scenario] = {}
                continue
        else:
            args = shlex.split(scenario.replace("@P2P_WORLD@", a.p2p_world))
            run = subprocess.run([a.kqsim] + args + ["--wdi-dump", dump], capture_output=True, text=True, timeout=120)
            if run.returncode != 0:
                failures.append("kqsim %s: exit status %d\n%s%s" % (scenario, run.returncode, run.stdout, run.stderr))
                summaries[scenario] = {}
                continue
        # The second reader, from the tables alone, agrees with wdi-decode on every record.
        count, disagreements = wdi_reader.compare(tables, a.kqsim, dump)
        compared += count
        failures += ["%s: the second reader and wdi-decode disagree: %s" % (scenario, d) for d in disagreements]
        dec = subprocess.run([a.kqsim, "wdi-decode", "--summary", "--json", dump], capture_output=True, text=True,
                             timeout=120)
        doc = json.loads(dec.stdout)
        summaries[scenario] = {s["name"]: s for s in doc.get("summary", [])}

    lines = []

    def emit(text):
        print(text)
        lines.append(text)

    fmt = "%-64s %-10s %-8s %-9s %8s %8s  %s"
    emit(fmt % ("message", "kind", "records", "decoded", "slowest", "budget", "scenario / verdict"))
    good = unrun = 0
    for r in rows:
        name, scenario = r["message"], r["scenario"]
        if scenario == "-":
            unrun += 1
            emit(fmt % (name, r["kind"], "-", "-", "-", "-", "no end-to-end scenario yet"))
            continue
        s = summaries.get(scenario, {}).get(name)
        if s is None:
            failures.append("%s: lost its scenario (%s no longer carries it)" % (name, scenario))
            emit(fmt % (name, r["kind"], "0", "-", "-", "-", "LOST ITS SCENARIO: " + scenario))
            continue
        slowest = "%.3f" % (s["slowest100ns"] / 1e7) if s["slowest100ns"] >= 0 else "-"
        budget = "%.0f" % (s["budget100ns"] / 1e7) if s["budget100ns"] >= 0 else "-"
        verdict = scenario if scenario.startswith("test ") else "kqsim " + scenario
        if not s["decoded"]:
            failures.append("%s: %d record(s) not as the reference tables describe them" % (name, s["problems"]))
            verdict = "NOT DECODED: " + verdict
        elif s["budget100ns"] >= 0 and s["slowest100ns"] > s["budget100ns"]:
            failures.append("%s: %s s, past its budget of %s s" % (name, slowest, budget))
            verdict = "OVER BUDGET: " + verdict
        else:
            good += 1
        emit(fmt % (name, r["kind"], s["records"], "yes" if s["decoded"] else "no", slowest, budget, verdict))
    emit("conformance: %d of %d messages run end to end, decoded and within budget; %d with no scenario yet; "
         "%d failed" % (good, len(rows), unrun, len(failures)))
    emit("conformance: the second reader of the tables and wdi-decode compared on %d records" % compared)
    if a.out:
        with open(a.out, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
    for f in failures:
        print("conformance: " + f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
