#!/usr/bin/env bash
# The main job: installs what is missing, builds what it runs, starts the controller simulator,
# registers and starts the service under Wine, walks the object model from a script, sends
# commands and shows their effect, and ends with a picture of the Control Panel applet's sheet.
# The data file stays from run to run (the security log of earlier runs with it); the frames of
# the link go to a file whose path and frame count are printed.
#   tools/run-main.sh            the controller on the network: the simulator's network side on a
#                                free UDP port of 127.0.0.1, reached through the network handler
#   tools/run-main.sh --serial   the controller on the serial line the service uses by default
#                                (COM1 of the Wine prefix)
# Its Wine prefix is build/wineprefix (the tests have one of their own); it shares the build folder
# with tools/test.sh: never run the two at once.
set -euo pipefail
# Started in the background of a script, a run has Ctrl-C ignored, and bash can trap no signal it
# was given ignored: the run starts again with it restored, so that an interrupt cleans up too.
if [ -n "$(trap -p INT)" ]; then exec env --default-signal=INT "$BASH" "$0" "$@"; fi
link=network
[ "${1:-}" = "--serial" ] && link=serial
# The controller's private key for the network link (the simulator's and the handler's).
key=6B-E1-09-3D-A4-72-5C-F0-18-8E-D3-27-B9-40-C6-95
top=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR="${BUILD_DIR:-$top/build}"
# Every peer (the simulator, the SMTP server, the simulator's commands) on Debian's interpreter,
# whose modules tools/install-deps.sh installs and checks.
py=/usr/bin/python3
# An interrupted run ends through its exit trap, as a failed one does, and says so first.
was_interrupted=
cleanup_due=
interrupted() {
  trap '' INT TERM
  was_interrupted=1
  echo
  if [ -n "$cleanup_due" ]; then
    echo "Interrupted: cleaning up (the service back on the serial line and stopped, the extensions unregistered, the prefix down)..." >&2
  else
    echo "Interrupted: cleaning up..." >&2
  fi
  exit "$1"
}
trap 'interrupted 130' INT
trap 'interrupted 143' TERM
# However the run ends: the build ended while it runs, the run's cleanup (below) once there is
# something to clean up.
build_pid=
finish() {
  [ -n "$build_pid" ] && kill -TERM -- "-$build_pid" 2>/dev/null
  [ -n "$cleanup_due" ] && cleanup
  [ -z "$was_interrupted" ] || echo "Cleaned up." >&2
}
trap finish EXIT
# "1 entry", "2 entries".
counted() { if [ "$1" -eq 1 ]; then echo "$1 $2"; else echo "$1 ${3:-$2s}"; fi; }
"$top/tools/install-deps.sh"

# Only what this job runs is built: the deliverables, and the stand-ins and peers it registers
# and starts (tools/test.sh builds the test programs). Each step of the build is shown whole as
# it starts; on a terminal the last line keeps the time, so a long step shows as under way. The
# whole build log goes to a file.
keep="$BUILD_DIR/main-job"
mkdir -p "$keep"
build_log="$keep/build.log"
if [ -f "$BUILD_DIR/bin/QXACommSrv.exe" ]; then
  echo "Building what changed since the last build (the whole log: $build_log):"
else
  echo "First run in $BUILD_DIR: building the service, its extensions, the applet and the stand-ins this"
  echo "job uses; minutes on a fresh machine, more on a busy one (later runs build only what changed;"
  echo "the whole log: $build_log):"
fi
# A process group of its own: an interrupted run ends the whole build.
setsid "$top/tools/build.sh" main_job >"$build_log" 2>&1 &
build_pid=$!
build_start=$SECONDS
elapsed() { local t=$((SECONDS - build_start)); printf '%d:%02d' $((t / 60)) $((t % 60)); }
steps=0
pending=
tick=
[ -t 1 ] && tick=1
while :; do
  if IFS= read -r -t 1 part; then
    line=$pending$part
    pending=
    # Make's own lines: a step that starts ("Building", "Linking", a generator's comment); the
    # targets already built are not news. Make's percentage counts the whole project's steps, not
    # this build's: the step's number is shown instead.
    case "$line" in
      "["*"%] Built target "*) ;;
      "["*"%] "*)
        steps=$((steps + 1))
        [ -n "$tick" ] && printf '\r\033[K'
        printf '  %s  %3d  %s\n' "$(elapsed)" "$steps" "${line#*%] }" ;;
    esac
  else
    [ $? -gt 128 ] || break
    pending+=$part
    [ -n "$tick" ] && printf '\r\033[K  %s building...' "$(elapsed)"
  fi
