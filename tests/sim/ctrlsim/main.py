"""Command line and control commands of the controller simulator."""

import argparse
import json
import os
import signal
import sys
import time

from . import frames
from .control import ControlServer
from .controller import Controller
from .faults import parse_fault
from .framelog import FrameLog, line_matches
from .loop import Loop
from .scenario import Scenario
from .transport import SerialPty

HELP = """\
ping                               answers OK
state                              session, model, counters, active faults
set <key> <value>                  model, major, minor, revision, phone, code,
                                   session open|closed, require-login on|off,
                                   default-reply <reply>, status.<field> <value>,
                                   pace-baud <rate> (0: replies at once)
patch <json>                       merges a scenario object into the running one
load <path>                        replaces the scenario (and its faults)
reply <request hex> = <reply>      canned reply; <reply>: hex body, ack, nak,
                                   eod, silence, raw <hex>, remove, or JSON
fault <kind> [0xTT] [N] [k=v ...]  kinds: silence nak badcrc garbage split cut late stale claim
                                   (datagrams: foreign stray empty resize oversize)
drop-session                       the network side forgets its session (no terminate)
event <word hex> ...               system events the next 22 request reports
log-record <body hex>[, ...]       new newest entries of the security log, oldest first
fault clear                        removes every fault
faults                             lists the active faults
log [from]                         the log lines (from line index <from>)
clear-log                          empties the log and its file
count [RX|TX|RX-PKT|TX-PKT] [hex]         number of matching frames (no args: all lines)
wait RX|TX [hex prefix] [from=N] [timeout=S]   waits until such a frame is logged
quit                               stops the simulator
"""


def _bool(word):
    w = word.lower()
    if w in ("1", "on", "true", "yes", "open"):
        return True
    if w in ("0", "off", "false", "no", "closed"):
        return False
    raise ValueError("not a yes/no value: %r" % word)


def _json_or_int(word):
    try:
        return json.loads(word)
    except ValueError:
        return word


