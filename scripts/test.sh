#!/usr/bin/env bash
# Builds everything and runs every test (unit, end to end, build-script checks).
source "$(dirname "$0")/common.sh"
kq_install_packages
kq_build "$KQ_ROOT/build"
kq_ctest "$KQ_ROOT/build"
