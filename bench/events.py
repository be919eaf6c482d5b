#!/usr/bin/python3
"""The event-latency benchmark's two halves.

  events.py raise <control port>[,<floor control port>] <events> <raised file>
      raises system events at random moments, each more than a poll apart, on the service's
      simulator and at the same moment on the floor's, and writes the wall-clock time of each
  events.py report <raised file> <frame log> <sink output> <script output> <poller output>
      matches each event with the moment a C++ sink and a script callback in other processes
      heard of it, and a bare poller at the service's poll interval (the floor) heard of it on its
      own simulator, and prints the latencies, the poll interval measured in the same run (from
      the simulator's frame log) and the ratios to the floor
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


def report(raised_path, log, sink, script, poller):
    with open(raised_path) as f:
        rows = [[float(x) for x in l.split()] for l in f if l.strip()]
    raised = [r[0] for r in rows]
    raised_floor = [r[-1] for r in rows]
    n = len(raised)
    period = poll_period(log) * 1000
    print("%d events raised at random moments, one per poll; the service polls every %.0f ms (measured)" % (n, period))
    floor = heard_times(poller, "OnSystemEvent")
    if len(floor) < n:
        print("bare poller (floor) heard %d of %d events" % (len(floor), n))
        return 1
    lat = [(h - r) * 1000 for h, r in zip(floor, raised_floor)]
    floor_med, floor_worst = statistics.median(lat), max(lat)
    print("%-26s %10s %10s   %s" % ("client", "median ms", "worst ms", "median/floor  worst/floor"))
    print("%-26s %10.1f %10.1f" % ("bare poller (floor)", floor_med, floor_worst))
    ok = True
    for name, path in (("C++ sink (other process)", sink), ("JScript callback", script)):
        heard = heard_times(path, "OnSystemEvent")
        if len(heard) < n:
            print("%-26s heard %d of %d events" % (name, len(heard), n))
            ok = False
            continue
        lat = [(h - r) * 1000 for h, r in zip(heard, raised)]
        med, worst = statistics.median(lat), max(lat)
        print("%-26s %10.1f %10.1f   %11.2fx %10.2fx" % (name, med, worst, med / floor_med, worst / floor_worst))
    return 0 if ok else 1


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "raise":
        return raise_events([int(p) for p in sys.argv[2].split(",")], int(sys.argv[3]), sys.argv[4])
    if len(sys.argv) == 7 and sys.argv[1] == "report":
        return report(*sys.argv[2:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
