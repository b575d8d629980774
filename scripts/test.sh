#!/usr/bin/env bash
# Builds everything and runs every test (unit, end to end, build-script checks).
source "$(dirname "$0")/common.sh"
kq_install_packages
kq_build "$KQ_ROOT/build"
ctest --test-dir "$KQ_ROOT/build" -j"$(nproc)" --output-on-failure