class Simulator:
    def __init__(self, sc, log_path=None, link=None, control_port=0, ready_file=None, udp_port=None):
        self.loop = Loop()
        self.log = FrameLog(log_path)
        self.controller = Controller(sc, self.log.note)
        if udp_port is not None:
            from .udp import UdpLink   # needs the cryptography package; the serial side does not
            self.transport = UdpLink(self.loop, self.controller, self.log, udp_port)
        else:
            self.transport = SerialPty(self.loop, self.controller, self.log, link)
        self.control_port = control_port
        self.ready_file = ready_file
        self.control = None
        self.waiters = []
        self.wakeup = None
        self.log.listeners.append(self._on_log_line)

    # -- life ------------------------------------------------------------

    def start(self):
        # A test may end us the moment we say we are ready: the signals are ours before that.
        self._catch_signals()
        self.transport.start()
        self.control = ControlServer(self.loop, self.command, self.control_port)
        info = dict(self.transport.info())
        info["control_port"] = str(self.control.port)
        info["pid"] = str(os.getpid())
        text = "".join("%s=%s\n" % kv for kv in info.items())
        if self.ready_file:
            tmp = self.ready_file + ".tmp"
            with open(tmp, "w") as f:
                f.write(text)
            os.replace(tmp, self.ready_file)
        self.log.note("ready " + " ".join("%s=%s" % kv for kv in info.items()))
        sys.stdout.write(text)
        sys.stdout.flush()

    def _catch_signals(self):
        """SIGTERM, SIGINT and SIGHUP stop the loop, which then cleans up (the link, the ready file)."""
        r, w = os.pipe()
        os.set_blocking(r, False)
        os.set_blocking(w, False)
        signal.set_wakeup_fd(w)
        self.wakeup = (r, w)

        def drain():
            try:
                os.read(r, 512)
            except BlockingIOError:
                pass

        def on_signal(signum, frame):
            self.loop.stop()

        signal.signal(signal.SIGTERM, on_signal)
        signal.signal(signal.SIGINT, on_signal)
        signal.signal(signal.SIGHUP, on_signal)
        self.loop.add_reader(r, drain)

    def run(self):
        try:
            self.loop.run()
        finally:
            self.shutdown()

    def _release_signals(self):
        if self.wakeup is None:
            return
        r, w = self.wakeup
        self.wakeup = None
        signal.set_wakeup_fd(-1)
        self.loop.remove_reader(r)
        os.close(r)
        os.close(w)

    def shutdown(self):
        for conn, _ in list(self.waiters):
            conn.answer([], False, "simulator stopping")
        self.waiters.clear()
        if self.control:
            self.control.close()
            self.control = None
        self.transport.close()
        if self.ready_file:
            # Only our own: a simulator started after us may have written the same file meanwhile.
            try:
                with open(self.ready_file) as f:
                    ours = ("pid=%d\n" % os.getpid()) in f.read()
                if ours:
                    os.unlink(self.ready_file)
            except OSError:
                pass
        self.log.note("stopped")
        self.log.close()
        self._release_signals()

    # -- control commands ------------------------------------------------

    def command(self, line, conn):
        words = line.split(None, 1)
        name = words[0].lower()
        rest = words[1] if len(words) > 1 else ""
        fn = getattr(self, "cmd_" + name.replace("-", "_"), None)
        if fn is None:
            conn.answer([], False, "unknown command %r" % name)
            return
        try:
            result = fn(rest, conn)
        except Exception as e:  # any bad command is the caller's error, never the end of the run
            conn.answer([], False, ("%s" % e or type(e).__name__).replace("\n", " "))
            return
        if result is not None:
            conn.answer(result)

    def cmd_help(self, rest, conn):
        return HELP.rstrip("\n").split("\n")

    def cmd_ping(self, rest, conn):
        return []

    def cmd_state(self, rest, conn):
        return self.controller.state() + self.transport.state()

    def cmd_set(self, rest, conn):
        key, _, value = rest.partition(" ")
        key = key.lower()
        value = value.strip()
        if not value:
            raise ValueError("set %s needs a value" % key)
        if key == "model":
            patch = {"model": value}
        elif key in ("major", "minor", "revision"):
            patch = {"firmware": {key: value}}
        elif key == "phone":
            patch = {"phone": value}
        elif key == "code":
            patch = {"access_code": value}
        elif key == "session":
            patch = {"session_open": _bool(value)}
        elif key == "require-login":
            patch = {"require_login": _bool(value)}
        elif key == "default-reply":
            patch = {"default_reply": _json_or_int(value) if value[:1] in "[{\"" else value}
        elif key == "pace-baud":
            patch = {"pace_baud": value}
        elif key.startswith("status."):
            patch = {"status": {key[7:]: _json_or_int(value)}}
        else:
            raise ValueError("cannot set %r" % key)
        self.controller.sc.apply(patch)
        return []

    def cmd_drop_session(self, rest, conn):
        drop = getattr(self.transport, "drop_session", None)
        if drop is None:
            raise ValueError("drop-session: only the network side has sessions")
        was = drop()
        self.log.note("session dropped" if was else "session dropped (none was open)")
        return ["was_open=%s" % ("yes" if was else "no")]

    def cmd_patch(self, rest, conn):
        self.controller.sc.apply(json.loads(rest))
        return []

    def cmd_load(self, rest, conn):
        self.controller.reload(Scenario.load(rest.strip()))
        self.log.note("scenario loaded from %s" % rest.strip())
        return []

    def cmd_reply(self, rest, conn):
        key, sep, canned = rest.partition("=")
        if not sep:
            raise ValueError("reply <request hex> = <reply>")
        key = key.strip()
        canned = canned.strip()
        low = canned.lower()
        if low == "remove":
            value = None
        elif low.startswith("raw "):
            value = {"raw": canned[4:]}
        elif canned[:1] in "[{":
            value = json.loads(canned)
        else:
            value = canned
        self.controller.sc.apply({"replies": {key: value}})
        return []

    def cmd_event(self, rest, conn):
        words = [int(w, 16) for w in rest.split()]
        if not words:
            raise ValueError("event <word hex> ...")
        for w in words:
            self.controller.raise_event(w)
        return self._queued("system event " + " ".join("%04X" % w for w in words))

    def cmd_log_record(self, rest, conn):
        # Several at once, oldest first, land between two requests: no download sees a part.
        bodies = [frames.parse_hex(part) for part in rest.split(",")]
        if not all(bodies):
            raise ValueError("log-record <body hex>[, <body hex> ...]")
        for body in bodies:
            self.controller.log_record(body)
        if len(bodies) > 1:
            return self._queued("%d security log records, the newest %s" % (len(bodies), frames.hexs(bodies[-1])))
        return self._queued("security log record " + frames.hexs(bodies[0]))

    def _queued(self, what):
        # The wall clock too: a client on this machine compares it with when it heard of it.
        self.log.note("queued %s" % what)
        return ["queued=%.6f" % time.time()]

    def cmd_fault(self, rest, conn):
        if rest.strip().lower() == "clear":
            self.controller.faults.clear()
            self.log.note("faults cleared")
            return []
        f = parse_fault(rest)
        self.controller.faults.add(f)
        self.log.note("fault added: " + f.describe())
        return []

    def cmd_faults(self, rest, conn):
        return self.controller.faults.describe()

    def cmd_log(self, rest, conn):
        start = int(rest) if rest.strip() else 0
        return self.log.lines[start:]

    def cmd_clear_log(self, rest, conn):
        self.log.clear()
        return []

    @staticmethod
    def _frame_query(rest):
        direction = None
        hexwords = []
        opts = {}
        for w in rest.split():
            if "=" in w:
                k, v = w.split("=", 1)
                opts[k.lower()] = v
            elif direction is None and w.upper() in ("RX", "TX", "RX-JUNK", "TX-JUNK", "RX-PKT", "TX-PKT", "NOTE"):
                direction = w.upper()
            else:
                hexwords.append(w)
        prefix = frames.hexs(frames.parse_hex("".join(hexwords))) if hexwords else ""
        return direction, prefix, opts

    def cmd_count(self, rest, conn):
        direction, prefix, opts = self._frame_query(rest)
        if direction is None:
            return [str(len(self.log.lines))]
        start = int(opts.get("from", 0))
        return [str(sum(1 for l in self.log.lines[start:] if line_matches(l, direction, prefix)))]

    def cmd_wait(self, rest, conn):
        direction, prefix, opts = self._frame_query(rest)
        if direction is None:
            raise ValueError("wait RX|TX [hex prefix] [from=N] [timeout=S]")
        start = int(opts.get("from", 0))
        timeout = float(opts.get("timeout", 10))
        for l in self.log.lines[start:]:
            if line_matches(l, direction, prefix):
                return [l]
        entry = (conn, (direction, prefix))
        self.waiters.append(entry)

        def expire():
            if entry in self.waiters:
                self.waiters.remove(entry)
                conn.answer([], False, "timeout")

        self.loop.call_later(timeout, expire)
        return None

    def _on_log_line(self, line):
        for entry in list(self.waiters):
            conn, (direction, prefix) = entry
            if line_matches(line, direction, prefix):
                self.waiters.remove(entry)
                conn.answer([line])

    def cmd_quit(self, rest, conn):
        conn.answer([])
        conn.flush()
        self.loop.stop()
        return None


