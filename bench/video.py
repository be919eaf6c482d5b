#!/usr/bin/python3
"""The record-video benchmark's report.

  video.py <raised file> <frame log> <encoder call log> <sink output>
      gives each raised event its own archive start in the encoder stand-in's call log and its
      own moment a plain sink in another process heard it: from the first event on, one of each
      per event, in order, none before the poll that carried its event (waiting up to 60 s for the
      last starts to be logged); anything else fails the run. Prints median and worst of both and
      the ratio of the medians against the goal (1.20)
"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from events import against, carried_polls, heard_times  # noqa: E402


def archive_starts(path):
    out = []
    with open(path, errors="replace") as f:
        for line in f:
            w = line.split()
            if len(w) >= 4 and w[1] == "Archive" and w[3] == "1":
                out.append(float(w[0]))
    return out


def own(stamps, raised, polls, what):
    """The stamps from the first event on, one per event and in order, each after the poll that
    carried its event; None, with the reason printed, when the events do not each have their own."""
    later = sorted(s for s in stamps if s >= raised[0])
    if len(later) != len(raised):
        print("%d events raised, %d %s from the first on: each event needs its own" % (len(raised), len(later), what))
        return None
    for i, (s, p) in enumerate(zip(later, polls)):
        if s < p:
            print("event %d: the %s at %.3f came before the poll that carried the event (%.3f)" % (i + 1, what, s, p))
            return None
    return later


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1]) as f:
        raised = [float(l) for l in f if l.strip()]
    n = len(raised)
    print("%d events raised at random moments, one per poll" % n)
    polls = carried_polls(sys.argv[2], raised)
    if not n or None in polls:
        print("no poll carried %d of the events" % polls.count(None))
        return 1
    # The last clips' starts may still be on their way into the call log.
    deadline = time.monotonic() + 60
    while len([s for s in archive_starts(sys.argv[3]) if s >= raised[0]]) < n and time.monotonic() < deadline:
        time.sleep(0.2)
    starts = own(archive_starts(sys.argv[3]), raised, polls, "archive starts")
    heard = own(heard_times(sys.argv[4], "OnSystemEvent"), raised, polls, "events heard by the sink")
    if starts is None or heard is None:
        return 1
    archive_lat = [(a - r) * 1000 for a, r in zip(starts, raised)]
    sink_lat = [(s - r) * 1000 for s, r in zip(heard, raised)]
    am, aw = statistics.median(archive_lat), max(archive_lat)
    sm, sw = statistics.median(sink_lat), max(sink_lat)
    print("%-40s %10s %10s" % ("from the event to", "median ms", "worst ms"))
    print("%-40s %10.1f %10.1f" % ("the archive's start (rule, action)", am, aw))
    print("%-40s %10.1f %10.1f   (floor)" % ("a plain sink in another process", sm, sw))
    print("ratio of the medians: %s" % against(am / sm, 1.20))
    return 0


if __name__ == "__main__":
    sys.exit(main())
