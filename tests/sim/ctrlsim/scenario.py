"""Scenario: what the simulated controller is and what it answers.

A scenario is a JSON object; every key is optional. `Scenario.apply` merges
a (partial) object into the current one, so the same code loads a file and
patches a running simulator.
"""

import json
import os

from . import audio, frames
from .faults import Fault, parse_fault

# Model code -> model class; codes without a class (and 38 and above) give -1.
MODEL_CLASS = [-1, -1, 0, 0, 1, 2, 1, 0, 2, 3, 3, 3, 3, -1, -1, 4, 5, 4, 5, 5,
               3, 4, 3, 4, 5, 3, 4, 5, 4, 5, 7, 7, 7, 7, 7, 7, 9, 10]

# Model class -> length byte of the system-status reply.
STATUS_LENGTH = {0: 0x11, 4: 0x11, 7: 0x11, 1: 0x1F, 2: 0x1F, 3: 0x10, 9: 0x10, 5: 0x27, 10: 0x20}
# Model class -> length byte of the message-status reply.
MESSAGE_LENGTH = {1: 0x22, 2: 0x22, 5: 0x22, 10: 0x22, 3: 0x06, 4: 0x12, 7: 0x12, 9: 0x12}
# Model class -> where the expansion bytes begin, counted from data byte 14: after the area
# modes (model class 10 has eight areas, so its expansions begin at 8, as class 5's).
EXPANSION_OFFSET = {0: 2, 1: 8, 2: 8, 3: 1, 4: 2, 5: 8, 7: 2, 9: 1, 10: 8}

WORDS = {"ack": frames.ACK, "nak": frames.NAK, "eod": frames.EOD}


def model_class(code):
    return MODEL_CLASS[code] if 0 <= code < len(MODEL_CLASS) else -1


def _int(v):
    if isinstance(v, bool):
        return int(v)
    if isinstance(v, int):
        return v
    if isinstance(v, str):
        return int(v, 0)
    raise ValueError("not a number: %r" % (v,))


def _bytes(v):
    """A byte string from hex text or a list of numbers."""
    if isinstance(v, (bytes, bytearray)):
        return bytes(v)
    if isinstance(v, str):
        return frames.parse_hex(v)
    if isinstance(v, list):
        return bytes(_int(x) & 0xFF for x in v)
    if isinstance(v, int):
        return bytes([v & 0xFF])
    raise ValueError("not bytes: %r" % (v,))


def _end_frame(word):
    w = str(word).lower()
    if w not in WORDS:
        raise ValueError("a download ends with eod, ack or nak, not %r" % (word,))
    return WORDS[w]


class CannedReply:
    """One canned answer: a framed body, raw bytes, silence, a download or a sequence."""

    def __init__(self, kind, data=None, records=None, end=frames.EOD, items=None):
        self.kind = kind          # 'raw' (bytes as they go out), 'silence', 'download', 'sequence'
        self.data = data
        self.records = records or []
        self.end = end
        self.items = items or []
        self.used = 0             # how far a sequence has got

    @staticmethod
    def parse(v):
        if isinstance(v, str):
            w = v.strip().lower()
            if w in WORDS:
                return CannedReply("raw", WORDS[w])
            if w in ("silence", "none"):
                return CannedReply("silence")
            return CannedReply("raw", frames.frame(frames.parse_hex(v)))
        if isinstance(v, list):
            return CannedReply("sequence", items=[CannedReply.parse(x) for x in v])
        if isinstance(v, dict):
            unknown = set(v) - {"body", "raw", "records", "end", "sequence", "silence"}
            if unknown:
                raise ValueError("unknown reply keys: %s" % ", ".join(sorted(unknown)))
            if "raw" in v:
                return CannedReply("raw", _bytes(v["raw"]))
            if "body" in v:
                return CannedReply("raw", frames.frame(_bytes(v["body"])))
            if "records" in v:
                recs = [frames.frame(_bytes(r)) for r in v["records"]]
                return CannedReply("download", records=recs, end=_end_frame(v.get("end", "eod")))
            if "sequence" in v:
                return CannedReply("sequence", items=[CannedReply.parse(x) for x in v["sequence"]])
            if v.get("silence"):
                return CannedReply("silence")
        raise ValueError("cannot read reply %r" % (v,))

    def next(self):
        """The reply to answer with now (a sequence steps on; its last item repeats)."""
        if self.kind != "sequence":
            return self
        if not self.items:
            return CannedReply("silence")
        item = self.items[min(self.used, len(self.items) - 1)]
        self.used += 1
        return item.next()


