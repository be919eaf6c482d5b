#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts the controller simulator, registers and
# starts the service under Wine, walks the object model from a script, sends commands and shows
# their effect. The data file stays from run to run (the security log of earlier runs with it);
# the frames of the link go to a file whose path and frame count are printed.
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
keep="$BUILD_DIR/main-job"
mkdir -p "$keep"
frames="$keep/frames.log"
sim_pid=
cleanup() {
  "$WINE" net stop QXACommSrv >/dev/null 2>&1 || true
  [ -n "${extensions_registered:-}" ] && extensions_unregister
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  wine_prefix_down
  rm -rf "$run"
}
trap cleanup EXIT
wine_prefix_up

if [ "$link" = serial ]; then
  python3 "$top/tests/sim/sim.py" --link "$WINEPREFIX/dosdevices/com1" --log "$frames" \
    --ready-file "$run/sim.ready" --scenario "$top/tools/main-job/controller.json" >/dev/null &
else
  python3 "$top/tests/sim/sim.py" --udp 0 --log "$frames" --ready-file "$run/sim.ready" \
    --scenario "$top/tools/main-job/controller.json" --set "{\"private_key\": \"$key\"}" >/dev/null &
fi
sim_pid=$!
for _ in $(seq 100); do [ -f "$run/sim.ready" ] && break; sleep 0.1; done
[ -f "$run/sim.ready" ] || { echo "the controller simulator did not start" >&2; exit 1; }

bin=$(winepath -w "$BUILD_DIR/bin" 2>/dev/null || echo "Z:${BUILD_DIR//\//\\}\\bin")
# Registered again only after a build changed what is registered (or when the service is missing):
# registering over an installed service waits for Wine to let go of the old one, half a minute.
stamp="$keep/registered"
newer=$(find "$BUILD_DIR/bin/QXACommSrv.exe" "$BUILD_DIR/bin/QXACommSrvRes.dll" "$BUILD_DIR/bin/QXACommPrx.dll" \
          "$BUILD_DIR/bin/teststream/FileStream.dll" -newer "$stamp" 2>/dev/null || echo missing)
if [ ! -f "$stamp" ] || [ -n "$newer" ] || ! "$WINE" reg query 'HKLM\System\CurrentControlSet\Services\QXACommSrv' >/dev/null 2>&1; then
  "$WINE" "$BUILD_DIR/bin/QXACommSrv.exe" /REGSERVER
  [ -f "$BUILD_DIR/bin/QXACommPrx.dll" ] && "$WINE" regsvr32 /s "$BUILD_DIR/bin/QXACommPrx.dll"
  # The stream object the script writes its XML file through.
  "$WINE" regsvr32 /s "$BUILD_DIR/bin/teststream/FileStream.dll"
  touch "$stamp"
