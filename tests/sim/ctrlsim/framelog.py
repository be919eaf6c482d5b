"""The frame log: one line per frame, flushed at once.

    <seconds since start> <direction> <hex bytes>[ ; <notes>]

Directions: RX (a frame from the client), TX (a frame to the client, logged
when its first byte is written), RX-JUNK (bytes from the client that are no
frame), TX-JUNK (junk sent on purpose), NOTE (what the simulator did
besides, such as staying silent).
"""

import time

from . import frames


class FrameLog:
    def __init__(self, path=None):
        self.path = path
        self.file = open(path, "w", encoding="ascii", errors="replace") if path else None
        self.lines = []
        self.t0 = time.monotonic()
        self.listeners = []

    def _add(self, direction, text, tags=()):
        line = "%9.3f %s %s" % (time.monotonic() - self.t0, direction, text)
        if tags:
            line += " ; " + ", ".join(tags)
        self.lines.append(line)
        if self.file:
            self.file.write(line + "\n")
            self.file.flush()
        for fn in list(self.listeners):
            fn(line)

    def rx(self, data, tags=()):
        self._add("RX", frames.hexs(data), tags)

    def tx(self, data, tags=()):
        self._add("TX", frames.hexs(data), tags)

    def junk(self, direction, data, tags=()):
        self._add(direction + "-JUNK", frames.hexs(data), tags)

    def note(self, text):
        self._add("NOTE", text)

    def clear(self):
        self.lines.clear()
        if self.file:
            self.file.seek(0)
            self.file.truncate()
            self.file.flush()

    def close(self):
        if self.file:
            self.file.close()
            self.file = None


def line_matches(line, direction, prefix_hex):
    """True when a log line is a frame of that direction starting with those bytes."""
    parts = line.split(None, 2)
    if len(parts) < 3 or parts[1] != direction:
        return False
    data = parts[2].split(" ; ", 1)[0]
    return (data + " ").startswith(prefix_hex + " ") if prefix_hex else True
