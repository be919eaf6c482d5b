#!/usr/bin/python3
"""The event manager's latency figures (bench/rules.sh):

  rules.py <raised file> <frame log> <sink output> <action calls>

matches each raised event with the moment the rule's action was called inside the service and
the moment a plain sink in another process heard it, and prints both beside each other with the
ratio (goal: the action's median at most 1.10 times the sink's)."""
import statistics
import sys

sys.path.insert(0, __import__("os").path.dirname(__file__))
from events import against, heard_times, poll_period  # noqa: E402


def action_times(path):
    out = []
    with open(path, errors="replace") as f:
        for line in f:
            line = line.strip()
            if line.startswith("CALL "):
                out.append(float(line.rsplit("|", 1)[1]))
    return out


def main(raised_path, log, sink, calls):
    with open(raised_path) as f:
        raised = [float(l) for l in f if l.strip()]
    n = len(raised)
    period = poll_period(log) * 1000
    heard = heard_times(sink, "OnSystemEvent")
    called = action_times(calls)
    if len(heard) < n or len(called) < n:
        print("of %d events the sink heard %d and the action was called for %d" % (n, len(heard), len(called)))
        return 1
    sink_lat = [(h - r) * 1000 for h, r in zip(heard, raised)]
    action_lat = [(c - r) * 1000 for c, r in zip(called, raised)]
    print("%d events raised at random moments, one per poll; the service polls every %.0f ms (measured)" % (n, period))
    print("%-34s %10s %10s" % ("", "median ms", "worst ms"))
    print("%-34s %10.1f %10.1f" % ("rule action (in the service)", statistics.median(action_lat), max(action_lat)))
    print("%-34s %10.1f %10.1f" % ("plain sink (other process)", statistics.median(sink_lat), max(sink_lat)))
    print("ratio of the medians: %s" % against(statistics.median(action_lat) / statistics.median(sink_lat), 1.10))
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
