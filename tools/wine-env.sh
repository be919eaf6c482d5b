# Sourced: the Wine environment of a build tree. BUILD_DIR must be set.
export WINEPREFIX="${WINEPREFIX:-$BUILD_DIR/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEARCH=win64
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
if [ -x /usr/lib/wine/wine64 ]; then WINE=/usr/lib/wine/wine64; else WINE=$(command -v wine64 || command -v wine); fi
if [ -x /usr/lib/wine/wineserver ]; then WINESERVER=/usr/lib/wine/wineserver; else WINESERVER=$(command -v wineserver); fi
export WINE WINESERVER

# Creates and warms the prefix once, then keeps one wineserver and the desktop for the whole
# run (wine_prefix_make, then wine_desktop_keep).
wine_prefix_up() {
  wine_prefix_make
  wine_desktop_keep
}

# Creates and warms the prefix once, then keeps one wineserver for the whole run. Prefixes are
# made one at a time (tests with prefixes of their own start together, and a prefix made at the
# same moment as another one has been seen to come out without its system files); one that came
# out so is made again.
wine_prefix_make() {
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
  # A plain start (services up): Wine updates a prefix by itself when its stamp is older than
  # Wine's own files. A forced update (-u) redid the whole update at every run of every prefix,
  # up to two minutes of a test's time on a loaded machine.
  "$WINE" wineboot >/dev/null 2>&1 || true
  # No audio driver: there is no sound card here, and the driver's probe for one prints ALSA's
  # complaints at every list of devices (the video page's, the video extension's).
  wine_audio_off
  # Wine links COM ports to the host's serial devices; the service must never reach a real
  # line here. Ports exist only where a controller simulator links them.
  find "$WINEPREFIX/dosdevices" -maxdepth 1 -name 'com*' -type l -lname '/dev/ttyS*' -delete 2>/dev/null || true
}
wine_audio_off() {
  awk '/^\[/ { inside = ($1 == "[Software\\\\Wine\\\\Drivers]") } inside && $0 == "\"Audio\"=\"\"" { found = 1 }
       END { exit !found }' "$WINEPREFIX/user.reg" 2>/dev/null ||
    "$WINE" reg add 'HKCU\Software\Wine\Drivers' /v Audio /d "" /f >/dev/null 2>&1 || true
}
# With no display, Wine ends the desktop process a second after the last program left and starts
# it again for the next one; a program that asks while it is half started keeps an apartment
# without its window, and calls into that apartment wait for ever. The keeper (a program of the
# build) brings the desktop up whole once and holds it until the server ends. Its output goes to
# a file: a pipe it held would keep a reader waiting. It starts from a subshell, so that it is no
# job of an interactive shell that sourced this file (which would tell of its start and its end).
wine_desktop_keep() {
  local keeper="$BUILD_DIR/bin/desktop_keeper.exe" out="$WINEPREFIX/.desktop-keeper.out"
  [ -f "$keeper" ] || return 0
  rm -f "$out"
  ("$WINE" "$keeper" >"$out" 2>&1 </dev/null &)
  local _
  for _ in $(seq 1 600); do
    grep -q ready "$out" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "wine-env.sh: the desktop keeper did not report ready" >&2
}
# A copy of the build's programs for this prefix alone ($WINEPREFIX-bin, made afresh): the
# service's data file, the rule file and the logs beside them are then nobody else's. Sets
# OWN_BIN to the copy and OWN_EXE to the program `$1` of the build within it.
wine_own_bin() {
  OWN_BIN="$WINEPREFIX-bin"
  rm -rf "$OWN_BIN"
  cp -a "$BUILD_DIR/bin" "$OWN_BIN"
  # What earlier runs left beside the programs is no part of the build.
  find "$OWN_BIN" \( -name 'QXAINFO*.DAT' -o -name 'QXAINFO*.BAD' -o -name 'RULEINFO.DAT' \) -delete
  OWN_EXE=$1
  case "$OWN_EXE" in "$BUILD_DIR/bin/"*) OWN_EXE="$OWN_BIN/${OWN_EXE#"$BUILD_DIR/bin/"}" ;; esac
}
wine_prefix_down() { "$WINESERVER" -k 2>/dev/null || true; }
