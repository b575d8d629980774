# Shared by the README's commands: installs what a fresh Debian machine lacks
# and configures and builds one build tree.
set -euo pipefail
KQ_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
KQ_PACKAGES=(cmake ninja-build g++ clang python3 libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libssl-dev tshark libcli11-dev)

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

# kq_build <build dir> [cmake args...]
kq_build() {
  local dir=$1
  shift
  cmake -S "$KQ_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  ninja -C "$dir"
}
