#!/usr/bin/env bash
# The benchmark: every speed goal of the service, each figure beside a floor measured in the
# same run and the ratio. Not a test: ctest never runs it.
#   bench/run.sh        RUNS=9 bench/run.sh (timed runs per figure, default 5)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
echo "== start-up: Start -> ssInteractive over the serial line"
"$here/startup.sh"
echo
echo "== read path: a status property of every zone and area, from another process"
"$here/readpath.sh"
echo
echo "== event latency: from the controller raising a system event to a client in another process hearing it"
"$here/events.sh"
echo
echo "== network link: a status request's round trip through the network handler"
"$here/network.sh"
echo
echo "== applet: the Control Panel applet's double-click to the options sheet's first paint"
"$here/applet.sh"
echo
echo "== event rules: evaluation, the rule file, and from a system event to a rule's action"
"$here/rules.sh"
echo
echo "== mail: 200 mails to a local SMTP server against smtplib, and composing a 1 MB body"
"$here/mail.sh"
echo
echo "== record video: from the controller raising a system event to the archive's start"
"$here/video.sh"
echo
echo "== lifecycle: Stop against a silent controller, and a dropped network session recovered"
"$here/lifecycle.sh"
echo
echo "== mail action: the e-mail action's rule per event beside an action that does nothing while as many mails go out, and event to arrival"
"$here/mailaction.sh"
