#!/usr/bin/python3
"""The event-latency benchmark's two halves.

  events.py raise <control port>[,<floor control port>] <events> <raised file>
      raises system events at random moments, each more than a poll apart, on the service's
      simulator and at the same moment on the floor's, and writes the wall-clock time of each
  events.py report <raised file> <frame log> <floor frame log> <sink output> <script output> <poller output>
      matches each event with the moment a C++ sink and a script callback in other processes
      heard of it, and a bare poller at the service's poll interval (the floor) heard of it on its
      own simulator, and prints the latencies from the poll that carried the event (each side's
      own poll: their phases differ) with what each adds to the floor, then from raising the event
      (the wait for the next poll included) against the goal, with both poll intervals measured
      in the same run (from the simulators' frame logs)

The helpers (heard_times, poll_period, carried_polls, own, against, beside_bare_poller) serve the other
latency reports.
"""
import random
import socket
import statistics
import sys
import time


def command(port, line):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall((line + "\n").encode())
        data = b""
        while not data.endswith(b"OK\n") and b"ERR" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    return data.decode().splitlines()


def heard_times(path, generic):
    out = []
    with open(path, errors="replace") as f:
        for line in f:
            w = line.split()
            if len(w) >= 4 and w[0] == "HEARD" and w[2] == generic:
                out.append(float(w[3]))
    return out


def poll_period(log):
    stamps = []
    with open(log) as f:
        for line in f:
            w = line.split()
            if len(w) >= 3 and w[1] == "RX" and line.split(" RX ", 1)[1].startswith("5A 01 22"):
                stamps.append(float(w[0]))
    gaps = [b - a for a, b in zip(stamps, stamps[1:])]
    return statistics.median(gaps) if gaps else float("nan")


def carried_polls(log, raised):
    """For each raised event (wall clock, s), the wall clock at which the system-event request
    whose answer carried it reached the simulator; None for one that no answer carried. The frame
    log counts seconds from the simulator's start: each event's own "queued" note, written as the
    wall clock was read for it, ties the two clocks together."""
    queued, carried = [], []
    request = None
    with open(log, errors="replace") as f:
        for line in f:
            w = line.split()
            if len(w) < 3:
                continue
            at, direction = float(w[0]), w[1]
            text = line.split(None, 2)[2]
            frame, _, notes = text.partition(" ; ")
            if direction == "NOTE" and text.startswith("queued system event "):
                queued.append(at)
            elif direction == "RX":
                request = at if frame.startswith("5A 01 22") else None
            elif direction == "TX" and request is not None:
                for note in notes.strip().split(", "):
                    if note.startswith("system events "):
                        # One answer may carry several events, oldest first.
                        carried.extend([request] * len(note.split()[2:]))
                request = None
    return [carried[i] + (r - queued[i]) if i < len(queued) and i < len(carried) else None
            for i, r in enumerate(raised)]


def against(ratio, goal):
    """'1.44x (goal <= 1.20x: OVER)': a ratio marked against its goal, as printed."""
    return "%.2fx (goal <= %.2fx: %s)" % (ratio, goal, "met" if round(ratio, 2) <= goal else "OVER")


def raise_events(ports, n, path):
    rng = random.Random(7)
    with open(path, "w") as out:
        for _ in range(n):
            # One event per poll, at any phase of it: zone 5 changes each time.
            time.sleep(rng.uniform(1.1, 2.1))
            stamps = [command(port, "event 0405")[0].split("=", 1)[1] for port in ports]
            out.write(" ".join(stamps) + "\n")
            out.flush()
    return 0


def latencies(heard, since):
    return [(h - t) * 1000 for h, t in zip(heard, since)]


