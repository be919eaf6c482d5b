#!/usr/bin/env bash
# The applet benchmark: builds if needed, then in a Wine prefix of its own on a virtual display,
# with the controller simulator on COM1 and the service running, times CPlApplet's double-click
# to the options sheet's first paint beside a bare property sheet with as many empty pages that
# makes the same calls to the service before it paints (and the same sheet without them).
#   bench/applet.sh            RUNS=9 bench/applet.sh
# Not a test: ctest never runs it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR="${BUILD_DIR:-$top/build}"
. "$top/bench/build-first.sh"
UI_PREFIX="$BUILD_DIR/bench-applet/wineprefix" \
  "$top/tests/ui/run.sh" "$BUILD_DIR/bin/bench/applet_bench.exe" "$top/tests/sim/sim.py" --runs "${RUNS:-5}" | tr -d '\r'
