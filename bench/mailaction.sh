#!/usr/bin/env bash
# The e-mail action's benchmark (mailaction_bench under Wine, against a real SMTP server on
# 127.0.0.1): InvokeHandler of the e-mail action beside an action that does nothing, and from
# the action to the mail's arrival beside the SMTP client sending the same mail itself.
#   bench/mailaction.sh         RUNS=7 bench/mailaction.sh
# Not a test: ctest never runs it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR="${BUILD_DIR:-$top/build}"
"$top/tools/install-deps.sh" >/dev/null
"$top/tools/build.sh" >/dev/null
export WINEPREFIX="$BUILD_DIR/bench-mailaction/wineprefix"
. "$top/tools/wine-env.sh"
work="$BUILD_DIR/bench-mailaction/run"
rm -rf "$work"
mkdir -p "$work"
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  wine_prefix_down
}
trap cleanup EXIT
wine_prefix_up
/usr/bin/python3 "$top/tests/mail/smtp_server.py" --dir "$work/server" --server bench:0 --ready-file "$work/ready" \
  >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do [ -f "$work/ready" ] && break; sleep 0.1; done
[ -f "$work/ready" ] || { echo "the SMTP server did not start" >&2; cat "$work/server.out" >&2; exit 1; }
port=$(sed -n 's/^bench=//p' "$work/ready")
mkdir -p "$work/server/bench"
"$WINE" "$BUILD_DIR/bin/benchmail/mailaction_bench.exe" "$port" "$(winepath -w "$work/server/bench")" 2>&1 | tr -d '\r'
