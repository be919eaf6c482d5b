#!/bin/sh
# Runs a command with DISPLAY set to an Xvfb of its own on a free display, and ends that Xvfb
# afterwards.
set -u
. "$(dirname "$0")/../support/xvfb.sh"
start_xvfb 70 130 800x600x24 || { echo "no Xvfb display could be started" >&2; exit 1; }
"$@"
rc=$?
kill "$xvfb_pid" 2>/dev/null
wait "$xvfb_pid" 2>/dev/null
exit $rc
