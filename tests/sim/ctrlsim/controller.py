"""The simulated controller: one request frame in, at most one reply out.

Nothing here knows about the line it talks over. `Controller.handle` takes a
whole request frame and returns a `Reply` (or None for silence) that carries
the reply bytes and how a byte-stream transport should deliver them (junk in
front, split, cut, delayed, held back). A datagram transport would take
only the bytes and the delay.
"""

from . import audio, frames, scenario
from .faults import FaultSet


class Reply:
    def __init__(self, data, tags=()):
        self.data = bytes(data)
        self.tags = list(tags)
        self.garbage = b""
        self.split_at = None
        self.split_delay = 0.0
        self.cut_at = None
        self.delay = 0.0
        self.hold = False
        # Datagram shaping (the network side only).
        self.foreign = None
        self.stray = None       # payload of a secure-data packet that is no frame, sent first
        self.empty = False
        self.resize_to = None
        self.oversize = 0       # the datagram padded to this length


class Download:
    """Records answered one at a time: each ACK from the client asks for the next."""

    def __init__(self, name, records, end):
        self.name = name
        self.records = list(records)
        self.end = end
        self.sent = 0

    def next(self):
        if self.sent < len(self.records):
            fr = self.records[self.sent]
            self.sent += 1
            return fr, False
        return self.end, True


