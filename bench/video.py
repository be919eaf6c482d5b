#!/usr/bin/python3
"""The record-video benchmark's report.

  video.py <raised file> <encoder call log> <sink output>
      matches each raised event with the next archive start in the encoder stand-in's call log and
      with the moment a plain sink in another process heard it; prints median and worst of both
      and the ratio of the medians (goal <= 1.20)
"""
import statistics
import sys


def archive_starts(path):
    out = []
    with open(path, errors="replace") as f:
        for line in f:
            w = line.split()
            if len(w) >= 4 and w[1] == "Archive" and w[3] == "1":
                out.append(float(w[0]))
    return out


def heard(path):
    out = []
    with open(path, errors="replace") as f:
        for line in f:
            w = line.split()
            if len(w) >= 4 and w[0] == "HEARD" and w[2] == "OnSystemEvent":
                out.append(float(w[3]))
    return out


def after(stamps, t):
    later = [s for s in stamps if s >= t]
    return min(later) if later else None


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1]) as f:
        raised = [float(l) for l in f if l.strip()]
    starts, sink = archive_starts(sys.argv[2]), heard(sys.argv[3])
    archive_lat, sink_lat = [], []
    for r in raised:
        a, s = after(starts, r), after(sink, r)
        if a is not None:
            archive_lat.append((a - r) * 1000)
        if s is not None:
            sink_lat.append((s - r) * 1000)
    n = len(raised)
    print("%d events raised at random moments, one per poll" % n)
    if len(archive_lat) < n or len(sink_lat) < n:
        print("archive started for %d, sink heard %d of %d events" % (len(archive_lat), len(sink_lat), n))
        return 1
    am, aw = statistics.median(archive_lat), max(archive_lat)
    sm, sw = statistics.median(sink_lat), max(sink_lat)
    print("%-40s %10s %10s" % ("from the event to", "median ms", "worst ms"))
    print("%-40s %10.1f %10.1f" % ("the archive's start (rule, action)", am, aw))
    print("%-40s %10.1f %10.1f   (floor)" % ("a plain sink in another process", sm, sw))
    print("ratio of the medians: %.2fx (goal <= 1.20x)" % (am / sm))
    return 0


if __name__ == "__main__":
    sys.exit(main())
