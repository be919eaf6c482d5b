#!/usr/bin/python3
"""A scripted SMTP peer for the client's error paths, on 127.0.0.1 (standard library only).

One listening port per scenario; the ready file gets SCENARIO=PORT lines. On each connection
the peer sends the scenario's greeting, then answers each line it receives with the scenario's
next reply; after a 354 reply it reads message data up to the lone dot before answering. A reply
is a text (CR LF is added), or a list of pieces: bytes sent as they are, a number to pause that
many seconds, CLOSE to close the connection, SILENT to answer nothing more. When the replies run
out the peer closes. Every line received is appended to DIR/SCENARIO.log as "N C: line" (N: the
connection's number), message data as "N D: <bytes>".

The scenario "unanswered_connect" accepts nothing: its accept queue is filled by a connection of
its own that it never takes, so the system drops every further connection's first packet and a
client's connection never completes (loopback has no unroutable address to stand in for a host
that never answers).
"""
import argparse
import base64
import os
import socket
import sys
import threading
import time

CLOSE = "CLOSE"
SILENT = "SILENT"


def b64(text):
    return base64.b64encode(text.encode()).decode()


EHLO_AUTH = "250-peer.test\r\n250 AUTH LOGIN"
DELIVERY = ["250 2.1.0 Sender ok", "250 2.1.5 Recipient ok", "354 Go ahead", "250 2.0.0 Queued", "221 2.0.0 Bye"]

SCENARIOS = {
    # EHLO refused: HELO on the same connection, and no login even with a user name.
    "helo_fallback": ("220 peer.test ready", ["500 5.5.1 Command unrecognized", "250 peer.test"] + DELIVERY),
    # Login refused with 535, then MAIL FROM answered 530 however often it is sent.
    "auth_refused": ("220 peer.test ready",
                     [EHLO_AUTH, "334 " + b64("Username:"), "334 " + b64("Password:"),
                      "535 5.7.8 Authentication credentials invalid",
                      "530 5.7.0 Authentication required", "535 5.7.8 No",
                      "530 5.7.0 Authentication required", "535 5.7.8 No",
                      "530 5.7.0 Authentication required", "221 2.0.0 Bye"]),
    # Prompts in lower case still ask for the user name and the password.
    "lower_prompt": ("220 peer.test ready",
                     [EHLO_AUTH, "334 " + b64("username:"), "334 " + b64("password:"),
                      "235 2.7.0 Authentication successful"] + DELIVERY),
    # A prompt that is neither: the client goes on with MAIL FROM, which this server cannot read.
    "odd_prompt": ("220 peer.test ready",
                   [EHLO_AUTH, "334 " + b64("Token:"), "501 5.5.2 Cannot decode response", "221 2.0.0 Bye"]),
    # A prompt longer than the client takes: refused like an unknown one.
    "long_prompt": ("220 peer.test ready",
                    [EHLO_AUTH, "334 " + "QUFB" * 80, "501 5.5.2 Cannot decode response", "221 2.0.0 Bye"]),
    "greeting_554": ("554 5.3.2 No service here", []),
    # The greeting and a multi-line reply each split over several packets.
    "split_reply": ([b"220 peer", 0.3, b".test ready\r\n"],
                    [[b"250-peer.test greets you\r\n250-SI", 0.3, b"ZE 1000000\r\n", 0.3, b"250 HELP\r\n"]]
                    + DELIVERY),
    "long_greeting": ([b"220-" + b"x" * 3000 + b"\r\n220 ready\r\n"], []),
    "closes_mid_reply": ("220 peer.test ready", [[b"250-peer.test\r\n250-SIZ", CLOSE]]),
    "silent_after_greeting": ("220 peer.test ready", [[SILENT]]),
    "no_greeting": ([SILENT], []),
    "garbage": ("hello there, this is no mail server", []),
    "rcpt_refused": ("220 peer.test ready",
                     ["250 peer.test", "250 2.1.0 Sender ok", "550 5.1.1 No such user", "221 2.0.0 Bye"]),
    # Counts connections only.
    "record": ("220 peer.test ready", ["250 peer.test", "221 2.0.0 Bye"]),
    # Greets at once, then answers each command after a pause a client waits out (not its time-out).
    "slow": ("220 peer.test ready",
             [[20, b"250 peer.test\r\n"], [20, b"250 2.1.0 Sender ok\r\n"], [20, b"250 2.1.5 Recipient ok\r\n"],
              [20, b"354 Go ahead\r\n"], [20, b"250 2.0.0 Queued\r\n"], [20, b"221 2.0.0 Bye\r\n"]]),
}
UNANSWERED = "unanswered_connect"
# The connections that fill the accept queues, kept open while the peer runs.
fillers = []


