#!/usr/bin/python3
"""Self-tests of the controller simulator: frame codec, stream parser,
scenario encodings, the controller's answers and faults, and the whole
program over a real pseudo-terminal with its control channel."""

import errno
import json
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import tty
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, HERE)

from ctrlsim import frames  # noqa: E402
from ctrlsim.controller import Controller  # noqa: E402
from ctrlsim.faults import FaultSet, parse_fault  # noqa: E402
from ctrlsim.frames import ACK, EOD, NAK, FrameParser, crc16, frame  # noqa: E402
from ctrlsim.scenario import Scenario, name_record, reply_key, setup_records, status_body, sysinfo_body  # noqa: E402
from ctrlsim.transport import LinePacer  # noqa: E402
from ctrlsim import udp  # noqa: E402

H = bytes.fromhex
LOGIN_1234 = H("5A 05 20 01 02 03 04 20 9D")
SYSINFO = H("5A 01 11 C1 9C")
SETUP = H("5A 01 04 00 53")
NAMES = H("5A 01 0C 01 95")
STATUS = H("5A 01 13 40 5D")
LOGOUT = H("5A 01 21 C1 88")


class CodecTest(unittest.TestCase):
    def test_crc_known_values(self):
        for data, crc in [(b"123456789", 0xBB3D), (H("01 05"), 0x93C1), (b"", 0)]:
            with self.subTest(data=data):
                self.assertEqual(crc16(data), crc)

    def test_frames_built_from_bodies(self):
        cases = [
            (H("05"), ACK), (H("06"), NAK), (H("03"), EOD),
            (H("20 01 02 03 04"), LOGIN_1234),
            (H("0F 01 00 00 05"), H("5A 05 0F 01 00 00 05 95 AB")),
            (H("15 07 07"), H("5A 03 15 07 07 52 72")),
            (H("11"), SYSINFO), (H("13"), STATUS), (H("04"), SETUP), (H("0C"), NAMES),
            (H("0D"), H("5A 01 0D C0 55")), (H("22"), H("5A 01 22 81 89")),
            (H("24"), H("5A 01 24 01 8B")), (H("21"), LOGOUT),
        ]
        for body, fr in cases:
            with self.subTest(body=body.hex()):
                self.assertEqual(frame(body), fr)
                self.assertTrue(frames.is_valid(fr))
                self.assertEqual(frames.body_of(fr), body)

    def test_invalid_frames(self):
        for fr in [H("5A 01 05 C1 92"), H("5A 00 C0 00"), H("5B 01 05 C1 93"), H("5A 02 05 C1 93"),
                   frames.with_bad_crc(ACK), b""]:
            with self.subTest(fr=fr.hex()):
                self.assertFalse(frames.is_valid(fr))

    def test_body_length_limits(self):
        self.assertEqual(len(frame(bytes(255))), 259)
        for n in (0, 256):
            with self.assertRaises(ValueError):
                frame(bytes(n))

    def test_parse_hex_spellings(self):
        for text in ["5A 01 05 C1 93", "5a0105c193", "0x5A 0x01 0x05 0xC1 0x93", "5A:01:05:C1:93"]:
            self.assertEqual(frames.parse_hex(text), ACK)
        with self.assertRaises(ValueError):
            frames.parse_hex("5A0")


class ParserTest(unittest.TestCase):
    def run_parser(self, chunks, expire=False):
        p = FrameParser()
        out = []
        for c in chunks:
            out += p.feed(c)
        if expire:
            out += p.expire()
        return out, p.pending()

    def test_stream_cases(self):
        big = frame(bytes([0x0A]) + bytes(range(200)))
        cases = [
            ("one frame", [ACK], [("frame", ACK)]),
            ("two frames in one chunk", [ACK + SYSINFO], [("frame", ACK), ("frame", SYSINFO)]),
            ("junk before", [H("00 FF") + ACK], [("junk", H("00 FF")), ("frame", ACK)]),
            ("junk holding start bytes", [H("5A 5A 00") + ACK], [("junk", H("5A 5A 00")), ("frame", ACK)]),
            ("bad crc then good", [frames.with_bad_crc(NAK) + ACK],
             [("junk", frames.with_bad_crc(NAK)), ("frame", ACK)]),
            ("zero length", [H("5A 00") + ACK], [("junk", H("5A 00")), ("frame", ACK)]),
            ("junk after", [ACK + H("13 11")], [("frame", ACK), ("junk", H("13 11"))]),
            ("long frame", [big], [("frame", big)]),
            # A stray start byte whose length would swallow the real frame.
            ("start byte with long length", [H("5A F0") + SYSINFO], [("junk", H("5A F0")), ("frame", SYSINFO)]),
        ]
        for name, chunks, want in cases:
            with self.subTest(name):
                got, pending = self.run_parser(chunks)
                self.assertEqual(got, want)
                self.assertEqual(pending, 0)

    def test_every_split_point(self):
        stream = H("00") + LOGIN_1234 + SYSINFO
        for cut in range(len(stream) + 1):
            with self.subTest(cut=cut):
                got, pending = self.run_parser([stream[:cut], stream[cut:]])
                self.assertEqual([f for f in got if f[0] == "frame"], [("frame", LOGIN_1234), ("frame", SYSINFO)])
                self.assertEqual(pending, 0)

    def test_byte_by_byte(self):
        stream = LOGIN_1234 + H("77") + ACK
        got, _ = self.run_parser([bytes([b]) for b in stream])
        self.assertEqual(got, [("frame", LOGIN_1234), ("junk", H("77")), ("frame", ACK)])

    def test_incomplete_frame_waits_then_expires(self):
        got, pending = self.run_parser([SYSINFO[:3]])
        self.assertEqual((got, pending), ([], 3))
        got, pending = self.run_parser([H("5A 09 11")], expire=True)
        self.assertEqual(got, [("junk", H("5A 09 11"))])
        self.assertEqual(pending, 0)


