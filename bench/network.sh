#!/usr/bin/env bash
# The network-link benchmark: builds if needed, starts the controller simulator's network side on
# a free UDP port of 127.0.0.1 and times a status request's round trip through the network
# handler beside a bare client doing the same session, masking and AES the least costly way (the
# floor); the two alternate run by run.
#   bench/network.sh            RUNS=15 COUNT=500 bench/network.sh (runs, default 9; requests per run, default 200)
# Not a test: ctest never runs it. The frame log of the run stays in $BUILD_DIR/bench-network/run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR="${BUILD_DIR:-$top/build}"
runs=${RUNS:-9}
count=${COUNT:-200}
. "$top/bench/build-first.sh"
export WINEPREFIX="$BUILD_DIR/bench-network/wineprefix"
. "$top/tools/wine-env.sh"
work="$BUILD_DIR/bench-network/run"
rm -rf "$work"
mkdir -p "$work"
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  wine_prefix_down
}
trap cleanup EXIT
wine_prefix_up
/usr/bin/python3 "$top/tests/sim/sim.py" --udp 0 --log "$work/frames.log" --ready-file "$work/sim.ready" \
  --set '{"session_open": true, "private_key": "5A-17-C3-08-E4-92-6D-B1-0F-73-A8-2C-D5-49-E6-1B"}' >/dev/null &
sim_pid=$!
for _ in $(seq 100); do [ -f "$work/sim.ready" ] && break; sleep 0.1; done
[ -f "$work/sim.ready" ] || { echo "the controller simulator did not start" >&2; exit 1; }
udp=$(sed -n 's/^udp_port=//p' "$work/sim.ready")
"$WINE" "$BUILD_DIR/bin/bench/network_bench.exe" --port "$udp" --runs "$runs" --count "$count" | tr -d '\r'
