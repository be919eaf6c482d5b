"""Transports: how frames reach the simulated controller.

A transport owns the line, cuts what arrives into frames, passes each frame
to the controller and delivers the controller's `Reply`. `SerialPty` is a
serial line made of a pseudo-terminal pair; a datagram transport (the
network protocol) would subclass `Transport` the same way, unwrap each
datagram into one frame and send the reply's bytes back wrapped, ignoring
the byte-stream shaping (junk, split, cut).
"""

import errno
import fcntl
import os
import random
import resource
import termios

from . import frames
from .frames import FrameParser


class Transport:
    kind = "none"

    def __init__(self, loop, controller, log):
        self.loop = loop
        self.controller = controller
        self.log = log

    def start(self):
        raise NotImplementedError

    def close(self):
        pass

    def info(self):
        """key=value pairs for the ready file."""
        return {"transport": self.kind}

    def state(self):
        """Lines the `state` command adds."""
        return []


def make_raw(fd):
    """Raw 8-bit line, no echo, no line editing, no flow control, no translation."""
    a = termios.tcgetattr(fd)
    a[0] &= ~(termios.IGNBRK | termios.BRKINT | termios.PARMRK | termios.ISTRIP | termios.INLCR |
              termios.IGNCR | termios.ICRNL | termios.IXON | termios.IXOFF | termios.IXANY | termios.INPCK)
    a[1] &= ~termios.OPOST
    a[2] &= ~(termios.CSIZE | termios.PARENB)
    a[2] |= termios.CS8 | termios.CREAD | termios.CLOCAL
    a[3] &= ~(termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG | termios.IEXTEN)
    a[4] = a[5] = termios.B9600
    a[6][termios.VMIN] = 1
    a[6][termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSANOW, a)


def _held_apart(fd):
    """The descriptor moved to a number drawn from a high range: a link through /proc names it,
    and a process that later gets this one's id is then most unlikely to hold a line there."""
    soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    top = 1024 if soft == resource.RLIM_INFINITY else min(soft, 1024)
    if top <= 256:
        return fd
    moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, random.randrange(256, top))
    os.close(fd)
    return moved


def point_link(link, target):
    """Creates or replaces the symlink in one step, so a reader never finds it missing."""
    link = os.path.abspath(link)
    tmp = os.path.join(os.path.dirname(link), ".%s.%d.tmp" % (os.path.basename(link), os.getpid()))
    try:
        os.unlink(tmp)
    except FileNotFoundError:
        pass
    os.symlink(target, tmp)
    os.replace(tmp, link)


class LinePacer:
    """When the bytes of a paced line reach the other end: 10 bit times a byte, back to back.

    Each byte is due at an absolute time counted from when the line last fell idle, so
    a late timer only delays the bytes it releases, never the ones after them; a write
    while the line is busy queues behind what is on it.
    """

    def __init__(self):
        self.pending = bytearray()
        self.origin = 0.0   # when the line last fell idle and took the first byte of this run
        self.done = 0       # bytes of this run released so far
        self.baud = 0

    def idle(self):
        return not self.pending

    def add(self, data, now, baud):
        if not self.pending:
            self.origin, self.done, self.baud = now, 0, baud
        self.pending += data

    def next_due(self):
        """When the next pending byte has gone over the line."""
        return self.origin + (self.done + 1) * 10.0 / self.baud

    def take(self, now):
        """The pending bytes whose last bit has gone over the line by now."""
        # The small margin keeps a timer that fires exactly at a byte's due time from finding
        # it not quite due by rounding.
        n = int((now - self.origin) * self.baud / 10.0 + 1e-9) - self.done
        n = max(0, min(n, len(self.pending)))
        out = bytes(self.pending[:n])
        del self.pending[:n]
        self.done += n
        return out