class EncodingTest(unittest.TestCase):
    def test_name_records(self):
        cases = [
            # (name, length byte, number bytes)
            ({"type": 2, "number": 5, "text": "Porch"}, 16, H("05")),
            ({"type": 2, "number": 300, "text": "Garage"}, 17, H("01 2C")),
            ({"type": 1, "number": 7, "text": "Front Door"}, 19, H("07")),
            ({"type": 7, "number": 256, "text": "Msg"}, 20, H("01 00")),
            ({"type": 3, "number": 9, "text": "B", "wide": True}, 17, H("00 09")),
        ]
        for name, n, num in cases:
            with self.subTest(name=name):
                fr = name_record(name)
                self.assertTrue(frames.is_valid(fr))
                self.assertEqual(fr[1], n)
                self.assertEqual(fr[2], 0x0B)
                self.assertEqual(fr[3], name["type"])
                self.assertEqual(fr[4:4 + len(num)], num)
                text = fr[4 + len(num):-2]
                self.assertEqual(len(text), 16 if name["type"] in (1, 7) else 13)
                self.assertEqual(text.split(b"\0")[0].decode(), name["text"])

    def test_name_filling_the_field_has_no_terminator(self):
        fr = name_record([2, 1, "ABCDEFGHIJKLMNOP"])
        self.assertEqual(fr[5:-2], b"ABCDEFGHIJKLM")

    def test_setup_blocks_rebuild_the_image(self):
        image = bytes((i * 7) & 0xFF for i in range(300))
        sc = Scenario({"setup": {"hex": image.hex(), "block_size": 128}})
        blocks = setup_records(sc)
        self.assertEqual([b[1] - 3 for b in blocks], [128, 128, 44])
        self.assertEqual([b[3:5] for b in blocks], [H("00 00"), H("00 80"), H("01 00")])
        self.assertEqual(b"".join(b[5:-2] for b in blocks), image)
        self.assertTrue(all(frames.is_valid(b) for b in blocks))

    def test_setup_size_fill_and_set(self):
        sc = Scenario({"setup": {"size": 10, "fill": 0xEE, "set": {"2": 1, "0x08": "AA BB CC"}}})
        self.assertEqual(sc.setup_image, H("EE EE 01 EE EE EE EE EE AA BB CC"))

    def test_sysinfo_reply(self):
        for rev, byte in [(1, 0x01), (-1, 0xFF), (0, 0x00)]:
            sc = Scenario({"model": 16, "firmware": {"major": 2, "minor": 16, "revision": rev}, "phone": "555"})
            self.assertEqual(sysinfo_body(sc), bytes([0x12, 16, 2, 16, byte]) + b"555\0")

    def test_status_reply_layout(self):
        base = {"status": {"year": 2081, "month": 2, "day": 3, "weekday": 7, "hour": 4, "minute": 5,
                           "second": 6, "dst": 0, "sunrise": "06:07", "sunset": [18, 19], "battery": 200}}
        for model, cls, n in [(2, 0, 0x11), (4, 1, 0x1F), (9, 3, 0x10), (16, 5, 0x27), (37, 10, 0x20), (30, 7, 0x11)]:
            with self.subTest(model=model):
                sc = Scenario(dict(base, model=model))
                self.assertEqual(sc.model_class(), cls)
                body = status_body(sc)
                self.assertEqual(len(body), n)
                self.assertEqual(body[:15], H("14 01 51 02 03 07 04 05 06 00 06 07 12 13 C8"))
        sc = Scenario({"model": 4, "status": {"year": 1982, "areas": [1, 2], "expansions": ["A1 A2", [0xB1, 0xB2]]}})
        fr = frame(status_body(sc))
        self.assertEqual(fr[4], 82)
        self.assertEqual(fr[17:19], H("01 02"))          # areas from d14
        self.assertEqual(fr[17 + 8:17 + 12], H("A1 A2 B1 B2"))   # expansions at frame byte 17 + 8
        # Model class 10: eight areas' modes from d14, the expansions after them.
        sc = Scenario({"model": 37, "status": {"areas": [3, 0, 3, 0, 3, 0, 1, 2], "expansions": ["01 D2", "01 C6"]}})
        fr = frame(status_body(sc))
        self.assertEqual(fr[1], 0x20)
        self.assertEqual(fr[17:25], H("03 00 03 00 03 00 01 02"))
        self.assertEqual(fr[25:29], H("01 D2 01 C6"))

    def test_reply_keys(self):
        self.assertEqual(reply_key("5A 03 15 07 07 52 72"), "15 07 07")
        self.assertEqual(reply_key("150707"), "15 07 07")
        self.assertEqual(reply_key("15 *"), "15 *")

    def test_bad_scenarios_are_refused(self):
        for data in [{"modle": 3}, {"setup": {"blocksize": 3}}, {"status": {"yeer": 1}},
                     {"firmware": {"revision": 300}}, {"faults": ["explode"]}, {"replies": {"15": {"foo": 1}}},
                     {"names": [[1, 2]]}, {"setup": {"block_size": 253}}, {"pace_baud": -1}]:
            with self.subTest(data=data):
                with self.assertRaises(ValueError):
                    Scenario(data)


class PacerTest(unittest.TestCase):
    """The paced line's schedule, on a clock of our own: 10 000 baud is 1 ms a byte."""

    def test_release_schedule(self):
        ms = 0.001
        cases = [
            # (name, steps: ("add", time, bytes) or ("take", time, bytes expected out))
            ("a byte is out once its ten bits are",
             [("add", 0, b"abc"), ("take", 0.5 * ms, b""), ("take", 1 * ms, b"a"), ("take", 2.9 * ms, b"b"),
              ("take", 3 * ms, b"c")]),
            ("a late take releases what is due and keeps the schedule of the rest",
             [("add", 0, b"abcde"), ("take", 3.5 * ms, b"abc"), ("take", 4 * ms, b"d"), ("take", 5 * ms, b"e")]),
            ("a write while the line is busy queues behind it",
             [("add", 0, b"ab"), ("add", 1.5 * ms, b"cd"), ("take", 3 * ms, b"abc"), ("take", 4 * ms, b"d")]),
            ("a write after the line fell idle starts afresh",
             [("add", 0, b"a"), ("take", 1 * ms, b"a"), ("add", 10 * ms, b"bc"), ("take", 10.9 * ms, b""),
              ("take", 11 * ms, b"b"), ("take", 12 * ms, b"c")]),
        ]
        for name, steps in cases:
            with self.subTest(name):
                p = LinePacer()
                for what, at, data in steps:
                    if what == "add":
                        p.add(data, at, 10000)
                    else:
                        self.assertEqual(p.take(at), data, "at %.1f ms" % (at / ms))
                self.assertTrue(p.idle())

    def test_next_due_is_absolute(self):
        p = LinePacer()
        p.add(b"abcd", 1.0, 10000)
        p.take(1.0025)       # a late tick: two bytes out
        self.assertAlmostEqual(p.next_due(), 1.003)


