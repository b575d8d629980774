#!/usr/bin/env bash
# fuzz_lines.sh <profdata> <binary> [binary...]: the lines of driver/ and of
# driver/platform/wdi/ that the profile covers in the binaries (built with
# -fprofile-instr-generate -fcoverage-mapping), of the lines the binaries
# link in (a target links only the driver objects it reaches), as one line:
#   "driver/ 31.2% (8123/26010 lines), driver/platform/wdi/ 40.5% (...)"
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
profile=$1
shift
objects=("$1")
shift
for o in "$@"; do objects+=(-object "$o"); done
llvm-cov export -summary-only -instr-profile "$profile" "${objects[@]}" |
  python3 -c '
import json, os, sys
root = os.path.realpath(sys.argv[1])
files = json.load(sys.stdin)["data"][0]["files"]
def lines(prefix):
    covered = count = 0
    for f in files:
        if os.path.realpath(f["filename"]).startswith(os.path.join(root, prefix)):
            covered += f["summary"]["lines"]["covered"]
            count += f["summary"]["lines"]["count"]
    if count == 0:
        return "none linked in"
    return "%.1f%% (%d/%d lines)" % (100.0 * covered / count, covered, count)
print("driver/ %s, driver/platform/wdi/ %s" % (lines("driver/"), lines("driver/platform/wdi/")))
' "$root"
