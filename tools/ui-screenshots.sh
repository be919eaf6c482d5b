#!/usr/bin/env bash
# Takes the README's pictures of the Control Panel applet: each page of the options sheet (the
# System page once with each handler's settings), the status dialog and the video page, each a
# whole window with its frame and caption, photographed on a virtual display while the applet
# runs against the service and the controller simulators. Prefixes of their own hold a Wine
# desktop, which draws the frames (the virtual display has no window manager).
# Writes docs/screens/*.png.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR="${BUILD_DIR:-$top/build}"
"$top/tools/install-deps.sh" >/dev/null
"$top/tools/build.sh" >/dev/null
mkdir -p "$top/docs/screens"
export UI_SHOTS_DIR="$top/docs/screens" UI_DESKTOP=1024x768
UI_PREFIX="$BUILD_DIR/wineprefix-shots" "$top/tests/ui/run.sh" "$BUILD_DIR/bin/ui_applet_test.exe" "$top/tests/sim/sim.py" \
  --gtest_filter='AppletOnService.Opens*:AppletOnService.NetworkPage*:AppletOnService.StatusDialog*' | tr -d '\r' | tail -n 5
UI_PREFIX="$BUILD_DIR/wineprefix-shots-video" "$top/tests/ui/run.sh" \
  "$BUILD_DIR/bin/videoui_page_test.exe" "$top/tests/sim/sim.py" --gtest_filter='VideoPage.Shows*' | tr -d '\r' | tail -n 5
ls -1 "$top/docs/screens"
