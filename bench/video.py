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
from events import report_beside_bare_poller  # noqa: E402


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
    return report_beside_bare_poller(raised_path, log, floor_log, poller, lambda: archive_starts(encoder_log),
                                     "archive starts", "the archive's start (rule, action, encoder)", 1.20)

if __name__ == "__main__":
    sys.exit(main())
