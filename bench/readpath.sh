#!/usr/bin/env bash
# The read-path benchmark: builds if needed, registers the service and the floor (readpath_floor,
# a trivial local server of its own) in a Wine prefix of its own, starts the controller
# simulator on COM1 with a controller of 176 zones (bench/readpath.json), lets the service start
# and download names and setup, then times reads of a status property of every zone of Zones (the
# controller's 176 and the 39 system zones the service adds above them: 215) and every area from
# two clients in other processes, a JScript under cscript and a C++ client (IDispatch), beside the
# same reads on the floor, and prints microseconds per read as median [min-max] and the ratio.
#   bench/readpath.sh            RUNS=9 bench/readpath.sh (timed runs per figure, default 5)
# Not a test: ctest never runs it. The frame log and the clients' output stay in
# $BUILD_DIR/bench/readpath/run.
. "$(dirname "$0")/service-prefix.sh"
bench_prefix /readpath
floor="$BUILD_DIR/bin/bench/readpath_floor.exe"
"$WINE" "$floor" /RegServer >/dev/null 2>&1 || { echo "the floor did not register" >&2; exit 1; }
# The service talks to COM1 by default: the simulator is there before the service starts.
start_simulator 1 "$top/bench/readpath.json"
"$WINE" net start QXACommSrv >/dev/null 2>&1 || true

# Each client waits for ssInteractive itself; the C++ one first, so the script meets a
# service that has settled.
"$WINE" "$BUILD_DIR/bin/bench/readpath_client.exe" --runs "$runs" 2>&1 | tr -d '\r' >"$work/cpp.txt" || true
"$WINE" cscript //nologo "$(winpath "$top/bench/readpath.js")" "$runs" 2>&1 | tr -d '\r' >"$work/js.txt" || true
grep -q '^RESULT ' "$work/cpp.txt" || { cat "$work/cpp.txt" >&2; echo "the C++ client did not finish" >&2; exit 1; }
grep -q '^READPATH-JS-DONE' "$work/js.txt" || { cat "$work/js.txt" >&2; echo "the script did not finish" >&2; exit 1; }

zones=$(sed -n 's/^zones \([0-9]*\),.*/\1/p' "$work/cpp.txt")
own=$(/usr/bin/python3 -c 'import json, sys; print(sum(1 for n in json.load(open(sys.argv[1]))["names"] if n[0] == 1))' \
  "$top/bench/readpath.json")
echo "$(grep -m1 ' reads a run' "$work/cpp.txt"); $(grep -m1 '^zone 1 ' "$work/js.txt")"
echo "zones: the controller's $own (named in bench/readpath.json) and $((zones - own)) system zones the service adds" \
  "above them ($(grep -m1 '^last zone: ' "$work/cpp.txt"))"
echo "Reads of Item(i) and one property, microseconds per read: median [min-max] of $runs runs"
printf '%-26s %-22s %-22s %s\n' client service floor "service/floor"
# The elements-held row last: it is not part of the comparison.
{ grep -h '^RESULT ' "$work/cpp.txt" "$work/js.txt" | grep -v held; grep -h '^RESULT .*held' "$work/cpp.txt"; } |
  sed 's/^RESULT //' | while IFS='|' read -r client svc flr ratio; do
  case $client in
    *held*) mark="x (no goal: the call alone, for comparison)" ;;
    *) mark=$(awk -v r="$ratio" 'BEGIN { printf "x (goal <= 1.50x: %s)", r + 0 <= 1.50 ? "met" : "OVER" }') ;;
  esac
  printf '%-26s %-22s %-22s %s%s\n' "$client" "$svc" "$flr" "$ratio" "$mark"
done
echo "(elements held: the property's call alone on elements fetched beforehand, for comparison)"
echo "frame log and the clients' output: $work"
