#!/usr/bin/env bash
# Instructions per 64-byte data frame, receive and transmit, counted by
# callgrind (an instruction count does not move with a busy machine the way
# wall time does).  Each way runs kq_bench's long run over two frame counts
# with the count collected only inside the driver's timed pass (receive: the
# RX ring 0 service; transmit: the host's send and the dequeue pass); the
# difference over the difference of frames leaves the set-up and the first
# pass's warming out.
#
#   scripts/frame_cost.sh [build dir] [short count] [long count]
#   (default: build, 1280 and 10000; the counts are those the long runs register)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
short=${2:-1280}
long=${3:-10000}
bench=$build/bench/kq_bench
[ -x "$bench" ] || { echo "no $bench: build with -DKQ_BENCH=ON" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "frame cost: valgrind is not installed" >&2; exit 2; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# instructions <name> <frames> <toggle functions...>
instructions() {
  local name=$1 frames=$2
  shift 2
  local toggles=()
  for f in "$@"; do toggles+=("--toggle-collect=$f"); done
  valgrind --tool=callgrind --callgrind-out-file="$out/cg.$name.$frames" "${toggles[@]}" \
    "$bench" --benchmark_filter="^BM_${name}DataFrame64Run/frames:$frames/" >"$out/log.$name.$frames" 2>&1 || {
    cat "$out/log.$name.$frames" >&2
    return 1
  }
  if grep -q "ERROR OCCURRED" "$out/log.$name.$frames"; then
    cat "$out/log.$name.$frames" >&2
    return 1
  fi
  sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$out/cg.$name.$frames"
}

# Whole passes of 128 frames, as the benchmark runs them.
passes() { echo $(( ($1 + 127) / 128 * 128 )); }

per_frame() {
  local name=$1
  shift
  local a b
  a=$(instructions "$name" "$short" "$@")
  b=$(instructions "$name" "$long" "$@")
  echo $(( (b - a) / ($(passes "$long") - $(passes "$short")) ))
}

rx=$(per_frame Receive 'N6PciRxDoneInterrupt*')
tx=$(per_frame Transmit 'WdiTxDataSend*' 'NdisCommonHifDeQueuePacket*')
printf 'instructions per 64-byte frame (callgrind, %s and %s frames): receive %s, transmit %s\n' \
  "$short" "$long" "$rx" "$tx"