def ctl(data=None):
    sc = Scenario(data or {})
    notes = []
    c = Controller(sc, notes.append)
    c.notes = notes
    return c


def ask(c, fr):
    r = c.handle(fr)
    return None if r is None else r.data


class ControllerTest(unittest.TestCase):
    def test_probe_and_login(self):
        cases = [
            # (scenario, frames sent, replies expected)
            ({}, [ACK, LOGIN_1234, ACK], [NAK, ACK, ACK]),
            ({"session_open": True}, [ACK], [ACK]),
            ({"access_code": "5937"}, [LOGIN_1234, ACK], [NAK, NAK]),
            ({"access_code": "123"}, [frame(H("20 01 02 03"))], [NAK]),
            ({}, [SYSINFO], [NAK]),                                   # no session yet
            ({}, [LOGIN_1234, LOGOUT, ACK, SYSINFO], [ACK, ACK, NAK, NAK]),
        ]
        for data, sent, want in cases:
            with self.subTest(data=data, sent=[s.hex() for s in sent]):
                c = ctl(data)
                self.assertEqual([ask(c, s) for s in sent], want)

    def test_without_required_login(self):
        c = ctl({"require_login": False, "model": 37})
        self.assertEqual(ask(c, SYSINFO)[2:4], H("12 25"))

    def test_setup_download(self):
        c = ctl({"session_open": True, "setup": {"hex": "00" * 130, "block_size": 100}})
        got = [ask(c, SETUP), ask(c, ACK), ask(c, ACK)]
        self.assertEqual([g[1] for g in got[:2]], [103, 33])
        self.assertEqual(got[2], EOD)
        self.assertEqual(ask(c, ACK), ACK)     # after the download an ACK is a probe again

    def test_empty_downloads_end_at_once(self):
        c = ctl({"session_open": True, "setup": "", "names_end": "nak"})
        self.assertEqual(ask(c, SETUP), EOD)
        self.assertEqual(ask(c, NAMES), NAK)

    def test_names_download_and_abandon(self):
        c = ctl({"session_open": True, "names": [[1, 1, "Door"], [2, 2, "Lamp"]]})
        self.assertEqual(ask(c, NAMES), name_record([1, 1, "Door"]))
        self.assertEqual(ask(c, STATUS)[2], 0x14)      # another request ends the download
        self.assertEqual(ask(c, ACK), ACK)

    def test_name_upload_changes_later_download(self):
        c = ctl({"session_open": True, "names": [[2, 2, "Lamp"]]})
        upload = name_record([2, 2, "Desk"])
        self.assertEqual(ask(c, upload), ACK)
        self.assertEqual(c.uploaded_names, [(2, 2, "Desk")])
        self.assertEqual(ask(c, NAMES), upload)

    def test_raised_system_events_are_reported_once_oldest_first(self):
        c = ctl({"session_open": True})
        sysevents = frame(H("22"))
        self.assertEqual(ask(c, sysevents), frame(H("23")))
        c.raise_event(0x0405)
        c.raise_event(0x8123)
        self.assertEqual(ask(c, sysevents), frame(H("23 04 05 81 23")))
        self.assertEqual(ask(c, sysevents), frame(H("23")))
        for w in range(130):
            c.raise_event(w)
        self.assertEqual(len(ask(c, sysevents)), 4 + 1 + 2 * 127)
        self.assertEqual(ask(c, sysevents), frame(H("23 00 7F 00 80 00 81")))

    def test_security_log_newest_first_until_end_of_data(self):
        c = ctl({"session_open": True})
        log = frame(H("0D"))
        self.assertEqual(ask(c, log), EOD)
        older, newer = H("00 00 01 03 05 0E 1E 30 02 00 01 00"), H("00 00 01 03 05 0E 1F 83 00 00 00 00")
        c.log_record(older)
        c.log_record(newer)
        self.assertEqual([ask(c, log), ask(c, ACK), ask(c, ACK)], [frame(newer), frame(older), EOD])
        self.assertEqual(ask(c, log), frame(newer))
        self.assertEqual(ask(c, STATUS)[2], 0x14)  # a client that stops asking ends the download

    def test_endless_security_log(self):
        for mode, step in ((True, 1), ("backward", -1)):
            c = ctl({"session_open": True, "endless_log": mode})
            replies = [ask(c, frame(H("0D")))] + [ask(c, ACK) for _ in range(300)]
            self.assertTrue(all(r[1] == 12 and r[9] == 131 for r in replies))
            self.assertEqual(len(set(replies)), len(replies))  # every record a new one
            # month, day, hour, minute: a minute later (or earlier) each
            times = [((r[5] - 1) * 28 + r[6] - 1) * 1440 + r[7] * 60 + r[8] for r in replies]
            self.assertEqual([b - a for a, b in zip(times, times[1:])], [step] * 300)
            self.assertEqual(ask(c, STATUS)[2], 0x14)

    def test_canned_replies(self):
        c = ctl({"session_open": True, "replies": {
            "15 07 07": "16 01 02",
            "17 *": "18 00",
            "17 01 *": "18 01",
            "19 01 01": ["1A 01", "1A 02"],
            "1E 01 01": "silence",
            "31 01 01": {"raw": "5A 00"},
            "33 01": {"records": ["34 41", "34 42"], "end": "ack"},
            "11": "12 05 01 02 03",
        }})
        self.assertEqual(ask(c, frame(H("15 07 07"))), frame(H("16 01 02")))
        self.assertEqual(ask(c, frame(H("15 07 08"))), NAK)              # no canned reply: default
        self.assertEqual(ask(c, frame(H("17 02 02"))), frame(H("18 00")))
        self.assertEqual(ask(c, frame(H("17 01 01"))), frame(H("18 01")))  # longest prefix wins
        self.assertEqual([ask(c, frame(H("19 01 01"))) for _ in range(3)],
                         [frame(H("1A 01")), frame(H("1A 02")), frame(H("1A 02"))])
        self.assertIsNone(ask(c, frame(H("1E 01 01"))))
        self.assertEqual(ask(c, frame(H("31 01 01"))), H("5A 00"))
        self.assertEqual([ask(c, frame(H("33 01"))), ask(c, ACK), ask(c, ACK)],
                         [frame(H("34 41")), frame(H("34 42")), ACK])
        self.assertEqual(ask(c, SYSINFO), frame(H("12 05 01 02 03")))    # overrides the built-in

    def test_commands(self):
        c = ctl({"session_open": True, "commands": {"nak": ["0D", "01 00 00 05"]}})
        cases = [("0F 01 00 00 05", NAK), ("0F 01 00 00 06", ACK), ("0F 0D 0A 64 03", NAK), ("0F 01 00", NAK)]
        for body, want in cases:
            with self.subTest(body=body):
                self.assertEqual(ask(c, frame(H(body))), want)
        self.assertEqual(c.commands[1], (0x01, 0x00, 0x0006))
        c = ctl({"session_open": True, "commands": {"default": "nak"}})
        self.assertEqual(ask(c, frame(H("0F 01 00 00 06"))), NAK)

    def test_set_time_logout_and_polls(self):
        c = ctl({"session_open": True, "model": 9})
        self.assertEqual(ask(c, frame(H("10 18 06 0F 06 0C 1E 01"))), ACK)
        self.assertEqual(c.set_times, [H("18 06 0F 06 0C 1E 01")])
        self.assertEqual(ask(c, H("5A 01 0D C0 55")), EOD)
        self.assertEqual(ask(c, H("5A 01 22 81 89"))[1], 1)
        self.assertEqual(ask(c, H("5A 01 24 01 8B"))[:3], H("5A 06 25"))
        self.assertEqual(ask(c, LOGOUT), ACK)
        self.assertFalse(c.sc.session_open)

    def test_audio_system(self):
        c = ctl({"session_open": True, "audio": {
            "zones": {"1": {"power": 1, "source": 2, "volume": 30, "mute": 0}, "3": {}},
            "sources": {"1": [[0, "Tune/Band"], [1, "Tune"]], "2": []}}})
        # Zone status: type 0x32, power, source, volume, mute; an unknown zone or a range is refused.
        self.assertEqual(ask(c, H("5A 03 31 01 01 91 DB")), frame(H("32 01 02 1E 00")))
        self.assertEqual(ask(c, frame(H("31 02 02"))), NAK)
        self.assertEqual(ask(c, frame(H("31 01 03"))), NAK)
        # Metadata: one record per ACK (type 0x34, field, text, NUL), then end of data.
        self.assertEqual([ask(c, H("5A 02 33 01 74 F0")), ask(c, ACK), ask(c, ACK)],
                         [frame(H("34 00") + b"Tune/Band\0"), frame(H("34 01") + b"Tune\0"), EOD])
        self.assertEqual(ask(c, frame(H("33 02"))), EOD)
        self.assertEqual(ask(c, frame(H("33 05"))), NAK)
        # Commands change the zones: parameter 2 of 0 is every zone.
        cases = [
            ("0F 70 03 00 03", ACK, 3, {"mute": 1}),
            ("0F 70 01 00 00", ACK, 3, {"power": 1}),
            ("0F 71 64 00 01", ACK, 1, {"volume": 100}),
            ("0F 72 04 00 01", ACK, 1, {"source": 4}),
            ("0F 70 07 00 01", NAK, 1, {"power": 1, "mute": 0}),   # neither power nor mute
            ("0F 71 10 00 09", NAK, 1, {"volume": 100}),          # no zone 9
        ]
        for body, want, zone, fields in cases:
            with self.subTest(body=body):
                self.assertEqual(ask(c, frame(H(body))), want)
                for k, v in fields.items():
                    self.assertEqual(c.sc.audio.zones[zone][k], v)
        self.assertEqual(ask(c, frame(H("0F 73 0F 00 03"))), ACK)
        self.assertIn("audio_key=3 15", c.state())
        # A patch changes one field of a zone and leaves the others.
        c.sc.apply({"audio": {"zones": {"1": {"volume": 7}}}})
        self.assertEqual(ask(c, frame(H("31 01 01"))), frame(H("32 01 04 07 00")))
        for bad in [{"audio": {"zones": {"1": {"bass": 1}}}}, {"audio": {"sources": {"1": [[0]]}}},
                    {"audio": {"rooms": {}}}]:
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                Scenario(bad)


