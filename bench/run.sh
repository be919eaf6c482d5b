#!/usr/bin/env bash
# The benchmark: every speed goal of the service, each figure beside a floor measured in the
# same run, the ratio and the goal ("met" or "OVER"); the figures over their goals again at the
# end. Not a test: ctest never runs it.
#   bench/run.sh        RUNS=9 bench/run.sh (timed runs per figure, default 5)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
export BUILD_DIR="${BUILD_DIR:-$top/build}"
. "$here/build-first.sh"
export BENCH_BUILT=$BUILD_DIR
out="$BUILD_DIR/bench-run.txt"
: >"$out"
# Each part under its heading, with the machine's load as it starts (the figures move with it).
part() {
  local title=$1 script=$2
  echo "== $title (load average: $(cut -d' ' -f1-3 /proc/loadavg))" | tee -a "$out"
  "$here/$script" | tee -a "$out"
  echo
}
part "start-up: Start -> ssInteractive over the serial line" startup.sh
part "read path: a status property of every zone and area, from another process" readpath.sh
part "event latency: from the controller raising a system event to a client in another process hearing it" events.sh
part "network link: a status request's round trip through the network handler" network.sh
part "applet: the Control Panel applet's double-click to the options sheet's first paint" applet.sh
part "event rules: evaluation, the rule file, and from a system event to a rule's action" rules.sh
part "mail: 200 mails to a local SMTP server against smtplib, and composing a 1 MB body" mail.sh
part "record video: from the controller raising a system event to the archive's start" video.sh
part "lifecycle: Stop against a silent controller, and a dropped network session recovered" lifecycle.sh
part "mail action: the e-mail action's rule per event beside an action that does nothing while as many mails go out, and event to arrival" mailaction.sh
over=$(grep -c 'OVER' "$out" || true)
echo "== figures over their goals: $over (load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); the whole output: $out)"
# Each under its part's name.
awk '/^== / { part = substr($0, 4, index($0, ":") - 3) } /OVER/ { print "  " part " " $0 }' "$out"
