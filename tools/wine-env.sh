# Sourced: the Wine environment of a build tree. BUILD_DIR must be set.
export WINEPREFIX="${WINEPREFIX:-$BUILD_DIR/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEARCH=win64
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
if [ -x /usr/lib/wine/wine64 ]; then WINE=/usr/lib/wine/wine64; else WINE=$(command -v wine64 || command -v wine); fi
if [ -x /usr/lib/wine/wineserver ]; then WINESERVER=/usr/lib/wine/wineserver; else WINESERVER=$(command -v wineserver); fi
export WINE WINESERVER

# Creates and warms the prefix once, then keeps one wineserver for the whole run. Prefixes are
# made one at a time (tests with prefixes of their own start together, and a prefix made at the
# same moment as another one has been seen to come out without its system files); one that came
# out so is made again.
wine_prefix_up() {
  if [ ! -f "$WINEPREFIX/drive_c/windows/system32/kernel32.dll" ]; then
    (
      flock 9 || true
      for _ in 1 2 3; do
        if [ -f "$WINEPREFIX/drive_c/windows/system32/kernel32.dll" ]; then break; fi
        "$WINESERVER" -k 2>/dev/null || true
        case "$WINEPREFIX" in */wineprefix*) rm -rf "$WINEPREFIX" ;; esac
        "$WINE" wineboot -i >/dev/null 2>&1 || true
        "$WINESERVER" -w || true
      done
    ) 9>"${TMPDIR:-/tmp}/velmora-wineprefix.lock" || true
  fi
  "$WINESERVER" -p 2>/dev/null || true
  "$WINE" wineboot -u >/dev/null 2>&1 || true
  # Wine links COM ports to the host's serial devices; the service must never reach a real
  # line here. Ports exist only where a controller simulator links them.
  find "$WINEPREFIX/dosdevices" -maxdepth 1 -name 'com*' -type l -lname '/dev/ttyS*' -delete 2>/dev/null || true
}
wine_prefix_down() { "$WINESERVER" -k 2>/dev/null || true; }