class FaultTest(unittest.TestCase):
    def test_parse(self):
        cases = [
            ("silence 1", ("silence", None, 1, None)),
            ("silence 0x11", ("silence", 0x11, None, None)),
            ("nak 0x11 2", ("nak", 0x11, 2, None)),
            ("late type=0x13 count=1 delay=4", ("late", 0x13, 1, None)),
            ("badcrc match=1507", ("badcrc", None, None, H("15 07"))),
            ("split any 3 at=2", ("split", None, 3, None)),
        ]
        for text, (kind, mtype, count, match) in cases:
            with self.subTest(text=text):
                f = parse_fault(text)
                self.assertEqual((f.kind, f.mtype, f.count, f.match), (kind, mtype, count, match))
        self.assertEqual(parse_fault("late delay=4").opts["delay"], 4.0)
        self.assertEqual(parse_fault("garbage bytes=00FF5A").opts["bytes"], H("00 FF 5A"))
        for bad in ["", "boom", "split colour=red", "silence 0", "split at=0", "late delay=-1"]:
            with self.subTest(bad=bad):
                with self.assertRaises(ValueError):
                    parse_fault(bad)

    def test_counts_and_targets(self):
        fs = FaultSet([parse_fault("silence 2"), parse_fault("nak 0x11")])
        hits = [sorted(fs.take(b)) for b in (H("11"), H("13"), H("11"), H("11"))]
        self.assertEqual(hits, [["silence"], ["silence"], ["nak"], ["nak"]])
        self.assertEqual(fs.describe(), ["nak type=0x11 count=forever"])

    def test_silence_does_not_use_up_other_faults(self):
        fs = FaultSet([parse_fault("silence 1"), parse_fault("badcrc 1")])
        self.assertEqual(list(fs.take(H("11"))), ["silence"])
        self.assertEqual(list(fs.take(H("11"))), ["badcrc"])
        self.assertEqual(fs.take(H("11")), {})

    def test_shaped_replies(self):
        c = ctl({"session_open": True, "faults": [
            "nak 0x13 1", "badcrc 0x11 1", "garbage 0x05 1 bytes=00FF", "split 0x0C 1 at=2 delay=0.5",
            "cut 0x21 1 at=4", "late 0x24 1 delay=4", "stale 0x22 1"]})
        r = c.handle(STATUS)
        self.assertEqual(r.data, NAK)
        r = c.handle(SYSINFO)
        self.assertFalse(frames.is_valid(r.data))
        self.assertEqual(r.data[:-2], frame(sysinfo_body(c.sc))[:-2])
        r = c.handle(ACK)
        self.assertEqual((r.data, r.garbage), (ACK, H("00 FF")))
        r = c.handle(NAMES)
        self.assertEqual((r.data, r.split_at, r.split_delay), (EOD, 2, 0.5))
        r = c.handle(LOGOUT)
        self.assertEqual(r.cut_at, 4)
        c.sc.session_open = True
        r = c.handle(H("5A 01 24 01 8B"))
        self.assertEqual(r.delay, 4.0)
        r = c.handle(H("5A 01 22 81 89"))
        self.assertTrue(r.hold)
        r = c.handle(STATUS)
        self.assertEqual((r.data[2], r.garbage, r.split_at, r.cut_at, r.delay, r.hold), (0x14, b"", None, None, 0.0, False))

    def test_nak_fault_does_not_run_the_request(self):
        c = ctl({"faults": ["nak 0x20 1"]})
        self.assertEqual(ask(c, LOGIN_1234), NAK)
        self.assertFalse(c.sc.session_open)
        self.assertEqual(ask(c, LOGIN_1234), ACK)


