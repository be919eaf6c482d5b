#!/usr/bin/env bash
# The read-path benchmark: builds if needed, registers the service and the floor (readpath_floor,
# a trivial local server of its own) in a Wine prefix of its own, starts the controller
# simulator on COM1 with a 176-zone controller (bench/readpath.json), lets the service start and
# download names and setup, then times reads of a status property of every zone and every area
# from two clients in other processes, a JScript under cscript and a C++ client (IDispatch),
# beside the same reads on the floor, and prints microseconds per read as median [min-max].
#   bench/readpath.sh            RUNS=9 bench/readpath.sh (timed runs per figure, default 5)
# Not a test: ctest never runs it. The frame log and the clients' output stay in
# $BUILD_DIR/bench/readpath/run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR="${BUILD_DIR:-$top/build}"
runs=${RUNS:-5}
"$top/tools/install-deps.sh" >/dev/null
"$top/tools/build.sh" >/dev/null

bench="$BUILD_DIR/bench/readpath"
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
floor="$BUILD_DIR/bin/bench/readpath_floor.exe"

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
"$WINE" "$floor" /RegServer >/dev/null 2>&1 || { echo "the floor did not register" >&2; exit 1; }
# The service talks to COM1 by default: the simulator is there before the service starts.
python3 "$top/tests/sim/sim.py" --link "$WINEPREFIX/dosdevices/com1" --log "$work/frames.log" \
  --ready-file "$work/sim.ready" --scenario "$top/bench/readpath.json" >/dev/null &
sim_pid=$!
for _ in $(seq 100); do [ -f "$work/sim.ready" ] && break; sleep 0.1; done
[ -f "$work/sim.ready" ] || { echo "the controller simulator did not start" >&2; exit 1; }
"$WINE" net start QXACommSrv >/dev/null 2>&1 || true

# Each client waits for ssInteractive itself; the C++ one first, so the script meets a
# service that has settled.
"$WINE" "$BUILD_DIR/bin/bench/readpath_client.exe" --runs "$runs" 2>&1 | tr -d '\r' >"$work/cpp.txt" || true
"$WINE" cscript //nologo "$(winpath "$top/bench/readpath.js")" "$runs" 2>&1 | tr -d '\r' >"$work/js.txt" || true
grep -q '^RESULT ' "$work/cpp.txt" || { cat "$work/cpp.txt" >&2; echo "the C++ client did not finish" >&2; exit 1; }
grep -q '^READPATH-JS-DONE' "$work/js.txt" || { cat "$work/js.txt" >&2; echo "the script did not finish" >&2; exit 1; }

echo "$(grep -m1 ' reads a run' "$work/cpp.txt"); $(grep -m1 '^zone 1 ' "$work/js.txt")"
echo "Reads of Item(i) and one property, microseconds per read: median [min-max] of $runs runs"
printf '%-26s %-22s %-22s %s\n' client service floor "service/floor (goal <= 1.50)"
# The elements-held row last: it is not part of the comparison.
{ grep -h '^RESULT ' "$work/cpp.txt" "$work/js.txt" | grep -v held; grep -h '^RESULT .*held' "$work/cpp.txt"; } |
  sed 's/^RESULT //' | while IFS='|' read -r client svc flr ratio; do
  printf '%-26s %-22s %-22s %sx\n' "$client" "$svc" "$flr" "$ratio"
done
echo "(elements held: the property's call alone on elements fetched beforehand, for comparison)"
echo "frame log and the clients' output: $work"
