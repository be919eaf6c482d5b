#!/usr/bin/env bash
# Runs a Windows program of the build under Wine (ctest's emulator).
here=$(cd "$(dirname "$0")" && pwd)
BUILD_DIR="${BUILD_DIR:-$here/../build}"
. "$here/wine-env.sh"
# Wine hands its standard error on to the processes a program starts, among them the desktop
# process that the prefix's first window starts, which lives as long as any program has a window.
# A caller that reads our output to its end (ctest) would wait for that process, long after the
# program ended. So the program's error output goes through a file that tail copies out as it
# grows, and tail ends with this script.
err=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
tail -s 0.1 -n +1 -f --pid=$$ "$err" >&2 &
"$WINE" "$@" 2>>"$err"
rc=$?
rm -f "$err"
exit $rc
