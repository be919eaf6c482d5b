#!/usr/bin/env bash
# The mail benchmark: 200 mails delivered one after another by the SMTP client (under Wine) to a
# real SMTP server on 127.0.0.1, beside its floor: a bare Winsock exchange of the same messages
# under the same Wine (mail_floor, the fewest socket calls). Each side runs twice, with the socket
# library kept started by the process (as in the service while its network link is up) and
# started and cleaned up for each mail. Python's smtplib on native sockets sending the same
# messages is a second, labelled figure. Rounds alternate every side. The figure is the ratio of
# the client's median to the floor's median in its own mode, printed with the spread of the
# rounds' own ratios; the rounds go on until at least RUNS are done and one more round moves
# neither mode's ratio of the medians by more than 5 % (at most 15 rounds: on a loaded machine
# single rounds differ by far more than 10 %, so medians are compared, not two rounds); then
# composing a 1 MB body beside a plain copy of it.
#   bench/mail.sh               RUNS=7 COUNT=200 bench/mail.sh
# Not a test: ctest never runs it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR="${BUILD_DIR:-$top/build}"
runs=${RUNS:-5}
count=${COUNT:-200}
max_runs=15
. "$top/bench/build-first.sh"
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
floor_exe="$BUILD_DIR/bin/bench/mail_floor.exe"

# A first, untimed round warms every side and leaves the messages the floors send again: the
# server's folder is copied aside, since every later delivery adds to it.
"$WINE" "$bench" deliver --port "$port" --count "$count" >/dev/null
mkdir -p "$work/messages"
cp $(ls "$work/server/bench/"*.eml | head -n "$count") "$work/messages/"
mapfile -t messages < <(ls "$work/messages/"*.eml)
win_messages="Z:$(printf '%s' "$work/messages" | tr / '\\')"
"$WINE" "$floor_exe" --messages "$win_messages" --port "$port" --count "$count" >/dev/null
"$py" "$top/bench/mail_floor.py" "$port" "${messages[@]}" >/dev/null

ms() { tr -d '\r' | sed -n 's/^deliver_ms=//p'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a / b }'; }
agree() { awk -v a="$1" -v b="$2" -v limit="$3" 'BEGIN { r = a > b ? a / b : b / a; exit !(r <= limit) }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# The ratio of the medians of two equally long lists of runs: client_1 .. client_n floor_1 .. floor_n.
ratio_of_medians() { local n=$(($# / 2)); ratio "$(median "${@:1:n}")" "$(median "${@:n+1}")"; }
# Whether the last round moved the ratio of the medians by at most 5 %.
settled() {
  local n=$(($# / 2))
  agree "$(ratio_of_medians "$@")" "$(ratio_of_medians "${@:1:n-1}" "${@:n+1:n-1}")" 1.05
}
held=(); cycled=(); floor_held=(); floor_cycled=(); smtplib=()
r_held=(); r_cycled=()
for r in $(seq 1 "$max_runs"); do
  held+=("$("$WINE" "$bench" deliver --port "$port" --count "$count" --hold-winsock 1 | ms)")
  floor_held+=("$("$WINE" "$floor_exe" --messages "$win_messages" --port "$port" --count "$count" --hold-winsock 1 | ms)")
  cycled+=("$("$WINE" "$bench" deliver --port "$port" --count "$count" | ms)")
  floor_cycled+=("$("$WINE" "$floor_exe" --messages "$win_messages" --port "$port" --count "$count" | ms)")
  smtplib+=("$("$py" "$top/bench/mail_floor.py" "$port" "${messages[@]}" | ms)")
  n=${#held[@]}
  # Each round's own ratios, for the spread: a load that changes between rounds changes both
  # sides of a round alike.
  r_held+=("$(ratio "${held[n-1]}" "${floor_held[n-1]}")")
  r_cycled+=("$(ratio "${cycled[n-1]}" "${floor_cycled[n-1]}")")
  if [ "$n" -ge "$runs" ] && [ "$n" -ge 2 ] && settled "${held[@]}" "${floor_held[@]}" && settled "${cycled[@]}" "${floor_cycled[@]}"; then
    break
  fi
done
n=${#held[@]}
stop_note="the last round moved neither ratio of the medians by more than 5 %"
[ "$n" -lt "$max_runs" ] || stop_note="at most $max_runs rounds"
echo "delivery of $count mails, one after another ($n rounds, alternating, $stop_note; all runs in ms):"
echo "  SMTP client, socket library held     : ${held[*]}"
echo "  bare Winsock exchange (floor), held  : ${floor_held[*]}"
echo "  SMTP client, started per mail        : ${cycled[*]}"
echo "  bare Winsock exchange (floor), per mail: ${floor_cycled[*]}"
echo "  smtplib, native sockets (second figure): ${smtplib[*]}"
echo "  the ratios of the rounds, held: ${r_held[*]}; per mail: ${r_cycled[*]}"
spread() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%.2f-%.2f", v[1], v[NR] }'; }
awk -v a="$(median "${held[@]}")" -v fa="$(median "${floor_held[@]}")" -v sa="$(spread "${r_held[@]}")" \
    -v ma="$(median "${r_held[@]}")" -v b="$(median "${cycled[@]}")" -v fb="$(median "${floor_cycled[@]}")" \
    -v sb="$(spread "${r_cycled[@]}")" -v mb="$(median "${r_cycled[@]}")" -v p="$(median "${smtplib[@]}")" \
    -v c="$count" -v goal=1.20 '
  function line(what, x, f, s, m,   r) {
    r = sprintf("%.2f", x / f)
    printf "  median: client, %-22s %.1f ms (%.2f ms/mail) beside the floor %.1f ms (%.2f ms/mail): ratio %sx (goal <= %.2fx: %s); the ratios of the rounds %s (median %.2f)\n",
           what, x, x / c, f, f / c, r, goal, r + 0 <= goal ? "met" : "OVER", s, m
  }
  BEGIN {
    line("socket library held", a, fa, sa, ma)
    line("started per mail", b, fb, sb, mb)
    printf "  second figure: smtplib on native sockets %.1f ms (%.2f ms/mail); the client held %.2fx, per mail %.2fx of it (not the same work: no Wine; no goal)\n", p, p / c, a / p, b / p }'

echo "composing a 1 MB body beside a plain copy of it (medians):"
"$WINE" "$bench" compose --bytes 1048576 --runs "$runs" | tr -d '\r' | awk '{
  for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
  printf "  %-8s body (%s): compose %.2f ms [%.2f-%.2f], plain copy %.3f ms, ratio %.1fx (%d runs; no goal: a copy does none of the composing)\n",
         v["body"], v["encoding"], v["compose_ms"], v["min_compose_ms"], v["max_compose_ms"], v["copy_ms"],
         v["compose_ms"] / v["copy_ms"], v["runs"] }'
