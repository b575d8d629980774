#!/usr/bin/env bash
# Builds the runner and runs the driver on the built-in simulated world.
source "$(dirname "$0")/common.sh"
kq_install_packages
kq_build "$KQ_ROOT/build"
"$KQ_ROOT/build/tools/kqsim/kqsim" "$@"
