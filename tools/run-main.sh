#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts the controller simulator on the
# serial line the service uses by default (COM1 of the Wine prefix), registers and starts the
# service under Wine, and walks the object model from a script.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR="${BUILD_DIR:-$top/build}"
"$top/tools/install-deps.sh"
"$top/tools/build.sh"
. "$top/tools/wine-env.sh"
run=$(mktemp -d)
sim_pid=
cleanup() {
  "$WINE" net stop QXACommSrv >/dev/null 2>&1 || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  wine_prefix_down
  rm -rf "$run"
}
trap cleanup EXIT
wine_prefix_up

python3 "$top/tests/sim/sim.py" --link "$WINEPREFIX/dosdevices/com1" --log "$run/frames.log" \
  --ready-file "$run/sim.ready" --scenario "$top/tools/main-job/controller.json" >/dev/null &
sim_pid=$!
for _ in $(seq 100); do [ -f "$run/sim.ready" ] && break; sleep 0.1; done
[ -f "$run/sim.ready" ] || { echo "the controller simulator did not start" >&2; exit 1; }

bin=$(winepath -w "$BUILD_DIR/bin" 2>/dev/null || echo "Z:${BUILD_DIR//\//\\}\\bin")
"$WINE" "$BUILD_DIR/bin/QXACommSrv.exe" /REGSERVER
[ -f "$BUILD_DIR/bin/QXACommPrx.dll" ] && "$WINE" regsvr32 /s "$BUILD_DIR/bin/QXACommPrx.dll"
# The stream object the script writes its XML file through.
"$WINE" regsvr32 /s "$BUILD_DIR/bin/teststream/FileStream.dll"
"$WINE" net start QXACommSrv >/dev/null 2>&1 || true
out=$("$WINE" cscript //nologo "$(winepath -w "$top/tools/main-job/status.vbs")" 2>&1 | tr -d '\r')
echo "$out" | grep -v WALK-DONE
echo "$out" | grep -q WALK-DONE || { echo "the script did not finish" >&2; exit 1; }
echo
echo "Frames on the serial line:"
cat "$run/frames.log"
