"""The controller's network side: secure sessions over UDP on 127.0.0.1.

Packet: sequence number (2 bytes, low first), type, reserved, payload. The
client asks for a new session (0x01) and gets the session identifier (0x02);
both ends derive the session key from the private key and the identifier;
the client proves it has the key with the encrypted echo of the new-session
reply (0x03, answered 0x04); then every secure-data packet (0x10) carries one
frame, zero-padded to 16-byte blocks, each block's bytes 0-1 XORed with the
sequence number, encrypted with AES-128-ECB. Terminate is 0x05, answered
0x06. The AES here is the `cryptography` package's, never the client's.

Each datagram is logged as RX-PKT/TX-PKT (raw bytes, tags with the sequence
number); each frame inside secure data as RX/TX, like the serial line.
"""

import os
import socket

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from . import frames
from .transport import Transport

T_NEW_SESSION = 0x01
T_NEW_SESSION_REPLY = 0x02
T_SECURE_SESSION = 0x03
T_SECURE_SESSION_ACK = 0x04
T_TERMINATE = 0x05
T_TERMINATE_ACK = 0x06
T_SECURE_DATA = 0x10
T_ECHO = 0x7E   # not the controller's: sent back as it came (the benchmark's floor)

FACTORY_KEY = bytes.fromhex("3CA719E25B04D86F912EC57AB3480D66")
PROTOCOL_VERSION = b"\x00\x01"


def session_key(private_key, session_id):
    key = bytearray(private_key)
    for i in range(5):
        key[11 + i] ^= session_id[i]
    return bytes(key)


def mask(data, seq):
    """XORs bytes 0 and 1 of every 16-byte block with the sequence number (its own inverse)."""
    out = bytearray(data)
    for b in range(0, len(out) - 15, 16):
        out[b] ^= seq & 0xFF
        out[b + 1] ^= seq >> 8
    return bytes(out)


def pad(data):
    return bytes(data) + bytes(-len(data) % 16)


def aes_ecb(key, data, encrypt):
    c = Cipher(algorithms.AES(key), modes.ECB())
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def header(seq, ptype):
    return bytes([seq & 0xFF, seq >> 8, ptype, 0])


