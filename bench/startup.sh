#!/usr/bin/env bash
# The start-up benchmark: builds if needed, registers the service in a Wine prefix of its own,
# starts the controller simulator on a COM port of that prefix, and times the root object's
# Start -> ssInteractive over the serial line at 9600 baud, with the replies at memory speed and
# at the line rate, beside the floor (the same request frames replayed by startup_floor).
#   bench/startup.sh            RUNS=9 bench/startup.sh (timed runs per figure, default 5)
# Not a test: ctest never runs it. The frames and frame logs of the last runs stay in
# $BUILD_DIR/bench/run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR="${BUILD_DIR:-$top/build}"
runs=${RUNS:-5}
baud=9600
port=7
"$top/tools/install-deps.sh" >/dev/null
"$top/tools/build.sh" >/dev/null

bench="$BUILD_DIR/bench"
export WINEPREFIX="$bench/wineprefix"
. "$top/tools/wine-env.sh"
winpath() { local p=$1; echo "Z:${p//\//\\}"; }

work="$bench/run"
service="$bench/service"
rm -rf "$work"
mkdir -p "$work" "$service"
# The shipped program, in a folder of its own: its data file and server log lie beside it.
cp "$BUILD_DIR/bin/QXACommSrv.exe" "$BUILD_DIR/bin/QXACommSrvRes.dll" "$BUILD_DIR/bin/QXACommPrx.dll" "$service/"
rm -f "$service/QXAINFO.DAT" "$service/SRVRLOG.XML"

sim_pid=
cleanup() {
  "$WINE" net stop QXACommSrv >/dev/null 2>&1 || true
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  wine_prefix_down
}
trap cleanup EXIT
wine_prefix_up

"$WINE" "$service/QXACommSrv.exe" /REGSERVER >/dev/null 2>&1
python3 "$top/tests/sim/sim.py" --link "$WINEPREFIX/dosdevices/com$port" --log "$work/frames.log" \
  --ready-file "$work/sim.ready" --scenario "$top/bench/controller.json" >/dev/null &
sim_pid=$!
for _ in $(seq 100); do [ -f "$work/sim.ready" ] && break; sleep 0.1; done
[ -f "$work/sim.ready" ] || { echo "the controller simulator did not start" >&2; exit 1; }
control=$(sed -n 's/^control_port=//p' "$work/sim.ready")

"$WINE" "$BUILD_DIR/bin/bench/startup_bench.exe" --port "$port" --baud "$baud" --control "$control" --runs "$runs" \
  --floor "$(winpath "$BUILD_DIR/bin/bench/startup_floor.exe")" --work "$(winpath "$work")" | tr -d '\r'
echo "frames and frame logs of the last runs: $work"