class Recorder:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, text):
        with self.lock, open(self.path, "a", encoding="latin-1") as f:
            f.write(text + "\n")


def send_reply(conn, reader, number, reply, recorder):
    """Sends one reply; returns False when the connection is to end (closed or silent)."""
    pieces = [reply.encode("latin-1") + b"\r\n"] if isinstance(reply, str) else reply
    for piece in pieces:
        if piece == CLOSE:
            conn.close()
            return False
        if piece == SILENT:
            # Quiet from here on, until the client gives up.
            record_rest(conn, reader, number, recorder, 120)
            return False
        if isinstance(piece, (int, float)):
            time.sleep(piece)
        else:
            conn.sendall(piece)
    return True


def record_rest(conn, reader, number, recorder, timeout):
    conn.settimeout(timeout)
    try:
        while True:
            line = reader.readline()
            if not line:
                break
            recorder.write("%d C: %s" % (number, line.decode("latin-1").rstrip("\r\n")))
    except OSError:
        pass


def serve(conn, number, scenario, recorder):
    greeting, replies = SCENARIOS[scenario]
    conn.settimeout(120)
    reader = conn.makefile("rb")
    try:
        if not send_reply(conn, reader, number, greeting, recorder):
            return
        index = 0
        while index < len(replies):
            line = reader.readline()
            if not line:
                return
            recorder.write("%d C: %s" % (number, line.decode("latin-1").rstrip("\r\n")))
            reply = replies[index]
            index += 1
            if not send_reply(conn, reader, number, reply, recorder):
                return
            if line.upper().startswith(b"DATA") and isinstance(reply, str) and reply.startswith("354"):
                data = b""
                while not data.endswith(b"\r\n.\r\n"):
                    chunk = reader.readline()
                    if not chunk:
                        return
                    data += chunk
                recorder.write("%d D: %d bytes" % (number, len(data)))
                if index < len(replies):
                    if not send_reply(conn, reader, number, replies[index], recorder):
                        return
                    index += 1
        # Replies ran out: record what the client still says, then close.
        record_rest(conn, reader, number, recorder, 2)
    except OSError:
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def listen_unanswered():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    sock.listen(0)
    port = sock.getsockname()[1]
    fillers.extend([sock, socket.create_connection(("127.0.0.1", port), timeout=5)])
    return port


def listen(scenario, folder):
    if scenario == UNANSWERED:
        return listen_unanswered()
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    recorder = Recorder(os.path.join(folder, scenario + ".log"))

    def accept_loop():
        number = 0
        while True:
            conn, _ = sock.accept()
            number += 1
            recorder.write("%d connected" % number)
            threading.Thread(target=serve, args=(conn, number, scenario, recorder), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    return sock.getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--ready-file", required=True)
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    lines = ["%s=%d\n" % (name, listen(name, args.dir)) for name in list(SCENARIOS) + [UNANSWERED]]
    with open(args.ready_file + ".tmp", "w") as f:
        f.writelines(lines)
    os.replace(args.ready_file + ".tmp", args.ready_file)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
