#!/usr/bin/env bash
# Takes the pictures of the Control Panel applet: each page of the options sheet (the System page
# once with each handler's settings), the status dialog and the video page, each a whole window
# with its frame and caption, photographed on a virtual display while the applet runs against the
# service and the controller simulators. Prefixes of their own hold a Wine desktop, which draws the
# frames (the virtual display has no window manager).
#   tools/ui-screenshots.sh                 writes them into build/screens/
#   tools/ui-screenshots.sh --update-docs   writes them over docs/screens/, the pictures the docs show
# Says which files it wrote.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR="${BUILD_DIR:-$top/build}"
case "${1:-}" in
  "") out="$BUILD_DIR/screens" ;;
  --update-docs) out="$top/docs/screens" ;;
  *) sed -n '2,9s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
esac
"$top/tools/install-deps.sh" >/dev/null
"$top/tools/build.sh" >/dev/null
# The test programs write the pictures into a folder of this run's own; they go to $out only once
# both have passed, so a failed run leaves the pictures there as they were.
shots=$(mktemp -d)
trap 'rm -rf "$shots"' EXIT
export UI_SHOTS_DIR="$shots" UI_DESKTOP=1024x768
UI_PREFIX="$BUILD_DIR/wineprefix-shots" "$top/tests/ui/run.sh" "$BUILD_DIR/bin/ui_applet_test.exe" "$top/tests/sim/sim.py" \
  --gtest_filter='AppletOnService.Opens*:AppletOnService.NetworkPage*:AppletOnService.StatusDialog*' | tr -d '\r' | tail -n 5
UI_PREFIX="$BUILD_DIR/wineprefix-shots-video" "$top/tests/ui/run.sh" \
  "$BUILD_DIR/bin/videoui_page_test.exe" "$top/tests/sim/sim.py" --gtest_filter='VideoPage.Shows*' | tr -d '\r' | tail -n 5
shopt -s nullglob
pictures=("$shots"/*.png)
[ ${#pictures[@]} -gt 0 ] || { echo "ui-screenshots.sh: the test programs took no picture" >&2; exit 1; }
mkdir -p "$out"
echo "Wrote into $out:"
for picture in "${pictures[@]}"; do
  cp "$picture" "$out/"
  echo "  $(basename "$picture")"
done
