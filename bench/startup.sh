#!/usr/bin/env bash
# The start-up benchmark: builds if needed, registers the service in a Wine prefix of its own,
# starts the controller simulator on a COM port of that prefix, and times the root object's
# Start -> ssInteractive over the serial line at 9600 baud, with the replies at memory speed and
# at the line rate, beside the floor (the same request frames replayed by startup_floor).
#   bench/startup.sh            RUNS=9 bench/startup.sh (timed runs per figure, default 5)
# Not a test: ctest never runs it. The frames and frame logs of the last runs stay in
# $BUILD_DIR/bench/run.
. "$(dirname "$0")/service-prefix.sh"
baud=9600
port=7
bench_prefix ""
start_simulator "$port" "$top/bench/controller.json"
control=$(sed -n 's/^control_port=//p' "$work/sim.ready")

"$WINE" "$BUILD_DIR/bin/bench/startup_bench.exe" --port "$port" --baud "$baud" --control "$control" --runs "$runs" \
  --floor "$(winpath "$BUILD_DIR/bin/bench/startup_floor.exe")" --work "$(winpath "$work")" | tr -d '\r'
echo "frames and frame logs of the last runs: $work"
