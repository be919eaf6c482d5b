"""Controller frames: 5A, length, type, data, CRC low, CRC high.

The length byte counts the type byte and the data; the CRC (CRC-16/ARC)
covers the length byte, the type byte and the data.
"""

START = 0x5A

ACK = bytes.fromhex("5A 01 05 C1 93")
NAK = bytes.fromhex("5A 01 06 81 92")
EOD = bytes.fromhex("5A 01 03 41 91")

# Type bytes the simulator knows by name.
T_EOD = 0x03
T_SETUP = 0x04
T_ACK = 0x05
T_NAK = 0x06
T_NAME = 0x0B
T_NAMES = 0x0C
T_EVENT_LOG = 0x0D
T_COMMAND = 0x0F
T_SET_TIME = 0x10
T_SYSINFO = 0x11
T_SYSSTATUS = 0x13
T_SYSSTATUS_REPLY = 0x14
T_LOGIN = 0x20
T_LOGOUT = 0x21
T_SYSEVENTS = 0x22
T_MSGSTATUS = 0x24
T_MSGSTATUS_REPLY = 0x25


def crc16(data, crc=0):
    """CRC-16/ARC: reflected polynomial 0xA001, initial value 0, no final XOR."""
    for b in data:
        crc ^= b
        for _ in range(8):
            if crc & 1:
                crc = (crc >> 1) ^ 0xA001
            else:
                crc >>= 1
    return crc


def frame(body):
    """Frames a body (type byte followed by the data) with start, length and CRC."""
    body = bytes(body)
    if not 1 <= len(body) <= 255:
        raise ValueError("a frame body holds 1 to 255 bytes, not %d" % len(body))
    head = bytes([len(body)]) + body
    crc = crc16(head)
    return bytes([START]) + head + bytes([crc & 0xFF, crc >> 8])


def body_of(fr):
    """Type byte and data of a whole frame."""
    return bytes(fr[2:2 + fr[1]])


def is_valid(fr):
    fr = bytes(fr)
    if len(fr) < 5 or fr[0] != START or fr[1] == 0 or len(fr) != fr[1] + 4:
        return False
    crc = crc16(fr[1:-2])
    return fr[-2] == (crc & 0xFF) and fr[-1] == (crc >> 8)


def with_bad_crc(fr):
    """The same frame with its CRC inverted, so it can never check."""
    fr = bytearray(fr)
    fr[-2] ^= 0xFF
    fr[-1] ^= 0xFF
    return bytes(fr)


def hexs(data):
    return " ".join("%02X" % b for b in data)


def parse_hex(text):
    """Hex bytes written with or without spaces, colons, dashes or 0x prefixes."""
    t = text.replace("0x", "").replace("0X", "")
    for sep in (" ", ":", "-", ",", "\t", "\n"):
        t = t.replace(sep, "")
    if len(t) % 2:
        raise ValueError("odd number of hex digits in %r" % text)
    return bytes.fromhex(t)


class FrameParser:
    """Cuts frames out of a byte stream.

    Bytes that cannot start a valid frame come back as junk. A start byte
    whose length and CRC do not check is dropped on its own and the scan goes
    on from the next byte, so a frame behind garbage (even garbage holding
    0x5A) is still found. While a candidate is incomplete, a complete valid
    frame further on wins over it; `expire` drops a candidate that never
    completes.
    """

    def __init__(self):
        self.buf = bytearray()

    def pending(self):
        return len(self.buf)

    def feed(self, data):
        """Returns a list of ('frame', bytes) and ('junk', bytes) in stream order."""
        self.buf += data
        out = []
        junk = bytearray()
        while self.buf:
            if self.buf[0] != START:
                i = self.buf.find(START)
                cut = len(self.buf) if i < 0 else i
                junk += self.buf[:cut]
                del self.buf[:cut]
                continue
            state = self._candidate(0)
            if state == "ok":
                n = self.buf[1] + 4
                if junk:
                    out.append(("junk", bytes(junk)))
                    junk.clear()
                out.append(("frame", bytes(self.buf[:n])))
                del self.buf[:n]
            elif state == "bad":
                junk.append(self.buf[0])
                del self.buf[0]
            else:
                later = self._later_frame()
                if later is None:
                    break
                junk += self.buf[:later]
                del self.buf[:later]
        if junk:
            out.append(("junk", bytes(junk)))
        return out

    def expire(self):
        """Gives up on an incomplete candidate: its first byte becomes junk and the rest is rescanned."""
        if not self.buf:
            return []
        first = bytes(self.buf[:1])
        rest = bytes(self.buf[1:])
        self.buf.clear()
        out = self.feed(rest)
        if out and out[0][0] == "junk":
            out[0] = ("junk", first + out[0][1])
        else:
            out.insert(0, ("junk", first))
        # What is still incomplete after the rescan stays buffered.
        return out

    def _candidate(self, pos):
        b = self.buf
        if len(b) - pos < 2:
            return "short"
        n = b[pos + 1]
        if n == 0:
            return "bad"
        if len(b) - pos < n + 4:
            return "short"
        return "ok" if is_valid(b[pos:pos + n + 4]) else "bad"

    def _later_frame(self):
        pos = self.buf.find(START, 1)
        while pos >= 0:
            if self._candidate(pos) == "ok":
                return pos
            pos = self.buf.find(START, pos + 1)
        return None