done < <(tail -n +1 -f --pid="$build_pid" "$build_log" 2>/dev/null)
[ -n "$tick" ] && printf '\r\033[K'
if ! wait "$build_pid"; then
  echo "The build failed; its last lines (the whole log: $build_log):"
  tail -n 30 "$build_log"
  exit 1
fi
build_pid=
warnings=$(grep -c 'warning' "$build_log" || true)
if [ "$steps" -eq 0 ]; then
  echo "Build: nothing to build, $(counted "$warnings" warning) (the whole log: $build_log)"
else
  echo "Build: done in $(elapsed), $(counted "$steps" step), $(counted "$warnings" warning) (the whole log: $build_log)"
fi

. "$top/tools/wine-env.sh"
run=$(mktemp -d)
frames="$keep/frames.log"
sim_pid=
smtp_pid=
xvfb_pid=
prefix_up=
extensions_registered=
calls="$BUILD_DIR/bin/eventaction/EventActionCalls.txt"
video_web="$run/web"
apart=()  # what the cleanup runs Wine's programs through

# The service's state as the control manager tells it (RUNNING, STOPPED, START_PENDING, ...).
service_state() {
  "${apart[@]}" "$WINE" sc query QXACommSrv >"$run/sc.txt" 2>&1 || true
  tr -d '\r' <"$run/sc.txt" | sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p'
}
# `net start` or `net stop` of the service, its text shown when it fails. Its output goes to a
# file: piped, `wine net start` never returns (the service it starts keeps the pipe open).
service_net() {
  if ! "${apart[@]}" "$WINE" net "$1" QXACommSrv >"$run/net.txt" 2>&1; then
    echo "net $1 QXACommSrv failed:" >&2
    tr -d '\r' <"$run/net.txt" | sed 's/^/  /' >&2
    return 1
  fi
}
# Waits while the service is between two states; prints the state it settles in.
service_settled() {
  local state
  for _ in $(seq 300); do
    state=$(service_state)
    case "$state" in START_PENDING | STOP_PENDING) sleep 0.2 ;; *) break ;; esac
  done
  echo "$state"
}
# Stops the service when it runs, and waits until it has stopped: `net stop` returns while the
# service is still ending, and a `net start` then finds it "already running".
service_stop() {
  local state
  state=$(service_settled)
  [ "$state" = STOPPED ] || [ -z "$state" ] || service_net stop || return 1
  state=$(service_settled)
  [ "$state" = STOPPED ] || [ -z "$state" ] || { echo "the service did not stop (state $state)" >&2; return 1; }
}
service_installed() { "${apart[@]}" "$WINE" reg query 'HKLM\System\CurrentControlSet\Services\QXACommSrv' >/dev/null 2>&1; }
extensions_unregister() {
  for dll in VistrelUI.dll Vistrel.dll eventaction/TestEventAction.dll Eventra.dll standin/EncoderStandIn.dll; do
    [ -f "$BUILD_DIR/bin/$dll" ] && "${apart[@]}" "$WINE" regsvr32 /s /u "$BUILD_DIR/bin/$dll" >/dev/null 2>&1 || true
  done
  "${apart[@]}" "$WINE" reg delete 'HKLM\SOFTWARE\Corvella\Vistrel' /f >/dev/null 2>&1 || true
  "${apart[@]}" "$WINE" reg delete 'HKLM\SOFTWARE\Corvella\VelmoraTest\MediaEncoder' /f >/dev/null 2>&1 || true
  "${apart[@]}" "$WINE" reg delete 'HKLM\SOFTWARE\Corvella\Velmora' /v WebPath /f >/dev/null 2>&1 || true
  rm -f "$BUILD_DIR/bin/RULEINFO.DAT"
}
# However the run ends (passed, failed early or late, or interrupted): the data file is left
# naming the serial line whenever the prefix holds the service (the next run's service then starts
# at once instead of waiting out a network controller that is gone, whoever set it), the service
# is stopped, the extensions are unregistered, the prefix's server and the virtual display end.
cleanup() {
  # A second Ctrl-C (or one still pending) must not cut the cleanup short: a data file left on the
  # network would make the next run wait out this run's controller. Wine's programs take Ctrl-C
  # whatever the shell ignores, so the cleanup's own run in a session of their own.
  trap '' INT TERM
  apart=(setsid -w)
  set +e
  [ -n "$smtp_pid" ] && kill "$smtp_pid" 2>/dev/null
  if [ -n "$prefix_up" ] && service_installed; then
    left=$("${apart[@]}" "$WINE" cscript //nologo "$("${apart[@]}" winepath -w "$top/tools/main-job/leave.vbs")" 2>&1 | tr -d '\r')
    echo "$left" | grep -q LEFT || echo "(the data file still names this run's link: $left)" >&2
    service_stop
  fi
  [ -n "$extensions_registered" ] && extensions_unregister
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  [ -n "$prefix_up" ] && wine_prefix_down
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$run"
}
cleanup_due=1

# A virtual display of the run's own, before the prefix starts (its desktop takes the display of
# the first program that draws): the applet's sheet opens there at the end. In a process group of
# its own: an X server ends at a Ctrl-C, and Wine's programs in the cleanup would hang on it.
. "$top/tests/support/xvfb.sh"
set -m
start_xvfb 100 170 1024x768x24 || { set +m; echo "no virtual display could be started (Xvfb)" >&2; exit 1; }
set +m
prefix_up=1
wine_prefix_up

sim_args=(--log "$frames" --ready-file "$run/sim.ready" --scenario "$top/tools/main-job/controller.json")
if [ "$link" = serial ]; then
  sim_args+=(--link "$WINEPREFIX/dosdevices/com1")
else
  sim_args+=(--udp 0 --set "{\"private_key\": \"$key\"}")
fi
"$py" "$top/tests/sim/sim.py" "${sim_args[@]}" >"$run/sim.out" 2>&1 &
sim_pid=$!
# Ready, or gone (its own words say why), or 20 s up.
for _ in $(seq 200); do
  [ -f "$run/sim.ready" ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -f "$run/sim.ready" ]; then
  echo "the controller simulator did not start ($py $top/tests/sim/sim.py):" >&2
  sed 's/^/  /' "$run/sim.out" >&2
  exit 1
fi

# Registered again only after a build changed what is registered (or when the service is missing):
# registering over an installed service waits for Wine to let go of the old one, half a minute.
stamp="$keep/registered"
newer=$(find "$BUILD_DIR/bin/QXACommSrv.exe" "$BUILD_DIR/bin/QXACommSrvRes.dll" "$BUILD_DIR/bin/QXACommPrx.dll" \
          "$BUILD_DIR/bin/QXACommSrvUI.dll" "$BUILD_DIR/bin/teststream/FileStream.dll" -newer "$stamp" 2>/dev/null ||
        echo missing)
if [ ! -f "$stamp" ] || [ -n "$newer" ] || ! "$WINE" reg query 'HKLM\System\CurrentControlSet\Services\QXACommSrv' >/dev/null 2>&1; then
  rm -f "$stamp"
  "$WINE" "$BUILD_DIR/bin/QXACommSrv.exe" /REGSERVER
  [ -f "$BUILD_DIR/bin/QXACommPrx.dll" ] && "$WINE" regsvr32 /s "$BUILD_DIR/bin/QXACommPrx.dll"
  # The Control Panel applet, with the handler settings pages its System page hosts.
  "$WINE" regsvr32 /s "$BUILD_DIR/bin/QXACommSrvUI.dll"
  # The stream object the script writes its XML file through.
  "$WINE" regsvr32 /s "$BUILD_DIR/bin/teststream/FileStream.dll"
  touch "$stamp"
fi
# The extensions: the event manager (with the tests' rule action listed) and the video extension
# load with the service; the media encoder and a TV card are the stand-ins of the tests
# (bin/standin), the video folder lies in this run's web folder. The prefix is shared with the
# tests: everything is unregistered again at the end, and the rules start anew each run.
mkdir -p "$video_web"
extensions_registered=1
rm -f "$BUILD_DIR/bin/RULEINFO.DAT" "$calls"
# The video extension's settings page (VistrelUI) goes with it: the applet's sheet adds it at the end.
for dll in standin/EncoderStandIn.dll Eventra.dll eventaction/TestEventAction.dll Vistrel.dll VistrelUI.dll; do
  "$WINE" regsvr32 /s "$BUILD_DIR/bin/$dll"
done
"$WINE" reg add 'HKLM\SOFTWARE\Corvella\Velmora' /v WebPath /d "$(winepath -w "$video_web")" /f >/dev/null
"$WINE" reg add 'HKLM\SOFTWARE\Corvella\Vistrel' /v VideoInput /d "Velmora Test Capture" /f >/dev/null
"$WINE" reg add 'HKLM\SOFTWARE\Corvella\Vistrel' /v AudioInput /d "Velmora Test Audio" /f >/dev/null
"$WINE" reg add 'HKLM\SOFTWARE\Corvella\Vistrel' /v ConfigProfile /d "Velmora Test LAN" /f >/dev/null
# The service starts automatically with the prefix and makes its list of extensions once, at its
# start: one that started before the extensions were registered has none, so it starts again.
server_log="$BUILD_DIR/bin/SRVRLOG.XML"
log_size=$(stat -c %s "$server_log" 2>/dev/null || echo 0)
service_stop
service_net start
args=(serial)
[ "$link" = network ] && args=(network "$(sed -n 's/^udp_port=//p' "$run/sim.ready")" "$key")
zones_xml="$keep/zones.xml"
rm -f "$zones_xml"
args+=("$(winepath -w "$zones_xml")")
out=$("$WINE" cscript //nologo "$(winepath -w "$top/tools/main-job/status.vbs")" "${args[@]}" 2>&1 | tr -d '\r')
echo "$out" | grep -v WALK-DONE
echo "$out" | grep -q WALK-DONE || { echo "the script did not finish" >&2; exit 1; }
echo "  (the zones' XML on this machine: $zones_xml)"
# What this start of the service did with the extensions, as its server log tells it (each entry
# is written over the log's closing tag).
echo "Server log $server_log, the extensions at this start:"
{ tail -c +$((log_size > 12 ? log_size - 11 : 1)) "$server_log" | tr -d '\r' |
    sed -n 's/.*FEATURE="Extensions">.*<DESCRIPTION>\(.*\)<\/DESCRIPTION>.*/  \1/p' | sed 's/&#34;/"/g; s/&#39;/'"'"'/g'
} 2>/dev/null || echo "  (no server log)"

# The names the controller's numbers stand for, in the lines below.
zone_name() { sed -n "s/^  Zone $1 \(.*\): condition.*/\1/p" <<<"$out" | head -1; }
# A system event's word; a zone change's tells the zone and its state.
event_word_text() {
  local w=$1
  if (( (w & 0xFC00) == 0x0400 )); then
    local states=(secure "not ready")
    printf '%d (0x%04X: zone %d "%s", state %d (%s))' "$w" "$w" $((w & 0x1FF)) "$(zone_name $((w & 0x1FF)))" \
      $(((w >> 9) & 1)) "${states[(w >> 9) & 1]}"
  else
    printf '%d (0x%04X)' "$w" "$w"
  fi
}
# The kinds of system events (a system event's Type).
system_kinds=([1]="phone line state 1" [2]="phone line state 2" [3]="phone line state 3" [4]="phone line state 4"
              [5]="power state 1" [6]="power state 2" [7]="battery state 1" [8]="battery state 2"
              [9]="DCM state 1" [10]="DCM state 2" [11]="energy cost level 1" [12]="energy cost level 2"
              [13]="energy cost level 3" [14]="energy cost level 4" [15]="macro button" [16]="alarm activation"
              [17]="zone status change" [18]="unit status change" [19]="X10 code received" [20]="security arming"
              [21]="all on / all off" [22]="compose code received" [23]="ALC/UPB switch press" [24]="UPB link"
              [25]="plain event" [26]="access control" [27]="camera trigger")
# A security-log entry: the kind of event its type stands for, and what its data names (parameter
# 1 in the low 16 bits: a user code or an alarm type; parameter 2 in bits 16-23: an area, a zone
# or a message).
log_entry_text() {
  local t=$1 data=$2 modes=(off day night away vacation "day instant" "night delayed")
  local p1=$((data & 0xFFFF)) p2=$(((data >> 16) & 0xFF))
  case $t in
    4 | 132) echo "$t (bypass), zone $p2 by user code $p1" ;;
    5 | 6) echo "$t (restore), zone $p2 by user code $p1" ;;
    4[89] | 5[0-4]) echo "$t (security mode set to $((t - 48)) (${modes[t - 48]})), area $p2 by user code $p1" ;;
    128 | 129 | 133) echo "$t (trouble), zone $p2" ;;
    130 | 134) echo "$t (access), user code $p1" ;;
    135 | 136) echo "$t (alarm), alarm type $p1 in area $p2" ;;
    138) echo "$t (message), message $p2" ;;
    *) echo "$t (plain entry), data $data" ;;
  esac
}

