#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts the controller simulator, registers and
# starts the service under Wine, and walks the object model from a script.
#   tools/run-main.sh            the controller on the network: the simulator's network side on a
#                                free UDP port of 127.0.0.1, reached through the network handler
#   tools/run-main.sh --serial   the controller on the serial line the service uses by default
#                                (COM1 of the Wine prefix)
set -euo pipefail
link=network
[ "${1:-}" = "--serial" ] && link=serial
# The controller's private key for the network link (the simulator's and the handler's).
key=6B-E1-09-3D-A4-72-5C-F0-18-8E-D3-27-B9-40-C6-95
top=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR="${BUILD_DIR:-$top/build}"
"$top/tools/install-deps.sh"
"$top/tools/build.sh"
. "$top/tools/wine-env.sh"
run=$(mktemp -d)
sim_pid=
cleanup() {
  "$WINE" net stop QXACommSrv >/dev/null 2>&1 || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  wine_prefix_down
  rm -rf "$run"
}
trap cleanup EXIT
wine_prefix_up

if [ "$link" = serial ]; then
  python3 "$top/tests/sim/sim.py" --link "$WINEPREFIX/dosdevices/com1" --log "$run/frames.log" \
    --ready-file "$run/sim.ready" --scenario "$top/tools/main-job/controller.json" >/dev/null &
else
  python3 "$top/tests/sim/sim.py" --udp 0 --log "$run/frames.log" --ready-file "$run/sim.ready" \
    --scenario "$top/tools/main-job/controller.json" --set "{\"private_key\": \"$key\"}" >/dev/null &
fi
sim_pid=$!
for _ in $(seq 100); do [ -f "$run/sim.ready" ] && break; sleep 0.1; done
[ -f "$run/sim.ready" ] || { echo "the controller simulator did not start" >&2; exit 1; }

