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
from events import report_beside_bare_poller  # noqa: E402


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
    return report_beside_bare_poller(raised_path, log, floor_log, poller, lambda: action_times(calls), "action calls",
                                     "rule action (in the service)", 1.10)

if __name__ == "__main__":
    if len(sys.argv) != 6:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
