#!/usr/bin/env bash
# Runs a Windows program of the build under Wine (ctest's emulator).
here=$(cd "$(dirname "$0")" && pwd)
BUILD_DIR="${BUILD_DIR:-$here/../build}"
. "$here/wine-env.sh"
exec "$WINE" "$@"
