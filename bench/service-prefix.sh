# Sourced by the benchmarks: builds if needed, gives the benchmark `name` a Wine prefix of its
# own with the shipped service registered in a folder of its own, and starts the controller
# simulator on COM`port` with `scenario`. Defines: top, bench, work, service, runs, winpath,
# start_simulator, start_bare_poller; cleans up (service, simulators, prefix) on exit.
#   bench_prefix <name>;  start_simulator <port> <scenario>;  start_bare_poller <events>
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
  sim_pid= floor_sim_pid=
  trap bench_cleanup EXIT
  wine_prefix_up
  "$WINE" "$service/QXACommSrv.exe" /REGSERVER >/dev/null 2>&1
}

bench_cleanup() {
  "$WINE" net stop QXACommSrv >/dev/null 2>&1 || true
  local pid
  for pid in "$sim_pid" "$floor_sim_pid"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  wine_prefix_down
}

start_simulator() {
  /usr/bin/python3 "$top/tests/sim/sim.py" --link "$WINEPREFIX/dosdevices/com$1" --log "$work/frames.log" \
    --ready-file "$work/sim.ready" --scenario "$2" >/dev/null &
  sim_pid=$!
  for _ in $(seq 100); do [ -f "$work/sim.ready" ] && break; sleep 0.1; done
  [ -f "$work/sim.ready" ] || { echo "the controller simulator did not start" >&2; exit 1; }
}

# The floor of the latencies from a system event: a bare poller of the controller's system events
# (event_poller) at the service's poll interval, on a simulator of its own on COM2, on which
# events.py raises each event at the same moment as on the service's ("$control,$floor_control").
# It waits on nothing of the service. Sets floor_control and poller_pid (the poller's output goes
# to $work/poller.txt, its simulator's frames to $work/floor-frames.log) and returns once the
# poller has polled.
start_bare_poller() {
  /usr/bin/python3 "$top/tests/sim/sim.py" --link "$WINEPREFIX/dosdevices/com2" --log "$work/floor-frames.log" \
    --ready-file "$work/floor-sim.ready" --scenario "$top/tools/main-job/controller.json" \
    --set '{"session_open": true}' >/dev/null &
  floor_sim_pid=$!
  for _ in $(seq 100); do [ -f "$work/floor-sim.ready" ] && break; sleep 0.1; done
  [ -f "$work/floor-sim.ready" ] || { echo "the floor's controller simulator did not start" >&2; exit 1; }
  floor_control=$(sed -n 's/^control_port=//p' "$work/floor-sim.ready")
  "$WINE" "$BUILD_DIR/bin/bench/event_poller.exe" 2 1000 "$1" 240 2>&1 | tr -d '\r' >"$work/poller.txt" &
  poller_pid=$!
  for _ in $(seq 600); do grep -q ' RX 5A 01 22' "$work/floor-frames.log" 2>/dev/null && return 0; sleep 0.1; done
  cat "$work/poller.txt" >&2
  echo "the bare poller did not poll its simulator within 60 s" >&2
  exit 1
}