class Scenario:
    def __init__(self, data=None, base_dir="."):
        self.model = 30
        self.major = 3
        self.minor = 0
        self.revision = 0
        self.phone = "5550100"
        self.phone_nul = True
        self.sysinfo_type = 0x12
        self.access_code = "1234"
        self.session_open = False
        self.require_login = True
        self.setup_image = bytes(4096)
        self.setup_block = 128
        self.setup_type = 0x0A
        self.setup_end = frames.EOD
        self.names = []           # framed name records
        self.names_end = frames.EOD
        self.status = {
            "date_valid": 1, "year": 2024, "month": 6, "day": 15, "weekday": 6,
            "hour": 12, "minute": 30, "second": 0, "dst": 1,
            "sunrise": [6, 12], "sunset": [20, 45], "battery": 180,
            "areas": [], "expansions": [], "length": None, "extra": {}, "body": None,
        }
        self.messages = b""       # message status bytes from d1 on
        self.replies = {}         # request body -> CannedReply; a key ending in '*' is a prefix
        self.command_nak = []     # command data prefixes answered with NAK
        self.command_default = frames.ACK
        self.default_reply = CannedReply("raw", frames.NAK)
        self.faults = []
        self.pace_baud = 0        # replies at this line rate (10 bits a byte); 0: at once
        self.audio = audio.AudioSystem()
        self.private_key = bytes.fromhex("3CA719E25B04D86F912EC57AB3480D66")  # network side
        self.session_id = None    # network side: 5 bytes, or None for a new random one per session
        self.udp_silent = False   # network side: no datagram answered at all
        self.login_per_session = False  # network side: a secure session that ends or is replaced ends the login
        self.session_delay = 0.0  # network side: seconds before a new-session or secure-session answer
        self.endless_log = False  # the security log answers every acknowledgement with a new record (True, "backward")
        self.base_dir = base_dir
        if data:
            self.apply(data)

    @staticmethod
    def load(path):
        with open(path, "r", encoding="utf-8") as f:
            data = json.load(f)
        return Scenario(data, os.path.dirname(os.path.abspath(path)))

    # -- merging ---------------------------------------------------------

    def apply(self, data):
        if not isinstance(data, dict):
            raise ValueError("a scenario is a JSON object")
        handlers = {
            "model": self._set_model, "firmware": self._set_firmware,
            "phone": self._set_phone, "phone_nul": self._set_phone_nul,
            "sysinfo_type": self._set_sysinfo_type,
            "access_code": self._set_code, "session_open": self._set_session,
            "require_login": self._set_require_login, "setup": self._set_setup,
            "names": self._set_names, "names_end": self._set_names_end,
            "status": self._set_status, "messages": self._set_messages,
            "replies": self._set_replies, "commands": self._set_commands,
            "default_reply": self._set_default_reply, "faults": self._set_faults,
            "pace_baud": self._set_pace_baud, "audio": self.audio.apply,
            "private_key": self._set_private_key, "session_id": self._set_session_id,
            "udp_silent": self._set_udp_silent, "endless_log": self._set_endless_log,
            "login_per_session": self._set_login_per_session, "session_delay": self._set_session_delay,
            "comment": lambda v: None,
        }
        unknown = set(data) - set(handlers)
        if unknown:
            raise ValueError("unknown scenario keys: %s" % ", ".join(sorted(unknown)))
        for key, value in data.items():
            handlers[key](value)

    def _set_model(self, v):
        self.model = _int(v) & 0xFF

    def _set_firmware(self, v):
        if not isinstance(v, dict):
            raise ValueError("firmware is an object of major, minor, revision")
        unknown = set(v) - {"major", "minor", "revision"}
        if unknown:
            raise ValueError("unknown firmware keys: %s" % ", ".join(sorted(unknown)))
        if "major" in v:
            self.major = _int(v["major"]) & 0xFF
        if "minor" in v:
            self.minor = _int(v["minor"]) & 0xFF
        if "revision" in v:
            r = _int(v["revision"])
            if not -128 <= r <= 255:
                raise ValueError("revision is a signed byte")
            self.revision = r & 0xFF

    def _set_phone(self, v):
        str(v).encode("latin-1")
        self.phone = str(v)

    def _set_phone_nul(self, v):
        self.phone_nul = bool(v)

    def _set_sysinfo_type(self, v):
        self.sysinfo_type = _int(v) & 0xFF

    def _set_code(self, v):
        self.access_code = str(v)

    def _set_session(self, v):
        self.session_open = bool(v)

    def _set_require_login(self, v):
        self.require_login = bool(v)

    def _set_setup(self, v):
        if isinstance(v, (str, list)):
            self.setup_image = _bytes(v)
            return
        if not isinstance(v, dict):
            raise ValueError("setup is hex text or an object")
        unknown = set(v) - {"hex", "file", "size", "fill", "set", "block_size", "block_type", "end"}
        if unknown:
            raise ValueError("unknown setup keys: %s" % ", ".join(sorted(unknown)))
        image = None
        if "hex" in v:
            image = bytearray(_bytes(v["hex"]))
        if "file" in v:
            path = v["file"]
            if not os.path.isabs(path):
                path = os.path.join(self.base_dir, path)
            with open(path, "rb") as f:
                image = bytearray(f.read())
        if image is None:
            image = bytearray() if "size" in v else bytearray(self.setup_image)
        fill = _int(v.get("fill", 0)) & 0xFF
        if "size" in v:
            size = _int(v["size"])
            image = image[:size] + bytes([fill]) * max(0, size - len(image))
        for off, val in (v.get("set") or {}).items():
            off = _int(off)
            val = _bytes(val)
            if off + len(val) > len(image):
                image += bytes([fill]) * (off + len(val) - len(image))
            image[off:off + len(val)] = val
        self.setup_image = bytes(image)
        if "block_size" in v:
            bs = _int(v["block_size"])
            if not 1 <= bs <= 252:
                raise ValueError("block_size is 1 to 252")
            self.setup_block = bs
        if "block_type" in v:
            self.setup_type = _int(v["block_type"]) & 0xFF
        if "end" in v:
            self.setup_end = _end_frame(v["end"])

    def _set_names(self, v):
        if not isinstance(v, list):
            raise ValueError("names is a list")
        self.names = [name_record(x) for x in v]

    def _set_names_end(self, v):
        self.names_end = _end_frame(v)

    def _set_status(self, v):
        if not isinstance(v, dict):
            raise ValueError("status is an object")
        unknown = set(v) - set(self.status)
        if unknown:
            raise ValueError("unknown status keys: %s" % ", ".join(sorted(unknown)))
        self.status.update(v)
        status_body(self)     # refuse a bad value now rather than at the first request

    def _set_messages(self, v):
        self.messages = _bytes(v)

    def _set_replies(self, v):
        if not isinstance(v, dict):
            raise ValueError("replies is an object of request -> reply")
        for key, canned in v.items():
            k = reply_key(key)
            if canned is None:
                self.replies.pop(k, None)
            else:
                self.replies[k] = CannedReply.parse(canned)

    def _set_commands(self, v):
        if not isinstance(v, dict):
            raise ValueError("commands is an object")
        unknown = set(v) - {"default", "nak"}
        if unknown:
            raise ValueError("unknown commands keys: %s" % ", ".join(sorted(unknown)))
        if "default" in v:
            w = str(v["default"]).lower()
            if w not in ("ack", "nak"):
                raise ValueError("commands default is ack or nak")
            self.command_default = WORDS[w]
        if "nak" in v:
            self.command_nak = [_bytes(x) for x in v["nak"]]

    def _set_default_reply(self, v):
        self.default_reply = CannedReply.parse(v)

    def _set_faults(self, v):
        if not isinstance(v, list):
            raise ValueError("faults is a list")
        self.faults[:] = [parse_fault(x) if isinstance(x, str) else Fault.from_dict(x) for x in v]

    def _set_pace_baud(self, v):
        baud = _int(v)
        if baud < 0:
            raise ValueError("pace_baud is a baud rate, or 0 for no pacing")
        self.pace_baud = baud

    def _set_private_key(self, v):
        key = _bytes(v)
        if len(key) != 16:
            raise ValueError("private_key is 16 bytes, not %d" % len(key))
        self.private_key = key

    def _set_udp_silent(self, v):
        self.udp_silent = bool(v)

    def _set_login_per_session(self, v):
        if not isinstance(v, bool):
            raise ValueError("login_per_session is true or false")
        self.login_per_session = v

    def _set_session_delay(self, v):
        d = float(v)
        if d < 0:
            raise ValueError("session_delay is not negative")
        self.session_delay = d

    def _set_endless_log(self, v):
        if not isinstance(v, bool) and v != "backward":
            raise ValueError("endless_log is true, false or \"backward\"")
        self.endless_log = v

    def _set_session_id(self, v):
        if v is None:
            self.session_id = None
            return
        sid = _bytes(v)
        if len(sid) != 5:
            raise ValueError("session_id is 5 bytes, not %d" % len(sid))
        self.session_id = sid

    # -- derived ---------------------------------------------------------

    def model_class(self):
        return model_class(self.model)

    def login_code(self):
        """The four data bytes a login must carry."""
        return bytes((ord(c) - ord("0")) & 0xFF for c in self.access_code)


