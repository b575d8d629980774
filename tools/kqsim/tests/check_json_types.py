#!/usr/bin/env python3
"""One type per field name across every command's --json document.

  check_json_types.py KQSIM WORLDS TESTS

Runs a run of each command and p2p sub-command (successes and failures),
and fails when a field name holds two JSON types (null aside: a field may
be null where it has no value) or two shapes of status: "status" is always
an NDIS or WDI status string, a number under that name would be an 802.11
code.  The decoded fields of a WDI TLV ("fields" of wdi-decode) are named
by the reference tables and are left out.
"""
import collections
import concurrent.futures
import json
import re
import subprocess
import sys


def runs(worlds, tests):
    return [
        ["scan", "-v"], ["info"], ["alloc"], ["ctl", "version", "mac", "channels", "stats", "txstats", "regread", "0x10000"],
        ["connect", "KqHome", "--passphrase", "kq-home-wpa2", "--hold", "1"],
        ["connect", "KqHome", "--passphrase", "wrong-passphrase"], ["connect", "KqNowhere"],
        ["connect", "KqWpa3", "--passphrase", "kq-wpa3-sae", "--hold", "1", "--world", worlds + "/wpa3.json"],
        ["ping", "KqHome", "--passphrase", "kq-home-wpa2", "--count", "2"], ["iperf", "KqGuest", "--seconds", "0.2"],
        ["ap", "KqSoftAp", "--passphrase", "kq-soft-ap", "--channel", "6", "--hold", "0.3"], ["sleep", "KqGuest"],
        ["soak", "--cycles", "2"], ["wdi-decode", tests + "/wdi_sample.jsonl"],
        ["p2p", "find", "--world", worlds + "/p2p.json", "--time", "1000"],
        ["p2p", "listen", "--world", worlds + "/p2p.json", "--hold", "1"],
        ["p2p", "connect", "phone", "--intent", "2", "--world", worlds + "/p2p.json"],
        ["p2p", "connect", "phone", "--intent", "10", "--hold", "0", "--world", worlds + "/p2p.json"],
        ["p2p", "invite", "phone", "--persistent", "--world", worlds + "/p2p.json"],
        ["p2p", "go", "--channel", "6", "--clients", "1", "--hold", "0"],
        ["p2p", "join", "tv", "--world", worlds + "/p2p-go.json", "--hold", "1"],
        ["p2p", "concurrent", "KqWork", "phone", "--passphrase", "kq-concurrent-1"],
        ["p2p", "serve", "--hold", "0"], ["p2p", "autogo", "--hold", "1"], ["scan", "--colour"],
    ]


def kind(value):
    if value is None:
        return None
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, (int, float)):
        return "number"
    if isinstance(value, str):
        return "string"
    return "array" if isinstance(value, list) else "object"


def walk(value, path, seen, where):
    if isinstance(value, dict):
        for key, v in value.items():
            if key in ("log", "steps") and path == "":
                continue
            k = kind(v)
            if k is not None:
                seen[key][k].add(where + ":" + path + "." + key)
            if key == "status" and isinstance(v, (int, float)):
                seen["status (a number)"]["number"].add(where + ":" + path + "." + key)
            if key != "fields":
                walk(v, path + "." + key, seen, where)
    elif isinstance(value, list):
        for item in value:
            walk(item, path + "[]", seen, where)


def main():
    kqsim, worlds, tests = sys.argv[1:4]

    def run(args):
        out = subprocess.run([kqsim] + args + ["--json"], capture_output=True, timeout=120).stdout.decode()
        return " ".join(args[:2]), json.loads(out)

    seen = collections.defaultdict(lambda: collections.defaultdict(set))
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for where, doc in pool.map(run, runs(worlds, tests)):
            walk(doc, "", seen, where)
    problems = []
    for key, kinds in sorted(seen.items()):
        if key == "status (a number)":
            problems.append("status holds a number (an 802.11 code is status_code): " + ", ".join(sorted(kinds["number"])[:3]))
        elif len(kinds) > 1:
            problems.append("%s is %s" % (key, "; ".join("%s at %s" % (k, sorted(p)[0]) for k, p in sorted(kinds.items()))))
    if problems:
        print("check_json_types: %d field(s) with more than one type:\n  %s" % (len(problems), "\n  ".join(problems)))
        sys.exit(1)
    print("check_json_types: %d field names, one type each" % len(seen))


main()