bin=$(winepath -w "$BUILD_DIR/bin" 2>/dev/null || echo "Z:${BUILD_DIR//\//\\}\\bin")
"$WINE" "$BUILD_DIR/bin/QXACommSrv.exe" /REGSERVER
[ -f "$BUILD_DIR/bin/QXACommPrx.dll" ] && "$WINE" regsvr32 /s "$BUILD_DIR/bin/QXACommPrx.dll"
# Each run starts from the service's defaults: a data file of an earlier run may name the other link.
rm -f "$BUILD_DIR/bin/QXAINFO.DAT"
# The stream object the script writes its XML file through.
"$WINE" regsvr32 /s "$BUILD_DIR/bin/teststream/FileStream.dll"
"$WINE" net start QXACommSrv >/dev/null 2>&1 || true
args=()
[ "$link" = network ] && args=(network "$(sed -n 's/^udp_port=//p' "$run/sim.ready")" "$key")
out=$("$WINE" cscript //nologo "$(winepath -w "$top/tools/main-job/status.vbs")" "${args[@]}" 2>&1 | tr -d '\r')
echo "$out" | grep -v WALK-DONE
echo "$out" | grep -q WALK-DONE || { echo "the script did not finish" >&2; exit 1; }

# Live events: a script with callbacks listens while the controller reports a change of zone 1
# and logs an arm event of area 1 by code 2. The security log above and the arm event below
# are kept in the data file.
echo
echo "Live events (a script's callbacks, as the controller raises them):"
control=$(sed -n 's/^control_port=//p' "$run/sim.ready")
sim_command() {
  python3 -c 'import socket,sys; s=socket.create_connection(("127.0.0.1",int(sys.argv[1]))); s.sendall((sys.argv[2]+"\n").encode()); s.recv(4096)' "$control" "$1"
}
"$WINE" cscript //nologo "$(winepath -w "$top/tests/service/event_listener.js")" "$(winepath -w "$run/listener.ready")" 2 30 \
  2>&1 | tr -d '\r' >"$run/listener.txt" &
listener=$!
for _ in $(seq 300); do [ -f "$run/listener.ready" ] && break; sleep 0.1; done
sim_command "event 0401"
sleep 2
# Logged now: a record the service has not seen in an earlier run.
sim_command "log-record 00 00 01 $(printf '%02X %02X %02X %02X' $((10#$(date +%m))) $((10#$(date +%d))) $((10#$(date +%H))) $((10#$(date +%M)))) 30 02 00 01 00"
wait "$listener" || true
sed -n 's/^HEARD callback \([A-Za-z]*\) [0-9.]* /  \1: /p' "$run/listener.txt"
grep -q LISTENER-DONE "$run/listener.txt" || { echo "the listener did not finish" >&2; exit 1; }
echo
echo "Frames on the $link link:"
# Secure-data datagrams show as the frames inside them; the session's own packets stay.
awk '!($2 ~ /-PKT$/ && $5 == "10")' "$run/frames.log"

# Event rules: the event manager (Eventra) registered beside the service, with the tests' rule
# action listed; the service starts again to load it. A script makes the rules through the root
# object's Extensions, and the controller's next zone change fires the first one.
echo
echo "Event rules (the event manager, reached through the root object's Extensions):"
"$WINE" net stop QXACommSrv >/dev/null 2>&1 || true
calls="$BUILD_DIR/bin/eventaction/EventActionCalls.txt"
rm -f "$BUILD_DIR/bin/RULEINFO.DAT" "$calls"
"$WINE" regsvr32 /s "$BUILD_DIR/bin/Eventra.dll"
"$WINE" regsvr32 /s "$BUILD_DIR/bin/eventaction/TestEventAction.dll"
"$WINE" net start QXACommSrv >/dev/null 2>&1 || true
rules_vbs=$(winepath -w "$top/tools/main-job/rules.vbs")
out=$("$WINE" cscript //nologo "$rules_vbs" make 2>&1 | tr -d "\r" || true)
echo "$out" | grep -v RULES-DONE
echo "$out" | grep -q RULES-DONE || { echo "the rules script did not finish" >&2; exit 1; }
echo "The controller reports a change of zone 2:"
sim_command "event 0402"
for _ in $(seq 150); do [ -s "$calls" ] && break; sleep 0.1; done
[ -s "$calls" ] || { echo "no rule fired" >&2; exit 1; }
tr -d '\r' <"$calls" | awk -F'|' '{sub(/^CALL /, ""); printf "  the action ran for \"%s\" (event word %s)\n", $1, $2}'
out=$("$WINE" cscript //nologo "$rules_vbs" list 2>&1 | tr -d "\r" || true)
echo "$out" | grep -v RULES-DONE
echo "$out" | grep -q RULES-DONE || { echo "the rules script did not finish" >&2; exit 1; }
# The prefix lists no extension or test action afterwards: the tests register their own.
"$WINE" net stop QXACommSrv >/dev/null 2>&1 || true
"$WINE" regsvr32 /s /u "$BUILD_DIR/bin/eventaction/TestEventAction.dll"
"$WINE" regsvr32 /s /u "$BUILD_DIR/bin/Eventra.dll"

# Mail actions: a rule whose action is the e-mail action "Send Email", aimed at a real SMTP server
# (aiosmtpd) that this run starts on 127.0.0.1; the controller's next zone change mails it.
# Debian's python3 holds aiosmtpd.
echo
echo "Mail action (a rule's e-mail to a local SMTP server):"
mail_dir="$run/mail"
/usr/bin/python3 "$top/tests/mail/smtp_server.py" --dir "$mail_dir" --server box:0:mailer:s3cret \
  --ready-file "$run/smtp.ready" >/dev/null 2>&1 &
smtp_pid=$!
trap 'kill "$smtp_pid" 2>/dev/null || true; cleanup' EXIT
for _ in $(seq 100); do [ -f "$run/smtp.ready" ] && break; sleep 0.1; done
smtp_port=$(sed -n 's/^box=//p' "$run/smtp.ready")
[ -n "$smtp_port" ] || { echo "the SMTP server did not start" >&2; exit 1; }
rm -f "$BUILD_DIR/bin/RULEINFO.DAT"
"$WINE" regsvr32 /s "$BUILD_DIR/bin/Eventra.dll"
"$WINE" net start QXACommSrv >/dev/null 2>&1 || true
out=$("$WINE" cscript //nologo "$(winepath -w "$top/tests/eventra/mail_rules.vbs")" "$smtp_port" 1 2>&1 | tr -d "\r" || true)
echo "$out" | grep -v SCRIPT-DONE | sed 's/^/  /'
echo "$out" | grep -q SCRIPT-DONE || { echo "the mail rule script did not finish" >&2; exit 1; }
echo "The controller reports a change of zone 3; the server on port $smtp_port receives:"
sim_command "event 0403"
for _ in $(seq 600); do [ -f "$mail_dir/box/000001.eml" ] && break; sleep 0.1; done
[ -f "$mail_dir/box/000001.eml" ] || { echo "no mail arrived" >&2; exit 1; }
sed 's/^/  | /' "$mail_dir/box/000001.eml" | tr -d '\r'
echo
echo "  envelope: $(cat "$mail_dir/box/000001.json")"
"$WINE" net stop QXACommSrv >/dev/null 2>&1 || true
"$WINE" regsvr32 /s /u "$BUILD_DIR/bin/Eventra.dll"
rm -f "$BUILD_DIR/bin/RULEINFO.DAT"
kill "$smtp_pid" 2>/dev/null || true
