#!/usr/bin/env bash
# The driver's costs on one core and on several: the firmware command's round
# trip, the receive ring's service and the data path's per-frame cost over
# 10,000, 100,000 and 1,000,000 frames, each run once pinned to one core
# (taskset -c FIRST, FIRST being the first core this shell may use) and once
# on every core the shell may use; a table of the two side by side.
#
#   scripts/bench_cores.sh [build dir]   (default: build; needs bench/kq_bench)
#
# Per command and per buffer: wall microseconds and the CPU microseconds
# every thread of the process spent (cpu_us); per frame: the driver's pass
# in CPU nanoseconds (ns_per_frame) and in wall time.  On a machine busy
# with other work the figures are that machine's, not the driver's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bench=$build/bench/kq_bench
[ -x "$bench" ] || { echo "no $bench: build with -DKQ_BENCH=ON" >&2; exit 2; }
first=$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')
filter='BM_FirmwareCommandRoundTrip|BM_ReceiveRingServicePerBuffer|DataFrame(64|1500)Run'
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
taskset -c "$first" "$bench" --benchmark_filter="$filter" --benchmark_min_time=0.2 \
  --benchmark_out="$out/one.json" --benchmark_out_format=json >/dev/null
"$bench" --benchmark_filter="$filter" --benchmark_min_time=0.2 \
  --benchmark_out="$out/all.json" --benchmark_out_format=json >/dev/null
python3 - "$out/one.json" "$out/all.json" "$(nproc)" <<'EOF'
import json, sys
one, several = (json.load(open(p))["benchmarks"] for p in sys.argv[1:3])
cores = sys.argv[3]
by = {b["name"]: b for b in several}
def cell(b):
    if b.get("error_occurred"):
        return "error"
    c = b.get("counters", b)
    if "ns_per_frame" in b:
        return "%8.0f ns (wall %6.0f ns)" % (b["ns_per_frame"], b.get("wall_ns_per_frame", 0))
    unit = {"us": 1, "ms": 1000, "ns": 0.001}.get(b.get("time_unit", "us"), 1)
    return "%8.1f us (cpu %6.1f us)" % (b["real_time"] * unit, b.get("cpu_us", 0))
width = max(len(b["name"]) for b in one)
print("%-*s  %-28s  %-28s" % (width, "BENCHMARK", "ONE CORE", "%s CORE(S)" % cores))
for b in one:
    other = by.get(b["name"])
    print("%-*s  %-28s  %-28s" % (width, b["name"], cell(b), cell(other) if other else "-"))
EOF
