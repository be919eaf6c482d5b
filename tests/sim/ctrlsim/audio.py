"""The controller's audio system: zones with power, source, volume and mute, and sources with
their metadata records.

Scenario key `audio`:

    {"zones": {"1": {"power": 1, "source": 2, "volume": 30, "mute": 0}},
     "sources": {"1": [[0, "Song/Artist"], [1, "Song"]]},
     "zone_reply_type": "0x32", "metadata_type": "0x34"}

A patch merges zone fields into the zone (a zone given as null is removed) and replaces a
source's records (null removes the source).
"""

T_ZONE_STATUS = 0x31
T_METADATA = 0x33
COMMANDS = (0x70, 0x71, 0x72, 0x73)
ZONE_FIELDS = ("power", "source", "volume", "mute")


def _int(v):
    if isinstance(v, bool):
        return int(v)
    if isinstance(v, int):
        return v
    if isinstance(v, str):
        return int(v, 0)
    raise ValueError("not a number: %r" % (v,))


class AudioSystem:
    def __init__(self):
        self.zones = {}           # zone number -> {field: value}
        self.sources = {}         # source number -> [(field number, text bytes)]
        self.zone_reply_type = 0x32
        self.metadata_type = 0x34
        self.last_key = None      # (zone, key) of the last key command

    def apply(self, v):
        if not isinstance(v, dict):
            raise ValueError("audio is an object")
        unknown = set(v) - {"zones", "sources", "zone_reply_type", "metadata_type"}
        if unknown:
            raise ValueError("unknown audio keys: %s" % ", ".join(sorted(unknown)))
        for number, zone in (v.get("zones") or {}).items():
            n = _int(number)
            if zone is None:
                self.zones.pop(n, None)
                continue
            if not isinstance(zone, dict) or set(zone) - set(ZONE_FIELDS):
                raise ValueError("an audio zone is an object of %s" % ", ".join(ZONE_FIELDS))
            current = self.zones.setdefault(n, {"power": 0, "source": 1, "volume": 0, "mute": 0})
            current.update({k: _int(x) & 0xFF for k, x in zone.items()})
        for number, records in (v.get("sources") or {}).items():
            n = _int(number)
            if records is None:
                self.sources.pop(n, None)
                continue
            if not isinstance(records, list):
                raise ValueError("an audio source is a list of [field, text]")
            self.sources[n] = [self._record(r) for r in records]
        if "zone_reply_type" in v:
            self.zone_reply_type = _int(v["zone_reply_type"]) & 0xFF
        if "metadata_type" in v:
            self.metadata_type = _int(v["metadata_type"]) & 0xFF

    @staticmethod
    def _record(r):
        if not isinstance(r, list) or len(r) != 2:
            raise ValueError("a metadata record is [field, text]")
        text = r[1].encode("latin-1") if isinstance(r[1], str) else bytes(r[1])
        return _int(r[0]) & 0xFF, text

    # -- requests --------------------------------------------------------

    def zone_status(self, number):
        """The status reply's body, or None when there is no such zone."""
        z = self.zones.get(number)
        if z is None:
            return None
        return bytes([self.zone_reply_type] + [z[f] for f in ZONE_FIELDS])

    def metadata_records(self, number):
        """The record bodies of a source (field number, text, NUL), or None for no such source."""
        recs = self.sources.get(number)
        if recs is None:
            return None
        return [bytes([self.metadata_type, field]) + text + b"\0" for field, text in recs]

    def command(self, code, p1, p2):
        """Applies a zone command; False when it names no zone."""
        targets = sorted(self.zones) if p2 == 0 else [p2]
        if any(t not in self.zones for t in targets) or not targets:
            return False
        for t in targets:
            z = self.zones[t]
            if code == 0x70:
                if p1 in (0, 1):
                    z["power"] = p1
                elif p1 in (2, 3):
                    z["mute"] = p1 - 2
                else:
                    return False
            elif code == 0x71:
                z["volume"] = p1
            elif code == 0x72:
                z["source"] = p1
            elif code == 0x73:
                self.last_key = (t, p1)
        return True

    def state(self):
        lines = ["audio_zone=%d %s" % (n, " ".join("%s=%d" % (f, self.zones[n][f]) for f in ZONE_FIELDS))
                 for n in sorted(self.zones)]
        lines += ["audio_source=%d records=%d" % (n, len(self.sources[n])) for n in sorted(self.sources)]
        if self.last_key:
            lines.append("audio_key=%d %d" % self.last_key)
        return lines
