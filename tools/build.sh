#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR): everything, or the targets named.
#   tools/build.sh              everything (the test programs too)
#   tools/build.sh main_job     what the main job runs
# JOBS=n runs n compile steps at once (default: one per core).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR="${BUILD_DIR:-$top/build}"
. "$top/tools/jobs.sh"
cmake -S "$top" -B "$BUILD_DIR" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" \
      -DCMAKE_BUILD_TYPE=Release >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$BUILD_DIR" -j"$JOBS" "${targets[@]}"
