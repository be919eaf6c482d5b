#!/usr/bin/env bash
# The network link tests: starts the controller simulator's network side on a free UDP port of
# 127.0.0.1, runs the Windows test program's tests (by default the NetworkLink ones) against it,
# stops the simulator.
#   run.sh <test.exe> <sim.py> [gtest filter]
set -u
exe=$1
sim=$2
filter=${3:-NetworkLink*}
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
export BUILD_DIR="${BUILD_DIR:-$top/build}"
. "$top/tools/wine-env.sh"
[ -f "$WINEPREFIX/system.reg" ] || wine_prefix_up

work=$(mktemp -d)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

. "$here/../sim/start.sh"
start_sim "$sim" --udp 0
udp=$(sim_value udp_port)
control=$(sim_value control_port)

SIM_UDP_PORT=$udp SIM_CONTROL_PORT=$control "$WINE" "$exe" --gtest_filter="$filter"
rc=$?
if [ $rc -ne 0 ]; then
  echo "--- simulator log ---"
  tail -n 60 "$work/sim.log"
fi
exit $rc