# Live events: a script with callbacks listens while the controller reports a change of zone 1
# and logs an arm event of area 1 by a user code that changes from run to run (1 to 7), so two
# runs in one minute log two different records. The security log above and the arm event below
# are kept in the data file.
echo
echo "Live events (a script's callbacks, as the controller raises them):"
control=$(sed -n 's/^control_port=//p' "$run/sim.ready")
# Ctrl-C ignored: Python would print a traceback for it, and the command takes a moment only,
# after which the run's trap takes the interrupt.
sim_command() {
  env --ignore-signal=INT "$py" -c 'import socket,sys; s=socket.create_connection(("127.0.0.1",int(sys.argv[1]))); s.sendall((sys.argv[2]+"\n").encode()); s.recv(4096)' "$control" "$1"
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
# Each line: the callback, then type=<Type> and code=<system event word> or data=<log entry data>.
while read -r name type value; do
  type=${type#type=}
  case "$value" in
    code=*) echo "  $name: system event of type $type (${system_kinds[$type]:-?}), word $(event_word_text "${value#code=}")" ;;
    data=*) echo "  $name: security-log entry of type $(log_entry_text "$type" "${value#data=}")" ;;
    *) echo "  $name: $type $value" ;;
  esac
done < <(sed -n 's/^HEARD callback \([A-Za-z]*\) [0-9.]* \(.*\)/\1 \2/p' "$run/listener.txt")
grep -q LISTENER-DONE "$run/listener.txt" || { echo "the listener did not finish" >&2; exit 1; }
# Event rules: a script makes the rules through the root object's Extensions, and the
# controller's next zone change fires the first one.
echo
echo "Event rules (the event manager, reached through the root object's Extensions):"
rules_vbs=$(winepath -w "$top/tools/main-job/rules.vbs")
out_rules=$("$WINE" cscript //nologo "$rules_vbs" make 2>&1 | tr -d "\r" || true)
echo "$out_rules" | grep -v RULES-DONE
echo "$out_rules" | grep -q RULES-DONE || { echo "the rules script did not finish" >&2; exit 1; }
echo "The controller reports a change of zone 2:"
sim_command "event 0402"
for _ in $(seq 150); do [ -s "$calls" ] && break; sleep 0.1; done
[ -s "$calls" ] || { echo "no rule fired" >&2; exit 1; }
while IFS='|' read -r rule word _; do
  echo "  the rule's action ran for \"${rule#CALL }\" on the system event word $(event_word_text "$word")"
done < <(tr -d '\r' <"$calls")
out_rules=$("$WINE" cscript //nologo "$rules_vbs" list 2>&1 | tr -d "\r" || true)
echo "$out_rules" | grep -v RULES-DONE
echo "$out_rules" | grep -q RULES-DONE || { echo "the rules script did not finish" >&2; exit 1; }

# Video: a rule "Front Door" records a 2-second clip on any system event; the controller reports
# a change of zone 2 and the clip appears in the video folder.
echo
echo "Video (a rule's Record Video action on a controller event; the media encoder is the tests'"
echo "stand-in, bin/standin/EncoderStandIn.dll, which writes a placeholder clip):"
rule=$("$WINE" cscript //nologo "$(winepath -w "$top/tests/video/scripts/record_rule.vbs")" 2000 2>&1 | tr -d '\r')
echo "$rule" | grep -q RULE-ADDED || { echo "$rule"; echo "the rule was not made" >&2; exit 1; }
encoder=$(echo "$rule" | sed -n 's/^ENCODER=//p')
encoder_states=([0]=stopped [1]=starting [2]=stopping [4]=running [5]="not configured" [6]=recording
                [7]="no encoder object" [8]=paused [10]="end of pre-processing" [11]="recording paused")
echo "  encoder status: $encoder (${encoder_states[$encoder]:-unknown})"
sim_command "event 0402"
clip=
for _ in $(seq 300); do
  clip=$(ls "$video_web/Video" 2>/dev/null | grep '^Evnt_.*_Front Door\.wmv$' | head -1 || true)
  [ -n "$clip" ] && break
  sleep 0.1
done
[ -n "$clip" ] || { echo "no clip was recorded" >&2; exit 1; }
echo "  clip from the encoder stand-in: $clip ($(counted "$(stat -c %s "$video_web/Video/$clip")" byte))"

# Mail actions: a rule whose action is the e-mail action "Send Email", aimed at a real SMTP server
# (aiosmtpd) that this run starts on 127.0.0.1; the controller's next zone change mails it.
echo
echo "Mail action (a rule's e-mail to a local SMTP server):"
mail_dir="$run/mail"
"$py" "$top/tests/mail/smtp_server.py" --dir "$mail_dir" --server box:0:mailer:s3cret \
  --ready-file "$run/smtp.ready" >"$run/smtp.out" 2>&1 &
smtp_pid=$!
for _ in $(seq 100); do
  [ -f "$run/smtp.ready" ] && break
  kill -0 "$smtp_pid" 2>/dev/null || break
  sleep 0.1
done
smtp_port=$(sed -n 's/^box=//p' "$run/smtp.ready" 2>/dev/null || true)
if [ -z "$smtp_port" ]; then
  echo "the SMTP server did not start ($py $top/tests/mail/smtp_server.py):" >&2
  sed 's/^/  /' "$run/smtp.out" >&2
  exit 1
fi
out_mail=$("$WINE" cscript //nologo "$(winepath -w "$top/tests/eventra/mail_rules.vbs")" "$smtp_port" 1 2>&1 | tr -d "\r" || true)
# The e-mail type: 1 a plain-text mail, 2 an HTML summary.
echo "$out_mail" | grep -v -e SCRIPT-BEGIN -e SCRIPT-DONE | sed 's/ type=1 / type=1 (plain text) /; s/ type=2 / type=2 (HTML) /; s/^/  /'
echo "$out_mail" | grep -q SCRIPT-DONE || { echo "the mail rule script did not finish" >&2; exit 1; }
echo "The controller reports a change of zone 3 \"$(zone_name 3)\"; the server on port $smtp_port receives:"
sim_command "event 0403"
for _ in $(seq 600); do [ -f "$mail_dir/box/000001.eml" ] && break; sleep 0.1; done
[ -f "$mail_dir/box/000001.eml" ] || { echo "no mail arrived" >&2; exit 1; }
sed 's/^/  | /' "$mail_dir/box/000001.eml" | tr -d '\r'
echo
echo "  envelope: $(cat "$mail_dir/box/000001.json")"
echo

# The Control Panel applet: its sheet opened as the Control Panel opens it, against the service as
# this run left it, on the run's virtual display; the pictures of its System page and of the video
# extension's page are kept.
echo "The Control Panel applet (QXACommSrvUI.dll) and the video settings page (VistrelUI.dll) in its sheet:"
rm -f "$keep"/applet*.png
# The virtual display has no window manager, so nothing would draw the sheet's frame and caption
# (black in the picture): the photographer alone runs on a Wine desktop of its own, which draws
# them, with Wine's fonts for the caption's text and buttons; tools/applet.sh's sheet stays a
# window of the user's display.
for font in marlett tahoma tahomabd; do
  cp "/usr/share/wine/fonts/$font.ttf" "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
done
"$WINE" reg add 'HKCU\Software\Wine\AppDefaults\applet_shot.exe\Explorer' /v Desktop /d Photographs /f >/dev/null
"$WINE" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Photographs /d 1024x768 /f >/dev/null
shot=$(UI_SHOTS_DIR="$keep" "$WINE" "$BUILD_DIR/bin/applet_shot.exe" "$(winepath -w "$BUILD_DIR/bin/QXACommSrvUI.dll")" applet \
         2>&1 | tr -d '\r' || true)
echo "$shot" | sed -n 's/^SHEET /  /p; s/^MESSAGE /  the applet said: /p'
echo "$shot" | grep -q '^SHEET ' || { echo "$shot"; echo "the applet's sheet did not open" >&2; exit 1; }
while read -r picture; do
  [ -s "$keep/$picture" ] || { echo "the picture $keep/$picture was not taken" >&2; exit 1; }
  case "$picture" in
    applet.png) echo "  the System page's picture: $keep/$picture" ;;
    *) page=${picture#applet-}; echo "  the picture of the page \"${page%.png}\": $keep/$picture" ;;
  esac
done < <(sed -n 's/^PICTURE //p' <<<"$shot")
echo
# Secure-data datagrams are logged as the frames inside them.
echo "Frames on the $link link: $(awk '$2 == "RX" || $2 == "TX"' "$frames" | wc -l), in $frames"
