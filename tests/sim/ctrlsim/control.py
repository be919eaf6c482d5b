"""The control channel: line commands over TCP on 127.0.0.1.

Each command is answered with zero or more data lines and then one final
line, "OK" or "ERR <reason>". Commands are run by `Simulator.command`.
"""

import socket


class Connection:
    def __init__(self, server, sock):
        self.server = server
        self.sock = sock
        self.inbuf = bytearray()
        self.out = bytearray()
        self.busy = False          # a command is waiting (wait); later lines queue up
        self.queue = []
        self.closing = False

    def on_read(self):
        try:
            data = self.sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            self.close()
            return
        self.inbuf += data
        while b"\n" in self.inbuf:
            line, _, rest = bytes(self.inbuf).partition(b"\n")
            self.inbuf = bytearray(rest)
            self.queue.append(line.decode("utf-8", "replace").strip())
        self.pump()

    def pump(self):
        while self.queue and not self.busy and self.sock is not None:
            line = self.queue.pop(0)
            if line:
                self.busy = True
                self.server.handler(line, self)

    def answer(self, lines, ok=True, reason=""):
        """Ends the current command."""
        if self.sock is None:
            return
        text = "".join(l + "\n" for l in lines)
        text += "OK\n" if ok else "ERR %s\n" % reason
        self.out += text.encode("utf-8", "replace")
        self.busy = False
        self.flush()
        self.pump()

    def flush(self):
        if self.sock is None:
            return
        while self.out:
            try:
                n = self.sock.send(self.out)
            except (BlockingIOError, InterruptedError):
                break
            except OSError:
                self.close()
                return
            del self.out[:n]
        if self.out:
            self.server.loop.add_writer(self.sock.fileno(), self.flush)
        else:
            self.server.loop.remove_writer(self.sock.fileno())
            if self.closing:
                self.close()

    def close(self):
        if self.sock is None:
            return
        fd = self.sock.fileno()
        self.server.loop.remove_reader(fd)
        self.server.loop.remove_writer(fd)
        self.sock.close()
        self.sock = None
        self.server.conns.discard(self)


class ControlServer:
    def __init__(self, loop, handler, port=0):
        self.loop = loop
        self.handler = handler
        self.conns = set()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(8)
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]
        loop.add_reader(self.sock.fileno(), self._accept)

    def _accept(self):
        try:
            sock, _ = self.sock.accept()
        except (BlockingIOError, InterruptedError):
            return
        sock.setblocking(False)
        conn = Connection(self, sock)
        self.conns.add(conn)
        self.loop.add_reader(sock.fileno(), conn.on_read)

    def close(self):
        for c in list(self.conns):
            c.flush()
            c.close()
        self.loop.remove_reader(self.sock.fileno())
        self.sock.close()
