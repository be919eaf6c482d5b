#!/bin/sh
# Runs a command with DISPLAY set to an Xvfb of its own on a free display, and ends that Xvfb
# afterwards.
set -u
xvfb=
for n in $(seq 70 130); do
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
  Xvfb ":$n" -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  # Up when its lock file names it; another server that took the number first makes it end.
  for _ in $(seq 50); do
    [ "$(tr -d ' ' <"/tmp/.X$n-lock" 2>/dev/null)" = "$xvfb" ] && [ -e "/tmp/.X11-unix/X$n" ] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$xvfb" 2>/dev/null && [ -e "/tmp/.X11-unix/X$n" ]; then
    display=":$n"
    break
  fi
  kill "$xvfb" 2>/dev/null
  xvfb=
done
[ -n "$xvfb" ] || { echo "no Xvfb display could be started" >&2; exit 1; }
DISPLAY="$display" "$@"
rc=$?
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
exit $rc
