#!/usr/bin/python3
"""The event manager's latency figures (bench/rules.sh):

  rules.py <raised file> <frame log> <floor frame log> <action calls> <poller output>

matches each raised event with the moment the rule's action was called inside the service and
the moment a bare poller on a simulator of its own (the floor) heard the same event, raised there
at the same moment; prints both from each side's own poll that carried the event, then from
raising on the service's polls, whose ratio of the medians is held to 1.10."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from events import beside_bare_poller, carried_polls, heard_times, own, poll_period, wait_for  # noqa: E402


def action_times(path):
    out = []
    if not os.path.exists(path):
        return out
    with open(path, errors="replace") as f:
        for line in f:
            line = line.strip()
            if line.startswith("CALL "):
                out.append(float(line.rsplit("|", 1)[1]))
    return out


def main(raised_path, log, floor_log, calls, poller):
    with open(raised_path) as f:
        rows = [[float(x) for x in l.split()] for l in f if l.strip()]
    raised, raised_floor = [r[0] for r in rows], [r[-1] for r in rows]
    n = len(raised)
    if not n:
        print("no events raised")
        return 1
    wait_for(lambda: action_times(calls), raised)
    polls, floor_polls = carried_polls(log, raised), carried_polls(floor_log, raised_floor)
    if None in polls or None in floor_polls:
        print("no poll carried %d of the service's events and %d of the floor's" % (polls.count(None), floor_polls.count(None)))
        return 1
    called = own(action_times(calls), raised, polls, "action calls")
    heard = own(heard_times(poller, "OnSystemEvent"), raised_floor, floor_polls, "events heard by the bare poller")
    if called is None or heard is None:
        return 1
    print("%d events raised at random moments, one per poll, on the service's simulator and at the same moment on the"
          " floor's;\nthe service polls every %.0f ms, the bare poller every %.0f ms (measured)"
          % (n, poll_period(log) * 1000, poll_period(floor_log) * 1000))
    beside_bare_poller("rule action (in the service)", called, polls, raised, heard, floor_polls, 1.10)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 6:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
