#!/usr/bin/env python3
"""The event-latency benchmark's two halves.

  events.py raise <control port> <events> <raised file>
      raises system events on the simulator at random moments, each more than a poll apart, and
      writes the wall-clock time of each
  events.py report <raised file> <frame log> <sink output> <script output>
      matches each event with the moment a C++ sink and a script callback in other processes
      heard of it, and prints the latencies beside the poll interval measured in the same run
      (from the simulator's frame log)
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


def raise_events(port, n, path):
    rng = random.Random(7)
    with open(path, "w") as out:
        for _ in range(n):
            # One event per poll, at any phase of it: zone 5 changes each time.
            time.sleep(rng.uniform(1.1, 2.1))
            answer = command(port, "event 0405")
            out.write(answer[0].split("=", 1)[1] + "\n")
            out.flush()
    return 0


def report(raised_path, log, sink, script):
    with open(raised_path) as f:
        raised = [float(l) for l in f if l.strip()]
    n = len(raised)
    period = poll_period(log) * 1000
    print("%d events raised at random moments, one per poll; the service polls every %.0f ms (measured)" % (n, period))
    print("%-26s %10s %10s %8s   %s" % ("client", "median ms", "worst ms", "poll ms",
                                        "median/(poll/2+50)  worst/(poll+50)  (goal <= 1.00)"))
    ok = True
    for name, path in (("C++ sink (other process)", sink), ("JScript callback", script)):
        heard = heard_times(path, "OnSystemEvent")
        if len(heard) < n:
            print("%-26s heard %d of %d events" % (name, len(heard), n))
            ok = False
            continue
        lat = [(h - r) * 1000 for h, r in zip(heard, raised)]
        med, worst = statistics.median(lat), max(lat)
        print("%-26s %10.1f %10.1f %8.0f   %17.2fx %15.2fx" % (
            name, med, worst, period, med / (period / 2 + 50), worst / (period + 50)))
    return 0 if ok else 1


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "raise":
        return raise_events(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    if len(sys.argv) == 6 and sys.argv[1] == "report":
        return report(*sys.argv[2:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
