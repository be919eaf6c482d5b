#!/usr/bin/env bash
# The serial link tests: starts the controller simulator on a pty linked as a COM port of the
# test prefix, runs a Windows test program's tests (by default the SerialLink ones) against it,
# stops the simulator.
#   run.sh <test.exe> <sim.py> [gtest filter]
set -u
exe=$1
sim=$2
filter=${3:-SerialLink*}
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
export BUILD_DIR="${BUILD_DIR:-$top/build}"
. "$top/tools/wine-env.sh"
[ -f "$WINEPREFIX/system.reg" ] || wine_prefix_up
devices="$WINEPREFIX/dosdevices"

# COM numbers of our own (mkdir is atomic, so tests running side by side never share one).
reserved=()
reserve_port() {
  local n
  for n in $(seq 20 99); do
    if mkdir "$WINEPREFIX/.serial-test-com$n" 2>/dev/null; then
      if [ -e "$devices/com$n" ] || [ -L "$devices/com$n" ]; then
        rmdir "$WINEPREFIX/.serial-test-com$n"
        continue
      fi
      echo "$n"
      return 0
    fi
  done
  return 1
}
port=$(reserve_port) || { echo "run.sh: no free COM number" >&2; exit 1; }
reserved+=("$port")
busy=$(reserve_port) || { echo "run.sh: no free COM number" >&2; exit 1; }
reserved+=("$busy")
# A number that no link names.
missing=""
for n in $(seq 250 -1 200); do
  if [ ! -e "$devices/com$n" ] && [ ! -L "$devices/com$n" ]; then missing=$n; break; fi
done

work=$(mktemp -d)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
  fi
  [ -L "$devices/com$busy" ] && rm -f "$devices/com$busy"
  rm -rf "$work"
  for n in "${reserved[@]}"; do rmdir "$WINEPREFIX/.serial-test-com$n" 2>/dev/null; done
}
trap cleanup EXIT

. "$here/../sim/start.sh"
start_sim "$sim" --link "$devices/com$port"
control=$(sim_value control_port)
# Windows refuses a port that another program holds with access denied. Wine does not keep
# devices exclusive, so a port whose name leads to a directory (which the platform refuses
# with access denied too) stands in for a port in use.
mkdir "$work/busy"
ln -s "$work/busy" "$devices/com$busy"

SERIAL_TEST_PORT=$port SERIAL_TEST_BUSY_PORT=$busy SERIAL_TEST_MISSING_PORT=$missing SIM_CONTROL_PORT=$control \
  "$WINE" "$exe" --gtest_filter="$filter"
rc=$?
if [ $rc -ne 0 ]; then
  echo "--- simulator log (COM$port) ---"
  tail -n 60 "$work/sim.log"
fi
exit $rc
