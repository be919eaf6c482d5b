#!/usr/bin/env bash
# The event-latency benchmark: the service under Wine against the simulator on COM1; a C++ client
# with a sink and a JScript client with callbacks, each in a process of its own, listen while the
# simulator raises fifty system events at random moments, one per poll (its answer stamps each
# with the wall clock). The clients read nothing of the events: what is timed is the firing.
# Prints the median and worst time from the poll that carried each event to hearing it beside the
# floor: a bare poller of the controller's system events at the service's poll interval, on a
# simulator of its own (COM2) that raises each event at the same moment, timed from its own poll
# (the two polls' phases are independent, so times from raising would compare the phases); then
# the time from raising to hearing against the goal, and both poll intervals measured in the run.
#   bench/events.sh            EVENTS=20 bench/events.sh
# Not a test: ctest never runs it. The frame log and the clients' output stay in
# $BUILD_DIR/bench/events/run.
. "$(dirname "$0")/service-prefix.sh"
events=${EVENTS:-50}
bench_prefix /events
start_simulator 1 "$top/tools/main-job/controller.json"
"$WINE" net start QXACommSrv >/dev/null 2>&1 || true
control=$(sed -n 's/^control_port=//p' "$work/sim.ready")

listener="$BUILD_DIR/bin/svchost/event_listener.exe"
"$WINE" "$listener" "$(winpath "$work/sink.ready")" "$events" 240 bare 2>&1 | tr -d '\r' >"$work/sink.txt" &
sink_pid=$!
"$WINE" cscript //nologo "$(winpath "$top/tests/service/event_listener.js")" "$(winpath "$work/script.ready")" \
  "$events" 240 bare 2>&1 | tr -d '\r' >"$work/script.txt" &
script_pid=$!
start_bare_poller "$events"
for _ in $(seq 600); do [ -f "$work/sink.ready" ] && [ -f "$work/script.ready" ] && break; sleep 0.1; done
[ -f "$work/sink.ready" ] && [ -f "$work/script.ready" ] || { cat "$work"/*.txt >&2; echo "the listeners did not get ready" >&2; exit 1; }

/usr/bin/python3 "$top/bench/events.py" raise "$control,$floor_control" "$events" "$work/raised.txt"
wait "$sink_pid" "$script_pid" "$poller_pid" || true
/usr/bin/python3 "$top/bench/events.py" report "$work/raised.txt" "$work/frames.log" "$work/floor-frames.log" \
  "$work/sink.txt" "$work/script.txt" "$work/poller.txt"
echo "frame log and the clients' output: $work"
