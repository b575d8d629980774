# Shared by the README's commands: installs what a fresh Debian machine lacks
# and configures and builds one build tree.
set -euo pipefail
KQ_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
KQ_PACKAGES=(cmake ninja-build g++ clang llvm python3 libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libssl-dev tshark libcli11-dev valgrind)

kq_install_packages() {
  local missing=()
  for p in "${KQ_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
}

# KQ_JOBS, when set, caps the parallel jobs of kq_build and kq_ctest (CI
# splits the cores between the stages it runs side by side).

# kq_build <build dir> [cmake args...]
kq_build() {
  local dir=$1
  shift
  cmake -S "$KQ_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  ninja -C "$dir" ${KQ_JOBS:+-j"$KQ_JOBS"}
}

# kq_ctest <build dir>: every test of the tree, in parallel.  When some fail,
# their output is repeated at the very end, so that a log cut to its tail
# still says what went wrong.
kq_ctest() {
  local dir=$1
  ctest --test-dir "$dir" -j"${KQ_JOBS:-$(nproc)}" --output-on-failure && return 0
  local rc=$?
  local failed=$dir/Testing/Temporary/LastTestsFailed.log log=$dir/Testing/Temporary/LastTest.log
  if [ -f "$failed" ] && [ -f "$log" ]; then
    while IFS= read -r line; do
      local name=${line#*:}
      echo "==== output of the failed test $name ===="
      awk -v t="$name" '
        /^[0-9]+\/[0-9]+ Testing: / && substr($0, index($0, "Testing: ") + 9) == t { on = 1; next }
        on && /^<end of output>/ { exit }
        on { print }' "$log" | tail -n 80
    done <"$failed"
  fi
  return "$rc"
}
