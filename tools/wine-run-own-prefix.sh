#!/usr/bin/env bash
# Runs a Windows test program of the build under Wine in a prefix of its own
# ($BUILD_DIR/wineprefix-<name>: made on first use, its server ended after). A program that lists
# its own classes where the service looks for them then runs beside the programs of the shared
# prefix instead of after them.
#   wine-run-own-prefix.sh <name> <program.exe> [arguments...]
here=$(cd "$(dirname "$0")" && pwd)
export BUILD_DIR="${BUILD_DIR:-$here/../build}"
name=$1
shift
export WINEPREFIX="$BUILD_DIR/wineprefix-$name"
. "$here/wine-env.sh"
wine_prefix_up >/dev/null 2>&1
"$WINE" "$@"
rc=$?
wine_prefix_down
exit $rc
