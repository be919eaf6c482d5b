#!/usr/bin/env bash
# Runs a Windows test program of the build under Wine in a prefix of its own
# ($BUILD_DIR/wineprefix-<name>: made on first use, its server ended after), on a copy of the
# build's programs of its own ($BUILD_DIR/wineprefix-<name>-bin, made afresh each run: the
# service's data file, the rule file and the logs beside them are then nobody else's). A program
# that registers the service or lists its own classes where the service looks for them then runs
# beside the programs of the shared prefix instead of after them.
#   wine-run-own-prefix.sh <name> <program.exe> [arguments...]
here=$(cd "$(dirname "$0")" && pwd)
export BUILD_DIR="${BUILD_DIR:-$here/../build}"
name=$1
exe=$2
shift 2
export WINEPREFIX="$BUILD_DIR/wineprefix-$name"
. "$here/wine-env.sh"
wine_own_bin "$exe"
export VELMORA_BIN="$OWN_BIN"
wine_prefix_up >/dev/null 2>&1
"$WINE" "$OWN_EXE" "$@"
rc=$?
wine_prefix_down
exit $rc