class UdpLink(Transport):
    kind = "udp"
    HOST = "127.0.0.1"

    def __init__(self, loop, controller, log, port=0):
        super().__init__(loop, controller, log)
        self.port = port
        self.sock = None
        self.foreign = None         # a second socket: replies "from another port"
        self.peer = None
        self.sid = None             # session identifier of the session being opened or open
        self.key = None             # session key once derived
        self.secure = False
        self.sessions = 0
        self.refusals = 0
        self.held = []

    def start(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((self.HOST, self.port))
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]
        self.foreign = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.foreign.bind((self.HOST, 0))
        # The first use of the cipher loads the crypto library: half a second, and seconds on a
        # loaded machine, which the first session's answer must not pay once we say we are ready.
        aes_ecb(bytes(16), aes_ecb(bytes(16), bytes(16), True), False)
        self.loop.add_reader(self.sock.fileno(), self._on_read)

    def info(self):
        return {"transport": self.kind, "address": self.HOST, "udp_port": str(self.port)}

    def state(self):
        lines = ["secure=%s" % ("yes" if self.secure else "no"),
                 "sessions=%d" % self.sessions, "secure_refusals=%d" % self.refusals]
        if self.sid is not None:
            lines.append("session_id=%s" % frames.hexs(self.sid))
        if self.key is not None:
            lines.append("session_key=%s" % frames.hexs(self.key))
        return lines

    def close(self):
        for s in (self.sock, self.foreign):
            if s is not None:
                if s is self.sock:
                    self.loop.remove_reader(s.fileno())
                s.close()
        self.sock = self.foreign = None

    # -- receiving -------------------------------------------------------

    def _on_read(self):
        try:
            data, addr = self.sock.recvfrom(65536)
        except (BlockingIOError, InterruptedError):
            return
        if len(data) < 4:
            self.log.junk("RX", data, ["datagram shorter than a header"])
            return
        seq = data[0] | (data[1] << 8)
        ptype = data[2]
        self.log._add("RX-PKT", frames.hexs(data), ["seq=%d type=0x%02X" % (seq, ptype)])
        self.peer = addr
        if self._sc().udp_silent:
            self.log.note("silent: no reply to seq=%d" % seq)
            return
        if ptype == T_ECHO:
            self._send(data, ["echo"])
            return
        handler = {T_NEW_SESSION: self._new_session, T_SECURE_SESSION: self._secure_session,
                   T_TERMINATE: self._terminate, T_SECURE_DATA: self._secure_data}.get(ptype)
        if handler is None:
            self.log.note("packet type 0x%02X not known: no reply" % ptype)
            return
        handler(seq, data[4:])

    def _sc(self):
        return self.controller.sc

    def _end_login(self, why):
        """With login_per_session, the controller's login lasts only as long as its session."""
        sc = self._sc()
        if sc.login_per_session and sc.session_open:
            sc.session_open = False
            self.log.note("login ended: %s" % why)

    def _new_session(self, seq, payload):
        sc = self._sc()
        self._end_login("a new session")
        self.sid = sc.session_id if sc.session_id is not None else os.urandom(5)
        self.key = session_key(sc.private_key, self.sid)
        self.secure = False
        self._send_session(header(seq, T_NEW_SESSION_REPLY) + PROTOCOL_VERSION + self.sid, ["new session"])

    def _secure_session(self, seq, payload):
        if self.key is None:
            self.log.note("secure-session request without a new session: no reply")
            return
        echo = (PROTOCOL_VERSION + self.sid + bytes(16))[2:18]
        got = mask(aes_ecb(self.key, payload[:16], False), seq) if len(payload) >= 16 else b""
        if len(payload) != 16 or got != echo:
            self.refusals += 1
            self.log.note("secure session refused: the request does not decrypt to the session echo "
                          "(key or mask wrong)")
            return
        self.secure = True
        self.sessions += 1
        self._send_session(header(seq, T_SECURE_SESSION_ACK), ["secure session opened"])

    def drop_session(self):
        """The controller lets the session go without a word: later secure data gets no answer
        until the client opens a new session."""
        was = self.secure
        self.secure = False
        self.key = None
        self.sid = None
        self._end_login("session dropped")
        return was

    def _terminate(self, seq, payload):
        self._end_login("session terminated")
        self.secure = False
        self.key = None
        self._send(header(seq, T_TERMINATE_ACK), ["session terminated"])

    def _secure_data(self, seq, payload):
        if not self.secure:
            self.log.note("secure data outside a session: no reply")
            return
        if not payload or len(payload) % 16:
            self.log.junk("RX", payload, ["secure data not in whole blocks"])
            return
        plain = mask(aes_ecb(self.key, payload, False), seq)
        n = plain[1] + 4 if len(plain) > 1 else 0
        fr = plain[:n]
        if n < 5 or n > len(plain) or not frames.is_valid(fr) or any(plain[n:]):
            self.log.junk("RX", plain, ["secure data that is no padded frame (key or mask wrong)"])
            return
        self.log.rx(fr, ["seq=%d" % seq])
        if self.controller.faults.take_kind("drop", frames.body_of(fr)):
            self.drop_session()
            self.log.note("fault drop: session dropped at seq=%d, no reply" % seq)
            return
        self._release_held()
        try:
            reply = self.controller.handle(fr)
        except Exception as e:  # a scenario that cannot be encoded must not end the run
            self.log.note("error answering %s: %s: %s" % (frames.hexs(fr), type(e).__name__, e))
            return
        if reply is None:
            return
        reply.seq = seq
        reply.key = self.key
        if reply.hold:
            reply.hold = False
            self.held.append(reply)
            self.log.note("holding the reply to seq=%d until the next request" % seq)
        elif reply.delay > 0:
            self.loop.call_later(reply.delay, self._emit, reply)
        else:
            self._emit(reply)

    def _release_held(self):
        held, self.held = self.held, []
        for reply in held:
            self._emit(reply)

    # -- sending ---------------------------------------------------------

    def _wrap(self, reply, data, seq):
        return header(seq, T_SECURE_DATA) + aes_ecb(reply.key, mask(pad(data), seq), True)

    def _emit(self, reply):
        if self.sock is None:
            return
        seq = reply.seq
        if reply.foreign is not None:
            forged = self._wrap(reply, reply.foreign, seq)
            self.log._add("TX-PKT", frames.hexs(forged), ["seq=%d" % seq, "fault foreign: from another port"])
            self.foreign.sendto(forged, self.peer)
        if reply.stray is not None:
            # Encrypted under the session key, so it decrypts: to bytes that are no frame.
            stray = header(seq, T_SECURE_DATA) + aes_ecb(reply.key, mask(pad(reply.stray), seq), True)
            self._send(stray, ["seq=%d" % seq, "fault stray: no frame, from the controller's port"])
        if reply.empty:
            self._send(header(seq, T_SECURE_DATA), ["seq=%d" % seq, "fault empty"])
            return
        self.log.tx(reply.data, reply.tags + ["seq=%d" % seq])
        packet = self._wrap(reply, reply.data, seq)
        tags = ["seq=%d" % seq]
        if reply.resize_to is not None:
            packet = (packet + bytes(max(0, 4 + reply.resize_to - len(packet))))[:4 + reply.resize_to]
            tags.append("fault resize: payload of %d bytes" % reply.resize_to)
        if reply.oversize > len(packet):
            packet += bytes(reply.oversize - len(packet))
            tags.append("fault oversize: %d bytes" % len(packet))
        self._send(packet, tags)

    def _send_session(self, packet, tags):
        """A session-control answer, `session_delay` seconds later (a controller setting up a session)."""
        delay = self._sc().session_delay
        if delay > 0:
            self.loop.call_later(delay, self._send, packet, tags + ["after %.3g s" % delay])
        else:
            self._send(packet, tags)

    def _send(self, packet, tags):
        if self.sock is None or self.peer is None:
            return
        self.log._add("TX-PKT", frames.hexs(packet), tags)
        self.sock.sendto(packet, self.peer)
