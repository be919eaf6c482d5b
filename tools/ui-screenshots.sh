#!/usr/bin/env bash
# Takes the README's pictures of the Control Panel applet: each page of the options sheet (the
# System page once with each handler's settings) and the status dialog, photographed on a virtual
# display while the applet runs against the service and the controller simulators.
# Writes docs/screens/*.png.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR="${BUILD_DIR:-$top/build}"
"$top/tools/install-deps.sh" >/dev/null
"$top/tools/build.sh" >/dev/null
mkdir -p "$top/docs/screens"
UI_SHOTS_DIR="$top/docs/screens" "$top/tests/ui/run.sh" "$BUILD_DIR/bin/ui_applet_test.exe" "$top/tests/sim/sim.py" \
  --gtest_filter='AppletOnService.Opens*:AppletOnService.NetworkPage*:AppletOnService.StatusDialog*' | tr -d '\r' | tail -n 5
UI_SHOTS_DIR="$top/docs/screens" UI_PREFIX="$BUILD_DIR/wineprefix-videoui" "$top/tests/ui/run.sh" \
  "$BUILD_DIR/bin/videoui_page_test.exe" "$top/tests/sim/sim.py" --gtest_filter='VideoPage.Shows*' | tr -d '\r' | tail -n 5
ls -1 "$top/docs/screens"