def main(argv=None):
    p = argparse.ArgumentParser(description="Plays the controller on a pseudo-terminal serial line or on UDP (127.0.0.1).")
    p.add_argument("--scenario", help="scenario JSON file")
    p.add_argument("--udp", type=int, metavar="PORT",
                   help="play the controller's network side on this UDP port of 127.0.0.1 (0: any free one) "
                        "instead of a serial line")
    p.add_argument("--link", help="symlink to create or replace, pointing at the pty (e.g. $WINEPREFIX/dosdevices/com5)")
    p.add_argument("--log", help="frame log file (one line per frame)")
    p.add_argument("--ready-file", help="written once the pty, link and control port are ready")
    p.add_argument("--control-port", type=int, default=0, help="TCP port on 127.0.0.1 (0: any free one)")
    p.add_argument("--fault", action="append", default=[], help="a fault as the control command takes it (repeatable)")
    p.add_argument("--set", action="append", default=[], metavar="JSON", help="a scenario patch applied after the file (repeatable)")
    p.add_argument("--pace-baud", type=int, metavar="RATE",
                   help="write replies at this line rate, 10 bits a byte (0: at once, the default)")
    args = p.parse_args(argv)

    try:
        sc = Scenario.load(args.scenario) if args.scenario else Scenario()
        for patch in args.set:
            sc.apply(json.loads(patch))
        if args.pace_baud is not None:
            sc.apply({"pace_baud": args.pace_baud})
        for text in args.fault:
            sc.faults.append(parse_fault(text))
    except (OSError, ValueError) as e:
        sys.stderr.write("ctrlsim: %s\n" % e)
        return 2
    if args.udp is not None and args.link:
        sys.stderr.write("ctrlsim: --udp and --link exclude each other\n")
        return 2
    sim = Simulator(sc, args.log, args.link, args.control_port, args.ready_file, args.udp)
    try:
        sim.start()
    except OSError as e:
        sys.stderr.write("ctrlsim: %s\n" % e)
        sim.shutdown()
        return 1
    sim.run()
    return 0
