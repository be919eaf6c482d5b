#!/usr/bin/env bash
# Runs a script of your own (VBScript or JScript, under Wine's cscript) against the build's service,
# with the controller simulator as its controller. tools/run-main.sh must have run once: it builds
# the service and registers it in the Wine prefix build/wineprefix.
#   tools/run-script.sh script.vbs [arguments...]
#       the controller on the network: the simulator on a free UDP port of 127.0.0.1. The script
#       gets that port and the controller's private key as its first two arguments.
#   tools/run-script.sh --serial script.vbs [arguments...]
#       the controller on the serial line: the simulator plays it on COM1 of the prefix.
# The prefix is up while the script runs (the service starts with it, on the link its data file
# names); the simulator and the prefix end with the script. Exits with cscript's exit code, which
# is 0 even when the script stopped at an error. Shares the prefix with tools/run-main.sh and
# tools/test.sh: run one of them at a time.
set -u
# Started in the background of a script, Ctrl-C comes ignored and cannot be trapped: restored, so
# that an interrupt still ends the simulator and the prefix.
if [ -n "$(trap -p INT)" ]; then exec env --default-signal=INT "$BASH" "$0" "$@"; fi
# No input for Wine's programs: pasted lines that follow this command are the shell's.
exec </dev/null
link=network
if [ "${1:-}" = --serial ]; then link=serial; shift; fi
if [ $# -lt 1 ]; then sed -n '2,13s/^# \{0,1\}//p' "$0" >&2; exit 2; fi
[ -f "$1" ] || { echo "run-script.sh: there is no script $1" >&2; exit 2; }
script=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shift
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tools/controller-sim.sh"
controller_run_begin run-script.sh QXACommSrv.exe

# The prefix first: its start links COM ports anew.
wine_prefix_up
controller_sim_start "$work" "$link" || exit 1
link_args=()
[ "$link" = network ] && link_args=("$sim_udp_port" "$sim_key")
"$WINE" cscript //nologo "$(winepath -w "$script")" "${link_args[@]}" "$@"
