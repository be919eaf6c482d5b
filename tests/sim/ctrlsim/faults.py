"""Faults the simulated controller can inject into its replies.

Text form (control channel and scenario strings):

    <kind> [0xTT] [N] [key=value ...]

An argument written with 0x is the request type the fault is aimed at, a
plain number is how many matching requests it hits (without one it stays
until cleared). `type=`, `count=` and `match=<hex prefix of the request's
type and data>` may be given as keys as well.
"""

from . import frames

KINDS = {
    "silence": {},                                  # no reply at all
    "nak": {},                                      # NAK instead of the reply
    "badcrc": {},                                   # the reply with a wrong CRC
    "garbage": {"bytes": "00"},                     # junk bytes before the reply
    "split": {"at": 3, "delay": 0.3},               # reply in two chunks
    "cut": {"at": 3},                               # only the first bytes of the reply, ever
    "late": {"delay": 3.5},                         # reply after the client's time-out
    "stale": {},                                    # reply held back until the next request arrives
    "claim": {"at": 0x30},                          # the reply's length byte set to `at` (CRC as it was)
    # The serial line only (datagrams ignore it):
    "hangup": {},                                   # no reply: the line drops (the client's end reads
                                                    # nothing more) and a new one takes its place behind the link
    # Datagrams only (the serial line ignores them):
    "foreign": {"bytes": "5A 01 06 81 92"},         # this frame sent first, from another port
    "empty": {},                                    # a secure-data packet with no payload instead
    "stray": {"bytes": "00"},                       # first, from the controller's own port and under the
                                                    # request's number: a secure-data packet that is no frame
    "resize": {"at": 20},                           # the secure-data payload cut or zero-extended to `at` bytes
    "oversize": {"at": 300},                        # the datagram padded with zeros to `at` bytes
    "drop": {},                                     # the session forgotten on this request, left unanswered
}


class Fault:
    def __init__(self, kind, mtype=None, count=None, match=None, opts=None):
        if kind not in KINDS:
            raise ValueError("unknown fault %r (known: %s)" % (kind, ", ".join(sorted(KINDS))))
        self.kind = kind
        self.mtype = mtype
        self.count = count
        self.match = match
        self.opts = dict(KINDS[kind])
        for k, v in (opts or {}).items():
            if k not in self.opts:
                raise ValueError("fault %s takes no option %r" % (kind, k))
            self.opts[k] = v
        self.opts = {k: self._conv(k, v) for k, v in self.opts.items()}
        if count is not None and count < 1:
            raise ValueError("a fault count is at least 1")

    @staticmethod
    def _conv(key, v):
        if key == "bytes":
            return frames.parse_hex(v) if isinstance(v, str) else bytes(v)
        if key == "at":
            at = int(v, 0) if isinstance(v, str) else int(v)
            if at < 1:
                raise ValueError("at is at least 1")
            return at
        if key == "delay":
            d = float(v)
            if d < 0:
                raise ValueError("delay is not negative")
            return d
        return v

    @staticmethod
    def from_dict(d):
        d = dict(d)
        kind = d.pop("kind", None)
        if kind is None:
            raise ValueError("a fault needs a kind")
        mtype = d.pop("type", None)
        if isinstance(mtype, str):
            mtype = int(mtype, 0)
        count = d.pop("count", None)
        match = d.pop("match", None)
        if match is not None:
            match = frames.parse_hex(match)
        return Fault(kind, mtype, count, match, d)

    def matches(self, body):
        if self.mtype is not None and (not body or body[0] != self.mtype):
            return False
        if self.match is not None and not body.startswith(self.match):
            return False
        return True

    def consume(self):
        """Counts one hit; True when the fault is used up."""
        if self.count is None:
            return False
        self.count -= 1
        return self.count <= 0

    def describe(self):
        parts = [self.kind]
        parts.append("type=0x%02X" % self.mtype if self.mtype is not None else "type=any")
        if self.match is not None:
            parts.append("match=" + frames.hexs(self.match).replace(" ", ""))
        parts.append("count=%s" % ("forever" if self.count is None else self.count))
        for k, v in sorted(self.opts.items()):
            parts.append("%s=%s" % (k, frames.hexs(v).replace(" ", "") if isinstance(v, bytes) else v))
        return " ".join(parts)


def parse_fault(text):
    words = text.split()
    if not words:
        raise ValueError("empty fault")
    kind = words[0].lower()
    mtype = None
    count = None
    match = None
    opts = {}
    for w in words[1:]:
        if "=" in w:
            k, v = w.split("=", 1)
            k = k.lower()
            if k == "type":
                mtype = None if v.lower() in ("any", "*") else int(v, 0)
            elif k == "count":
                count = int(v, 0)
            elif k == "match":
                match = frames.parse_hex(v)
            else:
                opts[k] = v
        elif w.lower().startswith("0x"):
            mtype = int(w, 16)
        elif w.lower() in ("any", "*"):
            mtype = None
        else:
            count = int(w, 10)
    return Fault(kind, mtype, count, match, opts)


class FaultSet:
    """The active faults; each request takes the faults that match it."""

    def __init__(self, faults=None):
        # The list is shared with the scenario, so a scenario patch reaches the running set.
        self.faults = faults if faults is not None else []

    def add(self, fault):
        self.faults.append(fault)

    def clear(self):
        self.faults.clear()

    def take(self, body):
        """The faults that hit this request, one per kind (the first in order wins).

        Silence hits alone: a request that gets no reply does not use up
        the other faults.
        """
        hit = {}
        for f in self.faults:
            if f.matches(body) and f.kind not in hit:
                hit[f.kind] = f
        if "silence" in hit:
            hit = {"silence": hit["silence"]}
        for f in hit.values():
            if f.consume():
                self.faults.remove(f)
        return hit

    def take_kind(self, kind, body):
        """The first fault of that kind that hits this request (used up by one), or None."""
        for f in self.faults:
            if f.kind == kind and f.matches(body):
                if f.consume():
                    self.faults.remove(f)
                return f
        return None

    def describe(self):
        return [f.describe() for f in self.faults]
