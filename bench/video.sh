#!/usr/bin/env bash
# The record-video benchmark: the service under Wine against the simulator on COM1, with the event
# manager and the video extension loaded and the media-encoder stand-in (its call log stamped with
# the wall clock); a rule records a clip on any system event. The simulator raises events at
# random moments, one per poll, and a simulator of its own on COM2 raises each at the same moment
# for the floor, a bare poller; the benchmark prints the time to each event's own archive start
# in the encoder layer (an event without one fails the run) beside the bare poller hearing it,
# each from its own poll that carried the event, then from raising with both on the service's
# polls, and the ratio (goal <= 1.20x).
#   bench/video.sh            EVENTS=20 bench/video.sh
# Not a test: ctest never runs it. The frame logs, the call log and the poller's output stay in
# $BUILD_DIR/bench/video/run.
. "$(dirname "$0")/service-prefix.sh"
events=${EVENTS:-20}
bench_prefix /video
reg() { "$WINE" reg add "$1" /v "$2" /t "$3" /d "$4" /f >/dev/null; }
for dll in standin/EncoderStandIn.dll Eventra.dll Vistrel.dll; do "$WINE" regsvr32 /s "$BUILD_DIR/bin/$dll"; done
rm -f "$BUILD_DIR/bin/RULEINFO.DAT"
mkdir -p "$work/web"
reg 'HKLM\SOFTWARE\Corvella\Velmora' WebPath REG_SZ "$(winpath "$work/web")"
reg 'HKLM\SOFTWARE\Corvella\Vistrel' VideoInput REG_SZ "Velmora Test Capture"
reg 'HKLM\SOFTWARE\Corvella\Vistrel' AudioInput REG_SZ "Velmora Test Audio"
reg 'HKLM\SOFTWARE\Corvella\Vistrel' ConfigProfile REG_SZ "Velmora Test LAN"
reg 'HKLM\SOFTWARE\Corvella\VelmoraTest\MediaEncoder' CallLog REG_SZ "$(winpath "$work/encoder.log")"
reg 'HKLM\SOFTWARE\Corvella\VelmoraTest\MediaEncoder' CallLogTimes REG_DWORD 1
video_cleanup() {
  bench_cleanup
  rm -f "$BUILD_DIR/bin/RULEINFO.DAT"
}
trap video_cleanup EXIT

start_simulator 1 "$top/tools/main-job/controller.json"
"$WINE" net start QXACommSrv >/dev/null 2>&1 || true
control=$(sed -n 's/^control_port=//p' "$work/sim.ready")
rule=$("$WINE" cscript //nologo "$(winpath "$top/tests/video/scripts/record_rule.vbs")" 500 2>&1 | tr -d '\r')
echo "$rule" | grep -q RULE-ADDED || { echo "$rule" >&2; echo "the rule was not made" >&2; exit 1; }

start_bare_poller "$events"
/usr/bin/python3 "$top/bench/events.py" raise "$control,$floor_control" "$events" "$work/raised.txt"
wait "$poller_pid" || true
/usr/bin/python3 "$top/bench/video.py" "$work/raised.txt" "$work/frames.log" "$work/floor-frames.log" \
  "$work/encoder.log" "$work/poller.txt"
echo "frame logs, encoder call log and the poller's output: $work"
