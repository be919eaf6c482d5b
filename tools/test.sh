#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test under Wine.
# JOBS=n builds with n steps and runs n test programs at once (default: one per core).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tools/jobs.sh"
export BUILD_DIR="${BUILD_DIR:-$top/build}"
"$top/tools/install-deps.sh"
"$top/tools/build.sh"
# The tests' own prefix (as tests/CMakeLists.txt names it for every entry), never the main job's.
export WINEPREFIX="$BUILD_DIR/wineprefix-tests"
. "$top/tools/wine-env.sh"
trap wine_prefix_down EXIT
wine_prefix_up
cd "$BUILD_DIR"
ctest --output-on-failure -j"$JOBS" "$@"