def reply_key(text):
    """Canonical key of a canned reply: the request's type and data, as spaced hex.

    A whole frame (start, length, CRC) is accepted and cut down to its body;
    a trailing '*' makes the key a prefix.
    """
    t = text.strip()
    prefix = t.endswith("*")
    if prefix:
        t = t[:-1]
    b = frames.parse_hex(t)
    if frames.is_valid(b):
        b = frames.body_of(b)
    if not b:
        raise ValueError("empty request key %r" % text)
    return frames.hexs(b) + (" *" if prefix else "")


def sysinfo_body(sc):
    text = sc.phone.encode("latin-1") + (b"\0" if sc.phone_nul else b"")
    return bytes([sc.sysinfo_type, sc.model, sc.major, sc.minor, sc.revision]) + text


def setup_records(sc):
    """Setup blocks: d0-d1 carry the block's offset in the image (high byte first), then the payload."""
    img = sc.setup_image
    out = []
    for off in range(0, len(img), sc.setup_block):
        chunk = img[off:off + sc.setup_block]
        out.append(frames.frame(bytes([sc.setup_type, (off >> 8) & 0xFF, off & 0xFF]) + chunk))
    return out


def name_record(v):
    """A name record frame (type 0x0B) from {type, number, text} or [type, number, text] or {raw}."""
    if isinstance(v, dict) and ("raw" in v or "body" in v):
        if "raw" in v:
            return _bytes(v["raw"])
        return frames.frame(_bytes(v["body"]))
    if isinstance(v, list):
        if len(v) != 3:
            raise ValueError("a name is [type, number, text]")
        v = {"type": v[0], "number": v[1], "text": v[2]}
    if not isinstance(v, dict):
        raise ValueError("cannot read name %r" % (v,))
    unknown = set(v) - {"type", "number", "text", "wide", "field"}
    if unknown:
        raise ValueError("unknown name keys: %s" % ", ".join(sorted(unknown)))
    ntype = _int(v["type"]) & 0xFF
    number = _int(v["number"])
    if not 0 <= number <= 0xFFFF:
        raise ValueError("name number out of range: %d" % number)
    field = _int(v.get("field", 16 if ntype in (1, 7) else 13))
    wide = bool(v.get("wide", False)) or number > 255
    text = str(v.get("text", "")).encode("latin-1")[:field]
    text += bytes(field - len(text))
    num = bytes([number >> 8, number & 0xFF]) if wide else bytes([number])
    return frames.frame(bytes([frames.T_NAME, ntype]) + num + text)


