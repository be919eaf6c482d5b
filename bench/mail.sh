#!/usr/bin/env bash
# The mail benchmark: 200 mails delivered one after another by the SMTP client (under Wine) to a
# real SMTP server on 127.0.0.1, beside Python's smtplib sending the same 200 messages to the same
# server (the floor), alternating, until at least RUNS runs of each are done and the last two of
# each agree within 10 %; then composing a 1 MB body beside a plain copy of it.
#   bench/mail.sh               RUNS=7 COUNT=200 bench/mail.sh
# Not a test: ctest never runs it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR="${BUILD_DIR:-$top/build}"
runs=${RUNS:-5}
count=${COUNT:-200}
max_runs=15
"$top/tools/install-deps.sh" >/dev/null
"$top/tools/build.sh" >/dev/null
export WINEPREFIX="$BUILD_DIR/bench-mail/wineprefix"
. "$top/tools/wine-env.sh"
py=/usr/bin/python3
work="$BUILD_DIR/bench-mail/run"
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
"$py" "$top/tests/mail/smtp_server.py" --dir "$work/server" --server bench:0 --ready-file "$work/ready" \
  >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do [ -f "$work/ready" ] && break; sleep 0.1; done
[ -f "$work/ready" ] || { echo "the SMTP server did not start" >&2; cat "$work/server.out" >&2; exit 1; }
port=$(sed -n 's/^bench=//p' "$work/ready")
bench="$BUILD_DIR/bin/bench/mail_bench.exe"

# A first, untimed round warms every side and leaves the messages the floor sends again.
"$WINE" "$bench" deliver --port "$port" --count "$count" >/dev/null
mapfile -t messages < <(ls "$work/server/bench/"*.eml | head -n "$count")
"$py" "$top/bench/mail_floor.py" "$port" "${messages[@]}" >/dev/null

ms() { tr -d '\r' | sed -n 's/^deliver_ms=//p'; }
agree() { awk -v a="$1" -v b="$2" 'BEGIN { r = a > b ? a / b : b / a; exit !(r <= 1.10) }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Three sides, alternating: the client with the socket library kept started by the process (as
# in the service while its network link is up), the client starting and cleaning it up for each
# mail (nothing else holds it), and smtplib.
held=()
cycled=()
floor=()
for r in $(seq 1 "$max_runs"); do
  held+=("$("$WINE" "$bench" deliver --port "$port" --count "$count" --hold-winsock 1 | ms)")
  cycled+=("$("$WINE" "$bench" deliver --port "$port" --count "$count" | ms)")
  floor+=("$("$py" "$top/bench/mail_floor.py" "$port" "${messages[@]}" | ms)")
  n=${#floor[@]}
  if [ "$n" -ge "$runs" ] && agree "${held[n-1]}" "${held[n-2]}" && agree "${cycled[n-1]}" "${cycled[n-2]}" &&
     agree "${floor[n-1]}" "${floor[n-2]}"; then break; fi
done
m_held=$(median "${held[@]}")
m_cycled=$(median "${cycled[@]}")
m_floor=$(median "${floor[@]}")
echo "delivery of $count mails, one after another (${#floor[@]} runs each, alternating; all runs in ms):"
echo "  SMTP client, socket library held : ${held[*]}"
echo "  SMTP client, started per mail    : ${cycled[*]}"
echo "  smtplib (floor)                  : ${floor[*]}"
awk -v a="$m_held" -v b="$m_cycled" -v f="$m_floor" -v c="$count" 'BEGIN {
  printf "  median: smtplib %.1f ms (%.2f ms/mail)\n", f, f / c
  printf "  median: client, socket library held %.1f ms (%.2f ms/mail), ratio %.2fx (goal <= 1.20x)\n", a, a / c, a / f
  printf "  median: client, started per mail    %.1f ms (%.2f ms/mail), ratio %.2fx (goal <= 1.20x)\n", b, b / c, b / f }'

echo "composing a 1 MB body beside a plain copy of it (medians):"
"$WINE" "$bench" compose --bytes 1048576 --runs "$runs" | tr -d '\r' | awk '{
  for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
  printf "  %-8s body (%s): compose %.2f ms [%.2f-%.2f], plain copy %.3f ms, ratio %.1fx (%d runs)\n",
         v["body"], v["encoding"], v["compose_ms"], v["min_compose_ms"], v["max_compose_ms"], v["copy_ms"],
         v["compose_ms"] / v["copy_ms"], v["runs"] }'
