# Sourced by the benchmarks: builds if needed, gives the benchmark `name` a Wine prefix of its
# own with the shipped service registered in a folder of its own, and starts the controller
# simulator on COM`port` with `scenario`. Defines: top, bench, work, service, runs, winpath,
# start_simulator; cleans up (service, simulator, prefix) on exit.
#   bench_prefix <name>;  start_simulator <port> <scenario>
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export BUILD_DIR="${BUILD_DIR:-$top/build}"
runs=${RUNS:-5}
. "$top/bench/build-first.sh"
winpath() { local p=$1; echo "Z:${p//\//\\}"; }

bench_prefix() {
  bench="$BUILD_DIR/bench$1"
  export WINEPREFIX="$bench/wineprefix"
  . "$top/tools/wine-env.sh"
  work="$bench/run"
  service="$bench/service"
  rm -rf "$work"
  mkdir -p "$work" "$service"
  # The shipped program, in a folder of its own: its data file and server log lie beside it.
  cp "$BUILD_DIR/bin/QXACommSrv.exe" "$BUILD_DIR/bin/QXACommSrvRes.dll" "$BUILD_DIR/bin/QXACommPrx.dll" "$service/"
  rm -f "$service/QXAINFO.DAT" "$service/SRVRLOG.XML"
  sim_pid=
  trap bench_cleanup EXIT
  wine_prefix_up
  "$WINE" "$service/QXACommSrv.exe" /REGSERVER >/dev/null 2>&1
}

bench_cleanup() {
  "$WINE" net stop QXACommSrv >/dev/null 2>&1 || true
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  wine_prefix_down
}

start_simulator() {
  /usr/bin/python3 "$top/tests/sim/sim.py" --link "$WINEPREFIX/dosdevices/com$1" --log "$work/frames.log" \
    --ready-file "$work/sim.ready" --scenario "$2" >/dev/null &
  sim_pid=$!
  for _ in $(seq 100); do [ -f "$work/sim.ready" ] && break; sleep 0.1; done
  [ -f "$work/sim.ready" ] || { echo "the controller simulator did not start" >&2; exit 1; }
}