def _year_byte(y):
    y = _int(y)
    if y >= 2000:
        return (y - 2000) & 0xFF
    if y >= 1900:
        return (y - 1900) & 0xFF
    return y & 0xFF


def _hm(v):
    if isinstance(v, str):
        h, m = v.split(":")
        return int(h), int(m)
    return _int(v[0]), _int(v[1])


def status_body(sc):
    st = sc.status
    if st.get("body") is not None:
        return _bytes(st["body"])
    cls = sc.model_class()
    rise = _hm(st["sunrise"])
    sset = _hm(st["sunset"])
    d = bytearray([
        _int(st["date_valid"]), _year_byte(st["year"]), _int(st["month"]), _int(st["day"]),
        _int(st["weekday"]), _int(st["hour"]), _int(st["minute"]), _int(st["second"]),
        _int(st["dst"]), rise[0], rise[1], sset[0], sset[1], _int(st["battery"])])
    d = bytearray(x & 0xFF for x in d)
    n = _int(st["length"]) if st.get("length") is not None else STATUS_LENGTH.get(cls, 0x11)
    d += bytes(max(0, n - 1 - len(d)))

    def put(pos, vals):
        if pos + len(vals) > len(d):
            d.extend(bytes(pos + len(vals) - len(d)))
        d[pos:pos + len(vals)] = vals

    put(14, bytes(_int(a) & 0xFF for a in st.get("areas") or []))
    exp = st.get("expansions") or []
    base = 14 + EXPANSION_OFFSET.get(cls, 1)
    for i, e in enumerate(exp):
        put(base + 2 * i, _bytes(e)[:2].ljust(2, b"\0"))
    for pos, val in (st.get("extra") or {}).items():
        put(_int(pos), _bytes(val))
    if len(d) > 254:
        raise ValueError("status reply too long")
    return bytes([frames.T_SYSSTATUS_REPLY]) + bytes(d)


def message_body(sc):
    n = MESSAGE_LENGTH.get(sc.model_class(), 0x12)
    data = bytearray(n - 1)
    m = sc.messages[: n - 2]
    data[1:1 + len(m)] = m
    return bytes([frames.T_MSGSTATUS_REPLY]) + bytes(data)
