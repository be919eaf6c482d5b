#!/usr/bin/env bash
# The SMTP client's peer tests: starts the scripted SMTP peer and a real SMTP server on
# 127.0.0.1, runs the test program's tests against them, stops both.
#   run.sh <mail_test.exe> <gtest filter>
set -u
exe=$1
filter=$2
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
export BUILD_DIR="${BUILD_DIR:-$top/build}"
. "$top/tools/wine-env.sh"
[ -f "$WINEPREFIX/system.reg" ] || wine_prefix_up
# Debian's Python, which has the SMTP server library.
py=/usr/bin/python3

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# start <name> <command...>: runs a peer with its ready file $work/<name>.ready.
start() {
  local name=$1
  shift
  "$@" --ready-file "$work/$name.ready" >"$work/$name.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 300); do
    [ -f "$work/$name.ready" ] && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "run.sh: $name did not start" >&2
  cat "$work/$name.out" >&2
  exit 1
}
ports() { paste -sd, "$work/$1.ready"; }

start peer "$py" "$here/smtp_peer.py" --dir "$work/peer"
start server "$py" "$here/smtp_server.py" --dir "$work/server" --server plain:0 --server auth:0:mailer:"s3cret pass"

MAIL_PEER_PORTS=$(ports peer) MAIL_PEER_DIR="$work/peer" MAIL_SERVER_PORTS=$(ports server) MAIL_SERVER_DIR="$work/server" \
  "$WINE" "$exe" --gtest_filter="$filter"
rc=$?
if [ $rc -ne 0 ]; then
  echo "--- peer ---"; tail -n 40 "$work/peer.out"
  echo "--- server ---"; tail -n 40 "$work/server.out"
fi
exit $rc
