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
bin="$WINEPREFIX-bin"
rm -rf "$bin"
cp -a "$BUILD_DIR/bin" "$bin"
# What earlier runs left beside the programs is no part of the build.
find "$bin" \( -name 'QXAINFO*.DAT' -o -name 'QXAINFO*.BAD' -o -name 'RULEINFO.DAT' \) -delete
case "$exe" in "$BUILD_DIR/bin/"*) exe="$bin/${exe#"$BUILD_DIR/bin/"}" ;; esac
export VELMORA_BIN="$bin"
wine_prefix_up >/dev/null 2>&1
"$WINE" "$exe" "$@"
rc=$?
wine_prefix_down
exit $rc
