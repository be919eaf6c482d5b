#!/usr/bin/env bash
# The e-mail action's benchmark, against a real SMTP server (aiosmtpd) on 127.0.0.1:
#   - in-process (mailaction_bench): InvokeHandler of the e-mail action; from the action to the
#     mail's arrival beside the SMTP client sending the same mail itself; the firing thread's time
#     per matching event through the manager with the e-mail action, beside an action that does
#     nothing while the queue's worker delivers as many mails (the floor), and that action alone;
#   - through the service under Wine against the simulator on COM1: from the controller raising a
#     zone event to the rule's mail being saved by the server, beside the tests' action of another
#     rule hearing the same event in the same service.
#   bench/mailaction.sh         EVENTS=10 RUNS=5 bench/mailaction.sh
# Not a test: ctest never runs it. A mail refused or not arriving ends it with an error, never a
# figure; the benchmark's own client makes a failed send again a few times first, as the queue
# would. The outputs stay in $BUILD_DIR/bench/mailaction/run.
. "$(dirname "$0")/service-prefix.sh"
events=${EVENTS:-10}
bench_prefix /mailaction
smtp_pid=
trap 'kill "$smtp_pid" 2>/dev/null || true; bench_cleanup' EXIT
# Debian's python3 holds aiosmtpd.
/usr/bin/python3 "$top/tests/mail/smtp_server.py" --dir "$work/server" --server bench:0 --server svc:0 \
  --ready-file "$work/smtp.ready" >"$work/server.out" 2>&1 &
smtp_pid=$!
for _ in $(seq 100); do [ -f "$work/smtp.ready" ] && break; sleep 0.1; done
[ -f "$work/smtp.ready" ] || { echo "the SMTP server did not start" >&2; cat "$work/server.out" >&2; exit 1; }
port=$(sed -n 's/^bench=//p' "$work/smtp.ready")
svc_port=$(sed -n 's/^svc=//p' "$work/smtp.ready")
mkdir -p "$work/server/bench" "$work/server/svc"
echo "-- in-process"
RUNS=$runs "$WINE" "$BUILD_DIR/bin/benchmail/mailaction_bench.exe" "$port" "$(winpath "$work/server/bench")" 2>&1 | tr -d '\r'

echo
echo "-- through the service: a mail rule and a rule with the tests' action, on every zone change"
cp "$BUILD_DIR/bin/Eventra.dll" "$BUILD_DIR/bin/EventraRes.dll" "$BUILD_DIR/bin/eventaction/TestEventAction.dll" "$service/"
rm -f "$service/RULEINFO.DAT" "$service/EventActionCalls.txt"
"$WINE" regsvr32 /s "$(winpath "$service/Eventra.dll")"
"$WINE" regsvr32 /s "$(winpath "$service/TestEventAction.dll")"
start_simulator 1 "$top/tools/main-job/controller.json"
"$WINE" net start QXACommSrv >/dev/null 2>&1 || true
control=$(sed -n 's/^control_port=//p' "$work/sim.ready")
"$WINE" cscript //nologo "$(winpath "$top/tools/main-job/rules.vbs")" make 2>&1 | tr -d '\r' >"$work/rules.txt"
grep -q RULES-DONE "$work/rules.txt" || { cat "$work/rules.txt" >&2; echo "the rules were not made" >&2; exit 1; }
"$WINE" cscript //nologo "$(winpath "$top/tests/eventra/mail_rules.vbs")" "$svc_port" 1 2>&1 | tr -d '\r' >"$work/mail_rules.txt"
grep -q SCRIPT-DONE "$work/mail_rules.txt" || { cat "$work/mail_rules.txt" >&2; echo "the mail rule was not made" >&2; exit 1; }
/usr/bin/python3 "$top/bench/events.py" raise "$control" "$events" "$work/raised.txt"
# Every event's mail, or an error: the server saves mail n as NNNNNN.eml, and the wait ends once
# no new mail has come for 150 s (the queue makes a failed try again after 30 s, and a try may
# wait 30 s for a reply: two failed tries still fit).
arrived=0 last=$SECONDS
while [ "$arrived" -lt "$events" ]; do
  if [ -f "$(printf '%s/%06d.eml' "$work/server/svc" $((arrived + 1)))" ]; then
    arrived=$((arrived + 1)) last=$SECONDS
    continue
  fi
  if [ $((SECONDS - last)) -ge 150 ]; then
    echo "mail $((arrived + 1)) of $events did not arrive: none came for 150 s (the service's log: $service/SRVRLOG.XML)" >&2
    exit 1
  fi
  sleep 0.1
done
/usr/bin/python3 - "$work/raised.txt" "$service/EventActionCalls.txt" "$work/server/svc" "$top/bench" <<'PY'
import os, statistics, sys
sys.path.insert(0, sys.argv[4])
from events import against
raised = [float(l) for l in open(sys.argv[1]) if l.strip()]
calls = [float(l.strip().split("|")[-1]) for l in open(sys.argv[2], encoding="latin-1")
         if l.startswith("CALL Any zone change")]
folder = sys.argv[3]
mails = sorted(os.path.getmtime(os.path.join(folder, f)) for f in os.listdir(folder) if f.endswith(".eml"))
n = len(raised)
if n == 0 or len(calls) < n or len(mails) < n:
    sys.exit("%d zone events raised, the tests' action heard %d, %d mails saved: no figure" % (n, len(calls), len(mails)))
mail = [(m - r) * 1000 for r, m in zip(raised[:n], mails[:n])]
action = [(c - r) * 1000 for r, c in zip(raised[:n], calls[:n])]
print("%d zone events raised, one per poll" % n)
print("event -> mail saved by the server      median %8.1f ms   worst %8.1f ms" % (statistics.median(mail), max(mail)))
print("event -> the tests' action (floor)     median %8.1f ms   worst %8.1f ms" % (statistics.median(action), max(action)))
# Both wait for the same poll and the action is called on the firing thread before the mail is
# handed to the queue, so the floor waits on nothing of the mail; the e-mail action's goal.
print("ratio of the medians                          %s" % against(statistics.median(mail) / statistics.median(action), 1.5))
PY
"$WINE" net stop QXACommSrv >/dev/null 2>&1 || true
echo "outputs: $work"