class EndlessLog(Download):
    """A security log that never ends: each ACK gets a record not sent before (type 131, a
    minute later than the one before; backward: a minute earlier, from 28 December 23:59, as a
    log read newest first would be)."""

    LAST_MINUTE = 12 * 28 * 1440 - 1  # months of 28 days

    def __init__(self, backward=False):
        super().__init__("endless event log", [], frames.EOD)
        self.backward = backward

    def next(self):
        n = self.sent
        self.sent += 1
        if self.backward:
            minute = self.LAST_MINUTE - n % (self.LAST_MINUTE + 1)
            month = 1 + minute // (28 * 1440)
        else:
            minute, month = n, 1
        body = bytes([0, 0, 1, month, 1 + (minute // 1440) % 28, (minute // 60) % 24, minute % 60,
                      131, 0, 0, 0, 0])
        return frames.frame(body), False


class Controller:
    def __init__(self, sc, note=lambda text: None):
        self.sc = sc
        self.note = note
        self.faults = FaultSet(sc.faults)
        self.download = None
        self.requests = 0
        self.commands = []        # (command, parameter 1, parameter 2)
        self.set_times = []       # data bytes of each set-time request
        self.uploaded_names = []  # (name type, number, text)
        self.system_events = []   # event words not yet reported, oldest first
        self.event_log = []       # security-log record bodies, newest first

    # -- state changes from the control channel --------------------------

    def reload(self, sc):
        self.sc = sc
        self.faults = FaultSet(sc.faults)
        self.download = None

    def raise_event(self, word):
        """A system event the next system-events request reports."""
        self.system_events.append(word & 0xFFFF)

    def log_record(self, body):
        """A new entry of the security log (type byte and d0-d10): the newest from now on."""
        self.event_log.insert(0, frames.frame(body))

    def state(self):
        sc = self.sc
        lines = [
            "session=%s" % ("open" if sc.session_open else "closed"),
            "model=%d" % sc.model,
            "model_class=%d" % sc.model_class(),
            "firmware=%d.%d.%d" % (sc.major, sc.minor, sc.revision if sc.revision < 128 else sc.revision - 256),
            "access_code=%s" % sc.access_code,
            "requests=%d" % self.requests,
            "download=%s" % (self.download.name if self.download else "none"),
            "setup_bytes=%d" % len(sc.setup_image),
            "names=%d" % len(sc.names),
            "commands=%d" % len(self.commands),
            "pace_baud=%d" % sc.pace_baud,
            "system_events=%d" % len(self.system_events),
            "event_log=%d" % len(self.event_log),
        ]
        if self.commands:
            c = self.commands[-1]
            lines.append("last_command=%02X %02X %04X" % c)
        if self.set_times:
            lines.append("last_set_time=%s" % frames.hexs(self.set_times[-1]))
        for t, n, text in self.uploaded_names:
            lines.append("uploaded_name=%d %d %s" % (t, n, text))
        lines += sc.audio.state()
        lines += ["fault=" + d for d in self.faults.describe()]
        return lines

    # -- requests --------------------------------------------------------

    def handle(self, fr):
        body = frames.body_of(fr)
        self.requests += 1
        hit = self.faults.take(body)
        if "silence" in hit:
            self.note("silence ; fault: no reply to %s" % frames.hexs(fr))
            return None
        if "nak" in hit:
            self.download = None
            reply = Reply(frames.NAK, ["fault nak"])
        else:
            data, tags = self._answer(body)
            if data is None:
                self.note("silence ; no reply to %s" % frames.hexs(fr))
                return None
            reply = Reply(data, tags)
        self._shape(reply, hit)
        return reply

    def _shape(self, reply, hit):
        if "badcrc" in hit:
            reply.data = frames.with_bad_crc(reply.data)
            reply.tags.append("fault badcrc")
        if "garbage" in hit:
            reply.garbage = hit["garbage"].opts["bytes"]
            reply.tags.append("fault garbage %s" % frames.hexs(reply.garbage))
        if "split" in hit:
            f = hit["split"]
            reply.split_at = min(f.opts["at"], max(1, len(reply.data) - 1))
            reply.split_delay = f.opts["delay"]
            reply.tags.append("fault split %d+%d delay %.3g" % (
                reply.split_at, len(reply.data) - reply.split_at, reply.split_delay))
        if "cut" in hit:
            reply.cut_at = min(hit["cut"].opts["at"], len(reply.data))
            reply.tags.append("fault cut after %d" % reply.cut_at)
        if "late" in hit:
            reply.delay = hit["late"].opts["delay"]
            reply.tags.append("fault late %.3g" % reply.delay)
        if "stale" in hit:
            reply.hold = True
            reply.tags.append("fault stale")
        if "claim" in hit:
            data = bytearray(reply.data)
            data[1] = hit["claim"].opts["at"] & 0xFF
            reply.data = bytes(data)
            reply.tags.append("fault claim: length byte %d" % data[1])
        if "foreign" in hit:
            reply.foreign = hit["foreign"].opts["bytes"]
        if "stray" in hit:
            reply.stray = hit["stray"].opts["bytes"]
        if "empty" in hit:
            reply.empty = True
        if "resize" in hit:
            reply.resize_to = hit["resize"].opts["at"]
        if "oversize" in hit:
            reply.oversize = hit["oversize"].opts["at"]

    def _answer(self, body):
        """Reply bytes and log tags for a request body (type and data); None bytes for silence."""
        sc = self.sc
        t = body[0]
        if self.download is not None:
            if body == bytes([frames.T_ACK]):
                return self._download_step()
            self.note("download of %s abandoned after %d records" % (self.download.name, self.download.sent))
            self.download = None

        if t == frames.T_ACK:
            return self._canned(body) or ((frames.ACK, ["probe: session open"]) if sc.session_open
                                          else (frames.NAK, ["probe: no session"]))
        if t == frames.T_LOGIN:
            canned = self._canned(body)
            if canned:
                return canned
            code = sc.login_code()
            if len(code) == 4 and body[1:] == code:
                sc.session_open = True
                return frames.ACK, ["login accepted"]
            return frames.NAK, ["login refused"]
        if sc.require_login and not sc.session_open:
            return frames.NAK, ["no session"]
        canned = self._canned(body)
        if canned:
            return canned

        if t == frames.T_LOGOUT:
            sc.session_open = False
            return frames.ACK, ["logout"]
        if t == frames.T_SYSINFO:
            return frames.frame(scenario.sysinfo_body(sc)), ["system information"]
        if t == frames.T_SYSSTATUS:
            return frames.frame(scenario.status_body(sc)), ["system status"]
        if t == frames.T_MSGSTATUS:
            return frames.frame(scenario.message_body(sc)), ["message status"]
        if t == frames.T_SETUP:
            return self._start_download("setup", scenario.setup_records(sc), sc.setup_end)
        if t == frames.T_NAMES:
            return self._start_download("names", sc.names, sc.names_end)
        if t == frames.T_EVENT_LOG:
            if sc.endless_log:
                self.download = EndlessLog(backward=sc.endless_log == "backward")
                return self._download_step()
            return self._start_download("event log", self.event_log, frames.EOD)
        if t == frames.T_SYSEVENTS:
            return self._system_events()
        if t == frames.T_COMMAND:
            return self._command(body)
        if t == frames.T_SET_TIME:
            self.set_times.append(body[1:])
            return frames.ACK, ["set time"]
        if t == frames.T_NAME:
            return self._name_upload(body)
        if t == audio.T_ZONE_STATUS and len(body) == 3:
            reply = sc.audio.zone_status(body[1])
            if reply is None or body[1] != body[2]:
                return frames.NAK, ["no audio zone %d" % body[1]]
            return frames.frame(reply), ["audio zone %d status" % body[1]]
        if t == audio.T_METADATA and len(body) == 2:
            records = sc.audio.metadata_records(body[1])
            if records is None:
                return frames.NAK, ["no audio source %d" % body[1]]
            return self._start_download("metadata of source %d" % body[1],
                                        [frames.frame(r) for r in records], frames.EOD)
        canned = sc.default_reply.next()
        return self._from_canned(canned, "default reply")

    def _canned(self, body):
        key = frames.hexs(body)
        canned = self.sc.replies.get(key)
        if canned is None:
            best = None
            for k in self.sc.replies:
                if k.endswith(" *"):
                    p = k[:-2]
                    if (key + " ").startswith(p + " ") and (best is None or len(p) > len(best)):
                        best = p
            if best is None:
                return None
            key = best + " *"
            canned = self.sc.replies[key]
        return self._from_canned(canned.next(), "canned " + key)

    def _from_canned(self, canned, tag):
        if canned.kind == "silence":
            return None, [tag]
        if canned.kind == "raw":
            return canned.data, [tag]
        if canned.kind == "download":
            data, tags = self._start_download(tag, canned.records, canned.end)
            return data, tags
        raise AssertionError(canned.kind)

    def _start_download(self, name, records, end):
        self.download = Download(name, records, end)
        return self._download_step()

    def _download_step(self):
        d = self.download
        fr, done = d.next()
        if done:
            self.download = None
            return fr, ["%s end after %d records" % (d.name, d.sent)]
        return fr, ["%s record %d/%s" % (d.name, d.sent, len(d.records) if d.records else "-")]

    def _system_events(self):
        # At most 127 words fit in a frame; the rest wait for the next request.
        words, self.system_events = self.system_events[:127], self.system_events[127:]
        if not words:
            return frames.frame(bytes([frames.T_SYSEVENTS + 1])), ["no system events"]
        data = b"".join(bytes([w >> 8, w & 0xFF]) for w in words)
        return frames.frame(bytes([frames.T_SYSEVENTS + 1]) + data), [
            "system events " + " ".join("%04X" % w for w in words)]

    def _command(self, body):
        if len(body) != 5:
            return frames.NAK, ["command of wrong length"]
        cmd = (body[1], body[2], (body[3] << 8) | body[4])
        self.commands.append(cmd)
        data = body[1:]
        if any(data.startswith(p) for p in self.sc.command_nak):
            return frames.NAK, ["command %02X refused" % cmd[0]]
        if cmd[0] in audio.COMMANDS and not self.sc.audio.command(*cmd):
            return frames.NAK, ["audio command %02X names no zone" % cmd[0]]
        if self.sc.command_default == frames.ACK:
            self._apply_command(*cmd)
        return self.sc.command_default, ["command %02X p1 %d p2 %d" % cmd]

    def _apply_command(self, command, _p1, number):
        """What an acknowledged command changes in the status the controller reports: disarming
        (0x30) and arming (0x31-0x36) an area's mode; a unit's off (0) and on (1) in the first byte
        of its canned status reply."""
        sc = self.sc
        if 0x30 <= command <= 0x36 and 1 <= number <= 255:
            areas = list(sc.status.get("areas") or [])
            areas += [0] * (number - len(areas))
            areas[number - 1] = command - 0x30
            sc.status["areas"] = areas
        elif command in (0, 1) and 1 <= number <= 255:
            key = frames.hexs(bytes([0x17, number, number]))
            canned = sc.replies.get(key)
            if canned is not None and canned.kind == "raw" and len(canned.data) >= 7:
                body = bytearray(canned.data[2:-2])
                body[1] = command
                sc.replies[key] = scenario.CannedReply.parse(frames.hexs(bytes(body)))

    def _name_upload(self, body):
        n = len(body)
        if n not in (16, 17, 19, 20):
            return frames.NAK, ["name of wrong length"]
        ntype = body[1]
        if n in (16, 19):
            number, text = body[2], body[3:]
        else:
            number, text = (body[2] << 8) | body[3], body[4:]
        text = text.split(b"\0", 1)[0].decode("latin-1")
        self.uploaded_names.append((ntype, number, text))
        fr = frames.frame(body)
        for i, rec in enumerate(self.sc.names):
            if self._record_key(rec) == (ntype, number):
                self.sc.names[i] = fr
                break
        else:
            self.sc.names.append(fr)
        return frames.ACK, ["name %d/%d set" % (ntype, number)]

    @staticmethod
    def _record_key(rec):
        if not frames.is_valid(rec) or rec[2] != frames.T_NAME or rec[1] < 3:
            return None
        n = rec[1]
        if n in (16, 19):
            return rec[3], rec[4]
        return rec[3], (rec[4] << 8) | rec[5]