def wait_for(stamps, raised, seconds=60):
    """Waits until `stamps()` holds one stamp per raised event from the first on, at most
    `seconds`: the service's last poll, and what it fires, may still be on the way when the
    bare poller is done."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if len([s for s in stamps() if s >= raised[0]]) >= len(raised):
                return
        except OSError:  # not written yet
            pass
        time.sleep(0.2)


def own(stamps, raised, polls, what):
    """The stamps from the first event on, one per event and in order, each after the poll that
    carried its event (within the frame log's millisecond, through which the poll's moment is
    known); None, with the reason printed, when the events do not each have their own."""
    later = sorted(s for s in stamps if s >= raised[0])
    if len(later) != len(raised):
        print("%d events raised, %d %s from the first on: each event needs its own" % (len(raised), len(later), what))
        return None
    for i, (s, p) in enumerate(zip(later, polls)):
        if s < p - 0.002:
            print("event %d: the %s at %.3f came before the poll that carried the event (%.3f)" % (i + 1, what, s, p))
            return None
    return later


def beside_bare_poller(what, ours, polls, raised, floor_heard, floor_polls, goal):
    """Prints our path's moments (`ours`, one per event, each carried by the service's poll in
    `polls`) beside the bare poller's (`floor_heard`, carried by its own `floor_polls`), first
    each from its own poll, then from raising with the floor's time from its poll added to the
    service's wait for its poll: both then wait for the same polls, so the two pollers' phases
    cancel and neither side waits on the other. The ratio of those medians is held to `goal`."""
    ours_lat, floor_lat = latencies(ours, polls), latencies(floor_heard, floor_polls)
    ours_whole = latencies(ours, raised)
    floor_whole = [w + f for w, f in zip(latencies(polls, raised), floor_lat)]
    # A poll's moment comes from the simulator's frame log, to the millisecond: so do these.
    print("from the poll that carried the event (each side its own):  median ms    worst ms")
    print("  %-52s %10.1f %10.1f" % (what, statistics.median(ours_lat), max(ours_lat)))
    print("  %-52s %10.1f %10.1f" % ("bare poller (floor)", statistics.median(floor_lat), max(floor_lat)))
    print("  our path's own time, the difference of the medians: %.1f ms (no goal: the goal is on the whole"
          " latency, below)" % (statistics.median(ours_lat) - statistics.median(floor_lat)))
    print("from raising the event, both on the service's polls (the floor: the service's wait for its poll")
    print("plus the bare poller's time from its own):")
    print("  %-52s %10.1f %10.1f" % (what, statistics.median(ours_whole), max(ours_whole)))
    print("  %-52s %10.1f %10.1f" % ("bare poller (floor)", statistics.median(floor_whole), max(floor_whole)))
    print("  ratio of the medians: %s" % against(statistics.median(ours_whole) / statistics.median(floor_whole), goal))


def report_beside_bare_poller(raised_path, log, floor_log, poller, stamps, what, label, goal):
    """The report of a path through the service: the raised file's events (the service's moment
    and the floor's, each row), the moments `stamps()` gives of our path's end (waited for, one
    per event), the two frame logs' polls and the bare poller's output; 1 when an event lacks any."""
    with open(raised_path) as f:
        rows = [[float(x) for x in l.split()] for l in f if l.strip()]
    raised, raised_floor = [r[0] for r in rows], [r[-1] for r in rows]
    n = len(raised)
    if not n:
        print("no events raised")
        return 1
    # The last ends may still be on their way into their log.
    wait_for(stamps, raised)
    polls, floor_polls = carried_polls(log, raised), carried_polls(floor_log, raised_floor)
    if None in polls or None in floor_polls:
        print("no poll carried %d of the service's events and %d of the floor's" % (polls.count(None), floor_polls.count(None)))
        return 1
    ours = own(stamps(), raised, polls, what)
    heard = own(heard_times(poller, "OnSystemEvent"), raised_floor, floor_polls, "events heard by the bare poller")
    if ours is None or heard is None:
        return 1
    print("%d events raised at random moments, one per poll, on the service's simulator and at the same moment on the"
          " floor's;\nthe service polls every %.0f ms, the bare poller every %.0f ms (measured)"
          % (n, poll_period(log) * 1000, poll_period(floor_log) * 1000))
    beside_bare_poller(label, ours, polls, raised, heard, floor_polls, goal)
    return 0


def report(raised_path, log, floor_log, sink, script, poller):
    with open(raised_path) as f:
        rows = [[float(x) for x in l.split()] for l in f if l.strip()]
    raised = [r[0] for r in rows]
    raised_floor = [r[-1] for r in rows]
    n = len(raised)
    period, floor_period = poll_period(log) * 1000, poll_period(floor_log) * 1000
    print("%d events raised at random moments, one per poll; the service polls every %.0f ms, the floor every "
          "%.0f ms (measured)" % (n, period, floor_period))
    polls, floor_polls = carried_polls(log, raised), carried_polls(floor_log, raised_floor)
    if None in polls or None in floor_polls:
        print("no poll carried %d of the service's events and %d of the floor's" % (polls.count(None), floor_polls.count(None)))
        return 1
    clients = [("bare poller (floor)", poller, floor_polls, raised_floor),
               ("C++ sink (other process)", sink, polls, raised), ("JScript callback", script, polls, raised)]
    heard = {}
    for name, path, _, _ in clients:
        heard[name] = heard_times(path, "OnSystemEvent")
        if len(heard[name]) < n:
            print("%-26s heard %d of %d events" % (name, len(heard[name]), n))
            return 1
    # Each side from its own poll: the difference holds the firing path alone, not how the two
    # pollers' phases fell against the moments the events were raised. A poll's moment comes from
    # the frame log, to the millisecond, and the floor's time is a fraction of one: a ratio to it
    # would be mostly that rounding.
    print("from the poll that carried the event to hearing it:")
    print("  %-26s %10s %10s   %s" % ("client", "median ms", "worst ms", "the median less the floor's"))
    floor_lat = latencies(heard[clients[0][0]], floor_polls)
    floor_med, floor_worst = statistics.median(floor_lat), max(floor_lat)
    print("  %-26s %10.1f %10.1f" % (clients[0][0], floor_med, floor_worst))
    for name, _, carried, _ in clients[1:]:
        lat = latencies(heard[name], carried)
        med, worst = statistics.median(lat), max(lat)
        print("  %-26s %10.1f %10.1f   %8.1f ms   (no goal: the goal is on the whole latency, below)"
              % (name, med, worst, med - floor_med))
    # The goal: the firing path adds no waits of its own to the wait for the next poll.
    med_goal, worst_goal = period / 2 + 50, period + 50
    print("from raising the event to hearing it (the wait for the next poll included), against the goal:"
          " median <= half the service's poll + 50 ms = %.0f ms, worst <= its poll + 50 ms = %.0f ms" % (med_goal, worst_goal))
    for name, _, _, since in clients:
        lat = latencies(heard[name], since)
        med, worst = statistics.median(lat), max(lat)
        marks = "" if since is raised_floor else "   median %s, worst %s" % (
            "met" if round(med, 1) <= med_goal else "OVER", "met" if round(worst, 1) <= worst_goal else "OVER")
        print("  %-26s %10.1f %10.1f%s" % (name, med, worst, marks))
    return 0


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "raise":
        return raise_events([int(p) for p in sys.argv[2].split(",")], int(sys.argv[3]), sys.argv[4])
    if len(sys.argv) == 8 and sys.argv[1] == "report":
        return report(*sys.argv[2:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
