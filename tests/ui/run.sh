#!/usr/bin/env bash
# The applet against the running service: a Wine prefix of its own whose desktop is a virtual X
# display (Xvfb, started here and stopped at the end), the controller simulator on COM1 and a
# second one on the network (127.0.0.1 only), then the test program.
#   run.sh <test.exe> <sim.py> [program arguments...]
#   UI_DESKTOP=1024x768 run.sh ...    the prefix's windows on a Wine desktop (frames and captions)
set -u
exe=$1
sim=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
export BUILD_DIR="${BUILD_DIR:-$top/build}"
export WINEPREFIX="${UI_PREFIX:-$BUILD_DIR/wineprefix-ui}"
. "$top/tools/wine-env.sh"
mkdir -p "$(dirname "$WINEPREFIX")"

# A copy of the build's programs of its own: the test runs beside the tests of the shared prefix.
wine_own_bin "$exe"
exe=$OWN_EXE

work=$(mktemp -d)
xvfb_pid=""
serial_pid=""
udp_pid=""
cleanup() {
  for pid in $serial_pid $udp_pid; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  wine_prefix_down
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

. "$top/tests/support/xvfb.sh"
start_xvfb 171 230 1024x768x24 || { echo "run.sh: no virtual display" >&2; exit 1; }

"$WINESERVER" -k 2>/dev/null
# UI_DESKTOP=WxH puts every window of the prefix on a Wine desktop of that size, which draws the
# windows' frames and captions itself (the virtual display has no window manager to draw them).
# A desktop reads its settings as it starts, and any Wine program may start it: they are written
# with the prefix's server up, which then ends, so that the desktop comes up anew with them.
if [ -n "${UI_DESKTOP:-}" ]; then
  wine_prefix_make
  "$WINE" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
  "$WINE" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d "$UI_DESKTOP" /f >/dev/null 2>&1
  # Wine's own fonts (package fonts-wine), which this Wine finds only in the prefix: the glyphs
  # of the caption buttons and the dialogs' face.
  for font in marlett tahoma tahomabd; do
    cp "/usr/share/wine/fonts/$font.ttf" "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
  done
  wine_prefix_down
  "$WINESERVER" -w 2>/dev/null
fi
wine_prefix_up

. "$here/../sim/start.sh"
work_main=$work
work="$work_main/serial"; mkdir -p "$work"
start_sim "$sim" --link "$WINEPREFIX/dosdevices/com1" --scenario "$top/tools/main-job/controller.json"
serial_pid=$sim_pid
serial_control=$(sim_value control_port)
work="$work_main/udp"; mkdir -p "$work"
udp_key="0F-1E-2D-3C-4B-5A-69-78-87-96-A5-B4-C3-D2-E1-F0"
start_sim "$sim" --udp 0 --scenario "$top/tools/main-job/controller.json" --set "{\"private_key\": \"${udp_key//-/}\"}"
udp_pid=$sim_pid
udp_port=$(sim_value udp_port)
work=$work_main

UI_SIM_CONTROL_PORT=$serial_control UI_UDP_PORT=$udp_port UI_UDP_KEY=$udp_key \
  "$WINE" "$exe" "$@"
rc=$?
if [ $rc -ne 0 ]; then
  echo "--- serial simulator log ---"; tail -n 30 "$work/serial/sim.log" 2>/dev/null
  echo "--- network simulator log ---"; tail -n 30 "$work/udp/sim.log" 2>/dev/null
fi
exit $rc