fi
# The extensions: the event manager (with the tests' rule action listed) and the video extension
# load with the service; the media encoder and a TV card are the stand-ins of the tests
# (bin/standin), the video folder lies in this run's web folder. The prefix is shared with the
# tests: everything is unregistered again at the end, and the rules start anew each run.
video_web="$run/web"
mkdir -p "$video_web"
extensions_unregister() {
  for dll in Vistrel.dll eventaction/TestEventAction.dll Eventra.dll standin/EncoderStandIn.dll; do
    [ -f "$BUILD_DIR/bin/$dll" ] && "$WINE" regsvr32 /s /u "$BUILD_DIR/bin/$dll" >/dev/null 2>&1 || true
  done
  "$WINE" reg delete 'HKLM\SOFTWARE\Corvella\Vistrel' /f >/dev/null 2>&1 || true
  "$WINE" reg delete 'HKLM\SOFTWARE\Corvella\VelmoraTest\MediaEncoder' /f >/dev/null 2>&1 || true
  "$WINE" reg delete 'HKLM\SOFTWARE\Corvella\Velmora' /v WebPath /f >/dev/null 2>&1 || true
  rm -f "$BUILD_DIR/bin/RULEINFO.DAT"
}
extensions_registered=1
calls="$BUILD_DIR/bin/eventaction/EventActionCalls.txt"
rm -f "$BUILD_DIR/bin/RULEINFO.DAT" "$calls"
for dll in standin/EncoderStandIn.dll Eventra.dll eventaction/TestEventAction.dll Vistrel.dll; do "$WINE" regsvr32 /s "$BUILD_DIR/bin/$dll"; done
"$WINE" reg add 'HKLM\SOFTWARE\Corvella\Velmora' /v WebPath /d "$(winepath -w "$video_web")" /f >/dev/null
"$WINE" reg add 'HKLM\SOFTWARE\Corvella\Vistrel' /v VideoInput /d "Velmora Test Capture" /f >/dev/null
"$WINE" reg add 'HKLM\SOFTWARE\Corvella\Vistrel' /v AudioInput /d "Velmora Test Audio" /f >/dev/null
"$WINE" reg add 'HKLM\SOFTWARE\Corvella\Vistrel' /v ConfigProfile /d "Velmora Test LAN" /f >/dev/null
"$WINE" net start QXACommSrv >/dev/null 2>&1 || true
args=(serial)
[ "$link" = network ] && args=(network "$(sed -n 's/^udp_port=//p' "$run/sim.ready")" "$key")
out=$("$WINE" cscript //nologo "$(winepath -w "$top/tools/main-job/status.vbs")" "${args[@]}" 2>&1 | tr -d '\r')
echo "$out" | grep -v WALK-DONE
echo "$out" | grep -q WALK-DONE || { echo "the script did not finish" >&2; exit 1; }

# Live events: a script with callbacks listens while the controller reports a change of zone 1
# and logs an arm event of area 1 by a user code that changes from run to run (1 to 7), so two
# runs in one minute log two different records. The security log above and the arm event below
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
runs=$(( $(cat "$keep/runs" 2>/dev/null || echo 0) + 1 ))
echo "$runs" >"$keep/runs"
sim_command "log-record 00 00 01 $(printf '%02X %02X %02X %02X' $((10#$(date +%m))) $((10#$(date +%d))) $((10#$(date +%H))) $((10#$(date +%M)))) 30 $(printf '%02X' $(( (runs - 1) % 7 + 1 ))) 00 01 00"
wait "$listener" || true
sed -n 's/^HEARD callback \([A-Za-z]*\) [0-9.]* /  \1: /p' "$run/listener.txt"
grep -q LISTENER-DONE "$run/listener.txt" || { echo "the listener did not finish" >&2; exit 1; }
# Event rules: a script makes the rules through the root object's Extensions, and the
# controller's next zone change fires the first one.
echo
echo "Event rules (the event manager, reached through the root object's Extensions):"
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

# Video: a rule "Front Door" records a 2-second clip on any system event; the controller reports
# a change of zone 2 and the clip appears in the video folder.
echo
echo "Video (a rule's Record Video action on a controller event):"
rule=$("$WINE" cscript //nologo "$(winepath -w "$top/tests/video/scripts/record_rule.vbs")" 2000 2>&1 | tr -d '\r')
echo "$rule" | grep -q RULE-ADDED || { echo "$rule"; echo "the rule was not made" >&2; exit 1; }
echo "  encoder status: $(echo "$rule" | sed -n 's/^ENCODER=//p')"
sim_command "event 0402"
clip=
for _ in $(seq 300); do
  clip=$(ls "$video_web/Video" 2>/dev/null | grep '^Evnt_.*_Front Door\.wmv$' | head -1 || true)
  [ -n "$clip" ] && break
  sleep 0.1
done
[ -n "$clip" ] || { echo "no clip was recorded" >&2; exit 1; }
echo "  clip: $clip ($(stat -c %s "$video_web/Video/$clip") bytes)"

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
kill "$smtp_pid" 2>/dev/null || true

left=$("$WINE" cscript //nologo "$(winepath -w "$top/tools/main-job/leave.vbs")" 2>&1 | tr -d '\r')
echo "$left" | grep -q LEFT || echo "(the data file still names this run's link: $left)" >&2
echo
# Secure-data datagrams are logged as the frames inside them.
echo "Frames on the $link link: $(awk '$2 == "RX" || $2 == "TX"' "$frames" | wc -l), in $frames"