class Running:
    """The simulator as a separate program on a real pty, as the service sees it."""

    def __init__(self, scenario=None, extra=()):
        self.dir = tempfile.TemporaryDirectory()
        d = self.dir.name
        self.link = os.path.join(d, "com7")
        self.log = os.path.join(d, "sim.log")
        self.ready = os.path.join(d, "ready")
        args = [sys.executable, os.path.join(HERE, "sim.py"), "--link", self.link, "--log", self.log,
                "--ready-file", self.ready]
        if scenario is not None:
            path = os.path.join(d, "scenario.json")
            with open(path, "w") as f:
                json.dump(scenario, f)
            args += ["--scenario", path]
        self.proc = subprocess.Popen(args + list(extra), stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not os.path.exists(self.ready):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("simulator did not come up")
            time.sleep(0.02)
        with open(self.ready) as f:
            self.info = dict(line.strip().split("=", 1) for line in f if "=" in line)
        self.fd = os.open(self.link, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        self.parser = FrameParser()
        self.frames = []
        self.sock = socket.create_connection(("127.0.0.1", int(self.info["control_port"])))
        self.ctl = self.sock.makefile("rw", encoding="utf-8")

    def command(self, line):
        self.ctl.write(line + "\n")
        self.ctl.flush()
        out = []
        while True:
            l = self.ctl.readline()
            if not l:
                raise RuntimeError("control channel closed")
            l = l.rstrip("\n")
            if l == "OK":
                return out
            if l.startswith("ERR"):
                raise RuntimeError(l)
            out.append(l)

    def send(self, data):
        os.write(self.fd, data)

    def read_frame(self, limit=10.0):
        """The next frame from the line; the limit only keeps a broken run from hanging."""
        deadline = time.monotonic() + limit
        while not self.frames:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise TimeoutError("no frame")
            for what, data in self.parser.feed(os.read(self.fd, 4096)):
                self.frames.append((what, data))
        return self.frames.pop(0)

    def exchange(self, data):
        self.send(data)
        what, fr = self.read_frame()
        if what != "frame":
            raise AssertionError("junk instead of a frame: %s" % frames.hexs(fr))
        return fr

    def close(self):
        try:
            os.close(self.fd)
        except OSError:
            pass
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(20)
        self.sock.close()
        self.dir.cleanup()


class ProgramTest(unittest.TestCase):
    def start(self, scenario=None, extra=()):
        sim = Running(scenario, extra)
        self.addCleanup(sim.close)
        return sim

    def log_lines(self, sim):
        with open(sim.log) as f:
            return [l.rstrip("\n") for l in f]

    def test_session_over_the_pty(self):
        sim = self.start({"model": 16, "firmware": {"major": 2, "minor": 16, "revision": -1}})
        self.assertTrue(os.path.islink(sim.link))
        self.assertEqual(os.path.realpath(sim.link), sim.info["pty"])
        self.assertEqual(sim.exchange(ACK), NAK)
        self.assertEqual(sim.exchange(LOGIN_1234), ACK)
        self.assertEqual(sim.exchange(SYSINFO)[3:7], H("10 02 10 FF"))
        lines = self.log_lines(sim)
        self.assertTrue(any(" RX 5A 05 20 01 02 03 04 20 9D" in l for l in lines))
        self.assertEqual(sim.command("count RX 5A 05 20"), ["1"])
        self.assertEqual(sim.command("count TX 5A 01 06"), ["1"])
        self.assertIn("session=open", sim.command("state"))

    def test_bytes_a_terminal_would_translate_pass_unchanged(self):
        odd_bytes = "0A 0D 11 13 03 1A 1C 7F FF 00 04 15 5A"
        sim = self.start({"session_open": True, "replies": {"15 0A 0D": "16 " + odd_bytes}})
        self.assertEqual(sim.exchange(frame(H("15 0A 0D"))), frame(H("16 " + odd_bytes)))

    def test_queued_events_answer_the_wall_clock(self):
        sim = self.start({"session_open": True})
        before = time.time()
        answer = sim.command("event 0405")
        self.assertTrue(answer[0].startswith("queued="))
        self.assertTrue(before - 1 <= float(answer[0][7:]) <= time.time() + 1)
        self.assertEqual(sim.exchange(frame(H("22"))), frame(H("23 04 05")))
        sim.command("log-record 00 00 01 03 05 0E 1E 30 02 00 01 00")
        self.assertEqual(sim.exchange(frame(H("0D"))), frame(H("00 00 01 03 05 0E 1E 30 02 00 01 00")))
        self.assertTrue(any("NOTE queued system event 0405" in l for l in self.log_lines(sim)))
        # Several at once, oldest first: the last is the newest.
        sim.command("log-record 00 00 01 03 05 0E 1F 83 01 00 00 00, 00 00 01 03 05 0E 20 83 02 00 00 00")
        self.assertEqual(sim.exchange(frame(H("0D"))), frame(H("00 00 01 03 05 0E 20 83 02 00 00 00")))
        self.assertEqual(sim.exchange(ACK), frame(H("00 00 01 03 05 0E 1F 83 01 00 00 00")))
        self.assertEqual(sim.exchange(ACK), frame(H("00 00 01 03 05 0E 1E 30 02 00 01 00")))

    def test_junk_before_a_request(self):
        sim = self.start({"session_open": True})
        self.assertEqual(sim.exchange(H("00 5A 13 FF") + ACK), ACK)
        self.assertEqual(sim.command("count RX-JUNK"), ["1"])

    def test_run_time_faults(self):
        sim = self.start({"session_open": True})
        sim.command("fault garbage 0x05 1 bytes=00")
        sim.send(ACK)
        self.assertEqual(sim.read_frame(), ("junk", H("00")))
        self.assertEqual(sim.read_frame(), ("frame", ACK))

        sim.command("fault split 0x11 1 at=3 delay=0.2")
        self.assertEqual(sim.exchange(SYSINFO)[2], 0x12)

        sim.command("fault badcrc 0x05 1")
        sim.send(ACK)
        what, data = sim.read_frame()
        self.assertEqual((what, data), ("junk", frames.with_bad_crc(ACK)))

        # A held reply reaches the client in front of the next one.
        sim.command("fault stale 0x05 1")
        sim.send(ACK)
        self.assertEqual(sim.exchange(SYSINFO), ACK)
        self.assertEqual(sim.read_frame()[1][2], 0x12)

        # A late reply comes after the answer to a later request.
        sim.command("fault late 0x13 1 delay=0.5")
        sim.send(STATUS)
        self.assertEqual(sim.exchange(ACK), ACK)
        self.assertEqual(sim.read_frame()[1][2], 0x14)

        sim.command("fault silence 0x11 1")
        sim.send(SYSINFO)
        self.assertEqual(sim.exchange(ACK), ACK)
        self.assertIn("NOTE silence", sim.command("log")[-3])

    def test_control_commands(self):
        sim = self.start()
        sim.command("set session open")
        sim.command("set model 37")
        sim.command("set revision -2")
        sim.command("set status.hour 23")
        sim.command("reply 15 01 01 = 16 AA")
        sim.command('patch {"phone": "42"}')
        self.assertEqual(sim.exchange(SYSINFO), frame(H("12 25 03 00 FE") + b"42\0"))
        self.assertEqual(sim.exchange(STATUS)[8], 23)
        self.assertEqual(sim.exchange(frame(H("15 01 01"))), frame(H("16 AA")))
        sim.command("reply 15 01 01 = remove")
        self.assertEqual(sim.exchange(frame(H("15 01 01"))), NAK)
        sim.command("fault nak 0x11")
        self.assertEqual(sim.command("faults"), ["nak type=0x11 count=forever"])
        self.assertEqual(sim.exchange(SYSINFO), NAK)
        sim.command("fault clear")
        self.assertEqual(sim.command("faults"), [])
        sim.command('patch {"faults": ["nak 0x13 1"]}')
        self.assertEqual(sim.exchange(STATUS), NAK)
        self.assertEqual(sim.exchange(STATUS)[2], 0x14)
        n = int(sim.command("count")[0])
        self.assertEqual(len(sim.command("log %d" % (n - 2))), 2)
        sim.command("clear-log")
        self.assertEqual(self.log_lines(sim), [])
        with self.assertRaises(RuntimeError):
            sim.command("set colour blue")
        with self.assertRaises(RuntimeError):
            sim.command("wait RX 5A 05 20 timeout=0.1")
        for bad in ["fault", "patch {", "log x", "reply 15 = {\"foo\": 1}", "load /nonexistent.json", "frobnicate"]:
            with self.assertRaises(RuntimeError, msg=bad):
                sim.command(bad)
        self.assertEqual(sim.command("ping"), [])

    def test_paced_replies_take_the_line_time(self):
        # A reply of 105 bytes; two of them back to back share the line.
        canned = {"session_open": True, "replies": {"15 01 01": "16 " + "A5 " * 100}}
        request = frame(H("15 01 01"))
        reply = frame(H("16" + "A5" * 100))
        cases = [
            # (how pacing is switched on, scenario, extra arguments, control command, baud)
            ("command line", canned, ["--pace-baud", "9600"], None, 9600),
            ("scenario", dict(canned, pace_baud=19200), [], None, 19200),
            ("control channel", canned, [], "set pace-baud 4800", 4800),
        ]
        for how, scenario, extra, command, baud in cases:
            with self.subTest(how):
                sim = self.start(scenario, extra)
                if command:
                    sim.command(command)
                self.assertIn("pace_baud=%d" % baud, sim.command("state"))
                for count in (1, 2):
                    started = time.monotonic()
                    sim.send(request * count)
                    got = [sim.read_frame() for _ in range(count)]
                    elapsed = time.monotonic() - started
                    self.assertEqual(got, [("frame", reply)] * count)
                    self.assertGreaterEqual(elapsed, count * len(reply) * 10.0 / baud,
                                            "%d replies of %d bytes at %d baud" % (count, len(reply), baud))
                sim.command("set pace-baud 0")
                self.assertIn("pace_baud=0", sim.command("state"))
                self.assertEqual(sim.exchange(request), reply)

    def test_wait_answers_when_the_frame_arrives(self):
        sim = self.start({"session_open": True})
        sim.ctl.write("wait RX 5A 01 11\n")
        sim.ctl.flush()
        sim.send(SYSINFO)
        line = sim.ctl.readline()
        self.assertIn("RX 5A 01 11 C1 9C", line)
        self.assertEqual(sim.ctl.readline().strip(), "OK")

    def test_quit_and_sigterm_clean_up(self):
        for how in ("quit", "term"):
            with self.subTest(how=how):
                sim = Running()
                try:
                    if how == "quit":
                        sim.command("quit")
                    else:
                        sim.proc.send_signal(signal.SIGTERM)
                    self.assertEqual(sim.proc.wait(20), 0)
                    self.assertFalse(os.path.lexists(sim.link))
                    self.assertFalse(os.path.exists(sim.ready))
                finally:
                    sim.close()

    def test_line_survives_the_client_reopening_it(self):
        sim = self.start({"session_open": True})
        os.close(sim.fd)
        sim.fd = os.open(sim.link, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(sim.fd)
        self.assertEqual(sim.exchange(ACK), ACK)

    def test_hangup_drops_the_line_and_a_new_one_takes_its_place(self):
        sim = self.start({"session_open": True})
        first = os.path.realpath(sim.link)
        sim.command("fault hangup 0x11 1")
        sim.send(SYSINFO)
        # The client's end reads nothing more: end of file, or EIO, once the other end has gone.
        self.assertTrue(select.select([sim.fd], [], [], 10.0)[0], "the dropped line never woke its reader")
        try:
            self.assertEqual(os.read(sim.fd, 4096), b"")
        except OSError as e:
            self.assertEqual(e.errno, errno.EIO)
        self.assertIn("NOTE hangup", sim.command("log")[-1])
        self.assertNotEqual(os.path.realpath(sim.link), first)
        os.close(sim.fd)
        sim.fd = os.open(sim.link, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(sim.fd)
        self.assertEqual(sim.exchange(SYSINFO)[2], 0x12)

    def test_a_killed_simulators_link_leads_nowhere(self):
        # Killed outright, a simulator leaves its link behind; the kernel gives its pty's number
        # to the next pty made, and the link must not lead a client still opening it there.
        first = self.start({"session_open": True})
        link, pty = first.link, first.info["pty"]
        os.close(first.fd)
        first.proc.kill()
        first.proc.wait(20)
        self.assertTrue(os.path.islink(link))
        second = self.start({"session_open": True})
        with self.assertRaises(FileNotFoundError, msg="the pty %s, now %s's" % (pty, second.info["pty"])):
            os.close(os.open(link, os.O_RDWR | os.O_NOCTTY))

    def test_bad_scenario_stops_the_program(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "s.json")
            with open(path, "w") as f:
                f.write('{"modle": 1}')
            r = subprocess.run([sys.executable, os.path.join(HERE, "sim.py"), "--scenario", path],
                               capture_output=True, text=True, timeout=20)
            self.assertEqual(r.returncode, 2)
            self.assertIn("modle", r.stderr)

    def test_example_scenarios_load(self):
        folder = os.path.join(HERE, "scenarios")
        for name in sorted(os.listdir(folder)):
            if name.endswith(".json"):
                with self.subTest(name=name):
                    Scenario.load(os.path.join(folder, name))



class UdpRunning(Running):
    """The simulator's network side as a separate program, with a client socket of its own."""

    def __init__(self, scenario=None, extra=()):
        self.dir = tempfile.TemporaryDirectory()
        d = self.dir.name
        self.log = os.path.join(d, "sim.log")
        self.ready = os.path.join(d, "ready")
        args = [sys.executable, os.path.join(HERE, "sim.py"), "--udp", "0", "--log", self.log, "--ready-file", self.ready]
        if scenario is not None:
            args += ["--set", json.dumps(scenario)]
        self.proc = subprocess.Popen(args + list(extra), stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not os.path.exists(self.ready):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("simulator did not come up")
            time.sleep(0.02)
        with open(self.ready) as f:
            self.info = dict(line.strip().split("=", 1) for line in f if "=" in line)
        self.addr = (self.info["address"], int(self.info["udp_port"]))
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.seq = 0
        self.key = None
        self.sock = socket.create_connection(("127.0.0.1", int(self.info["control_port"])))
        self.ctl = self.sock.makefile("rw", encoding="utf-8")
        self.fd = None

    def packet(self, ptype, payload=b""):
        self.seq = 1 if self.seq == 0xFFFF else self.seq + 1
        return udp.header(self.seq, ptype) + payload

    def receive(self, limit=2.0):
        """(datagram, sender), or None when nothing comes within the limit."""
        if not select.select([self.udp], [], [], limit)[0]:
            return None
        return self.udp.recvfrom(65536)

    def open_session(self, private_key=udp.FACTORY_KEY, masked=True, ack_wait=5.0):
        # An answer awaited gets the time a loaded machine may take; a silence awaited, less.
        self.udp.sendto(self.packet(udp.T_NEW_SESSION), self.addr)
        reply, _ = self.receive(max(2.0, ack_wait))
        echo = (reply[6:] + bytes(16))[:16]
        self.key = udp.session_key(private_key, echo[:5])
        body = udp.mask(echo, self.seq + 1) if masked else echo
        self.udp.sendto(self.packet(udp.T_SECURE_SESSION, udp.aes_ecb(self.key, body, True)), self.addr)
        return reply, self.receive(ack_wait)

    def secure(self, fr, masked=True):
        body = udp.pad(fr)
        if masked:
            body = udp.mask(body, self.seq + 1)
        self.udp.sendto(self.packet(udp.T_SECURE_DATA, udp.aes_ecb(self.key, body, True)), self.addr)

    def unwrap(self, datagram):
        payload = datagram[4:]
        whole = payload + bytes(-len(payload) % 16)
        seq = datagram[0] | (datagram[1] << 8)
        return seq, udp.mask(udp.aes_ecb(self.key, whole, False), seq)

    def close(self):
        self.udp.close()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(20)
        self.sock.close()
        self.dir.cleanup()


class UdpTest(unittest.TestCase):
    def start(self, scenario=None):
        sim = UdpRunning(scenario)
        self.addCleanup(sim.close)
        return sim

    def test_crypto_known_answers(self):
        # FIPS-197 appendix C.1.
        self.assertEqual(udp.aes_ecb(H("000102030405060708090A0B0C0D0E0F"), H("00112233445566778899AABBCCDDEEFF"), True),
                         H("69C4E0D86A7B0430D8CDB78070B4C55A"))
        self.assertEqual(udp.session_key(udp.FACTORY_KEY, H("01 02 03 04 FF")),
                         H("3C A7 19 E2 5B 04 D8 6F 91 2E C5 7B B1 4B 09 99"))
        for data, seq, masked in [(bytes(16), 0x1234, H("34 12") + bytes(14)),
                                  (bytes(32), 0x00FF, H("FF 00") + bytes(14) + H("FF 00") + bytes(14))]:
            with self.subTest(seq=seq):
                self.assertEqual(udp.mask(data, seq), masked)
                self.assertEqual(udp.mask(masked, seq), data)

    def test_session_requests_and_terminate(self):
        sim = self.start({"session_id": "A1 B2 C3 D4 E5", "access_code": "1234"})
        reply, ack = sim.open_session()
        self.assertEqual(reply, H("01 00 02 00 00 01 A1 B2 C3 D4 E5"))
        self.assertIsNotNone(ack)
        self.assertEqual(ack[0][:3], H("02 00 04"))
        state = sim.command("state")
        self.assertIn("secure=yes", state)
        self.assertIn("session_key=3C A7 19 E2 5B 04 D8 6F 91 2E C5 DB 01 8B D9 83", state)
        for request, answer in [(LOGIN_1234, ACK), (SYSINFO, None)]:
            sim.secure(request)
            datagram, sender = sim.receive()
            self.assertEqual(sender, sim.addr)
            seq, plain = sim.unwrap(datagram)
            self.assertEqual(seq, sim.seq)
            fr = plain[:plain[1] + 4]
            self.assertTrue(frames.is_valid(fr))
            if answer:
                self.assertEqual(fr, answer)
            self.assertFalse(any(plain[len(fr):]))
        sim.udp.sendto(sim.packet(udp.T_TERMINATE), sim.addr)
        self.assertEqual(sim.receive()[0], udp.header(sim.seq, udp.T_TERMINATE_ACK))
        self.assertIn("secure=no", sim.command("state"))

    def test_wrong_key_or_mask_is_refused(self):
        sim = self.start({"session_id": "01 02 03 04 05"})
        other = bytes(16)
        _, ack = sim.open_session(private_key=other, ack_wait=0.5)
        self.assertIsNone(ack)
        _, ack = sim.open_session(masked=False, ack_wait=0.5)
        self.assertIsNone(ack)
        self.assertIn("secure_refusals=2", sim.command("state"))
        _, ack = sim.open_session()
        self.assertIsNotNone(ack)
        sim.secure(SYSINFO, masked=False)
        self.assertIsNone(sim.receive(0.5))
        self.assertEqual(sim.command("count RX-JUNK"), ["1"])

    def test_datagram_faults(self):
        sim = self.start({"session_id": "01 02 03 04 05", "session_open": True, "require_login": False})
        sim.open_session()

        sim.command("fault foreign 0x11 1")
        sim.secure(SYSINFO)
        first, sender = sim.receive()
        self.assertNotEqual(sender, sim.addr)
        self.assertEqual(sim.unwrap(first)[1][:5], NAK)
        real, sender = sim.receive()
        self.assertEqual(sender, sim.addr)
        self.assertEqual(sim.unwrap(real)[1][2], 0x12)

        sim.command("fault empty 0x11 1")
        sim.secure(SYSINFO)
        self.assertEqual(sim.receive()[0], udp.header(sim.seq, udp.T_SECURE_DATA))

        sim.command("fault resize 0x05 1 at=20")
        sim.secure(ACK)
        resized = sim.receive()[0]
        self.assertEqual(len(resized), 24)
        self.assertEqual(sim.unwrap(resized)[1][:5], ACK)

        sim.command("fault oversize 0x13 1 at=300")
        sim.secure(STATUS)
        self.assertEqual(len(sim.receive()[0]), 300)

        sim.command("fault stale 0x11 1")
        sim.secure(SYSINFO)
        self.assertIsNone(sim.receive(0.3))
        held = sim.seq
        sim.secure(SYSINFO)
        late, _ = sim.receive()
        now, _ = sim.receive()
        self.assertEqual(sim.unwrap(late)[0], held)
        self.assertEqual(sim.unwrap(now)[0], held + 1)

        sim.command("fault stray 0x11 1")
        sim.secure(SYSINFO)
        stray, sender = sim.receive()
        self.assertEqual(sender, sim.addr)
        seq, plain = sim.unwrap(stray)
        self.assertEqual(seq, sim.seq)
        self.assertFalse(frames.is_valid(plain[:plain[1] + 4]))
        real, sender = sim.receive()
        self.assertEqual(sim.unwrap(real)[0], sim.seq)
        self.assertEqual(sim.unwrap(real)[1][2], 0x12)

    def test_dropped_session_answers_nothing_until_a_new_one(self):
        sim = self.start({"session_id": "01 02 03 04 05", "session_open": True, "require_login": False})
        sim.open_session()
        self.assertEqual(sim.command("drop-session"), ["was_open=yes"])
        self.assertIn("secure=no", sim.command("state"))
        sim.secure(SYSINFO)
        self.assertIsNone(sim.receive(0.5))
        _, ack = sim.open_session()
        self.assertIsNotNone(ack)
        sim.secure(SYSINFO)
        self.assertEqual(sim.unwrap(sim.receive()[0])[1][2], 0x12)

    def test_session_answers_wait_the_session_delay(self):
        # A delay long enough that a loaded machine's own slowness cannot pass for it, or hide it.
        sim = self.start({"session_delay": 2.0})
        start = time.monotonic()
        reply, ack = sim.open_session(ack_wait=10.0)
        self.assertEqual(reply[2], udp.T_NEW_SESSION_REPLY)
        self.assertIsNotNone(ack)
        self.assertGreaterEqual(time.monotonic() - start, 4.0)
        sim.secure(SYSINFO)
        self.assertIsNotNone(sim.receive(1.5), "secure data is answered at once")

    def answer(self, sim, fr, wait=5.0):
        """The frame that answers `fr` in the open session, or None when none comes within `wait`."""
        sim.secure(fr)
        got = sim.receive(wait)
        if got is None:
            return None
        plain = sim.unwrap(got[0])[1]
        return plain[:plain[1] + 4]

    def test_a_login_lasts_as_long_as_its_session(self):
        # How the first session ends; with login_per_session the next one starts logged out.
        def terminate(sim):
            sim.udp.sendto(sim.packet(udp.T_TERMINATE), sim.addr)
            self.assertIsNotNone(sim.receive())

        def drop_command(sim):
            self.assertEqual(sim.command("drop-session"), ["was_open=yes"])

        def drop_fault(sim):
            sim.command("fault drop 0x13 1")
            self.assertIsNone(self.answer(sim, STATUS, 0.5), "the request that meets the drop is not answered")
            self.assertIn("fault drop", sim.command("log")[-1])

        def replaced(sim):
            pass  # a new session asked for over the open one

        for ending in (terminate, drop_command, drop_fault, replaced):
            for per_session in (True, False):
                with self.subTest(ending=ending.__name__, login_per_session=per_session):
                    sim = self.start({"access_code": "1234", "login_per_session": per_session})
                    sim.open_session()
                    self.assertEqual(self.answer(sim, LOGIN_1234), ACK)
                    self.assertEqual(self.answer(sim, STATUS)[2], 0x14)
                    ending(sim)
                    sim.open_session()
                    if per_session:
                        self.assertEqual(self.answer(sim, STATUS), NAK)
                        self.assertIn("TX 5A 01 06 81 92 ; no session, seq=%d" % sim.seq, sim.command("log")[-2])
                        self.assertEqual(self.answer(sim, ACK), NAK, "the probe")
                        self.assertEqual(self.answer(sim, LOGIN_1234), ACK)
                    self.assertEqual(self.answer(sim, STATUS)[2], 0x14)

if __name__ == "__main__":
    unittest.main(verbosity=1)