class SerialPty(Transport):
    """The controller's end of a serial line: the master side of a pty.

    The slave side is what the client opens (directly or through `link`).
    The simulator keeps a slave descriptor open itself, so the line survives
    the client closing and reopening its port.
    """

    kind = "serial"
    STALE_AFTER = 1.0   # a frame that stays incomplete this long is junk

    def __init__(self, loop, controller, log, link=None):
        super().__init__(loop, controller, log)
        self.link = link
        self.master = self.slave = None
        self.path = self.target = None
        self.parser = FrameParser()
        self.out = bytearray()
        self.held = []
        self.rx_generation = 0
        self.pacer = LinePacer()
        self.pace_timer = False

    def start(self):
        self.master, slave = os.openpty()
        make_raw(slave)
        os.set_blocking(self.master, False)
        self.path = os.ttyname(slave)
        self.slave = _held_apart(slave)
        # The link leads to the line through this process (/proc/<pid>/fd/<n>), never as
        # /dev/pts/N: the kernel gives a freed pty's number to the next pty made anywhere on the
        # host, so a link that outlived a killed simulator would lead whoever still opens it into
        # another program's line. A name through this process ends with it.
        self.target = "/proc/%d/fd/%d" % (os.getpid(), self.slave)
        if self.link:
            point_link(self.link, self.target)
        self.loop.add_reader(self.master, self._on_read)

    def info(self):
        d = {"transport": self.kind, "pty": self.path}
        if self.link:
            d["link"] = os.path.abspath(self.link)
        return d

    def hang_up(self):
        """The line drops: our end closes, so the client's end reads nothing more and its writes
        fail, and a new line takes its place behind the link for a client that opens it again."""
        old = self.path
        old_fds = (self.master, self.slave)
        for fd in old_fds:
            self.loop.remove_reader(fd)
            self.loop.remove_writer(fd)
        self.parser = FrameParser()
        self.out = bytearray()
        self.held = []
        self.pacer = LinePacer()
        # The new line is made while the old one is still open: it never takes the old one's number.
        self.start()
        for fd in old_fds:
            os.close(fd)
        self.log.note("hangup ; fault: the line on %s dropped, a new one is on %s" % (old, self.path))

    def close(self):
        if self.link:
            try:
                if os.readlink(self.link) == self.target:
                    os.unlink(self.link)
            except OSError:
                pass
        for fd in (self.master, self.slave):
            if fd is not None:
                self.loop.remove_reader(fd)
                self.loop.remove_writer(fd)
                os.close(fd)
        self.master = self.slave = None

    # -- receiving -------------------------------------------------------

    def _on_read(self):
        try:
            data = os.read(self.master, 4096)
        except BlockingIOError:
            return
        except OSError as e:
            if e.errno == errno.EIO:   # no slave open; cannot happen while we hold one
                return
            raise
        if not data:
            return
        self._take(self.parser.feed(data))
        if self.parser.pending():
            self.rx_generation += 1
            self.loop.call_later(self.STALE_AFTER, self._expire, self.rx_generation)

    def _expire(self, generation):
        if generation == self.rx_generation and self.parser.pending():
            self._take(self.parser.expire())
            if self.parser.pending():
                self.rx_generation += 1
                self.loop.call_later(self.STALE_AFTER, self._expire, self.rx_generation)

    def _take(self, events):
        for what, data in events:
            if what == "junk":
                self.log.junk("RX", data)
                continue
            self.log.rx(data)
            if self.controller.faults.take_kind("hangup", frames.body_of(data)):
                self.hang_up()
                return
            self._release_held()
            try:
                reply = self.controller.handle(data)
            except Exception as e:  # a scenario that cannot be encoded must not end the run
                self.log.note("error answering %s: %s: %s" % (frames.hexs(data), type(e).__name__, e))
                continue
            if reply is not None:
                self._deliver(reply)

    # -- sending ---------------------------------------------------------

    def _deliver(self, reply):
        if reply.hold:
            reply.hold = False
            self.held.append(reply)
            self.log.note("holding %s until the next request ; %s" % (frames.hexs(reply.data), ", ".join(reply.tags)))
        elif reply.delay > 0:
            delay, reply.delay = reply.delay, 0.0
            self.loop.call_later(delay, self._emit, reply)
        else:
            self._emit(reply)

    def _release_held(self):
        held, self.held = self.held, []
        for reply in held:
            self._deliver(reply)

    def _emit(self, reply):
        if self.master is None:
            return
        if reply.garbage:
            self.log.junk("TX", reply.garbage)
            self._write(reply.garbage)
        data = reply.data if reply.cut_at is None else reply.data[:reply.cut_at]
        self.log.tx(reply.data, reply.tags)
        if reply.split_at is not None and reply.split_at < len(data):
            self._write(data[:reply.split_at])
            self.loop.call_later(reply.split_delay, self._write, data[reply.split_at:])
        else:
            self._write(data)

    def _write(self, data):
        if self.master is None:
            return
        # A pty moves bytes at memory speed: with pacing on, the bytes leave at the line rate.
        baud = self.controller.sc.pace_baud
        if baud > 0 or not self.pacer.idle():
            self.pacer.add(data, self.loop.now(), baud)
            self._pace()
            return
        self.out += data
        self._flush()

    def _pace(self):
        if self.master is None:
            return
        data = self.pacer.take(self.loop.now())
        if data:
            self.out += data
            self._flush()
        if not self.pacer.idle() and not self.pace_timer:
            self.pace_timer = True
            self.loop.call_later(self.pacer.next_due() - self.loop.now(), self._pace_tick)

    def _pace_tick(self):
        self.pace_timer = False
        self._pace()

    def _flush(self):
        while self.out:
            try:
                n = os.write(self.master, self.out)
            except BlockingIOError:
                break
            del self.out[:n]
        if self.out:
            self.loop.add_writer(self.master, self._flush)
        else:
            self.loop.remove_writer(self.master)
