# Sourced: start_xvfb FIRST LAST WxHxD starts an Xvfb on a free display number between FIRST and
# LAST and sets xvfb_pid and DISPLAY. The display is ours only when Xvfb's lock file names our
# server: two runs may pick the same free number at once, and the one that loses must not go on
# drawing on the other's display (which ends when that run ends).
xvfb_lock_owner() { { tr -d ' ' <"/tmp/.X$1-lock"; } 2>/dev/null; }

start_xvfb() {
  xvfb_pid=
  for n in $(seq "$1" "$2"); do
    { [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; } && continue
    Xvfb ":$n" -screen 0 "$3" -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 50); do
      [ "$(xvfb_lock_owner "$n")" = "$xvfb_pid" ] && [ -e "/tmp/.X11-unix/X$n" ] && break
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$xvfb_pid" 2>/dev/null && [ "$(xvfb_lock_owner "$n")" = "$xvfb_pid" ] \
        && [ -e "/tmp/.X11-unix/X$n" ]; then
      export DISPLAY=":$n"
      return 0
    fi
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
    xvfb_pid=
  done
  return 1
}
