#!/usr/bin/env bash
# Builds the runner and runs the driver on the built-in simulated world.
# Without arguments it shows the whole road: the networks around (scan),
# then a connect to the world's WPA2-PSK network "KqHome" with its
# passphrase, pings over the encrypted link and the disconnect (ping).
# With arguments they go to the runner as they are.
source "$(dirname "$0")/common.sh"
kq_install_packages
kq_build "$KQ_ROOT/build"
kqsim="$KQ_ROOT/build/tools/kqsim/kqsim"
if [ "$#" -eq 0 ]; then
    "$kqsim" scan && "$kqsim" ping KqHome --passphrase kq-home-wpa2 --count 4
else
    "$kqsim" "$@"
fi
