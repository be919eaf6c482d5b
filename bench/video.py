#!/usr/bin/python3
"""The record-video benchmark's report.

  video.py <raised file> <frame log> <floor frame log> <encoder call log> <poller output>
      gives each raised event its own archive start in the encoder stand-in's call log, none
      before the service's poll that carried its event (waiting up to 60 s for the last starts to
      be logged), and its own moment a bare poller on a simulator of its own (the floor) heard the
      same event, raised there at the same moment; anything else fails the run. Prints both from
      each side's own poll, then from raising on the service's polls, whose ratio of the medians is
      held to 1.20
"""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from events import beside_bare_poller, carried_polls, heard_times, own, poll_period, wait_for  # noqa: E402


def archive_starts(path):
    out = []
    with open(path, errors="replace") as f:
        for line in f:
            w = line.split()
            if len(w) >= 4 and w[1] == "Archive" and w[3] == "1":
                out.append(float(w[0]))
    return out


def main():
    if len(sys.argv) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    raised_path, log, floor_log, encoder_log, poller = sys.argv[1:]
    with open(raised_path) as f:
        rows = [[float(x) for x in l.split()] for l in f if l.strip()]
    raised, raised_floor = [r[0] for r in rows], [r[-1] for r in rows]
    n = len(raised)
    if not n:
        print("no events raised")
        return 1
    # The last clips' starts may still be on their way into the call log.
    wait_for(lambda: archive_starts(encoder_log), raised)
    polls, floor_polls = carried_polls(log, raised), carried_polls(floor_log, raised_floor)
    if None in polls or None in floor_polls:
        print("no poll carried %d of the service's events and %d of the floor's" % (polls.count(None), floor_polls.count(None)))
        return 1
    starts = own(archive_starts(encoder_log), raised, polls, "archive starts")
    heard = own(heard_times(poller, "OnSystemEvent"), raised_floor, floor_polls, "events heard by the bare poller")
    if starts is None or heard is None:
        return 1
    print("%d events raised at random moments, one per poll, on the service's simulator and at the same moment on the"
          " floor's;\nthe service polls every %.0f ms, the bare poller every %.0f ms (measured)"
          % (n, poll_period(log) * 1000, poll_period(floor_log) * 1000))
    beside_bare_poller("the archive's start (rule, action, encoder)", starts, polls, raised, heard, floor_polls, 1.20)
    return 0


if __name__ == "__main__":
    sys.exit(main())
