#!/usr/bin/env bash
# The event manager's benchmark:
#   - in-process (eventra_bench): rule evaluation per system event with 1, 100 and 1,000 rules
#     beside a loop of the same Compare calls, and loading and saving 1,000 rules beside the same
#     bytes through structured storage, with the file's size;
#   - through the service under Wine against the simulator on COM1: the latency from the
#     controller raising a system event to a rule's action being called (the tests' action,
#     inside the service), beside a bare poller on a simulator of its own (COM2) hearing the
#     same event raised there at the same moment; each from its own poll that carried the event,
#     then from raising with both on the service's polls.
#   bench/rules.sh            EVENTS=20 RUNS=5 bench/rules.sh
# Not a test: ctest never runs it. The frame log and the outputs stay in $BUILD_DIR/bench/rules/run.
. "$(dirname "$0")/service-prefix.sh"
events=${EVENTS:-20}
bench_prefix /rules
echo "-- in-process"
RUNS=$runs "$WINE" "$BUILD_DIR/bin/benchrules/eventra_bench.exe" 2>&1 | tr -d '\r'

echo
echo "-- through the service: a rule on every zone change, with the tests' action"
cp "$BUILD_DIR/bin/Eventra.dll" "$BUILD_DIR/bin/EventraRes.dll" "$BUILD_DIR/bin/eventaction/TestEventAction.dll" "$service/"
rm -f "$service/RULEINFO.DAT" "$service/EventActionCalls.txt"
"$WINE" regsvr32 /s "$(winpath "$service/Eventra.dll")"
"$WINE" regsvr32 /s "$(winpath "$service/TestEventAction.dll")"
start_simulator 1 "$top/tools/main-job/controller.json"
"$WINE" net start QXACommSrv >/dev/null 2>&1 || true
control=$(sed -n 's/^control_port=//p' "$work/sim.ready")
"$WINE" cscript //nologo "$(winpath "$top/tools/main-job/rules.vbs")" make 2>&1 | tr -d '\r' >"$work/rules.txt"
grep -q RULES-DONE "$work/rules.txt" || { cat "$work/rules.txt" >&2; echo "the rules were not made" >&2; exit 1; }

start_bare_poller "$events"
/usr/bin/python3 "$top/bench/events.py" raise "$control,$floor_control" "$events" "$work/raised.txt"
wait "$poller_pid" || true
/usr/bin/python3 "$top/bench/rules.py" "$work/raised.txt" "$work/frames.log" "$work/floor-frames.log" \
  "$service/EventActionCalls.txt" "$work/poller.txt"
"$WINE" net stop QXACommSrv >/dev/null 2>&1 || true
echo "frame log and outputs: $work"
