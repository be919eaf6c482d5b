#!/usr/bin/env bash
# Opens the Control Panel applet's options sheet as the Control Panel does (control
# QXACommSrvUI.dll) against the build's service, with the controller simulator on COM1: the
# serial line, where tools/run-main.sh leaves the service. tools/run-main.sh must have run once:
# it builds and registers the service and the applet in the Wine prefix build/wineprefix.
# The sheet is a window on an X display ($DISPLAY); this waits until the sheet is closed. It has a
# Video page only while the video extension is registered. Shares the prefix with
# tools/run-main.sh and tools/test.sh: run one of them at a time.
set -u
# Started in the background of a script, Ctrl-C comes ignored and cannot be trapped: restored, so
# that an interrupt still ends the simulator and the prefix.
if [ -n "$(trap -p INT)" ]; then exec env --default-signal=INT "$BASH" "$0" "$@"; fi
# No input for Wine's programs: pasted lines that follow this command are the shell's.
exec </dev/null
top=$(cd "$(dirname "$0")/.." && pwd)

# Whether the X display $1 takes connections (a local socket, or TCP for host:N as ssh -X sets).
display_reachable() {
  /usr/bin/python3 - "$1" <<'PY'
import re, socket, sys
m = re.match(r"^([^:]*):(\d+)", sys.argv[1])
if not m:
    sys.exit(1)
host, n = m.group(1), int(m.group(2))
try:
    if host in ("", "unix"):
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(3)
        s.connect("/tmp/.X11-unix/X%d" % n)
    else:
        socket.create_connection((host, 6000 + n), 3)
except OSError:
    sys.exit(1)
PY
}
if [ -z "${DISPLAY:-}" ]; then
  echo "applet.sh: the applet's sheet is a window and needs an X display, and DISPLAY is not set." >&2
  echo "Run this in a desktop session, or over ssh -X. On a machine without one, tools/run-main.sh" >&2
  echo "opens the sheet on a virtual display of its own and keeps its pictures in build/main-job/." >&2
  exit 1
fi
if ! display_reachable "$DISPLAY"; then
  echo "applet.sh: the X display $DISPLAY does not answer; the applet's sheet needs one that does." >&2
  exit 1
fi
. "$top/tools/controller-sim.sh"
controller_run_begin applet.sh QXACommSrvUI.dll

# The prefix first (its start links COM ports anew), then the simulator on COM1.
wine_prefix_up
if ! "$WINE" reg query 'HKLM\System\CurrentControlSet\Services\QXACommSrv' >/dev/null 2>&1; then
  echo "applet.sh: the service is not registered in $WINEPREFIX: run tools/run-main.sh first" >&2
  exit 1
fi
controller_sim_start "$work" serial || exit 1
# The service started with the prefix, before the simulator was there: its root object starts
# again, on the link the data file names (the sheet shows how that went).
cat >"$work/restart.vbs" <<'VBS'
On Error Resume Next
Set srv = CreateObject("Nerova.QXAServer")
srv.Stop
srv.Start
VBS
"$WINE" cscript //nologo "$(winepath -w "$work/restart.vbs")" >/dev/null 2>&1
if "$WINE" reg query 'HKLM\SOFTWARE\Corvella\Velmora\Server Extensions' /s 2>/dev/null | grep -q Vistrel; then
  video="with a Video page: the video extension is registered"
else
  video="no Video page: the video extension is not registered"
fi
echo "The applet's sheet opens on the display $DISPLAY ($video),"
echo "against the service with the controller simulator on COM1. This waits until the sheet is closed."
cd "$BUILD_DIR/bin" || exit 1
"$WINE" control QXACommSrvUI.dll
